// The I/O manager seen from user mode, through platform/, against the echo test driver.

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kernel/Event.h"
#include "kernel/IoManager.h"
#include "kernel/Kernel.h"
#include "kernel/RequestBuffers.h"
#include "platform/DeviceIo.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "tests/kernel/EchoDriver.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace status = kern::status;

// Drives the I/O manager through the user-mode calls and compares what the caller gets back with
// what the echo driver recorded. Each test starts with a machine built from one of these
// descriptions, a reset kernel and a newly loaded driver. A test then writes the script, opens a
// handle, sends a request, and checks the return value, the last error, the output bytes and the
// record. Pending requests complete on the virtual clock, so waiting for them takes no real time.
constexpr char kAdministrator[] = "[machine]\nadministrator = yes\n";
constexpr char kUser[] = "[machine]\nadministrator = no\n";
constexpr char kEchoPath[] = "\\\\.\\KernelEcho";
constexpr std::uint32_t kReadWrite = plat::kGenericRead | plat::kGenericWrite;

class IoManagerTest : public testing::Test {
protected:
    void SetUp() override { powerOn(kAdministrator); }
    // An injected fault that no call used up would otherwise hit the next test.
    void TearDown() override {
        plat::faults().clearAll();
        kern::resetKernel();
    }

    // Also called in the middle of a test to change the machine. The kernel reset comes before the
    // load, so the driver can make its device and link names again. Handles from before the call
    // belong to the old kernel and must not be used after it.
    void powerOn(const char* description) {
        machine_.reset();
        machine_.emplace(description);
        ASSERT_TRUE(machine_->ok()) << machine_->error();
        kern::resetKernel();
        driver_ = echo::load();
    }

    static plat::Handle open(std::uint32_t access = kReadWrite, std::uint32_t flags = 0) {
        return plat::createFile(kEchoPath, access, plat::kFileShareRead | plat::kFileShareWrite,
                                plat::kOpenExisting, flags);
    }

    static echo::Script& script() { return echo::state().script; }
    static const echo::Seen& seen() { return echo::state().seen; }
    kern::DeviceObject& echoDevice() { return *driver_->devices.front(); }

    std::optional<sim::TestMachine> machine_;
    kern::DriverObject* driver_ = nullptr;
};

// The driver claims 8 bytes but writes none, so the caller gets the shared buffer as it stood: its
// own 3 input bytes, then 5 bytes of the poison that fills the rest. A driver that reports too
// much thus shows up in the output.
TEST_F(IoManagerTest, BufferedSystemBufferHoldsTheInputAndAPoisonedTail) {
    plat::Handle h = open();
    ASSERT_NE(h, plat::kInvalidHandleValue);
    script().information = 8;  // answers bytes it never wrote
    const Bytes input{1, 2, 3};
    Bytes output(8, 0);
    std::uint32_t returned = 0;

    ASSERT_TRUE(plat::deviceIoControl(h, echo::kBuffered, input.data(), 3, output.data(), 8,
                                      &returned));
    const std::uint8_t p = kern::kBufferPoison;
    EXPECT_EQ(seen().systemBuffer, (Bytes{1, 2, 3, p, p, p, p, p}));
    EXPECT_EQ(output, (Bytes{1, 2, 3, p, p, p, p, p}));
    EXPECT_EQ(returned, 8u);
}

struct CopyBackCase {
    const char* name;
    kern::NtStatus status;
    std::uint32_t information;
    bool succeeds;
    std::uint32_t error;   // when it fails
    std::uint32_t copied;  // bytes that reach the caller, also the count returned
};

class BufferedCopyBack : public IoManagerTest,
                         public testing::WithParamInterface<CopyBackCase> {};

// The output starts as 0x11 and the driver writes 0x22, so each byte tells whether it was copied
// back. The count starts at 99 to prove that the call stores it even when it fails.
TEST_P(BufferedCopyBack, CopiesExactlyInformationBytesUnlessTheStatusIsAnError) {
    const CopyBackCase& c = GetParam();
    plat::Handle h = open();
    script().status = c.status;
    script().information = c.information;
    script().write = Bytes(8, 0x22);
    Bytes output(8, 0x11);
    std::uint32_t returned = 99;
    // A successful call is expected to leave the last error alone, so it has to be 0 beforehand.
    plat::setLastError(0);

    EXPECT_EQ(plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, output.data(), 8, &returned),
              c.succeeds);
    EXPECT_EQ(plat::getLastError(), c.succeeds ? 0u : c.error);
    EXPECT_EQ(returned, c.copied);
    for (std::size_t i = 0; i < output.size(); ++i) {
        EXPECT_EQ(output[i], i < c.copied ? 0x22 : 0x11) << "byte " << i;
    }
}

// The status decides both the result and the copy. The warning fails the call with error 234 but
// still delivers its 8 bytes, while the invalid parameter error delivers none of the 5 it reports.
// A status without a mapping of its own becomes 317.
INSTANTIATE_TEST_SUITE_P(
    Statuses, BufferedCopyBack,
    testing::Values(
        CopyBackCase{"Success", status::kSuccess, 5, true, 0, 5},
        CopyBackCase{"SuccessWithoutData", status::kSuccess, 0, true, 0, 0},
        CopyBackCase{"WarningStillCopies", status::kBufferOverflow, 8, false, 234, 8},
        CopyBackCase{"ErrorCopiesNothing", status::kInvalidParameter, 5, false, 87, 0},
        CopyBackCase{"TimeOut", status::kIoTimeout, 0, false, 121, 0},
        CopyBackCase{"BufferTooSmall", status::kBufferTooSmall, 0, false, 122, 0},
        CopyBackCase{"NotSupported", status::kNotSupported, 0, false, 50, 0},
        CopyBackCase{"UnknownStatus", static_cast<kern::NtStatus>(0xC0001234), 0, false, 317, 0}),
    [](const auto& info) { return std::string(info.param.name); });

using IoManagerDeathTest = IoManagerTest;

// Copying 9 bytes back into a buffer of 8 would overrun the caller's memory, so the machine stops
// instead.
TEST_F(IoManagerDeathTest, InformationBeyondTheOutputLengthStopsTheMachine) {
    EXPECT_DEATH(
        {
            plat::Handle h = open();
            script().information = 9;
            Bytes output(8);
            std::uint32_t returned = 0;
            plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, output.data(), 8, &returned);
        },
        "9 bytes of Information for an output buffer of 8");
}

// Both direct methods are tested alike: the input arrives as a copy of exactly its 2 bytes, and
// the MDL maps the caller's own output. The driver's 2 bytes therefore land there directly and the
// other 4 stay 0.
TEST_F(IoManagerTest, DirectMethodsBufferTheInputAndHandTheCallersOutputByMdl) {
    plat::Handle h = open();
    for (std::uint32_t code : {echo::kInDirect, echo::kOutDirect}) {
        SCOPED_TRACE(code);
        script().write = {0xAB, 0xCD};
        script().information = 2;
        const Bytes input{9, 8};
        Bytes output(6, 0);
        std::uint32_t returned = 0;

        ASSERT_TRUE(plat::deviceIoControl(h, code, input.data(), 2, output.data(), 6, &returned));
        EXPECT_EQ(seen().systemBuffer, input);  // a copy, without a poisoned tail
        EXPECT_EQ(seen().mdlAddress, output.data());
        EXPECT_EQ(seen().mdlLength, 6u);
        EXPECT_EQ(output, (Bytes{0xAB, 0xCD, 0, 0, 0, 0}));
        EXPECT_EQ(returned, 2u);

        script().information = 0;
        // An output length of 0 gives no MDL, so the driver finds nowhere to write and skips the 2
        // bytes still in the script.
        ASSERT_TRUE(plat::deviceIoControl(h, code, input.data(), 2, nullptr, 0, &returned));
        EXPECT_EQ(seen().mdlAddress, nullptr);
    }
}

// Nothing is copied with this method: the driver sees the very addresses that the caller passed,
// and there is no system buffer.
TEST_F(IoManagerTest, NeitherMethodHandsTheCallersOwnPointers) {
    plat::Handle h = open();
    const Bytes input{1};
    Bytes output(4);
    std::uint32_t returned = 0;
    ASSERT_TRUE(plat::deviceIoControl(h, echo::kNeither, input.data(), 1, output.data(), 4,
                                      &returned));
    EXPECT_EQ(seen().type3Input, input.data());
    EXPECT_EQ(seen().userBuffer, output.data());
    EXPECT_TRUE(seen().systemBuffer.empty());
}

// The access bits inside the control code must be covered by the access the handle was opened
// with. Write access is needed for the InDirect code and read access for the OutDirect one, while
// the buffered code accepts even a handle opened with none.
TEST_F(IoManagerTest, RequiredAccessOfTheCodeIsCheckedAgainstTheHandle) {
    struct Case {
        std::uint32_t access;
        std::uint32_t code;
        bool allowed;
    };
    for (const Case& c : {Case{plat::kGenericRead, echo::kOutDirect, true},
                          Case{plat::kGenericRead, echo::kInDirect, false},
                          Case{plat::kGenericWrite, echo::kInDirect, true},
                          Case{plat::kGenericWrite, echo::kOutDirect, false},
                          Case{0, echo::kBuffered, true}}) {
        SCOPED_TRACE(c.code);
        plat::Handle h = open(c.access);
        echo::state().order.clear();
        std::uint32_t returned = 0;
        EXPECT_EQ(plat::deviceIoControl(h, c.code, nullptr, 0, nullptr, 0, &returned), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);
        }
        // A refused request must not reach the driver at all, so its order list stays empty.
        EXPECT_EQ(echo::state().order.size(), c.allowed ? 1u : 0u);
        plat::closeHandle(h);
    }
}

// The alias points to the echo link, which points to the device, so opening it follows two links.
// Both path prefixes work and case does not matter. An unknown device name and a path outside the
// device prefixes fail with different errors.
TEST_F(IoManagerTest, PathsResolveThroughSymbolicLinks) {
    ASSERT_EQ(kern::createSymbolicLink("\\??\\EchoAlias", "\\DosDevices\\KernelEcho"),
              status::kSuccess);
    struct Case {
        const char* path;
        std::uint32_t error;  // 0: opens
    };
    for (const Case& c : {Case{"\\\\.\\KernelEcho", 0}, Case{"\\\\?\\KernelEcho", 0},
                          Case{"\\\\.\\kernelecho", 0}, Case{"\\\\.\\EchoAlias", 0},
                          Case{"\\\\.\\Missing", plat::err::kFileNotFound},
                          Case{"C:\\KernelEcho", plat::err::kPathNotFound}}) {
        SCOPED_TRACE(c.path);
        plat::Handle h = plat::createFile(c.path, kReadWrite, 0, plat::kOpenExisting, 0);
        EXPECT_EQ(h != plat::kInvalidHandleValue, c.error == 0);
        if (c.error) {
            EXPECT_EQ(plat::getLastError(), c.error);
        }
        plat::closeHandle(h);
    }
    // Without its link the device still exists, but the path no longer leads to it.
    ASSERT_EQ(kern::deleteSymbolicLink(echo::kLinkName), status::kSuccess);
    EXPECT_EQ(open(), plat::kInvalidHandleValue);
    EXPECT_EQ(plat::getLastError(), plat::err::kFileNotFound);
}

// The driver sees the caller's rights as the machine description sets them, first with an
// administrator and then without.
TEST_F(IoManagerTest, CallerRightsComeFromTheMachineAndGuardAdministratorDevices) {
    plat::Handle h = open();
    ASSERT_TRUE(plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(seen().callerIsAdministrator);
    EXPECT_EQ(seen().mode, kern::ProcessorMode::User);
    EXPECT_EQ(seen().irql, kern::kPassiveLevel);

    powerOn(kUser);
    h = open();
    ASSERT_TRUE(plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_FALSE(seen().callerIsAdministrator);
    plat::closeHandle(h);

    // The plain user could open the device until now; with this flag set the open itself is
    // refused, before any request is sent.
    echoDevice().administratorsOnly = true;
    EXPECT_EQ(open(), plat::kInvalidHandleValue);
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);
}

// Both taps name the echo device as their target, yet the second lands above the first, because
// attaching goes to the top of the stack. Each tap adds one stack location: 1 for the echo device
// and 2 for the taps make 3.
TEST_F(IoManagerTest, DevicesAttachAboveTheTopAndRequestsStartThere) {
    kern::DeviceObject* lower = echo::attachTap("lower", echoDevice());
    kern::DeviceObject* upper = echo::attachTap("upper", echoDevice());
    EXPECT_EQ(lower->attachedTo, &echoDevice());
    EXPECT_EQ(upper->attachedTo, lower);
    EXPECT_EQ(upper->stackSize, 3);
    EXPECT_EQ(&kern::attachedDeviceTop(echoDevice()), upper);

    plat::Handle h = open();
    // Opening the handle has already passed through the taps and left their names, so the list is
    // cleared to hold the control request alone.
    echo::state().order.clear();
    ASSERT_TRUE(plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(echo::state().order, (std::vector<std::string>{"upper", "lower", "echo"}));
    // Completion runs back up: the routine the upper tap set runs last.
    EXPECT_EQ(echo::state().completions.back(), "upper");
    // The completions of the open are still in this list, so only its last two entries are
    // compared.
    EXPECT_EQ(echo::state().completions.end()[-2], "lower");
}

// The handle is not overlapped, so the call itself waits. It moves the clock the 5 ms until the
// driver's callback completes the request, and returns with the data already copied back.
TEST_F(IoManagerTest, PendingRequestWaitsOnTheVirtualClockForItsCompletion) {
    plat::Handle h = open();
    script().completeAfterNs = 5 * sim::kMillisecond;
    script().write = {7, 7};
    script().information = 2;
    Bytes output(4, 0);
    std::uint32_t returned = 0;
    const sim::Nanos start = sim::clock().now();

    ASSERT_TRUE(plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, output.data(), 4,
                                      &returned));
    EXPECT_EQ(sim::clock().now() - start, 5 * sim::kMillisecond);
    EXPECT_EQ(output, (Bytes{7, 7, 0, 0}));
    EXPECT_EQ(returned, 2u);
}

// The call returns at once with the pending error. Asking without waiting fails with 996 and
// leaves the clock at 0; asking with waiting runs it to 5 ms, when the request completes. The
// output buffer and the overlapped structure must live until then.
TEST_F(IoManagerTest, OverlappedRequestIsCollectedLater) {
    plat::Handle h = open(kReadWrite, plat::kFileFlagOverlapped);
    script().completeAfterNs = 5 * sim::kMillisecond;
    script().write = {7};
    script().information = 1;
    Bytes output(2, 0);
    plat::Overlapped overlapped;
    std::uint32_t returned = 0;

    EXPECT_FALSE(plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, output.data(), 2,
                                       &returned, &overlapped));
    EXPECT_EQ(plat::getLastError(), plat::err::kIoPending);
    EXPECT_FALSE(plat::getOverlappedResult(h, overlapped, &returned, false));
    EXPECT_EQ(plat::getLastError(), 996u);
    EXPECT_EQ(sim::clock().now(), 0);

    EXPECT_TRUE(plat::getOverlappedResult(h, overlapped, &returned, true));
    EXPECT_EQ(sim::clock().now(), 5 * sim::kMillisecond);
    EXPECT_EQ(output, (Bytes{7, 0}));
    EXPECT_EQ(returned, 1u);
}

TEST_F(IoManagerTest, CancelledOverlappedRequestEndsAborted) {
    plat::Handle h = open(kReadWrite, plat::kFileFlagOverlapped);
    script().pendUntilCancelled = true;
    plat::Overlapped overlapped;
    std::uint32_t returned = 0;
    ASSERT_FALSE(plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, nullptr, 0, &returned,
                                       &overlapped));

    // Cancelling runs the driver's cancel routine, which completes the request as cancelled, and
    // the caller sees that as an aborted operation. The second cancel finds no request left and
    // fails with 1168.
    EXPECT_TRUE(plat::cancelIoEx(h, overlapped));
    EXPECT_FALSE(plat::getOverlappedResult(h, overlapped, &returned, true));
    EXPECT_EQ(plat::getLastError(), plat::err::kOperationAborted);
    EXPECT_FALSE(plat::cancelIoEx(h, overlapped));
    EXPECT_EQ(plat::getLastError(), 1168u);
}

// The request is sent without a handle, so the driver sees kernel mode. The event and the status
// block are locals that the completion writes to, which is why the test waits before it reads them
// or returns.
TEST_F(IoManagerTest, KernelBuiltRequestReportsThroughItsEventAndStatusBlock) {
    script().completeAfterNs = 2 * sim::kMillisecond;
    script().write = {5, 6, 7};
    script().information = 3;
    Bytes output(4, 0);
    kern::Event event;
    kern::IoStatusBlock iosb;
    kern::Irp* irp = kern::buildDeviceIoControlRequest(echo::kBuffered, echoDevice(), nullptr, 0,
                                                       output.data(), 4, false, event, iosb);
    ASSERT_NE(irp, nullptr);

    ASSERT_EQ(kern::callDriver(echoDevice(), *irp), status::kPending);
    // The wait moves the clock to the completion 2 ms later. The request itself is not touched
    // after this.
    EXPECT_EQ(event.wait(), status::kSuccess);
    EXPECT_EQ(iosb.status, status::kSuccess);
    EXPECT_EQ(iosb.information, 3u);
    EXPECT_EQ(output, (Bytes{5, 6, 7, 0}));
    EXPECT_EQ(seen().mode, kern::ProcessorMode::Kernel);
    // The level was noted when the request arrived, not at its completion, which runs at DISPATCH.
    EXPECT_EQ(seen().irql, kern::kPassiveLevel);
}

TEST_F(IoManagerTest, EveryTagIsBackToZeroOnceHandlesCloseAndTheDriverUnloads) {
    plat::Handle h = open();
    EXPECT_EQ(kern::poolTagCount(echo::kOpenTag), 1u);
    Bytes output(4);
    script().completeAfterNs = 1;
    // Completing after 1 ns takes the request through the pending path, so the memory used there
    // is part of the final count too.
    plat::deviceIoControl(h, echo::kInDirect, output.data(), 4, output.data(), 4, nullptr);
    ASSERT_TRUE(plat::closeHandle(h));
    EXPECT_EQ(kern::poolTagCount(echo::kOpenTag), 0u);

    echo::unload(*driver_);
    // An empty map means that no tag has an allocation left: neither the file's context nor
    // anything taken for the request, the device or the driver.
    EXPECT_EQ(kern::outstandingPool(), (std::map<kern::PoolTag, std::size_t>{}));
}

// Deleting the device while a handle is open does not pull it away from under the handle. Requests
// are refused with access denied, but the close still succeeds.
TEST_F(IoManagerTest, DeviceStaysUntilItsLastHandleClosesAndRefusesRequestsMeanwhile) {
    plat::Handle h = open();
    kern::deleteSymbolicLink(echo::kLinkName);
    kern::deleteDevice(echoDevice());
    EXPECT_FALSE(plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);
    EXPECT_TRUE(plat::closeHandle(h));
}

// Each fault is used up by one call, so the second open works without clearing anything. The empty
// transfer log proves that the failed control request stopped before the device.
TEST_F(IoManagerTest, InjectedFaultsFailTheCallBeforeItReachesTheDevice) {
    plat::faults().failNext("CreateFile", plat::err::kAccessDenied);
    EXPECT_EQ(open(), plat::kInvalidHandleValue);
    EXPECT_EQ(plat::getLastError(), plat::err::kAccessDenied);

    plat::Handle h = open();
    plat::faults().failNext("DeviceIoControl", plat::err::kGenFailure);
    EXPECT_FALSE(plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(plat::getLastError(), plat::err::kGenFailure);
    EXPECT_TRUE(kern::transferLog().empty());

    plat::faults().failNext("CloseHandle", plat::err::kInvalidHandle);
    EXPECT_FALSE(plat::closeHandle(h));
    EXPECT_TRUE(plat::closeHandle(h));  // the failed close left it open
}

// A record holds only what went back to the caller. The driver writes 3 bytes but reports 2, so 2
// are logged; the second request does the same under an error status, so its output is empty. The
// path is logged in its kernel form, not as it was opened.
TEST_F(IoManagerTest, TransferLogRecordsWhatReachedTheDeviceAndWhatCameBack) {
    plat::Handle h = open();
    script().write = {0x10, 0x20, 0x30};
    script().information = 2;
    const Bytes input{1, 2};
    Bytes output(3);
    plat::deviceIoControl(h, echo::kBuffered, input.data(), 2, output.data(), 3, nullptr);
    script().status = status::kUnsuccessful;
    plat::deviceIoControl(h, echo::kBuffered, input.data(), 2, output.data(), 3, nullptr);

    const std::vector<kern::TransferRecord> log = kern::transferLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].path, "\\??\\KernelEcho");
    EXPECT_EQ(log[0].code, echo::kBuffered);
    EXPECT_EQ(log[0].input, input);
    EXPECT_EQ(log[0].output, (Bytes{0x10, 0x20}));
    EXPECT_EQ(log[0].status, status::kSuccess);
    EXPECT_TRUE(log[1].output.empty());
    EXPECT_EQ(log[1].status, status::kUnsuccessful);
}

// A closed handle is refused by both calls with the same error, so closing twice does no harm to a
// later handle's state here.
TEST_F(IoManagerTest, UnknownOrClosedHandleIsInvalid) {
    plat::Handle h = open();
    ASSERT_TRUE(plat::closeHandle(h));
    EXPECT_FALSE(plat::deviceIoControl(h, echo::kBuffered, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(plat::getLastError(), plat::err::kInvalidHandle);
    EXPECT_FALSE(plat::closeHandle(h));
    EXPECT_EQ(plat::getLastError(), plat::err::kInvalidHandle);
}

}  // namespace
