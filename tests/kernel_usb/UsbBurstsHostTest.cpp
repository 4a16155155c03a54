// The USB bus stand-in carrying an adapter's bursts and its port's power: bulk transfers complete
// from the host controller's completion path (never inside the submit call), a suspended port
// holds them, and the adapter's remote wake reaches whoever armed it.

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "kernel/IoControl.h"
#include "kernel/Irp.h"
#include "kernel/Irql.h"
#include "kernel/Kernel.h"
#include "kernel/Power.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/usb/Urb.h"
#include "kernel/usb/UsbBus.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace {

namespace st = kern::status;

std::string machineWith(const std::string& adapterKeys) {
    return "[host controller 1]\nports = 4\n"
           "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n"
           "[usb ethernet a]\nat = 1-2-1\n" +
           adapterKeys;
}

std::vector<std::uint8_t> burst(std::size_t size, std::uint8_t first) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// The request is the sender's again once the bus completes it.
kern::NtStatus keep(kern::DeviceObject*, kern::Irp&, void*) { return kern::status::kMoreProcessingRequired; }

// One bulk IN read in an IRP of its own, as a driver keeps them in flight.
struct Read {
    kern::UrbBulkOrInterruptTransfer urb{};
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(4096);
    kern::Irp* irp = nullptr;
};

class UsbBurstsHost : public ::testing::Test {
public:
    void SetUp() override { boot(""); }
    void TearDown() override {
        kern::stopUsbBus();
        for (auto& read : reads_) kern::freeIrp(read->irp);
        reads_.clear();
        kern::resetKernel();
        machine_.reset();
    }
    void boot(const std::string& keys) {
        machine_.reset();
        machine_ = std::make_unique<sim::TestMachine>(machineWith(keys));
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        ASSERT_EQ(kern::startUsbBus(sim::machine().usb()), st::kSuccess);
        kern::UrbSelectConfiguration select{};
        select.hdr = {sizeof select, kern::kUrbFunctionSelectConfiguration, 0};
        const std::uint8_t any = 0;
        select.configurationDescriptor = &any;  // the bus reads the device's own
        ASSERT_EQ(submit(&select, nullptr, nullptr, nullptr), st::kSuccess);
        bulkIn_ = select.pipes[0].pipeHandle;
    }

    static sim::UsbNode& node() { return *sim::machine().usb().ethernet("a")->node; }
    static sim::UsbEthernetController& device() { return *sim::machine().usb().ethernet("a")->controller; }
    static kern::DeviceObject& pdo() {
        return *kern::physicalDeviceOfNode(kern::findDeviceNode(node().instanceId()));
    }

    // Sends `urb` to the adapter's physical device object; what the bus returned.
    static kern::NtStatus submit(void* urb, kern::Irp* irp, kern::CompletionRoutine routine, void* context) {
        kern::Irp* own = irp ? irp : kern::allocateIrp(pdo().stackSize);
        kern::IoStackLocation& next = own->nextStackLocation();
        next.majorFunction = kern::kIrpMjInternalDeviceControl;
        next.parameters.deviceIoControl.ioControlCode = kern::kIoctlInternalUsbSubmitUrb;
        next.parameters.others.argument1 = urb;
        own->setCompletionRoutine(routine ? routine : keep, context, true, true, true);
        const kern::NtStatus result = kern::callDriver(pdo(), *own);
        if (!irp && result != st::kPending) kern::freeIrp(own);
        return result;
    }

    // Starts a bulk IN read; `routine` runs when it completes.
    kern::NtStatus startRead(kern::CompletionRoutine routine) {
        auto& read = *reads_.emplace_back(std::make_unique<Read>());
        read.urb.hdr = {sizeof read.urb, kern::kUrbFunctionBulkOrInterruptTransfer, 0};
        read.urb.pipeHandle = bulkIn_;
        read.urb.transferFlags = kern::kUsbdTransferDirectionIn | kern::kUsbdShortTransferOk;
        read.urb.transferBuffer = read.buffer.data();
        read.urb.transferBufferLength = static_cast<std::uint32_t>(read.buffer.size());
        read.irp = kern::allocateIrp(pdo().stackSize);
        return submit(&read.urb, read.irp, routine, this);
    }
    std::vector<std::uint8_t> received(std::size_t i) const {
        const Read& read = *reads_.at(i);
        return {read.buffer.begin(), read.buffer.begin() + read.urb.transferBufferLength};
    }

    std::vector<std::unique_ptr<Read>> reads_;
    kern::UsbdPipeHandle bulkIn_ = nullptr;
    int depth_ = 0, deepest_ = 0, completions_ = 0;
    std::vector<kern::Irql> irqls_;

private:
    std::unique_ptr<sim::TestMachine> machine_;
};

// The completion of each read starts the next, as a receive path keeps its reads in flight.
kern::NtStatus resubmit(kern::DeviceObject*, kern::Irp&, void* context) {
    auto& t = *static_cast<UsbBurstsHost*>(context);
    t.deepest_ = std::max(t.deepest_, ++t.depth_);
    t.irqls_.push_back(kern::currentIrql());
    if (++t.completions_ < 3) t.startRead(resubmit);
    --t.depth_;
    return st::kMoreProcessingRequired;
}

TEST_F(UsbBurstsHost, AReadThatFindsBurstsWaitingCompletesFromTheHostControllerNeverInsideItsSubmit) {
    const auto a = burst(100, 1), b = burst(2048, 2), c = burst(7, 3);
    for (const auto& bytes : {a, b, c}) device().receive(bytes);
    EXPECT_EQ(startRead(resubmit), st::kPending);
    EXPECT_EQ(completions_, 0);  // not inside the submit call
    kern::sleepFor(sim::kMillisecond);
    ASSERT_EQ(completions_, 3);
    EXPECT_EQ(deepest_, 1);  // each completion's resubmission did not recurse into it
    EXPECT_EQ(irqls_, (std::vector<kern::Irql>(3, kern::kDispatchLevel)));
    EXPECT_EQ(received(0), a);
    EXPECT_EQ(received(1), b);  // the zero-length packet ended it
    EXPECT_EQ(received(2), c);
}

kern::NtStatus countCompletion(kern::DeviceObject*, kern::Irp&, void* context) {
    ++static_cast<UsbBurstsHost*>(context)->completions_;
    return st::kMoreProcessingRequired;
}

TEST_F(UsbBurstsHost, ASuspendedPortHoldsTheReadAndTheAdaptersRemoteWakeReachesTheArmedListener) {
    std::vector<kern::Irql> wakes;
    ASSERT_EQ(kern::armUsbRemoteWake(pdo(), [&] { wakes.push_back(kern::currentIrql()); }), st::kSuccess);
    EXPECT_EQ(kern::armUsbRemoteWake(pdo(), [] {}), st::kInvalidDeviceState);
    EXPECT_TRUE(device().remoteWakeEnabled());
    ASSERT_EQ(kern::suspendUsbDevice(pdo()), st::kSuccess);
    ASSERT_EQ(startRead(countCompletion), st::kPending);
    device().receive(burst(60, 5));
    kern::sleepFor(sim::kMillisecond);
    EXPECT_EQ(completions_, 0);  // nothing moves on a suspended port

    device().signalWake(0x400);  // a magic packet
    kern::sleepFor(sim::kPortResumeTime - sim::kMillisecond);  // the resume signalling goes on
    EXPECT_TRUE(wakes.empty());
    EXPECT_EQ(completions_, 0);
    kern::sleepFor(2 * sim::kMillisecond);
    EXPECT_EQ(wakes, (std::vector<kern::Irql>{kern::kDispatchLevel}));
    EXPECT_EQ(completions_, 1);
    EXPECT_EQ(received(0), burst(60, 5));

    // The listener went with the wake; disarming still clears the device's feature.
    EXPECT_TRUE(device().remoteWakeEnabled());
    kern::disarmUsbRemoteWake(pdo());
    EXPECT_FALSE(device().remoteWakeEnabled());
    ASSERT_EQ(kern::armUsbRemoteWake(pdo(), [&] { wakes.push_back(0); }), st::kSuccess);
    kern::disarmUsbRemoteWake(pdo());
    EXPECT_FALSE(device().remoteWakeEnabled());
}

// The physical device object's power requests, as the hub driver answers them: a device state
// below D0 suspends the port, D0 resumes it and ends remote wake-up; a wait-wake enables remote
// wake-up (the feature request, in the transfer log) and is held until the adapter wakes the bus.
TEST_F(UsbBurstsHost, PowerRequestsMoveThePortAndAWaitWakeWaitsForTheAdaptersWake) {
    const auto power = [](kern::DevicePowerState state) {
        return kern::PowerParameters{kern::PowerStateType::Device, static_cast<std::uint32_t>(state)};
    };
    struct Done {
        int count = 0;
        kern::NtStatus status = 0;
    } done;
    kern::Irp* waitWake = kern::allocateIrp(pdo().stackSize);
    kern::IoStackLocation& next = waitWake->nextStackLocation();
    next.majorFunction = kern::kIrpMjPower;
    next.minorFunction = kern::kIrpMnWaitWake;
    waitWake->setCompletionRoutine(
        [](kern::DeviceObject*, kern::Irp& irp, void* context) {
            auto& d = *static_cast<Done*>(context);
            d = {d.count + 1, irp.ioStatus.status};
            kern::freeIrp(&irp);
            return st::kMoreProcessingRequired;
        },
        &done, true, true, true);
    sim::machine().usb().clearTransferLog();
    ASSERT_EQ(kern::callDriver(pdo(), *waitWake), st::kPending);
    EXPECT_TRUE(device().remoteWakeEnabled());
    ASSERT_EQ(sim::machine().usb().transferLog().size(), 1u);
    EXPECT_EQ(sim::machine().usb().transferLog()[0].setup.bRequest, 0x03);  // SET_FEATURE

    ASSERT_EQ(kern::sendPowerRequest(pdo(), kern::kIrpMnSetPower, power(kern::DevicePowerState::D3)), st::kSuccess);
    EXPECT_TRUE(node().suspended());
    kern::sleepFor(sim::kMillisecond);
    EXPECT_EQ(done.count, 0);
    device().signalWake(0x400);
    kern::sleepFor(sim::kPortResumeTime + sim::kMillisecond);
    EXPECT_EQ(done.count, 1);
    EXPECT_EQ(done.status, st::kSuccess);
    EXPECT_FALSE(node().suspended());

    ASSERT_EQ(kern::sendPowerRequest(pdo(), kern::kIrpMnSetPower, power(kern::DevicePowerState::D0)), st::kSuccess);
    EXPECT_FALSE(device().remoteWakeEnabled());
    ASSERT_EQ(kern::sendPowerRequest(pdo(), kern::kIrpMnSetPower, power(kern::DevicePowerState::D2)), st::kSuccess);
    EXPECT_TRUE(node().suspended());
    const sim::Nanos start = sim::clock().now();
    ASSERT_EQ(kern::sendPowerRequest(pdo(), kern::kIrpMnSetPower, power(kern::DevicePowerState::D0)), st::kSuccess);
    EXPECT_EQ(sim::clock().now(), start + sim::kPortResumeTime);
    EXPECT_FALSE(node().suspended());
}

TEST_F(UsbBurstsHost, TheHostsResumeTakesTheResumeSignallingAndLetsHeldReadsGoOn) {
    ASSERT_EQ(kern::suspendUsbDevice(pdo()), st::kSuccess);
    ASSERT_EQ(startRead(countCompletion), st::kPending);
    device().receive(burst(10, 1));
    const sim::Nanos start = sim::clock().now();
    ASSERT_EQ(kern::resumeUsbDevice(pdo()), st::kSuccess);
    EXPECT_EQ(sim::clock().now(), start + sim::kPortResumeTime);
    EXPECT_FALSE(node().suspended());
    kern::sleepFor(sim::kMillisecond);
    EXPECT_EQ(completions_, 1);
    EXPECT_EQ(received(0), burst(10, 1));
    EXPECT_EQ(kern::resumeUsbDevice(pdo()), st::kSuccess);  // not suspended: at once
    EXPECT_EQ(sim::clock().now(), start + sim::kPortResumeTime + sim::kMillisecond);
}

TEST_F(UsbBurstsHost, AnAdapterWithoutRemoteWakeUpCannotBeArmed) {
    TearDown();
    boot("remote_wake = no\n");
    EXPECT_EQ(kern::armUsbRemoteWake(pdo(), [] {}), st::kNotSupported);
}

}  // namespace
