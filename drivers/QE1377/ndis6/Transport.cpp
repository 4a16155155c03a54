// The only way to the bridge: vendor requests on the default control pipe for its registers and
// counter blocks, the chip check, the table port, pipe reset, the port status and the
// machine-wide parameter. Register operations answer 0 or 1 and keep the adapter's memory of a
// lost device (0x10) and of a device that stopped answering correctly (0x100000).

#include <cstring>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"
#include "kernel/Registry.h"
#include "kernel/usb/Urb.h"

namespace qe1377 {

namespace wdf = kern::wdf;
namespace nt = kern::status;
using kern::NtStatus;

namespace {

constexpr std::uint8_t kRequestTypeVendorIn = 0xC0;
constexpr std::uint8_t kRequestTypeVendorOut = 0x40;
constexpr std::uint8_t kRequestRegisterWrite = 0xA0;
constexpr std::uint8_t kRequestRegisterRead = 0xA1;
constexpr std::int64_t kTransferTimeout = -50'000'000;  // 5 s, relative, in 100 ns units
constexpr int kAttempts = 3;
constexpr std::uint32_t kTablePolls = 11;
constexpr std::uint32_t kTableReady = 0x80000000;
constexpr std::uint32_t kVlanTableBase = 0;
constexpr std::uint32_t kHashTableBase = 128;

// One control transfer of the data stage `buffer` of `length` bytes; the bytes moved come back.
NtStatus controlTransfer(UsbAdapter& adapter, std::uint8_t requestType, std::uint8_t request,
                         std::uint16_t index, void* buffer, std::uint16_t length,
                         std::uint32_t* transferred) {
    *transferred = 0;
    wdf::RequestSendOptions options;
    options.flags = wdf::kRequestSendOptionTimeout;
    options.timeout = kTransferTimeout;
    wdf::UsbControlSetupPacket setup{};
    setup.bmRequestType = requestType;
    setup.bRequest = request;
    setup.wValue = 0;
    setup.wIndex = index;
    setup.wLength = length;
    wdf::MemoryDescriptor memory = wdf::memoryDescriptorBuffer(buffer, length);
    return wdf::usbTargetDeviceSendControlTransferSynchronously(
        *adapter.usbDevice, nullptr, &options, setup, length ? &memory : nullptr, transferred);
}

// A failed access marks a hardware error, so the hang check asks NDIS for a reset, unless the
// adapter is going away anyway.
void recordHardwareError(UsbAdapter& adapter) {
    if (!adapter.anyFlag(flag::kNoErrorRecording)) adapter.setFlags(flag::kHardwareError);
}

std::uint32_t tableAccess(UsbAdapter& adapter, std::uint32_t index, std::uint32_t bound,
                          std::uint32_t base, bool write, std::uint32_t* value) {
    if (WriteMacRegister(adapter, reg::kPortSelect, 1) != 0) return 1;
    if ((index & 0x3FFF) >= bound) return 1;
    const std::uint32_t address = base + index;
    if (write) {
        if (WriteMacRegister(adapter, reg::kPortAddress, address) != 0) return 1;
        if (WriteMacRegister(adapter, reg::kPortData, *value) != 0) return 1;
        if (WriteMacRegister(adapter, reg::kPortCommand, 1) != 0) return 1;
    } else {
        if (WriteMacRegister(adapter, reg::kPortAddress, address) != 0) return 1;
        if (WriteMacRegister(adapter, reg::kPortCommand, 0) != 0) return 1;
    }
    bool ready = false;
    for (std::uint32_t poll = 0; poll < kTablePolls && !ready; ++poll) {
        std::uint32_t select = 0;
        ready = ReadMacRegister(adapter, reg::kPortSelect, &select) == 0 && (select & kTableReady);
    }
    if (!ready) return 1;
    return write ? 0 : ReadMacRegister(adapter, reg::kPortData, value);
}

}  // namespace

std::uint32_t ReadMacRegister(UsbAdapter& adapter, std::uint16_t address, std::uint32_t* value) {
    NtStatus result = nt::kDriverInternalError;
    if (adapter.usbDevice && adapter.anyFlag(flag::kSurpriseRemoved)) result = nt::kNoSuchDevice;
    if (adapter.usbDevice && !adapter.anyFlag(flag::kSurpriseRemoved)) {
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            std::uint32_t data = 0;
            std::uint32_t moved = 0;
            result = controlTransfer(adapter, kRequestTypeVendorIn, kRequestRegisterRead, address,
                                     &data, sizeof data, &moved);
            if (kern::ntSuccess(result) && moved != sizeof data) result = nt::kDeviceDataError;
            if (kern::ntSuccess(result)) {
                *value = data;
                return 0;
            }
            if (result == nt::kNoSuchDevice) result = nt::kDeviceNotConnected;
            if (result == nt::kDeviceNotConnected) {
                adapter.setFlags(flag::kSurpriseRemoved);
                break;
            }
        }
    }
    *value = 0;
    if (result != nt::kIoTimeout && result != nt::kNoSuchDevice) recordHardwareError(adapter);
    return 1;
}

std::uint32_t WriteMacRegister(UsbAdapter& adapter, std::uint16_t address, std::uint32_t value) {
    if (!adapter.usbDevice) {
        recordHardwareError(adapter);
        return 1;
    }
    if (adapter.anyFlag(flag::kSurpriseRemoved)) return 1;
    NtStatus result = nt::kSuccess;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        std::uint32_t data = value;
        std::uint32_t moved = 0;
        result = controlTransfer(adapter, kRequestTypeVendorOut, kRequestRegisterWrite, address,
                                 &data, sizeof data, &moved);
        if (kern::ntSuccess(result) && moved != sizeof data) result = nt::kDeviceDataError;
        if (kern::ntSuccess(result)) return 0;
        if (result == nt::kNoSuchDevice || result == nt::kDeviceNotConnected) {
            adapter.setFlags(flag::kSurpriseRemoved);
            break;
        }
    }
    if (result != nt::kIoTimeout) recordHardwareError(adapter);
    return 1;
}

std::uint32_t ModifyMacRegister(UsbAdapter& adapter, std::uint16_t address, std::uint32_t clear,
                                std::uint32_t set) {
    std::uint32_t value = 0;
    if (ReadMacRegister(adapter, address, &value) != 0) return 1;
    return WriteMacRegister(adapter, address, (value & ~clear) | set);
}

std::uint32_t ReadDeviceBlock(UsbAdapter& adapter, std::uint8_t code, void* buffer,
                              std::uint16_t length) {
    if (adapter.anyFlag(flag::kSurpriseRemoved) || !adapter.usbDevice) return 1;
    std::uint32_t moved = 0;
    const NtStatus result =
        controlTransfer(adapter, kRequestTypeVendorIn, code, 0, buffer, length, &moved);
    return kern::ntSuccess(result) && moved == length ? 0 : 1;
}

bool IsChipSupported(UsbAdapter& adapter) {
    if (adapter.deviceSleeping != 0) return false;
    std::uint32_t value = 0;
    if (ReadMacRegister(adapter, reg::kIdRev, &value) != 0) return false;
    adapter.idRev = value;
    const std::uint16_t chip = adapter.chipId();
    return chip == 0x1377 || chip == 0x1374 || chip == 0x137A || chip == 0x1327 ||
           chip == adapter.kw.idReg;
}

std::uint32_t ReadVlanTableEntry(UsbAdapter& adapter, std::uint32_t index, std::uint32_t* value) {
    *value = 0;
    return tableAccess(adapter, index, kVlanTableWords, kVlanTableBase, false, value);
}

std::uint32_t WriteVlanTableEntry(UsbAdapter& adapter, std::uint32_t index, std::uint32_t value) {
    return tableAccess(adapter, index, kVlanTableWords, kVlanTableBase, true, &value);
}

std::uint32_t WriteMulticastHashEntry(UsbAdapter& adapter, std::uint32_t index,
                                      std::uint32_t value) {
    return tableAccess(adapter, index, kMulticastHashWords, kHashTableBase, true, &value);
}

NtStatus ResetPipe(UsbAdapter& adapter, wdf::UsbTargetPipe* pipe) {
    if (adapter.anyFlag(flag::kSurpriseRemoved)) return nt::kDeviceNotConnected;
    wdf::usbTargetPipeAbortSynchronously(*pipe, nullptr, nullptr);
    NtStatus result = nt::kSuccess;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = wdf::usbTargetPipeResetSynchronously(*pipe, nullptr, nullptr);
        if (kern::ntSuccess(result)) break;
        Sleep(10 * kMs);
    }
    return result;
}

NtStatus GetUsbPortStatus(UsbAdapter& adapter, std::uint32_t* portStatus) {
    *portStatus = 0;
    if (adapter.anyFlag(flag::kSurpriseRemoved)) return nt::kDeviceNotConnected;
    const wdf::MemoryDescriptor memory = wdf::memoryDescriptorBuffer(portStatus, sizeof *portStatus);
    const NtStatus result = wdf::ioTargetSendInternalIoctlOthersSynchronously(
        wdf::deviceGetIoTarget(*adapter.wdfDevice), nullptr, kern::kIoctlInternalUsbGetPortStatus,
        &memory, nullptr, nullptr, nullptr, nullptr);
    if (!kern::ntSuccess(result)) return result;
    if (!(*portStatus & kern::kUsbdPortConnected)) return nt::kDeviceNotConnected;
    return nt::kSuccess;
}

void ReadDriverParameters(UsbAdapter& adapter) {
    constexpr char kKey[] = "\\Registry\\Machine\\Software\\Orvane\\Qe1377";
    adapter.forceSharingFriendly = 0;
    if (!kern::registryKeyExists(kKey)) return;
    // A 16-byte partial-information query holds four bytes of data at most.
    const std::optional<kern::RegistryValue> value = kern::registryValue(kKey, "ForceSharingFriendly");
    if (!value) return;
    const auto* dword = std::get_if<std::uint32_t>(&*value);
    if (dword && *dword <= 1) adapter.forceSharingFriendly = *dword;
}

void WriteTransferUrb(kern::UrbBulkOrInterruptTransfer& urb, kern::UsbdPipeHandle pipe, void* buffer,
                      std::uint32_t length, std::uint32_t transferFlags) {
    urb = {};
    urb.hdr.length = 128;
    urb.hdr.function = kern::kUrbFunctionBulkOrInterruptTransfer;
    urb.pipeHandle = pipe;
    urb.transferBuffer = buffer;
    urb.transferBufferLength = length;
    urb.transferFlags = transferFlags;
}

std::uint32_t CreateTransferRequest(wdf::UsbTargetPipe& pipe, std::uint32_t transferFlags, wdf::Request** request,
                                    wdf::Memory** urbMemory, kern::UrbBulkOrInterruptTransfer** urb) {
    if (!kern::ntSuccess(wdf::requestCreate(nullptr, &wdf::usbTargetPipeIoTarget(pipe), request))) return 1;
    wdf::ObjectAttributes attributes;
    attributes.parent.request = *request;
    void* memory = nullptr;
    if (!kern::ntSuccess(wdf::memoryCreate(&attributes, wdf::PoolType::NonPaged, 0, 128, urbMemory, &memory))) {
        wdf::objectDelete(**request);
        *request = nullptr;
        return 2;
    }
    *urb = new (memory) kern::UrbBulkOrInterruptTransfer();
    WriteTransferUrb(**urb, wdf::usbTargetPipeWdmGetPipeHandle(pipe), nullptr, 1, transferFlags);
    return kern::ntSuccess(wdf::usbTargetPipeFormatRequestForUrb(pipe, **request, **urbMemory, nullptr)) ? 0 : 3;
}

}  // namespace qe1377
