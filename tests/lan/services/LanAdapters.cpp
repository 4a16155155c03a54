/*
 * Builds the text of a simulated machine with two PCIe and two USB adapters, and fills the shared
 * adapter table for one family at a time. The image builders produce raw memory contents,
 * memoryKeys turns them into description lines, and fourAdapters joins these into the text that
 * the LanAdapters constructor hands to its machine. A call to found then opens the family's driver
 * and writes records 0 and 1 of g_lanServices, which the destructor empties again.
 */
#include "tests/lan/services/LanAdapters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"

namespace lan_test {

std::string memoryKeys(std::string_view memory, std::size_t offset,
                       const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 16) {
        char key[48];
        // The view need not end in a null, so its length goes in as the precision. Offsets count
        // from the caller's start: the second line of a block at 0 is keyed 0x0010.
        std::snprintf(key, sizeof key, "%.*s.0x%04zX =", static_cast<int>(memory.size()),
                      memory.data(), offset + at);
        text += key;
        for (std::size_t i = at; i < bytes.size() && i < at + 16; ++i) {
            char byte[4];
            std::snprintf(byte, sizeof byte, " %02X", bytes[i]);
            text += byte;
        }
        text += "\n";
    }
    return text;
}

std::vector<std::uint8_t> qe1677Image(std::uint8_t signature, std::uint8_t macLast) {
    std::vector<std::uint8_t> image(512, 0);
    const std::vector<std::uint8_t> head = {signature, 0x00, 0x80, 0x0F, 0x11, 0x22, macLast,
                                            0x0F, 0x00, 0x00, 0x00, 0xAB, 0x12, 0x01, 0x00, 0xC9};
    std::copy(head.begin(), head.end(), image.begin());
    image[29] = 0x0F;
    image[31] = 0x21;
    const std::uint8_t entry[] = {0x01, 0x10, 0x00, 0x20, 0x00, 0xAB};
    std::copy(std::begin(entry), std::end(entry), image.begin() + 38);
    return image;
}

std::vector<std::uint8_t> qe1377Image() {
    std::ifstream file(std::string(KELTRA_TEST_DATA) + "/qe1377_images/minimal_qe1377.image.hex");
    std::vector<std::uint8_t> image;
    // An unsigned makes the stream parse hex numbers; extracting into a uint8_t would read single
    // characters.
    unsigned byte = 0;
    while (file >> std::hex >> byte) image.push_back(static_cast<std::uint8_t>(byte));
    EXPECT_EQ(image.size(), 512u);
    // The size check above does not stop the test, so a missing or short file is padded with zeros
    // to keep later indexing within bounds.
    image.resize(512);
    return image;
}

namespace {

// The OTP of a bridge configured from its second image: the first image from byte 1, 0xF7 at
// byte 0, and image bytes 1-255 from OTP byte 257 with every block pointer counting words of
// the whole OTP.
std::vector<std::uint8_t> secondOtpImage(std::vector<std::uint8_t> image) {
    std::vector<std::uint8_t> otp(512, 0);
    // Copied before the pointers are moved, so the first image keeps its own; the by-value
    // parameter leaves the caller's image alone.
    std::copy(image.begin(), image.begin() + 256, otp.begin());
    otp[0] = 0xF7;
    for (std::size_t pointer = 0x26; pointer <= 0x42; pointer += 2) {
        // 0x80 words are the 256 bytes by which the second image is shifted: pointer 0x20 (byte
        // 64) becomes 0xA0 (byte 320). Zero stays zero.
        if (image[pointer] != 0) image[pointer] = static_cast<std::uint8_t>(image[pointer] + 0x80);
    }
    std::copy(image.begin() + 1, image.begin() + 256, otp.begin() + 257);
    return otp;
}

}  // namespace

std::string fourAdapters(std::string_view pcieKeys, std::string_view usbKeys) {
    std::vector<std::uint8_t> usbSecond = qe1377Image();
    usbSecond[6] = 0x5F;
    std::vector<std::uint8_t> usbFirst = qe1377Image();
    // Cut to the 256 bytes that u0's section declares for its EEPROM.
    usbFirst.resize(256);
    std::string text = "[machine]\nadministrator = yes\n";
    text += "[pcie p0]\nat = 1:0.0\ndevice_id = 0x1607\n" +
            memoryKeys("eeprom", 0, qe1677Image(0xA5, 0x33)) + std::string(pcieKeys) + "\n";
    text += "[pcie p1]\nat = 2:0.0\ndevice_id = 0x1604\neeprom = none\n" +
            memoryKeys("otp", 0, qe1677Image(0xF3, 0x66)) + std::string(pcieKeys) + "\n";
    text += "[host controller 1]\nports = 4\n"
            "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n";
    text += "[usb ethernet u0]\nat = 1-2-1\nchip = 0x1377\neeprom = 256\n"
            "keyword.DrvCmdMode = dword:2\n" +
            memoryKeys("eeprom", 0, usbFirst) + std::string(usbKeys) + "\n";
    text += "[usb ethernet u1]\nat = 1-2-2\nchip = 0x1374\neeprom = none\n"
            "keyword.DrvCmdMode = dword:2\n" +
            memoryKeys("otp", 0, secondOtpImage(usbSecond)) + std::string(usbKeys) + "\n";
    return text;
}

LanAdapters::LanAdapters(const std::string& description) : machine_(description) {}

LanAdapters::~LanAdapters() {
    // The body runs before machine_ is destroyed, so the records are reset while the machine still
    // exists.
    for (LanAdapterRecord& record : g_lanServices.m_adapters) record = LanAdapterRecord{};
    g_qe1377AdapterCount = 0;
    g_qe1677AdapterCount = 0;
}

// A failed open returns from this method only, with the table untouched; the calling test carries
// on unless it checks for the failure.
void LanAdapters::found(const LanFamilyRow& family) {
    ASSERT_EQ(lan_open_driver(family), 0u);
    // The family is told by address, so a copy of the PCIe row would be taken for USB.
    const bool pcie = &family == &kQE1677Family;
    struct Adapter {
        std::uint16_t chip;
        LanMemoryType memory;
        std::uint32_t eepromSize;
        std::uint32_t otpImage;
    };
    // These values repeat what fourAdapters describes, so a change there must be made here too. An
    // otpImage of 0 goes with the EEPROM adapters.
    const Adapter pcieAdapters[] = {{0x1607, LAN_MEMORY_EEPROM, 512, 0}, {0x1604, LAN_MEMORY_OTP, 0, 1}};
    const Adapter usbAdapters[] = {{0x1377, LAN_MEMORY_EEPROM, 256, 0}, {0x1374, LAN_MEMORY_OTP, 0, 2}};
    // Clears every record, so nothing from an earlier call for the other family remains.
    for (LanAdapterRecord& record : g_lanServices.m_adapters) record = LanAdapterRecord{};
    for (int index = 0; index < 2; ++index) {
        const Adapter& adapter = (pcie ? pcieAdapters : usbAdapters)[index];
        LanAdapterRecord& record = lan_record(index);
        if (pcie) {
            record.services = LanServicesPtr(new L3QE1677Services);
        } else {
            record.services = LanServicesPtr(new L3QE1377Services);
        }
        record.slot = static_cast<std::uint32_t>(index);
        record.openIndex = index;
        record.state = LAN_ADAPTER_OPEN;
        record.chipId = adapter.chip;
        record.familyCode = pcie ? LAN_FAMILY_QE1677 : LAN_FAMILY_QE1377;
        record.memoryInUse = adapter.memory;
        record.eepromSize = adapter.eepromSize;
        record.otpImage = adapter.otpImage;
        // Just the signature byte of the image is filled: 0xA5 for EEPROM, 0xF3 for the first OTP
        // image, 0xF7 for the second.
        record.image[0] = adapter.memory == LAN_MEMORY_EEPROM ? 0xA5 : adapter.otpImage == 1 ? 0xF3 : 0xF7;
        record.services->build_widget_tables(record.familyCode);
    }
    *family.adapterCount = 2;
}

}  // namespace lan_test
