// WinUSB on the hubs' controller functions: opening by the interface path, the interface and
// pipe queries, control transfers both ways, and every way a transfer can fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "kernel/usb/WinUsbDevice.h"
#include "platform/LastError.h"
#include "platform/Threads.h"
#include "platform/Time.h"
#include "platform/WinUsb.h"
#include "sim/Clock.h"
#include "tests/kernel_usb/UsbBusFixture.h"

namespace usbtest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixture that owns what its tests open: initialise records the file handle and the WinUSB handle
// made from it, and TearDown releases them. Tests must therefore not free or close these
// themselves.
class WinUsbTest : public UsbBusTest {
protected:
    void TearDown() override {
        // WinUSB handles go first because each was made on one of the files closed next. The base
        // class cleans up last, when nothing opened here is left.
        for (plat::WinUsbHandle h : interfaces_) plat::winUsbFree(h);
        for (plat::Handle h : files_) plat::closeHandle(h);
        UsbBusTest::TearDown();
    }

    // Opens the function's WinUSB interface by its path, as the controller-function open does.
    plat::WinUsbHandle initialise(const std::string& instanceId) {
        std::string path = instanceId;
        std::replace(path.begin(), path.end(), '\\', '#');
        path = "\\\\?\\" + path + "#{b35924d6-3e16-4a9e-9782-5524a4b79bac}";
        // WinUSB works only on a file opened for overlapped use, so the flag belongs to the open
        // even though the transfers in these tests wait for their result.
        const plat::Handle file = plat::createFile(path, plat::kGenericRead | plat::kGenericWrite,
                                                   plat::kFileShareRead | plat::kFileShareWrite,
                                                   plat::kOpenExisting, plat::kFileFlagOverlapped);
        EXPECT_NE(file, plat::kInvalidHandleValue) << path;
        // Recorded even when the open failed, as the checks here don't stop the function. Tests
        // assert that the returned handle isn't null before using it.
        files_.push_back(file);
        plat::WinUsbHandle handle = nullptr;
        EXPECT_TRUE(plat::winUsbInitialize(file, handle));
        interfaces_.push_back(handle);
        return handle;
    }

private:
    std::vector<plat::Handle> files_;
    std::vector<plat::WinUsbHandle> interfaces_;
};

// Hub memory through the controller function: request 0x03 writes, 0x04 reads.
constexpr std::uint16_t kScratch = 0x5000;

// Sends or receives data according to the direction in setup. The length field always comes from
// data.size(), so the last 0 in the callers' setup packets is only a placeholder. The size must
// fit in 16 bits, or the cast would cut it. For a read, the size of the vector is the number of
// bytes asked for.
bool transfer(plat::WinUsbHandle h, plat::WinUsbSetupPacket setup, Bytes& data, std::uint32_t* moved = nullptr) {
    setup.length = static_cast<std::uint16_t>(data.size());
    return plat::winUsbControlTransfer(h, setup, data.data(), static_cast<std::uint32_t>(data.size()), moved);
}

TEST_F(WinUsbTest, APlainFunctionOpensWithOneInterfaceAndTransfersBothWays) {
    plat::WinUsbHandle h = initialise(node("1-3-4").instanceId());
    ASSERT_NE(h, nullptr);

    kern::UsbInterfaceDescriptor interface{};
    ASSERT_TRUE(plat::winUsbQueryInterfaceSettings(h, 0, interface));
    EXPECT_EQ(interface.bInterfaceNumber, 0);
    EXPECT_EQ(interface.bInterfaceClass, 0xFF);
    EXPECT_EQ(interface.bNumEndpoints, 0);
    plat::WinUsbPipeInformation pipe;
    plat::WinUsbHandle associated = nullptr;
    // Index 0 is the only alternate setting, so index 1 is past the end. The pipe query fails in
    // the same way because the interface has no endpoints, and the last one because there is no
    // second interface.
    EXPECT_FALSE(plat::winUsbQueryInterfaceSettings(h, 1, interface));
    EXPECT_EQ(plat::getLastError(), plat::err::kNoMoreItems);
    EXPECT_FALSE(plat::winUsbQueryPipe(h, 0, 0, pipe));
    EXPECT_EQ(plat::getLastError(), plat::err::kNoMoreItems);
    EXPECT_FALSE(plat::winUsbGetAssociatedInterface(h, 0, associated));
    EXPECT_EQ(plat::getLastError(), plat::err::kNoMoreItems);

    kern::UsbDeviceDescriptor device{};
    std::uint32_t moved = 0;
    // Descriptor type 1 is the device descriptor in the USB standard; index and language are 0.
    ASSERT_TRUE(plat::winUsbGetDescriptor(h, 1, 0, 0, &device, sizeof device, &moved));
    EXPECT_EQ(moved, sizeof device);
    EXPECT_EQ(+device.idVendor, 0x0424);
    EXPECT_EQ(+device.idProduct, 0x2740);

    Bytes written = {0x12, 0x34, 0x56, 0x78};
    // In the request type 0x41, bits 5 and 6 mean a vendor request and the low bits an interface
    // as recipient. 0xC1 below is the same with bit 7 set, for data from device to host.
    ASSERT_TRUE(transfer(h, {0x41, 0x03, kScratch, 0, 0}, written, &moved));
    EXPECT_EQ(moved, 4u);
    Bytes read(4);
    ASSERT_TRUE(transfer(h, {0xC1, 0x04, kScratch, 0, 0}, read, &moved));
    EXPECT_EQ(moved, 4u);
    EXPECT_EQ(read, written);

    // Both reached the device as sent, and went through the function's device as requests.
    const auto& log = usb().transferLog();
    // Asserted first because the lines below index from the end: the write is the last entry but
    // one and the read is the last.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].chain, "1-3-4");
    EXPECT_EQ(log[log.size() - 2].setup.bmRequestType, 0x41);
    EXPECT_EQ(log[log.size() - 2].data, written);
    EXPECT_EQ(log.back().setup.bRequest, 0x04);
    EXPECT_EQ(log.back().data, written);
    const auto requests = kern::transferLog();
    // The count covers the whole test and is one more than the two calls of transfer, so another
    // control transfer added above would change it.
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                            [](const kern::TransferRecord& r) { return r.code == kern::kIoctlWinUsbControlTransfer; }),
              3);
}

TEST_F(WinUsbTest, ACompositeFunctionsWinUsbInterfaceIsOneOfItsOwn) {
    plat::sleepMs(1500);  // the function's driver
    plat::WinUsbHandle h = initialise(node("1-3-2-3").interfaces()[1].instanceId());
    ASSERT_NE(h, nullptr);
    kern::UsbInterfaceDescriptor interface{};
    ASSERT_TRUE(plat::winUsbQueryInterfaceSettings(h, 0, interface));
    // The number is the interface's place within its composite device, 1 here, where the plain
    // function of the previous test has 0. The device's other interface can't be reached through
    // this handle, as the failed query below shows.
    EXPECT_EQ(interface.bInterfaceNumber, 1);
    plat::WinUsbHandle associated = nullptr;
    EXPECT_FALSE(plat::winUsbGetAssociatedInterface(h, 0, associated));

    Bytes information(6);  // the hub information: firmware revision first
    ASSERT_TRUE(transfer(h, {0xC1, 0x09, 0, 0, 0}, information));
    // The revision is little-endian: bytes 0x07 and 0x02 give 0x07 | 0x02 << 8 = 0x0207. The shift
    // binds tighter than the or.
    EXPECT_EQ(information[0] | information[1] << 8, 0x0207);
}

TEST_F(WinUsbTest, AFailedTransferReportsItsSystemErrorOrNone) {
    plat::WinUsbHandle h = initialise(node("1-3-4").instanceId());
    ASSERT_NE(h, nullptr);
    const struct {
        const char* what;
        // No value and the value 0 differ: without a value the failure is left to the device,
        // while 0 makes the call itself fail without giving an error.
        std::optional<std::uint32_t> injected;  // at the call; else at the device
        sim::TransferStatus device;
        std::uint32_t error;
    } failures[] = {
        {"injected with an error", plat::err::kGenFailure, sim::TransferStatus::Ok, plat::err::kGenFailure},
        {"injected without one", 0u, sim::TransferStatus::Ok, 0},
        {"stalled by the device", std::nullopt, sim::TransferStatus::Stall, plat::err::kGenFailure},
        {"never answered", std::nullopt, sim::TransferStatus::Timeout, plat::err::kSemTimeout},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.what);
        // Tests whether a value is present, not whether it is non-zero, so the row with 0u takes
        // this branch too.
        if (f.injected) {
            plat::faults().failNext("WinUsb_ControlTransfer", *f.injected);
        } else {
            usb().failTransfers(f.device);
        }
        const std::size_t sent = usb().transferLog().size();
        // A marker that no row expects, so an error code left untouched can't pass, not even where
        // 0 is expected.
        plat::setLastError(12345);
        Bytes read(4);
        EXPECT_FALSE(transfer(h, {0xC1, 0x04, kScratch, 0, 0}, read));
        EXPECT_EQ(plat::getLastError(), f.error);
        // An injected failure stops the call before the device, so the log stays as it was. A
        // stall or a time-out happens at the device and adds one entry.
        EXPECT_EQ(usb().transferLog().size(), sent + (f.injected ? 0 : 1));
    }
    Bytes read(4);
    // No fault is armed now: each one was used up by its own round, and the same handle works
    // again.
    EXPECT_TRUE(transfer(h, {0xC1, 0x04, kScratch, 0, 0}, read));
}

TEST_F(WinUsbTest, AFunctionWhoseHubResetFailsUntilOpenedAgain) {
    plat::WinUsbHandle before = initialise(node("1-3-4").instanceId());
    ASSERT_NE(before, nullptr);
    Bytes reset = {0x40};  // bit 6 of 0x080A restarts the hub
    // The write that restarts the hub still succeeds; the handle stops working only afterwards.
    ASSERT_TRUE(transfer(before, {0x41, 0x03, 0x080A, 0, 0}, reset));

    plat::sleepMs(2);
    Bytes read(4);
    EXPECT_FALSE(transfer(before, {0xC1, 0x04, kScratch, 0, 0}, read));
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);  // the device was deleted under the handle

    plat::sleepMs(750);
    plat::WinUsbHandle after = initialise(node("1-3-4").instanceId());
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(transfer(after, {0xC1, 0x04, kScratch, 0, 0}, read));
    // The old handle stays dead although the device is back under the same path and the new handle
    // works. A program has to open the path again; waiting is not enough.
    EXPECT_FALSE(transfer(before, {0xC1, 0x04, kScratch, 0, 0}, read));
}

TEST_F(WinUsbTest, HandlesThatAreNotWinUsbAreRefused) {
    plat::WinUsbHandle h = nullptr;
    // A valid handle, but to a hub and not to a WinUSB function, so the refusal differs from the
    // invalid-handle error below. It was not opened through initialise, so the test closes it
    // itself.
    const plat::Handle hub = plat::createFile("\\\\.\\" + node("1-3").symbolicName(), plat::kGenericWrite,
                                              plat::kFileShareWrite, plat::kOpenExisting, 0);
    ASSERT_NE(hub, plat::kInvalidHandleValue);
    EXPECT_FALSE(plat::winUsbInitialize(hub, h));
    EXPECT_EQ(plat::getLastError(), 1u);  // invalid function
    plat::closeHandle(hub);
    EXPECT_FALSE(plat::winUsbInitialize(plat::kInvalidHandleValue, h));
    EXPECT_EQ(plat::getLastError(), plat::err::kInvalidHandle);

    Bytes read(4);
    EXPECT_FALSE(transfer(nullptr, {0xC1, 0x04, kScratch, 0, 0}, read));
    EXPECT_EQ(plat::getLastError(), plat::err::kInvalidHandle);
    EXPECT_FALSE(plat::winUsbFree(nullptr));
    EXPECT_EQ(plat::getLastError(), plat::err::kInvalidHandle);
}

// A program that polls a device while a worker of its own waits with a time-out: the worker must
// see its time-out at the transfer during which it ran out, not when the poller next sleeps.
TEST_F(WinUsbTest, AThreadWhoseTimeOutRunsOutDuringATransferRunsBeforeTheTransferReturns) {
    plat::WinUsbHandle h = initialise(node("1-3-4").instanceId());
    ASSERT_NE(h, nullptr);
    // Manual-reset and not signalled at first. Nothing here sets it, so the worker's wait can end
    // only by its time-out.
    plat::WaitHandle event = plat::createEvent(true, false);
    // Empty until the worker has passed each point; woke also ends the polling loop. The worker
    // writes to these locals by reference, so it must be finished before the test returns.
    std::optional<sim::Nanos> started, woke;
    plat::WaitHandle worker = plat::createThread([&] {
        started = sim::clock().now();
        EXPECT_EQ(plat::waitForSingleObject(event, 1), plat::kWaitTimeout);
        woke = sim::clock().now();
    });
    Bytes one(1);
    std::vector<sim::Nanos> ends;
    // The cap of 100 transfers turns a worker that never wakes into a failed assertion below
    // instead of an endless loop.
    while (!woke && ends.size() < 100) {
        ASSERT_TRUE(transfer(h, {0xC1, 0x04, kScratch, 0, 0}, one));
        ends.push_back(sim::clock().now());
    }
    // It started when the first transfer returned and woke in the first one ending past its
    // time-out, as that one returned.
    ASSERT_TRUE(woke && started);
    EXPECT_EQ(*started, ends.front());
    EXPECT_EQ(*woke, ends.back());
    // At least two ends are needed for the index size() - 2 used below.
    ASSERT_GE(ends.size(), 2u);
    // Together these two checks pin the wake-up to one transfer. If each took 300 us, the worker
    // would start at 300 and time out at 1300; the transfers would end at 600, 900, 1200 and 1500,
    // and it would have to wake at 1500.
    EXPECT_GE(ends.back(), *started + sim::kMillisecond);
    EXPECT_LT(ends[ends.size() - 2], *started + sim::kMillisecond);
    // A time-out of 0 only asks for the state, so the worker must already have ended by itself.
    EXPECT_EQ(plat::waitForSingleObject(worker, 0), plat::kWaitObject0);
    plat::closeHandle(worker);
    plat::closeHandle(event);
}

}  // namespace
}  // namespace usbtest
