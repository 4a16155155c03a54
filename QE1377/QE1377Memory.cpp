// The QE1377 family's side of the configuration memories: its memory choices, its reset, its
// room test for a second OTP image, its INI files, discovery and batch programming.

#include <array>
#include <numeric>

#include "QE1377/ImageFromIni.h"
#include "QE1377/L3QE1377Services.h"
#include "QE1377/QE1377Image.h"
#include "QE1377/user/LanIni.h"
#include "hub/access/Log.h"
#include "lan/LanDiscovery.h"
#include "lan/LanErrors.h"
#include "lan/LanMemory.h"

namespace {

constexpr std::uint32_t kHardwareConfig = 0x10;
constexpr std::uint32_t kReload = 0x1;  // runs the configuration loader again
// The byte of the image holding the USB 2.0 device descriptor's word pointer.
constexpr std::uint16_t kDevicePointer = 54;
constexpr std::uint16_t kSecondImageBase = 0x100;

LanServicesPtr create() {
    return LanServicesPtr(new L3QE1377Services);
}

// The IDs of the USB 2.0 device descriptor in the memory in use, else the chip ID.
bool describe(int index, LanAdapterRecord& record, std::string& mac) {
    L3LanServices& services = *record.services;
    std::string memory;
    services.get_lan_memory(index, memory);
    if (memory.empty()) {
        std::uint32_t value = 0;
        services.lan_reg_read(index, 0, 1, &value);
        record.vendorId = 0x0424;
        record.productId = static_cast<std::uint16_t>(value >> 16);
    } else {
        // The pointer counts words of the memory; idVendor and idProduct lie 8 bytes into the
        // descriptor. A second OTP image has its own pointer in the OTP's upper half.
        std::uint8_t pointer = 0;
        std::array<std::uint8_t, 4> ids{};
        const auto at = [&pointer] { return static_cast<std::uint16_t>((pointer + 4) * 2); };
        if (record.memoryInUse == LAN_MEMORY_EEPROM) {
            LanLastError code = lan_eeprom_read_byte(kQE1377Family, index, kDevicePointer, pointer);
            if (code == 0) code = lan_eeprom_read_block(kQE1377Family, index, at(), 4, ids.data());
            if (code != 0) {
                record.lastError = code;
                LogMessage(0, "Failed to read EEPROM, error: %d", code);
                return false;
            }
        } else {
            const std::uint16_t pointerAt =
                record.otpImage == 2 ? kSecondImageBase + kDevicePointer : kDevicePointer;
            LanLastError code = lan_otp_read_once(kQE1377Family, index, pointerAt, 1, &pointer);
            if (code == 0) code = lan_otp_read_once(kQE1377Family, index, at(), 4, ids.data());
            if (code != 0) {
                record.lastError = code;
                LogMessage(0, "Failed to read OTP, error: %d", code);
                return false;
            }
        }
        record.vendorId = static_cast<std::uint16_t>(ids[0] | ids[1] << 8);
        record.productId = static_cast<std::uint16_t>(ids[2] | ids[3] << 8);
    }
    if (!services.get_mac_address(index, mac)) {
        record.lastError = QE1377_ERROR_SYSTEM;
        LogMessage(0, "Failed to get MAC Address, error:%d", QE1377_ERROR_SYSTEM);
        return false;
    }
    return true;
}

}  // namespace

L3QE1377Services::L3QE1377Services() : LanFamilyServices(kQE1377Family) {}

int L3QE1377Services::select_memory(int index, LanMemoryType memoryType) {
    if (memoryType != LAN_MEMORY_EEPROM && memoryType != LAN_MEMORY_OTP) {
        LogMessage(3, "Invalid Memory Selection");
        return 0;
    }
    lan_record(index).memorySelection = memoryType;
    return 1;
}

int L3QE1377Services::reset_device(int index) {
    std::uint32_t value = 0;
    if (!lan_reg_read(index, kHardwareConfig, 1, &value)) return 0;
    value |= kReload;
    lan_reg_write(index, kHardwareConfig, 1, &value);  // the loader's start is not confirmed
    return 1;
}

bool L3QE1377Services::second_otp_image_fits(const LanAdapterRecord&,
                                             const std::uint8_t* otp) const {
    // The first image takes 98 bytes and its descriptors and strings; a second one needs the
    // upper half free.
    constexpr std::size_t kLengths[] = {37, 39, 41, 43, 45, 47, 49, 51, 53, 55, 61, 63, 65, 70};
    const unsigned sum =
        std::accumulate(std::begin(kLengths), std::end(kLengths), 0u,
                        [otp](unsigned total, std::size_t at) { return total + otp[at]; });
    return 97 + sum <= 255;
}

int L3QE1377Services::load_ini_file(int index, int offline, LanMemoryType memoryType,
                                    const std::string& path) {
    LanAdapterRecord& record = lan_record(index);
    if (read_lan_ini(path, record) != 0) {
        LogMessage(0, "Failed to read content of ini file %s", path.c_str());
        return 0;
    }
    if (check_ini_sections(record) != 0) return 0;
    if (memoryType == LAN_MEMORY_OTP && !offline && check_otp_signature_setting(record) != 0) {
        LogMessage(0, "Validation of OTP settings failed\n");
        return 0;
    }
    return build_image_from_ini(record, memoryType) == 0 ? 1 : 0;
}

std::vector<std::string> get_qe1377_devices() {
    return lan_discover({kQE1377Family, "get_qe1377_devices", create, describe, 0});
}

void OrvLANCloseAll() {
    lan_close_all(kQE1377Family, "OrvLANCloseAll");
}

int program_file_with_serial(int index, LanMemoryType memoryType, const std::string& path,
                             const std::optional<std::string>& serial, const std::uint8_t* mac) {
    if (!lan_adapter_ready(kQE1377Family, index, "program_file : Invalid Driver handle",
                           "program_file : Invalid lan adapter index ")) {
        return 0;
    }
    LanAdapterRecord& record = lan_record(index);
    auto* services = dynamic_cast<LanFamilyServices*>(record.services.get());
    if (!services) {
        record.lastError = kQE1377Family.notFound;  // closed: no family object to program with
        return 0;
    }
    LanMemoryOperation operation(record);
    LanMemoryType inUse = LAN_MEMORY_NONE;
    if (!services->prepare_programming(index, memoryType, path, "Read Input file is failed",
                                       inUse)) {
        return 0;
    }
    if (!overwrite_mac_and_serial(record, mac, serial)) {
        LogMessage(0, "Failed to overwrite serial number");
        return 0;
    }
    if (!services->write_programmed(index, memoryType, inUse)) return 0;
    services->reset_device(index);
    return 1;
}
