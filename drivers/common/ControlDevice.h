#pragma once
// The driver's side of the control channel that both Ethernet miniports share: the gate that
// serialises the control device's registration, the table of adapter slots a request names, the
// frame of one request as a driver's command processor sees it, and the device property answers.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/common/LanIoctl.h"
#include "kernel/Device.h"
#include "kernel/IoControl.h"
#include "kernel/Irp.h"
#include "kernel/Pnp.h"
#include "kernel/Status.h"
#include "kernel/ndis/Miniport.h"
#include "kernel/ndis/Ndis.h"

namespace lan_driver {

// The driver-wide registration gate: an interlocked counter used as a sleep lock. A taker that
// finds it held lets go, sleeps 10 ms and tries again. Holding it is scoped, so every exit of
// the registration lets it go.
class RegistrationGate {
public:
    class Hold {
    public:
        explicit Hold(RegistrationGate& gate) : gate_(gate) {
            while (gate_.count_.fetch_add(1) != 0) {
                gate_.count_.fetch_sub(1);
                kern::ndis::mSleep(10'000);
            }
        }
        ~Hold() { gate_.count_.fetch_sub(1); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        RegistrationGate& gate_;
    };

private:
    std::atomic<std::int32_t> count_{0};
};

// The adapter slots and their presence masks (bit n of mask k: slot 32k + n). The table takes no
// lock: its owner changes and reads it under its own.
template <class Adapter>
class SlotTable {
public:
    // The first free slot takes the adapter; none is free: nothing changes.
    void add(Adapter& adapter) {
        for (std::uint32_t slot = 0; slot < LAN_MAX_SLOTS; ++slot) {
            if (slots_[slot]) continue;
            slots_[slot] = &adapter;
            masks_[slot / 32] |= 1u << (slot % 32);
            return;
        }
    }
    void remove(const Adapter& adapter) {
        for (std::uint32_t slot = 0; slot < LAN_MAX_SLOTS; ++slot) {
            if (slots_[slot] != &adapter) continue;
            slots_[slot] = nullptr;
            masks_[slot / 32] &= ~(1u << (slot % 32));
        }
    }
    void clear() {
        slots_.fill(nullptr);
        masks_.fill(0);
    }
    // The adapter in `slot`, null for an empty slot or one past the table.
    Adapter* at(std::uint32_t slot) const { return slot < LAN_MAX_SLOTS ? slots_[slot] : nullptr; }
    const std::array<std::uint32_t, LAN_SLOT_MASKS>& masks() const { return masks_; }

private:
    std::array<Adapter*, LAN_MAX_SLOTS> slots_{};
    std::array<std::uint32_t, LAN_SLOT_MASKS> masks_{};
};

using DispatchTable = std::array<kern::DispatchRoutine, kern::kIrpMjMaximumFunction + 1>;

// Create, close, cleanup and device control all go to `dispatch`.
inline DispatchTable controlDispatchTable(kern::DispatchRoutine dispatch) {
    DispatchTable table{};
    for (std::uint8_t major : {kern::kIrpMjCreate, kern::kIrpMjClose, kern::kIrpMjCleanup, kern::kIrpMjDeviceControl}) {
        table[major] = dispatch;
    }
    return table;
}

// Registers the driver's control device with NDIS: buffered I/O, open to the local system and
// administrators only, and names below the device checked as the device itself. `table` must
// outlive the device. On failure both outputs are null.
inline kern::ndis::NdisStatus createControlDevice(kern::ndis::NdisHandle driverHandle, const char* deviceName,
                                                  const char* linkName, const DispatchTable& table,
                                                  kern::DeviceObject** device, kern::ndis::NdisHandle* deviceHandle) {
    namespace ndis = kern::ndis;
    ndis::DeviceObjectAttributes attributes;
    attributes.header = {ndis::object_type::kDeviceObjectAttributes, 1, 56};
    attributes.deviceName = deviceName;
    attributes.symbolicName = linkName;
    attributes.majorFunctions = table.data();
    attributes.majorFunctionCount = table.size();
    attributes.defaultSddlString = LAN_CONTROL_DEVICE_SDDL;
    const ndis::NdisStatus result = ndis::registerDeviceEx(driverHandle, &attributes, device, deviceHandle);
    if (result != ndis::status::kSuccess) {
        *device = nullptr;
        *deviceHandle = nullptr;
        return result;
    }
    (*device)->flags |= kern::kDoBufferedIo;
    (*device)->flags &= ~kern::kDoDeviceInitializing;
    (*device)->characteristics = kern::kFileDeviceSecureOpen;
    return result;
}

inline std::uint32_t readU32(const std::uint8_t* bytes) {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline void writeU32(std::uint8_t* bytes, std::uint32_t value) { std::memcpy(bytes, &value, sizeof value); }

// One request as a command processor sees it: the buffer, its two lengths, the caller's right to
// change the device, and the answer's length.
struct ControlCall {
    LanIoctlRequest& request;
    std::uint32_t in;
    std::uint32_t out;
    bool writeAccess = true;
    std::uint32_t information = LAN_IOCTL_MIN_ANSWER;
    kern::NtStatus failure = kern::status::kSuccess;  // a failure of the request as a whole
    bool answered = false;                            // the command wrote answer bytes from 0x10 on

    std::uint8_t* data() { return request.data; }
    void status(LanIoctlStatus code) { request.setStatus(code); }
    void succeedIf(std::uint32_t result) {
        if (result == 0) request.setStatus(LAN_STATUS_SUCCESS);
    }
    void answer(LanIoctlStatus code, std::uint32_t length) {
        request.setStatus(code);
        information = length;
    }
    // An answer with data: `length` bytes in all, whatever the status.
    void answerData(std::uint32_t length) {
        information = length;
        answered = true;
    }
};

inline kern::NtStatus completeControl(kern::Irp& irp, kern::NtStatus status, std::uintptr_t information) {
    irp.ioStatus = {status, information};
    kern::completeRequest(irp);
    return status;
}

// The request an IRP to the control device carries: its buffer and lengths, or, for an IRP that
// carries none, the status to complete it with (success for create, close and cleanup; failure
// for another control code or buffers shorter than the header and one answer byte, refused
// before a field is read).
struct ControlIrp {
    LanIoctlRequest* request = nullptr;
    std::uint32_t in = 0;
    std::uint32_t out = 0;
    kern::NtStatus status = kern::status::kSuccess;
};

inline ControlIrp controlRequest(kern::Irp& irp) {
    const kern::IoStackLocation& location = irp.currentStackLocation();
    if (location.majorFunction != kern::kIrpMjDeviceControl) return {};
    const auto& parameters = location.parameters.deviceIoControl;
    const std::uint32_t in = parameters.inputBufferLength;
    const std::uint32_t out = parameters.outputBufferLength;
    if (parameters.ioControlCode != IOCTL_LAN_CONTROL || !irp.systemBuffer || in < LAN_IOCTL_HEADER_SIZE ||
        out < LAN_IOCTL_MIN_ANSWER) {
        return {nullptr, 0, 0, kern::status::kUnsuccessful};
    }
    auto* bytes = static_cast<std::uint8_t*>(irp.systemBuffer);
    // The buffer holds max(in, out) bytes; what lies past the input is not the caller's and must
    // not go back to it.
    if (out > in) std::memset(bytes + in, 0, out - in);
    return {reinterpret_cast<LanIoctlRequest*>(bytes), in, out, kern::status::kSuccess};
}

// The versions whose requests the commands are served in.
inline bool servedVersion(std::uint32_t version) {
    return version == LAN_IOCTL_VERSION_1_2 || version == LAN_IOCTL_VERSION_2_0 || version == LAN_IOCTL_VERSION;
}

// Admits one command to `adapter` and runs it: the version, the adapter's DrvCmdMode, one command
// at a time (`claim` marks the adapter's command running and answers whether one already was),
// then the rights of the adapter and of the handle for commands that change the device or reach
// the PHY; `run` carries the command out. The command that claimed the adapter lets it go
// (`runningFlag`). The adapter mask is the dispatcher's, never an adapter's command.
template <class Adapter, class Claim, class Run>
void admitCommand(Adapter& adapter, ControlCall& call, std::uint32_t runningFlag, Claim claim, Run run) {
    LanIoctlRequest& request = call.request;
    if (!servedVersion(request.version)) {
        call.status(LAN_STATUS_BAD_VERSION);
        request.version = LAN_IOCTL_VERSION_1_2;
        return;
    }
    if (adapter.kw.drvCmdMode == LAN_DRV_CMD_NONE) {
        call.status(LAN_STATUS_NOT_ALLOWED);
        return;
    }
    if (claim()) {
        call.status(LAN_STATUS_BUSY);
        return;
    }
    const std::uint32_t command = request.command;
    if (command < LAN_CMD_COUNT && command != LAN_CMD_ADAPTER_MASK) {
        const LanCommandRule& rule = kLanCommandRules[command];
        const bool readOnly = adapter.kw.drvCmdMode == LAN_DRV_CMD_READ_ONLY || !call.writeAccess;
        if (rule.write && readOnly) {
            call.status(LAN_STATUS_NOT_ALLOWED);
        } else if (rule.phy && (adapter.kw.mdioDisable & LAN_MDIO_DISABLE_PHY_COMMANDS)) {
            call.status(LAN_STATUS_NOT_ALLOWED);
        } else {
            run();
        }
    }
    adapter.clearFlags(runningFlag);
}

// The cable test (command 27) on an adapter whose driver offers ReadPhyRegister,
// WritePhyRegister and ApplyLinkState: refused while `busy` (the link is negotiated, a reset is
// under way, the adapter initialises); else the link goes down for it (`linkDownFlag`, and stays
// marked down until the next link poll finds it up), the PHY's test runs, polled once a second
// for at most 10 reads, and its three result registers answer. `testRunningFlag` keeps a second
// test out meanwhile.
template <class Adapter>
void runCableTest(Adapter& adapter, ControlCall& call, bool busy, std::uint32_t testRunningFlag,
                  std::uint32_t linkDownFlag) {
    constexpr std::uint32_t kReads = 10;
    constexpr std::uint32_t kRunning = 0x8000;
    if (call.out < LAN_IOCTL_HEADER_SIZE + sizeof(LanCableTestResult)) return;
    if (busy) {
        call.status(LAN_STATUS_BUSY);
        return;
    }
    if (adapter.setFlags(testRunningFlag) & testRunningFlag) return;
    adapter.setFlags(linkDownFlag);
    ApplyLinkState(adapter);
    std::uint32_t value = 0;
    bool done = WritePhyRegister(adapter, LAN_CABLE_TEST_CONTROL, kRunning) == 0;
    for (std::uint32_t read = 1; done; ++read) {
        if (ReadPhyRegister(adapter, LAN_CABLE_TEST_CONTROL, &value) != 0 || ((value & kRunning) && read == kReads)) {
            done = false;
        } else if (!(value & kRunning)) {
            break;
        } else {
            kern::ndis::mSleep(1'000'000);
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
            call.answerData(static_cast<std::uint32_t>(LAN_IOCTL_HEADER_SIZE + sizeof(LanCableTestResult)));
        }
    }
    adapter.clearFlags(testRunningFlag);
}

// Commands 17 to 20 answer a property of the adapter's physical device: its location, driver
// key, object name (up to 256 bytes) or address (4 bytes). A property that cannot be read, or is
// longer, fails the request whole; one longer than the output fails the command.
inline void answerDeviceProperty(kern::DeviceObject* physicalDevice, ControlCall& call) {
    namespace nt = kern::status;
    const std::uint32_t command = call.request.command;
    const kern::DeviceProperty property = command == LAN_CMD_LOCATION     ? kern::DeviceProperty::LocationInformation
                                          : command == LAN_CMD_DRIVER_KEY ? kern::DeviceProperty::DriverKeyName
                                          : command == LAN_CMD_PDO_NAME
                                              ? kern::DeviceProperty::PhysicalDeviceObjectName
                                              : kern::DeviceProperty::Address;
    std::vector<std::uint8_t> value;
    const kern::NtStatus status = physicalDevice ? kern::getDeviceProperty(*physicalDevice, property, value)
                                                 : nt::kInvalidDeviceRequest;
    const std::uint32_t limit = command == LAN_CMD_ADDRESS ? 4 : 256;
    if (!kern::ntSuccess(status) || value.size() > limit) {
        call.failure = kern::ntSuccess(status) ? nt::kBufferTooSmall : status;
        return;
    }
    const auto size = static_cast<std::uint32_t>(value.size());
    if (call.out < LAN_IOCTL_HEADER_SIZE + size) return;
    std::memcpy(call.data(), value.data(), size);
    call.status(LAN_STATUS_SUCCESS);
    call.answerData(static_cast<std::uint32_t>(LAN_IOCTL_HEADER_SIZE) + size);
}

}  // namespace lan_driver
