// PCIe power: what the controller keeps across D3hot and loses without power, PME from a wake
// event to the host (the model's message, then the PCI bus stand-in's listener), and the
// statistics counters. Values are the PCI power management capability's and the register map's,
// written out here.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Irql.h"
#include "kernel/Irp.h"
#include "kernel/Kernel.h"
#include "kernel/Power.h"
#include "kernel/pci/PciBus.h"
#include "tests/sim_pcie/PcieFixture.h"

namespace pcietest {
namespace {

constexpr std::uint32_t kPmcsr = 0x44;
constexpr std::uint32_t kD3hot = 3;
constexpr std::uint32_t kNoSoftReset = 1u << 3;
constexpr std::uint32_t kPmeEnable = 1u << 8;
constexpr std::uint32_t kPmeStatus = 1u << 15;
constexpr std::uint32_t kMagicPacketWake = 1u << 10;  // 0x144

// The image's MAC address 00-80-0F-12-34-56, as the loader puts it in 0x11C.
constexpr const char* kImage = "eeprom.0 = A5 00 80 0F 12 34 56\n";
constexpr std::uint32_t kLoadedAddressLow = 0x120F8000;

struct PciePower : PcieFixture {
    explicit PciePower(const std::string& keys = kImage) : PcieFixture(keys) {
        nic().setInterruptSink({.line = {}, .message = {}, .pme = [this] { ++pmeMessages; }});
    }
    // What a driver leaves behind before sleep: a marker, a wake-up filter and its mask, the
    // wake logic armed, and a wake that has happened.
    void leaveState() {
        setReg(0x074, 0x5EED1234);
        setReg(0x150, 0x81000000 | 0xBEEF);
        setReg(0x200, 0x3F);
        setReg(0x014, reg(0x014) | 0x8);
        nic().signalWake(kMagicPacketWake);
    }
    int pmeMessages = 0;
};

struct PciePowerSoftReset : PciePower {
    PciePowerSoftReset() : PciePower(std::string(kImage) + "no_soft_reset = no\n") {}
};

TEST_F(PciePower, D3hotAndBackKeepsTheStateWithTheDefaultDescription) {
    EXPECT_EQ(config32(kPmcsr) & kNoSoftReset, kNoSoftReset);
    leaveState();
    setConfig32(kPmcsr, kD3hot);
    EXPECT_EQ(reg(0x074), ~0u);  // in D3hot only configuration requests are answered
    setConfig32(kPmcsr, 0);
    EXPECT_EQ(reg(0x074), 0x5EED1234u);
    EXPECT_EQ(reg(0x150), 0x8100BEEFu);
    EXPECT_EQ(reg(0x200), 0x3Fu);
    EXPECT_EQ(reg(0x014) & 0x8, 0x8u);
    EXPECT_EQ(reg(0x144), kMagicPacketWake);  // the wake reason is still there to read
    setConfig32(kPmcsr, 1);  // D1 is not supported: the state stays D0
    EXPECT_EQ(config32(kPmcsr) & 3, 0u);
}

TEST_F(PciePowerSoftReset, D3hotAndBackLosesTheStateWithoutNoSoftReset) {
    EXPECT_EQ(config32(kPmcsr) & kNoSoftReset, 0u);
    leaveState();
    setReg(0x11C, 0);
    setConfig32(kPmcsr, kD3hot);
    setConfig32(kPmcsr, 0);
    EXPECT_EQ(reg(0x074), 0u);
    EXPECT_EQ(reg(0x150), 0u);
    EXPECT_EQ(reg(0x200), 0u);
    EXPECT_EQ(reg(0x144), 0u);
    EXPECT_EQ(reg(0x014), 0x80u);               // ready, nothing armed
    EXPECT_EQ(reg(0x11C), kLoadedAddressLow);  // the loader ran again
    EXPECT_EQ(config32(0x10) & ~0xFu, static_cast<std::uint32_t>(kRegisters));  // configuration stays
}

TEST_F(PciePower, RemovingPowerLosesEverythingButPmeOnAuxiliaryPower) {
    leaveState();
    setConfig32(kPmcsr, kPmeEnable | kD3hot);
    ASSERT_EQ(config32(kPmcsr) & (kPmeStatus | kPmeEnable), kPmeStatus | kPmeEnable);
    nic().powerCycle();
    EXPECT_EQ(config32(0x10), 0x4u);  // BAR0 unassigned: 64-bit memory, address 0
    EXPECT_EQ(config32(0x04) & 0x6, 0u);
    // PME_Support names D3cold, so PME status and enable stay; the power state is D0 again.
    EXPECT_EQ(config32(kPmcsr), kPmeStatus | kPmeEnable | kNoSoftReset);
    enumerate();
    EXPECT_EQ(reg(0x074), 0u);
    EXPECT_EQ(reg(0x150), 0u);
    EXPECT_EQ(reg(0x144), 0u);
    EXPECT_EQ(reg(0x11C), kLoadedAddressLow);
}

TEST(PciePowerNoAuxiliaryPower, WithoutPmeFromD3coldPmeIsLostWithPower) {
    sim::TestMachine m(machineWith("pme = d0, d3hot\n"));
    ASSERT_TRUE(m.ok()) << m.error();
    sim::PcieController& nic = *m.machine().pcie().controller("nic");
    const std::uint8_t armed[] = {0x00, 0x01};  // PME enable
    nic.configWrite(kPmcsr, armed);
    nic.signalWake(kMagicPacketWake);
    nic.powerCycle();
    std::uint8_t pmcsr[2] = {};
    nic.configRead(kPmcsr, pmcsr);
    EXPECT_EQ(pmcsr[0] | pmcsr[1] << 8, static_cast<int>(kNoSoftReset));
}

TEST_F(PciePower, AWakeInD3hotRaisesPmeStatusAndOneMessageWhilePmeIsEnabled) {
    setConfig32(kPmcsr, kPmeEnable | kD3hot);
    nic().signalWake(kMagicPacketWake);
    EXPECT_EQ(config32(kPmcsr) & (kPmeStatus | kPmeEnable), kPmeStatus | kPmeEnable);
    EXPECT_EQ(pmeMessages, 1);
    nic().signalWake(kMagicPacketWake);  // status still set: no second message
    EXPECT_EQ(pmeMessages, 1);
    setConfig32(kPmcsr, kPmeStatus | kPmeEnable | kD3hot);  // the host clears it
    EXPECT_EQ(config32(kPmcsr) & kPmeStatus, 0u);
    nic().signalWake(kMagicPacketWake);
    EXPECT_EQ(pmeMessages, 2);

    // PME disabled: the status rises all the same, and enabling PME then sends the message.
    setConfig32(kPmcsr, kPmeStatus | kD3hot);
    nic().signalWake(kMagicPacketWake);
    EXPECT_EQ(config32(kPmcsr) & kPmeStatus, kPmeStatus);
    EXPECT_EQ(pmeMessages, 2);
    setConfig32(kPmcsr, kPmeEnable | kD3hot);
    EXPECT_EQ(pmeMessages, 3);
}

TEST_F(PciePower, ThePhysInterruptArmedAsAWakeRaisesPme) {
    sim::Phy& phy = nic().phy();
    phy.write(25, 0xA000);  // this PHY model: every interrupt enabled
    advance(sim::kAutoNegotiationTime);
    phy.read(26);  // the link-up event read and cleared
    setReg(0x014, reg(0x014) | 0x4);
    setConfig32(kPmcsr, kPmeEnable | kD3hot);
    phy.unplug();
    EXPECT_EQ(pmeMessages, 1);
    EXPECT_EQ(config32(kPmcsr) & kPmeStatus, kPmeStatus);
}

TEST(PciePowerStates, PmeStatusRisesOnlyFromTheStatesOfPmeSupport) {
    const struct {
        const char* pme;
        std::uint32_t state;
        bool status;
    } cases[] = {
        {"d0", 0, true}, {"d0", kD3hot, false}, {"d3hot", 0, false}, {"d3hot", kD3hot, true}, {"none", kD3hot, false},
    };
    for (const auto& c : cases) {
        sim::TestMachine m(machineWith(std::string("pme = ") + c.pme + "\n"));
        ASSERT_TRUE(m.ok()) << m.error();
        sim::PcieController& nic = *m.machine().pcie().controller("nic");
        int messages = 0;
        nic.setInterruptSink({.line = {}, .message = {}, .pme = [&] { ++messages; }});
        const std::uint8_t control[] = {static_cast<std::uint8_t>(c.state), 0x01};
        nic.configWrite(kPmcsr, control);
        nic.signalWake(kMagicPacketWake);
        std::uint8_t pmcsr[2] = {};
        nic.configRead(kPmcsr, pmcsr);
        EXPECT_EQ((pmcsr[1] & 0x80) != 0, c.status) << c.pme << " " << c.state;
        EXPECT_EQ(messages, c.status ? 1 : 0) << c.pme << " " << c.state;
    }
}

TEST_F(PciePower, StatisticsCountGoodFramesDropsAndErrors) {
    std::vector<std::uint8_t> unicast(64, 0), broadcast(1518, 0xFF), multicast(1519, 0);
    unicast[0] = 0x02;
    multicast[0] = 0x01;
    nic().countGoodFrame(false, unicast);
    nic().countGoodFrame(false, broadcast);
    nic().countGoodFrame(true, multicast);
    nic().countGoodFrame(true, unicast);
    nic().countStatistic(0x1218, 2);           // RxDroppedFrames
    nic().countStatistic(0x1200, 0xFFFFFFFF);  // RxCrcErrors ...
    nic().countStatistic(0x1200, 2);           // ... wraps at 32 bits
    nic().countStatistic(0x1300, 1);           // no counter there
    const struct {
        std::uint32_t offset, value;
    } expected[] = {
        {0x1200, 1},  {0x1218, 2},  {0x121C, 64}, {0x1220, 1518}, {0x1224, 0},    {0x1228, 1}, {0x122C, 1},
        {0x1230, 0},  {0x1238, 1},  {0x124C, 1},  {0x1250, 0},    {0x1254, 2},    {0x12A0, 64}, {0x12A8, 1519},
        {0x12AC, 1},  {0x12B4, 1},  {0x12BC, 1},  {0x12D4, 1},    {0x12D8, 2},    {0x1300, 0},
    };
    for (const auto& e : expected) EXPECT_EQ(reg(e.offset), e.value) << std::hex << e.offset;
    setReg(0x1254, 0);  // read-only
    EXPECT_EQ(reg(0x1254), 2u);
    // A soft reset clears them; D3hot with no_soft_reset keeps them.
    setConfig32(kPmcsr, kD3hot);
    setConfig32(kPmcsr, 0);
    EXPECT_EQ(reg(0x1254), 2u);
    setReg(0x010, 0x2);
    advance(sim::kMillisecond);
    EXPECT_EQ(reg(0x1254), 0u);
}

// ---- the host's side: the PCI bus stand-in delivers PME to whoever waits for wake

class PciePowerHost : public ::testing::Test {
protected:
    void SetUp() override { boot(""); }
    void TearDown() override {
        kern::stopPciBus();
        kern::resetKernel();
        machine_.reset();
    }
    void boot(const std::string& keys) {
        kern::stopPciBus();
        kern::resetKernel();
        machine_.reset();
        machine_ = std::make_unique<sim::TestMachine>(machineWith(keys));
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        ASSERT_EQ(kern::startPciBus(sim::machine().pcie()), kern::status::kSuccess);
    }
    static kern::PciDevice& device() { return *kern::pciDevices().at(0); }
    static sim::PcieController& nic() { return device().controller(); }
    static std::uint32_t pmcsr() {
        std::uint8_t b[2] = {};
        kern::readBusData(device(), kPmcsr, b);
        return b[0] | b[1] << 8;
    }

    std::unique_ptr<sim::TestMachine> machine_;
};

TEST_F(PciePowerHost, AWakeInD3ReachesTheArmedListenerOnceThroughADpc) {
    std::vector<kern::Irql> wakes;
    ASSERT_EQ(kern::armPciWake(device(), [&] { wakes.push_back(kern::currentIrql()); }), kern::status::kSuccess);
    EXPECT_EQ(kern::armPciWake(device(), [] {}), kern::status::kInvalidDeviceState);
    EXPECT_EQ(pmcsr() & kPmeEnable, kPmeEnable);
    ASSERT_EQ(kern::setPciDevicePowerState(device(), kern::DevicePowerState::D3), kern::status::kSuccess);
    EXPECT_EQ(pmcsr() & 3, kD3hot);
    EXPECT_EQ(kern::setPciDevicePowerState(device(), kern::DevicePowerState::D2), kern::status::kInvalidParameter);

    nic().signalWake(kMagicPacketWake);
    EXPECT_TRUE(wakes.empty());  // the root port's DPC has not run yet
    kern::sleepFor(sim::kMillisecond);
    EXPECT_EQ(wakes, (std::vector<kern::Irql>{kern::kDispatchLevel}));
    EXPECT_EQ(pmcsr() & (kPmeStatus | kPmeEnable), 0u);  // the bus cleared and disarmed it

    // Not armed again: a later wake raises PME status but no message, and nobody is called.
    nic().signalWake(kMagicPacketWake);
    kern::sleepFor(sim::kMillisecond);
    EXPECT_EQ(wakes.size(), 1u);
    EXPECT_EQ(pmcsr() & kPmeStatus, kPmeStatus);

    // Arming clears the stale status; disarming drops the listener uncalled.
    ASSERT_EQ(kern::armPciWake(device(), [&] { wakes.push_back(kern::currentIrql()); }), kern::status::kSuccess);
    EXPECT_EQ(pmcsr() & (kPmeStatus | kPmeEnable), kPmeEnable);
    kern::disarmPciWake(device());
    EXPECT_EQ(pmcsr() & kPmeEnable, 0u);
    nic().signalWake(kMagicPacketWake);
    kern::sleepFor(sim::kMillisecond);
    EXPECT_EQ(wakes.size(), 1u);

    // Back in D0 the controller kept its wake status for the driver to read.
    ASSERT_EQ(kern::setPciDevicePowerState(device(), kern::DevicePowerState::D0), kern::status::kSuccess);
    kern::MappedRegisters registers;
    ASSERT_EQ(kern::mapIoSpace(nic().barAddress(sim::PcieBar::Registers), 0x1000, registers), kern::status::kSuccess);
    EXPECT_EQ(registers.read32(0x144), kMagicPacketWake);
}

// What a function driver sends its bus: a wait-wake request, held pending; its status once done.
struct WaitWake {
    explicit WaitWake(kern::DeviceObject& pdo) : irp(kern::allocateIrp(pdo.stackSize)) {
        kern::IoStackLocation& next = irp->nextStackLocation();
        next.majorFunction = kern::kIrpMjPower;
        next.minorFunction = kern::kIrpMnWaitWake;
        irp->setCompletionRoutine(done, this, true, true, true);
        sent = kern::callDriver(pdo, *irp);
    }
    ~WaitWake() { kern::freeIrp(irp); }
    static kern::NtStatus done(kern::DeviceObject*, kern::Irp& irp, void* context) {
        static_cast<WaitWake*>(context)->result = irp.ioStatus.status;
        return kern::status::kMoreProcessingRequired;
    }
    kern::Irp* irp;
    kern::NtStatus sent = 0;
    std::optional<kern::NtStatus> result;
};

TEST_F(PciePowerHost, TheBusHoldsAWaitWakeUntilTheDeviceWakesInD3) {
    kern::DeviceObject& pdo = device().physicalDevice();
    const kern::PowerParameters d3{kern::PowerStateType::Device, static_cast<std::uint32_t>(kern::DevicePowerState::D3)};
    ASSERT_EQ(kern::sendPowerRequest(pdo, kern::kIrpMnSetPower, d3), kern::status::kSuccess);
    EXPECT_EQ(pmcsr() & 3, kD3hot);

    WaitWake wake(pdo);
    EXPECT_EQ(wake.sent, kern::status::kPending);
    EXPECT_EQ(pmcsr() & kPmeEnable, kPmeEnable);
    kern::sleepFor(sim::kMillisecond);
    EXPECT_FALSE(wake.result);
    nic().signalWake(kMagicPacketWake);
    kern::sleepFor(sim::kMillisecond);
    EXPECT_EQ(wake.result, kern::status::kSuccess);
    EXPECT_EQ(pmcsr() & (kPmeStatus | kPmeEnable), 0u);

    // A cancelled one completes as cancelled, and the next is taken as before.
    auto cancelled = std::make_unique<WaitWake>(pdo);
    EXPECT_TRUE(kern::cancelIrp(*cancelled->irp));
    EXPECT_EQ(cancelled->result, kern::status::kCancelled);
    WaitWake again(pdo);
    EXPECT_EQ(again.sent, kern::status::kPending);
    nic().signalWake(kMagicPacketWake);
    kern::sleepFor(sim::kMillisecond);
    EXPECT_EQ(again.result, kern::status::kSuccess);

    const kern::PowerParameters d0{kern::PowerStateType::Device, static_cast<std::uint32_t>(kern::DevicePowerState::D0)};
    ASSERT_EQ(kern::sendPowerRequest(pdo, kern::kIrpMnSetPower, d0), kern::status::kSuccess);
    EXPECT_EQ(pmcsr() & 3, 0u);
}

TEST_F(PciePowerHost, ADeviceWithoutPmeCannotBeArmed) {
    boot("pme = none\n");
    EXPECT_EQ(kern::armPciWake(device(), [] {}), kern::status::kNotSupported);
}

}  // namespace
}  // namespace pcietest
