// The framework's USB target, the USB bus below it and NDIS's NDIS-WDF side, seen through a small
// test miniport on a described USB Ethernet adapter.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "kernel/Context.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Ndis.h"
#include "kernel/usb/Urb.h"
#include "kernel/usb/UsbBus.h"
#include "kernel/wdf/WdfUsb.h"
#include "sim/Machine.h"
#include "sim/usb/UsbEthernet.h"
#include "sim/usb/UsbTree.h"
#include "tests/kernel_wdf/UsbTestMiniport.h"

namespace {

namespace wdf = kern::wdf;
namespace ndis = kern::ndis;

// A hub with both halves on controller 1 (USB 2 at 1-1, USB 3 at 1-2) and the adapter `at`.
std::string machineWith(const std::string& machineKeys, const std::string& adapterKeys,
                        const std::string& at) {
    // Each key text is pasted in as it stands, so a non-empty machineKeys or adapterKeys has to
    // end in a line break; without it the next section header would run on from the last key.
    return "[machine]\n" + machineKeys +
           "[host controller 1]\nports = 4\n"
           "[hub h]\nat = 1-1\nsuperspeed_at = 1-2\nports = 4\nvid = 0x0424\npid = 0x2734\n"
           "[usb ethernet a]\nat = " + at + "\n" + adapterKeys;
}

// Counts outstanding pool blocks by readable tag. Comparing the whole map with an expected one
// catches a leak under any tag, and operator[] on the result reads a missing tag as 0.
std::map<std::string, std::size_t> poolLeft() {
    std::map<std::string, std::size_t> left;
    for (const auto& [tag, count] : kern::outstandingPool()) left[kern::poolTagText(tag)] = count;
    return left;
}

class WdfUsbTest : public ::testing::Test {
protected:
    // The bus stops first, while the kernel and the simulated machine still exist, because
    // stopping it runs the miniport's pause, halt and unload. It must also cope with a bus that a
    // test has already stopped.
    void TearDown() override {
        kern::stopUsbBus();
        kern::resetKernel();
        machine_.reset();
    }

    // May be called several times in one test, each call replacing the whole machine. Its ASSERTs
    // return only from boot itself, so after a failed start the calling test still carries on.
    void boot(const std::string& adapterKeys = "", const std::string& machineKeys = "",
              const std::string& at = "1-2-1", bool shortCharacteristics = false) {
        kern::stopUsbBus();
        kern::resetKernel();
        machine_.reset();
        machine_.emplace(machineWith(machineKeys, adapterKeys, at));
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        // Stopping the previous bus makes the miniport note its halt and unload, so the record is
        // cleared after that. The flag follows the reset, which would otherwise wipe it, and
        // precedes the bus start, which runs driverEntry.
        usbmp::reset();
        usbmp::state().shortCharacteristics = shortCharacteristics;
        // The image has to be registered after resetKernel and before the bus looks for the
        // adapter's driver. The start is expected to succeed even when that driver refuses to
        // load, as the NDIS version test relies on.
        kern::registerDriverImage(kern::kUsbEthernetService, usbmp::driverEntry);
        ASSERT_EQ(kern::startUsbBus(tree()), kern::status::kSuccess);
    }

    // These helpers look everything up anew on each call, since boot swaps the machine; a
    // reference kept across a boot would dangle. The name "a" matches the section machineWith
    // writes.
    static sim::UsbTree& tree() { return sim::machine().usb(); }
    static sim::UsbEthernetAdapter& adapter() { return *tree().ethernet("a"); }
    static sim::UsbEthernetController& device() { return *adapter().controller; }
    static usbmp::State& mp() { return usbmp::state(); }

    std::optional<sim::TestMachine> machine_;
};

using Calls = std::vector<std::string>;

TEST_F(WdfUsbTest, AnAdapterComesUpOnItsUsbTargetAndLeavesNothingBehind) {
    boot();
    // No wait is needed after boot: the adapter is already initialized and restarted when
    // startUsbBus returns.
    EXPECT_EQ(mp().calls, (Calls{"initialize", "restart"}));
    EXPECT_EQ(ndis::adapterState(mp().adapterHandle), ndis::AdapterState::Running);
    EXPECT_EQ(mp().configuredPipes, 3);
    EXPECT_EQ(mp().pipeTypes, (std::vector<wdf::UsbPipeType>{wdf::UsbPipeType::Bulk, wdf::UsbPipeType::Bulk,
                                                             wdf::UsbPipeType::Interrupt}));
    // ASSERT rather than EXPECT, because the next lines dereference these pointers.
    ASSERT_TRUE(mp().bulkIn && mp().bulkOut && mp().interrupt);
    EXPECT_EQ(wdf::usbTargetPipeIsInEndpoint(*mp().bulkIn), true);
    EXPECT_EQ(wdf::usbTargetPipeIsInEndpoint(*mp().bulkOut), false);
    // SuperSpeed: bcdUSB 3.10, and "at high speed" is not what it is; remote wake by default.
    EXPECT_EQ(mp().bcdUsb, 0x0310);
    // Compared for equality, so a stray high-speed or other trait bit fails as well.
    EXPECT_EQ(mp().traits, wdf::kUsbDeviceTraitRemoteWakeCapable);
    EXPECT_EQ(mp().chipReadStatus, kern::status::kSuccess);
    // The value the miniport read from register 0 while coming up. Later tests expect the same
    // number as proof that control transfers work.
    EXPECT_EQ(mp().chipId, 0x13770000u);
    EXPECT_TRUE(mp().interruptReadPending);
    EXPECT_TRUE(kern::usbDeviceConfigured(*adapter().node));

    kern::stopUsbBus();
    // An orderly stop halts with 0 and sends no device event, unlike the unplug test, which sees
    // "event 2" and "halt 3".
    EXPECT_EQ(mp().calls, (Calls{"initialize", "restart", "pause", "halt 0", "unload"}));
    // Halt aborted the interrupt read and deconfigured the device.
    ASSERT_EQ(mp().interruptReads.size(), 1u);
    // A single entry with this status also shows that the cancelled read was not posted again.
    EXPECT_EQ(mp().interruptReads[0].status, kern::status::kCancelled);
    EXPECT_EQ(mp().interruptReads[0].usbdStatus, kern::kUsbdStatusCanceled);
    EXPECT_FALSE(kern::usbDeviceConfigured(*adapter().node));
    EXPECT_EQ(poolLeft(), (std::map<std::string, std::size_t>{}));
}

TEST_F(WdfUsbTest, SpeedAndEndpointsAreTheDevicesOwn) {
    const struct {
        const char* at;
        const char* keys;
        std::uint8_t pipes;
        std::uint16_t bcdUsb;
        std::uint32_t traits;
    } cases[] = {
        {"1-1-1", "speed = high\nremote_wake = no\n", 3, 0x0210, wdf::kUsbDeviceTraitAtHighSpeed},
        {"1-1-1", "speed = full\n", 3, 0x0210, wdf::kUsbDeviceTraitRemoteWakeCapable},
        {"1-2-1", "endpoints = bulk_in, bulk_out\n", 2, 0x0310, wdf::kUsbDeviceTraitRemoteWakeCapable},
        {"1-2-1", "endpoints = bulk_in, bulk_in, bulk_out, interrupt_in\n", 4, 0x0310,
         wdf::kUsbDeviceTraitRemoteWakeCapable},
    };
    // Every case boots its own machine. The path picks the hub half: 1-1-1 is port 1 of the USB 2
    // half, 1-2-1 port 1 of the USB 3 half. Full speed keeps bcdUSB 0x0210 but lacks the
    // high-speed trait.
    for (const auto& c : cases) {
        boot(c.keys, "", c.at);
        EXPECT_EQ(mp().configuredPipes, c.pipes) << c.keys;
        EXPECT_EQ(mp().bcdUsb, c.bcdUsb) << c.keys;
        EXPECT_EQ(mp().traits, c.traits) << c.keys;
    }
}

TEST_F(WdfUsbTest, RegisterFaultsReachTheControlTransferAsTheirStatus) {
    boot();
    const struct {
        sim::RegisterFailure failure;
        kern::NtStatus status;
        std::uint32_t moved;
        sim::Nanos least;  // virtual time the transfer takes at least
    } cases[] = {
        {sim::RegisterFailure::Stall, kern::status::kUnsuccessful, 0, 0},
        {sim::RegisterFailure::Gone, kern::status::kDeviceNotConnected, 0, 0},
        {sim::RegisterFailure::NoAnswer, kern::status::kSuccess, 0, 0},
        {sim::RegisterFailure::TwoBytes, kern::status::kSuccess, 2, 0},
        // The device never answers: the 5 s time-out cancels it, and it ends as a time-out.
        {sim::RegisterFailure::Timeout, kern::status::kIoTimeout, 0, 5 * sim::kSecond},
    };
    for (const auto& c : cases) {
        // The fault is used up by one access: the second read in the same pass must succeed
        // without anything being disarmed.
        device().failRegisterAccess(c.failure, 1, 0xA1, 0);
        const sim::Nanos before = sim::clock().now();
        std::uint32_t value = 0;
        // 99 is a value no case expects. Four of the five cases expect 0, so starting from 0 would
        // hide a readRegister that left the count unset.
        std::uint32_t moved = 99;
        // Success alone does not mean a whole register arrived: NoAnswer and TwoBytes both succeed
        // with fewer than the 4 bytes asked, and only the moved count shows it.
        EXPECT_EQ(usbmp::readRegister(0, value, &moved), c.status) << static_cast<int>(c.failure);
        EXPECT_EQ(moved, c.moved) << static_cast<int>(c.failure);
        EXPECT_GE(sim::clock().now() - before, c.least);
        // The upper bound keeps a fault from costing extra time. The time-out case must take from
        // 5000 ms to just under 5010 ms of virtual time, the others less than 10 ms.
        EXPECT_LT(sim::clock().now() - before, c.least + 10 * sim::kMillisecond);
        // The next one goes through again.
        EXPECT_EQ(usbmp::readRegister(0, value, &moved), kern::status::kSuccess);
        EXPECT_EQ(value, 0x13770000u);
    }
}

TEST_F(WdfUsbTest, InterruptReadsWaitForTheDeviceAndCarryItsWord) {
    boot();
    // With nothing to report the read has to stay pending; an empty completion within these 10 ms
    // would show up in the list.
    kern::sleepFor(10 * sim::kMillisecond);
    EXPECT_TRUE(mp().interruptReads.empty());
    device().raiseInterrupt(0x00020000);
    kern::sleepFor(sim::kMillisecond);
    ASSERT_EQ(mp().interruptReads.size(), 1u);
    EXPECT_EQ(mp().interruptReads[0].status, kern::status::kSuccess);
    // The miniport fills in the word only when 4 bytes came, so the length is checked along with
    // it.
    EXPECT_EQ(mp().interruptReads[0].length, 4u);
    EXPECT_EQ(mp().interruptReads[0].word, 0x00020000u);
    // Sent again, and waiting once more.
    EXPECT_TRUE(mp().interruptReadPending);
}

TEST_F(WdfUsbTest, UnplugEndsTransfersThenSurpriseRemovesAndRemovesTheAdapter) {
    boot();
    // The bus's own devices stay; the adapter's physical device object and NDIS's device go,
    // each with its extension.
    const std::size_t devices = poolLeft()["Devi"];
    // The read's completion is checked before waitForUsbPnp, so it has to be there as soon as
    // unplug returns.
    tree().unplug(adapter());
    // The host controller gives up the transfers at once ...
    ASSERT_EQ(mp().interruptReads.size(), 1u);
    // Halt's abort would have ended the read as cancelled; this status shows that the unplug got
    // there first.
    EXPECT_EQ(mp().interruptReads[0].status, kern::status::kDeviceNotConnected);
    EXPECT_EQ(mp().interruptReads[0].usbdStatus, kern::kUsbdStatusDeviceGone);
    // ... and the plug and play manager's work follows: surprise removal, then removal.
    kern::waitForUsbPnp();
    EXPECT_EQ(mp().calls, (Calls{"initialize", "restart", "event 2", "pause", "halt 3", "unload"}));
    // Two device objects with one extension each make 4 blocks. The map comparison also demands
    // that no other tag has anything left.
    EXPECT_EQ(poolLeft(), (std::map<std::string, std::size_t>{{"Devi", devices - 4}}));

    // Clears the old calls and the pointers to the removed adapter's objects. The driver image
    // stays registered, so the replug loads the driver again by itself.
    usbmp::reset();
    tree().replug(adapter());
    kern::waitForUsbPnp();
    EXPECT_EQ(mp().calls, (Calls{"initialize", "restart"}));
    EXPECT_EQ(mp().chipId, 0x13770000u);
}

TEST_F(WdfUsbTest, BulkTransfersAbortAndPipeReset) {
    boot();
    std::uint8_t notOnDemand[4] = {0x40, 0, 0, 0};  // register 0x80 bit 6: an empty read naks
    // Written straight to the simulated device, past the miniport. The steps below depend on a
    // read that stays pending while the device has no data.
    ASSERT_EQ(adapter().node->controlTransfer({0x40, 0xA0, 0, 0x80, 4}, notOnDemand).status, sim::TransferStatus::Ok);
    wdf::Request* request = nullptr;
    wdf::ObjectAttributes attributes;
    attributes.parent.device = mp().device;
    ASSERT_EQ(wdf::requestCreate(&attributes, &wdf::usbTargetPipeIoTarget(*mp().bulkIn), &request),
              kern::status::kSuccess);
    wdf::Memory* memory = nullptr;
    wdf::ObjectAttributes memoryAttributes;
    // The memory is a child of the request, so deleting the request at the end frees the URB too.
    memoryAttributes.parent.request = request;
    void* bytes = nullptr;
    ASSERT_EQ(wdf::memoryCreate(&memoryAttributes, wdf::PoolType::NonPaged, 0, 256, &memory, &bytes),
              kern::status::kSuccess);
    // The URB lives inside the framework memory object. The test fills it through this reference,
    // while the format call is given the memory handle.
    auto& urb = *static_cast<kern::UrbBulkOrInterruptTransfer*>(bytes);
    std::uint8_t buffer[64] = {};
    struct Seen {
        int count = 0;
        kern::NtStatus status = 0;
        kern::UsbdStatus usbd = 0;
        std::uint32_t length = 0;
    } seen;
    // The order matters: reuse makes a finished request usable again, the URB is rebuilt,
    // formatting ties it to the pipe, and only then may it be sent. The ASSERTs leave only this
    // lambda.
    auto send = [&] {
        ASSERT_EQ(wdf::requestReuse(*request, {24, 0, 0}), kern::status::kSuccess);
        urb = {};
        urb.hdr = {128, kern::kUrbFunctionBulkOrInterruptTransfer, 0};
        urb.pipeHandle = wdf::usbTargetPipeWdmGetPipeHandle(*mp().bulkIn);
        // Allowing short transfers lets a 3-byte frame complete a 64-byte read with success.
        urb.transferFlags = kern::kUsbdTransferDirectionIn | kern::kUsbdShortTransferOk;
        urb.transferBuffer = buffer;
        urb.transferBufferLength = sizeof buffer;
        ASSERT_EQ(wdf::usbTargetPipeFormatRequestForUrb(*mp().bulkIn, *request, *memory, nullptr),
                  kern::status::kSuccess);
        wdf::requestSetCompletionRoutine(
            *request,
            [](wdf::Request&, wdf::IoTarget&, const wdf::RequestCompletionParams& p, void* context) {
                auto& s = *static_cast<Seen*>(context);
                const auto& u = *static_cast<const kern::UrbBulkOrInterruptTransfer*>(p.urb);
                // On completion transferBufferLength holds the bytes moved, no longer the size
                // asked for. The running count tells a missing or repeated completion from a
                // correct one.
                s = {s.count + 1, p.status, u.hdr.status, u.transferBufferLength};
            },
            &seen);
        ASSERT_TRUE(wdf::requestSend(*request, wdf::usbTargetPipeIoTarget(*mp().bulkIn), nullptr));
    };

    // Data for the host completes a waiting read with as much as it holds.
    send();
    kern::sleepFor(sim::kMillisecond);
    EXPECT_EQ(seen.count, 0);
    const std::uint8_t frame[3] = {1, 2, 3};
    device().receive(frame);
    kern::sleepFor(sim::kMillisecond);
    EXPECT_EQ(seen.count, 1);
    EXPECT_EQ(seen.status, kern::status::kSuccess);
    EXPECT_EQ(seen.length, 3u);
    EXPECT_EQ(buffer[2], 3);

    // A request still under way can be neither reused nor deleted ... and abort ends it.
    send();
    EXPECT_EQ(wdf::requestReuse(*request, {24, 0, 0}), kern::status::kInvalidDeviceRequest);
    // The abort is synchronous, so the completion routine has already run when it returns and no
    // sleep is needed before the checks.
    EXPECT_EQ(wdf::usbTargetPipeAbortSynchronously(*mp().bulkIn, nullptr, nullptr), kern::status::kSuccess);
    EXPECT_EQ(seen.count, 2);
    EXPECT_EQ(seen.status, kern::status::kCancelled);
    EXPECT_EQ(seen.usbd, kern::kUsbdStatusCanceled);

    // A time-out of the send options cancels it and it ends as a time-out.
    ASSERT_EQ(wdf::requestReuse(*request, {24, 0, 0}), kern::status::kSuccess);
    // Only the header and the length, which the last completion overwrote, are set again; pipe
    // handle, flags and buffer still stand. The completion routine also outlasts the reuse, as the
    // count reaching 3 shows.
    urb.hdr = {128, kern::kUrbFunctionBulkOrInterruptTransfer, 0};
    urb.transferBufferLength = sizeof buffer;
    ASSERT_EQ(wdf::usbTargetPipeFormatRequestForUrb(*mp().bulkIn, *request, *memory, nullptr),
              kern::status::kSuccess);
    // A negative time-out is relative and counted in 100 ns units: 10,000,000 of them make 1 s.
    // The 2 s sleep below runs well past it.
    const wdf::RequestSendOptions options{wdf::kRequestSendOptionTimeout, -10'000'000};  // 1 s
    ASSERT_TRUE(wdf::requestSend(*request, wdf::usbTargetPipeIoTarget(*mp().bulkIn), &options));
    kern::sleepFor(2 * sim::kSecond);
    EXPECT_EQ(seen.count, 3);
    EXPECT_EQ(seen.status, kern::status::kIoTimeout);

    // Not formatted since its reuse: refused, still the caller's.
    ASSERT_EQ(wdf::requestReuse(*request, {24, 0, 0}), kern::status::kSuccess);
    EXPECT_FALSE(wdf::requestSend(*request, wdf::usbTargetPipeIoTarget(*mp().bulkIn), nullptr));
    // A false return from requestSend means no completion will follow; the reason is read from the
    // request itself.
    EXPECT_EQ(wdf::requestGetStatus(*request), kern::status::kInvalidDeviceRequest);
    wdf::objectDelete(*request);
}

TEST_F(WdfUsbTest, APipeHandleTheConfigurationDidNotHandOutIsRefused) {
    boot();
    std::uint8_t byte = 0x55;
    kern::UrbBulkOrInterruptTransfer urb{};
    urb.hdr = {sizeof urb, kern::kUrbFunctionBulkOrInterruptTransfer, 0};
    urb.pipeHandle = &byte;
    urb.transferBuffer = &byte;
    urb.transferBufferLength = 1;
    // The descriptor refers to the URB rather than to one set of values, so each submit below
    // sends whatever the fields hold at that moment.
    const wdf::MemoryDescriptor argument = wdf::memoryDescriptorBuffer(&urb, sizeof urb);
    auto submit = [&] {
        return wdf::ioTargetSendInternalIoctlOthersSynchronously(
            wdf::deviceGetIoTarget(*mp().device), nullptr, kern::kIoctlInternalUsbSubmitUrb, &argument,
            nullptr, nullptr, nullptr, nullptr);
    };
    EXPECT_EQ(submit(), kern::status::kInvalidParameter);
    // The refusal is reported twice, as the call's status and in the URB header.
    EXPECT_EQ(urb.hdr.status, kern::kUsbdStatusInvalidPipeHandle);
    // The bulk OUT pipe's own handle goes through; after a deconfiguration it is stale.
    urb.pipeHandle = wdf::usbTargetPipeWdmGetPipeHandle(*mp().bulkOut);
    urb.transferBufferLength = 1;  // the refusal left it at the bytes moved: none
    EXPECT_EQ(submit(), kern::status::kSuccess);
    // Exactly one one-byte packet: the refused submit before it put nothing on the wire.
    EXPECT_EQ(device().takeSent(), (std::vector<std::vector<std::uint8_t>>{{0x55}}));
    EXPECT_EQ(wdf::usbTargetPipeResetSynchronously(*mp().bulkOut, nullptr, nullptr), kern::status::kSuccess);
    wdf::UsbDeviceSelectConfigParams params;
    params.type = wdf::UsbSelectConfigType::Deconfig;
    // The posted interrupt read is ended first, as its pipe disappears with the deconfiguration.
    EXPECT_EQ(wdf::usbTargetPipeAbortSynchronously(*mp().interrupt, nullptr, nullptr), kern::status::kSuccess);
    EXPECT_EQ(wdf::usbTargetDeviceSelectConfig(*mp().usb, nullptr, &params), kern::status::kSuccess);
    // Cleared so that the halt during tear-down does not find pointers to deleted pipes. The URB
    // keeps its copy of the old handle, which the next submit needs.
    mp().bulkIn = mp().bulkOut = mp().interrupt = nullptr;  // gone with the interface
    EXPECT_EQ(submit(), kern::status::kInvalidParameter);
    EXPECT_FALSE(kern::usbDeviceConfigured(*adapter().node));
}

TEST_F(WdfUsbTest, PortStatusAndDevicePropertiesOfTheAdapter) {
    boot();
    std::uint32_t portStatus = 0;
    const wdf::MemoryDescriptor argument = wdf::memoryDescriptorBuffer(&portStatus, 4);
    EXPECT_EQ(wdf::ioTargetSendInternalIoctlOthersSynchronously(
                  wdf::deviceGetIoTarget(*mp().device), nullptr, kern::kIoctlInternalUsbGetPortStatus,
                  &argument, nullptr, nullptr, nullptr, nullptr),
              kern::status::kSuccess);
    EXPECT_EQ(portStatus, kern::kUsbdPortEnabled | kern::kUsbdPortConnected);
    EXPECT_EQ(wdf::usbTargetDeviceResetPortSynchronously(*mp().usb), kern::status::kSuccess);
    EXPECT_EQ(kern::usbPortResets(*adapter().node), 1);

    kern::DeviceObject* pdo = nullptr;
    ndis::getDeviceProperty(mp().adapterHandle, &pdo, nullptr, nullptr);
    // Properties come back as UTF-16 bytes. The loop keeps the low byte of each pair and stops at
    // a zero one, so 'P', 0, 'o', 0, 0, 0 gives "Po"; that suits ASCII text only.
    auto text = [&](kern::DeviceProperty property) {
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(kern::getDeviceProperty(*pdo, property, bytes), kern::status::kSuccess);
        std::string s;
        for (std::size_t i = 0; i + 1 < bytes.size() && bytes[i]; i += 2) s += static_cast<char>(bytes[i]);
        return s;
    };
    // The root hub is hub 1, the hub's USB 2 half 2 and its USB 3 half 3.
    EXPECT_EQ(text(kern::DeviceProperty::LocationInformation), "Port_#0001.Hub_#0003");
    // rfind with position 0 matches only at the start, so the part after the network class GUID,
    // which may differ between runs, is left open.
    EXPECT_EQ(text(kern::DeviceProperty::DriverKeyName).rfind("{4d36e972-e325-11ce-bfc1-08002be10318}\\", 0), 0u);
    EXPECT_EQ(text(kern::DeviceProperty::PhysicalDeviceObjectName).rfind("\\Device\\USBPDO-", 0), 0u);
    std::vector<std::uint8_t> address;
    EXPECT_EQ(kern::getDeviceProperty(*pdo, kern::DeviceProperty::Address, address), kern::status::kSuccess);
    // The address is the hub port, the last number of 1-2-1, as a 32-bit little-endian value.
    EXPECT_EQ(address, (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

TEST_F(WdfUsbTest, NdisVersionAndDeviceEvents) {
    // Below NDIS 6.0 the driver does not load: the adapter has no stack, nothing is left.
    boot("", "ndis_version = 5.1\n");
    // The major version sits in the upper 16 bits and the minor in the lower, so 5.1 reads as
    // 0x00050001.
    EXPECT_EQ(ndis::getVersion(), 0x00050001u);
    EXPECT_TRUE(mp().calls.empty());
    EXPECT_EQ(poolLeft().count("QE13"), 0u);
    // A registration NDIS refuses after the framework's driver was made: the framework lets go
    // of it with the failed driver.
    boot("", "", "1-2-1", true);
    EXPECT_TRUE(mp().calls.empty());
    EXPECT_EQ(kern::findDriver(kern::kUsbEthernetService), nullptr);
    EXPECT_EQ(poolLeft().count("QE13"), 0u);

    boot("", "ndis_version = 6.0\n");
    EXPECT_EQ(mp().calls, (Calls{"initialize", "restart"}));
    // The event carries a 32-bit little-endian profile: {1, 0, 0, 0} is recorded as 1. Both events
    // reach the miniport before deviceEvent returns, so nothing waits here.
    ndis::deviceEvent(mp().adapterHandle, ndis::DevicePnpEvent::PowerProfileChanged, {0, 0, 0, 0});
    ndis::deviceEvent(mp().adapterHandle, ndis::DevicePnpEvent::PowerProfileChanged, {1, 0, 0, 0});
    EXPECT_EQ(mp().powerProfiles, (std::vector<std::uint32_t>{0, 1}));
}

}  // namespace
