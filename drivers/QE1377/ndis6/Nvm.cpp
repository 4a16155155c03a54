// The configuration memories: the EEPROM controller, the two OTP controllers of the family (the
// word controller of the newer members, the byte controller of the others), and the readers
// bring-up takes the MAC address, the configuration words and the link power values from.
// Nothing here is re-entrant: bring-up and the one control command at a time serialise it.

#include <array>
#include <cstring>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"

namespace qe1377 {

namespace {

// EEPROM controller.
constexpr std::uint32_t kEepromBusy = 0x80000000;
// Layout of the command register: bit 31 starts a command and reads back as busy, bits 28 to 30
// select the operation, and the byte offset goes into the low bits. Read is operation 0, write 3
// and reload 7.
constexpr std::uint32_t kEepromRead = 0x80000000;
constexpr std::uint32_t kEepromWrite = 0xB0000000;
constexpr std::uint32_t kEepromReload = 0xF0000000;
constexpr std::uint32_t kEepromCommandField = 0x70000000;
// The time-out and loaded bits stay set until a one is written to them, which is why the code
// writes these constants before starting a command.
constexpr std::uint32_t kEepromTimedOut = 0x400;
constexpr std::uint32_t kEepromLoaded = 0x200;
constexpr std::uint32_t kEepromPolls = 301;
// Chip 0x1377 shares the EEPROM pins with the LED outputs of register 0x10.
constexpr std::uint32_t kSharedEepromPins = 0x300000;

// OTP word controller status.
constexpr std::uint32_t kOtpBusy = 0x1;
constexpr std::uint32_t kOtpStatusBit1 = 0x2;
constexpr std::uint32_t kOtpStatusBit2 = 0x4;
// The same bit as kOtpClear: read, it says that programming is done; written, it clears that
// state.
constexpr std::uint32_t kOtpProgrammed = 0x80;
constexpr std::uint32_t kOtpErrors = 0xF00;
constexpr std::uint32_t kOtpClear = 0x80;
constexpr std::uint32_t kOtpWordPolls = 13'001;
// OTP byte controller.
constexpr std::uint32_t kOtpBytePolls = 3'201;
constexpr std::uint32_t kOtpByteProgrammed = 2;

// Byte 0 of a memory tells whether it holds an image. The two OTP marks also say where the image
// lies: 0xF3 at offset 0, 0xF7 at 256.
constexpr std::uint8_t kEepromSignature = 0xA5;
constexpr std::uint8_t kOtpFirstImage = 0xF3;
constexpr std::uint8_t kOtpSecondImage = 0xF7;
constexpr std::uint32_t kSecondImageOffset = 256;
constexpr std::uint32_t kLtmBlockLength = 24;
constexpr std::array<std::uint8_t, 6> kDefaultAddress = {0x00, 0x80, 0x0F, 0x11, 0x70, 0x00};

// An empty block is refused, and a block that ends exactly at kNvmSize is accepted.
bool blockInRange(std::uint32_t offset, std::uint32_t count) {
    return count > 0 && offset < kNvmSize && offset + count <= kNvmSize;
}

// Polls the EEPROM controller until it is done: 0, or 1 after a failed read, the time-out bit or
// 301 reads.
std::uint32_t pollEeprom(UsbAdapter& adapter) {
    for (std::uint32_t poll = 0; poll < kEepromPolls; ++poll) {
        std::uint32_t command = 0;
        if (ReadMacRegister(adapter, reg::kEepromCommand, &command) != 0) return 1;
        // Tested before the busy bit, so a command that the controller gave up on is a failure
        // even though it is no longer busy.
        if (command & kEepromTimedOut) return 1;
        if (!(command & kEepromBusy)) return 0;
    }
    return 1;
}

// Runs one EEPROM operation with the shared pins released on chip 0x1377 and put back after it,
// whatever its outcome. Releasing them is part of the operation; putting them back is not.
template <class Operation>
std::uint32_t withEepromPins(UsbAdapter& adapter, Operation operation) {
    std::uint32_t saved = 0;
    bool released = false;
    if (adapter.chipId() == 0x1377) {
        ReadMacRegister(adapter, reg::kHwConfig, &saved);
        // Only pins that are in use need releasing; otherwise the register is not written, before
        // or after.
        if (saved & kSharedEepromPins) {
            if (WriteMacRegister(adapter, reg::kHwConfig, saved & ~kSharedEepromPins) != 0) return 1;
            released = true;
        }
    }
    const std::uint32_t result = operation();
    // Puts back the whole register as it was read, so the operation must not change kHwConfig
    // itself: its change would be lost.
    if (released) WriteMacRegister(adapter, reg::kHwConfig, saved);
    return result;
}

// Starts `command` after clearing the time-out bit, and waits for it.
std::uint32_t runEepromCommand(UsbAdapter& adapter, std::uint32_t command) {
    // A time-out bit left by an earlier command would make pollEeprom fail this one at once.
    if (WriteMacRegister(adapter, reg::kEepromCommand, kEepromTimedOut) != 0) return 1;
    if (WriteMacRegister(adapter, reg::kEepromCommand, command) != 0) return 1;
    return pollEeprom(adapter);
}

// ---- OTP word controller

struct OtpMode {
    std::uint32_t mode;    // 0: refused
    std::uint32_t forced;  // bits the mode always carries
};

// Sorts a command into the modes that otpCommandRunning knows. Bit 24 wins over bit 15, and the
// low three bits count only when both are clear, so 0x01008000 is mode 2.
OtpMode otpModeOf(std::uint32_t command) {
    if (command & 0x01000000) return {2, 0};
    if (command & 0x8000) return {1, 0};
    switch (command & 7) {
    case 0: return {3, 0x02000000};
    case 1: return {4, 0x04000000};
    case 2: return {5, 0x06000000};
    case 4: return {6, 0};
    case 5: return {7, 0};
    // The low values 3, 6 and 7 have no mode; Otp32Command refuses them.
    default: return {0, 0};
    }
}

// Whether the word controller is still working on a command of `mode`, by its status.
bool otpCommandRunning(std::uint32_t mode, std::uint32_t status) {
    // The busy bit holds for every mode. Modes 6 and 7 have no further condition and are done as
    // soon as it clears.
    if (status & kOtpBusy) return true;
    const bool bit1 = status & kOtpStatusBit1;
    const bool bit2 = status & kOtpStatusBit2;
    const bool programmed = status & kOtpProgrammed;
    // Mode 2 waits until both status bits are clear and mode 1 until either is set, so the two end
    // in opposite states.
    if (mode == 2 && (bit1 || bit2)) return true;
    if (mode == 1 && !bit1 && !bit2) return true;
    if ((mode == 3 || mode == 5) && !bit2) return true;
    // Mode 5 has to meet this condition and the one above: status 0x4 is still running, while 0x6
    // and 0x84 are done.
    if ((mode == 4 || mode == 5) && !bit1 && !programmed) return true;
    return false;
}

// Polls the word controller's status while `running` says so: 0 done, 1 a failed read, 2 still
// running after the last read.
template <class Running>
std::uint32_t pollOtpStatus(UsbAdapter& adapter, std::uint32_t* status, Running running) {
    // *status keeps the last value read, which callers check for error bits after the loop.
    for (std::uint32_t poll = 0; poll < kOtpWordPolls; ++poll) {
        if (ReadMacRegister(adapter, reg::kOtpStatus, status) != 0) return 1;
        if (!running(*status)) return 0;
    }
    return 2;
}

// Hands the status to the caller, writes `clearValue` to the status register and returns 1, so a
// caller can return it directly. The result of the write is dropped because a failure is already
// being reported.
std::uint32_t otpFailure(UsbAdapter& adapter, std::uint32_t status, std::uint32_t clearValue,
                         std::uint32_t* detail) {
    *detail = status;
    WriteMacRegister(adapter, reg::kOtpStatus, clearValue);
    return 1;
}

// ---- OTP byte controller

std::uint32_t otp8Select(UsbAdapter& adapter, std::uint32_t offset) {
    // The offset is split over two registers: 0x1FF gives 1 in the high one and 0xFF in the low
    // one.
    if (WriteMacRegister(adapter, reg::kOtpAddressHigh, offset >> 8) != 0) return 1;
    return WriteMacRegister(adapter, reg::kOtpAddressLow, offset & 0xFF);
}

// Waits for bit 0 of the status to clear. A failed read and running out of polls both return 1.
std::uint32_t otp8Wait(UsbAdapter& adapter) {
    for (std::uint32_t poll = 0; poll < kOtpBytePolls; ++poll) {
        std::uint32_t status = 0;
        if (ReadMacRegister(adapter, reg::kOtpByteStatus, &status) != 0) return 1;
        if (!(status & 1)) return 0;
    }
    return 1;
}

// Reads the OTP signature after powering it up for reading: the image byte 0 or 0 when none was
// read; the answer of the step that failed.
std::uint32_t readOtpSignature(UsbAdapter& adapter, std::uint8_t* signature) {
    *signature = 0;
    std::uint32_t detail = 0;
    // The controller must be in read mode before any byte is fetched. On failure the signature
    // stays 0, which matches neither image mark.
    if (const std::uint32_t result = OtpCommand(adapter, LAN_OTP_BEFORE_READ, &detail)) return result;
    return OtpReadByte(adapter, 0, signature, &detail);
}

// Where image byte `k` lies in OTP for an image of `signature`.
std::uint32_t otpImageOffset(std::uint8_t signature, std::uint32_t k) {
    // Byte 1 of the image is OTP byte 1 for mark 0xF3 and byte 257 for 0xF7.
    return signature == kOtpSecondImage ? kSecondImageOffset + k : k;
}

// Refuses all zeros, all ones and any address with bit 0 of its first byte set, which marks a
// group address and cannot be a station's own.
bool usableAddress(const std::array<std::uint8_t, 6>& address) {
    bool allZero = true;
    bool allOnes = true;
    for (std::uint8_t b : address) {
        allZero = allZero && b == 0;
        allOnes = allOnes && b == 0xFF;
    }
    return !allZero && !allOnes && !(address[0] & 1);
}

}  // namespace

// ---- EEPROM

std::uint32_t ReadEepromByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t* value) {
    *value = 0;
    // Checked before the pins are touched, so a bad offset causes no device access; the value is
    // already 0 by then.
    if (offset >= kNvmSize) return 1;
    return withEepromPins(adapter, [&]() -> std::uint32_t {
        if (runEepromCommand(adapter, kEepromRead | offset) != 0) return 1;
        std::uint32_t data = 0;
        // The data register is valid only after the command has finished. The low byte is stored
        // whatever this read returns, so callers have to go by the result.
        const std::uint32_t result = ReadMacRegister(adapter, reg::kEepromData, &data);
        *value = static_cast<std::uint8_t>(data);
        return result;
    });
}

std::uint32_t WriteEepromByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t value) {
    if (offset >= kNvmSize) return 1;
    return withEepromPins(adapter, [&]() -> std::uint32_t {
        if (WriteMacRegister(adapter, reg::kEepromCommand, kEepromTimedOut) != 0) return 1;
        // The data must be in place before the command, since writing the command starts the
        // programming.
        if (WriteMacRegister(adapter, reg::kEepromData, value) != 0) return 1;
        if (WriteMacRegister(adapter, reg::kEepromCommand, kEepromWrite | offset) != 0) return 1;
        return pollEeprom(adapter);
    });
}

std::uint32_t ReadEepromBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                              std::uint8_t* buffer) {
    if (!blockInRange(offset, count)) return 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Each byte is a complete command with its own pin handling. The first failure ends the
        // loop and leaves the earlier bytes in the buffer.
        if (const std::uint32_t result = ReadEepromByte(adapter, offset + i, &buffer[i])) return result;
    }
    return 0;
}

std::uint32_t IssueEepromCommand(UsbAdapter& adapter, std::uint32_t command) {
    // The caller passes just the operation, in bits 28 to 30. Anything else, including the busy
    // bit or an offset, is refused; the busy bit is added below, so 0x20000000 is sent as
    // 0xA0000000.
    if (command & ~kEepromCommandField) return 1;
    return withEepromPins(adapter, [&] { return runEepromCommand(adapter, kEepromBusy | command); });
}

// Makes the device load its settings from the EEPROM again and checks that it did.
std::uint32_t ReloadEeprom(UsbAdapter& adapter) {
    return withEepromPins(adapter, [&]() -> std::uint32_t {
        if (WriteMacRegister(adapter, reg::kEepromCommand, kEepromTimedOut) != 0) return 1;
        // Clears the loaded bit first; otherwise one left from an earlier load would pass for the
        // success of this one.
        if (WriteMacRegister(adapter, reg::kEepromCommand, kEepromLoaded) != 0) return 1;
        if (WriteMacRegister(adapter, reg::kEepromCommand, kEepromReload) != 0) return 1;
        if (pollEeprom(adapter) != 0) return 1;
        std::uint32_t command = 0;
        if (ReadMacRegister(adapter, reg::kEepromCommand, &command) != 0) return 1;
        // The command can end without a time-out and still have loaded nothing; the loaded bit
        // tells the two apart.
        if (!(command & kEepromLoaded)) return 1;
        return WriteMacRegister(adapter, reg::kEepromCommand, kEepromLoaded);
    });
}

// ---- OTP word controller

std::uint32_t Otp32Command(UsbAdapter& adapter, std::uint32_t command, std::uint32_t* detail) {
    // Starts a command in the mode otpModeOf finds, with that mode's forced bits added, and waits
    // until otpCommandRunning says it is done.
    const OtpMode mode = otpModeOf(command);
    if (mode.mode == 0 || WriteMacRegister(adapter, reg::kOtpControl, command | mode.forced) != 0) {
        // The status is cleared on this path as well, so a refused command leaves nothing behind
        // for the next one to misread.
        WriteMacRegister(adapter, reg::kOtpStatus, kOtpClear);
        return 1;
    }
    std::uint32_t status = 0;
    const std::uint32_t poll = pollOtpStatus(
        adapter, &status, [&](std::uint32_t s) { return otpCommandRunning(mode.mode, s); });
    std::uint32_t result = poll == 0 ? 0 : 1;
    // *detail is written for a time-out or for error bits. After a failed register access it keeps
    // its value, which OtpCommand has set to 0.
    if (poll == 2 || (poll == 0 && (status & kOtpErrors))) {
        *detail = status;
        result = 1;
    }
    WriteMacRegister(adapter, reg::kOtpStatus, kOtpClear);
    return result;
}

std::uint32_t Otp32ReadDword(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t* value,
                             std::uint32_t* detail) {
    *value = 0;
    // The window is read a dword at a time, so the offset must be a multiple of 4.
    if (offset >= kNvmSize || offset % 4 != 0) return 1;
    std::uint32_t status = 0;
    // Reading the window starts the access. The value counts only after the controller has gone
    // idle without error bits, and each failing path sets it back to 0.
    if (ReadMacRegister(adapter, reg::kOtpWindow + offset, value) != 0) {
        ReadMacRegister(adapter, reg::kOtpStatus, &status);
        *value = 0;
        return otpFailure(adapter, status, 0, detail);
    }
    const std::uint32_t poll =
        pollOtpStatus(adapter, &status, [](std::uint32_t s) { return (s & kOtpBusy) != 0; });
    // The status could not be read here, so there is nothing to report in *detail.
    if (poll == 1) {
        *value = 0;
        return 1;
    }
    if (poll == 2 || (status & kOtpErrors)) {
        *value = 0;
        return otpFailure(adapter, status, 0, detail);
    }
    return 0;
}

std::uint32_t Otp32ReadByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t* value,
                            std::uint32_t* detail) {
    std::uint32_t word = 0;
    // Reads the dword around the byte and shifts the byte out, lowest offset in the lowest bits:
    // offset 6 reads dword 4 and shifts by 16.
    const std::uint32_t result = Otp32ReadDword(adapter, offset & 0xFFFC, &word, detail);
    *value = result == 0 ? static_cast<std::uint8_t>(word >> (8 * (offset & 3))) : 0;
    return result;
}

std::uint32_t Otp32ReadBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                             std::uint8_t* buffer, std::uint32_t* detail) {
    if (!blockInRange(offset, count)) return 1;
    // Every dword the block touches is read once; the bytes outside the block are dropped.
    const std::uint32_t end = offset + count;
    // Offset 6 with count 5 ends at 11 and touches dwords 4 and 8: the first gives bytes 6 and 7,
    // the second bytes 8 to 10.
    for (std::uint32_t word = offset & ~3u; word < end; word += 4) {
        std::uint32_t value = 0;
        if (const std::uint32_t result = Otp32ReadDword(adapter, word, &value, detail)) return result;
        // The two limits cut the dword to the part inside the block, so the buffer needs room for
        // `count` bytes and no more.
        for (std::uint32_t at = std::max(word, offset); at < std::min(word + 4, end); ++at) {
            buffer[at - offset] = static_cast<std::uint8_t>(value >> (8 * (at - word)));
        }
    }
    return 0;
}

// Programs one aligned dword in the mode the controller is in; the mode has to be set beforehand
// with Otp32Command.
std::uint32_t Otp32WriteDword(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t value,
                              std::uint32_t* detail) {
    if (offset >= kNvmSize || offset % 4 != 0) return 1;
    std::uint32_t status = 0;
    if (WriteMacRegister(adapter, reg::kOtpWindow + offset, value) != 0) {
        ReadMacRegister(adapter, reg::kOtpStatus, &status);
        return otpFailure(adapter, status, kOtpClear, detail);
    }
    const std::uint32_t poll = pollOtpStatus(adapter, &status, [](std::uint32_t s) {
        // Unlike a read, a write is done only when the programmed bit is set and busy is clear;
        // idle alone is not enough.
        return !(s & kOtpProgrammed) || (s & kOtpBusy);
    });
    if (poll == 1) {
        WriteMacRegister(adapter, reg::kOtpStatus, kOtpClear);
        return 1;
    }
    if (poll == 2 || (status & kOtpErrors)) return otpFailure(adapter, status, kOtpClear, detail);
    // Clearing is part of the result here: with the programmed bit left set, the poll of the next
    // write would end before that write was done.
    return WriteMacRegister(adapter, reg::kOtpStatus, kOtpClear);
}

std::uint32_t Otp32WriteByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t value,
                             std::uint32_t* detail) {
    // The byte's dword is read in read mode, then programmed whole in the mode the caller set.
    std::uint32_t mode = 0;
    // The caller's mode is taken from the control register, so that it can be set again after the
    // read.
    if (ReadMacRegister(adapter, reg::kOtpControl, &mode) != 0) return 1;
    if (const std::uint32_t result = Otp32Command(adapter, LAN_OTP_BEFORE_READ, detail)) return result;
    std::uint32_t word = 0;
    if (const std::uint32_t result = Otp32ReadDword(adapter, offset & 0xFFFC, &word, detail)) return result;
    // Offset 5 gives a shift of 8: writing 0xAB into 0x44332211 makes 0x4433AB11, and the three
    // neighbours are programmed with the values they had.
    const std::uint32_t shift = 8 * (offset & 3);
    word = (word & ~(0xFFu << shift)) | static_cast<std::uint32_t>(value) << shift;
    // Forced bits in the saved value do no harm, because otpModeOf looks only at bit 24, bit 15
    // and the low three bits.
    if (const std::uint32_t result = Otp32Command(adapter, mode, detail)) return result;
    return Otp32WriteDword(adapter, offset & 0xFFFC, word, detail);
}

// Writes single bytes up to a dword boundary, then whole dwords, then the remaining bytes. Offset
// 5 with count 8 writes bytes 5 to 7, dword 8 and byte 12. After a failure the parts already
// programmed stay programmed.
std::uint32_t Otp32WriteBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                              const std::uint8_t* data, std::uint32_t* detail) {
    if (!blockInRange(offset, count)) return 1;
    const std::uint32_t end = offset + count;
    std::uint32_t at = offset;
    // Also stops at the end of the block, so a short block inside one dword is finished here.
    for (; at < end && at % 4 != 0; ++at) {
        if (const std::uint32_t result = Otp32WriteByte(adapter, at, data[at - offset], detail)) return result;
    }
    // Whole dwords avoid the read and the two mode changes that Otp32WriteByte needs for each
    // byte.
    for (; at + 4 <= end; at += 4) {
        std::uint32_t word = 0;
        // memcpy because the source need not be aligned. On a little-endian machine the first byte
        // lands in the low bits, the order in which Otp32ReadByte takes them out.
        std::memcpy(&word, data + (at - offset), 4);
        if (const std::uint32_t result = Otp32WriteDword(adapter, at, word, detail)) return result;
    }
    for (; at < end; ++at) {
        if (const std::uint32_t result = Otp32WriteByte(adapter, at, data[at - offset], detail)) return result;
    }
    return 0;
}

// ---- OTP byte controller

std::uint32_t Otp8Command(UsbAdapter& adapter, std::uint32_t command, std::uint32_t* detail) {
    *detail = 0;
    // This controller uses two parts of the command: bit 24, passed on as 1 or 0, and bit 15,
    // which selects function 4. The low three bits that choose a mode on the word controller have
    // no effect here.
    if (WriteMacRegister(adapter, reg::kOtpWindow, (command >> 24) & 1) != 0) return 1;
    if ((command & 0x8000) && WriteMacRegister(adapter, reg::kOtpFunction, 4) != 0) return 1;
    // Returns without waiting for the controller; only the byte reads and writes poll it.
    return WriteMacRegister(adapter, reg::kOtpCommand, 1);
}

std::uint32_t Otp8ReadByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t* value,
                           std::uint32_t* detail) {
    *value = 0;
    *detail = 0;
    if (offset >= kNvmSize) return 1;
    // The order matters: address, function, go, wait, and only then the data register.
    if (otp8Select(adapter, offset) != 0) return 1;
    if (WriteMacRegister(adapter, reg::kOtpFunction, 1) != 0) return 1;
    if (WriteMacRegister(adapter, reg::kOtpGo, 1) != 0) return 1;
    if (otp8Wait(adapter) != 0) return 1;
    std::uint32_t data = 0;
    const std::uint32_t result = ReadMacRegister(adapter, reg::kOtpReadData, &data);
    *value = static_cast<std::uint8_t>(data);
    return result;
}

std::uint32_t Otp8WriteByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t value,
                            std::uint32_t* detail) {
    *detail = 0;
    if (offset >= kNvmSize) return 1;
    if (otp8Select(adapter, offset) != 0) return 1;
    // Address, data and program mode must all be set before the go register starts the write.
    if (WriteMacRegister(adapter, reg::kOtpProgramData, value) != 0) return 1;
    if (WriteMacRegister(adapter, reg::kOtpProgramMode, 8) != 0) return 1;
    if (WriteMacRegister(adapter, reg::kOtpGo, 1) != 0) return 1;
    if (otp8Wait(adapter) != 0) return 1;
    std::uint32_t outcome = 0;
    if (ReadMacRegister(adapter, reg::kOtpProgramResult, &outcome) != 0) return 1;
    // An idle controller does not prove that the byte was programmed; the result register has to
    // read exactly 2.
    return outcome == kOtpByteProgrammed ? 0 : 1;
}

// Builds the dword from four byte reads, low byte first. Any offset is allowed, since Otp8ReadByte
// checks the range byte by byte. On a failure *value holds the bytes read so far.
std::uint32_t Otp8ReadDword(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t* value,
                            std::uint32_t* detail) {
    *value = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
        std::uint8_t byte = 0;
        if (const std::uint32_t result = Otp8ReadByte(adapter, offset + i, &byte, detail)) return result;
        *value |= static_cast<std::uint32_t>(byte) << (8 * i);
    }
    return 0;
}

// The low byte goes first, matching Otp8ReadDword. The first failing byte stops the loop, and
// those before it are already programmed.
std::uint32_t Otp8WriteDword(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t value,
                             std::uint32_t* detail) {
    for (std::uint32_t i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
        if (const std::uint32_t result = Otp8WriteByte(adapter, offset + i, byte, detail)) return result;
    }
    return 0;
}

// The range is checked for the whole block first, so a block that runs past the end reads nothing
// at all.
std::uint32_t Otp8ReadBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                            std::uint8_t* buffer, std::uint32_t* detail) {
    *detail = 0;
    if (!blockInRange(offset, count)) return 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (const std::uint32_t result = Otp8ReadByte(adapter, offset + i, &buffer[i], detail)) return result;
    }
    return 0;
}

std::uint32_t Otp8WriteBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                             const std::uint8_t* data, std::uint32_t* detail) {
    *detail = 0;
    // Refusing the whole block up front matters more for writes: a programmed OTP byte cannot be
    // taken back.
    if (!blockInRange(offset, count)) return 1;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (const std::uint32_t result = Otp8WriteByte(adapter, offset + i, data[i], detail)) return result;
    }
    return 0;
}

// ---- the controller the device has

bool HasOtpWordController(const UsbAdapter& adapter) {
    // Register 4 at 0 means the byte controller. Otherwise its low byte decides: 0x22 has the word
    // controller and 0x23 the byte controller.
    return adapter.register4 != 0 && (adapter.register4 & 0xFF) < 0x23;
}

// The entry points below choose the controller on each call. They set *detail to 0 first, because
// the word controller's functions write it only in some failures, and a caller would otherwise see
// an old value.
std::uint32_t OtpCommand(UsbAdapter& adapter, std::uint32_t command, std::uint32_t* detail) {
    *detail = 0;
    return HasOtpWordController(adapter) ? Otp32Command(adapter, command, detail)
                                         : Otp8Command(adapter, command, detail);
}

std::uint32_t OtpReadByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t* value,
                          std::uint32_t* detail) {
    *detail = 0;
    return HasOtpWordController(adapter) ? Otp32ReadByte(adapter, offset, value, detail)
                                         : Otp8ReadByte(adapter, offset, value, detail);
}

std::uint32_t OtpReadBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                           std::uint8_t* buffer, std::uint32_t* detail) {
    *detail = 0;
    return HasOtpWordController(adapter) ? Otp32ReadBlock(adapter, offset, count, buffer, detail)
                                         : Otp8ReadBlock(adapter, offset, count, buffer, detail);
}

// Programming needs a mode set with OtpCommand first on the word controller; Otp32WriteByte reads
// that mode back and restores it.
std::uint32_t OtpWriteByte(UsbAdapter& adapter, std::uint32_t offset, std::uint8_t value,
                           std::uint32_t* detail) {
    *detail = 0;
    return HasOtpWordController(adapter) ? Otp32WriteByte(adapter, offset, value, detail)
                                         : Otp8WriteByte(adapter, offset, value, detail);
}

std::uint32_t OtpWriteBlock(UsbAdapter& adapter, std::uint32_t offset, std::uint32_t count,
                            const std::uint8_t* data, std::uint32_t* detail) {
    *detail = 0;
    return HasOtpWordController(adapter) ? Otp32WriteBlock(adapter, offset, count, data, detail)
                                         : Otp8WriteBlock(adapter, offset, count, data, detail);
}

// ---- what bring-up reads

std::uint32_t ReadNodeAddress(UsbAdapter& adapter) {
    std::uint32_t high = 0;
    std::uint32_t low = 0;
    std::uint32_t config = 0;
    // The chain stops at the first failed read. `read` is tested before the registers are used, so
    // values that were not fetched are never taken for an address.
    const bool read = ReadMacRegister(adapter, reg::kAddressHigh, &high) == 0 &&
                      ReadMacRegister(adapter, reg::kAddressLow, &low) == 0 &&
                      ReadMacRegister(adapter, reg::kHwConfig, &config) == 0;
    // The address is compared in 16-bit halves because the high register carries just two of its
    // bytes.
    const std::uint16_t halves[3] = {static_cast<std::uint16_t>(low), static_cast<std::uint16_t>(low >> 16),
                                     static_cast<std::uint16_t>(high)};
    const bool allZero = halves[0] == 0 && halves[1] == 0 && halves[2] == 0;
    const bool allOnes = halves[0] == 0xFFFF && halves[1] == 0xFFFF && halves[2] == 0xFFFF;
    std::array<std::uint8_t, 6>& address = adapter.permanentAddress;
    // Bit 0x1000 of kHwConfig must be set for the registers to count; ReadLtmValues uses the same
    // test for its own.
    if (read && (config & 0x1000) && !allZero && !allOnes) {
        // Bytes come lowest first: low 0x33221100 and high 0x5544 give 00 11 22 33 44 55.
        std::memcpy(address.data(), &low, 4);
        address[4] = static_cast<std::uint8_t>(high);
        address[5] = static_cast<std::uint8_t>(high >> 8);
        return 0;
    }

    std::uint32_t result = 0;
    bool found = false;
    if (adapter.kw.getNodeAddrFromEep != 0) {
        std::uint8_t signature = 0;
        // If this read fails the search goes on, and the OTP's result, when that source is
        // enabled, replaces this one.
        result = ReadEepromByte(adapter, 0, &signature);
        if (result == 0 && signature == kEepromSignature) {
            // A signed EEPROM settles the source: the OTP is not tried afterwards, even if the
            // address read is not usable.
            found = true;
            result = ReadEepromBlock(adapter, 1, 6, address.data());
            if (result != 0) return result;
        }
    }
    if (!found && adapter.kw.getNodeAddrFromOtp != 0) {
        std::uint8_t signature = 0;
        result = readOtpSignature(adapter, &signature);
        if (result == 0 && (signature == kOtpFirstImage || signature == kOtpSecondImage)) {
            std::uint32_t detail = 0;
            // The address is bytes 1 to 6 of the image, right after the signature, as in the
            // EEPROM.
            result = OtpReadBlock(adapter, otpImageOffset(signature, 1), 6, address.data(), &detail);
            if (result != 0) return result;
        }
    }
    // With no image found the array still holds what it held before the call, and that is judged
    // here too.
    if (!usableAddress(address)) address = kDefaultAddress;
    // The result can be nonzero although an address has been set: it is the answer of the last
    // source asked.
    return result;
}

// Sets nvmWord12 and nvmWord88 together or not at all: they are assigned after both reads have
// succeeded, and each early return leaves the old values.
void ReadNvmConfigWords(UsbAdapter& adapter) {
    std::uint8_t signature = 0;
    std::uint8_t word12[2] = {};
    std::uint8_t word88[2] = {};
    // The EEPROM takes precedence; an unreadable or unsigned one leads to the OTP.
    if (ReadEepromByte(adapter, 0, &signature) == 0 && signature == kEepromSignature) {
        if (ReadEepromBlock(adapter, 12, 2, word12) != 0) return;
        if (ReadEepromBlock(adapter, 88, 2, word88) != 0) return;
    } else {
        if (readOtpSignature(adapter, &signature) != 0) return;
        if (signature != kOtpFirstImage && signature != kOtpSecondImage) return;
        std::uint8_t first[4] = {};
        std::uint32_t detail = 0;
        // Four bytes are read at 12, of which the first two are kept.
        if (OtpReadBlock(adapter, otpImageOffset(signature, 12), 4, first, &detail) != 0) return;
        if (OtpReadBlock(adapter, otpImageOffset(signature, 88), 2, word88, &detail) != 0) return;
        std::memcpy(word12, first, 2);
    }
    // The low byte comes first: bytes 0x34 and 0x12 make 0x1234.
    adapter.nvmWord12 = static_cast<std::uint16_t>(word12[0] | word12[1] << 8);
    adapter.nvmWord88 = static_cast<std::uint16_t>(word88[0] | word88[1] << 8);
}

// Takes the link power values from the device registers if they were loaded, otherwise from the
// block that an EEPROM or OTP image points to. A return of 0 does not mean values were found;
// ltmValuesPresent tells that.
std::uint32_t ReadLtmValues(UsbAdapter& adapter) {
    std::uint32_t config = 0;
    std::array<std::uint32_t, kLtmValues> values{};
    bool read = ReadMacRegister(adapter, reg::kHwConfig, &config) == 0;
    bool anyLowByte = false;
    for (std::uint32_t i = 0; i < kLtmValues; ++i) {
        // The read stands before `&& read`, so every register is read even after one has failed.
        read = ReadMacRegister(adapter, static_cast<std::uint16_t>(reg::kLtmFirst + 4 * i), &values[i]) == 0 && read;
        anyLowByte = anyLowByte || (values[i] & 0xFF) != 0;
    }
    // Registers count as loaded if bit 0x1000 is set and at least one value has a nonzero low
    // byte.
    if (read && (config & 0x1000) && anyLowByte) {
        adapter.ltmValues = values;
        adapter.ltmValuesPresent = 1;
        return 0;
    }

    std::uint32_t failure = 0;
    // Remembers the latest failure and tells whether the step succeeded, so reads can be chained
    // in conditions without losing their error code.
    const auto step = [&](std::uint32_t result) {
        if (result != 0) failure = result;
        return result == 0;
    };
    std::uint8_t signature = 0;
    std::uint8_t length = 0;
    std::uint8_t pointer = 0;
    bool good = step(ReadEepromByte(adapter, 0, &signature));
    // The call comes before `&& good` so that it runs in any case; turned round, a failed
    // signature read would skip it.
    good = step(ReadEepromByte(adapter, 63, &length)) && good;
    good = step(ReadEepromByte(adapter, 64, &pointer)) && good;
    if (good && signature == kEepromSignature) {
        // Byte 63 gives the block's length and byte 64 its position in 16-bit words, so a pointer
        // of 0x40 means byte offset 128. A length other than 24 is no error: the function returns
        // 0 and the values stay absent.
        if (length == kLtmBlockLength &&
            step(ReadEepromBlock(adapter, 2u * pointer, kLtmBlockLength,
                                 reinterpret_cast<std::uint8_t*>(values.data())))) {
            adapter.ltmValues = values;
            adapter.ltmValuesPresent = 1;
        }
        // A signed EEPROM ends the search here, whether or not it held a usable block.
        return failure;
    }

    // Without an EEPROM image the values can only come from the OTP, and its answer is the
    // answer: an EEPROM that does not answer (none is fitted) must not fail a device that keeps
    // its image in the OTP.
    failure = 0;
    std::uint32_t detail = 0;
    if (!step(readOtpSignature(adapter, &signature))) return failure;
    // No image in either memory is not a failure: `failure` is 0 at this point.
    if (signature != kOtpFirstImage && signature != kOtpSecondImage) return failure;
    // Bytes 63 and 64 belong to the image, so for the second image they are read at 319 and 320.
    good = step(OtpReadByte(adapter, otpImageOffset(signature, 63), &length, &detail));
    good = step(OtpReadByte(adapter, otpImageOffset(signature, 64), &pointer, &detail)) && good;
    // The second image's pointer counts words of the whole OTP, as the image's own pointer rule
    // has it; the first image's counts words of the image, which starts at OTP 0.
    if (good && length == kLtmBlockLength &&
        step(OtpReadBlock(adapter, 2u * pointer, kLtmBlockLength,
                          reinterpret_cast<std::uint8_t*>(values.data()), &detail))) {
        // The adapter's values are replaced only after the whole block has been read; a failed
        // read leaves them alone.
        adapter.ltmValues = values;
        adapter.ltmValuesPresent = 1;
    }
    return failure;
}

}  // namespace qe1377
