// The PCI bus stand-in on a described machine: the devices and names it shows, the keyword values
// it stores, resources, bus data, register mappings, interrupts and the function driver's stack.

#include <gtest/gtest.h>

#include <memory>

#include "kernel/Context.h"
#include "kernel/Irp.h"
#include "kernel/Irql.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/Registry.h"
#include "kernel/pci/PciBus.h"
#include "sim/DefaultMachine.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"

namespace {

namespace st = kern::status;

// Two devices with different aims: the first leaves its IDs and message count to the defaults and
// stores one keyword in each of three forms (text, dword, hex bytes), while the second overrides
// its IDs and has two message table entries. The expected names, BAR addresses and list sizes
// below follow from this text, so a change here moves them too.
constexpr std::string_view kMachine = R"(
[pcie first]
at = 3:0.0
keyword.*JumboPacket = 9014
keyword.IdReg = dword:0x1607
keyword.NetworkAddress = hex:02 11 22 33 44 55

[pcie second]
at = 3:2.1
device_id = 0x1604
revision = 0x01
subsystem_id = 0x0002
msix_entries = 2
)";

class PciBusTest : public ::testing::Test {
protected:
    // The bus is started on the machine's PCIe side, so the machine must exist and have parsed
    // without error first. ASSERT stops the setup at the first failure.
    void SetUp() override {
        machine_ = std::make_unique<sim::TestMachine>(kMachine);
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        ASSERT_EQ(kern::startPciBus(sim::machine().pcie()), st::kSuccess);
    }
    // Takes down in the reverse order: the bus lets go of the devices while their machine still
    // exists, then the kernel state is cleared for the next test, and the machine goes last.
    void TearDown() override {
        kern::stopPciBus();
        kern::resetKernel();
        machine_.reset();
    }
    // Looks the device up afresh at each call, since stopping the bus empties the list; at()
    // throws on an index past its end.
    static kern::PciDevice& device(std::size_t i) { return *kern::pciDevices().at(i); }

    std::unique_ptr<sim::TestMachine> machine_;
};

TEST_F(PciBusTest, DevicesWithTheirNodesNamesAndBars) {
    ASSERT_EQ(kern::pciDevices().size(), 2u);
    // The instance ID is compared by its start and end, leaving the part between them free. The
    // end holds device and function packed together: device 2, function 1 gives 2 * 8 + 1 = 0x11.
    // The address packs the same pair as 2 << 16 | 1 = 0x00020001.
    const struct {
        const char* instanceStart;
        const char* instanceEnd;
        const char* firstHardwareId;
        const char* pdo;
        const char* location;
        std::uint32_t address;
        const char* driverKey;
        const char* description;
        std::uint64_t bar0;
    } rows[] = {
        {"PCI\\VEN_1055&DEV_1607&SUBSYS_00011055&REV_10\\4&", "&0&00", "PCI\\VEN_1055&DEV_1607&SUBSYS_00011055&REV_10",
         "\\Device\\NTPNP_PCI0001", "PCI bus 3, device 0, function 0", 0x00000000,
         "{4d36e972-e325-11ce-bfc1-08002be10318}\\0000", "QE1607 PCI Express Gigabit Ethernet Controller", 0xF7000000},
        {"PCI\\VEN_1055&DEV_1604&SUBSYS_00021055&REV_01\\4&", "&0&11", "PCI\\VEN_1055&DEV_1604&SUBSYS_00021055&REV_01",
         "\\Device\\NTPNP_PCI0002", "PCI bus 3, device 2, function 1", 0x00020001,
         "{4d36e972-e325-11ce-bfc1-08002be10318}\\0001", "QE1604 PCI Express Gigabit Ethernet Controller", 0xF7004000},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        const kern::PciDevice& d = device(i);
        EXPECT_TRUE(d.instanceId().starts_with(rows[i].instanceStart)) << d.instanceId();
        EXPECT_TRUE(d.instanceId().ends_with(rows[i].instanceEnd)) << d.instanceId();
        EXPECT_EQ(d.hardwareIds().front(), rows[i].firstHardwareId);
        EXPECT_EQ(d.physicalDevice().name, rows[i].pdo);
        EXPECT_EQ(d.location(), rows[i].location);
        EXPECT_EQ(d.address(), rows[i].address);
        EXPECT_EQ(d.busNumber(), 3u);
        EXPECT_EQ(d.driverKey(), rows[i].driverKey);
        // The way back from the physical device object must lead to the very same device, so
        // pointers are compared.
        EXPECT_EQ(kern::pciDeviceOf(d.physicalDevice()), &d);
        const auto node = kern::deviceNode(d.deviceNode());
        ASSERT_TRUE(node);
        EXPECT_EQ(node->instanceId, d.instanceId());
        EXPECT_EQ(node->description, rows[i].description);
        EXPECT_EQ(node->driverKey, rows[i].driverKey);
        // Enumerated: BARs placed, memory decoding and bus mastering on.
        EXPECT_EQ(d.controller().barAddress(sim::PcieBar::Registers), rows[i].bar0);
        // Registers take 0x2000 bytes, the message table follows and the pending bits lie 0x1000
        // further on, so one device spans 0x4000. That puts the second device's BAR0 at
        // 0xF7004000.
        EXPECT_EQ(d.controller().barAddress(sim::PcieBar::MsixTable), rows[i].bar0 + 0x2000);
        EXPECT_EQ(d.controller().barAddress(sim::PcieBar::PendingBits), rows[i].bar0 + 0x3000);
        EXPECT_TRUE(d.controller().decodes(rows[i].bar0));
    }
    // The same machine gives the same instance IDs.
    const std::string first = device(0).instanceId();
    // The ID was copied into a string before this call, because the restart builds the device list
    // anew.
    kern::stopPciBus();
    EXPECT_TRUE(kern::pciDevices().empty());
    ASSERT_EQ(kern::startPciBus(sim::machine().pcie()), st::kSuccess);
    EXPECT_EQ(device(0).instanceId(), first);
}

TEST_F(PciBusTest, KeywordValuesAreInTheDriverKey) {
    const std::string key = device(0).driverKeyPath();
    EXPECT_EQ(key, "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\"
                   "{4d36e972-e325-11ce-bfc1-08002be10318}\\0000");
    // The lower-case name finds the value stored as *JumboPacket, so the lookup ignores case. A
    // keyword without a type prefix stays text, even when it looks like a number.
    EXPECT_EQ(kern::registryValue(key, "*jumbopacket"), kern::RegistryValue(std::string("9014")));
    EXPECT_EQ(kern::registryValue(key, "IdReg"), kern::RegistryValue(std::uint32_t{0x1607}));
    EXPECT_EQ(kern::registryValue(key, "NetworkAddress"),
              kern::RegistryValue(std::vector<std::uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    EXPECT_FALSE(kern::registryValue(device(1).driverKeyPath(), "*JumboPacket"));
}

// The order checked here (memory ranges, then the line, then messages) is relied on by the tests
// below, which pick descriptors by index: 3 is the line and 4 + i is message i.
TEST_F(PciBusTest, RequirementsNameTheBarsALineAndOneMessagePerEntry) {
    const kern::ResourceRequirements r = kern::resourceRequirements(device(1));
    EXPECT_EQ(r.interfaceType, 5u);
    EXPECT_EQ(r.busNumber, 3u);
    ASSERT_EQ(r.alternatives.size(), 1u);
    const kern::ResourceList& list = r.alternatives[0];
    ASSERT_EQ(list.size(), 6u);  // three memory ranges, the line, two messages
    const std::uint32_t lengths[] = {0x2000, 0x100, 0x100};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].type, kern::ResourceType::Memory);
        EXPECT_EQ(list[i].length, lengths[i]);
    }
    EXPECT_EQ(list[3].type, kern::ResourceType::Interrupt);
    EXPECT_EQ(list[3].flags, 0);  // level-sensitive line
    for (int i = 4; i < 6; ++i) {
        EXPECT_EQ(list[i].flags, 0x3);  // latched message
        EXPECT_EQ(list[i].minimumVector, 0xFFFFFFFEu);
    }
    // The first device has the same four leading descriptors and eight messages, 4 + 8 = 12.
    EXPECT_EQ(kern::resourceRequirements(device(0)).alternatives[0].size(), 12u);
}

// Plays a driver that edits its requirements before they are assigned: what it changes, adds or
// drops in the list must show in the resources it gets and in the interrupts it can then connect.
TEST_F(PciBusTest, AssignmentFollowsTheFilteredList) {
    kern::ResourceRequirements r = kern::resourceRequirements(device(1));
    kern::ResourceList& list = r.alternatives[0];
    // Index 5 is message 1. The policy and the processor mask go together: the mask names the
    // wanted processors, here processor 2 (bit 2, 0x4).
    list[5].affinityPolicy = kern::kIrqPolicySpecifiedProcessors;
    list[5].targetedProcessors = 0x4;
    list.push_back(list[5]);  // a driver may ask for more messages than table entries
    list.back().targetedProcessors = 0x8;
    kern::AssignedResources a;
    // 0xF offers processors 0 to 3, so both masks asked for above can be met. Seven descriptors
    // come back: the original six and the added message.
    ASSERT_EQ(kern::assignResources(device(1), r, 0xF, a), st::kSuccess);
    ASSERT_EQ(a.translated.size(), 7u);
    EXPECT_EQ(a.translated[0].start, 0xF7004000u);
    EXPECT_EQ(a.translated[0].length, 0x2000u);
    EXPECT_EQ(a.translated[1].start, 0xF7006000u);
    EXPECT_EQ(a.translated[2].start, 0xF7007000u);
    // The raw list holds the line as the bus knows it, the translated one the level and vector the
    // processor sees, so the same descriptor has level 17 in one and 5 in the other.
    EXPECT_EQ(a.raw[3].level, 17u);  // the second device's line
    EXPECT_EQ(a.translated[3].level, 5u);
    EXPECT_EQ(a.translated[3].vector, 0x51u);
    EXPECT_EQ(a.translated[4].affinity, 0x1u);  // machine default: message 0 on processor 0
    EXPECT_EQ(a.translated[5].affinity, 0x4u);
    EXPECT_EQ(a.translated[6].affinity, 0x8u);
    EXPECT_EQ(a.raw[4].messageCount, 1);
    EXPECT_EQ(kern::assignedResources(device(1)).translated.size(), 7u);

    std::vector<kern::InterruptMessage> messages;
    ASSERT_EQ(kern::connectMessageInterrupts(device(1), [](std::uint32_t) {}, messages), st::kSuccess);
    ASSERT_EQ(messages.size(), 3u);
    // The target processor's number sits in the address from bit 12 up: mask 0x4 is processor 2,
    // giving 0xFEE00000 + (2 << 12) = 0xFEE02000, and mask 0x8 is processor 3.
    EXPECT_EQ(messages[1].address, 0xFEE02000u);
    EXPECT_EQ(messages[1].targetProcessors, 0x4u);
    EXPECT_EQ(messages[2].address, 0xFEE03000u);
    // Messages must differ in their data, as two of them may share a processor and so an address.
    EXPECT_NE(messages[0].data, messages[1].data);

    // Without message descriptors (a driver that filtered them out) there is only the line.
    kern::releaseResources(device(1));
    r = kern::resourceRequirements(device(1));
    // Keeps descriptors 0 to 3, the memory ranges and the line, and cuts off both messages. The
    // requirements were fetched again just before, since the earlier copy had been edited.
    r.alternatives[0].resize(4);
    ASSERT_EQ(kern::assignResources(device(1), r, 0x1, a), st::kSuccess);
    EXPECT_EQ(kern::connectMessageInterrupts(device(1), [](std::uint32_t) {}, messages), st::kNotSupported);
    EXPECT_EQ(kern::connectLineInterrupt(device(1), [] { return false; }), st::kSuccess);

    // A list the bus cannot give is passed over for the next alternative.
    kern::ResourceRequirements two = kern::resourceRequirements(device(0));
    kern::ResourceList big = two.alternatives[0];
    // Asks for twice the 0x2000 bytes that the register BAR has. The copy goes in front, so the
    // bus meets the impossible list first.
    big[0].length = 0x4000;
    two.alternatives.insert(two.alternatives.begin(), big);
    ASSERT_EQ(kern::assignResources(device(0), two, 0x1, a), st::kSuccess);
    // The length shows which alternative was taken: 0x2000 comes from the untouched second list.
    EXPECT_EQ(a.raw[0].length, 0x2000u);
    // Removes the list that can be met. With nothing left to fall back on, the assignment fails.
    two.alternatives.erase(two.alternatives.begin() + 1);
    EXPECT_EQ(kern::assignResources(device(0), two, 0x1, a), st::kInsufficientResources);
}

TEST_F(PciBusTest, BusDataIsTheConfigurationSpace) {
    std::vector<std::uint8_t> space(4096);
    EXPECT_EQ(kern::readBusData(device(0), 0, space), 4096u);
    // Configuration space is little-endian: the vendor ID 0x1055 fills the low two bytes and the
    // device ID 0x1607 the high two.
    EXPECT_EQ(space[0] | space[1] << 8 | space[2] << 16 | space[3] << 24, 0x16071055);
    // A read that runs past the end is cut short, not refused: 4096 - 0xFFC leaves 4 bytes.
    EXPECT_EQ(kern::readBusData(device(0), 0xFFC, space), 4u);
    // Makes the device give fewer bytes than asked for, so that the returned count, not the buffer
    // size, tells how much arrived.
    device(0).controller().shortenConfigReads(60);
    EXPECT_EQ(kern::readBusData(device(0), 0, space), 60u);
    const std::uint8_t line = 0x42;
    // Offset 0x3C is 60, the first byte beyond the shortened read above, yet a one-byte access
    // there still goes through.
    EXPECT_EQ(kern::writeBusData(device(0), 0x3C, std::span(&line, 1)), 1u);
    EXPECT_EQ(kern::readBusData(device(0), 0x3C, std::span(space.data(), 1)), 1u);
    EXPECT_EQ(space[0], 0x42);
}

TEST_F(PciBusTest, MappingsReachTheDeviceAndNothingElse) {
    kern::MappedRegisters regs;
    ASSERT_EQ(kern::mapIoSpace(0xF7000000, 0x2000, regs), st::kSuccess);
    EXPECT_EQ(regs.read32(0x000), 0x16070010u);
    regs.write32(0x074, 0x5A5A5A5A);
    // Reads the register back by its bus address, past the mapping, to show that the write reached
    // the device itself.
    EXPECT_EQ(device(0).controller().memoryRead32(0xF7000074), 0x5A5A5A5Au);
    // The whole access has to fit: 0x1FFC + 4 ends exactly at 0x2000, while 0x1FFE + 4 = 0x2002 is
    // two bytes too far.
    EXPECT_TRUE(regs.contains(0x1FFC, 4));
    EXPECT_FALSE(regs.contains(0x1FFE, 4));

    kern::MappedRegisters table;
    EXPECT_EQ(kern::mapIoSpace(0xF7002000, 0x100, table), st::kSuccess);
    // The message table's BAR starts right at 0xF7002000, so the four extra bytes are backed by
    // the device too. The mapping still fails, because it must stay within one BAR.
    EXPECT_EQ(kern::mapIoSpace(0xF7000000, 0x2004, table), st::kUnsuccessful);  // runs past BAR0
    EXPECT_EQ(kern::mapIoSpace(0xE0000000, 0x100, table), st::kUnsuccessful);
    EXPECT_EQ(kern::mapIoSpace(0xF7000000, 0, table), st::kInvalidParameter);
    // The death test runs the read in a child process, so the abort it expects does not end this
    // test run.
    EXPECT_DEATH(regs.read32(0x2000), "outside its mapping");
}

// Messages the machine places go to one processor each, in turn: message i to the active
// processor i modulo their count; one asking for all processors gets them all.
TEST_F(PciBusTest, DefaultMessagesTargetOneProcessorEachInTurn) {
    kern::ResourceRequirements r = kern::resourceRequirements(device(0));
    r.alternatives[0][9].affinityPolicy = kern::kIrqPolicyAllProcessorsInMachine;  // message 5
    kern::AssignedResources a;
    // Mask 0x0A has bits 1 and 3 set, so the active processors are not numbered from zero and the
    // turn has to go by their place in the mask.
    ASSERT_EQ(kern::assignResources(device(0), r, 0x0A, a), st::kSuccess);  // processors 1 and 3
    std::vector<std::uint64_t> targets;
    for (std::size_t i = 4; i < a.translated.size(); ++i) targets.push_back(a.translated[i].affinity);
    // Even messages get processor 1 (0x2) and odd ones processor 3 (0x8). Message 5 would get 0x8
    // in turn, but its policy gives it both, 0x2 | 0x8 = 0xA, without shifting the turn of
    // messages 6 and 7.
    EXPECT_EQ(targets, (std::vector<std::uint64_t>{0x2, 0x8, 0x2, 0x8, 0x2, 0xA, 0x2, 0x8}));
    std::vector<kern::InterruptMessage> messages;
    ASSERT_EQ(kern::connectMessageInterrupts(device(0), [](std::uint32_t) {}, messages), st::kSuccess);
    EXPECT_EQ(messages[0].address, 0xFEE01000u);
    EXPECT_EQ(messages[1].address, 0xFEE03000u);
}

TEST_F(PciBusTest, LineAndMessageInterruptsReachTheirHandlers) {
    // The line of the first device.
    kern::AssignedResources a;
    ASSERT_EQ(kern::assignResources(device(0), kern::resourceRequirements(device(0)), 0x3, a), st::kSuccess);
    int lines = 0;
    bool assertedInIsr = false;
    kern::MappedRegisters regs;
    // Mapped before the interrupt is connected, because the handler writes through these registers
    // to quiet the line.
    ASSERT_EQ(kern::mapIoSpace(0xF7000000, 0x2000, regs), st::kSuccess);
    // The ISR runs in an interrupt context of the line's, and quiets its device.
    ASSERT_EQ(kern::connectLineInterrupt(device(0), [&] {
                  ++lines;
                  // Taken before the write that quiets the device, to record that the line was
                  // still asserted when the handler began.
                  assertedInIsr = kern::lineInterruptAsserted(device(0));
                  EXPECT_EQ(kern::currentIrql(), kern::kDeviceLevel);
                  regs.write32(0x78C, 1);
                  return true;
              }),
              st::kSuccess);
    // A line holds one handler; a second connection is refused until the first is disconnected.
    EXPECT_EQ(kern::connectLineInterrupt(device(0), [] { return false; }), st::kInvalidDeviceState);
    regs.write32(0xC14, 1);
    regs.write32(0x788, 0x10001);
    device(0).controller().raiseChannelStatus(1);
    EXPECT_TRUE(kern::lineInterruptAsserted(device(0)));
    // The line is still asserted just before this, so the handler has not run yet. Sleeping for no
    // time lets the waiting interrupt be delivered.
    kern::sleepFor(0);
    EXPECT_EQ(lines, 1);
    EXPECT_TRUE(assertedInIsr);
    EXPECT_FALSE(kern::lineInterruptAsserted(device(0)));
    // The handler holds references to locals of this test and writes through regs, which is mapped
    // to the second device further down, so it must be disconnected before then.
    kern::disconnectInterrupts(device(0));
    regs.write32(0x788, 1);
    kern::sleepFor(0);
    EXPECT_EQ(lines, 1);

    // Messages of the second device: table entry v sends message v until pointed elsewhere.
    ASSERT_EQ(kern::assignResources(device(1), kern::resourceRequirements(device(1)), 0x3, a), st::kSuccess);
    std::vector<std::uint32_t> got;
    std::vector<kern::InterruptMessage> messages;
    ASSERT_EQ(kern::connectMessageInterrupts(device(1), [&](std::uint32_t m) { got.push_back(m); }, messages),
              st::kSuccess);
    ASSERT_EQ(kern::mapIoSpace(0xF7004000, 0x2000, regs), st::kSuccess);
    regs.write32(0x7A4, 1);  // transmit on vector 1
    regs.write32(0xC14, 1);
    regs.write32(0x788, 0x10001);
    // The value is a bit per vector: 1 << 1 = 0x2 for vector 1, the one chosen for transmit above.
    regs.write32(0x794, 0x2);
    device(1).controller().raiseChannelStatus(1);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1}));
    // The arguments are table entry, then message: entry 1 now sends message 0. Masking it next
    // makes the following interrupt wait in the entry.
    ASSERT_EQ(kern::setMsixTableEntry(device(1), 1, 0), st::kSuccess);
    ASSERT_EQ(kern::maskMsixTableEntry(device(1), 1, true), st::kSuccess);
    // This pair of writes makes the vector fire again without a new channel status.
    regs.write32(0x798, 0x2);
    regs.write32(0x794, 0x2);
    EXPECT_EQ(got.size(), 1u);  // held as the entry's pending bit
    ASSERT_EQ(kern::maskMsixTableEntry(device(1), 1, false), st::kSuccess);
    // The held interrupt goes out on unmasking, as message 0 and not 1, since the entry was
    // pointed elsewhere before it fired.
    EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(kern::setMsixTableEntry(device(1), 2, 0), st::kInvalidParameter);  // two entries
    EXPECT_EQ(kern::setMsixTableEntry(device(1), 0, 2), st::kInvalidParameter);  // two messages
}

// The built-in machine's QE1607 as a driver finds it: its EEPROM's address already loaded.
TEST(PciBusBuiltIn, TheQe1607IsOnBusOneWithItsAddressLoaded) {
    {
        // There is no fixture here, so this block takes the bus and kernel down itself, before the
        // machine is destroyed at its end.
        sim::TestMachine machine(sim::kDefaultMachine);
        ASSERT_TRUE(machine.ok()) << machine.error();
        kern::ensurePciBus();
        ASSERT_EQ(kern::pciDevices().size(), 1u);
        kern::PciDevice& d = *kern::pciDevices()[0];
        EXPECT_TRUE(d.instanceId().starts_with("PCI\\VEN_1055&DEV_1607&SUBSYS_00011055&REV_10\\"));
        EXPECT_EQ(d.location(), "PCI bus 1, device 0, function 0");
        kern::MappedRegisters regs;
        ASSERT_EQ(kern::mapIoSpace(0xF7000000, 0x2000, regs), st::kSuccess);
        EXPECT_EQ(regs.read32(0x11C), 0x160F8000u);
        // The six address bytes are split over two registers, four in 0x11C and two in the low
        // half of 0x118, so the upper half is masked off.
        EXPECT_EQ(regs.read32(0x118) & 0xFFFF, 0x0107u);
        EXPECT_EQ(regs.read32(0x010) & 0x1000, 0x1000u);
        kern::stopPciBus();
        kern::resetKernel();
    }
}

// ---- the function driver's stack

struct StackLog {
    // Counts of the calls the test driver has seen, over both devices' stacks together.
    int added = 0, started = 0, surprised = 0, removed = 0;
    // What register 0x000 read as during the surprise removal; all ones mean that nothing
    // answered.
    std::uint32_t idAtSurprise = 0;
};
// Global because the driver's routines are plain functions with no context argument for a test. A
// test that uses it clears it first.
StackLog g_stack;

// Passes the request down first and acts on it afterwards, so by the time a start is counted the
// bus has already handled it.
kern::NtStatus testPnp(kern::DeviceObject& device, kern::Irp& irp) {
    // Read before the request is passed on: once the lower driver has it, the request may be
    // completed and must not be touched again.
    const std::uint8_t minor = irp.currentStackLocation().minorFunction;
    kern::DeviceObject& lower = **static_cast<kern::DeviceObject**>(device.deviceExtension);
    // Lets the lower driver use this driver's own stack location, which fits as no completion
    // routine is needed here.
    irp.skipCurrentStackLocation();
    const kern::NtStatus status = kern::callDriver(lower, irp);
    if (minor == kern::kIrpMnStartDevice) ++g_stack.started;
    if (minor == kern::kIrpMnSurpriseRemoval) {
        ++g_stack.surprised;
        // The address is the first device's BAR0, so the value means something only when that
        // device is the one removed.
        g_stack.idAtSurprise = kern::pciDeviceOf(lower)->controller().memoryRead32(0xF7000000);
    }
    if (minor == kern::kIrpMnRemoveDevice) {
        // Detached before it is deleted, so the stack below never points at a freed device object.
        // The extension goes with the device, which is why the lower object was fetched from it at
        // the top.
        kern::detachDevice(lower);
        kern::deleteDevice(device);
        ++g_stack.removed;
    }
    return status;
}

kern::NtStatus testAdd(kern::DriverObject& driver, kern::DeviceObject& pdo) {
    kern::DeviceObject* device = nullptr;
    // The extension is just large enough for one pointer, the lower device object that testPnp
    // forwards to.
    const kern::NtStatus status = kern::createDevice(driver, sizeof(void*), "", 0x17, 0, device);
    if (!kern::ntSuccess(status)) return status;
    *static_cast<kern::DeviceObject**>(device->deviceExtension) = kern::attachDeviceToDeviceStack(*device, pdo);
    // A device object made in an add-device routine starts with this flag set, and the driver has
    // to clear it once the device is attached and ready.
    device->flags &= ~kern::kDoDeviceInitializing;
    ++g_stack.added;
    return st::kSuccess;
}

kern::NtStatus testEntry(kern::DriverObject& driver, std::string_view) {
    driver.majorFunction[kern::kIrpMjPnp] = testPnp;
    driver.addDevice = testAdd;
    return st::kSuccess;
}

// Keeps the low byte of each two-byte unit, so it suits ASCII text only. It stops at the first
// unit whose low byte is zero: 50 00 43 00 49 00 00 00 gives PCI. For a list of strings it
// therefore returns the first, and an odd last byte is ignored.
std::string utf16Text(const std::vector<std::uint8_t>& value) {
    std::string text;
    for (std::size_t i = 0; i + 1 < value.size() && value[i]; i += 2) text += static_cast<char>(value[i]);
    return text;
}

TEST_F(PciBusTest, TheServicesDriverGetsAStackAndTheDeviceProperties) {
    EXPECT_EQ(device(0).physicalDevice().attachedDevice, nullptr);  // no driver image: no stack
    g_stack = {};
    // The fixture had already started the bus with no such driver, so the bus is restarted for its
    // devices to be matched with the image registered here.
    kern::registerDriverImage("QE1677", testEntry);
    kern::stopPciBus();
    ASSERT_EQ(kern::startPciBus(sim::machine().pcie()), st::kSuccess);
    EXPECT_EQ(g_stack.added, 2);
    EXPECT_EQ(g_stack.started, 2);
    ASSERT_NE(kern::findDriver("QE1677"), nullptr);

    kern::DeviceObject& pdo = device(1).physicalDevice();
    std::vector<std::uint8_t> value;
    ASSERT_EQ(kern::getDeviceProperty(pdo, kern::DeviceProperty::LocationInformation, value), st::kSuccess);
    EXPECT_EQ(utf16Text(value), "PCI bus 3, device 2, function 1");
    ASSERT_EQ(kern::getDeviceProperty(pdo, kern::DeviceProperty::PhysicalDeviceObjectName, value), st::kSuccess);
    EXPECT_EQ(utf16Text(value), "\\Device\\NTPNP_PCI0002");
    ASSERT_EQ(kern::getDeviceProperty(pdo, kern::DeviceProperty::DriverKeyName, value), st::kSuccess);
    EXPECT_EQ(utf16Text(value), "{4d36e972-e325-11ce-bfc1-08002be10318}\\0001");
    ASSERT_EQ(kern::getDeviceProperty(pdo, kern::DeviceProperty::Address, value), st::kSuccess);
    // The address 0x00020001 (device 2, function 1) as four little-endian bytes.
    EXPECT_EQ(value, (std::vector<std::uint8_t>{0x01, 0x00, 0x02, 0x00}));
    ASSERT_EQ(kern::getDeviceProperty(pdo, kern::DeviceProperty::HardwareId, value), st::kSuccess);
    EXPECT_EQ(utf16Text(value), "PCI\\VEN_1055&DEV_1604&SUBSYS_00021055&REV_01");

    // A surprise removal reaches the driver with the device already gone, then its stack goes.
    kern::surpriseRemovePciDevice(device(0));
    EXPECT_EQ(g_stack.surprised, 1);
    EXPECT_EQ(g_stack.idAtSurprise, ~0u);
    EXPECT_EQ(g_stack.removed, 1);
    // The device can still be looked up after its removal; it has merely lost the stack above it.
    EXPECT_EQ(device(0).physicalDevice().attachedDevice, nullptr);

    kern::stopPciBus();
    // Stopping the bus removes the second device's stack. The first is not removed again, so the
    // count goes from 1 to 2.
    EXPECT_EQ(g_stack.removed, 2);
    EXPECT_EQ(kern::findDriver("QE1677"), nullptr);  // unloaded once idle
    // Nothing may be left allocated after the unload; an undeleted device object or a request
    // never freed could show up here.
    EXPECT_TRUE(kern::outstandingPool().empty());
}

}  // namespace
