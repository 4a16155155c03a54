#pragma once
// The channel to a hub through the hub class filter: each vendor-specific message (VSM) is one
// control transfer that the filter performs on the hub's own device, asked for with one
// IOCTL_HUB_VSM_TRANSFER request carrying a VsmSetupPacket. On top of it, the mailbox by which
// the firmware of a device reached only this way runs commands: 16-bit registers (register 0
// takes the command and then holds its status, registers 1 and 2 parameters) and a buffer the
// commands take their parameters from and leave their results in.
//
// Results: an HRESULT is 0x8007xxxx built from the Windows error (E_FAIL 0x80004005 where the
// device answered something else than expected); a mailbox command that failed gives its status
// negated. A limit stated below that a call exceeds is refused before anything is sent: with 0
// where the result is 1 or 0, with E_INVALIDARG where it is a code.

#include <cstdint>
#include <string>

#include "platform/DeviceIo.h"

// {70223080-A82A-11E0-B23B-044B80808003}, the device interface class of the filtered hubs.
extern const char* const kGuidDevInterfaceHubVsmText;

constexpr std::uint32_t IOCTL_HUB_VSM_TRANSFER = 0x00238405;

#pragma pack(push, 1)
struct VsmSetupPacket {
    std::uint8_t bmRequestType;
    std::uint8_t bRequest;
    std::uint16_t wValue;
    std::uint16_t wIndex;
    std::uint16_t wLength;
};
#pragma pack(pop)
static_assert(sizeof(VsmSetupPacket) == 8);

// The commands of the mailbox, written to register 0.
enum VsmMailboxCommand : std::uint16_t {
    kVsmProgramOtp = 0x8001,
    kVsmReadOtp = 0x8002,
    kVsmSpi = 0x8003,
    kVsmXdata = 0x8004,
    kVsmShortAddress = 0x8005,
    kVsmReadMemory = 0x8006,
    kVsmByteRegister = 0x8007,
    kVsmLoadAndExecute = 0x8008,
    kVsmRebootToDfu = 0x8009,
    kVsmResetDevice = 0x800A,
};

namespace vsm {
constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005);
constexpr std::int32_t kEInvalidArg = static_cast<std::int32_t>(0x80070057);
constexpr std::int32_t kSemaphoreTimeout = static_cast<std::int32_t>(0x80070079);
constexpr std::int32_t kWaitTimedOut = static_cast<std::int32_t>(0x800705B4);
constexpr std::uint32_t kMaxPiece = 2048;          // bytes of one buffer transfer
constexpr std::uint32_t kMaxMemoryWrite = 1023;    // WriteMemory
constexpr std::uint32_t kMaxOtpWrite = 256;        // WriteOtpBytes
constexpr std::uint32_t kMaxAccess = 128;          // XdataCommand, ShortAddressCommand
constexpr std::uint32_t kMaxSpiCommand = 8;
constexpr std::uint32_t kMaxSpiData = 1024;
constexpr std::uint32_t kMaxCode = 2048;           // ProgramOtpCommand, LoadAndExecute
constexpr int kTransferAttempts = 4;               // of a transfer ending in a semaphore time-out
}  // namespace vsm

// The HRESULT of a Windows error; 0 stays 0.
std::int32_t HresultFromLastError(std::uint32_t error);

// The device file of a channel: its handle and the path it was opened on.
class MyFile {
public:
    struct Handles {
        plat::Handle file;
        plat::Handle transaction;  // always empty
    };

    explicit MyFile(std::string path) : m_path(std::move(path)) {}
    ~MyFile();
    MyFile(const MyFile&) = delete;
    MyFile& operator=(const MyFile&) = delete;

    // Opens the device for reading and writing, not shared; false with the last error.
    bool Open();
    void Close();
    // One request; false with the last error.
    bool DeviceIoControl(std::uint32_t code, const void* input, std::uint32_t inputLength, void* output,
                         std::uint32_t outputLength, std::uint32_t* returned);
    const std::string& Path() const { return m_path; }

private:
    Handles* m_handles = nullptr;
    std::string m_path;
};

class IVsmAccess {
public:
    virtual std::int32_t Open(const char* devicePath, std::int32_t unused) = 0;
    virtual std::int32_t Close() = 0;
    virtual std::int32_t ReadBuffer(std::uint16_t offset, std::uint8_t* data, std::uint32_t length) = 0;
    virtual std::int32_t WriteBuffer(std::uint16_t offset, const std::uint8_t* data, std::uint32_t length) = 0;
    virtual std::int32_t ReadDeviceInfo(std::uint8_t* info) = 0;
    virtual std::int32_t ControlTransfer(std::uint8_t bmRequestType, std::uint8_t* data, std::uint8_t bRequest,
                                         std::uint16_t wValue, std::uint16_t wIndex, std::uint16_t wLength) = 0;
    virtual std::int32_t ReadMemory(std::uint16_t address, std::uint32_t length, std::uint8_t* data) = 0;
    virtual std::int32_t WriteMemory(std::uint16_t address, std::uint32_t length, const std::uint8_t* data) = 0;
    virtual std::int32_t ReadMailboxRegister(std::uint16_t number, std::uint16_t& value) = 0;
    virtual std::int32_t ReadOtpBytes(std::uint16_t address, std::uint8_t* data, std::uint32_t length) = 0;
    virtual std::int32_t WriteOtpBytes(std::uint16_t address, const std::uint8_t* data, std::uint32_t length) = 0;
    virtual std::int32_t XdataCommand(std::uint16_t address, std::uint8_t readFlag, std::uint8_t* data,
                                      std::uint32_t length) = 0;
    virtual std::int32_t ShortAddressCommand(std::uint8_t address, std::uint8_t readFlag, std::uint8_t* data,
                                             std::uint32_t length) = 0;
    virtual std::int32_t ByteRegisterCommand(std::uint8_t address, std::uint8_t readFlag, std::uint8_t& value) = 0;
    virtual std::int32_t ReadMemoryCommand(std::uint16_t address, std::uint8_t* data, std::uint32_t length) = 0;
    virtual std::int32_t RunCommand(std::uint16_t command, std::int32_t wait) = 0;
    virtual std::int32_t ProgramOtpCommand(std::uint16_t offset, const std::uint8_t* data, std::uint32_t length) = 0;
    virtual std::int32_t ReadOtpCommand(std::uint16_t offset, std::uint8_t* data, std::uint32_t length) = 0;
    virtual std::int32_t PageProgram(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) = 0;
    virtual std::int32_t BlockErase(std::uint32_t address) = 0;
    virtual std::int32_t SectorErase(std::uint32_t address) = 0;
    virtual std::int32_t ChipErase() = 0;
    virtual std::int32_t WriteEnable() = 0;
    virtual std::int32_t ReadJedecId(std::uint8_t& manufacturer, std::uint8_t& type, std::uint8_t& capacity) = 0;
    virtual std::int32_t WriteStatus(std::uint8_t value) = 0;
    virtual std::int32_t ReadStatus(std::uint8_t& value) = 0;
    virtual std::int32_t WaitWhileBusy(std::uint32_t timeoutMs, std::uint32_t firstDelayMs, std::uint32_t pollMs) = 0;
    virtual std::int32_t FastRead(std::uint32_t address, std::uint8_t* data, std::uint32_t length) = 0;
    virtual std::int32_t RebootToDfu() = 0;
    virtual std::int32_t ResetDevice() = 0;
    virtual std::int32_t SpiCommand(const std::uint8_t* command, std::uint32_t commandLength, std::uint8_t readFlag,
                                    std::uint8_t* data, std::uint32_t dataLength) = 0;
    virtual std::int32_t LoadAndExecute(const std::uint8_t* code, std::uint32_t length, std::uint16_t parameter,
                                        std::uint32_t timeoutMs) = 0;
    virtual ~IVsmAccess() = default;
};

class CVsmAccessImpl : public IVsmAccess {
public:
    CVsmAccessImpl() = default;
    ~CVsmAccessImpl() override;
    CVsmAccessImpl(const CVsmAccessImpl&) = delete;
    CVsmAccessImpl& operator=(const CVsmAccessImpl&) = delete;

    std::int32_t Open(const char* devicePath, std::int32_t unused) override;
    std::int32_t Close() override;
    std::int32_t ReadBuffer(std::uint16_t offset, std::uint8_t* data, std::uint32_t length) override;
    std::int32_t WriteBuffer(std::uint16_t offset, const std::uint8_t* data, std::uint32_t length) override;
    std::int32_t ReadDeviceInfo(std::uint8_t* info) override;
    std::int32_t ControlTransfer(std::uint8_t bmRequestType, std::uint8_t* data, std::uint8_t bRequest,
                                 std::uint16_t wValue, std::uint16_t wIndex, std::uint16_t wLength) override;
    std::int32_t ReadMemory(std::uint16_t address, std::uint32_t length, std::uint8_t* data) override;
    std::int32_t WriteMemory(std::uint16_t address, std::uint32_t length, const std::uint8_t* data) override;
    std::int32_t ReadMailboxRegister(std::uint16_t number, std::uint16_t& value) override;
    std::int32_t ReadOtpBytes(std::uint16_t address, std::uint8_t* data, std::uint32_t length) override;
    std::int32_t WriteOtpBytes(std::uint16_t address, const std::uint8_t* data, std::uint32_t length) override;
    std::int32_t XdataCommand(std::uint16_t address, std::uint8_t readFlag, std::uint8_t* data,
                              std::uint32_t length) override;
    std::int32_t ShortAddressCommand(std::uint8_t address, std::uint8_t readFlag, std::uint8_t* data,
                                     std::uint32_t length) override;
    std::int32_t ByteRegisterCommand(std::uint8_t address, std::uint8_t readFlag, std::uint8_t& value) override;
    std::int32_t ReadMemoryCommand(std::uint16_t address, std::uint8_t* data, std::uint32_t length) override;
    std::int32_t RunCommand(std::uint16_t command, std::int32_t wait) override;
    std::int32_t ProgramOtpCommand(std::uint16_t offset, const std::uint8_t* data, std::uint32_t length) override;
    std::int32_t ReadOtpCommand(std::uint16_t offset, std::uint8_t* data, std::uint32_t length) override;
    std::int32_t PageProgram(std::uint32_t address, const std::uint8_t* data, std::uint32_t length) override;
    std::int32_t BlockErase(std::uint32_t address) override;
    std::int32_t SectorErase(std::uint32_t address) override;
    std::int32_t ChipErase() override;
    std::int32_t WriteEnable() override;
    std::int32_t ReadJedecId(std::uint8_t& manufacturer, std::uint8_t& type, std::uint8_t& capacity) override;
    std::int32_t WriteStatus(std::uint8_t value) override;
    std::int32_t ReadStatus(std::uint8_t& value) override;
    std::int32_t WaitWhileBusy(std::uint32_t timeoutMs, std::uint32_t firstDelayMs, std::uint32_t pollMs) override;
    std::int32_t FastRead(std::uint32_t address, std::uint8_t* data, std::uint32_t length) override;
    std::int32_t RebootToDfu() override;
    std::int32_t ResetDevice() override;
    std::int32_t SpiCommand(const std::uint8_t* command, std::uint32_t commandLength, std::uint8_t readFlag,
                            std::uint8_t* data, std::uint32_t dataLength) override;
    std::int32_t LoadAndExecute(const std::uint8_t* code, std::uint32_t length, std::uint16_t parameter,
                                std::uint32_t timeoutMs) override;

    // Waits for the command in register 0 to finish: 0 done, its status negated when it failed
    // or was still running at the time-out, vsm::kWaitTimedOut when register 0 still read 0 then,
    // or the error of a register read.
    std::int32_t VsmWaitCommandDone(std::uint32_t firstDelayMs, std::uint32_t pollMs, std::uint32_t timeoutMs);

    std::uint32_t RetryCount() const { return m_retryCount; }
    // The device interface class of the filtered hubs; the channel opens the hub's path instead.
    const char* InterfaceGuid() const { return m_interfaceGuid; }
    std::int32_t LastHresult() const { return m_lastHresult; }

private:
    // One transfer: 0 or an HRESULT. `retried`: a semaphore time-out is tried again.
    std::int32_t Transfer(const VsmSetupPacket& packet, std::uint8_t* data, std::uint32_t length, bool retried);
    std::int32_t WriteMailboxRegister(std::uint16_t number, std::uint16_t value);
    // The mailbox command with its parameters at buffer offset 0 (checked by reading them back
    // when `verify`), waited for; then `resultLength` bytes from `resultOffset` into `result`.
    std::int32_t Mailbox(std::uint16_t command, const std::uint8_t* parameters, std::uint32_t parameterLength,
                         std::uint32_t firstDelayMs, std::uint32_t pollMs, std::uint32_t timeoutMs);
    std::int32_t WriteVerified(std::uint16_t offset, const std::uint8_t* data, std::uint32_t length);
    std::int32_t SpiOpcode(std::uint8_t opcode);
    std::int32_t SpiAddressed(std::uint8_t opcode, std::uint32_t address, const std::uint8_t* data,
                              std::uint32_t length);

    MyFile* m_file = nullptr;
    std::uint32_t m_retryCount = 0;
    const char* m_interfaceGuid = kGuidDevInterfaceHubVsmText;
    std::int32_t m_lastHresult = 0;
};
