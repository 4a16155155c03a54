/*
 * Puts simulated PCI Express network controllers on a kernel bus and serves what their drivers ask
 * of it. Starting the bus gives each controller an identity, addresses, a physical device and
 * registry keywords, then builds the driver stacks on top. A driver next has resources assigned,
 * maps registers and connects either its line or its messages; the controller's interrupt sink
 * carries signals back as queued contexts or direct handler calls. One state object, under a
 * recursive mutex, holds an entry per device, and most calls find their entry there. Entries must
 * outlive the sinks that refer to them, so teardown clears the sinks first.
 */
#include "kernel/pci/PciBus.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"
#include "kernel/Irp.h"
#include "kernel/Pnp.h"
#include "kernel/Power.h"
#include "kernel/Registry.h"
#include "kernel/Reset.h"
#include "kernel/usb/Dispatch.h"
#include "sim/InstanceId.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"

namespace kern {

namespace {

constexpr std::uint64_t kMemoryWindowBase = 0xF7000000;  // BARs are placed from here up
// Device 0 starts at 0xF7000000 and device 1 at 0xF7004000. A larger BAR or a fourth one needs a
// larger stride, or neighbours overlap.
constexpr std::uint64_t kMemoryPerDevice = 0x4000;        // BAR0 8 KB, BAR2 and BAR4 4 KB apart
constexpr std::uint32_t kFirstInterruptLine = sim::kPcieFirstInterruptLine;
// Rounds of a line's ISRs, one after another with the line still asserted, before the line
// counts as never quieting.
constexpr int kLineStormRounds = 100;
constexpr std::uint32_t kFirstLineVector = 0x50;
constexpr std::uint32_t kFirstMessageVector = 0x60;
constexpr std::uint64_t kMessageAddressBase = 0xFEE00000;
// Follows the rule that a vector's high four bits give its level, as 0x50 >> 4 is 5; messages from
// vector 0x60 up derive theirs the same way, so they rank above the lines.
constexpr std::uint8_t kLineIrql = 5;
// Bit 1 lets the device answer memory accesses, bit 2 lets it start transfers of its own.
constexpr std::uint16_t kCommandMemoryAndMaster = 0x0006;
// The power management capability's control and status word, and its bits.
constexpr std::uint32_t kPmcsr = sim::kPmCapability + 4;
constexpr std::uint32_t kPmcsrPowerState = 0x3;
constexpr std::uint32_t kPmcsrPmeEnable = 1u << 8;
constexpr std::uint32_t kPmcsrPmeStatus = 1u << 15;

// Patterns that use fewer than four numbers simply ignore the rest. Text beyond 95 characters is
// cut off without notice, so longer patterns need a larger buffer.
std::string hex(const char* pattern, unsigned a, unsigned b = 0, unsigned c = 0, unsigned d = 0) {
    char out[96];
    std::snprintf(out, sizeof out, pattern, a, b, c, d);
    return out;
}

// The processor `n` modulo their count among `processors`, as a mask.
std::uint64_t nthProcessor(std::uint64_t processors, std::size_t n) {
    // An empty mask would divide by zero here, so callers pass at least one processor. With mask
    // 1011 and n = 4, the count is 3 and n becomes 1.
    n %= static_cast<std::size_t>(std::popcount(processors));
    // Each step drops the lowest set bit: 1011 becomes 1010 while n falls to 0, and the lowest bit
    // left, 0010, is the answer.
    for (std::uint64_t rest = processors;; rest &= rest - 1) {
        if (n-- == 0) return rest & ~(rest - 1);
    }
}

// An empty mask gives 0 as well, the same answer as a mask with bit 0 set.
int lowestBit(std::uint64_t mask) {
    for (int i = 0; i < 64; ++i) {
        if (mask & (1ull << i)) return i;
    }
    return 0;
}

}  // namespace

// What the bus keeps per device beside the public identity.
struct PciEntry {
    PciDevice device;
    std::uint64_t memoryBase = 0;
    // Not unique: devices with the same number share the line, and their ISRs are tried in bus
    // order.
    std::uint32_t interruptLine = 0;
    AssignedResources assigned;
    std::vector<InterruptMessage> messages;  // assigned, in message order
    // Empty while no ISR is connected, which connectedTo reads as the line being masked for this
    // device.
    std::function<bool()> onLine;  // the connected ISR: true when it claims the interrupt
    bool lineRaised = false;       // the device asserted its line since its ISR last ran
    std::function<void(std::uint32_t)> onMessage;
    bool lineConnected = false;
    // Good for one wake: deliverPme takes it out before calling it, so whoever wants another must
    // arm again.
    std::function<void()> onWake;  // armed by whoever waits for wake on the device
    int pmes = 0;                  // PME messages the root port took from it
};

// Everything the bus remembers between calls. The mutex is recursive because public functions call
// each other with it held: releaseResources calls disconnectInterrupts, and ensurePciBus calls
// startPciBus.
struct PciBusState {
    std::recursive_mutex mutex;
    sim::PcieBus* bus = nullptr;
    DriverObject* driver = nullptr;
    std::vector<std::unique_ptr<PciEntry>> entries;
    // Counts up over all devices and is set back only when the bus stops or resets; releasing a
    // device's resources does not return its vectors.
    std::uint32_t nextMessageVector = kFirstMessageVector;
    std::set<std::uint32_t> linesQueued;  // lines whose interrupt context is queued or runs

    static PciBusState& get() {
        // Kernel state lives as long as the machine, to the end of the process: never destroyed,
        // so no exit-time destructor runs while devices still point into it.
        static PciBusState& instance = *new PciBusState;
        return instance;
    }

    // Matches by address, not by content, so a copy of a device is unknown here. Callers
    // dereference the result unchecked, since an unknown device ends in a bug check instead of a
    // null.
    PciEntry* entryOf(const PciDevice& device) {
        for (auto& e : entries) {
            if (&e->device == &device) return e.get();
        }
        bugCheck("a PCI device the bus does not know");
    }

    static void identify(PciEntry& e, sim::PcieController& controller, unsigned index) {
        const sim::PcieSpec& spec = controller.spec();
        const sim::PciAddress at = spec.at;
        PciDevice& d = e.device;
        d.controller_ = &controller;
        const std::string ids = hex("PCI\\VEN_%04X&DEV_%04X", sim::kPcieVendorId, spec.deviceId);
        const std::string subsys = hex("&SUBSYS_%04X%04X", spec.subsystemId, spec.subsystemVendorId);
        const std::string rev = hex("&REV_%02X", spec.revision);
        // Ordered from most to least specific, because driver matching prefers the earlier
        // identifiers: exact board and revision first, the bare network class last.
        d.hardwareIds_ = {ids + subsys + rev, ids + subsys, ids + rev, ids,
                          hex("PCI\\VEN_%04X&CC_020000", sim::kPcieVendorId), "PCI\\CC_020000", "PCI\\CC_0200"};
        // The tail packs the position as device times 8 plus function: device 3, function 1 gives
        // 25, written as 19 in hex. It keeps identical cards on one bus apart.
        d.instanceId_ = ids + subsys + rev + "\\4&" + sim::instanceIdHash(hex("PCI bus %u", at.bus)) + "&0&" +
                        hex("%02X", at.device * 8u + at.function);
        d.description_ = hex("QE%04X PCI Express Gigabit Ethernet Controller", spec.deviceId);
        d.location_ = hex("PCI bus %u, device %u, function %u", at.bus, at.device, at.function);
        // The device number sits in the high half and the function in the low half;
        // resourceRequirements takes them apart again.
        d.address_ = static_cast<std::uint32_t>(at.device) << 16 | at.function;
        d.busNumber_ = at.bus;
        // Needs the instance identifier built above, which is what the key is looked up by.
        d.driverKey_ = sim::machine().driverKeys().keyFor(guidText(kGuidDevClassNet, GuidCase::Lower), d.instanceId_);
        e.memoryBase = kMemoryWindowBase + kMemoryPerDevice * index;
        // Zero in the description means no wish, so the device gets a line of its own counted from
        // the first; naming a number lets several devices share one.
        e.interruptLine = spec.interruptLine ? spec.interruptLine : kFirstInterruptLine + index;
    }

    // Separate from identify because the node is built from the identity, so the physical device
    // and its node exist only afterwards.
    static void place(PciEntry& e, DeviceObject& pdo, DevInst node) {
        e.device.pdo_ = &pdo;
        e.device.devInst_ = node;
    }
};

namespace {

using usb::completeWith;

PciBusState& state() { return PciBusState::get(); }

// Lays the value out lowest byte first, as configuration space has it, whatever the byte order of
// the host.
void writeConfig32(sim::PcieController& c, std::uint32_t offset, std::uint32_t value) {
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    c.configWrite(offset, bytes);
}

std::uint32_t readConfig32(sim::PcieController& c, std::uint32_t offset) {
    // Bytes the controller leaves unwritten read as all ones, which is what a real bus returns for
    // a device that does not answer.
    std::uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    c.configRead(offset, bytes);
    // The top byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or more
    // would be shifted into the sign bit.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Enumeration: the BARs get their addresses, the line its number, and memory decoding and bus
// mastering are turned on, as the firmware and the bus driver leave a device before its driver
// starts.
void configure(PciEntry& e) {
    sim::PcieController& c = e.device.controller();
    const std::uint64_t bars[] = {e.memoryBase, e.memoryBase + 0x2000, e.memoryBase + 0x3000};
    // The three BARs are 64 bits wide, so each takes two registers: low halves at 0x10, 0x18 and
    // 0x20, high halves four bytes further. Resource assignment and mapping later ask the
    // controller for these addresses, so this has to come first.
    for (int i = 0; i < 3; ++i) {
        writeConfig32(c, 0x10 + 8 * i, static_cast<std::uint32_t>(bars[i]));
        writeConfig32(c, 0x14 + 8 * i, static_cast<std::uint32_t>(bars[i] >> 32));
    }
    // Only the low byte is the line number; the interrupt pin and the other bytes of the register
    // are written back as they were.
    writeConfig32(c, 0x3C, (readConfig32(c, 0x3C) & ~0xFFu) | e.interruptLine);
    // The upper half of this register is the status word, whose bits clear when written as 1.
    // Masking it to zero leaves recorded status alone.
    writeConfig32(c, 0x04, (readConfig32(c, 0x04) & 0xFFFF) | kCommandMemoryAndMaster);
}

// The description's keyword values in the device's driver key, where its driver reads them.
void writeKeywords(const PciEntry& e) {
    const std::string key = e.device.driverKeyPath();
    createRegistryKey(key);
    for (const sim::KeywordValue& k : e.device.controller().spec().keywords) {
        // A keyword may be of several types; the visit turns whichever it holds into the matching
        // registry value. A value that can't be stored is fatal, as the driver would otherwise run
        // with another setting than the one described.
        RegistryValue value = std::visit([](const auto& v) { return RegistryValue(v); }, k.value);
        if (!setRegistryValue(key, k.name, value)) bugCheck("the PCI bus could not store keyword " + k.name);
    }
}

// The root port's side of a PME message: the device's PME status and enable are cleared and the
// armed listener, if any, is told, in a DPC of the bus.
void deliverPme(PciEntry& e) {
    // Captures the address of the entry, not a reference into the list, and compares that address
    // with the living entries before it reads through it.
    queueContext(ContextKind::Dpc, "PME " + e.device.instanceId(), [entry = &e] {
        std::function<void()> onWake;
        {
            PciBusState& b = state();
            std::lock_guard lock(b.mutex);
            // The bus may have stopped before its DPC ran.
            if (std::ranges::none_of(b.entries, [&](const auto& e) { return e.get() == entry; })) return;
            sim::PcieController& c = entry->device.controller();
            // Writing 1 to the status bit clears it, and the enable bit goes to 0 in the same
            // write, so the device sends no further PME until someone arms it.
            writeConfig32(c, kPmcsr, (readConfig32(c, kPmcsr) & ~kPmcsrPmeEnable) | kPmcsrPmeStatus);
            // Taken out under the lock but called after it is released, so the listener can arm
            // again and find the slot empty.
            onWake = std::exchange(entry->onWake, {});
        }
        if (onWake) onWake();
    });
}

// The ISRs connected to `line`, in bus order.
std::vector<PciEntry*> connectedTo(std::uint32_t line) {
    std::vector<PciEntry*> connected;
    for (auto& e : state().entries) {
        if (e->interruptLine == line && e->onLine) connected.push_back(e.get());
    }
    return connected;
}

// Doubles as the level test: an empty text means the line is quiet. It counts a device that holds
// the line even when no ISR is connected for it.
std::string whoAsserts(std::uint32_t line) {
    std::string names;
    for (auto& e : state().entries) {
        if (e->interruptLine != line || !e->device.controller().lineAsserted()) continue;
        names += (names.empty() ? "" : ", ") + e->device.physicalDevice().name + " (" + e->device.location() + ")";
    }
    return names;
}

// A line interrupt was delivered: the ISRs connected to the line run, in bus order, until one
// claims it. The line is level-triggered: while a device still holds it asserted, the ISRs run
// again.
void serviceLine(std::uint32_t line) {
    const std::string number = std::to_string(line);
    for (int round = 0;; ++round) {
        // Looked up anew each round, since an ISR of the round before may have connected or
        // disconnected a handler. With none left the line counts as masked and the loop ends.
        const std::vector<PciEntry*> connected = connectedTo(line);
        if (connected.empty()) break;
        // Rounds 0 to 99 have run by now, each leaving the line asserted, so the machine stops
        // with the culprits named instead of hanging.
        if (round == kLineStormRounds) {
            bugCheck("interrupt line " + number + " never quiets: " + whoAsserts(line) + " keeps it asserted");
        }
        for (PciEntry* e : connected) {
            // A pulse the device already took back still was its interrupt.
            const bool raised = e->lineRaised || e->device.controller().lineAsserted();
            // Cleared before the ISR runs, so an assertion made during the ISR is remembered for
            // the next round.
            e->lineRaised = false;
            // An ISR that declines passes the turn to the next device on the line; the first to
            // claim ends the round, and others still asserting are reached in later rounds.
            if (!e->onLine()) continue;
            if (!raised) {
                bugCheck("the ISR of " + e->device.physicalDevice().name + " claimed an interrupt on line " + number +
                         " that its device did not raise");
            }
            break;
        }
        if (whoAsserts(line).empty()) break;
    }
    // From here on a new assertion queues a context again. Left in the set, the line would stay
    // silent for good.
    state().linesQueued.erase(line);
}

// The device asserted its line: unless the line's interrupt context is queued or runs already
// (which sees the line's level), one is queued. A line without a connected ISR is masked.
void lineAsserted(std::uint32_t line) {
    PciBusState& b = state();
    // The insert both tests and marks: it fails when the line is already in the set, so ten
    // assertions before the context runs still queue one.
    if (connectedTo(line).empty() || !b.linesQueued.insert(line).second) return;
    queueContext(ContextKind::Interrupt, "line " + std::to_string(line) + " interrupt", [line] { serviceLine(line); });
}

// The callbacks hold a reference to the entry. It stays valid while the list grows, because each
// entry has its own allocation, but the sink has to be replaced before the entry is destroyed.
void connectSink(PciEntry& e) {
    e.device.controller().setInterruptSink({
        .line =
            [&e](bool asserted) {
                if (!asserted) return;
                // Remembered apart from the level, because a device may drop the line again before
                // the queued context looks at it. Falling edges are ignored.
                e.lineRaised = true;
                lineAsserted(e.interruptLine);
            },
        .message =
            [&e](std::uint64_t address, std::uint32_t data) {
                if (!e.onMessage) return;
                // Turns what the device wrote back into a message number. Address and data must
                // both match an assigned message; anything else is dropped, as is every message
                // while no handler is connected.
                for (std::uint32_t i = 0; i < e.messages.size(); ++i) {
                    if (e.messages[i].address == address && e.messages[i].data == data) return e.onMessage(i);
                }
            },
        .pme =
            [&e] {
                ++e.pmes;
                deliverPme(e);
            },
    });
}

// Succeeds for every plug and play request, as the bus does its own bookkeeping in the start and
// stop functions and not here.
NtStatus dispatchPnp(DeviceObject&, Irp& irp) { return completeWith(irp, status::kSuccess); }
NtStatus refuse(DeviceObject&, Irp& irp) { return completeWith(irp, status::kInvalidDeviceRequest); }

// Power requests to a device of the bus: a device set-power moves it; a wait-wake arms PME and is
// held until the PME reaches the host (or the request is cancelled); the rest succeed.
NtStatus dispatchPower(DeviceObject& physicalDevice, Irp& irp) {
    // Also fetches the request's parameters: only the minor function and, for a set-power, the
    // power fields are looked at.
    const IoStackLocation& location = irp.currentStackLocation();
    PciDevice* device = pciDeviceOf(physicalDevice);
    if (!device) return completeWith(irp, status::kNoSuchDevice);
    switch (location.minorFunction) {
        case kIrpMnWaitWake: {
            // A listener left by a cancelled request is dropped first; one held now is the same.
            disarmPciWake(*device);
            const NtStatus armed = armPciWake(*device, [pdo = &physicalDevice] { pmeReachedHost(*pdo); });
            if (armed != status::kSuccess) return completeWith(irp, armed);
            return holdWaitWake(physicalDevice, irp);
        }
        case kIrpMnSetPower: {
            const PowerParameters p = powerParameters(location);
            // A system power state does not move the device by itself; the hardware follows only a
            // device power request.
            if (p.type != PowerStateType::Device) return completeWith(irp, status::kSuccess);
            return completeWith(irp, setPciDevicePowerState(*device, static_cast<DevicePowerState>(p.state)));
        }
        default: return completeWith(irp, status::kSuccess);
    }
}

NtStatus busEntry(DriverObject& driver, std::string_view) {
    // Both refusing handlers answer with an invalid request, so the bus devices accept plug and
    // play and power requests but none of the other kinds set here.
    usb::setDispatch(driver, refuse, refuse, dispatchPnp);
    driver.majorFunction[kIrpMjPower] = dispatchPower;
    return status::kSuccess;
}

void startStack(PciEntry& e) {
    // The device still has its physical device, node and keywords; it just gets no driver stack.
    if (!driverImageRegistered(kPcieEthernetService)) return;  // no driver for it on this machine
    PciDevice& d = e.device;
    PnpDevice device{.hardwareIds = d.hardwareIds(),
                     .deviceClass = kGuidDevClassNet,
                     .addFunctionDevice = [](DeviceObject& pdo) { return addServiceDevice(kPcieEthernetService, pdo); },
                     .location = d.location(),
                     .address = d.address(),
                     .driverKey = d.driverKey(),
                     .instanceId = d.instanceId(),
                     .service = std::string(kPcieEthernetService)};
    startDeviceStack(d.physicalDevice(), std::move(device));
}

}  // namespace

std::string PciDevice::driverKeyPath() const {
    return std::string(kMachineSystemKey) + "\\Control\\Class\\" + driverKey_;
}

// Brings the bus up in two passes: every controller first becomes a complete entry, then the
// stacks start. A driver may ask the bus about its device as soon as it starts, so its entry must
// already be in the list.
NtStatus startPciBus(sim::PcieBus& bus) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    if (b.bus) bugCheck("a second PCI bus was started");
    NtStatus s = status::kSuccess;
    // A driver object left from an earlier start is used again. If loading fails, the load's own
    // status is returned and the bus stays unstarted, so a later call may try once more.
    b.driver = findDriver("pci");
    if (!b.driver) b.driver = loadDriver("pci", busEntry, s);
    if (!b.driver) return s;
    b.bus = &bus;
    unsigned index = 0;
    for (const auto& controller : bus.controllers()) {
        auto e = std::make_unique<PciEntry>();
        PciBusState::identify(*e, *controller, index);
        DeviceObject* pdo = nullptr;
        const std::string name = hex("\\Device\\NTPNP_PCI%04u", index + 1);
        if (!ntSuccess(createDevice(*b.driver, 0, name, kFileDeviceBusExtender, 0, pdo))) {
            bugCheck("the PCI bus could not create the device " + name);
        }
        pdo->flags &= ~kDoDeviceInitializing;
        PciBusState::place(*e, *pdo,
                           addDeviceNode(rootDeviceNode(),
                                         {e->device.instanceId(), e->device.description(), e->device.driverKey(),
                                          DevicePowerState::D0},
                                         pdo));
        // Addresses, keywords and sink are all in place before the entry joins the list, so no
        // stack meets a half-prepared device.
        configure(*e);
        writeKeywords(*e);
        connectSink(*e);
        b.entries.push_back(std::move(e));
        ++index;
    }
    for (auto& e : b.entries) startStack(*e);
    return status::kSuccess;
}

// Takes each device down from the top: its stack goes first, while registers and entry still exist
// for the driver's own cleanup, then interrupts and sink, then the node, and last the physical
// device the earlier steps refer to. Does nothing when the bus is not running.
void stopPciBus() {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    if (!b.bus) return;
    for (auto& e : b.entries) {
        removeDeviceStack(e->device.physicalDevice());
        disconnectInterrupts(e->device);
        e->device.controller().setInterruptSink({});
        removeDeviceNode(e->device.deviceNode());
        deleteDevice(e->device.physicalDevice());
    }
    b.entries.clear();
    b.bus = nullptr;
    b.nextMessageVector = kFirstMessageVector;
}

void surpriseRemovePciDevice(PciDevice& device) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    // Marked gone before the stack is told, so the driver's removal path already runs against
    // hardware that has left. The entry stays in the list until the bus stops.
    device.controller().setGone(true);
    surpriseRemoveDeviceStack(device.physicalDevice());
}

void ensurePciBus() {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    if (!b.bus) startPciBus(sim::machine().pcie());
}

void resetPciBus() {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    // The devices go with the object manager; the controllers may outlive the kernel.
    for (auto& e : b.entries) e->device.controller().setInterruptSink({});
    // Destroys the entries without removing stacks, nodes or physical devices, unlike stopPciBus.
    // The pointers pciDevices handed out end here too.
    b.entries.clear();
    b.bus = nullptr;
    b.driver = nullptr;
    b.nextMessageVector = kFirstMessageVector;
    // A line still marked would look queued, and lineAsserted would never queue a context for it
    // again.
    b.linesQueued.clear();
}

std::vector<PciDevice*> pciDevices() {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    std::vector<PciDevice*> devices;
    for (auto& e : b.entries) devices.push_back(&e->device);
    return devices;
}

// Null for a physical device that isn't on this bus, where entryOf would stop the machine;
// dispatchPower relies on that to fail the request.
PciDevice* pciDeviceOf(const DeviceObject& physicalDevice) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    for (auto& e : b.entries) {
        if (&e->device.physicalDevice() == &physicalDevice) return &e->device;
    }
    return nullptr;
}

std::uint32_t readBusData(PciDevice& device, std::uint32_t offset, std::span<std::uint8_t> out) {
    return static_cast<std::uint32_t>(device.controller().configRead(offset, out));
}

std::uint32_t writeBusData(PciDevice& device, std::uint32_t offset, std::span<const std::uint8_t> data) {
    return static_cast<std::uint32_t>(device.controller().configWrite(offset, data));
}

ResourceRequirements resourceRequirements(const PciDevice& device) {
    const sim::PcieController& c = device.controller();
    ResourceRequirements r;
    r.busNumber = device.busNumber();
    // The slot format wants the device in the low five bits and the function in the three above:
    // device 3, function 1 gives 3 + 32 = 35.
    r.slotNumber = (device.address() >> 16) | (device.address() & 0x7) << 5;
    ResourceList list;
    for (sim::PcieBar bar : sim::kPcieBars) {
        list.push_back({.type = ResourceType::Memory,
                        .flags = kMemoryReadWrite,
                        .length = c.barSize(bar),
                        .alignment = c.barSize(bar),
                        .maximumAddress = ~0ull});
    }
    list.push_back({.type = ResourceType::Interrupt,
                    .shareDisposition = kShareShared,
                    .flags = kInterruptLevelSensitive,
                    .minimumVector = 0,
                    .maximumVector = 0xFF});
    // One request per table entry, on top of the line. A driver may trim this list before
    // assignment, and a device without MSI-X asks for the line alone.
    for (unsigned i = 0; i < c.spec().msixEntries; ++i) {
        list.push_back({.type = ResourceType::Interrupt,
                        .flags = kInterruptLatched | kInterruptMessage,
                        .minimumVector = kInterruptMessageToken,
                        .maximumVector = kInterruptMessageToken});
    }
    r.alternatives.push_back(std::move(list));
    return r;
}

// Tries the alternatives in order and commits the first that fits entirely. Everything is gathered
// in locals, so an alternative that fails halfway uses up no vectors and leaves the earlier
// assignment as it was.
NtStatus assignResources(PciDevice& device, const ResourceRequirements& requirements,
                         std::uint64_t activeProcessors, AssignedResources& assigned) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    PciEntry& e = *b.entryOf(device);
    sim::PcieController& c = device.controller();
    if (activeProcessors == 0) activeProcessors = 1;
    for (const ResourceList& list : requirements.alternatives) {
        AssignedResources out;
        std::vector<InterruptMessage> messages;
        std::vector<sim::PcieBar> freeBars(std::begin(sim::kPcieBars), std::end(sim::kPcieBars));
        bool line = false, fits = true;
        std::uint32_t vector = b.nextMessageVector;
        for (const ResourceRequirement& r : list) {
            AssignedResource raw{.type = r.type, .shareDisposition = r.shareDisposition, .flags = r.flags};
            if (r.type == ResourceType::Memory) {
                // BARs already have their addresses, so a memory request is met by finding one of
                // exactly its size. Two requests of 4 KB get the two 4 KB BARs in turn, because
                // each match leaves the free list.
                auto bar = std::ranges::find_if(freeBars, [&](sim::PcieBar bar) { return c.barSize(bar) == r.length; });
                if (bar == freeBars.end()) {
                    fits = false;
                    break;
                }
                raw.start = c.barAddress(*bar);
                raw.length = r.length;
                freeBars.erase(bar);
                out.raw.push_back(raw);
                out.translated.push_back(raw);
            } else if (r.type == ResourceType::Interrupt && !(r.flags & kInterruptMessage)) {
                // A further line request is passed over without failing the list, so it gets no
                // descriptor in the result.
                if (line) continue;  // one line per device
                line = true;
                raw.level = raw.vector = e.interruptLine;
                raw.affinity = activeProcessors;
                AssignedResource translated = raw;
                translated.level = kLineIrql;
                // The first line gets vector 0x50, the next 0x51. The raw descriptor keeps the
                // line number, the translated one has the vector and level the processor sees.
                translated.vector = kFirstLineVector + (e.interruptLine - kFirstInterruptLine);
                out.raw.push_back(raw);
                out.translated.push_back(translated);
            } else if (r.type == ResourceType::Interrupt) {
                if (c.spec().msixEntries == 0) continue;  // the device cannot send messages
                // Message i of the machine's choosing goes to one processor, i modulo their
                // count, so that each queue's message has a processor of its own.
                std::uint64_t targets = nthProcessor(activeProcessors, messages.size());
                // Processors that aren't active are dropped from the wish; if none remain, the
                // message keeps the one chosen by its number.
                if (r.affinityPolicy == kIrqPolicySpecifiedProcessors && (r.targetedProcessors & activeProcessors)) {
                    targets = r.targetedProcessors & activeProcessors;
                } else if (r.affinityPolicy == kIrqPolicyAllProcessorsInMachine) {
                    targets = activeProcessors;
                }
                // Bits 12 and up of the address name the target processor: processor 2 gives
                // 0xFEE02000. With several targets the address names the lowest, while the
                // affinity keeps the whole mask. The vector doubles as data, so it also tells the
                // device's messages apart.
                const InterruptMessage m{.address = kMessageAddressBase | static_cast<std::uint64_t>(lowestBit(targets)) << 12,
                                         .data = vector,
                                         .vector = vector,
                                         .irql = static_cast<std::uint8_t>(vector >> 4),
                                         .targetProcessors = targets};
                ++vector;
                raw.vector = m.data;
                raw.messageCount = 1;
                raw.affinity = targets;
                AssignedResource translated = raw;
                translated.level = m.irql;
                translated.vector = m.vector;
                out.raw.push_back(raw);
                out.translated.push_back(translated);
                messages.push_back(m);
            } else {
                fits = false;
                break;
            }
        }
        if (!fits) continue;
        // Only now are the vectors used up. A device that took 0x60 to 0x63 leaves 0x64 for the
        // next.
        b.nextMessageVector = vector;
        e.assigned = out;
        e.messages = std::move(messages);
        assigned = std::move(out);
        return status::kSuccess;
    }
    return status::kInsufficientResources;
}

// Returns a reference into the entry: it changes with the next assignment or release and ends with
// the entry, so keep a copy to hold the values.
const AssignedResources& assignedResources(const PciDevice& device) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    return b.entryOf(device)->assigned;
}

void releaseResources(PciDevice& device) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    // Interrupts go first, so the device stops sending messages before their list is emptied.
    disconnectInterrupts(device);
    PciEntry& e = *b.entryOf(device);
    e.assigned = {};
    e.messages.clear();
}

bool MappedRegisters::contains(std::uint64_t offset, std::uint64_t size) const {
    // Subtracts instead of adding, so a huge offset can't wrap past the check. With length 0x100,
    // four bytes at 0xFC fit exactly and at 0x100 do not.
    return offset <= length_ && size <= length_ - offset;
}

std::uint32_t MappedRegisters::read32(std::uint32_t offset) const {
    // A null controller means nothing was mapped. Registers are reached only as whole aligned
    // words, so an offset such as 6 stops the machine even inside the range.
    if (!controller_ || !contains(offset, 4) || offset % 4) bugCheck("a register read outside its mapping");
    return controller_->memoryRead32(start_ + offset);
}

void MappedRegisters::write32(std::uint32_t offset, std::uint32_t value) const {
    if (!controller_ || !contains(offset, 4) || offset % 4) bugCheck("a register write outside its mapping");
    controller_->memoryWrite32(start_ + offset, value);
}

NtStatus mapIoSpace(std::uint64_t physicalAddress, std::uint32_t length, MappedRegisters& mapping) {
    if (length == 0) return status::kInvalidParameter;
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    for (auto& e : b.entries) {
        sim::PcieController& c = e->device.controller();
        const bool insideOneBar = std::ranges::any_of(sim::kPcieBars, [&](sim::PcieBar bar) {
                const std::uint64_t base = c.barAddress(bar);
                // The first test keeps the subtraction from wrapping. The range has to lie in one
                // BAR: 0x1000 bytes from the start of a 4 KB BAR pass, but from 0x10 onward the
                // end is 0x1010 and they don't, even if another BAR follows directly.
                return physicalAddress >= base && physicalAddress - base + length <= c.barSize(bar);
            });
        // The controller must also be answering at that address, not merely have a BAR there. On
        // failure the caller's mapping is left untouched.
        if (insideOneBar && c.decodes(physicalAddress)) {
            mapping.controller_ = &c;
            mapping.start_ = physicalAddress;
            mapping.length_ = length;
            return status::kSuccess;
        }
    }
    return status::kUnsuccessful;
}

NtStatus connectLineInterrupt(PciDevice& device, std::function<bool()> isr) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    PciEntry& e = *b.entryOf(device);
    const bool hasLine = std::ranges::any_of(e.assigned.raw, [](const AssignedResource& r) {
        return r.type == ResourceType::Interrupt && !(r.flags & kInterruptMessage);
    });
    // A device uses either its line or its messages, never both, and one handler at a time;
    // disconnectInterrupts has to come between two connections.
    if (!hasLine || e.lineConnected || e.onMessage) return status::kInvalidDeviceState;
    e.onLine = std::move(isr);
    e.lineConnected = true;
    return status::kSuccess;
}

NtStatus connectMessageInterrupts(PciDevice& device, std::function<void(std::uint32_t)> onMessage,
                                  std::vector<InterruptMessage>& messages) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    PciEntry& e = *b.entryOf(device);
    sim::PcieController& c = device.controller();
    const unsigned entries = c.spec().msixEntries;
    if (e.messages.empty() || entries == 0) return status::kNotSupported;
    if (e.lineConnected || e.onMessage) return status::kInvalidDeviceState;
    // Set before messages are enabled, since one sent at once would find no handler in the sink
    // and be lost.
    e.onMessage = std::move(onMessage);
    for (std::uint32_t entry = 0; entry < entries; ++entry) {
        // Entries beyond the assigned messages share message 0, so the device can use any entry:
        // with four entries and two messages they point to 0, 1, 0, 0.
        setMsixTableEntry(device, entry, entry < e.messages.size() ? entry : 0);
        maskMsixTableEntry(device, entry, false);
    }
    const std::uint32_t control = readConfig32(c, sim::kMsixCapability);
    // Bit 31 enables MSI-X and bit 30 masks the whole function. The table is filled first, so the
    // device never sends with an old address or data.
    writeConfig32(c, sim::kMsixCapability, (control & ~0x40000000u) | 0x80000000u);
    messages = e.messages;
    return status::kSuccess;
}

void disconnectInterrupts(PciDevice& device) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    PciEntry& e = *b.entryOf(device);
    // The hardware is touched only if messages were connected, so calling this with nothing
    // connected changes nothing. The assignment stays, and a handler can be connected again.
    if (e.onMessage) {
        sim::PcieController& c = device.controller();
        writeConfig32(c, sim::kMsixCapability, readConfig32(c, sim::kMsixCapability) & ~0x80000000u);
    }
    e.onLine = {};
    e.onMessage = {};
    e.lineConnected = false;
}

bool lineInterruptAsserted(const PciDevice& device) { return device.controller().lineAsserted(); }

// Writes the state to the device, then records it on the device node. The parameter hides the
// function state() in here.
NtStatus setPciDevicePowerState(PciDevice& device, DevicePowerState state) {
    // The bus moves devices only between full power and D3; D1 and D2 are refused before anything
    // is written.
    if (state != DevicePowerState::D0 && state != DevicePowerState::D3) return status::kInvalidParameter;
    sim::PcieController& c = device.controller();
    const std::uint32_t pmcsr = readConfig32(c, kPmcsr) & ~kPmcsrPmeStatus;  // a 1 would clear it
    writeConfig32(c, kPmcsr, (pmcsr & ~kPmcsrPowerState) | (state == DevicePowerState::D3 ? 3u : 0u));
    setPowerState(device.deviceNode(), state);
    return status::kSuccess;
}

// Counts when the PME arrives, before the DPC runs, so it can be ahead of the listener and
// includes PMEs nobody was armed for.
int pciPmeCount(const PciDevice& device) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    return b.entryOf(device)->pmes;
}

NtStatus armPciWake(PciDevice& device, std::function<void()> onWake) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    PciEntry& e = *b.entryOf(device);
    if (device.controller().spec().pmeSupport == 0) return status::kNotSupported;
    // One listener at a time; a second is refused rather than replacing the first, which is why
    // dispatchPower disarms before it arms.
    if (e.onWake) return status::kInvalidDeviceState;
    e.onWake = std::move(onWake);
    sim::PcieController& c = device.controller();
    // One write clears an old PME status and enables new ones: from a register of 0 it writes
    // 0x8100.
    writeConfig32(c, kPmcsr, readConfig32(c, kPmcsr) | kPmcsrPmeStatus | kPmcsrPmeEnable);
    return status::kSuccess;
}

void disarmPciWake(PciDevice& device) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    PciEntry& e = *b.entryOf(device);
    // Without a listener the register is left alone. A PME already queued finds the slot empty
    // afterwards and calls nobody.
    if (!e.onWake) return;
    e.onWake = {};
    sim::PcieController& c = device.controller();
    // The status bit is written as 0, which does not clear it; the next arming does.
    writeConfig32(c, kPmcsr, readConfig32(c, kPmcsr) & ~(kPmcsrPmeEnable | kPmcsrPmeStatus));
}

NtStatus setMsixTableEntry(PciDevice& device, std::uint32_t entry, std::uint32_t message) {
    PciBusState& b = state();
    std::lock_guard lock(b.mutex);
    PciEntry& e = *b.entryOf(device);
    sim::PcieController& c = device.controller();
    if (entry >= c.spec().msixEntries || message >= e.messages.size()) return status::kInvalidParameter;
    // A table entry takes 16 bytes, so entry 3 starts at 48: address low, address high, data, then
    // the control word. That last word is left alone here, so the entry stays masked or unmasked
    // as it was.
    const std::uint64_t at = c.barAddress(sim::PcieBar::MsixTable) + 16ull * entry;
    const InterruptMessage& m = e.messages[message];
    c.memoryWrite32(at, static_cast<std::uint32_t>(m.address));
    c.memoryWrite32(at + 4, static_cast<std::uint32_t>(m.address >> 32));
    c.memoryWrite32(at + 8, m.data);
    return status::kSuccess;
}

NtStatus maskMsixTableEntry(PciDevice& device, std::uint32_t entry, bool masked) {
    sim::PcieController& c = device.controller();
    if (entry >= c.spec().msixEntries) return status::kInvalidParameter;
    const std::uint64_t control = c.barAddress(sim::PcieBar::MsixTable) + 16ull * entry + 12;
    // Bit 0 of the control word is the mask; the other bits are read first and written back
    // unchanged.
    c.memoryWrite32(control, (c.memoryRead32(control) & ~1u) | (masked ? 1u : 0u));
    return status::kSuccess;
}

}  // namespace kern
