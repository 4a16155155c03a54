// The control device "\Device\QE1377_IOCTL": registration with the adapters' lives, the adapter
// slot table, and the commands of the control channel, carried out on one adapter at a time.

#include <algorithm>
#include <cstring>

#include "drivers/QE1377/ndis6/Qe1377.h"
#include "drivers/QE1377/ndis6/Registers.h"
#include "drivers/common/ControlDevice.h"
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

// Lengths are counted from the start of the request, so an answer's information is kHeader plus
// its data bytes, and a test such as in < kHeader + 4 asks for four bytes of data.
constexpr std::uint32_t kHeader = LAN_IOCTL_HEADER_SIZE;
constexpr std::uint32_t kMinAnswer = LAN_IOCTL_MIN_ANSWER;
// With a 10 ms sleep per poll, DeregisterControlDevice waits at most 99 * 10 = 990 ms for a
// running command.
constexpr std::uint32_t kLastCommandPolls = 99;

// Driver-wide state of the control device, zero at load.
struct ControlState {
    // Held for the whole of RegisterControlDevice and DeregisterControlDevice, so the count, the
    // device and its handles change for one adapter at a time. Creating the device and sleeping
    // cannot be done under a spin lock, hence this second lock. Where both are needed the gate is
    // taken first and slotLock briefly inside it.
    lan_driver::RegistrationGate gate;
    // Kept apart from adapterCount because an adapter is counted even when creating the device
    // failed; the next adapter to register then tries again.
    bool deviceExists = false;
    std::int32_t adapterCount = 0;
    kern::DeviceObject* device = nullptr;
    NdisHandle deviceHandle = nullptr;
    // The slot table, the masks and the first adapter change under this lock, and the
    // dispatcher's lookup, halting test and reference are one step under it (halt marks the
    // adapter halting under it too).
    kern::SpinLock slotLock;
    // The adapter that serves requests of the older versions, which are not looked up by slot. It
    // may be null while other adapters are still in the table.
    UsbAdapter* firstAdapter = nullptr;
    lan_driver::SlotTable<UsbAdapter> slots;
};

ControlState& control() {
    static ControlState state;
    return state;
}

using lan_driver::readU32;
using lan_driver::writeU32;
using Call = lan_driver::ControlCall;
using lan_driver::completeControl;

// Statistics: the last raw block, or the running totals the driver keeps (the others 0).
void statistics(UsbAdapter& adapter, Call& call) {
    // The block is written in full, so lengthsMet must have passed the request before this runs.
    // The reported size is the same for either setting of useRawStats.
    std::uint8_t* data = call.data();
    std::memset(data, 0, kStatisticsBytes);
    if (adapter.kw.useRawStats == 1) std::memcpy(data, adapter.lastStatistics.data(), kStatisticsBytes);
    call.status(LAN_STATUS_SUCCESS);
    call.information = kHeader + kStatisticsBytes;
}

// The first data byte asks for the state: 0 for link down, anything else for up. A request shorter
// than kMinAnswer keeps the failed status that process() set.
void setLinkState(UsbAdapter& adapter, Call& call) {
    if (call.in < kMinAnswer) return;
    const bool down = call.data()[0] == 0;
    // The wanted state already holds, so the command succeeds without touching the device. For
    // example, byte 0 with kLinkDown set gives true == true and returns here.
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

// The OTP commands answer their failure detail in the first data bytes.
void otpAnswer(Call& call, std::uint32_t result, std::uint32_t detail) {
    call.succeedIf(result);
    if (result != 0) {
        // The detail is cut to the data room of the shared buffer, taken from the longer of the
        // two lengths. With room for 2 data bytes only the first 2 of the 4 are copied, so nothing
        // is written past the end.
        const std::uint32_t room = std::max(call.in, call.out) - kHeader;
        std::memcpy(call.data(), &detail, std::min<std::uint32_t>(4, room));
    }
}

// Runs one admitted command. Input and answer share the same data bytes, so a command must read
// its input before it writes there. A case that breaks without setting a status leaves the failed
// status from process() in place; that is how bad arguments and unknown commands are refused.
// Helpers return 0 for success, which succeedIf turns into the request's status.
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
        // Bytes go out one at a time and the loop ends at the first failure. If byte 3 of 8 fails,
        // bytes 0 to 2 are already written and stay so.
        for (std::uint32_t i = 0; i < length && result == 0; ++i) result = WriteEepromByte(adapter, offset + i, data[i]);
        call.succeedIf(result);
        break;
    }
    case LAN_CMD_EEPROM_COMMAND: call.succeedIf(IssueEepromCommand(adapter, argument)); break;
    case LAN_CMD_EEPROM_RELOAD: call.succeedIf(ReloadEeprom(adapter)); break;
    case LAN_CMD_DRIVER_VERSION:
        // The four parts of the version go out as separate 32-bit values at data offsets 0, 4, 8
        // and 12.
        for (int i = 0; i < 4; ++i) writeU32(data + 4 * i, kDriverVersion[i]);
        call.status(LAN_STATUS_SUCCESS);
        call.information = kHeader + sizeof(LanDriverVersion);
        break;
    case LAN_CMD_REG_READ: {
        // Tested before the cast to 16 bits, which would otherwise turn 0x10004 into register
        // 0x0004 and reach the wrong one.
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
        // The width of a PHY value depends on the register named in the argument, so both the copy
        // and the reported length use this size.
        const std::uint32_t size = lan_phy_value_size(argument);
        std::uint32_t value = 0;
        call.succeedIf(ReadPhyRegister(adapter, argument, &value));
        std::memcpy(data, &value, size);
        call.information = kHeader + size;
        break;
    }
    case LAN_CMD_PHY_WRITE: {
        // Zeroed first, because a value narrower than four bytes fills only the low part and the
        // rest must not be stack contents.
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
        // Only the modes from LAN_LINK_10_HALF through LAN_LINK_1000_FULL reach SetLinkMode; a
        // value outside them fails the command.
        if (mode < LAN_LINK_10_HALF || mode > LAN_LINK_1000_FULL) break;
        if (SetLinkMode(adapter, mode) != 0) break;
        // The first data byte, which held the mode, now carries the answer: 1 only for a 10 Mbps
        // mode while firstLinkCheck is 1, otherwise 0. The mode was copied out above, so
        // overwriting it is harmless.
        data[0] = (mode == LAN_LINK_10_HALF || mode == LAN_LINK_10_FULL) && adapter.firstLinkCheck == 1 ? 1 : 0;
        call.status(LAN_STATUS_SUCCESS);
        break;
    }
    case LAN_CMD_LOCATION:
    case LAN_CMD_DRIVER_KEY:
    case LAN_CMD_PDO_NAME:
    case LAN_CMD_ADDRESS: lan_driver::answerDeviceProperty(adapter.physicalDevice, call); break;
    case LAN_CMD_OTP_READ_BYTE: {
        const std::uint32_t result = OtpReadByte(adapter, offset, &data[0], &detail);
        otpAnswer(call, result, detail);
        break;
    }
    case LAN_CMD_OTP_WRITE_BYTE: otpAnswer(call, OtpWriteByte(adapter, offset, data[0], &detail), detail); break;
    case LAN_CMD_OTP_READ_BLOCK: {
        const std::uint32_t result = OtpReadBlock(adapter, offset, length, data, &detail);
        // A block read that failed part way must not answer with the bytes it did get. The
        // clearing comes before otpAnswer, which then puts the failure detail in the first bytes;
        // the other order would wipe the detail.
        if (result != 0) std::memset(data, 0, length);
        otpAnswer(call, result, detail);
        call.information = kHeader + length;
        break;
    }
    case LAN_CMD_OTP_WRITE_BLOCK: otpAnswer(call, OtpWriteBlock(adapter, offset, length, data, &detail), detail); break;
    case LAN_CMD_OTP_COMMAND: otpAnswer(call, OtpCommand(adapter, argument, &detail), detail); break;
    case LAN_CMD_SET_LINK_STATE: setLinkState(adapter, call); break;
    case LAN_CMD_CABLE_TEST: {
        // The cable test is told the adapter is busy while auto-negotiation is pending, a reset
        // awaits completion or initialisation is running.
        const bool busy = adapter.autoNegPending || adapter.resetCompletion != 0 || adapter.anyFlag(flag::kInitialising);
        lan_driver::runCableTest(adapter, call, busy, flag::kCableTestRunning, flag::kLinkDown);
        break;
    }
    case LAN_CMD_BUS_READ:
        // Without a USB device there is nothing to ask, and the command keeps its failed status.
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
    // Four bytes are cleared whatever the register's width. The register is named in the request's
    // argument, not in the data, so clearing the data does not lose it.
    case LAN_CMD_PHY_READ: end = kHeader + 4; break;
    case LAN_CMD_BUS_READ: end = kHeader + sizeof(LanUsb3LinkStats); break;
    case LAN_CMD_CABLE_TEST: end = kHeader + sizeof(LanCableTestResult); break;
    default: return;  // a command's input stays as it came
    }
    // The caller's output length bounds the clearing. When it leaves no data room the test below
    // skips the memset, whose length end - kHeader would otherwise wrap to a huge unsigned value.
    end = std::min(end, call.out);
    if (end > kHeader) std::memset(call.data(), 0, end - kHeader);
}

bool lengthsMet(const Call& call) {
    const LanIoctlRequest& request = call.request;
    // The table is indexed directly by the command number, and the rule found there decides which
    // of the input and output lengths matter.
    const LanCommandRule& rule = kLanCommandRules[request.command];
    // The properties are checked against their own lengths once they are read.
    if (rule.usbRule == LanLengthRule::OutputProperty || rule.usbRule == LanLengthRule::OutputDump) return true;
    return lan_length_rule_met(rule.usbRule, rule.usbSize, call.in, call.out, request);
}

// Answers whether the command must be turned away and, when it need not be, claims the adapter by
// setting kControlCommandRunning. The readiness tests come first, so a refusal there leaves the
// flag untouched.
bool busy(UsbAdapter& adapter) {
    if (adapter.anyFlag(flag::kNotReady) || !IsChipSupported(adapter) || adapter.anyFlag(flag::kRecoveryOrError)) {
        return true;
    }
    const kern::Irql irql = adapter.lock.acquire();
    // setFlags returns the flags as they were before, so one call both tests and claims. The first
    // caller sees the bit clear and gets false; a second one sees it set and gets true, while the
    // first still owns it.
    const bool running = (adapter.setFlags(flag::kControlCommandRunning) & flag::kControlCommandRunning) != 0;
    adapter.lock.release(irql);
    return running;
}

void process(UsbAdapter& adapter, Call& call) {
    // Failure is the starting answer, so every early exit below reports it without further work.
    call.status(LAN_STATUS_FAILED);
    lan_driver::admitCommand(adapter, call, flag::kControlCommandRunning, [&] { return busy(adapter); }, [&] {
        // The order matters: lengths are checked before anything touches the data, and the answer
        // is cleared before the command fills it.
        if (!lengthsMet(call)) return;
        clearAnswer(call);
        carryOut(adapter, call);
    });
}

// The adapter a request goes to, referenced; null when there is none or it is halting or gone.
UsbAdapter* referenceAdapter(const LanIoctlRequest& request, bool bySlot) {
    ControlState& state = control();
    const kern::Irql irql = state.slotLock.acquire();
    UsbAdapter* adapter = bySlot ? state.slots.at(request.slot) : state.firstAdapter;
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
    state.slots.add(adapter);
    state.slotLock.release(irql);
}

void RemoveControlAdapter(UsbAdapter& adapter) {
    ControlState& state = control();
    const kern::Irql irql = state.slotLock.acquire();
    state.slots.remove(adapter);
    state.slotLock.release(irql);
}

// Because lookups test the flags and take their reference under the same lock, a lookup has either
// taken its reference before this returns or it sees the flag.
void MarkHalting(UsbAdapter& adapter) {
    ControlState& state = control();
    const kern::Irql irql = state.slotLock.acquire();
    adapter.setFlags(flag::kHalting);
    state.slotLock.release(irql);
}

// ---- registration

NtStatus RegisterControlDevice(UsbAdapter& adapter) {
    ControlState& state = control();
    const lan_driver::RegistrationGate::Hold hold(state.gate);
    ++state.adapterCount;
    NtStatus result = nt::kSuccess;
    if (!state.deviceExists) {
        if (!driverState().driverHandle) return nt::kUnsuccessful;
        static const lan_driver::DispatchTable table = lan_driver::controlDispatchTable(ControlDeviceDispatch);
        {
            const kern::Irql irql = state.slotLock.acquire();
            // Set before the device is created, since a request can arrive as soon as the device
            // exists and an older one would find no adapter.
            state.firstAdapter = &adapter;
            state.slotLock.release(irql);
        }
        result = lan_driver::createControlDevice(driverState().driverHandle, LAN_QE1377_DEVICE_NAME,
                                                 LAN_QE1377_LINK_NAME, table, &state.device, &state.deviceHandle);
        if (result == nt::kSuccess) {
            // Marks the adapter whose registration created the device.
            adapter.setFlags(flag::kControlDeviceOwner);
            state.deviceExists = true;
        }
    }
    AddControlAdapter(adapter);
    {
        const kern::Irql irql = state.slotLock.acquire();
        // Fills the place again when the adapter that held it has left while others kept the
        // device alive.
        if (!state.firstAdapter) state.firstAdapter = &adapter;
        state.slotLock.release(irql);
    }
    return result;
}

void DeregisterControlDevice(UsbAdapter& adapter) {
    ControlState& state = control();
    const lan_driver::RegistrationGate::Hold hold(state.gate);
    --state.adapterCount;
    // Only the last adapter takes the device down. While others remain, or when the device was
    // never created, just this adapter's entries are removed.
    if (state.deviceExists && state.adapterCount == 0) {
        for (std::uint32_t poll = 0; poll < kLastCommandPolls && adapter.anyFlag(flag::kControlCommandRunning); ++poll) {
            Sleep(10 * kMs);
        }
        // The device goes before the table is emptied, so the handles and slots it relies on
        // outlast it.
        ndis::deregisterDeviceEx(state.deviceHandle);
        state.deviceHandle = nullptr;
        state.device = nullptr;
        const kern::Irql irql = state.slotLock.acquire();
        state.firstAdapter = nullptr;
        state.slots.clear();
        state.slotLock.release(irql);
        adapter.clearFlags(flag::kControlDeviceOwner);
        state.deviceExists = false;
    } else {
        RemoveControlAdapter(adapter);
        const kern::Irql irql = state.slotLock.acquire();
        // Compared first, so that one adapter leaving does not clear another adapter's place.
        if (state.firstAdapter == &adapter) state.firstAdapter = nullptr;
        state.slotLock.release(irql);
    }
}

// ---- requests

NtStatus ProcessControlCommand(UsbAdapter& adapter, LanIoctlRequest* request, std::uint32_t inputLength,
                               std::uint32_t outputLength, bool writeAccess, std::uint32_t* information) {
    *information = 0;
    if (!request) return nt::kUnsuccessful;
    // The information is cut to the caller's output length and is 0 for a failed call, so a
    // command may report its full size without checking the room. An answer of kHeader + 16 into
    // an output of kHeader + 4 reports kHeader + 4.
    Call call{*request, inputLength, outputLength, writeAccess};
    process(adapter, call);
    *information = kern::ntSuccess(call.failure) ? std::min(call.information, outputLength) : 0;
    return call.failure;
}

NtStatus ControlDeviceDispatch(kern::DeviceObject&, kern::Irp& irp) {
    const lan_driver::ControlIrp carried = lan_driver::controlRequest(irp);
    if (!carried.request) return completeControl(irp, carried.status, 0);
    LanIoctlRequest& request = *carried.request;
    const std::uint32_t in = carried.in;
    const std::uint32_t out = carried.out;
    kern::IoStackLocation& location = irp.currentStackLocation();

    // A request newer than the driver is refused before its command is looked at, and the version
    // field is set to the newest one the driver knows.
    if (request.version > LAN_IOCTL_VERSION) {
        request.setStatus(LAN_STATUS_BAD_VERSION);
        request.version = LAN_IOCTL_VERSION;
        return completeControl(irp, nt::kUnsuccessful, 0);
    }
    const bool major2 = request.version == LAN_IOCTL_VERSION_2_0 || request.version == LAN_IOCTL_VERSION;
    // Answered from the slot table alone, with no adapter looked up, so it works even when the
    // table is empty and does not compete with a running command.
    if (major2 && request.command == LAN_CMD_ADAPTER_MASK) {
        if (out < kHeader + 4 * LAN_SLOT_MASKS) {
            request.setStatus(LAN_STATUS_FAILED);
            return completeControl(irp, nt::kUnsuccessful, 0);
        }
        ControlState& state = control();
        const kern::Irql irql = state.slotLock.acquire();
        // Copied under the lock so that the masks belong to one moment, not half before and half
        // after an adapter was added.
        std::memcpy(request.data, state.slots.masks().data(), sizeof state.slots.masks());
        state.slotLock.release(irql);
        request.setStatus(LAN_STATUS_SUCCESS);
        return completeControl(irp, nt::kSuccess, kHeader + 4 * LAN_SLOT_MASKS);
    }
    // Version 2.0 and the current version choose the adapter by slot; other accepted versions get
    // the first adapter and receive no LAN_STATUS_BAD_ADAPTER when there is none.
    UsbAdapter* adapter = referenceAdapter(request, major2);
    if (!adapter) {
        if (major2) request.setStatus(LAN_STATUS_BAD_ADAPTER);
        return completeControl(irp, nt::kUnsuccessful, 0);
    }
    // Write access comes from how the caller opened the device. A request that carries no file
    // object counts as having it.
    const bool writeAccess = !location.fileObject || (location.fileObject->grantedAccess() & kern::kFileWriteAccess);
    std::uint32_t information = 0;
    const NtStatus status = ProcessControlCommand(*adapter, &request, in, out, writeAccess, &information);
    // The reference covers the whole command. The adapter may be gone after this line, so only the
    // saved status and information are used.
    DereferenceAdapter(*adapter);
    return completeControl(irp, status, information);
}

}  // namespace qe1377
