// The QE1677 family's side of the configuration memories: its memory choices, its reset, its
// room test for a second OTP image, its refusal of INI files, and discovery.

#include <array>

#include "QE1677/L3QE1677Services.h"
#include "hub/access/Log.h"
#include "hub/access/Settings.h"
#include "lan/LanDiscovery.h"
#include "lan/LanErrors.h"
#include "platform/Profile.h"

namespace {

constexpr std::uint32_t kHardwareConfig = 0x10;
// Seven bits, 4 and 6 to 11. They are OR-ed into the value read, so the other bits keep their
// state: 0x1002 is written back as 0x1FD2.
constexpr std::uint32_t kReload = 0xFD0;  // any of these bits runs the configuration loader
constexpr std::uint32_t kSubsystemVendorId = 0x2C;
constexpr std::uint32_t kSubsystemId = 0x2E;

LanServicesPtr create() {
    return LanServicesPtr(new L3QE1677Services);
}

// The PCI subsystem IDs and the device's instance path.
bool describe(int index, LanAdapterRecord& record, std::string& mac) {
    L3LanServices& services = *record.services;
    std::string memory;
    services.get_lan_memory(index, memory);
    // The stored error code is the same for each step that fails; the logged text is what tells
    // them apart.
    const auto fail = [&record](const char* message) {
        record.lastError = QE1677_ERROR_FAIL;
        LogMessage(0, message, QE1677_ERROR_FAIL);
        return false;
    };
    if (!services.get_mac_address(index, mac)) return fail("Failed to get MAC Address, error:%d");
    std::array<std::uint8_t, 2> id{};
    if (!services.lan_pcie_reg_read(index, kSubsystemVendorId, 2, id.data())) {
        return fail("Failed to get Subsystem Vid, error:%d");
    }
    // The low byte comes first: bytes 0x34, 0x12 give 0x1234. The shift binds tighter than the OR,
    // so no brackets are needed.
    record.vendorId = static_cast<std::uint16_t>(id[0] | id[1] << 8);
    // A failure from here on returns with the vendor ID already stored in the record.
    if (!services.lan_pcie_reg_read(index, kSubsystemId, 2, id.data())) {
        return fail("Failed to get Subsystem id, error:%d");
    }
    record.productId = static_cast<std::uint16_t>(id[0] | id[1] << 8);
    if (!get_device_instance_path(index))
        return fail("Failed to get device instance path, error:%d");
    return true;
}

}  // namespace

L3QE1677Services::L3QE1677Services() : LanFamilyServices(kQE1677Family) {}

// Stores the choice in the adapter's record. An unknown type returns 0 before the record is
// touched, so the earlier selection stays in force.
int L3QE1677Services::select_memory(int index, LanMemoryType memoryType) {
    LanMemoryType selection = LAN_MEMORY_NONE;
    // 4 and 5 are taken as the EEPROM and the MAC-only EEPROM.
    switch (static_cast<std::uint32_t>(memoryType)) {
    case 1:
    case 4: selection = LAN_MEMORY_EEPROM; break;
    case 2: selection = LAN_MEMORY_OTP; break;
    case 3:
    case 5: selection = LAN_MEMORY_EEPROM_MAC; break;
    default: return 0;
    }
    lan_record(index).memorySelection = selection;
    return 1;
}

int L3QE1677Services::reset_device(int index) {
    const std::string value =
        plat::getProfileString("PCIE_RESTART", "PCIE_RESTART_RESCAN", "FALSE", SettingsFilePath());
    // A missing entry reads as "FALSE", but an entry present with no text counts as TRUE. The
    // comparison is case-sensitive, so "true" means no restart.
    const bool restart = value.empty() || value == "TRUE";
    std::uint32_t config = 0;
    if (!lan_reg_read(index, kHardwareConfig, 1, &config)) return 0;
    config |= kReload;
    if (!lan_reg_write(index, kHardwareConfig, 1, &config)) return 0;
    // The loader bits are already written here, so without the restart the register write alone
    // decides success. With it, the result is that of the PCI restart.
    if (!restart) return 1;
    return restart_pci_device(index);
}

// The decision rests on the recorded size alone: 255 passes, 256 fails, and the image bytes are
// not looked at.
bool L3QE1677Services::second_otp_image_fits(const LanAdapterRecord& record,
                                             const std::uint8_t*) const {
    // Only without an EEPROM.
    return record.eepromSize <= 255;
}

// Refuses before the file is opened, whatever its name or memory type.
int L3QE1677Services::load_ini_file(int index, int, LanMemoryType, const std::string&) {
    LogMessage(0, "INI file format is not supported for QE16XX family");
    lan_record(index).lastError = LAN_ERROR_FILE_TYPE;
    return 0;
}

std::vector<std::string> get_QE1677_devices(int indexOffset) {
    return lan_discover({kQE1677Family, "get_QE1677_devices", create, describe, indexOffset});
}

void OrvPCIECloseAll() {
    lan_close_all(kQE1677Family, "OrvPCIECloseAll");
}
