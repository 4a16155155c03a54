#pragma once
// The PCI bus stand-in: the machine's PCIe Ethernet controllers (sim/pcie) as device objects and
// device nodes, their resources, their configuration space and their interrupts.
//
// Each controller gets a physical device object of the bus ("\Device\NTPNP_PCI0001", ...) and a
// device node of the Net class below the PCI root node, with its instance ID, description,
// location ("PCI bus 1, device 0, function 0"), address (device << 16 | function) and driver key
// (the machine's next Net class key "{4d36e972-...}\NNNN", sim/DriverKeys.h), which holds the
// description's keyword values. The function driver is the service "QE1677": when the machine holds its driver
// image (registerDriverImage), the plug and play manager builds the stack on the physical device
// object; without one the device stays without a driver.
//
// Resources. The bus states its requirements: the three memory BARs (8 KB, 256 bytes, 256
// bytes), one line interrupt and one message interrupt per MSI-X entry. Whoever drives the start
// (the NDIS stand-in) lets the function driver filter them and has them assigned: memory at the
// addresses the BARs were given at enumeration, the line interrupt, and the message descriptors
// the filtered list still holds, each targeted as its descriptor asks.
//
// Register access goes through accessors into the device model (MappedRegisters), never through a
// pointer, so the device sees every read and write.
//
// Power and wake. The bus moves a device between D0 and D3hot through its power management
// capability. Wake is one listener per device: whoever waits for wake on it (NDIS, while it holds
// a wait-wake request for the adapter) arms it with armPciWake, which enables PME. A PME message
// from the device is the root port's business: in a DPC of its own the bus clears the device's
// PME status and PME enable, as the bus driver does before it completes a wait-wake request, and
// calls the listener once. A PME nobody waits for is cleared the same way and goes no further.
// The device's physical device object takes power requests: a device set-power moves it, a
// wait-wake arms wake with a listener that completes it (kern::pmeReachedHost) and is held
// (kern::holdWaitWake) until then. So a PME reaches the power manager: the bus counts it, clears
// PME status and completes the wait-wake request, and the device's power policy owner (NDIS, for
// a network adapter) has the device brought back to D0 through its stack.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Device.h"
#include "kernel/Guid.h"
#include "kernel/Status.h"
#include "kernel/usb/DeviceTree.h"

namespace sim {
class PcieBus;
class PcieController;
}

namespace kern {

// The service of the PCIe Ethernet function driver.
constexpr std::string_view kPcieEthernetService = "QE1677";

// ---- resource descriptions (the fields of the system's resource descriptors)

enum class ResourceType : std::uint8_t { Port = 1, Interrupt = 2, Memory = 3 };

// Share dispositions.
constexpr std::uint8_t kShareDeviceExclusive = 1;
constexpr std::uint8_t kShareShared = 3;
// Interrupt flags.
constexpr std::uint16_t kInterruptLevelSensitive = 0x0;
constexpr std::uint16_t kInterruptLatched = 0x1;
constexpr std::uint16_t kInterruptMessage = 0x2;
// Memory flags.
constexpr std::uint16_t kMemoryReadWrite = 0x0;
// The minimum vector of a message descriptor the bus may place anywhere.
constexpr std::uint32_t kInterruptMessageToken = 0xFFFFFFFE;
// Interrupt affinity policies.
constexpr std::uint16_t kIrqPolicyMachineDefault = 0;
constexpr std::uint16_t kIrqPolicyAllProcessorsInMachine = 2;
constexpr std::uint16_t kIrqPolicySpecifiedProcessors = 4;

// One resource a device asks for (a requirement descriptor).
struct ResourceRequirement {
    ResourceType type = ResourceType::Memory;
    std::uint8_t option = 0;
    std::uint8_t shareDisposition = kShareDeviceExclusive;
    std::uint16_t flags = 0;
    // Memory and ports.
    std::uint32_t length = 0;
    std::uint32_t alignment = 0;
    std::uint64_t minimumAddress = 0;
    std::uint64_t maximumAddress = 0;
    // Interrupts.
    std::uint32_t minimumVector = 0;
    std::uint32_t maximumVector = 0;
    std::uint16_t affinityPolicy = kIrqPolicyMachineDefault;
    std::uint16_t group = 0;
    std::uint32_t priorityPolicy = 0;
    std::uint64_t targetedProcessors = 0;
};

// One alternative: the resources the device could work with together.
using ResourceList = std::vector<ResourceRequirement>;

struct ResourceRequirements {
    std::uint32_t interfaceType = 5;  // PCI
    std::uint32_t busNumber = 0;
    std::uint32_t slotNumber = 0;     // device << 0 | function << 5, as the bus numbers slots
    std::vector<ResourceList> alternatives;
};

// One resource a device was given (a partial resource descriptor).
struct AssignedResource {
    ResourceType type = ResourceType::Memory;
    std::uint8_t shareDisposition = kShareDeviceExclusive;
    std::uint16_t flags = 0;
    // Memory and ports.
    std::uint64_t start = 0;
    std::uint32_t length = 0;
    // Interrupts: a line's level and vector; a message's vector (raw: its message data) and the
    // processors it is delivered to.
    std::uint32_t level = 0;
    std::uint32_t vector = 0;
    std::uint64_t affinity = 0;
    std::uint16_t group = 0;
    std::uint16_t messageCount = 0;  // raw message descriptors: 1
};

struct AssignedResources {
    std::vector<AssignedResource> raw;
    std::vector<AssignedResource> translated;
};

// One message the device may signal, as the system describes it to the driver.
struct InterruptMessage {
    std::uint64_t address = 0;  // where the device writes
    std::uint32_t data = 0;     // what it writes
    std::uint32_t vector = 0;
    std::uint8_t irql = 0;
    std::uint64_t targetProcessors = 0;
};

// ---- the devices

class PciDevice {
public:
    const std::string& instanceId() const { return instanceId_; }
    const std::string& description() const { return description_; }
    const std::string& location() const { return location_; }      // "PCI bus 1, device 0, function 0"
    std::uint32_t address() const { return address_; }            // device << 16 | function
    std::uint32_t busNumber() const { return busNumber_; }
    const std::string& driverKey() const { return driverKey_; }    // "{4d36e972-...}\0000"
    std::string driverKeyPath() const;                             // its registry key
    const std::vector<std::string>& hardwareIds() const { return hardwareIds_; }
    DeviceObject& physicalDevice() const { return *pdo_; }         // its name is the PDO name
    DevInst deviceNode() const { return devInst_; }
    sim::PcieController& controller() const { return *controller_; }

private:
    friend struct PciBusState;
    std::string instanceId_, description_, location_, driverKey_;
    std::vector<std::string> hardwareIds_;
    std::uint32_t address_ = 0;
    std::uint32_t busNumber_ = 0;
    DeviceObject* pdo_ = nullptr;
    DevInst devInst_ = 0;
    sim::PcieController* controller_ = nullptr;
};

// Builds the devices of `bus` and starts the stacks that have a driver. One bus at a time; the
// machine's controllers must outlive stopPciBus().
NtStatus startPciBus(sim::PcieBus& bus);
// Takes every stack down and removes the devices and device nodes.
void stopPciBus();
// Starts the bus on the current machine's controllers unless it runs.
void ensurePciBus();

// The device leaves the bus without warning: it is gone (reads all ones, sends no interrupts) and
// its stack gets the surprise removal request, then comes down. Its device node stays until the
// bus stops.
void surpriseRemovePciDevice(PciDevice& device);

// The devices in bus order; empty when the bus is not started.
std::vector<PciDevice*> pciDevices();
// The device whose physical device object this is; null for any other device.
PciDevice* pciDeviceOf(const DeviceObject& physicalDevice);

// ---- configuration space (bus data)

// Bytes read or written from `offset` of the device's configuration space; fewer than asked past
// its end or when the device does not deliver them.
std::uint32_t readBusData(PciDevice& device, std::uint32_t offset, std::span<std::uint8_t> out);
std::uint32_t writeBusData(PciDevice& device, std::uint32_t offset, std::span<const std::uint8_t> data);

// ---- resources

ResourceRequirements resourceRequirements(const PciDevice& device);
// Assigns what `requirements` (as the driver filtered them) ask for from the first alternative
// list the bus can satisfy. Message descriptors targeted at specified processors go to those of
// `activeProcessors`, those for all processors to all of them, the others (the machine default)
// to one each: message i to the active processor i modulo their count. kInsufficientResources
// when no list can be satisfied.
NtStatus assignResources(PciDevice& device, const ResourceRequirements& requirements,
                         std::uint64_t activeProcessors, AssignedResources& assigned);
// What the device was last given (empty before assignResources or after releaseResources).
const AssignedResources& assignedResources(const PciDevice& device);
void releaseResources(PciDevice& device);

// ---- register access

// A mapping of device memory: every access goes into the device model. Copyable; valid while
// the device exists.
class MappedRegisters {
public:
    MappedRegisters() = default;
    bool valid() const { return controller_ != nullptr; }
    std::uint64_t physicalAddress() const { return start_; }
    std::uint32_t length() const { return length_; }
    // Whether [offset, offset + size) lies inside the mapping.
    bool contains(std::uint64_t offset, std::uint64_t size) const;
    // 32-bit accesses at a 4-byte aligned offset inside the mapping (outside: a bug check).
    std::uint32_t read32(std::uint32_t offset) const;
    void write32(std::uint32_t offset, std::uint32_t value) const;

private:
    friend NtStatus mapIoSpace(std::uint64_t, std::uint32_t, MappedRegisters&);
    sim::PcieController* controller_ = nullptr;
    std::uint64_t start_ = 0;
    std::uint32_t length_ = 0;
};

// Maps [physicalAddress, + length): kInvalidParameter for a length of 0, kUnsuccessful when no
// device decodes the whole range.
NtStatus mapIoSpace(std::uint64_t physicalAddress, std::uint32_t length, MappedRegisters& mapping);

// ---- interrupts

// Connects the device's line interrupt: `isr` runs, at DEVICE level in an interrupt context of the
// line's own, when the line is asserted. Lines are level-triggered and may be shared: the ISRs
// of a line run in bus order until one claims the interrupt (returns true), and run again while
// a device still holds the line asserted. A line that never quiets stops the machine, naming the
// devices that keep it asserted; so does an ISR claiming an interrupt its own device did not
// raise. kInvalidDeviceState when the device has no line interrupt assigned or one is connected
// already.
NtStatus connectLineInterrupt(PciDevice& device, std::function<bool()> isr);
// Connects the assigned message interrupts: points MSI-X table entry i at message i (entries
// past the last message at message 0), unmasks them and enables MSI-X; `onMessage` runs with the
// message number each time the device sends one. `messages` receives their descriptions.
// kNotSupported when no message was assigned or the device has no MSI-X capability.
NtStatus connectMessageInterrupts(PciDevice& device, std::function<void(std::uint32_t message)> onMessage,
                                  std::vector<InterruptMessage>& messages);
// Disconnects either kind (MSI-X is disabled again); nothing when none is connected.
void disconnectInterrupts(PciDevice& device);
// Whether the line is asserted now.
bool lineInterruptAsserted(const PciDevice& device);

// ---- power and wake

// Writes the power state of the device's power management capability: D0 or D3 (D3hot); the
// device has no D1 or D2 (kInvalidParameter). The device node's power data follows.
NtStatus setPciDevicePowerState(PciDevice& device, DevicePowerState state);
// Arms wake: stale PME status cleared, PME enabled, `onWake` called (at DISPATCH level) when the
// device's next PME arrives, then forgotten. kNotSupported when the device cannot signal PME
// from any state, kInvalidDeviceState when a listener is armed already.
NtStatus armPciWake(PciDevice& device, std::function<void()> onWake);
// Disarms it: PME disabled, the listener dropped without a call; nothing when none is armed.
void disarmPciWake(PciDevice& device);
// The PME messages the device sent since the bus started, each counted as the root port takes it.
int pciPmeCount(const PciDevice& device);

// MSI-X table entries, as a driver configures them through the system.
NtStatus setMsixTableEntry(PciDevice& device, std::uint32_t entry, std::uint32_t message);
NtStatus maskMsixTableEntry(PciDevice& device, std::uint32_t entry, bool masked);

}  // namespace kern
