// The hub class filter on a hub's device stack, driven as the tools drive it: device control
// requests through platform/ on the hub's own device path.

#include "drivers/filter/PellamHubFilter.h"

#include <gtest/gtest.h>

#include <optional>

#include "kernel/IoManager.h"
#include "kernel/Kernel.h"
#include "kernel/Pnp.h"
#include "kernel/Pool.h"
#include "kernel/Registry.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/usb/Urb.h"
#include "kernel/wdf/Wdf.h"
#include "platform/DeviceIo.h"
#include "platform/LastError.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "tests/drivers/filter/FakeUsbStack.h"

namespace {

using fake::Bytes;
namespace status = kern::status;

constexpr char kAdministrator[] = "[machine]\nadministrator = yes\n";
constexpr char kUser[] = "[machine]\nadministrator = no\n";
// Counts under this tag show whether the filter still holds memory, apart from what the simulated
// kernel allocates for itself.
constexpr kern::PoolTag kFilterTag = kern::poolTag("pell");
const std::vector<std::string> kHardwareIds{"USB\\VID_0424&PID_2514&REV_0B30",
                                            "USB\\VID_0424&PID_2514"};

// A hub's own control request, which the filter must pass down as it is.
constexpr std::uint32_t kHubNodeInformation = 0x00220408;

// Lays out the eight setup bytes with the 16-bit fields low byte first. For example, packet(0xC0,
// 0x01, 0, 0x4A10, 6) gives C0 01 00 00 10 4A 06 00.
Bytes packet(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
             std::uint16_t length) {
    return {type,
            request,
            static_cast<std::uint8_t>(value),
            static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

// Fixture that takes a test through a fixed order: powerOn (done by SetUp with administrator
// rights), plugHub, openHub, then transfer or a direct control request. A test that needs another
// machine calls powerOn again before plugging the hub. The steps share pdo_ and handle_, so a
// later one relies on the earlier ones having succeeded.
class HubFilterTest : public testing::Test {
protected:
    void SetUp() override { powerOn(kAdministrator); }
    void TearDown() override {
        // The handle is closed while the kernel that issued it is still up. A test that closes it
        // itself must set handle_ back to the invalid value, or it would be closed twice here.
        if (handle_ != plat::kInvalidHandleValue) plat::closeHandle(handle_);
        kern::resetKernel();
    }

    // A fresh machine with the filter installed as the tools' installer leaves it.
    void powerOn(const char* description, bool named = true, bool serviceExists = true) {
        machine_.reset();
        machine_.emplace(description);
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        // Some tests call powerOn several times with different flags, so the registry is written
        // after the reset and a name or service key from an earlier round must not carry over.
        kern::resetKernel();
        // Registered whatever the flags say, so when the filter stays out of a stack the cause is
        // the registry and not a missing image.
        kern::registerDriverImage(pellam::kServiceName, pellam::DriverEntry);
        if (named) {
            ASSERT_TRUE(kern::setRegistryValue(kern::classKey(kern::kGuidDevClassUsb),
                                               "UpperFilters",
                                               std::vector<std::string>{"pellamhubfilter"}));
        }
        if (serviceExists) {
            ASSERT_TRUE(kern::createRegistryKey(kern::serviceKey("pellamhubfilter")));
        }
    }

    // Returns the status instead of asserting it, because one test expects the start to fail. pdo_
    // is set before the stack is started, so the bottom device can be inspected even then.
    kern::NtStatus plugHub(std::vector<std::string> hardwareIds = kHardwareIds) {
        pdo_ = fake::createHubPdo(hub_);
        return kern::startDeviceStack(
            *pdo_, {std::move(hardwareIds), kern::kGuidDevClassUsb, fake::addHubFunctionDevice});
    }

    // Opens the path of the hub function driver's interface, not the filter's, so requests meet
    // the filter just because it sits higher in the same stack. Needs a successful plugHub, which
    // registers that path.
    void openHub() {
        handle_ = plat::createFile(fake::hubPath(), plat::kGenericRead | plat::kGenericWrite, 0,
                                   plat::kOpenExisting, 0);
        ASSERT_NE(handle_, plat::kInvalidHandleValue) << plat::getLastError();
    }

    // The setup packet is the input buffer, and data is the output buffer in both directions: for
    // a host-to-device transfer it carries the bytes to send. On false the reason is in
    // plat::getLastError().
    bool transfer(const Bytes& setup, Bytes& data, std::uint32_t* returned = nullptr) {
        std::uint32_t ignored = 0;
        return plat::deviceIoControl(handle_, pellam::IOCTL_HUB_VSM_TRANSFER, setup.data(),
                                     static_cast<std::uint32_t>(setup.size()), data.data(),
                                     static_cast<std::uint32_t>(data.size()),
                                     returned ? returned : &ignored);
    }

    // Looks at the top of the stack, where an upper filter sits, and tells the filter by its
    // driver's name. Null means that another device, such as the hub's function device, is on top.
    // pdo_ must be set.
    kern::DeviceObject* filterDevice() const {
        kern::DeviceObject* top = &kern::attachedDeviceTop(*pdo_);
        return top->driver->name == "\\Driver\\pellamhubfilter" ? top : nullptr;
    }

    std::optional<sim::TestMachine> machine_;
    // The bottom device holds this object's address. It is kept across powerOn calls, so its
    // transfer log and chosen answer carry over unless a test changes them.
    fake::Hub hub_;
    kern::DeviceObject* pdo_ = nullptr;
    plat::Handle handle_ = plat::kInvalidHandleValue;
};

// One packet and what must come of it. outputLength is separate from the length inside input
// because the two may differ, and then outputLength is the one expected on the bus.
struct TransferCase {
    const char* name;
    Bytes input;
    std::size_t outputLength;
    std::uint8_t sentRequestType;  // as the hub sees it
};

class HubFilterTransfer : public HubFilterTest, public testing::WithParamInterface<TransferCase> {};

TEST_P(HubFilterTransfer, BecomesExactlyOneVendorTransferToTheHub) {
    const TransferCase& c = GetParam();
    ASSERT_EQ(plugHub(), status::kSuccess);
    openHub();
    Bytes data(c.outputLength);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    // The copy is taken before the call so that the hub's log can be compared with what was really
    // handed in. The 0, 1, 2... pattern also differs from the hub's 0x40, 0x41..., so a read that
    // left the buffer untouched would show.
    const Bytes sent = data;
    std::uint32_t returned = 0;

    ASSERT_TRUE(transfer(c.input, data, &returned)) << plat::getLastError();

    ASSERT_EQ(hub_.transfers.size(), 1u);
    const sim::SetupPacket& setup = hub_.transfers[0].setup;
    EXPECT_EQ(setup.bmRequestType, c.sentRequestType);
    EXPECT_EQ(setup.bRequest, c.input[1]);
    // The shift binds tighter than the or: bytes 03 80 give 0x03 | 0x8000, which is 0x8003.
    EXPECT_EQ(setup.wValue, c.input[2] | c.input[3] << 8);
    EXPECT_EQ(setup.wIndex, c.input[4] | c.input[5] << 8);
    EXPECT_EQ(setup.wLength, c.outputLength);
    EXPECT_EQ(returned, c.outputLength);
    if (setup.deviceToHost()) {
        for (std::size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(data[i], static_cast<std::uint8_t>(0x40 + i)) << i;
        }
    } else {
        EXPECT_EQ(hub_.transfers[0].data, sent);
    }
}

// Besides plain reads and writes, the cases pin down what the filter changes. The length comes
// from the output buffer, so a packet saying 100 with a 4-byte buffer is sent as 4. The recipient
// becomes the device while direction and type stay: 0xC1 turns into 0xC0 and 0x41 into 0x40.
INSTANTIATE_TEST_SUITE_P(
    Packets, HubFilterTransfer,
    testing::Values(
        TransferCase{"MemoryRead", packet(0xC0, 0x01, 0x0000, 0x4A10, 6), 6, 0xC0},
        TransferCase{"MemoryWrite", packet(0x40, 0x02, 0x0000, 0x0951, 3), 3, 0x40},
        TransferCase{"RegisterWriteWithoutData", packet(0x40, 0x00, 0x8003, 0x0000, 0), 0, 0x40},
        TransferCase{"ReadWithoutDataKeepsItsDirection", packet(0xC0, 0x01, 0, 2, 0), 0, 0xC0},
        TransferCase{"OutputLengthOverridesWLength", packet(0xC0, 0x03, 1, 0, 100), 4, 0xC0},
        TransferCase{"InterfaceRecipientGoesToTheDevice", packet(0xC1, 0x03, 2, 0, 8), 8, 0xC0},
        TransferCase{"InterfaceRecipientOut", packet(0x41, 0x02, 0, 0, 2), 2, 0x40},
        TransferCase{"LargestPiece", packet(0xC0, 0x03, 0, 0, 2048), 2048, 0xC0},
        TransferCase{"NinthInputByteIgnored", [] {
                         // Nine bytes go in as input, and the transfer must look as if the
                         // trailing 0xEE were not there.
                         Bytes nine = packet(0xC0, 0x01, 0, 0x10, 2);
                         nine.push_back(0xEE);
                         return nine;
                     }(),
                     2, 0xC0}),
    [](const auto& info) { return std::string(info.param.name); });

// Time here is the simulated clock, so the wait can be checked to the nanosecond: the 100 ms limit
// plus the time an aborted URB takes to come back. The hub's log stays empty because the bus held
// the URB and never handed it on.
TEST_F(HubFilterTest, TransferThatNeverCompletesIsCancelledAfter100msAndReportedAsTimeOut) {
    ASSERT_EQ(plugHub(), status::kSuccess);
    openHub();
    kern::planUrbs(hub_, {kern::UrbPlan::Kind::NeverComplete});
    Bytes data(4);
    const sim::Nanos start = sim::clock().now();

    EXPECT_FALSE(transfer(packet(0xC0, 0x01, 0, 0, 4), data));
    EXPECT_EQ(plat::getLastError(), plat::err::kSemTimeout);  // what the tools retry on
    // The request came back only after the cancelled URB did.
    EXPECT_EQ(sim::clock().now() - start, 100 * sim::kMillisecond + kern::kUrbAbortTimeNs);
    EXPECT_TRUE(hub_.transfers.empty());
    EXPECT_EQ(kern::transferLog().back().status, status::kIoTimeout);
}

// Unlike a URB that never completes, this transfer does reach the hub, which logs it and then
// answers with a timeout. The caller must see the same error either way, so its retry logic needs
// no second case.
TEST_F(HubFilterTest, HubThatNeverAnswersTimesOutTheSameWay) {
    ASSERT_EQ(plugHub(), status::kSuccess);
    openHub();
    hub_.answer = sim::TransferStatus::Timeout;
    Bytes data(2);
    EXPECT_FALSE(transfer(packet(0xC0, 0x01, 0, 0, 2), data));
    EXPECT_EQ(plat::getLastError(), plat::err::kSemTimeout);
    EXPECT_EQ(hub_.transfers.size(), 1u);
}

// Each case combines what the bus does with the URB (plan) and what the hub answers (device). A
// Fail plan decides the outcome although the hub would answer Ok, while an empty plan leaves it to
// the hub. The delays of 3 and 5 ms stay below the 100 ms limit, so they must pass through as
// plain elapsed time.
TEST_F(HubFilterTest, BusOutcomesReachTheCaller) {
    struct Case {
        const char* name;
        kern::UrbPlan plan;
        sim::TransferStatus device;
        bool succeeds;
        std::uint32_t error;
        sim::Nanos elapsed;
    };
    using Kind = kern::UrbPlan::Kind;
    const Case cases[] = {
        {"completes later", {Kind::TransferAfter, 5 * sim::kMillisecond}, sim::TransferStatus::Ok,
         true, 0, 5 * sim::kMillisecond},
        {"fails at once", {Kind::Fail, 0, status::kUnsuccessful}, sim::TransferStatus::Ok, false,
         plat::err::kGenFailure, 0},
        {"device gone", {Kind::Fail, 0, status::kDeviceNotConnected}, sim::TransferStatus::Ok,
         false, plat::err::kDeviceNotConnected, 0},
        {"stalls", {}, sim::TransferStatus::Stall, false, plat::err::kGenFailure, 0},
        {"stalls later", {Kind::TransferAfter, 3 * sim::kMillisecond},
         sim::TransferStatus::Stall, false, plat::err::kGenFailure, 3 * sim::kMillisecond},
    };
    ASSERT_EQ(plugHub(), status::kSuccess);
    openHub();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kern::planUrbs(hub_, c.plan, 1);
        hub_.answer = c.device;
        Bytes data(4);
        // Starts at a value no case expects, so the 0 after a failure proves that the count was
        // written.
        std::uint32_t returned = 99;
        const sim::Nanos start = sim::clock().now();
        EXPECT_EQ(transfer(packet(0xC0, 0x01, 0, 0, 4), data, &returned), c.succeeds);
        // The last error is compared on failure alone, since a successful call need not reset it.
        if (!c.succeeds) {
            EXPECT_EQ(plat::getLastError(), c.error);
        }
        EXPECT_EQ(returned, c.succeeds ? 4u : 0u);
        EXPECT_EQ(sim::clock().now() - start, c.elapsed);
    }
}

// The code, the three input bytes and the output length of 10 must arrive as sent. The driver's
// answer is 4 bytes long, so 4 is also the count returned although there is room for 10. No
// transfer may show up at the hub, as the request ends at the function driver.
TEST_F(HubFilterTest, OtherControlCodesReachTheHubDriverUnchanged) {
    ASSERT_EQ(plugHub(), status::kSuccess);
    openHub();
    const Bytes input{1, 2, 3};
    Bytes output(10, 0);
    std::uint32_t returned = 0;
    ASSERT_TRUE(plat::deviceIoControl(handle_, kHubNodeInformation, input.data(), 3,
                                      output.data(), 10, &returned));

    ASSERT_EQ(fake::hubRequests().size(), 1u);
    EXPECT_EQ(fake::hubRequests()[0].code, kHubNodeInformation);
    EXPECT_EQ(fake::hubRequests()[0].input, input);
    EXPECT_EQ(fake::hubRequests()[0].outputLength, 10u);
    EXPECT_EQ(returned, fake::kHubAnswer.size());
    EXPECT_EQ(Bytes(output.begin(), output.begin() + 4), fake::kHubAnswer);
    EXPECT_TRUE(hub_.transfers.empty());
}

TEST_F(HubFilterTest, CallerWithoutAdministratorRightsIsRefusedTheTransferOnly) {
    // Replaces the administrator machine from SetUp, and so has to come before the hub is plugged
    // in.
    powerOn(kUser);
    ASSERT_EQ(plugHub(), status::kSuccess);
    // Opening succeeds without administrator rights: the refusal belongs to the transfer request,
    // not to the handle. The same handle is then used for a hub request that must still work.
    openHub();
    Bytes data(4);
    EXPECT_FALSE(transfer(packet(0xC0, 0x01, 0, 0, 4), data));
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);
    EXPECT_TRUE(hub_.transfers.empty());

    Bytes output(4);
    EXPECT_TRUE(plat::deviceIoControl(handle_, kHubNodeInformation, nullptr, 0, output.data(), 4,
                                      nullptr));
    EXPECT_EQ(fake::hubRequests().size(), 1u);
}

TEST_F(HubFilterTest, ShortPacketOrOversizedDataIsRefusedAndNothingIsSent) {
    ASSERT_EQ(plugHub(), status::kSuccess);
    openHub();
    struct Case {
        std::size_t inputLength;
        std::size_t outputLength;
        bool accepted;
    };
    // The cases sit on both sides of each limit: 7 input bytes are too few and 8 are enough, 4096
    // output bytes are accepted and 4097 refused. The packet's own length field stays 0, which
    // does not matter because the output length decides.
    for (const Case& c : {Case{7, 4, false}, Case{0, 4, false}, Case{8, 4097, false},
                          Case{8, 4096, true}}) {
        SCOPED_TRACE(testing::Message() << c.inputLength << " in, " << c.outputLength << " out");
        // Emptied for each case, so the count below is 0 or 1 for this call alone.
        hub_.transfers.clear();
        Bytes input = packet(0xC0, 0x01, 0, 0, 0);
        input.resize(c.inputLength);
        Bytes data(c.outputLength);
        EXPECT_EQ(transfer(input, data), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(plat::getLastError(), plat::err::kInvalidParameter);
        }
        EXPECT_EQ(hub_.transfers.size(), c.accepted ? 1u : 0u);
    }
}

// An empty ID list makes the filter's query fail, and that fails the whole stack start. The checks
// then look for leftovers: no device above the bottom one, the filter driver unloaded, none of its
// memory held and no interface present.
TEST_F(HubFilterTest, FailedHardwareIdQueryFailsTheDeviceAdd) {
    EXPECT_EQ(plugHub({}), status::kObjectNameNotFound);
    EXPECT_EQ(pdo_->attachedDevice, nullptr);  // the hub is left without a working stack
    EXPECT_EQ(kern::findDriver(pellam::kServiceName), nullptr);
    EXPECT_EQ(kern::poolTagCount(kFilterTag), 0u);
    EXPECT_TRUE(kern::presentDeviceInterfaces(pellam::GUID_DEVINTERFACE_HUB_VSM).empty());
}

// Runs a transfer that completes, one that times out and a forwarded request, so that memory taken
// on each of these paths has to be given back. Their results go unchecked because other tests
// cover them.
TEST_F(HubFilterTest, EveryPoolTagIsZeroAfterTheFilterDeviceIsRemoved) {
    ASSERT_EQ(plugHub(), status::kSuccess);
    openHub();
    Bytes data(8);
    transfer(packet(0xC0, 0x01, 0, 0, 8), data);
    kern::planUrbs(hub_, {kern::UrbPlan::Kind::NeverComplete}, 1);
    transfer(packet(0xC0, 0x01, 0, 0, 8), data);
    plat::deviceIoControl(handle_, kHubNodeInformation, nullptr, 0, data.data(), 8, nullptr);
    // Shows that the tag does count while the device exists; without this, a zero at the end could
    // come from a wrong tag.
    EXPECT_GT(kern::poolTagCount(kFilterTag), 0u);  // the device, its context and queue
    plat::closeHandle(handle_);
    handle_ = plat::kInvalidHandleValue;

    kern::removeDeviceStack(*pdo_);
    EXPECT_EQ(kern::findDriver(pellam::kServiceName), nullptr);
    // Removing the stack leaves the bottom device, which the fake bus owns. It has to be deleted
    // too before the pool can be empty, since the last check covers all tags and not just the
    // filter's.
    fake::deletePdo(*pdo_);
    EXPECT_EQ(kern::outstandingPool(), (std::map<kern::PoolTag, std::size_t>{}));
}

// The filter needs both its name in the class's UpperFilters and its service key. With one of them
// lacking, the hub must still start normally, just without the filter's device and interface.
TEST_F(HubFilterTest, AttachesOnlyWhenNamedForTheClassAndItsServiceExists) {
    struct Case {
        bool named;
        bool serviceExists;
    };
    for (const Case& c : {Case{true, true}, Case{true, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "named " << c.named << ", service " << c.serviceExists);
        powerOn(kAdministrator, c.named, c.serviceExists);
        ASSERT_EQ(plugHub(), status::kSuccess);
        const bool attached = c.named && c.serviceExists;
        EXPECT_EQ(filterDevice() != nullptr, attached);
        EXPECT_EQ(kern::presentDeviceInterfaces(pellam::GUID_DEVINTERFACE_HUB_VSM).size(),
                  attached ? 1u : 0u);
    }
}

TEST_F(HubFilterTest, FilterInterfaceOpensTheSameHubStack) {
    ASSERT_EQ(plugHub(), status::kSuccess);
    const std::vector<kern::DeviceInterface> interfaces =
        kern::presentDeviceInterfaces(pellam::GUID_DEVINTERFACE_HUB_VSM);
    ASSERT_EQ(interfaces.size(), 1u);
    // The link is the device's instance ID with each backslash turned into #, followed by the
    // interface GUID: USB\VID_0424&PID_2514\5&... becomes USB#VID_0424&PID_2514#5&...
    EXPECT_EQ(interfaces[0].symbolicLink,
              "\\??\\USB#VID_0424&PID_2514#5&2A3B4C5D&0&1#{70223080-a82a-11e0-b23b-044b80808003}");
    handle_ = plat::createFile("\\\\?\\" + interfaces[0].symbolicLink.substr(4),
                               plat::kGenericRead | plat::kGenericWrite, 0, plat::kOpenExisting,
                               0);
    Bytes data(2);
    EXPECT_TRUE(transfer(packet(0xC0, 0x01, 0, 0, 2), data));
    EXPECT_EQ(hub_.transfers.size(), 1u);
}

TEST_F(HubFilterTest, FilterDeviceReportsItsPowerCapabilities) {
    using wdf = kern::wdf::DevicePowerState;
    ASSERT_EQ(plugHub(), status::kSuccess);
    kern::wdf::Device* device = kern::wdf::wdmDeviceGetWdfDevice(*filterDevice());
    ASSERT_NE(device, nullptr);
    const kern::wdf::PowerCapabilities& caps = kern::wdf::devicePowerCapabilities(*device);
    // Seven entries, one per system power state in the Windows order: unspecified, working, S1 to
    // S3, hibernate, shutdown. The device thus stays in D0 through S3 and drops to D2 for
    // hibernation and D3 for shutdown. Here wdf is the local alias for the power state enum, not
    // the namespace.
    EXPECT_EQ(caps.deviceState, (std::array{wdf::Maximum, wdf::D0, wdf::D0, wdf::D0, wdf::D0,
                                            wdf::D2, wdf::D3}));
    EXPECT_EQ(caps.deviceWake, wdf::Unspecified);
    EXPECT_EQ(caps.systemWake, kern::wdf::SystemPowerState::Maximum);
    EXPECT_EQ(caps.deviceD1, kern::wdf::TriState::UseDefault);
    EXPECT_EQ(caps.d3Latency, 0xFFFFFFFFu);
}

TEST_F(HubFilterTest, ForwardedRequestTheFrameworkCannotSendIsCompletedAtOnce) {
    ASSERT_EQ(plugHub(), status::kSuccess);
    openHub();
    kern::wdf::Device* device = kern::wdf::wdmDeviceGetWdfDevice(*filterDevice());
    // With the target stopped, the framework refuses to send the request down. The filter then has
    // to complete it itself with the send's status, or the caller would be left waiting for a
    // request that nobody owns.
    kern::wdf::ioTargetStop(kern::wdf::deviceGetIoTarget(*device));
    Bytes output(4);
    EXPECT_FALSE(plat::deviceIoControl(handle_, kHubNodeInformation, nullptr, 0, output.data(), 4,
                                       nullptr));
    EXPECT_EQ(kern::transferLog().back().status, status::kInvalidDeviceState);
    EXPECT_TRUE(fake::hubRequests().empty());
}

// The failure is armed after openHub, so the count begins with the transfer's own request. That
// one is allocated normally and reaches the filter; the next allocation fails, and the filter must
// report the shortage to the caller with nothing sent to the hub.
TEST_F(HubFilterTest, TransferWhoseRequestCannotBeBuiltFailsWithoutSending) {
    ASSERT_EQ(plugHub(), status::kSuccess);
    openHub();
    // The caller's own request is the first one allocated, the filter's URB request the second.
    kern::failPoolAllocations(kern::poolTag("Irp "), 1, 1);
    Bytes data(4);
    EXPECT_FALSE(transfer(packet(0xC0, 0x01, 0, 0, 4), data));
    EXPECT_EQ(kern::transferLog().back().status, status::kInsufficientResources);
    EXPECT_TRUE(hub_.transfers.empty());
}

}  // namespace
