#include "lan/LanControlClient.h"

#include <algorithm>

#include "platform/DeviceIo.h"
#include "platform/LastError.h"

const LanFamilyRow kQE1377Family = {
    LAN_QE1377_OPEN_NAME, &g_qe1377Driver, &g_qe1377AdapterCount,
    1, 0x6000, 3, 0x6002, 0x6001,
};

const LanFamilyRow kQE1677Family = {
    LAN_QE1677_OPEN_NAME, &g_qe1677Driver, &g_qe1677AdapterCount,
    2, 5, 3, 1, 6,
};

namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;

LanLastError system_error_code(const LanFamilyRow& family, std::uint32_t error) {
    switch (error) {
    case kErrorFileNotFound: return family.fileNotFound;
    case kErrorAccessDenied: return family.accessDenied;
    case kErrorInvalidHandle: return family.invalidHandle;
    default: return family.systemFailure;
    }
}

LanIoctlRequest new_request(LanIoctlCommand command, int index) {
    LanIoctlRequest request{};
    request.version = LAN_IOCTL_VERSION;
    request.command = command;
    request.slot = static_cast<std::uint32_t>(index);
    return request;
}

// How a request ended, for the sequences that close differently after each outcome.
enum class Outcome { Answered, SystemError, OtherError, DriverStatus };

struct Sent {
    Outcome outcome;
    LanLastError code;
    std::uint32_t status;  // the driver's, when it answered one
};

Sent send_request(const LanFamilyRow& family, LanIoctlRequest& request, std::uint32_t inputLength,
                  std::uint32_t* returned = nullptr) {
    std::uint32_t answered = 0;
    const auto handle = static_cast<plat::Handle>(*family.driver);
    const bool ok = plat::deviceIoControl(handle, IOCTL_LAN_CONTROL, &request, inputLength,
                                          &request, LAN_IOCTL_BUFFER_SIZE, &answered);
    if (returned) *returned = answered;
    if (!ok) {
        const std::uint32_t error = plat::getLastError();
        const bool named = error == kErrorFileNotFound || error == kErrorAccessDenied ||
                           error == kErrorInvalidHandle;
        return {named ? Outcome::SystemError : Outcome::OtherError, system_error_code(family, error),
                0};
    }
    if (request.status() != LAN_STATUS_SUCCESS) {
        return {Outcome::DriverStatus, family.driverStatus, request.status()};
    }
    return {Outcome::Answered, 0, 0};
}

}  // namespace

LanLastError lan_open_driver(const LanFamilyRow& family) {
    lan_close_driver(family);
    const plat::Handle handle =
        plat::createFile(family.openName, plat::kGenericRead | plat::kGenericWrite,
                         plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                         plat::kFileAttributeNormal);
    if (handle == plat::kInvalidHandleValue) {
        const std::uint32_t error = plat::getLastError();
        return error == kErrorFileNotFound || error == kErrorAccessDenied
                   ? system_error_code(family, error)
                   : family.systemFailure;
    }
    *family.driver = static_cast<LanDriverHandle>(handle);
    return 0;
}

void lan_close_driver(const LanFamilyRow& family) {
    if (lan_driver_open(*family.driver)) plat::closeHandle(static_cast<plat::Handle>(*family.driver));
    *family.driver = 0;
}

LanLastError lan_send(const LanFamilyRow& family, LanIoctlRequest& request,
                      std::uint32_t inputLength, std::uint32_t* returned) {
    return send_request(family, request, inputLength, returned).code;
}

LanLastError lan_eeprom_read_byte(const LanFamilyRow& family, int index, std::uint16_t offset,
                                  std::uint8_t& byte) {
    LanIoctlRequest request = new_request(LAN_CMD_EEPROM_READ_BYTE, index);
    request.argument = offset;
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    if (code == 0) byte = request.data[0];
    return code;
}

LanLastError lan_eeprom_read_block(const LanFamilyRow& family, int index, std::uint16_t offset,
                                   std::uint16_t length, std::uint8_t* bytes) {
    if (length > LAN_MAX_BLOCK) return family.systemFailure;
    LanIoctlRequest request = new_request(LAN_CMD_EEPROM_READ_BLOCK, index);
    request.setBlock(offset, length);
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    if (code == 0) std::copy_n(request.data, length, bytes);
    return code;
}

LanLastError lan_eeprom_command(const LanFamilyRow& family, int index, std::uint32_t word) {
    LanIoctlRequest request = new_request(LAN_CMD_EEPROM_COMMAND, index);
    request.argument = word;
    return lan_send(family, request, LAN_IOCTL_MIN_ANSWER);
}

namespace {

// The byte write; `readOnly` tells whether the driver refused the write enable as not allowed.
LanLastError write_byte(const LanFamilyRow& family, int index, std::uint16_t offset,
                        std::uint8_t byte, bool* readOnly) {
    LanIoctlRequest enable = new_request(LAN_CMD_EEPROM_COMMAND, index);
    enable.argument = LAN_EEPROM_WRITE_ENABLE;
    const Sent enabled = send_request(family, enable, LAN_IOCTL_MIN_ANSWER);
    if (enabled.outcome != Outcome::Answered) {
        if (readOnly) *readOnly = enabled.outcome == Outcome::DriverStatus &&
                                  enabled.status == LAN_STATUS_NOT_ALLOWED;
        return family.systemFailure;
    }
    LanIoctlRequest write = new_request(LAN_CMD_EEPROM_WRITE_BYTE, index);
    write.setBlock(offset, 1);
    write.data[0] = byte;
    const Sent written = send_request(family, write, LAN_IOCTL_MIN_ANSWER);
    // A missing device, a refused access or a dead handle takes the write disable with it.
    if (written.outcome == Outcome::SystemError) return written.code;
    const LanLastError disabled = lan_eeprom_command(family, index, LAN_EEPROM_WRITE_DISABLE);
    if (written.outcome != Outcome::Answered) return written.code;
    return disabled == 0 ? 0 : family.systemFailure;
}

}  // namespace

LanLastError lan_eeprom_write_byte(const LanFamilyRow& family, int index, std::uint16_t offset,
                                   std::uint8_t byte) {
    return write_byte(family, index, offset, byte, nullptr);
}

LanLastError lan_probe_eeprom_size(const LanFamilyRow& family, int index, std::uint32_t& size) {
    size = 0;
    // A 256-byte part answers for every offset modulo 256, so offset 256 is offset 0 again.
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    for (const std::uint16_t offset : {std::uint16_t{0}, std::uint16_t{255}}) {
        if (const LanLastError code = lan_eeprom_read_byte(family, index, offset, low)) return code;
        const auto far = static_cast<std::uint16_t>(offset + 256);
        if (const LanLastError code = lan_eeprom_read_byte(family, index, far, high)) return code;
        if (low != high) {
            size = 512;
            return 0;
        }
    }
    // Bytes 255 and 511 are equal (`low`): mark 511 and look at 255.
    bool readOnly = false;
    const auto mark = static_cast<std::uint8_t>(~low);
    if (const LanLastError code = write_byte(family, index, 511, mark, &readOnly)) {
        if (!readOnly) return code;
        size = 256;
        return 0;
    }
    std::uint8_t seen = 0;
    if (const LanLastError code = lan_eeprom_read_byte(family, index, 255, seen)) return code;
    const std::uint32_t found = seen == mark ? 256 : 512;
    if (const LanLastError code = lan_eeprom_write_byte(family, index, 511, low)) return code;
    size = found;
    return 0;
}
