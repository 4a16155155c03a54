/*
 * Turns hub operations into IOCTL_HUB_VSM_TRANSFER requests, with every one of them going through
 * Transfer on the open MyFile. Above that lie plain buffer and register transfers, then the
 * mailbox: parameters go into the device buffer, a command written to register 0 starts the work,
 * and register 0 is polled until it shows a result. Flash operations are one layer higher,
 * wrapping SPI bytes in the kVsmSpi mailbox command. The commands share register 0 and the buffer,
 * so one must finish and its result be read before the next begins. Open has to succeed first;
 * without it transfers end in the invalid handle error.
 */
#include "hub/access/VsmAccess.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "hub/access/Log.h"
#include "platform/LastError.h"
#include "platform/Time.h"

const char* const kGuidDevInterfaceHubVsmText = "{70223080-A82A-11E0-B23B-044B80808003}";

namespace {

// USB request types: both address the device with a vendor request, and bit 7 gives the direction,
// set when data flows to the host.
constexpr std::uint8_t kOut = 0x40, kIn = 0xC0;
constexpr std::uint8_t kRegisterWrite = 0x00, kRegisterRead = 0x01, kBufferWrite = 0x02, kBufferRead = 0x03;
// Memory and OTP writes both use kBufferWrite with wValue 0 and the address in wIndex; this first
// payload byte tells them apart and makes the transfer one byte longer than the data.
constexpr std::uint8_t kMemoryWriteMarker = 0x03, kOtpWriteMarker = 0x04;
// Sent in wValue of a kBufferRead request, the field in which ReadBuffer carries its offset.
constexpr std::uint16_t kDeviceInfo = 0x0001, kOtpRead = 0x0002;
// Status 1 is success and 2 to 1000 are failures. Other values count as still pending, which
// includes the command codes themselves (0x8001 and up) while they remain in register 0.
constexpr std::uint16_t kStatusDone = 1, kLastFailureStatus = 1000;

constexpr std::uint8_t kSpiWriteStatus = 0x01, kSpiPageProgram = 0x02, kSpiReadStatus = 0x05,
                       kSpiWriteEnable = 0x06, kSpiFastRead = 0x0B, kSpiJedecId = 0x9F, kSpiChipErase = 0xC7,
                       kSpiSectorErase = 0xD7, kSpiBlockErase = 0xD8;
constexpr std::uint8_t kSpiBusy = 0x01;
// Layout: read flag at 0, command length at 1, command bytes at 2 to 9, data length at 10 and 11
// with the high byte first. Data follows at 12 in both directions.
constexpr std::uint32_t kSpiHeader = 12;
constexpr int kFastReadAttempts = 4;

// Where each command leaves its result in the buffer.
constexpr std::uint16_t kXdataData = 4, kShortAddressData = 3, kReadMemoryData = 4, kByteRegisterData = 2;

VsmSetupPacket packet(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                      std::uint32_t length) {
    // The cast keeps 16 bits, so callers with a wider length must limit it before they get here.
    return {type, request, value, index, static_cast<std::uint16_t>(length)};
}

}  // namespace

std::int32_t HresultFromLastError(std::uint32_t error) {
    // Example: error 121 (0x79) becomes 0x80070079, the value of vsm::kSemaphoreTimeout. The top
    // bit makes these results negative, which keeps them apart from byte counts.
    return error == 0 ? 0 : static_cast<std::int32_t>(0x80070000u | (error & 0xFFFFu));
}

// ---- MyFile

MyFile::~MyFile() { Close(); }

// Expects a closed object, since m_handles is overwritten. The channel meets this by making a new
// MyFile for each open. m_handles is set only on success, so null means closed.
bool MyFile::Open() {
    const plat::Handle h = plat::createFile(m_path, plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting, 0);
    if (h == plat::kInvalidHandleValue) return false;
    m_handles = new Handles{h, 0};
    return true;
}

// May be called repeatedly: the null check makes the destructor's call harmless after an explicit
// Close.
void MyFile::Close() {
    if (m_handles == nullptr) return;
    plat::closeHandle(m_handles->file);
    delete m_handles;
    m_handles = nullptr;
}

bool MyFile::DeviceIoControl(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                             std::uint32_t outputLength, std::uint32_t* returned) {
    if (m_handles == nullptr) {
        // Transfer reads the last error after a false result and takes 0 as done, so a definite
        // code has to be set here.
        plat::setLastError(plat::err::kInvalidHandle);
        return false;
    }
    return plat::deviceIoControl(m_handles->file, code, input, inputLength, output, outputLength, returned);
}

// ---- the channel

CVsmAccessImpl::~CVsmAccessImpl() { Close(); }

std::int32_t CVsmAccessImpl::Open(const char* devicePath, std::int32_t) {
    // The device is opened unshared, so an earlier handle of this channel must be released before
    // the same path can be opened again.
    Close();
    m_file = new MyFile(devicePath ? devicePath : "");
    if (!m_file->Open()) {
        // Keeps the rule that m_file is non-null only while the device is open.
        delete m_file;
        m_file = nullptr;
        return -1;
    }
    return 0;
}

std::int32_t CVsmAccessImpl::Close() {
    if (m_file != nullptr) {
        m_file->Close();
        delete m_file;
        m_file = nullptr;
    }
    return 0;
}

std::int32_t CVsmAccessImpl::Transfer(const VsmSetupPacket& setup, std::uint8_t* data, std::uint32_t length,
                                      bool retried) {
    for (int attempt = 1;; ++attempt) {
        std::uint32_t returned = 0;
        // The packet is the request's input, and data takes the output argument in both
        // directions, which is why writers must supply a non-const buffer.
        if (m_file != nullptr &&
            m_file->DeviceIoControl(IOCTL_HUB_VSM_TRANSFER, &setup, sizeof setup, data, length, &returned)) {
            return 0;
        }
        // Fetched before logging, because calls made by the logger could replace the last error.
        const std::uint32_t error = m_file != nullptr ? plat::getLastError() : plat::err::kInvalidHandle;
        LogMessage(1, "MyFile::DeviceIoControl fail %d\n", static_cast<int>(error));
        const std::int32_t hr = HresultFromLastError(error);
        if (hr == 0) return 0;  // failed without a reason: the system counts it done
        // Transfers without retry leave here before m_lastHresult is set, so LastHresult covers
        // only the retried kind. A later success does not clear it.
        if (!retried) return hr;
        m_lastHresult = hr;
        // Only a semaphore time-out is repeated. With four attempts, a transfer that times out
        // each time adds 3 to m_retryCount.
        if (hr != vsm::kSemaphoreTimeout || attempt == vsm::kTransferAttempts) return hr;
        ++m_retryCount;
    }
}

// Returns length on success or a negative HRESULT. wValue keeps the offset while wIndex advances:
// 5000 bytes go as 2048 at 0, 2048 at 2048 and 904 at 4096. Length 0 sends nothing and returns 0.
// After a failure, data may already hold the earlier pieces.
std::int32_t CVsmAccessImpl::ReadBuffer(std::uint16_t offset, std::uint8_t* data, std::uint32_t length) {
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t piece = std::min(length - done, vsm::kMaxPiece);
        const std::int32_t hr = Transfer(packet(kIn, kBufferRead, offset, static_cast<std::uint16_t>(done), piece),
                                         data + done, piece, true);
        if (hr != 0) return hr;
        done += piece;
    }
    return static_cast<std::int32_t>(length);
}

std::int32_t CVsmAccessImpl::WriteBuffer(std::uint16_t offset, const std::uint8_t* data, std::uint32_t length) {
    for (std::uint32_t done = 0; done < length;) {
        const std::uint32_t piece = std::min(length - done, vsm::kMaxPiece);
        // Copied because Transfer takes a non-const pointer for both directions.
        std::vector<std::uint8_t> bytes(data + done, data + done + piece);
        const std::int32_t hr = Transfer(packet(kOut, kBufferWrite, offset, static_cast<std::uint16_t>(done), piece),
                                         bytes.data(), piece, true);
        if (hr != 0) return hr;
        done += piece;
    }
    return static_cast<std::int32_t>(length);
}

std::int32_t CVsmAccessImpl::ReadDeviceInfo(std::uint8_t* info) {
    const std::int32_t hr = Transfer(packet(kIn, kBufferRead, kDeviceInfo, 0, 6), info, 6, true);
    return hr != 0 ? hr : 6;
}

std::int32_t CVsmAccessImpl::ControlTransfer(std::uint8_t bmRequestType, std::uint8_t* data, std::uint8_t bRequest,
                                             std::uint16_t wValue, std::uint16_t wIndex, std::uint16_t wLength) {
    return Transfer(packet(bmRequestType, bRequest, wValue, wIndex, wLength), data, wLength, true);
}

// Gives 1 or 0, so the error code reaches only the log; a time-out is not retried.
std::int32_t CVsmAccessImpl::ReadMemory(std::uint16_t address, std::uint32_t length, std::uint8_t* data) {
    if (length > 0xFFFF) return 0;
    return Transfer(packet(kIn, kRegisterRead, 0, address, length), data, length, false) == 0 ? 1 : 0;
}

std::int32_t CVsmAccessImpl::WriteMemory(std::uint16_t address, std::uint32_t length, const std::uint8_t* data) {
    if (length > vsm::kMaxMemoryWrite) return 0;
    // With the marker in front, the largest write of 1023 bytes makes a transfer of 1024.
    std::vector<std::uint8_t> bytes{kMemoryWriteMarker};
    bytes.insert(bytes.end(), data, data + length);
    return Transfer(packet(kOut, kBufferWrite, 0, address, length + 1), bytes.data(), length + 1, false) == 0 ? 1 : 0;
}

std::int32_t CVsmAccessImpl::ReadOtpBytes(std::uint16_t address, std::uint8_t* data, std::uint32_t length) {
    if (length > 0xFFFF) return 0;
    return Transfer(packet(kIn, kBufferRead, kOtpRead, address, length), data, length, false) == 0 ? 1 : 0;
}

std::int32_t CVsmAccessImpl::WriteOtpBytes(std::uint16_t address, const std::uint8_t* data, std::uint32_t length) {
    if (length > vsm::kMaxOtpWrite) return 0;
    std::vector<std::uint8_t> bytes{kOtpWriteMarker};
    bytes.insert(bytes.end(), data, data + length);
    return Transfer(packet(kOut, kBufferWrite, 0, address, length + 1), bytes.data(), length + 1, false) == 0 ? 1 : 0;
}

// The value travels in wValue with its high byte first on the wire (packet byte 2).
std::int32_t CVsmAccessImpl::WriteMailboxRegister(std::uint16_t number, std::uint16_t value) {
    // Example: 0x8003 becomes 0x0380, which a little-endian packet stores as the bytes 80 03.
    const std::uint16_t wire = static_cast<std::uint16_t>(value >> 8 | (value & 0xFF) << 8);
    // wIndex is a byte address and registers are two bytes wide, so register 2 is at 4.
    return Transfer(packet(kOut, kRegisterWrite, wire, static_cast<std::uint16_t>(2 * number), 0), nullptr, 0, true);
}

std::int32_t CVsmAccessImpl::ReadMailboxRegister(std::uint16_t number, std::uint16_t& value) {
    std::uint8_t bytes[2] = {};
    const std::int32_t hr =
        Transfer(packet(kIn, kRegisterRead, 0, static_cast<std::uint16_t>(2 * number), 2), bytes, 2, true);
    // The high byte comes first: 80 03 reads as 0x8003. A failed read gives 0, which on its own
    // looks like an idle register, so check the result too.
    value = hr == 0 ? static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]) : 0;
    return hr;
}

std::int32_t CVsmAccessImpl::VsmWaitCommandDone(std::uint32_t firstDelayMs, std::uint32_t pollMs,
                                                std::uint32_t timeoutMs) {
    if (firstDelayMs != 0) plat::sleepMs(firstDelayMs);
    std::uint32_t elapsed = 0;
    for (;;) {
        std::uint16_t status = 0;
        const std::int32_t hr = ReadMailboxRegister(0, status);
        if (hr != 0) return hr;
        if (status == kStatusDone) return 0;
        plat::sleepMs(pollMs);
        // Counts only the poll sleeps, not the first delay or the transfers, so the real wait is
        // longer than timeoutMs. With pollMs 10 and timeoutMs 1000 the register is read up to 100
        // times. pollMs must not be 0, or the time-out is never reached.
        elapsed += pollMs;
        // The negated status separates device failures from success: status 5 returns -5.
        if (status >= 2 && status <= kLastFailureStatus) return -static_cast<std::int32_t>(status);
        if (elapsed >= timeoutMs) {
            // A register that never left 0 saw no command at all: that is no success.
            return status == 0 ? vsm::kWaitTimedOut : -static_cast<std::int32_t>(status);
        }
    }
}

// Writes no parameters, so a command that needs some must find them in the buffer already. With
// wait 0 the result tells only that the command was written, not that it finished.
std::int32_t CVsmAccessImpl::RunCommand(std::uint16_t command, std::int32_t wait) {
    const std::int32_t hr = WriteMailboxRegister(0, command);
    if (hr != 0 || wait == 0) return hr;
    return VsmWaitCommandDone(0, 1, 3000);
}

std::int32_t CVsmAccessImpl::Mailbox(std::uint16_t command, const std::uint8_t* parameters,
                                     std::uint32_t parameterLength, std::uint32_t firstDelayMs, std::uint32_t pollMs,
                                     std::uint32_t timeoutMs) {
    // Parameters must be in place before register 0 is written, because that write starts the
    // command. With length 0 the buffer is left as it is, which ProgramOtpCommand relies on.
    if (parameterLength != 0) {
        const std::int32_t written = WriteBuffer(0, parameters, parameterLength);
        if (written != static_cast<std::int32_t>(parameterLength)) return written;
    }
    const std::int32_t hr = WriteMailboxRegister(0, command);
    if (hr != 0) return hr;
    return VsmWaitCommandDone(firstDelayMs, pollMs, timeoutMs);
}

// Reads the buffer back and compares it, giving vsm::kEFail on a difference, so that corrupted
// bytes are caught before a command uses them.
std::int32_t CVsmAccessImpl::WriteVerified(std::uint16_t offset, const std::uint8_t* data, std::uint32_t length) {
    const std::int32_t written = WriteBuffer(offset, data, length);
    if (written != static_cast<std::int32_t>(length)) return written;
    std::vector<std::uint8_t> back(length);
    const std::int32_t read = ReadBuffer(offset, back.data(), length);
    if (read != static_cast<std::int32_t>(length)) return read;
    return std::equal(back.begin(), back.end(), data) ? 0 : vsm::kEFail;
}

std::int32_t CVsmAccessImpl::XdataCommand(std::uint16_t address, std::uint8_t readFlag, std::uint8_t* data,
                                          std::uint32_t length) {
    if (length == 0 || length > vsm::kMaxAccess) return vsm::kEInvalidArg;
    // Example: reading 16 bytes at 0x1234 with flag 1 sends 01 10 12 34. Written data follows at
    // offset 4, the same place a read leaves its result.
    std::vector<std::uint8_t> parameters{readFlag, static_cast<std::uint8_t>(length),
                                         static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    if (!readFlag) parameters.insert(parameters.end(), data, data + length);
    const std::int32_t hr = Mailbox(kVsmXdata, parameters.data(), static_cast<std::uint32_t>(parameters.size()), 0, 10, 1000);
    if (hr != 0 || !readFlag) return hr;
    // A failed read becomes E_FAIL here; its own HRESULT remains in LastHresult.
    return ReadBuffer(kXdataData, data, length) == static_cast<std::int32_t>(length) ? 0 : vsm::kEFail;
}

std::int32_t CVsmAccessImpl::ShortAddressCommand(std::uint8_t address, std::uint8_t readFlag, std::uint8_t* data,
                                                 std::uint32_t length) {
    if (length == 0 || length > vsm::kMaxAccess) return vsm::kEInvalidArg;
    // One address byte instead of two, so data starts at offset 3.
    std::vector<std::uint8_t> parameters{readFlag, static_cast<std::uint8_t>(length), address};
    if (!readFlag) parameters.insert(parameters.end(), data, data + length);
    const std::int32_t hr =
        Mailbox(kVsmShortAddress, parameters.data(), static_cast<std::uint32_t>(parameters.size()), 0, 1, 1000);
    if (hr != 0 || !readFlag) return hr;
    return ReadBuffer(kShortAddressData, data, length) == static_cast<std::int32_t>(length) ? 0 : vsm::kEFail;
}

std::int32_t CVsmAccessImpl::ByteRegisterCommand(std::uint8_t address, std::uint8_t readFlag, std::uint8_t& value) {
    const std::uint8_t parameters[3] = {readFlag, address, value};
    // A read sends only the flag and address; a write adds value as the third byte.
    const std::int32_t hr = Mailbox(kVsmByteRegister, parameters, readFlag ? 2 : 3, 0, 1, 1000);
    if (hr != 0 || !readFlag) return hr;
    return ReadBuffer(kByteRegisterData, &value, 1) == 1 ? 0 : -1;
}

std::int32_t CVsmAccessImpl::ReadMemoryCommand(std::uint16_t address, std::uint8_t* data, std::uint32_t length) {
    // The length travels in a single byte, hence the limit of 255.
    if (length == 0 || length > 0xFF) return vsm::kEInvalidArg;
    const std::uint8_t parameters[4] = {0, static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(address >> 8),
                                        static_cast<std::uint8_t>(address)};
    const std::int32_t hr = Mailbox(kVsmReadMemory, parameters, 4, 0, 1, 1000);
    if (hr != 0) return hr;
    const std::int32_t read = ReadBuffer(kReadMemoryData, data, length);
    return read == static_cast<std::int32_t>(length) ? 0 : read;
}

std::int32_t CVsmAccessImpl::ProgramOtpCommand(std::uint16_t offset, const std::uint8_t* data, std::uint32_t length) {
    if (length == 0 || length > vsm::kMaxCode) return vsm::kEInvalidArg;
    // The command gets no parameters and works on the buffer's contents, so a bad upload has to
    // stop here, before programming starts.
    const std::int32_t verified = WriteVerified(offset, data, length);
    if (verified != 0) return verified;
    return Mailbox(kVsmProgramOtp, nullptr, 0, 10, 10, 3000);
}

// The command fills the buffer and the requested part is then fetched. Success returns the byte
// count, not 0 as ProgramOtpCommand does.
std::int32_t CVsmAccessImpl::ReadOtpCommand(std::uint16_t offset, std::uint8_t* data, std::uint32_t length) {
    const std::int32_t hr = Mailbox(kVsmReadOtp, nullptr, 0, 1, 20, 1000);
    if (hr != 0) return hr;
    return ReadBuffer(offset, data, length);
}

std::int32_t CVsmAccessImpl::LoadAndExecute(const std::uint8_t* code, std::uint32_t length, std::uint16_t parameter,
                                            std::uint32_t timeoutMs) {
    if (length == 0 || length > vsm::kMaxCode) return vsm::kEInvalidArg;
    std::int32_t hr = WriteVerified(0, code, length);
    // Registers 2 and 1 must hold the length and parameter before register 0 is written, since
    // that starts the code. Each step runs only if the one before it succeeded.
    if (hr == 0) hr = WriteMailboxRegister(2, static_cast<std::uint16_t>(length));
    if (hr == 0) hr = WriteMailboxRegister(1, parameter);
    if (hr == 0) hr = WriteMailboxRegister(0, kVsmLoadAndExecute);
    // With timeoutMs 0, a result of 0 means the code was started, not that it completed.
    if (hr != 0 || timeoutMs == 0) return hr;
    return VsmWaitCommandDone(1, 10, timeoutMs);
}

// Register 0 is not polled afterwards, here or in ResetDevice, so 0 says only that the command was
// written.
std::int32_t CVsmAccessImpl::RebootToDfu() { return WriteMailboxRegister(0, kVsmRebootToDfu); }

std::int32_t CVsmAccessImpl::ResetDevice() { return WriteMailboxRegister(0, kVsmResetDevice); }

// ---- SPI on the device's flash

std::int32_t CVsmAccessImpl::SpiCommand(const std::uint8_t* command, std::uint32_t commandLength, std::uint8_t readFlag,
                                        std::uint8_t* data, std::uint32_t dataLength) {
    // The limit of 8 keeps the command within bytes 2 to 9, clear of the data length at 10.
    if (commandLength == 0 || commandLength > vsm::kMaxSpiCommand || dataLength > vsm::kMaxSpiData) {
        return vsm::kEInvalidArg;
    }
    // Example: a fast read of 256 bytes at 0x012345 sends 01 05 0B 01 23 45 00 00 00 00 01 00.
    // Unused command bytes stay 0.
    std::vector<std::uint8_t> buffer(kSpiHeader, 0);
    buffer[0] = readFlag ? 1 : 0;
    buffer[1] = static_cast<std::uint8_t>(commandLength);
    std::copy_n(command, commandLength, buffer.begin() + 2);
    buffer[10] = static_cast<std::uint8_t>(dataLength >> 8);
    buffer[11] = static_cast<std::uint8_t>(dataLength);
    if (!readFlag && dataLength != 0) buffer.insert(buffer.end(), data, data + dataLength);
    const std::int32_t hr = Mailbox(kVsmSpi, buffer.data(), static_cast<std::uint32_t>(buffer.size()), 0, 1, 3000);
    if (hr != 0 || !readFlag || dataLength == 0) return hr;
    return ReadBuffer(kSpiHeader, data, dataLength) == static_cast<std::int32_t>(dataLength) ? 0 : vsm::kEFail;
}

std::int32_t CVsmAccessImpl::SpiOpcode(std::uint8_t opcode) { return SpiCommand(&opcode, 1, 0, nullptr, 0); }

std::int32_t CVsmAccessImpl::SpiAddressed(std::uint8_t opcode, std::uint32_t address, const std::uint8_t* data,
                                          std::uint32_t length) {
    // The flash address is 24 bits, high byte first; higher bits are dropped.
    const std::uint8_t command[4] = {opcode, static_cast<std::uint8_t>(address >> 16),
                                     static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    // Casting away const is sound because read flag 0 makes SpiCommand only copy from data.
    return SpiCommand(command, 4, 0, const_cast<std::uint8_t*>(data), length);
}

// Serial flash drops its write enable after a program, erase or status write, so each of those
// operations below sends this first.
std::int32_t CVsmAccessImpl::WriteEnable() { return SpiOpcode(kSpiWriteEnable); }

// Data is not split at page boundaries, so the caller must keep it within one flash page. As with
// the erases, the result can also be 1 when the flash is still busy at the time-out; test for
// nonzero, not just negative.
std::int32_t CVsmAccessImpl::PageProgram(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) {
    std::int32_t hr = WriteEnable();
    if (hr == 0) hr = SpiAddressed(kSpiPageProgram, address, data, length);
    return hr != 0 ? hr : WaitWhileBusy(150, 1, 1);
}

std::int32_t CVsmAccessImpl::BlockErase(std::uint32_t address) {
    std::int32_t hr = WriteEnable();
    if (hr == 0) hr = SpiAddressed(kSpiBlockErase, address, nullptr, 0);
    return hr != 0 ? hr : WaitWhileBusy(4000, 50, 10);
}

std::int32_t CVsmAccessImpl::SectorErase(std::uint32_t address) {
    std::int32_t hr = WriteEnable();
    if (hr == 0) hr = SpiAddressed(kSpiSectorErase, address, nullptr, 0);
    return hr != 0 ? hr : WaitWhileBusy(2000, 50, 10);
}

std::int32_t CVsmAccessImpl::ChipErase() {
    std::int32_t hr = WriteEnable();
    if (hr == 0) hr = SpiOpcode(kSpiChipErase);
    // A chip that needs longer than this gives 1 while the erase is still running; WaitWhileBusy
    // can then be called again before the next operation.
    return hr != 0 ? hr : WaitWhileBusy(4000, 50, 10);
}

std::int32_t CVsmAccessImpl::WriteStatus(std::uint8_t value) {
    std::int32_t hr = WriteEnable();
    const std::uint8_t command[2] = {kSpiWriteStatus, value};
    if (hr == 0) hr = SpiCommand(command, 2, 0, nullptr, 0);
    return hr != 0 ? hr : WaitWhileBusy(4000, 40, 10);
}

std::int32_t CVsmAccessImpl::ReadStatus(std::uint8_t& value) {
    const std::uint8_t command = kSpiReadStatus;
    const std::int32_t hr = SpiCommand(&command, 1, 1, &value, 1);
    // 0xFF has the busy bit set, so a failed read cannot pass for an idle flash.
    if (hr != 0) value = 0xFF;
    return hr;
}

std::int32_t CVsmAccessImpl::ReadJedecId(std::uint8_t& manufacturer, std::uint8_t& type, std::uint8_t& capacity) {
    const std::uint8_t command = kSpiJedecId;
    std::uint8_t id[3] = {};
    const std::int32_t hr = SpiCommand(&command, 1, 1, id, 3);
    // Copied out even on failure, so the result must be checked before the values are used.
    manufacturer = id[0];
    type = id[1];
    capacity = id[2];
    return hr;
}

std::int32_t CVsmAccessImpl::WaitWhileBusy(std::uint32_t timeoutMs, std::uint32_t firstDelayMs, std::uint32_t pollMs) {
    plat::sleepMs(firstDelayMs);
    // Status is read before the time is checked, so even a timeoutMs of 0 gets one read. Time
    // counts from the end of the first delay and only in poll sleeps, so pollMs must not be 0.
    for (std::uint32_t elapsed = 0;; elapsed += pollMs) {
        std::uint8_t status = 0;
        const std::int32_t hr = ReadStatus(status);
        if (hr != 0) return hr;
        if (!(status & kSpiBusy)) return 0;
        if (elapsed >= timeoutMs) return 1;
        plat::sleepMs(pollMs);
    }
}

std::int32_t CVsmAccessImpl::FastRead(std::uint32_t address, std::uint8_t* data, std::uint32_t length) {
    // The fast read opcode needs one dummy byte after the address, the trailing 0.
    const std::uint8_t command[5] = {kSpiFastRead, static_cast<std::uint8_t>(address >> 16),
                                     static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address), 0};
    std::int32_t hr = 0;
    for (int attempt = 0; attempt < kFastReadAttempts; ++attempt) {
        hr = SpiCommand(command, 5, 1, data, length);
        // Negative results, device failures and HRESULTs alike, are tried again, on top of the
        // retries inside Transfer. One call reads at most vsm::kMaxSpiData bytes; larger reads
        // must be split by the caller.
        if (hr >= 0) break;
    }
    return hr;
}
