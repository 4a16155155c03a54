/*
 * Sends single requests to the Ethernet drivers through plat::deviceIoControl and turns each
 * outcome into an error code of the adapter's family, 0 for success. The LanFamilyRow a caller
 * passes supplies what differs between the two families: the driver handle, the code numbers and
 * the chips. All traffic passes through send_request; writes and the OTP read are bracketed by an
 * opening and a closing command word, and the EEPROM size probe is built from byte reads and
 * writes. The handle is a global the row points to, so lan_open_driver has to succeed before a
 * request can reach a device.
 */
#include "lan/LanControlClient.h"

#include <algorithm>

#include "platform/DeviceIo.h"
#include "platform/LastError.h"

namespace {

constexpr std::uint16_t kQE1377Chips[] = {0x1377, 0x1374, 0x137A, 0x1327};
constexpr std::uint16_t kQE1677Chips[] = {0x1607, 0x1604, 0x160F};

// Not every chip of the family has a default image: 0x137A is in kQE1377Chips but has no row here,
// just as 0x160F has none in the QE1677 table.
constexpr LanDefaultImage kQE1377Defaults[] = {
    {0x1377, "qe1377.bin", nullptr},
    {0x1327, "qe1327.bin", nullptr},
    {0x1374, "qe1374.bin", nullptr},
};
constexpr LanDefaultImage kQE1677Defaults[] = {
    {0x1607, "qe1607.bin", "qe1607_Mac.bin"},
    {0x1604, "qe1604.bin", "qe1604_Mac.bin"},
};

}  // namespace

const LanFamilyRow kQE1377Family = {
    .openName = LAN_QE1377_OPEN_NAME,
    .driver = &g_qe1377Driver,
    .adapterCount = &g_qe1377AdapterCount,
    .fileNotFound = 1,
    .accessDenied = 0x6000,
    .invalidHandle = 3,
    .systemFailure = 0x6002,
    .driverStatus = 0x6001,
    .eraseFailure = 0,
    .familyCode = LAN_FAMILY_QE1377,
    .chips = kQE1377Chips,
    .badIndex = 2,
    .notFound = 1,
    .adapterWord = "LANAdapterIndex",
    .macOnlyEeprom = false,
    .defaultImages = kQE1377Defaults,
    .restoresOnlyEepromText = true,
    .programResultIsReset = false,
};

// The same number means different things in the two rows: code 1 is a missing driver for QE1377
// but a general system failure here, and 2 is the missing driver here but a bad index there. A
// code is readable only together with its family.
const LanFamilyRow kQE1677Family = {
    .openName = LAN_QE1677_OPEN_NAME,
    .driver = &g_qe1677Driver,
    .adapterCount = &g_qe1677AdapterCount,
    .fileNotFound = 2,
    .accessDenied = 5,
    .invalidHandle = 3,
    .systemFailure = 1,
    .driverStatus = 6,
    .eraseFailure = 1,
    .familyCode = LAN_FAMILY_QE1677,
    .chips = kQE1677Chips,
    .badIndex = 4,
    .notFound = 2,
    .adapterWord = "PCIEAdapterIndex",
    .macOnlyEeprom = true,
    .defaultImages = kQE1677Defaults,
    .restoresOnlyEepromText = false,
    .programResultIsReset = true,
};

namespace {

// These are the Windows system error numbers, not codes of either family. The numbers overlap:
// system error 6 is reported as 3, while a reported 6 is the QE1677 code for a refusal by the
// driver.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorInvalidHandle = 6;

// System error 5 becomes 0x6000 for QE1377 and 5 for QE1677. An error without a case of its own,
// say 31, becomes 0x6002 or 1.
LanLastError system_error_code(const LanFamilyRow& family, std::uint32_t error) {
    switch (error) {
    case kErrorFileNotFound: return family.fileNotFound;
    case kErrorAccessDenied: return family.accessDenied;
    case kErrorInvalidHandle: return family.invalidHandle;
    default: return family.systemFailure;
    }
}

// How a request ended, for the sequences that close differently after each outcome.
enum class Outcome { Answered, SystemError, OtherError, DriverStatus };

// From send_request, `code` is 0 exactly when the outcome is Answered. From guarded_write,
// Answered can carry a non-zero code, when the write went through and the closing word failed, so
// success is judged by `code`.
struct Sent {
    Outcome outcome;
    LanLastError code;
    std::uint32_t status;  // the driver's, when it answered one
};

// One buffer serves as input and output, so the answer overwrites the request and a request has to
// be built anew before it is sent again. A call can succeed at system level and still fail,
// because the driver puts its own status into the answer; both levels are checked here.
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

// One command word (EEPROM or OTP command).
LanLastError send_word(const LanFamilyRow& family, int index, LanIoctlCommand command,
                       std::uint32_t word, Sent* sent = nullptr) {
    LanIoctlRequest request = lan_request(command, index);
    request.argument = word;
    const Sent result = send_request(family, request, LAN_IOCTL_MIN_ANSWER);
    if (sent) *sent = result;
    return result.code;
}

}  // namespace

// Closing first means that opening again does not leak the earlier handle, and that the global is
// 0, not stale, when the open fails.
LanLastError lan_open_driver(const LanFamilyRow& family) {
    lan_close_driver(family);
    const plat::Handle handle =
        plat::createFile(family.openName, plat::kGenericRead | plat::kGenericWrite,
                         plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting,
                         plat::kFileAttributeNormal);
    if (handle == plat::kInvalidHandleValue) {
        const std::uint32_t error = plat::getLastError();
        // Only errors 2 and 5 keep a code of their own here. Error 6 counts as a system failure:
        // for QE1377 it gives 0x6002, where a request would give 3.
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

// The whole request starts zeroed, so no stale status or data goes to the driver. The index is not
// checked here and has to be valid on entry.
LanIoctlRequest lan_request(LanIoctlCommand command, int index, std::uint32_t argument) {
    LanIoctlRequest request{};
    request.version = LAN_IOCTL_VERSION;
    request.command = command;
    request.slot = static_cast<std::uint32_t>(index);
    request.argument = argument;
    return request;
}

LanLastError lan_send(const LanFamilyRow& family, LanIoctlRequest& request,
                      std::uint32_t inputLength, std::uint32_t* returned) {
    return send_request(family, request, inputLength, returned).code;
}

// `byte` changes only on success; after a failure the caller still has its old value.
LanLastError lan_eeprom_read_byte(const LanFamilyRow& family, int index, std::uint16_t offset,
                                  std::uint8_t& byte) {
    LanIoctlRequest request = lan_request(LAN_CMD_EEPROM_READ_BYTE, index);
    request.argument = offset;
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    if (code == 0) byte = request.data[0];
    return code;
}

LanLastError lan_eeprom_read_block(const LanFamilyRow& family, int index, std::uint16_t offset,
                                   std::uint16_t length, std::uint8_t* bytes) {
    // An oversized length is turned down before anything is sent, and `bytes` stays untouched.
    if (length > LAN_MAX_BLOCK) return family.systemFailure;
    LanIoctlRequest request = lan_request(LAN_CMD_EEPROM_READ_BLOCK, index);
    request.setBlock(offset, length);
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE);
    if (code == 0) std::copy_n(request.data, length, bytes);
    return code;
}

LanLastError lan_eeprom_command(const LanFamilyRow& family, int index, std::uint32_t word) {
    return send_word(family, index, LAN_CMD_EEPROM_COMMAND, word);
}

namespace {

// A command word that opens a sequence and the one that closes it.
struct Guard {
    LanIoctlCommand command;
    std::uint32_t open;
    std::uint32_t close;
};
constexpr Guard kEepromWrite{LAN_CMD_EEPROM_COMMAND, LAN_EEPROM_WRITE_ENABLE,
                             LAN_EEPROM_WRITE_DISABLE};
constexpr Guard kOtpProgram{LAN_CMD_OTP_COMMAND, LAN_OTP_BEFORE_PROGRAM, LAN_OTP_POWER_DOWN};
// lan_otp_read_block sends these two words itself instead of using guarded_write, because it skips
// the closing word after more kinds of failure.
constexpr Guard kOtpRead{LAN_CMD_OTP_COMMAND, LAN_OTP_BEFORE_READ, LAN_OTP_POWER_DOWN};

// One write request between the guard's words. The closing word follows every outcome but a
// failed opening word and the system errors that leave no device to talk to (2, 5, 6).
// `readOnly` (may be null) tells whether the driver refused the opening word as not allowed. A
// failed closing word fails the sequence unless `closeCounts` is false.
Sent guarded_write(const LanFamilyRow& family, int index, const Guard& guard,
                   LanIoctlRequest& request, std::uint32_t inputLength, bool* readOnly = nullptr,
                   bool closeCounts = true) {
    Sent opened{};
    send_word(family, index, guard.command, guard.open, &opened);
    if (opened.outcome != Outcome::Answered) {
        if (readOnly) *readOnly = opened.outcome == Outcome::DriverStatus &&
                                  opened.status == LAN_STATUS_NOT_ALLOWED;
        // Nothing was opened, so no closing word is sent. The code is flattened to the system
        // failure, but outcome and status keep the real cause: a refusal by the QE1377 driver
        // gives 0x6002 here, not 0x6001.
        return {opened.outcome, family.systemFailure, opened.status};
    }
    const Sent written = send_request(family, request, inputLength);
    if (written.outcome == Outcome::SystemError) return written;
    const LanLastError closed = send_word(family, index, guard.command, guard.close);
    // The closing word has already gone out at this point, so a refused write does not leave the
    // memory enabled. The write's own failure takes precedence over a failed closing word.
    if (written.outcome != Outcome::Answered) return written;
    return {Outcome::Answered, closed == 0 || !closeCounts ? 0 : family.systemFailure, 0};
}

// `readOnly` is assigned only when the opening word fails, so the caller has to set it to false
// beforehand.
LanLastError write_byte(const LanFamilyRow& family, int index, std::uint16_t offset,
                        std::uint8_t byte, bool* readOnly) {
    LanIoctlRequest write = lan_request(LAN_CMD_EEPROM_WRITE_BYTE, index);
    write.setBlock(offset, 1);
    write.data[0] = byte;
    return guarded_write(family, index, kEepromWrite, write, LAN_IOCTL_MIN_ANSWER, readOnly).code;
}

// `guard` and `command` have to belong to the same memory. Only the header and the `length` bytes
// in use are sent, not the full buffer.
LanLastError write_block(const LanFamilyRow& family, int index, const Guard& guard,
                         LanIoctlCommand command, std::uint16_t offset, std::uint16_t length,
                         const std::uint8_t* data) {
    if (length > LAN_MAX_BLOCK) return family.systemFailure;
    LanIoctlRequest write = lan_request(command, index);
    write.setBlock(offset, length);
    std::copy_n(data, length, write.data);
    return guarded_write(family, index, guard, write,
                         static_cast<std::uint32_t>(LAN_IOCTL_HEADER_SIZE + length))
        .code;
}

}  // namespace

LanLastError lan_eeprom_write_byte(const LanFamilyRow& family, int index, std::uint16_t offset,
                                   std::uint8_t byte) {
    return write_byte(family, index, offset, byte, nullptr);
}

// The block always starts at offset 0; a change further up goes through lan_eeprom_write_byte or
// rewrites everything before it.
LanLastError lan_eeprom_write_block(const LanFamilyRow& family, int index, std::uint16_t length,
                                    const std::uint8_t* data) {
    return write_block(family, index, kEepromWrite, LAN_CMD_EEPROM_WRITE_BLOCK, 0, length, data);
}

LanLastError lan_eeprom_erase_all(const LanFamilyRow& family, int index) {
    LanIoctlRequest erase = lan_request(LAN_CMD_EEPROM_COMMAND, index);
    erase.argument = LAN_EEPROM_ERASE_ALL;
    // The write disable only tidies up: the erase's own code is the result.
    const LanLastError code = guarded_write(family, index, kEepromWrite, erase,
                                            LAN_IOCTL_MIN_ANSWER, nullptr, false)
                                  .code;
    // A zero `eraseFailure` means the family reports the cause: a driver refusing the erase gives
    // 0x6001 for QE1377, while any failed erase gives 1 for QE1677.
    if (code == 0 || family.eraseFailure == 0) return code;
    return family.eraseFailure;
}

LanLastError lan_otp_read_block(const LanFamilyRow& family, int index, std::uint16_t offset,
                                std::uint16_t length, std::uint8_t* bytes) {
    if (length > LAN_MAX_BLOCK) return family.systemFailure;
    if (send_word(family, index, kOtpRead.command, kOtpRead.open) != 0) {
        return family.systemFailure;
    }
    LanIoctlRequest read = lan_request(LAN_CMD_OTP_READ_BLOCK, index);
    read.setBlock(offset, length);
    const Sent sent = send_request(family, read, LAN_IOCTL_BUFFER_SIZE);
    // Any system-level failure ends the sequence without the closing word, whereas guarded_write
    // still sends it after an error other than 2, 5 or 6.
    if (sent.outcome == Outcome::SystemError || sent.outcome == Outcome::OtherError) {
        return sent.code;
    }
    const LanLastError closed = send_word(family, index, kOtpRead.command, kOtpRead.close);
    if (sent.outcome == Outcome::DriverStatus) return sent.code;
    // The bytes are handed over before the closing word's result counts, so `bytes` may be filled
    // although the call fails; the return code decides.
    std::copy_n(read.data, length, bytes);
    return closed == 0 ? 0 : family.systemFailure;
}

LanLastError lan_otp_write_block(const LanFamilyRow& family, int index, std::uint16_t offset,
                                 std::uint16_t length, const std::uint8_t* data) {
    return write_block(family, index, kOtpProgram, LAN_CMD_OTP_WRITE_BLOCK, offset, length, data);
}

LanLastError lan_read_text(const LanFamilyRow& family, int index, LanIoctlCommand command,
                           std::array<std::uint8_t, LAN_TEXT_ANSWER_SIZE>& text,
                           std::size_t* length) {
    LanIoctlRequest request = lan_request(command, index);
    std::uint32_t returned = 0;
    const LanLastError code = lan_send(family, request, LAN_IOCTL_BUFFER_SIZE, &returned);
    if (code != 0) return code;
    // `returned` counts the header too. An answer of header plus 12 bytes gives 12; one shorter
    // than the header gives 0 instead of wrapping round to a huge unsigned length.
    const std::size_t sent = returned > LAN_IOCTL_HEADER_SIZE ? returned - LAN_IOCTL_HEADER_SIZE : 0;
    const std::size_t answered = std::min(sent, LAN_TEXT_ANSWER_SIZE);
    // Bytes beyond the answer keep what the caller had in them and no terminator is added, so the
    // caller clears the array first or goes by `length`.
    std::copy_n(request.data, answered, text.begin());
    if (length) *length = answered;
    return 0;
}

// `size` stays 0 on every failure, so it is meaningful only with a return of 0. `byte0` is filled
// by the first read and may be set even when a later step fails.
LanLastError lan_probe_eeprom_size(const LanFamilyRow& family, int index, std::uint32_t& size,
                                   std::uint8_t* byte0) {
    size = 0;
    // A 256-byte part answers for every offset modulo 256, so offset 256 is offset 0 again.
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    // Offset 0 is compared with 256, then 255 with 511. One difference proves 512 bytes without
    // writing: 0xA5 at 0 and 0x00 at 256 settles it in two reads. After the loop `low` holds byte
    // 255, which the restore below relies on.
    for (const std::uint16_t offset : {std::uint16_t{0}, std::uint16_t{255}}) {
        if (const LanLastError code = lan_eeprom_read_byte(family, index, offset, low)) return code;
        if (byte0 && offset == 0) *byte0 = low;
        const auto far = static_cast<std::uint16_t>(offset + 256);
        if (const LanLastError code = lan_eeprom_read_byte(family, index, far, high)) return code;
        if (low != high) {
            size = 512;
            return 0;
        }
    }
    // Bytes 255 and 511 are equal (`low`): mark 511 and look at 255. Writing `low` back at 511
    // restores whichever byte the mark reached, so it follows every step after the mark may have
    // gone in, failed or not: an interrupted probe leaves no mark in the image.
    bool readOnly = false;
    // The complement differs from `low` for every value, so the mark cannot be mistaken for the
    // old byte. The cast drops the upper bits of the promoted int: 0xFF gives 0x00.
    const auto mark = static_cast<std::uint8_t>(~low);
    if (const LanLastError code = write_byte(family, index, 511, mark, &readOnly)) {
        // The refusal came at the opening word, so no mark was written and nothing needs
        // restoring. With both pairs equal and no way to test by writing, 256 is taken.
        if (readOnly) {
            size = 256;
            return 0;
        }
        // The result of this restore is dropped; the caller gets the code of the failed mark.
        lan_eeprom_write_byte(family, index, 511, low);
        return code;
    }
    std::uint8_t seen = 0;
    const LanLastError read = lan_eeprom_read_byte(family, index, 255, seen);
    // The restore runs before `read` is examined, so a failed read cannot leave the mark behind.
    const LanLastError restored = lan_eeprom_write_byte(family, index, 511, low);
    if (read != 0) return read;
    if (restored != 0) return restored;
    // With `low` 0x00 the mark is 0xFF. On a 256-byte part the write to 511 lands on 255, which
    // then reads 0xFF; on a 512-byte part 255 still reads 0x00.
    size = seen == mark ? 256 : 512;
    return 0;
}
