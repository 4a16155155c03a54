// Execution contexts meeting the machine: USB completions in the host controller's DPC, the
// preemption points of a context below DISPATCH, timers, level-triggered and shared PCI lines,
// host threads taking turns, and contexts still waiting when the machine goes.

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Deferred.h"
#include "kernel/Device.h"
#include "kernel/Event.h"
#include "kernel/IoControl.h"
#include "kernel/Irp.h"
#include "kernel/Irql.h"
#include "kernel/Kernel.h"
#include "kernel/pci/PciBus.h"
#include "kernel/usb/Urb.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"
#include "sim/pcie/PcieController.h"
#include "sim/usb/BusTime.h"
#include "sim/usb/UsbDevice.h"

namespace {

namespace st = kern::status;
using sim::kMicrosecond;
using sim::kMillisecond;

// Two controllers on one line, 20; the first's BAR0 at 0xF7000000, the second's at 0xF7004000.
constexpr std::string_view kMachine = R"(
[pcie first]
at = 3:0.0
msix_entries = 0
interrupt_line = 20

[pcie second]
at = 3:1.0
msix_entries = 0
interrupt_line = 20
)";

// A high-speed USB device that answers every control transfer, charging its bus time as the
// machine's devices do.
struct UsbStub : sim::UsbDevice {
    sim::TransferResult controlTransfer(const sim::SetupPacket&, std::span<std::uint8_t> data) override {
        sim::clock().advance(sim::controlTransferTime(sim::LinkSpeed::High, static_cast<std::uint32_t>(data.size())));
        return {sim::TransferStatus::Ok, static_cast<std::uint32_t>(data.size())};
    }
};

UsbStub& usbStub() {
    static UsbStub stub;
    return stub;
}

kern::NtStatus answerUrb(kern::DeviceObject&, kern::Irp& irp) { return kern::answerSubmitUrb(usbStub(), true, irp); }

kern::NtStatus stubBusEntry(kern::DriverObject& driver, std::string_view) {
    driver.majorFunction[kern::kIrpMjInternalDeviceControl] = answerUrb;
    return st::kSuccess;
}

// Where, when and at which level a request came back.
struct Completion {
    std::string context;
    kern::Irql irql = 0;
    sim::Nanos time = -1;
};

class KernelContextsTest : public ::testing::Test {
protected:
    void SetUp() override { boot(); }
    void TearDown() override {
        kern::stopPciBus();
        kern::resetKernel();
        machine_.reset();
    }

    void boot() {
        kern::stopPciBus();
        kern::resetKernel();
        machine_.reset();
        machine_ = std::make_unique<sim::TestMachine>(kMachine);
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        ASSERT_EQ(kern::startPciBus(sim::machine().pcie()), st::kSuccess);
        kern::NtStatus loaded = st::kSuccess;
        kern::DriverObject* driver = kern::loadDriver("ContextsUsbStub", stubBusEntry, loaded);
        ASSERT_NE(driver, nullptr);
        ASSERT_EQ(kern::createDevice(*driver, 0, "", kern::kFileDeviceUnknown, 0, usbPdo_), st::kSuccess);
        for (std::size_t i = 0; i < 2; ++i) {
            kern::AssignedResources assigned;
            ASSERT_EQ(kern::assignResources(device(i), kern::resourceRequirements(device(i)), 0x1, assigned),
                      st::kSuccess);
            ASSERT_EQ(kern::mapIoSpace(0xF7000000 + 0x4000 * i, 0x2000, regs_[i]), st::kSuccess);
            regs_[i].write32(0xC14, 1);  // channel 0's interrupt on, the master enable on
            regs_[i].write32(0x788, 0x10001);
        }
        kern::clearContextLog();
        t0_ = sim::clock().now();
    }

    // Virtual time since boot() ended.
    sim::Nanos since() const { return sim::clock().now() - t0_; }

    static kern::PciDevice& device(std::size_t i) { return *kern::pciDevices().at(i); }
    // The device raises its line (channel 0's interrupt status) / the ISR quiets it (clears it).
    void raise(std::size_t i) { device(i).controller().raiseChannelStatus(1); }
    void quiet(std::size_t i) { regs_[i].write32(0xC10, 1); }

    // A vendor control transfer of `length` bytes to the USB stub; `done` records its completion.
    void submitTransfer(std::uint32_t length, Completion& done) {
        auto* urb = new kern::UrbControlVendorOrClassRequest{};
        urb->hdr.length = sizeof *urb;
        urb->hdr.function = kern::kUrbFunctionVendorDevice;
        urb->transferBuffer = buffer_;
        urb->transferBufferLength = length;
        kern::Irp* irp = kern::allocateIrp(usbPdo_->stackSize);
        ASSERT_NE(irp, nullptr);
        kern::IoStackLocation& next = irp->nextStackLocation();
        next.majorFunction = kern::kIrpMjInternalDeviceControl;
        next.parameters.deviceIoControl.ioControlCode = kern::kIoctlInternalUsbSubmitUrb;
        next.parameters.others.argument1 = urb;
        pending_.push_back({urb, &done});
        irp->setCompletionRoutine(
            [](kern::DeviceObject*, kern::Irp& irp, void* context) {
                auto& [urb, seen] = *static_cast<std::pair<kern::UrbControlVendorOrClassRequest*, Completion*>*>(context);
                *seen = {kern::currentContextName(), kern::currentIrql(), sim::clock().now()};
                delete urb;
                kern::freeIrp(&irp);
                return st::kMoreProcessingRequired;
            },
            &pending_.back(), true, true, true);
        kern::callDriver(*usbPdo_, *irp);
    }

    // Names of the contexts that started, in order.
    static std::vector<std::string> started() {
        std::vector<std::string> names;
        for (const kern::ContextEvent& e : kern::contextLog()) {
            if (e.what == kern::ContextEvent::What::Start) names.push_back(e.name);
        }
        return names;
    }

    sim::Nanos t0_ = 0;
    kern::MappedRegisters regs_[2];
    kern::DeviceObject* usbPdo_ = nullptr;
    std::uint8_t buffer_[512] = {};
    std::deque<std::pair<kern::UrbControlVendorOrClassRequest*, Completion*>> pending_;
    std::unique_ptr<sim::TestMachine> machine_;
};

// A transfer's completion falls due while a PCIe ISR spends time at DEVICE level: the clock
// event only queues the host controller's DPC, which runs once the ISR is over (inside the ISR
// it would have lowered the level: the machine stopped).
using KernelContextsUsb = KernelContextsTest;

TEST_F(KernelContextsUsb, ACompletionDueDuringAPcieIsrRunsInItsOwnDpcAfterIt) {
    sim::Nanos isrEnd = 0;
    ASSERT_EQ(kern::connectLineInterrupt(device(0), [&] {
                  // 100 register reads: 100 us at DEVICE level.
                  for (int i = 0; i < 100; ++i) regs_[0].read32(0x78C);
                  quiet(0);
                  isrEnd = since();
                  return true;
              }),
              st::kSuccess);
    Completion done;
    submitTransfer(8, done);  // 125 us + 16 bytes at 20 ns on the bus: due at 125.32 us
    EXPECT_EQ(done.time, -1);
    sim::clock().scheduleAfter(100 * kMicrosecond, [&] { raise(0); });
    kern::waitUntil([&] { return done.time >= 0; }, std::nullopt, "the transfer");
    EXPECT_EQ(done.context, "USB host controller DPC");
    EXPECT_EQ(done.irql, kern::kDispatchLevel);
    EXPECT_GT(isrEnd, 200 * kMicrosecond);
    EXPECT_EQ(done.time - t0_, isrEnd);
    EXPECT_EQ(started(), (std::vector<std::string>{"line 20 interrupt", "USB host controller DPC"}));
}

// Interrupt latency: a context below DISPATCH level is preempted at its next clock advance; one
// waiting for a control transfer hands the baton on; a DPC runs to its end first.
using KernelContextsPreemption = KernelContextsTest;

TEST_F(KernelContextsPreemption, AnInterruptRunsAtTheNextClockAdvanceOfAContextBelowDispatch) {
    struct Row {
        const char* name;
        kern::ContextKind kind;
        bool registerReads;  // else control transfers of 512 bytes, one after the other
        sim::Nanos latestIsr;
    };
    // A 512-byte transfer on the bus: 125 us + 520 × 20 ns = 135.4 us. The interrupt comes at
    // 1 ms, in the middle of a sequence lasting 50 ms; it waits for no more than the advance it
    // fell into (a read, 1 us) or for nothing (the transfer's caller waits), but a DPC's whole
    // run.
    const Row rows[] = {
        {"work item reading registers", kern::ContextKind::WorkItem, true, 1 * kMillisecond + 1 * kMicrosecond},
        {"work item transferring", kern::ContextKind::WorkItem, false, 1 * kMillisecond},
        {"DPC reading registers", kern::ContextKind::Dpc, true, 50 * kMillisecond},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        boot();
        sim::Nanos isrAt = -1;
        ASSERT_EQ(kern::connectLineInterrupt(device(0), [&] {
                      if (isrAt < 0) isrAt = since();
                      quiet(0);
                      return true;
                  }),
                  st::kSuccess);
        bool finished = false;
        kern::queueContext(r.kind, "sequence", [&] {
            if (r.registerReads) {
                while (since() < 50 * kMillisecond) regs_[1].read32(0x78C);
            } else {
                for (int i = 0; i < 370; ++i) {  // 370 × 135.4 us = 50.1 ms
                    Completion done;
                    submitTransfer(512, done);
                    kern::waitUntil([&] { return done.time >= 0; }, std::nullopt, "a transfer");
                }
            }
            finished = true;
        });
        sim::clock().scheduleAfter(1 * kMillisecond, [&] { raise(0); });
        kern::waitUntil([&] { return finished; }, std::nullopt, "the sequence");
        EXPECT_GE(since(), 50 * kMillisecond);
        EXPECT_GE(isrAt, 1 * kMillisecond);
        EXPECT_LE(isrAt, r.latestIsr);
        kern::disconnectInterrupts(device(0));
    }
}

// Expiries that come while the timer's routine is queued run with it: a DPC stalling from 0.5 ms
// to 4 ms holds the processor over four expiries of a 1 ms timer, which then ticks once (not
// four times at one instant).
using KernelContextsTimer = KernelContextsTest;

TEST_F(KernelContextsTimer, APeriodicTimerWhoseRoutineIsQueuedIsNotQueuedAgain) {
    std::vector<sim::Nanos> ticks;
    kern::Timer timer("beat", [&] { ticks.push_back(since()); });
    kern::Dpc busy("busy", [] { kern::stallExecution(3500 * kMicrosecond); });
    timer.set(1 * kMillisecond, 1 * kMillisecond);
    sim::clock().scheduleAfter(500 * kMicrosecond, [&] { busy.queue(); });
    kern::sleepFor(4500 * kMicrosecond);
    timer.cancel();
    EXPECT_EQ(ticks, (std::vector<sim::Nanos>{4000 * kMicrosecond}));
}

// Two controllers on line 20: the ISRs run in bus order until one claims the interrupt, and
// again while the line is still asserted.
using KernelContextsLines = KernelContextsTest;

TEST_F(KernelContextsLines, ASharedLineRunsItsIsrsUntilOneClaimsAndWhileItStaysAsserted) {
    std::vector<std::string> calls;
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(kern::connectLineInterrupt(device(i), [&, i] {
                      const bool mine = kern::lineInterruptAsserted(device(i));
                      calls.push_back((i ? "second " : "first ") + std::string(mine ? "claims" : "declines"));
                      if (mine) quiet(i);
                      return mine;
                  }),
                  st::kSuccess);
    }
    raise(1);
    kern::sleepFor(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"first declines", "second claims"}));

    calls.clear();
    raise(0);
    raise(1);
    kern::sleepFor(0);
    EXPECT_EQ(calls, (std::vector<std::string>{"first claims", "first declines", "second claims"}));
    EXPECT_FALSE(kern::lineInterruptAsserted(device(0)));
    EXPECT_FALSE(kern::lineInterruptAsserted(device(1)));
    EXPECT_EQ(started(), (std::vector<std::string>{"line 20 interrupt", "line 20 interrupt"}));
}

using KernelContextsLinesDeathTest = KernelContextsTest;

TEST_F(KernelContextsLinesDeathTest, ALineThatNeverQuietsOrAClaimOfAnotherDevicesInterruptStopsTheMachine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The ISR claims its device's interrupt but leaves the device asserting.
    EXPECT_DEATH(
        {
            kern::connectLineInterrupt(device(1), [] { return true; });
            raise(1);
            kern::sleepFor(0);
        },
        "interrupt line 20 never quiets: .Device.NTPNP_PCI0002 .PCI bus 3, device 1, function 0. keeps it asserted");
    // The first controller's ISR claims what the second raised.
    EXPECT_DEATH(
        {
            kern::connectLineInterrupt(device(0), [] { return true; });
            kern::connectLineInterrupt(device(1), [&] {
                quiet(1);
                return true;
            });
            raise(1);
            kern::sleepFor(0);
        },
        "the ISR of .Device.NTPNP_PCI0001 claimed an interrupt on line 20 that its device did not raise");
}

// The same workload (interrupts, transfers, timers, work items meeting on an event) twice from
// power-on: the same log of the baton.
using KernelContextsDeterminism = KernelContextsTest;

TEST_F(KernelContextsDeterminism, ARunWithTheSameInputsGivesTheSameLogTwice) {
    auto run = [&] {
        boot();
        std::vector<std::string> trace;
        auto note = [&](const std::string& what) {
            trace.push_back(std::to_string(sim::clock().now()) + " " + kern::currentContextName() + " " + what);
        };
        kern::connectLineInterrupt(device(0), [&] {
            note("isr");
            quiet(0);
            return true;
        });
        kern::Event linkUp;
        kern::Timer timer("watchdog", [&] {
            note("tick");
            raise(0);
        });
        kern::WorkItem reader("reader"), writer("writer");
        bool readerDone = false, writerDone = false;
        reader.queue([&] {
            linkUp.wait();
            for (int i = 0; i < 20; ++i) regs_[1].read32(0x78C);
            note("read");
            readerDone = true;
        });
        writer.queue([&] {
            for (int i = 0; i < 30; ++i) {
                Completion done;
                submitTransfer(64, done);
                kern::waitUntil([&] { return done.time >= 0; }, std::nullopt, "a transfer");
                if (i == 10) linkUp.set();
            }
            note("wrote");
            writerDone = true;
        });
        timer.set(700 * kMicrosecond, 900 * kMicrosecond);
        kern::waitUntil([&] { return readerDone && writerDone; }, std::nullopt, "the workload");
        timer.cancel();
        kern::sleepFor(kMillisecond);
        std::vector<std::string> log;
        for (const kern::ContextEvent& e : kern::contextLog()) {
            log.push_back(std::to_string(e.time) + " " + e.name + " " + std::to_string(static_cast<int>(e.what)));
        }
        log.insert(log.end(), trace.begin(), trace.end());
        return log;
    };
    const std::vector<std::string> first = run();
    const std::vector<std::string> second = run();
    EXPECT_GT(first.size(), 100u);
    EXPECT_EQ(first, second);
}

// Two host threads reaching the machine in turn run as one: the second takes the baton the
// first left, finds what the first queued, and a context that began to wait on the first thread
// goes on on the second.
using KernelContextsThreads = KernelContextsTest;

TEST_F(KernelContextsThreads, TwoHostThreadsCallingInTurnRunAsFromOne) {
    kern::Event go;
    std::vector<std::string> trace;
    const sim::Nanos t0 = sim::clock().now();
    kern::WorkItem waiter("waiter");
    std::thread first([&] {
        EXPECT_EQ(kern::currentContextName(), "user");
        waiter.queue([&] {
            trace.push_back("waiter waits at " + std::to_string(sim::clock().now() - t0));
            go.wait();
            trace.push_back("waiter goes on at " + std::to_string(sim::clock().now() - t0));
        });
        kern::sleepFor(kMillisecond);
        trace.push_back("first slept");
    });
    first.join();
    std::thread second([&] {
        EXPECT_EQ(kern::currentIrql(), kern::kPassiveLevel);
        go.set();
        kern::sleepFor(kMillisecond);
        trace.push_back("second slept");
    });
    second.join();
    kern::sleepFor(kMillisecond);  // and the test's own thread takes it back
    EXPECT_EQ(trace, (std::vector<std::string>{"waiter waits at 0", "first slept", "waiter goes on at 1000000",
                                               "second slept"}));
    EXPECT_EQ(sim::clock().now() - t0, 3 * kMillisecond);
}

// A context still waiting when the machine goes is unwound: what its frames own is released.
using KernelContextsTeardown = KernelContextsTest;

TEST_F(KernelContextsTeardown, ContextsLeftWaitingAreUnwoundAtReset) {
    auto owned = std::make_shared<int>(0);
    kern::Event never;
    kern::WorkItem first("first"), second("second");
    for (kern::WorkItem* item : {&first, &second}) {
        item->queue([&never, copy = owned] {
            std::shared_ptr<int> held = copy;
            never.wait();
        });
    }
    kern::sleepFor(kMillisecond);
    EXPECT_EQ(owned.use_count(), 5);  // ours, each routine's copy and each frame's
    kern::resetKernel();
    EXPECT_EQ(owned.use_count(), 1);
    // The machine goes on: their stacks serve new contexts.
    bool ran = false;
    kern::queueContext(kern::ContextKind::Dpc, "after", [&] { ran = true; });
    kern::sleepFor(0);
    EXPECT_TRUE(ran);
}

}  // namespace
