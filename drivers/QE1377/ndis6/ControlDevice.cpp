// The control device "\Device\QE1377_IOCTL": registration with the adapters' lives, the adapter
// slot table, and the commands of the control channel, carried out on one adapter at a time.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"
#include "drivers/common/LanIoctl.h"
#include "kernel/IoControl.h"
#include "kernel/IoManager.h"
#include "kernel/Pnp.h"
#include "kernel/ndis/Miniport.h"

namespace qe1377 {

namespace ndis = kern::ndis;
namespace nt = kern::status;
using kern::NtStatus;

namespace {

constexpr std::uint32_t kHeader = LAN_IOCTL_HEADER_SIZE;
constexpr std::uint32_t kMinAnswer = LAN_IOCTL_MIN_ANSWER;
constexpr std::uint32_t kPropertyBuffer = 256;
constexpr std::uint32_t kCableTestReads = 10;
constexpr std::uint32_t kLastCommandPolls = 99;

// Driver-wide state of the control device, zero at load.
struct ControlState {
    std::atomic<std::int32_t> busy{0};  // the registration gate
    bool deviceExists = false;
    std::int32_t adapterCount = 0;
    kern::DeviceObject* device = nullptr;
    NdisHandle deviceHandle = nullptr;
    // The slot table, the masks and the first adapter change under this lock, and the
    // dispatcher's lookup, halting test and reference are one step under it (halt marks the
    // adapter halting under it too).
    kern::SpinLock slotLock;
    UsbAdapter* firstAdapter = nullptr;
    std::array<UsbAdapter*, LAN_MAX_SLOTS> slots{};
    std::array<std::uint32_t, LAN_SLOT_MASKS> masks{};
};

ControlState& control() {
    static ControlState state;
    return state;
}

// The gate: a taker that finds it held lets go, sleeps 10 ms and tries again.
void takeGate() {
    while (control().busy.fetch_add(1) != 0) {
        control().busy.fetch_sub(1);
        Sleep(10 * kMs);
    }
}

void releaseGate() { control().busy.fetch_sub(1); }

std::uint32_t readU32(const std::uint8_t* bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void writeU32(std::uint8_t* bytes, std::uint32_t value) { std::memcpy(bytes, &value, sizeof value); }

// One request as the processor sees it.
struct Call {
    LanIoctlRequest& request;
    std::uint32_t in;
    std::uint32_t out;
    bool writeAccess;
    std::uint32_t information = kMinAnswer;
    NtStatus failure = nt::kSuccess;  // the property commands' own failure

    std::uint8_t* data() { return request.data; }
    void status(LanIoctlStatus code) { request.setStatus(code); }
    void succeedIf(std::uint32_t result) {
        if (result == 0) request.setStatus(LAN_STATUS_SUCCESS);
    }
};

kern::DeviceProperty propertyOf(std::uint32_t command) {
    switch (command) {
    case LAN_CMD_LOCATION: return kern::DeviceProperty::LocationInformation;
    case LAN_CMD_DRIVER_KEY: return kern::DeviceProperty::DriverKeyName;
    case LAN_CMD_PDO_NAME: return kern::DeviceProperty::PhysicalDeviceObjectName;
    default: return kern::DeviceProperty::Address;
    }
}

void deviceProperty(UsbAdapter& adapter, Call& call) {
    const std::uint32_t command = call.request.command;
    std::vector<std::uint8_t> value;
    const NtStatus status = adapter.physicalDevice
                                ? kern::getDeviceProperty(*adapter.physicalDevice, propertyOf(command), value)
                                : nt::kInvalidDeviceRequest;
    const std::uint32_t limit = command == LAN_CMD_ADDRESS ? 4 : kPropertyBuffer;
    if (!kern::ntSuccess(status) || value.size() > limit) {
        call.failure = kern::ntSuccess(status) ? nt::kBufferTooSmall : status;
        return;
    }
    const auto size = static_cast<std::uint32_t>(value.size());
    if (call.out < kHeader + size) return;
    std::memcpy(call.data(), value.data(), size);
    call.status(LAN_STATUS_SUCCESS);
    call.information = kHeader + size;
}

// Statistics: the last raw block, or the running totals the driver keeps (the others 0).
void statistics(UsbAdapter& adapter, Call& call) {
    std::uint8_t* data = call.data();
    std::memset(data, 0, kStatisticsBytes);
    if (adapter.kw.useRawStats == 1) std::memcpy(data, adapter.lastStatistics.data(), kStatisticsBytes);
    call.status(LAN_STATUS_SUCCESS);
    call.information = kHeader + kStatisticsBytes;
}

void setLinkState(UsbAdapter& adapter, Call& call) {
    if (call.in < kMinAnswer) return;
    const bool down = call.data()[0] == 0;
    if (down == adapter.anyFlag(flag::kLinkDown)) {
        call.status(LAN_STATUS_SUCCESS);
        return;
    }
    if (down) {
        adapter.setFlags(flag::kLinkDown);
    } else {
        adapter.clearFlags(flag::kLinkDown);
    }
    call.succeedIf(ApplyLinkState(adapter));
}

void cableTest(UsbAdapter& adapter, Call& call) {
    if (call.out < kHeader + sizeof(LanCableTestResult)) return;
    if (adapter.autoNegPending || adapter.resetCompletion != 0 || adapter.anyFlag(flag::kInitialising)) {
        call.status(LAN_STATUS_BUSY);
        return;
    }
    if (adapter.setFlags(flag::kCableTestRunning) & flag::kCableTestRunning) return;
    adapter.setFlags(flag::kLinkDown);
    ApplyLinkState(adapter);
    std::uint32_t value = 0;
    bool done = WritePhyRegister(adapter, LAN_CABLE_TEST_CONTROL, 0x8000) == 0;
    for (std::uint32_t read = 1; done; ++read) {
        if (ReadPhyRegister(adapter, LAN_CABLE_TEST_CONTROL, &value) != 0 || ((value & 0x8000) && read == kCableTestReads)) {
            done = false;
        } else if (!(value & 0x8000)) {
            break;
        } else {
            Sleep(1000 * kMs);
        }
    }
    if (done) {
        bool all = true;
        for (int i = 0; i < 3; ++i) {
            all = ReadPhyRegister(adapter, LAN_CABLE_TEST_RESULTS[i], &value) == 0 && all;
            const auto word = static_cast<std::uint16_t>(value);
            std::memcpy(call.data() + 2 * i, &word, sizeof word);
        }
        if (all) {
            call.status(LAN_STATUS_SUCCESS);
            call.information = kHeader + sizeof(LanCableTestResult);
        }
    }
    // The link stays marked down until the next link poll finds it up.
    adapter.clearFlags(flag::kCableTestRunning);
}

// The OTP commands answer their failure detail in the first data bytes.
void otpAnswer(Call& call, std::uint32_t result, std::uint32_t detail) {
    call.succeedIf(result);
    if (result != 0) {
        const std::uint32_t room = std::max(call.in, call.out) - kHeader;
        std::memcpy(call.data(), &detail, std::min<std::uint32_t>(4, room));
    }
}

void carryOut(UsbAdapter& adapter, Call& call) {
    LanIoctlRequest& request = call.request;
    std::uint8_t* data = call.data();
    const std::uint16_t offset = request.offset();
    const std::uint16_t length = request.length();
    const std::uint32_t argument = request.argument;
    std::uint32_t detail = 0;
    switch (request.command) {
    case LAN_CMD_NOP: call.status(LAN_STATUS_SUCCESS); break;
    case LAN_CMD_EEPROM_READ_BYTE: call.succeedIf(ReadEepromByte(adapter, offset, &data[0])); break;
    case LAN_CMD_EEPROM_WRITE_BYTE: call.succeedIf(WriteEepromByte(adapter, offset, data[0])); break;
    case LAN_CMD_EEPROM_READ_BLOCK:
        call.succeedIf(ReadEepromBlock(adapter, offset, length, data));
        call.information = kHeader + length;
        break;
    case LAN_CMD_EEPROM_WRITE_BLOCK: {
        std::uint32_t result = 0;
        for (std::uint32_t i = 0; i < length && result == 0; ++i) result = WriteEepromByte(adapter, offset + i, data[i]);
        call.succeedIf(result);
        break;
    }
    case LAN_CMD_EEPROM_COMMAND: call.succeedIf(IssueEepromCommand(adapter, argument)); break;
    case LAN_CMD_EEPROM_RELOAD: call.succeedIf(ReloadEeprom(adapter)); break;
    case LAN_CMD_DRIVER_VERSION:
        for (int i = 0; i < 4; ++i) writeU32(data + 4 * i, kDriverVersion[i]);
        call.status(LAN_STATUS_SUCCESS);
        call.information = kHeader + sizeof(LanDriverVersion);
        break;
    case LAN_CMD_REG_READ: {
        if (argument > 0xFFFF) break;
        std::uint32_t value = 0;
        call.succeedIf(ReadMacRegister(adapter, static_cast<std::uint16_t>(argument), &value));
        writeU32(data, value);
        call.information = kHeader + 4;
        break;
    }
    case LAN_CMD_REG_WRITE:
        if (argument > 0xFFFF) break;
        call.succeedIf(WriteMacRegister(adapter, static_cast<std::uint16_t>(argument), readU32(data)));
        break;
    case LAN_CMD_PHY_READ: {
        const std::uint32_t size = lan_phy_value_size(argument);
        std::uint32_t value = 0;
        call.succeedIf(ReadPhyRegister(adapter, argument, &value));
        std::memcpy(data, &value, size);
        call.information = kHeader + size;
        break;
    }
    case LAN_CMD_PHY_WRITE: {
        std::uint32_t value = 0;
        std::memcpy(&value, data, lan_phy_value_size(argument));
        call.succeedIf(WritePhyRegister(adapter, argument, value));
        break;
    }
    case LAN_CMD_STATISTICS: statistics(adapter, call); break;
    // The dump would hand kernel addresses to the caller.
    case LAN_CMD_ADAPTER_DUMP: call.status(LAN_STATUS_NOT_ALLOWED); break;
    case LAN_CMD_ADAPTER_FLAGS:
        writeU32(data, adapter.flags.load());
        call.status(LAN_STATUS_SUCCESS);
        call.information = kHeader + 4;
        break;
    case LAN_CMD_SET_LINK_MODE: {
        if (call.in < kHeader + 4) break;
        const std::uint32_t mode = readU32(data);
        if (mode < LAN_LINK_10_HALF || mode > LAN_LINK_1000_FULL) break;
        if (SetLinkMode(adapter, mode) != 0) break;
        data[0] = (mode == LAN_LINK_10_HALF || mode == LAN_LINK_10_FULL) && adapter.firstLinkCheck == 1 ? 1 : 0;
        call.status(LAN_STATUS_SUCCESS);
        break;
    }
    case LAN_CMD_LOCATION:
    case LAN_CMD_DRIVER_KEY:
    case LAN_CMD_PDO_NAME:
    case LAN_CMD_ADDRESS: deviceProperty(adapter, call); break;
    case LAN_CMD_OTP_READ_BYTE: {
        const std::uint32_t result = OtpReadByte(adapter, offset, &data[0], &detail);
        otpAnswer(call, result, detail);
        break;
    }
    case LAN_CMD_OTP_WRITE_BYTE: otpAnswer(call, OtpWriteByte(adapter, offset, data[0], &detail), detail); break;
    case LAN_CMD_OTP_READ_BLOCK: {
        const std::uint32_t result = OtpReadBlock(adapter, offset, length, data, &detail);
        if (result != 0) std::memset(data, 0, length);
        otpAnswer(call, result, detail);
        call.information = kHeader + length;
        break;
    }
    case LAN_CMD_OTP_WRITE_BLOCK: otpAnswer(call, OtpWriteBlock(adapter, offset, length, data, &detail), detail); break;
    case LAN_CMD_OTP_COMMAND: otpAnswer(call, OtpCommand(adapter, argument, &detail), detail); break;
    case LAN_CMD_SET_LINK_STATE: setLinkState(adapter, call); break;
    case LAN_CMD_CABLE_TEST: cableTest(adapter, call); break;
    case LAN_CMD_BUS_READ:
        if (!adapter.usbDevice) break;
        call.succeedIf(ReadDeviceBlock(adapter, LAN_USB3_LINK_STATS_REQUEST, data, sizeof(LanUsb3LinkStats)));
        call.information = kHeader + sizeof(LanUsb3LinkStats);
        break;
    default: break;
    }
}

// Zeroes what the answer may carry before the command fills it: a failed or short read answers
// zeros, never what the buffer held.
void clearAnswer(Call& call) {
    const LanIoctlRequest& request = call.request;
    std::uint32_t end = 0;
    switch (request.command) {
    case LAN_CMD_EEPROM_READ_BYTE:
    case LAN_CMD_OTP_READ_BYTE: end = kMinAnswer; break;
    case LAN_CMD_EEPROM_READ_BLOCK:
    case LAN_CMD_OTP_READ_BLOCK: end = kHeader + request.length(); break;
    case LAN_CMD_PHY_READ: end = kHeader + 4; break;
    case LAN_CMD_BUS_READ: end = kHeader + sizeof(LanUsb3LinkStats); break;
    case LAN_CMD_CABLE_TEST: end = kHeader + sizeof(LanCableTestResult); break;
    default: return;  // a command's input stays as it came
    }
    end = std::min(end, call.out);
    if (end > kHeader) std::memset(call.data(), 0, end - kHeader);
}

bool lengthsMet(const Call& call) {
    const LanIoctlRequest& request = call.request;
    const LanCommandRule& rule = kLanCommandRules[request.command];
    // The properties are checked against their own lengths once they are read.
    if (rule.usbRule == LanLengthRule::OutputProperty || rule.usbRule == LanLengthRule::OutputDump) return true;
    return lan_length_rule_met(rule.usbRule, rule.usbSize, call.in, call.out, request);
}

bool busy(UsbAdapter& adapter) {
    if (adapter.anyFlag(flag::kNotReady) || !IsChipSupported(adapter) || adapter.anyFlag(flag::kRecoveryOrError)) {
        return true;
    }
    const kern::Irql irql = adapter.lock.acquire();
    const bool running = (adapter.setFlags(flag::kControlCommandRunning) & flag::kControlCommandRunning) != 0;
    adapter.lock.release(irql);
    return running;
}

// Whether `version` is one the commands are served in.
bool servedVersion(std::uint32_t version) {
    return version == LAN_IOCTL_VERSION_1_2 || version == LAN_IOCTL_VERSION_2_0 || version == LAN_IOCTL_VERSION;
}

void process(UsbAdapter& adapter, Call& call) {
    LanIoctlRequest& request = call.request;
    call.status(LAN_STATUS_FAILED);
    if (!servedVersion(request.version)) {
        call.status(LAN_STATUS_BAD_VERSION);
        request.version = LAN_IOCTL_VERSION_1_2;
        return;
    }
    if (adapter.kw.drvCmdMode == LAN_DRV_CMD_NONE) {
        call.status(LAN_STATUS_NOT_ALLOWED);
        return;
    }
    if (busy(adapter)) {
        call.status(LAN_STATUS_BUSY);
        return;
    }
    const std::uint32_t command = request.command;
    if (command < LAN_CMD_COUNT) {
        const LanCommandRule& rule = kLanCommandRules[command];
        const bool readOnly = adapter.kw.drvCmdMode == LAN_DRV_CMD_READ_ONLY || !call.writeAccess;
        if (rule.write && readOnly) {
            call.status(LAN_STATUS_NOT_ALLOWED);
        } else if (rule.phy && (adapter.kw.mdioDisable & LAN_MDIO_DISABLE_PHY_COMMANDS)) {
            call.status(LAN_STATUS_NOT_ALLOWED);
        } else if (lengthsMet(call)) {
            clearAnswer(call);
            carryOut(adapter, call);
        }
    }
    adapter.clearFlags(flag::kControlCommandRunning);
}

NtStatus complete(kern::Irp& irp, NtStatus status, std::uintptr_t information) {
    irp.ioStatus = {status, information};
    kern::completeRequest(irp);
    return status;
}

// The adapter a request goes to, referenced; null when there is none or it is halting or gone.
UsbAdapter* referenceAdapter(const LanIoctlRequest& request, bool bySlot) {
    ControlState& state = control();
    const kern::Irql irql = state.slotLock.acquire();
    UsbAdapter* adapter = !bySlot ? state.firstAdapter : request.slot < LAN_MAX_SLOTS ? state.slots[request.slot] : nullptr;
    if (adapter && adapter->anyFlag(flag::kGone)) adapter = nullptr;
    if (adapter) ReferenceAdapter(*adapter);
    state.slotLock.release(irql);
    return adapter;
}

}  // namespace

// ---- the slot table

void AddControlAdapter(UsbAdapter& adapter) {
    ControlState& state = control();
    const kern::Irql irql = state.slotLock.acquire();
    for (std::uint32_t slot = 0; slot < LAN_MAX_SLOTS; ++slot) {
        if (state.slots[slot]) continue;
        state.slots[slot] = &adapter;
        state.masks[slot / 32] |= 1u << (slot % 32);
        break;
    }
    state.slotLock.release(irql);
}

void RemoveControlAdapter(UsbAdapter& adapter) {
    ControlState& state = control();
    const kern::Irql irql = state.slotLock.acquire();
    for (std::uint32_t slot = 0; slot < LAN_MAX_SLOTS; ++slot) {
        if (state.slots[slot] != &adapter) continue;
        state.slots[slot] = nullptr;
        state.masks[slot / 32] &= ~(1u << (slot % 32));
    }
    state.slotLock.release(irql);
}

void MarkHalting(UsbAdapter& adapter) {
    ControlState& state = control();
    const kern::Irql irql = state.slotLock.acquire();
    adapter.setFlags(flag::kHalting);
    state.slotLock.release(irql);
}

// ---- registration

NtStatus RegisterControlDevice(UsbAdapter& adapter) {
    ControlState& state = control();
    takeGate();
    ++state.adapterCount;
    NtStatus result = nt::kSuccess;
    if (!state.deviceExists) {
        if (!driverState().driverHandle) {
            releaseGate();
            return nt::kUnsuccessful;
        }
        static const auto majorFunctions = [] {
            std::array<kern::DispatchRoutine, kern::kIrpMjMaximumFunction + 1> table{};
            for (std::uint8_t major : {kern::kIrpMjCreate, kern::kIrpMjClose, kern::kIrpMjCleanup, kern::kIrpMjDeviceControl}) {
                table[major] = ControlDeviceDispatch;
            }
            return table;
        }();
        {
            const kern::Irql irql = state.slotLock.acquire();
            state.firstAdapter = &adapter;
            state.slotLock.release(irql);
        }
        ndis::DeviceObjectAttributes attributes;
        attributes.header = {ndis::object_type::kDeviceObjectAttributes, 1, 56};
        attributes.deviceName = LAN_QE1377_DEVICE_NAME;
        attributes.symbolicName = LAN_QE1377_LINK_NAME;
        attributes.majorFunctions = majorFunctions.data();
        attributes.majorFunctionCount = majorFunctions.size();
        attributes.defaultSddlString = LAN_CONTROL_DEVICE_SDDL;
        result = ndis::registerDeviceEx(driverState().driverHandle, &attributes, &state.device, &state.deviceHandle);
        if (result == nt::kSuccess) {
            state.device->flags |= kern::kDoBufferedIo;
            state.device->flags &= ~kern::kDoDeviceInitializing;
            // Names below the device are checked as the device itself.
            state.device->characteristics = kern::kFileDeviceSecureOpen;
            adapter.setFlags(flag::kControlDeviceOwner);
            state.deviceExists = true;
        } else {
            state.device = nullptr;
            state.deviceHandle = nullptr;
        }
    }
    AddControlAdapter(adapter);
    {
        const kern::Irql irql = state.slotLock.acquire();
        if (!state.firstAdapter) state.firstAdapter = &adapter;
        state.slotLock.release(irql);
    }
    releaseGate();
    return result;
}

void DeregisterControlDevice(UsbAdapter& adapter) {
    ControlState& state = control();
    takeGate();
    --state.adapterCount;
    if (state.deviceExists && state.adapterCount == 0) {
        for (std::uint32_t poll = 0; poll < kLastCommandPolls && adapter.anyFlag(flag::kControlCommandRunning); ++poll) {
            Sleep(10 * kMs);
        }
        ndis::deregisterDeviceEx(state.deviceHandle);
        state.deviceHandle = nullptr;
        state.device = nullptr;
        const kern::Irql irql = state.slotLock.acquire();
        state.firstAdapter = nullptr;
        state.slots.fill(nullptr);
        state.masks.fill(0);
        state.slotLock.release(irql);
        adapter.clearFlags(flag::kControlDeviceOwner);
        state.deviceExists = false;
    } else {
        RemoveControlAdapter(adapter);
        const kern::Irql irql = state.slotLock.acquire();
        if (state.firstAdapter == &adapter) state.firstAdapter = nullptr;
        state.slotLock.release(irql);
    }
    releaseGate();
}

// ---- requests

NtStatus ProcessControlCommand(UsbAdapter& adapter, LanIoctlRequest* request, std::uint32_t inputLength,
                               std::uint32_t outputLength, bool writeAccess, std::uint32_t* information) {
    *information = 0;
    if (!request) return nt::kUnsuccessful;
    Call call{*request, inputLength, outputLength, writeAccess};
    process(adapter, call);
    *information = kern::ntSuccess(call.failure) ? std::min(call.information, outputLength) : 0;
    return call.failure;
}

NtStatus ControlDeviceDispatch(kern::DeviceObject&, kern::Irp& irp) {
    kern::IoStackLocation& location = irp.currentStackLocation();
    if (location.majorFunction != kern::kIrpMjDeviceControl) return complete(irp, nt::kSuccess, 0);
    const auto& parameters = location.parameters.deviceIoControl;
    if (parameters.ioControlCode != IOCTL_LAN_CONTROL) return complete(irp, nt::kUnsuccessful, 0);
    const std::uint32_t in = parameters.inputBufferLength;
    const std::uint32_t out = parameters.outputBufferLength;
    // Every request carries the header and every answer a data byte: shorter buffers are refused
    // before a field is read.
    if (!irp.systemBuffer || in < kHeader || out < kMinAnswer) return complete(irp, nt::kUnsuccessful, 0);
    auto* bytes = static_cast<std::uint8_t*>(irp.systemBuffer);
    // What lies past the input is not the caller's and must not go back to it.
    if (out > in) std::memset(bytes + in, 0, out - in);
    auto& request = *reinterpret_cast<LanIoctlRequest*>(bytes);

    if (request.version > LAN_IOCTL_VERSION) {
        request.setStatus(LAN_STATUS_BAD_VERSION);
        request.version = LAN_IOCTL_VERSION;
        return complete(irp, nt::kUnsuccessful, 0);
    }
    const bool major2 = request.version == LAN_IOCTL_VERSION_2_0 || request.version == LAN_IOCTL_VERSION;
    if (major2 && request.command == LAN_CMD_ADAPTER_MASK) {
        if (out < kHeader + 4 * LAN_SLOT_MASKS) {
            request.setStatus(LAN_STATUS_FAILED);
            return complete(irp, nt::kUnsuccessful, 0);
        }
        ControlState& state = control();
        const kern::Irql irql = state.slotLock.acquire();
        std::memcpy(request.data, state.masks.data(), sizeof state.masks);
        state.slotLock.release(irql);
        request.setStatus(LAN_STATUS_SUCCESS);
        return complete(irp, nt::kSuccess, kHeader + 4 * LAN_SLOT_MASKS);
    }
    UsbAdapter* adapter = referenceAdapter(request, major2);
    if (!adapter) {
        if (major2) request.setStatus(LAN_STATUS_BAD_ADAPTER);
        return complete(irp, nt::kUnsuccessful, 0);
    }
    const bool writeAccess = !location.fileObject || (location.fileObject->grantedAccess() & kern::kFileWriteAccess);
    std::uint32_t information = 0;
    const NtStatus status = ProcessControlCommand(*adapter, &request, in, out, writeAccess, &information);
    DereferenceAdapter(*adapter);
    return complete(irp, status, information);
}

}  // namespace qe1377
