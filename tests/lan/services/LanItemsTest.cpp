#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"
#include "kernel/IoManager.h"
#include "lan/LanErrors.h"
#include "platform/Faults.h"
#include "tests/lan/services/LanLog.h"
#include "tests/lan/services/LanItemImages.h"
#include "tests/lan/services/LanMachine.h"

namespace lan_test {
namespace {

namespace fs = std::filesystem;

// The machine with item images: PCIe p0 an EEPROM image (MAC 00-80-0F-11-22-33), p1 an OTP first
// image (MAC ...-66); USB u0 the minimal image in its 256-byte EEPROM (MAC 02-1A-2B-3C-4D-5E),
// u1 the same image as the OTP's second one (MAC ...-5F).
std::string itemMachine(AdapterKeys keys = {}) {
    std::vector<std::uint8_t> usb = qe1377Image();
    std::vector<std::uint8_t> usbSecond = usb;
    usbSecond[6] = 0x5F;
    usb.resize(256);
    keys["p0"] = memoryKeys("eeprom", 0, qe1677Image(0xA5, 0x33)) + keys["p0"];
    keys["p1"] = memoryKeys("otp", 0, qe1677Image(0xF3, 0x66)) + keys["p1"];
    keys["u0"] = memoryKeys("eeprom", 0, usb) + keys["u0"];
    keys["u1"] = memoryKeys("otp", 0, secondOtpImage(usbSecond)) + keys["u1"];
    return fourAdapters(keys);
}

// The adapters of one family as the front ends have them: discovered, opened, item tables
// built; the current directory a fresh folder of the test's own (for "bLANConfig.bin" and "UI"),
// taken after the log capture has settled where the log goes.
class Discovered {
public:
    Discovered(const std::string& description, const LanFamilyRow& family)
        : machine_(description), family_(family),
          previous_((LogCapture::open(), fs::current_path())) {
        EXPECT_TRUE(machine_.ok()) << machine_.error();
        if (!machine_.ok()) return;
        folder_ = machine_.machine().folder() / "cwd";
        fs::create_directories(folder_);
        fs::current_path(folder_);
        const bool pcie = &family == &kQE1677Family;
        const std::vector<std::string> devices = pcie ? get_QE1677_devices() : get_qe1377_devices();
        EXPECT_EQ(devices.size(), 2u);
        for (int index = 0; index < static_cast<int>(devices.size()); ++index) {
            EXPECT_EQ(services(index).OrvLANOpen(index), 1);
            services(index).build_widget_tables(lan_record(index).familyCode);
        }
        kern::clearTransferLog();
    }
    ~Discovered() {
        if (&family_ == &kQE1677Family) {
            OrvPCIECloseAll();
        } else {
            OrvLANCloseAll();
        }
        for (LanAdapterRecord& record : g_lanServices.m_adapters) record = LanAdapterRecord{};
        g_qe1377AdapterCount = 0;
        g_qe1677AdapterCount = 0;
        fs::current_path(previous_);
    }
    L3LanServices& services(int index) { return *lan_record(index).services; }
    const fs::path& folder() const { return folder_; }
    std::vector<std::uint8_t> fileBytes(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

private:
    LanMachine machine_;
    const LanFamilyRow& family_;
    fs::path previous_;
    fs::path folder_;
};

using Names = std::vector<std::string>;


bool anyWrite(const std::vector<SentRequest>& sent) {
    for (const SentRequest& s : sent) {
        switch (s.command) {
        case LAN_CMD_EEPROM_WRITE_BYTE:
        case LAN_CMD_EEPROM_WRITE_BLOCK:
        case LAN_CMD_EEPROM_COMMAND:
        case LAN_CMD_OTP_WRITE_BLOCK:
        case LAN_CMD_REG_WRITE:
        case LAN_CMD_BUS_WRITE:
            return true;
        default: break;
        }
    }
    return false;
}

struct GetCase {
    const char* what;
    const LanFamilyRow& family;
    int index;
    Names names;
    Names values;
};

// Items of both families, read from the memory each adapter runs from; the PCIe family reads
// the live controller (MAC registers, PCI configuration space), the bridge its image.
TEST(LanItems, GetOnBothFamilies) {
    const GetCase cases[] = {
        {"PCIe EEPROM", kQE1677Family, 0,
         {"macaddr", "subsystemvid", "subsystemid", "pmeSupport", "eepromConfig", "userInitentry"},
         {"00:80:0F:11:22:33", "4181", "1", "25", "0", "START_OFFSET+26+01+10+00+20+00+ab"}},
        {"PCIe OTP first image", kQE1677Family, 1, {"macaddr", "userInitentry"},
         {"00:80:0F:11:22:66", "START_OFFSET+26+01+10+00+20+00+ab"}},
        {"USB EEPROM", kQE1377Family, 0,
         {"macaddr", "serial", "manufacturer", "langid", "usb2vid", "usb2pid", "eepromconfigflag0"},
         {"02:1A:2B:3C:4D:5E", "SN123", "", "1033", "1060", "4983", "1234567B"}},
        {"USB OTP second image", kQE1377Family, 1, {"macaddr", "serial", "usb2pid"},
         {"02:1A:2B:3C:4D:5F", "SN123", "4983"}},
    };
    for (const GetCase& c : cases) {
        SCOPED_TRACE(c.what);
        Discovered m(itemMachine(), c.family);
        Names values;
        EXPECT_EQ(m.services(c.index).get_widgets_values(c.index, c.names, values), 1);
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(lan_record(c.index).imageLoaded, 1u);
        EXPECT_FALSE(anyWrite(takeSent()));
        // No names: the image is still read, and the answer is 0.
        values.clear();
        EXPECT_EQ(m.services(c.index).get_widgets_values(c.index, {}, values), 0);
        EXPECT_TRUE(values.empty());
    }
}

// A MAC-only EEPROM: eepromConfig reads its byte 0 from the device.
TEST(LanItems, EepromConfigOfAMacOnlyEeprom) {
    Discovered m(itemMachine({{"p0", "eeprom.0x0000 = AA 00 80 0F 11 22 33\n"}}), kQE1677Family);
    ASSERT_EQ(lan_record(0).memoryInUse, LAN_MEMORY_EEPROM_MAC);
    Names values;
    EXPECT_EQ(m.services(0).get_widgets_values(0, {"eepromConfig", "macaddr"}, values), 1);
    EXPECT_EQ(values, (Names{"1", "00:80:0F:11:22:33"}));
}

// A PCIe item the device does not answer ends the list there and fails it, so verify fails.
TEST(LanItems, PcieReadFailureStopsTheList) {
    Discovered m(itemMachine(), kQE1677Family);
    Names values;
    // The image read is one request, macaddr two, subsystemvid the fourth.
    plat::faults().failNext("DeviceIoControl", 31, 1, 3);
    EXPECT_EQ(m.services(0).get_widgets_values(0, {"macaddr", "subsystemvid", "subsystemid"}, values), 0);
    EXPECT_EQ(values, (Names{"00:80:0F:11:22:33"}));
    plat::faults().clearAll();
    std::string result = "stale";
    plat::faults().failNext("DeviceIoControl", 31, 1, 3);
    EXPECT_EQ(m.services(0).VerifyWidgetValues(0, "macaddr,subsystemvid,", result), 0);
    plat::faults().clearAll();
}

struct VerifyCase {
    const char* what;
    const LanFamilyRow& family;
    const char* names;
    int result;
    const char* text;
    const char* lastLine;  // a line the log must hold
};

// The verification text: strings as they are ("NULL" when empty), numbers as "0x%x" of the
// value read with its own base, the bridge's flag words as hexadecimal digits; the text after
// the last comma is no name.
TEST(LanItems, VerifyTexts) {
    const VerifyCase cases[] = {
        {"bridge", kQE1377Family, "manufacturer,serial,eepromconfigflag0,langid,macaddr,LED0Function,trailing",
         1, "NULL,SN123,0x1234567b,0x409,02:1A:2B:3C:4D:5E,0x3,", "VerifyWidgetValues : Passed, lan index 0"},
        {"bridge, no comma", kQE1377Family, "serial", 0, "", "VerifyWidgetValues : Failed lan index 0"},
        {"PCIe", kQE1677Family, "macaddr,subsystemvid,subsystemid,", 1, "00:80:0F:11:22:33,0x1055,0x1,",
         "VerifyWidgetValues : Passed, lan index 0"},
        {"PCIe user init entries have no address", kQE1677Family, "macaddr,userInitentry,", 0, "",
         "VerifyWidgetValues : Invalid parameter, pcie index 0"},
        {"PCIe eepromConfig has address 0", kQE1677Family, "eepromConfig,", 0, "",
         "VerifyWidgetValues : Failed, lan index 0"},
        {"PCIe unknown name", kQE1677Family, "nosuchitem,", 0, "", "VerifyWidgetValues : Failed, lan index 0"},
    };
    for (const VerifyCase& c : cases) {
        SCOPED_TRACE(c.what);
        Discovered m(itemMachine(), c.family);
        std::string result = "stale";
        const std::string said = logOf([&] {
            EXPECT_EQ(m.services(0).VerifyWidgetValues(0, c.names, result), c.result);
        });
        EXPECT_TRUE(logged(said, c.lastLine)) << c.lastLine;
        if (c.result) {
            EXPECT_EQ(result, c.text);
        }
    }
}

// Verification checks the driver and the index first, like every operation.
TEST(LanItems, VerifyEntryChecks) {
    for (const LanFamilyRow* family : {&kQE1377Family, &kQE1677Family}) {
        Discovered m(itemMachine(), *family);
        std::string result;
        EXPECT_EQ(m.services(0).VerifyWidgetValues(2, "macaddr,", result), 0);
        EXPECT_EQ(lan_record(2).lastError, family->badIndex);
        const LanDriverHandle open = *family->driver;
        *family->driver = 0;
        EXPECT_EQ(m.services(0).VerifyWidgetValues(0, "macaddr,", result), 0);
        EXPECT_EQ(lan_record(0).lastError, 3u);
        *family->driver = open;
        EXPECT_TRUE(takeSent().empty());
    }
}

// set writes the items into the image, the file and the selected memory, and the adapter reloads.
TEST(LanItems, SetProgramsTheEeprom) {
    {
        Discovered m(itemMachine(), kQE1677Family);
        ASSERT_EQ(m.services(0).select_memory(0, LAN_MEMORY_EEPROM), 1);
        const Names names = {"LED0Function", "subsystemid", "userInitentry"};
        const Names values = {"5", "ABCD", "START_OFFSET+40+1+2+3+4+5+6"};
        EXPECT_NE(m.services(0).set_widgets_values(0, names, values), 0);
        const std::vector<std::uint8_t> eeprom = eepromOf("p0");
        ASSERT_EQ(eeprom.size(), 512u);
        EXPECT_EQ(eeprom[0], 0xA5);
        EXPECT_EQ(eeprom[31], 0x25);  // LED1Function 2 kept, LED0Function 5
        EXPECT_EQ(eeprom[13], 0xCD);
        EXPECT_EQ(eeprom[14], 0xAB);
        EXPECT_EQ(eeprom[7], 0x02);   // subsystemid's load-enable bit
        EXPECT_EQ(std::vector<std::uint8_t>(eeprom.begin() + 0x40, eeprom.begin() + 0x46),
                  (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
        const std::vector<std::uint8_t> file = m.fileBytes(m.folder() / "bLANConfig.bin");
        ASSERT_EQ(file.size(), 255u);
        EXPECT_TRUE(std::equal(file.begin(), file.end(), eeprom.begin()));
        EXPECT_EQ(lan_record(0).imageLoaded, 0u);
    }
    {
        Discovered m(itemMachine(), kQE1377Family);
        ASSERT_EQ(m.services(0).select_memory(0, LAN_MEMORY_EEPROM), 1);
        EXPECT_NE(m.services(0).set_widgets_values(0, {"serial", "LED0Function"}, {"SN4567", "9"}), 0);
        Names values;
        ASSERT_EQ(m.services(0).get_widgets_values(0, {"serial", "LED0Function", "macaddr"}, values), 1);
        EXPECT_EQ(values, (Names{"SN4567", "9", "02:1A:2B:3C:4D:5E"}));
    }
}

// An OTP target: the PCIe adapter running from its first image takes a second one (data from
// OTP byte 257, then 0xF7 at byte 0); the bridge running from either image has no room left.
TEST(LanItems, SetIntoTheOtp) {
    {
        Discovered m(itemMachine(), kQE1677Family);
        ASSERT_EQ(m.services(1).select_memory(1, LAN_MEMORY_OTP), 1);
        EXPECT_NE(m.services(1).set_widgets_values(1, {"LED0Function"}, {"7"}), 0);
        const std::vector<std::uint8_t> otp = otpOf("p1");
        EXPECT_EQ(otp[0], 0xF7);
        EXPECT_EQ(otp[257 + 30], 0x27);  // image byte 31
        EXPECT_EQ(otp[257 + 5], 0x66);   // image byte 6, the MAC's last
        EXPECT_EQ(otp[31], 0x21);        // the first image is as it was
        // One operation reads the OTP once, whole, for the image and for the signature gate.
        int otpReads = 0;
        for (const SentRequest& sent : takeSent()) {
            if (sent.command != LAN_CMD_OTP_READ_BLOCK) continue;
            ++otpReads;
            EXPECT_EQ(sent.argument, 512u << 16);
        }
        EXPECT_EQ(otpReads, 1);
    }
    {
        // A bridge running from its first OTP image: the gate turns it into a second image,
        // which the bridge's own choice refuses.
        std::vector<std::uint8_t> first = qe1377Image();
        first[0] = 0xF3;
        Discovered m(itemMachine({{"u1", memoryKeys("otp", 0, first)}}), kQE1377Family);
        ASSERT_EQ(lan_record(1).otpImage, 1u);
        ASSERT_EQ(m.services(1).select_memory(1, LAN_MEMORY_OTP), 1);
        const std::string said = logOf([&] {
            EXPECT_EQ(m.services(1).set_widgets_values(1, {"LED0Function"}, {"7"}), 0);
        });
        EXPECT_TRUE(logged(said, "No free bytes in OTP"));
        EXPECT_EQ(lan_record(1).lastError, 0x6005u);
        EXPECT_EQ(otpOf("u1"), first);
    }
    {
        Discovered m(itemMachine(), kQE1377Family);
        ASSERT_EQ(m.services(1).select_memory(1, LAN_MEMORY_OTP), 1);
        const std::vector<std::uint8_t> before = otpOf("u1");
        const std::string said = logOf([&] {
            EXPECT_EQ(m.services(1).set_widgets_values(1, {"LED0Function"}, {"7"}), 0);
        });
        EXPECT_TRUE(logged(said, "Programming failed 6005"));
        EXPECT_EQ(lan_record(1).lastError, 0x6005u);
        EXPECT_EQ(otpOf("u1"), before);
        EXPECT_FALSE(anyWrite(takeSent()));
    }
}

// Preview builds the image and writes the file, never the adapter; afterwards the mode text is no
// longer "PREVIEW", so a set programs again.
TEST(LanItems, PreviewWritesOnlyTheFile) {
    for (const LanFamilyRow* family : {&kQE1377Family, &kQE1677Family}) {
        Discovered m(itemMachine(), *family);
        ASSERT_EQ(m.services(0).select_memory(0, LAN_MEMORY_EEPROM), 1);
        const std::vector<std::uint8_t> before = eepromOf(family == &kQE1677Family ? "p0" : "u0");
        const std::string said = logOf([&] {
            EXPECT_EQ(m.services(0).preview_set_widgets_values(0, {"LED0Function"}, {"4"}), 1);
        });
        EXPECT_TRUE(logged(said, "preview_set_widgets_values(), lan index : 0"));
        EXPECT_TRUE(logged(said, "Configuration file generation success"));
        EXPECT_FALSE(anyWrite(takeSent()));
        EXPECT_EQ(eepromOf(family == &kQE1677Family ? "p0" : "u0"), before);
        const std::vector<std::uint8_t> file = m.fileBytes(m.folder() / "bLANConfig.bin");
        ASSERT_GT(file.size(), 32u);
        EXPECT_EQ(file[0], 0xA5);
        EXPECT_EQ(file[family == &kQE1677Family ? 31 : 12] & 0x0F, 4);
        for (char c : lan_record(0).work.modeText) EXPECT_EQ(static_cast<std::uint8_t>(c), 0xFF);
    }
}

// Names and values are paired by position: lists of unequal length are refused before anything.
TEST(LanItems, UnequalListsRefused) {
    for (const LanFamilyRow* family : {&kQE1377Family, &kQE1677Family}) {
        Discovered m(itemMachine(), *family);
        ASSERT_EQ(m.services(0).select_memory(0, LAN_MEMORY_EEPROM), 1);
        EXPECT_EQ(m.services(0).set_widgets_values(0, {"LED0Function", "LED1Function"}, {"4"}), 0);
        EXPECT_EQ(m.services(0).preview_set_widgets_values(0, {"LED0Function"}, {}), 0);
        EXPECT_EQ(m.services(0).program_widgets_values(0, {}, {"4"}, 0, (m.folder() / "x.bin").string()), 0);
        EXPECT_TRUE(takeSent().empty());
        EXPECT_FALSE(fs::exists(m.folder() / "bLANConfig.bin"));
        EXPECT_FALSE(fs::exists(m.folder() / "x.bin"));
    }
}

// Item values of an image file without a device: a given file, or the SKU's default file in the
// folder "UI"; a SKU that is not "QE" and four hexadecimal digits names no file.
TEST(LanItems, OfflineFiles) {
    Discovered m(itemMachine(), kQE1677Family);
    const auto write = [&](const fs::path& path, const std::vector<std::uint8_t>& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path.string();
    };
    const std::string image = write(m.folder() / "given.bin", qe1677Image(0xA5, 0x44));
    write(m.folder() / "UI" / "qe1607.bin", qe1677Image(0xA5, 0x55));
    write(m.folder() / "UI" / "qe1377.bin", qe1377Image());
    struct Case {
        const char* what;
        bool pcie;
        const char* sku;
        std::string path;
        int result;
        Names values;
    };
    const Case cases[] = {
        {"given file", true, "QE1607", image, 1, {"00:80:0F:11:22:44", "4779", "25"}},
        {"default file", true, "QE1607", "", 1, {"00:80:0F:11:22:55", "4779", "25"}},
        {"bridge default file", false, "QE1377", "", 1, {"02:1A:2B:3C:4D:5E", "SN123", "1033"}},
        {"no default file", true, "QE1604", "", 0, {}},
        {"SKU leaving the folder", true, "../../UI/qe1607", "", 0, {}},
        {"SKU too long", true, "QE16070", "", 0, {}},
        {"SKU not hexadecimal", true, "QE16G7", "", 0, {}},
        {"missing given file", true, "QE1607", image + ".gone", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LanAdapterRecord& record = lan_record(0);
        record = LanAdapterRecord{};
        record.offline = 1;
        record.familyCode = c.pcie ? LAN_FAMILY_QE1677 : LAN_FAMILY_QE1377;
        record.services = c.pcie ? LanServicesPtr(new L3QE1677Services) : LanServicesPtr(new L3QE1377Services);
        record.services->build_widget_tables(record.familyCode);
        const Names names = c.pcie ? Names{"macaddr", "subsystemvid", "pmeSupport"}
                                   : Names{"macaddr", "serial", "langid"};
        Names values;
        EXPECT_EQ(record.services->offline_get_widgets_values(c.sku, names, values, c.path), c.result);
        EXPECT_EQ(values, c.values);
    }
    EXPECT_TRUE(takeSent().empty());
}

// Every request of get, verify, set and preview failing once, as a failed call and as a driver
// status: the operation fails, never succeeds; an OTP target's byte 0 changes only once all its
// data are written. The clean run probes the EEPROM once and reads the OTP once.
TEST(LanFaults, ItemOperations) {
    struct Operation {
        const char* what;
        const LanFamilyRow& family;
        int index;
        LanMemoryType target;
        std::function<int(L3LanServices&, int)> run;
    };
    const Operation operations[] = {
        {"get PCIe", kQE1677Family, 0, LAN_MEMORY_EEPROM,
         [](L3LanServices& s, int i) { Names v; return s.get_widgets_values(i, {"macaddr", "pmeSupport"}, v); }},
        {"get bridge OTP", kQE1377Family, 1, LAN_MEMORY_OTP,
         [](L3LanServices& s, int i) { Names v; return s.get_widgets_values(i, {"serial"}, v); }},
        {"verify PCIe", kQE1677Family, 0, LAN_MEMORY_EEPROM,
         [](L3LanServices& s, int i) { std::string r; return s.VerifyWidgetValues(i, "macaddr,LED0,", r); }},
        {"set PCIe EEPROM", kQE1677Family, 0, LAN_MEMORY_EEPROM,
         [](L3LanServices& s, int i) { return s.set_widgets_values(i, {"LED0Function"}, {"5"}); }},
        {"set PCIe OTP", kQE1677Family, 1, LAN_MEMORY_OTP,
         [](L3LanServices& s, int i) { return s.set_widgets_values(i, {"LED0Function"}, {"5"}); }},
        {"set bridge EEPROM", kQE1377Family, 0, LAN_MEMORY_EEPROM,
         [](L3LanServices& s, int i) { return s.set_widgets_values(i, {"serial"}, {"SN777"}); }},
        {"preview bridge", kQE1377Family, 0, LAN_MEMORY_EEPROM,
         [](L3LanServices& s, int i) { return s.preview_set_widgets_values(i, {"serial"}, {"SN777"}); }},
    };
    for (const Operation& op : operations) {
        SCOPED_TRACE(op.what);
        std::size_t requests = 0;
        {
            Discovered m(itemMachine(), op.family);
            ASSERT_EQ(m.services(op.index).select_memory(op.index, op.target), 1);
            ASSERT_NE(op.run(m.services(op.index), op.index), 0);
            const std::vector<SentRequest> sent = takeSent();
            requests = sent.size();
            EXPECT_EQ(roundTripExcess(sent), "");
        }
        ASSERT_GT(requests, 0u);
        for (std::size_t run = 0; run < 2 * requests; ++run) {
            const bool status = run >= requests;
            const std::size_t k = run % requests;
            SCOPED_TRACE(std::string(status ? "driver status at " : "call failed at ") + std::to_string(k));
            Discovered m(itemMachine(), op.family);
            ASSERT_EQ(m.services(op.index).select_memory(op.index, op.target), 1);
            const std::string name = std::string(&op.family == &kQE1677Family ? "p" : "u") +
                                     static_cast<char>('0' + op.index);
            const std::uint8_t otp0 = otpOf(name)[0];
            if (status) {
                plat::faults().answerNext("DeviceIoControl", 8, LAN_STATUS_BUSY, static_cast<int>(k));
            } else {
                plat::faults().failNext("DeviceIoControl", 31, 1, static_cast<int>(k));
            }
            const int result = op.run(m.services(op.index), op.index);
            plat::faults().clearAll();
            // The bridge's closing reset does not look at its last write.
            const bool ignoredReset = &op.family == &kQE1377Family && k + 1 == requests &&
                                      std::string(op.what).starts_with("set");
            if (!ignoredReset) {
                EXPECT_EQ(result, 0);
            }
            if (op.target == LAN_MEMORY_OTP && otpOf(name)[0] != otp0) {
                const std::vector<std::uint8_t> otp = otpOf(name);
                EXPECT_EQ(otp[257 + 30] & 0x0F, 5) << "byte 0 changed before the data";
            }
        }
    }
}

}  // namespace
}  // namespace lan_test
