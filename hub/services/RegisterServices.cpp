#include "hub/services/RegisterServices.h"

#include <cstdio>
#include <cstring>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"

// Family operations that work straight on hub registers: register reads and writes in the
// family's address form, port roles, the Vantrel port-role feature and its configuration area,
// and the dynamic port remapping of QH17XX hubs.

namespace {

namespace request {
constexpr std::uint8_t kVantrel = 0x08;   // 16-bit families
constexpr std::uint8_t kPortRole = 0x90;  // 32-bit families
}  // namespace request

constexpr std::int32_t kXdataRecipient = 0;
constexpr std::int32_t kSpace32Recipient = 1;

constexpr char kReadFailed[] = "Failed to read xdata address \n";
constexpr char kWriteFailed[] = "Failed to Write xdata address \n";
constexpr char kDataTooLong[] = "Invalid Configuration data length \n";

CHubClassVirtual& hubs() { return *GetHubInstance(); }

// The address argument of slots 18 and 19 points to a 16-bit address on the 16-bit families and
// to a 32-bit one on the others.
std::uint16_t address16(const void* address) {
    std::uint16_t value = 0;
    std::memcpy(&value, address, sizeof value);
    return value;
}
std::uint32_t address32(const void* address) {
    std::uint32_t value = 0;
    std::memcpy(&value, address, sizeof value);
    return value;
}

// The port-role request of the 32-bit families. 1 or 0.
std::int32_t sendPortRole(std::uint8_t hub, std::uint16_t value) {
    return hubs().SendVendorCommand(RecordOf(hub), request::kPortRole, value, 0) != 0 ? 1 : 0;
}

// The port fields of a role value on QH17XX: the USB2 port in the low nibble (0 to 6), the USB3
// port in the top nibble (0 to 4). Each bad field is logged; the request goes out only when
// both are good.
std::int32_t sendCheckedRole(std::uint8_t hub, std::uint16_t value, bool usb3Checked) {
    bool valid = true;
    if ((value & 0x000F) >= 7) {
        LogMessage(1, "Invalid USB2 Vantrel Port Number");
        valid = false;
    }
    if (usb3Checked && (value & 0xF000) >= 0x5000) {
        LogMessage(1, "Invalid USB3 Vantrel Port Number");
        valid = false;
    }
    if (!valid) return 0;
    return sendPortRole(hub, value);
}

// ---- QH23XX: the Vantrel enable bits of XDATA 0x4177 ----

constexpr std::uint16_t kVantrelControl = 0x4177;
// Bits 6 and 0 are kept in the configuration, so they survive a reset; bit 1 is set at run time
// before each request.
constexpr std::uint8_t kVantrelEnabled = 0x40;
constexpr std::uint8_t kLoadVantrelArea = 0x02;
constexpr std::uint8_t kVantrelConfigEnabled = 0x01;
// The configuration blocks that change the bits kept in the configuration.
constexpr std::uint8_t kSetVantrelEnabled[] = {0x80, 0x41, 0x77, 0xFE, 0x01, 0x01, 0x40, 0xFF};
constexpr std::uint8_t kSetConfigEnabled[] = {0x80, 0x41, 0x77, 0xFE, 0x01, 0x01, 0x01, 0xFF};
constexpr std::uint8_t kClearConfigEnabled[] = {0x80, 0x41, 0x77, 0xFE, 0x02, 0x01, 0x01, 0xFF};
constexpr std::uint16_t kVantrelLength23 = 0x4168;
constexpr std::uint16_t kVantrelData23 = 0x4D00;
constexpr std::uint32_t kMaxVantrelData23 = 256;

bool readVantrelControl(std::uint8_t hub, std::uint16_t address, std::uint8_t& control) {
    if (hubs().ReadMemory(hub, address, 0, &control, 1, nullptr, kXdataRecipient) != 0) {
        return true;
    }
    LogMessage(1, "%s", kReadFailed);
    return false;
}
bool readVantrelControl(std::uint8_t hub, std::uint8_t& control) {
    return readVantrelControl(hub, kVantrelControl, control);
}

// Programs one of the blocks that change a bit kept in the configuration; the programming's
// code becomes the last error.
bool programBlock(std::uint8_t hub, const std::uint8_t (&block)[8]) {
    const HubErrorCode code = OTPProgramHandler(block, hub, sizeof block);
    RecordOf(hub)->lastError = code;
    if (code != hub_error::kSuccess) {
        LogMessage(1, "OTP Configuration Failed... error %d\n", static_cast<int>(code));
        return false;
    }
    return true;
}

enum class Restart { AsEnabled, ByRegisters };

// Restarts the hub so that a programmed block takes effect: through the hub class filter when
// the hub was enabled that way and `how` follows that, else through its registers.
void restart(std::uint8_t hub, Restart how) {
    HubRecord& record = *RecordOf(hub);
    ServicesHelp& helper = *record.familyHelper;
    if (how == Restart::AsEnabled && record.enabledThroughFilter != 0) {
        helper.ResetHubViaVsm(hub);
    } else {
        helper.ResetHub(hub);
    }
}

bool programAndReset(std::uint8_t hub, const std::uint8_t (&block)[8]) {
    if (!programBlock(hub, block)) return false;
    restart(hub, Restart::AsEnabled);
    return true;
}

// A QH23XX Vantrel request. A value naming a port (bits 8 to 10) needs the Vantrel feature
// enabled in the configuration first, and the hub restarted when it was not; every request needs
// the hub told to load its Vantrel configuration area (bit 1, written back always or only when
// it was clear). The request's WinUSB result.
struct Qh23xxVantrel {
    Restart restartHow;
    bool loadBitAlways;
};
std::int32_t sendVantrel23(std::uint8_t hub, std::uint16_t value, Qh23xxVantrel how) {
    std::uint8_t control = 0;
    if ((value & 0x0700) != 0) {
        if (!readVantrelControl(hub, control)) return 0;
        if ((control & kVantrelEnabled) == 0) {
            if (!programBlock(hub, kSetVantrelEnabled)) return 0;
            restart(hub, how.restartHow);
        }
    }
    if (!readVantrelControl(hub, control)) return 0;
    if (how.loadBitAlways || (control & kLoadVantrelArea) == 0) {
        control |= kLoadVantrelArea;
        if (hubs().WriteMemory(hub, kVantrelControl, 0, &control, 1, nullptr, kXdataRecipient) ==
            0) {
            LogMessage(1, "%s", kWriteFailed);
            return 0;
        }
    }
    return hubs().SendVantrelRequest(hub, value);
}

// ---- QH65XX and QH17XX: the Vantrel configuration area ----

constexpr std::uint32_t kVantrelEnable32 = 0xBFD2345B;
constexpr std::uint32_t kVantrelLength32 = 0xBFD2345C;
constexpr std::uint32_t kVantrelData32 = 0xBFD23800;
constexpr std::uint32_t kMaxVantrelData32 = 1024;

std::int32_t writeVantrelConfig32(std::uint8_t hub, const std::uint8_t* data,
                                  std::uint32_t length, std::int32_t enable) {
    HubRecord& record = *RecordOf(hub);
    if (length > kMaxVantrelData32) {
        LogMessage(1, "%s", kDataTooLong);
        record.lastError = 8;
        return 0;
    }
    CHubClassVirtual& access = hubs();
    const std::uint8_t enabled = enable != 0 ? 1 : 0;
    const std::uint8_t lengthBytes[2] = {static_cast<std::uint8_t>(length),
                                         static_cast<std::uint8_t>(length >> 8)};
    if (access.WriteMemory32(&record, kVantrelEnable32, &enabled, 1, nullptr) == 0) {
        LogMessage(1, "%s", kWriteFailed);
        return 0;
    }
    if (enable == 0) return 1;
    if (access.WriteMemory32(&record, kVantrelLength32, lengthBytes, 2, nullptr) == 0 ||
        access.WriteMemory32(&record, kVantrelData32, data, length, nullptr) == 0) {
        LogMessage(1, "%s", kWriteFailed);
        return 0;
    }
    LogMessage(0, "Successfully updated configuration to Vantrel config area");
    return 1;
}

// ---- QH17XX: dynamic port remapping ----

// Seven port numbers, low nibbles only, two to a byte with the first of each pair low.
void packPortMap(const std::uint8_t* map, std::uint8_t (&packed)[4]) {
    for (int i = 0; i < 3; ++i) {
        packed[i] = static_cast<std::uint8_t>((map[2 * i + 1] & 0x0F) << 4 | (map[2 * i] & 0x0F));
    }
    packed[3] = map[6] & 0x0F;
}

class PortRemapping {
public:
    PortRemapping(std::uint8_t hub, std::vector<std::string>& lines)
        : record_(*RecordOf(hub)), lines_(lines) {}

    bool heading(const char* text) {
        lines_.emplace_back(text);
        return true;
    }

    bool setBit(std::uint32_t address, std::uint8_t bit, const char* failure) {
        return changeBit(address, bit, true, failure, "0x%08x |= 0x%02x \n");
    }
    bool clearBit(std::uint32_t address, std::uint8_t bit, const char* failure) {
        return changeBit(address, bit, false, failure, "0x%08x &=~ 0x%02x \n");
    }

    bool writeMap(std::uint32_t address, const std::uint8_t* map) {
        std::uint8_t packed[4];
        packPortMap(map, packed);
        if (hubs().WriteMemory32(&record_, address, packed, sizeof packed, nullptr) == 0) {
            LogMessage(1, "%s", kWriteFailed);
            return false;
        }
        char line[96];
        std::snprintf(line, sizeof line, "0x%08x = 0x%02x \t 0x%02x \t 0x%02x \t 0x%02x \n",
                      address, packed[0], packed[1], packed[2], packed[3]);
        lines_.emplace_back(line);
        return true;
    }

private:
    bool changeBit(std::uint32_t address, std::uint8_t bit, bool set, const char* failure,
                   const char* format) {
        if (hubs().ModifyRegisterBits(&record_, address, bit, kSpace32Recipient, set ? 1 : 0) ==
            0) {
            LogMessage(1, "%s", failure);
            return false;
        }
        char line[64];
        std::snprintf(line, sizeof line, format, address, bit);
        lines_.emplace_back(line);
        return true;
    }

    HubRecord& record_;
    std::vector<std::string>& lines_;
};

}  // namespace

// ---- Slots 18 and 19: registers in the family's address form ----

std::int32_t ServicesHelp::ReadRegister(std::uint8_t hub, const void* address,
                                        std::uint16_t length, std::uint8_t* buffer) {
    std::uint32_t count = 0;
    return hubs().ReadMemory(hub, address16(address), 0, buffer, length, &count, kXdataRecipient);
}

std::int32_t ServicesHelp::WriteRegister(std::uint8_t hub, const void* address,
                                         std::uint16_t length, const std::uint8_t* bytes) {
    std::uint32_t count = 0;
    return hubs().WriteMemory(hub, address16(address), 0, bytes, length, &count, kXdataRecipient);
}

namespace {

std::int32_t readRegister32(std::uint8_t hub, const void* address, std::uint16_t length,
                            std::uint8_t* buffer) {
    const std::uint32_t at = address32(address);
    std::uint32_t count = 0;
    return hubs().ReadMemory(hub, static_cast<std::uint16_t>(at),
                             static_cast<std::uint16_t>(at >> 16), buffer, length, &count,
                             kSpace32Recipient);
}

std::int32_t writeRegister32(std::uint8_t hub, const void* address, std::uint16_t length,
                             const std::uint8_t* bytes) {
    const std::uint32_t at = address32(address);
    std::uint32_t count = 0;
    return hubs().WriteMemory(hub, static_cast<std::uint16_t>(at),
                              static_cast<std::uint16_t>(at >> 16), bytes, length, &count,
                              kSpace32Recipient);
}

}  // namespace

std::int32_t CHubQH65XXServicesHelp::ReadRegister(std::uint8_t hub, const void* address,
                                                  std::uint16_t length, std::uint8_t* buffer) {
    return readRegister32(hub, address, length, buffer);
}
std::int32_t CHubQH65XXServicesHelp::WriteRegister(std::uint8_t hub, const void* address,
                                                   std::uint16_t length,
                                                   const std::uint8_t* bytes) {
    return writeRegister32(hub, address, length, bytes);
}
std::int32_t CHubQH17XXServicesHelp::ReadRegister(std::uint8_t hub, const void* address,
                                                  std::uint16_t length, std::uint8_t* buffer) {
    return readRegister32(hub, address, length, buffer);
}
std::int32_t CHubQH17XXServicesHelp::WriteRegister(std::uint8_t hub, const void* address,
                                                   std::uint16_t length,
                                                   const std::uint8_t* bytes) {
    return writeRegister32(hub, address, length, bytes);
}

namespace {

// A register access for the GPIO services: the hub must be open and have its helper; the
// access's outcome is logged as `done` or `failed` and leaves last error 0 or 0xFFFF.
template <typename Access>
std::int32_t checkedRegisterAccess(std::uint8_t hub, const char* done, const char* failed,
                                   Access access) {
    if (IsHubOpened(hub) == 0) return 0;
    ServicesHelp* const helper = FamilyHelperOf(hub);
    if (helper == nullptr) return 0;
    HubRecord& record = *RecordOf(hub);
    if (access(*helper) == 0) {
        LogMessage(0, "%s", failed);
        record.lastError = hub_error::kNotSupported;
        return 0;
    }
    LogMessage(0, "%s", done);
    record.lastError = hub_error::kSuccess;
    return 1;
}

}  // namespace

std::int32_t UsbRegisterRead(std::uint8_t hub, const void* address, std::uint16_t length,
                             std::uint8_t* buffer) {
    return checkedRegisterAccess(
        hub, "UsbRegisterRead: Success", "UsbRegisterRead: Failed",
        [&](ServicesHelp& helper) { return helper.ReadRegister(hub, address, length, buffer); });
}

std::int32_t UsbRegisterWrite32(std::uint8_t hub, const void* address, const std::uint8_t* bytes) {
    return checkedRegisterAccess(
        hub, "Successfully wrote xdata", "Failed to write xdata",
        [&](ServicesHelp& helper) { return helper.WriteRegister(hub, address, 4, bytes); });
}

namespace {

// The library forms' length check, after the open check.
bool checkedLength(std::uint8_t hub, std::uint16_t length, const char* invalidLength) {
    if (IsHubOpened(hub) == 0) return false;
    if (length != 0) return true;
    LogMessage(0, "%s", invalidLength);
    RecordOf(hub)->lastError = 2;
    return false;
}

}  // namespace

std::int32_t UsbRegisterRead(std::uint8_t hub, std::uint16_t length, std::uint32_t address,
                             std::uint8_t* buffer) {
    if (!checkedLength(hub, length, "UsbRegisterRead: Failed. Invalid Length")) return 0;
    return UsbRegisterRead(hub, &address, length, buffer);
}

std::int32_t UsbRegisterWrite(std::uint8_t hub, std::uint16_t length, std::uint32_t address,
                              const std::uint8_t* bytes) {
    if (!checkedLength(hub, length, "UsbRegisterWrite: Failed. Invalid Length")) return 0;
    return checkedRegisterAccess(
        hub, "Successfully wrote xdata", "Failed to write xdata",
        [&](ServicesHelp& helper) { return helper.WriteRegister(hub, &address, length, bytes); });
}

// ---- Slot 20: port role ----

std::int32_t CHubQH65XXServicesHelp::UsbRoleSwitch(std::uint8_t hub, std::uint8_t valueA,
                                                   std::uint16_t valueB, std::uint8_t port,
                                                   std::uint16_t) {
    // The part tells which role bits its ports take.
    struct SkuRoleBits {
        std::uint16_t chipNumber;
        std::uint16_t bits;
    };
    static constexpr SkuRoleBits kSkuRoleBits[] = {
        {0x6142, 0x20}, {0x6546, 0x00}, {0x6548, 0x00}, {0x6592, 0x40}, {0x6591, 0x40},
    };
    HubRecord& record = *RecordOf(hub);
    const SkuRoleBits* sku = nullptr;
    for (const SkuRoleBits& row : kSkuRoleBits) {
        if (row.chipNumber == record.chipNumber) sku = &row;
    }
    if (sku == nullptr) {
        LogMessage(0, "UsbRoleSwitch: Invalid SKU 0x%2x\n", record.chipNumber);
        record.lastError = 3;
        return 0;
    }
    if (port > 4) {
        LogMessage(0, "UsbRoleSwitch: Invalid port num %d\n", port);
        record.lastError = 3;
        return 0;
    }
    const auto wValue = static_cast<std::uint16_t>(sku->bits | valueA << 8 | valueB << 4 | port);
    LogMessage(0, "UsbRoleSwitch wValue:%x", wValue);
    return hubs().SendVendorCommand(&record, request::kPortRole, wValue, 0) != 0 ? 1 : 0;
}

std::int32_t CHubQH17XXServicesHelp::UsbRoleSwitch(std::uint8_t hub, std::uint8_t,
                                                   std::uint16_t, std::uint8_t,
                                                   std::uint16_t valueW) {
    const std::uint16_t type = valueW & 0x60;
    if (type != 0x00 && type != 0x20) {
        LogMessage(1, "ROLE_SWITCH_TYPE is not valid in the given value\n");
        return 0;
    }
    return sendCheckedRole(hub, valueW, type == 0x20);
}

// ---- Slot 22: Vantrel request ----

std::int32_t ServicesHelp::OrvUsbVantrel(std::uint8_t hub, std::uint16_t wValue) {
    return hubs().SendVendorCommand(RecordOf(hub), request::kVantrel, wValue, 0);
}

std::int32_t CHubQH65XXServicesHelp::OrvUsbVantrel(std::uint8_t hub, std::uint16_t wValue) {
    return VantrelRequest(hub, wValue);
}

std::int32_t CHubQH17XXServicesHelp::OrvUsbVantrel(std::uint8_t hub, std::uint16_t wValue) {
    LogMessage(3, "OrvUsbVantrel wValue: %x", wValue);
    if ((wValue & 0x20) == 0) {
        LogMessage(1, "Vantrel Feature is not enabled in given value\n");
        return 0;
    }
    return sendCheckedRole(hub, wValue, true);
}

std::int32_t CHubQH23XXServicesHelp::OrvUsbVantrel(std::uint8_t hub, std::uint16_t wValue) {
    return sendVantrel23(hub, wValue, {.restartHow = Restart::AsEnabled, .loadBitAlways = false});
}

// ---- Slot 5: Vantrel request ----

std::int32_t CHubQH9207ServicesHelp::VantrelRequest(std::uint8_t hub, std::uint16_t value) {
    return hubs().SendVantrelRequest(hub, value) != 0 ? 1 : 0;
}

// With its configuration in SPI flash, a QH21XX needs the Vantrel feature enabled there first
// (bit 1 of XDATA 0x411C, kept in the configuration).
std::int32_t CHubQH21XXServicesHelp::VantrelRequest(std::uint8_t hub, std::uint16_t value) {
    constexpr std::uint16_t kControl = 0x411C;
    constexpr std::uint8_t kEnabled = 0x02;
    constexpr std::uint8_t kSetEnabled[] = {0x80, 0x41, 0x1C, 0xFE, 0x01, 0x01, 0x02, 0xFF};
    if (RecordOf(hub)->configInSpi == 1) {
        std::uint8_t control = 0;
        if (!readVantrelControl(hub, kControl, control)) return 0;
        if ((control & kEnabled) == 0 && !programBlock(hub, kSetEnabled)) return 0;
    }
    return hubs().SendVantrelRequest(hub, value) != 0 ? 1 : 0;
}

std::int32_t CHubQH23XXServicesHelp::VantrelRequest(std::uint8_t hub, std::uint16_t value) {
    const Qh23xxVantrel how{.restartHow = Restart::ByRegisters, .loadBitAlways = true};
    return sendVantrel23(hub, value, how) != 0 ? 1 : 0;
}

std::int32_t CHubQH65XXServicesHelp::VantrelRequest(std::uint8_t hub, std::uint16_t value) {
    return sendPortRole(hub, value);
}
std::int32_t CHubQH17XXServicesHelp::VantrelRequest(std::uint8_t hub, std::uint16_t value) {
    return sendPortRole(hub, value);
}

// ---- Slot 23: the Vantrel configuration area ----

std::int32_t CHubQH23XXServicesHelp::WriteVantrelConfig(std::uint8_t hub, const std::uint8_t* data,
                                                        std::uint32_t length,
                                                        std::int32_t enable) {
    if (length > kMaxVantrelData23) {
        LogMessage(1, "%s", kDataTooLong);
        RecordOf(hub)->lastError = 8;
        return 0;
    }
    CHubClassVirtual& access = hubs();
    const std::uint8_t lengthBytes[2] = {static_cast<std::uint8_t>(length),
                                         static_cast<std::uint8_t>(length >> 8)};
    if (access.WriteMemory(hub, kVantrelLength23, 0, lengthBytes, 2, nullptr, kXdataRecipient) ==
            0 ||
        access.WriteMemory(hub, kVantrelData23, 0, data, length, nullptr, kXdataRecipient) == 0) {
        LogMessage(1, "%s", kWriteFailed);
        return 0;
    }
    std::uint8_t control = 0;
    if (!readVantrelControl(hub, control)) return 0;
    const bool enabled = (control & kVantrelConfigEnabled) != 0;
    if (enabled == (enable != 0)) return 1;
    return programAndReset(hub, enable != 0 ? kSetConfigEnabled : kClearConfigEnabled) ? 1 : 0;
}

std::int32_t CHubQH65XXServicesHelp::WriteVantrelConfig(std::uint8_t hub, const std::uint8_t* data,
                                                        std::uint32_t length,
                                                        std::int32_t enable) {
    return writeVantrelConfig32(hub, data, length, enable);
}

std::int32_t CHubQH17XXServicesHelp::WriteVantrelConfig(std::uint8_t hub, const std::uint8_t* data,
                                                        std::uint32_t length,
                                                        std::int32_t enable) {
    return writeVantrelConfig32(hub, data, length, enable);
}

// ---- Slot 32: dynamic port remapping ----

// The USB2 mapping is written between the two enable bits of its control register; the USB3
// mapping while its apply bit is clear. A failed step leaves the steps before it in the hub and
// gives an empty list.
std::int32_t CHubQH17XXServicesHelp::DynamicPortRemapping(std::uint8_t hub,
                                                          const std::uint8_t* usb2Map,
                                                          const std::uint8_t* usb3Map,
                                                          std::vector<std::string>& lines) {
    constexpr std::uint32_t kUsb2Control = 0xBF8030E8;
    constexpr std::uint32_t kUsb2Map = 0xBF8030FB;
    constexpr std::uint32_t kUsb3Apply = 0xBF803864;
    constexpr std::uint32_t kUsb3Enable = 0xBF803858;
    constexpr std::uint32_t kUsb3Map = 0xBF803860;
    constexpr char kClearFailed[] = "Failed to clear bit\n";
    constexpr char kSetFailed[] = "Failed to Set bit\n";

    PortRemapping steps(hub, lines);
    const bool done = steps.heading("USB2 Dynamic Port mapping:\n") &&
                      steps.setBit(kUsb2Control, 0x40, kWriteFailed) &&
                      steps.writeMap(kUsb2Map, usb2Map) &&
                      steps.setBit(kUsb2Control, 0x80, kWriteFailed) &&
                      steps.heading("USB3 Dynamic Port mapping: \n") &&
                      steps.clearBit(kUsb3Apply, 0x01, kClearFailed) &&
                      steps.setBit(kUsb3Enable, 0x01, kSetFailed) &&
                      steps.writeMap(kUsb3Map, usb3Map) &&
                      steps.setBit(kUsb3Apply, 0x01, kSetFailed);
    if (!done) {
        lines.clear();
        return 0;
    }
    return 1;
}
