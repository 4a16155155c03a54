// The hub's SPI bridge: the flash beside the hub is driven with vendor requests on the
// controller function (interface recipient unless said):
//   0x60 enter pass-through, 0x62 leave it
//   0x61 one transaction: wValue = bytes clocked, the data = the command bytes; the hub keeps what
//        it clocked in at XDATA 0x4A10 (0xBFD22310 on the 32-bit families), read back with 0x04.
//        The headed form (wIndex 0x0400, "SPID" header) makes the hub wait for the part itself.
//   0x63 the hub erases a 4 KB sector itself; 0x64 the hub programs auto-address-increment words

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "hub/access/CLibUsbHub.h"
#include "hub/access/spi/SpiFlashAccess.h"

namespace {

namespace req {
constexpr std::uint8_t kReadCapture = 0x04;
constexpr std::uint8_t kEnter = 0x60;
constexpr std::uint8_t kTransaction = 0x61;
constexpr std::uint8_t kLeave = 0x62;
constexpr std::uint8_t kEraseSector = 0x63;
constexpr std::uint8_t kAaiWrite = 0x64;
}  // namespace req

constexpr std::uint16_t kCapture16 = 0x4A10;
constexpr std::uint32_t kCapture32 = 0xBFD22310;
constexpr std::uint16_t kHeadedIndex = 0x0400;
constexpr std::size_t kHeaderSize = 8;
constexpr std::uint8_t kReadStatus = 0x05;

bool wide(const HubRecord& record) {
    return record.familyCode == kFamilyQH65XX || record.familyCode == kFamilyQH17XX;
}

// The hubs that take the headed form wait for the part before they complete the request.
bool headed(const HubRecord& record, std::uint8_t hardwareBusy) {
    return (record.familyCode == kFamilyQH65XX && record.deviceRevision == 0xB1) ||
           (record.familyCode == kFamilyQH17XX && hardwareBusy == 1);
}

}  // namespace

std::int32_t CLibUsbHub::SpiPassthroughEnterExit(HubRecord* record, std::int32_t enter) {
    if (enter == 0) {
        // A hub running from its flash never gives the flash back.
        if (record->runningFromSpi != 0) return 1;
        return VendorOut(record, req::kLeave, 0, 0, nullptr, 0, nullptr, 0);
    }
    if (record->familyCode == kFamilyQH17XX) {
        // What the hub needs before it hands the flash over; a step that fails fails the enter.
        if (record->runningFromSpi != 0 &&
            ModifyRegisterBits(record, spi_reg::kSpiControl, spi_reg::kHubWaitsBit, 1, 1) == 0) {
            return 0;
        }
        std::uint8_t quad = 0;
        if (ReadMemory32(record, spi_reg::kQuad, &quad, 1, nullptr) == 0) return 0;
        if ((quad & spi_reg::kQuadBit) == 0 && !ConfigureSpiPins(record)) return 0;
    }
    return VendorOut(record, req::kEnter, 0, 0, nullptr, 0, nullptr, 0);
}

std::int32_t CLibUsbHub::SpiPassthroughTransfer(HubRecord* record, std::int32_t read,
                                                std::uint8_t* buffer, std::uint32_t length,
                                                std::uint32_t total, std::uint8_t busyMask,
                                                std::uint8_t quadMode,
                                                std::uint8_t hardwareBusy) {
    if (read != 0) {
        if (wide(*record)) {
            return VendorIn(record, req::kReadCapture, kCapture32 & 0xFFFF, kCapture32 >> 16,
                            buffer, total, nullptr, 1);
        }
        return VendorIn(record, req::kReadCapture, kCapture16, 0, buffer, total, nullptr, 0);
    }
    if (!headed(*record, hardwareBusy)) {
        return VendorOut(record, req::kTransaction, static_cast<std::uint16_t>(total), 0, buffer,
                         length, nullptr, 0);
    }
    // A header with a guessed layout would have the hub poll the wrong status byte.
    const std::optional<std::int32_t> fullDuplex = SpiFullDuplexOf(*record);
    if (!fullDuplex) return 0;
    std::vector<std::uint8_t> packet = {'S', 'P', 'I', 'D', busyMask, kReadStatus, quadMode,
                                        static_cast<std::uint8_t>(*fullDuplex)};
    packet.insert(packet.end(), buffer, buffer + length);
    return VendorOut(record, req::kTransaction, static_cast<std::uint16_t>(total + kHeaderSize),
                     kHeadedIndex, packet.data(), static_cast<std::uint32_t>(packet.size()),
                     nullptr, 0);
}

std::int32_t CLibUsbHub::SpiWrite(HubRecord* record, std::int32_t, const std::uint8_t* buffer,
                                  std::uint32_t length, std::uint16_t wValue) {
    return VendorOut(record, req::kAaiWrite, wValue, 0, buffer, length, nullptr, 0);
}

std::int32_t CLibUsbHub::SpiEraseSector(HubRecord* record, std::uint32_t flashAddress) {
    if (record->familyCode == kFamilyQH65XX && record->deviceRevision == 0xB1 &&
        SpiEraseSectorPassthrough(record, flashAddress) != 0) {
        return 1;
    }
    const std::array<std::uint8_t, 4> address = {
        static_cast<std::uint8_t>(flashAddress >> 24), static_cast<std::uint8_t>(flashAddress >> 16),
        static_cast<std::uint8_t>(flashAddress >> 8), static_cast<std::uint8_t>(flashAddress)};
    return VendorOut(record, req::kEraseSector, 0, 0, address.data(), 4, nullptr, 0);
}

std::int32_t CLibUsbHub::SpiEraseSectorPassthrough(HubRecord* record, std::uint32_t flashAddress) {
    if (record->runningFromSpi != 0) {
        if (SpiPassthroughEnterExit(record, 1) == 0) {
            record->lastError = spi_error::kEnterFailed;
            return 0;
        }
        if (DetectSpiFlash(record->index) == 0) return 0;
    }
    const bool unprotected = SpiUnprotect(record);
    return unprotected && SpiSectorErase(flashAddress, record) ? 1 : 0;
}
