// The test miniport on a described PCIe controller, through the PCI bus stand-in: its start with
// filtered resources, keywords from the description, registers, line and MSI-X interrupts, and
// its removal.

#include <gtest/gtest.h>

#include <memory>

#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/Power.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Hardware.h"
#include "kernel/ndis/Ndis.h"
#include "kernel/pci/PciBus.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"
#include "tests/kernel_ndis/TestMiniport.h"

namespace {

namespace ndis = kern::ndis;
using Calls = std::vector<std::string>;

// Puts the test miniport on a simulated PCIe controller and checks what it saw from start to
// removal. A test first sets testmp::state().script, then calls powerOn, which builds the machine
// from this text, registers the driver and starts the bus; the miniport initializes inside that
// call and records what it finds in testmp::state(), where the test reads it. The machine, the
// kernel, the bus and the miniport's state are global, so tests that start more than once reset
// the miniport's state and stop the bus between rounds.
constexpr char kMachine[] = R"(
[machine]
processors = 2
[pcie nic]
at = 2:0.0
msix_entries = 2
keyword.*JumboPacket = 9014
keyword.MaxMessageIds = dword:4
)";

class NdisPciTest : public ::testing::Test {
protected:
    void SetUp() override { testmp::reset(); }
    void TearDown() override {
        // The bus stops first because that still runs the miniport's pause, halt and unload
        // handlers, which need the kernel and the machine.
        kern::stopPciBus();
        kern::resetKernel();
        machine_.reset();
    }

    // Powers the machine on with the test miniport as the controller's driver.
    void powerOn() {
        // A test may call powerOn more than once, so what the previous call left is taken down
        // first; on the first call there is no bus yet and the stop does nothing.
        kern::stopPciBus();
        machine_.reset();  // before the new one: its end drops whatever machine is current
        machine_ = std::make_unique<sim::TestMachine>(kMachine);
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        kern::resetKernel();
        // The driver must be known before the bus starts: the start finds the controller and
        // brings its adapter up before it returns.
        kern::registerDriverImage(kern::kPcieEthernetService, testmp::driverEntry);
        ASSERT_EQ(kern::startPciBus(sim::machine().pcie()), kern::status::kSuccess);
    }
    // The description holds one controller, so index 0 is it; at() throws if the bus has no
    // devices.
    static kern::PciDevice& device() { return *kern::pciDevices().at(0); }
    static ndis::NdisHandle adapter() { return ndis::adapterOf(device().physicalDevice()); }
    // Keeps the order of the calls but drops those made by start and removal, so a test can
    // compare the interrupt path alone.
    static std::vector<std::string> interruptCalls() {
        std::vector<std::string> calls;
        for (const std::string& c : testmp::state().calls) {
            if (c.starts_with("isr") || c.starts_with("dpc")) calls.push_back(c);
        }
        return calls;
    }

    std::unique_ptr<sim::TestMachine> machine_;
};

TEST_F(NdisPciTest, AdapterComesUpOnTheBusWithItsResourcesAndRegisters) {
    // Set before powerOn, since the miniport reads its registers while it initializes.
    testmp::state().script.useHardware = true;
    powerOn();
    ASSERT_TRUE(adapter());
    EXPECT_EQ(ndis::adapterState(adapter()), ndis::AdapterState::Running);
    EXPECT_EQ(testmp::state().idRegister >> 16, 0x1607u);  // the chip ID
    EXPECT_EQ(testmp::state().idRegister & 0xFF, 0x10u);   // the revision
    // The controller offers MSI-X, but the script did not ask for messages, so the line interrupt
    // is used.
    EXPECT_EQ(testmp::state().interruptType, ndis::InterruptType::LineBased);
}

TEST_F(NdisPciTest, LineAndMessageInterruptsReachTheIsrThenTheDpc) {
    for (const bool messages : {false, true}) {
        SCOPED_TRACE(messages ? "MSI-X" : "line");
        testmp::reset();
        testmp::state().script.useHardware = true;
        testmp::state().script.messages = messages;
        powerOn();
        ASSERT_TRUE(adapter());
        EXPECT_EQ(testmp::state().interruptType,
                  messages ? ndis::InterruptType::MessageBased : ndis::InterruptType::LineBased);
        // The two messages match msix_entries = 2, not the 4 of the MaxMessageIds keyword.
        EXPECT_EQ(testmp::state().messageCount, messages ? 2u : 0u);

        // Message 1 rather than 0 shows that the number reaches both handlers: "isr m1", "dpc m1".
        // With a line interrupt there is no number to pass on.
        device().controller().spuriousInterrupt(1);
        // The interrupt only queues its DPC, so the test gives up the processor before it looks at
        // the calls.
        ndis::mSleep(1000);
        EXPECT_EQ(interruptCalls(), messages ? (Calls{"isr m1", "dpc m1"}) : (Calls{"isr", "dpc"}));
        // One level is recorded per handler, in call order: the ISR at device level, then the DPC
        // at dispatch level.
        EXPECT_EQ(testmp::state().interruptLevels,
                  (std::vector<kern::Irql>{kern::kDeviceLevel, kern::kDispatchLevel}));
        // Stopped before the next round's testmp::reset(); left to powerOn, the old adapter's
        // pause and halt would be recorded in the new round's state.
        kern::stopPciBus();
    }
}

TEST_F(NdisPciTest, TheInterruptDpcGetsTheReceiveThrottleAndRunsAgainWhileMoreArePending) {
    testmp::state().script.useHardware = true;
    // Two more runs on top of the first make three DPCs for a single ISR, and each of them must be
    // given the throttle of 16.
    testmp::state().script.dpcMoreRuns = 2;
    powerOn();
    ASSERT_TRUE(adapter());
    ndis::setReceiveThrottle(adapter(), 16);
    device().controller().spuriousInterrupt();
    ndis::mSleep(1000);
    EXPECT_EQ(interruptCalls(), (Calls{"isr", "dpc", "dpc", "dpc"}));
    EXPECT_EQ(testmp::state().throttles, (std::vector<std::uint32_t>{16, 16, 16}));
}

// A PME on the bus: counted, its status cleared, NDIS's wait-wake completed, and the adapter's
// device back in D0 through its stack.
class PciBusPower : public NdisPciTest {
protected:
    static std::uint32_t pmcsr() {
        // Reads two bytes of configuration space and joins them low byte first: 03 01 becomes
        // 0x0103.
        std::uint8_t b[2] = {};
        kern::readBusData(device(), 0x44, b);
        return b[0] | b[1] << 8;
    }
    static kern::NtStatus system(kern::SystemPowerState state) {
        // Sent to the top of the device stack, so that the request passes NDIS's device on its way
        // down to the bus.
        return kern::sendPowerRequest(kern::attachedDeviceTop(device().physicalDevice()), kern::kIrpMnSetPower,
                                      {kern::PowerStateType::System, static_cast<std::uint32_t>(state)});
    }
};

TEST_F(PciBusPower, APmeIsCountedClearedAndBringsTheDeviceBackToD0) {
    powerOn();
    // Wake-up has to be enabled before the system sleeps, because the way down is where the device
    // is armed for PME.
    std::uint32_t magicPacket = 1;
    ndis::OidRequest enable;
    enable.requestType = ndis::RequestType::SetInformation;
    enable.oid = ndis::kOidPnpEnableWakeUp;
    enable.informationBuffer = &magicPacket;
    enable.informationBufferLength = 4;
    ASSERT_EQ(ndis::oidRequest(adapter(), enable), ndis::status::kSuccess);
    ASSERT_EQ(system(kern::SystemPowerState::Sleeping3), kern::status::kSuccess);
    EXPECT_EQ(pmcsr() & 0x0103, 0x0103u);  // D3hot, PME enabled
    EXPECT_EQ(kern::pciPmeCount(device()), 0);

    device().controller().signalWake(0x400);
    kern::sleepFor(10 * sim::kMillisecond);
    EXPECT_EQ(kern::pciPmeCount(device()), 1);
    // The mask covers bit 15 (PME status), bit 8 (PME enable) and the two power state bits, where
    // 0 means D0.
    EXPECT_EQ(pmcsr() & 0x8103, 0u);  // D0, PME status and enable cleared
    EXPECT_EQ(ndis::devicePower(adapter()), kern::DevicePowerState::D0);
    EXPECT_EQ(ndis::wakeCount(adapter()), 1);

    // Disarmed now: a wake raises PME status, but sends no message.
    device().controller().signalWake(0x400);
    kern::sleepFor(10 * sim::kMillisecond);
    EXPECT_EQ(kern::pciPmeCount(device()), 1);
    EXPECT_EQ(pmcsr() & 0x8000, 0x8000u);
}

TEST_F(NdisPciTest, KeywordsOfTheDescriptionAreReadFromTheDriverKey) {
    ndis::NdisStatus jumboStatus = 0, messagesStatus = 0;
    std::uint32_t jumbo = 0, maxMessages = 0;
    // Runs inside powerOn, so the locals it captures by reference are still alive. The results are
    // checked after the start rather than in the handler.
    testmp::state().script.onInitialize = [&](ndis::NdisHandle adapterHandle) {
        ndis::ConfigurationObject object{{0xA9, 1, 0x14}, adapterHandle, 0};
        ndis::NdisHandle configuration = nullptr;
        if (ndis::openConfigurationEx(&object, &configuration) != ndis::status::kSuccess) {
            return ndis::status::kFailure;
        }
        ndis::ConfigurationParameter* parameter = nullptr;
        ndis::readConfiguration(&jumboStatus, &parameter, configuration, "*JumboPacket",
                                ndis::ParameterType::Integer);
        // A missing keyword leaves the value at 0, so the test fails on its expectation and not on
        // a null pointer.
        if (parameter) jumbo = parameter->integer;
        // The description spells it MaxMessageIds; the lower-case name shows that the lookup
        // ignores case.
        ndis::readConfiguration(&messagesStatus, &parameter, configuration, "maxmessageids",
                                ndis::ParameterType::Integer);
        if (parameter) maxMessages = parameter->integer;
        // The parameters belong to the open configuration, so their values are copied out before
        // it is closed.
        ndis::closeConfiguration(configuration);
        return ndis::status::kSuccess;
    };
    powerOn();
    ASSERT_TRUE(adapter());
    EXPECT_EQ(jumboStatus, ndis::status::kSuccess);
    EXPECT_EQ(jumbo, 9014u);
    EXPECT_EQ(messagesStatus, ndis::status::kSuccess);
    EXPECT_EQ(maxMessages, 4u);
}

TEST_F(NdisPciTest, RemovalAndSurpriseRemovalLeaveNothingBehind) {
    for (const bool surprise : {false, true}) {
        SCOPED_TRACE(surprise ? "surprise removal" : "removal");
        testmp::reset();
        testmp::state().script.useHardware = true;
        testmp::state().script.messages = true;
        powerOn();
        ASSERT_TRUE(adapter());
        // Drops the calls of the start, so that the comparison below covers the removal alone.
        testmp::state().calls.clear();
        // A surprise removal only reports the loss; the stop that follows takes the device down in
        // both rounds, and the halt action tells them apart: 3 after a surprise, 0 otherwise.
        if (surprise) kern::surpriseRemovePciDevice(device());
        kern::stopPciBus();
        EXPECT_EQ(testmp::state().calls,
                  surprise ? (Calls{"pnp event 2", "pause", "halt 3", "remove device", "unload"})
                           : (Calls{"pause", "halt 0", "remove device", "unload"}));
        // Keyed by the readable tag, so a failure prints which allocations were left and how many.
        std::map<std::string, std::size_t> left;
        for (const auto& [tag, count] : kern::outstandingPool()) left[kern::poolTagText(tag)] = count;
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    }
}

using NdisPciDeathTest = NdisPciTest;

// powerOn runs inside the death statement, in a child process: the machine stops there, and the
// parent reaches TearDown without having started a bus.
TEST_F(NdisPciDeathTest, RegisterAccessOutsideAMappingStopsTheMachine) {
    EXPECT_DEATH(
        {
            testmp::state().script.useHardware = true;
            testmp::state().script.readOutsideMapping = true;
            powerOn();
        },
        "NdisReadRegisterUlong at an address outside every register mapping");
}

}  // namespace
