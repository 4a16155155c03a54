// The ping and external loopback tests of the QE1677 family over the host's IP stand-in, on the
// NDIS test miniport with the test's peer on the wire: what they print, what they send, and that
// every platform call failing gives a failed test with everything given back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QE1677/ping/CPing.h"
#include "QE1677/ping/PingTest.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "platform/Library.h"
#include "platform/Net.h"
#include "tests/platform_net/IpPeerFixture.h"

namespace iptest {
namespace {

class LanPingTest : public IpStackTest {
protected:
    void TearDown() override {
        // Faults go first, so that one a test armed but did not use up cannot hit the platform
        // calls of the base teardown.
        plat::faults().clearAll();
        IpStackTest::TearDown();
    }
    // Runs `test`, its standard output in `printed`.
    template <class Test>
    bool run(Test test) {
        ::testing::internal::CaptureStdout();
        // The capture surrounds this one call, so `printed` holds the text of the latest run and
        // not of earlier ones in the same test.
        const bool passed = test();
        std::fflush(stdout);
        printed = ::testing::internal::GetCapturedStdout();
        return passed;
    }
    void expectAllReleased() {
        EXPECT_EQ(net::openSockets(), 0);
        EXPECT_EQ(net::openIcmpHandles(), 0);
        EXPECT_TRUE(plat::loadedLibraries().empty());
        // Neighbours learned through ARP may stay in the table. Static entries may not, since the
        // loopback test adds one for an address that does not exist.
        for (const net::ArpEntryView& entry : net::arpEntries()) EXPECT_FALSE(entry.isStatic);
    }

    std::string printed;
};

TEST_F(LanPingTest, APingThatIsAnsweredPrintsItsSuccess) {
    EXPECT_TRUE(run([] { return ping_address("10.0.0.1", 1, 0); }));
    EXPECT_EQ(printed, "Pinged 10.0.0.1 successfully.\n");
    // The count covers the frames sent since the test began, so the second ping below brings it to
    // 2.
    EXPECT_EQ(countSent(isEchoRequestToPeer), 1);
    // The decimal parts that passed the check: "010" is 10, and "001" is 1.
    EXPECT_TRUE(run([] { return ping_address("10.0.0.001", 1, 0); }));
    EXPECT_EQ(countSent(isEchoRequestToPeer), 2);
    expectAllReleased();
}

TEST_F(LanPingTest, AddressesTheTestRefusesSendNothing) {
    // The refused texts have a fifth part, a part above 255, a part of four digits, a first part
    // of 0, a last part of 0, or no numbers at all.
    for (const char* text : {"10.0.0.1.1", "10.0.0.256", "10.0.0.0001", "0.0.0.1", "10.0.0.0", "peer", ""}) {
        EXPECT_FALSE(run([&] { return ping_address(text, 1, 0); })) << text;
        EXPECT_EQ(printed, "ERROR: ***Invalid IP address.***") << text;
    }
    EXPECT_TRUE(sentFrames().empty());
    expectAllReleased();
}

TEST_F(LanPingTest, ANeighbourNobodyAnswersForIsNoReply) {
    // Without an ARP answer the echo request cannot leave: the stack asks three times and gives up
    // with 11003. With ARP answered and the echo ignored, the next test gets 11010 instead.
    answerArp = false;
    EXPECT_FALSE(run([] { return ping_address("10.0.0.1", 1, 0); }));
    EXPECT_EQ(printed, "ERROR: There was no reply to pings \n");
    EXPECT_EQ(plat::getLastError(), 11003u);
    EXPECT_EQ(countSent(isArpRequestForPeer), 3);
    expectAllReleased();
}

TEST_F(LanPingTest, AnEchoNobodyAnswersLeavesTheTimeOut) {
    answerEcho = false;
    CPing ping;
    PingReplyInfo info{};
    EXPECT_FALSE(ping.PingUsingICMP("10.0.0.1", info));
    EXPECT_EQ(plat::getLastError(), 11010u);
}

TEST_F(LanPingTest, TheLoopbackTestPassesWhenThePlugReturnsTheDatagram) {
    loopback = true;
    EXPECT_TRUE(run([] { return ping_address("10.0.0.2", 1, 1); }));
    EXPECT_EQ(printed, "");
    // One datagram of protocol 0 to the made-up neighbour 10.0.0.22 at 00-AA-BB-CC-DD-EE, no ARP.
    const std::vector<Bytes> sent = sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    // Offsets count from the start of the Ethernet frame. Its header takes 14 bytes, so the IP
    // protocol at header offset 9 is byte 23, the destination address at offset 16 is bytes 30 to
    // 33, and the payload follows the 20-byte IP header at 34.
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 6), (Bytes{0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
    EXPECT_EQ(sent[0][23], 0);
    EXPECT_EQ(Bytes(sent[0].begin() + 30, sent[0].begin() + 34), (Bytes{10, 0, 0, 22}));
    EXPECT_EQ(Bytes(sent[0].begin() + 34, sent[0].end()), Bytes(32, 0x45));
    expectAllReleased();
}

TEST_F(LanPingTest, TheLoopbackTestFailsWithoutAPlugAfterThreeTries) {
    EXPECT_FALSE(ping_address("10.0.0.2", 1, 1));
    // Nothing comes back on any of the three tries, so the time-out of the last wait is the error
    // left behind.
    EXPECT_EQ(plat::getLastError(), 10060u);
    EXPECT_EQ(sentFrames().size(), 3u);
    expectAllReleased();
}

TEST_F(LanPingTest, TheLoopbackTestOnInterfaceZeroTakesTheFirstRowOfTheAddressTable) {
    loopback = true;
    CPing ping;
    EXPECT_TRUE(ping.loopbackTest("10.0.0.2", 0));
    // Interface 0 names no real interface. An empty table shows that the static entry was removed
    // from the interface it had been added to.
    EXPECT_TRUE(net::arpEntries().empty());
}

// A missing function in the first library falls back to the second.
TEST_F(LanPingTest, TheSecondLibraryStandsInForTheFirst) {
    // Faults are armed just before the run that uses them, because CPing loads its library when it
    // is constructed inside ping_address.
    plat::faults().failNext("LoadLibrary", 126);
    EXPECT_TRUE(run([] { return ping_address("10.0.0.1", 1, 0); }));
    EXPECT_EQ(printed, "ERROR: CPing::CPing, Falling back to trying ICMP DLL\nPinged 10.0.0.1 successfully.\n");
    plat::faults().failNext("GetProcAddress", 127, 1, 1);
    EXPECT_TRUE(run([] { return ping_address("10.0.0.1", 1, 0); }));
    EXPECT_EQ(printed,
              "ERROR: CPing::CPing, Could not find the required functions in the Iphlpapi dll, will try ICMP.dll\n"
              "ERROR: CPing::CPing, Falling back to trying ICMP DLL\nPinged 10.0.0.1 successfully.\n");
    // Both loads fail here. The ping then leaves 120 as the last error, not the injected 126.
    plat::faults().failNext("LoadLibrary", 126, 2);
    EXPECT_FALSE(run([] { return ping_address("10.0.0.1", 1, 0); }));
    EXPECT_EQ(printed,
              "ERROR: CPing::CPing, Falling back to trying ICMP DLL\n"
              "ERROR: CPing::CPing, Could not load up the ICMP dll\n"
              "ERROR: CPing::PingUsingICMP, ICMP dll is not available\n"
              "ERROR: There was no reply to pings \n");
    EXPECT_EQ(plat::getLastError(), 120u);
    expectAllReleased();
}

struct StepFailure {
    const char* call;
    bool loopback;
    std::uint32_t error;  // the thread's last error the test leaves
};

class LanPingStepsFailing : public LanPingTest, public ::testing::WithParamInterface<StepFailure> {};

TEST_P(LanPingStepsFailing, EachPlatformCallFailingOnceFailsTheTestAndGivesEverythingBack) {
    const StepFailure& step = GetParam();
    loopback = step.loopback;
    // 4242 is a marker that no other expectation uses. Finding it afterwards proves that the
    // clean-up did not overwrite the error of the failing call.
    plat::faults().failNext(step.call, 4242);
    CPing ping;
    PingReplyInfo info{};
    const bool passed = step.loopback ? ping.loopbackTest("10.0.0.2", 1) : ping.PingUsingICMP("10.0.0.1", info);
    EXPECT_FALSE(passed);
    EXPECT_EQ(plat::getLastError(), step.error);
    // expectAllReleased is not used because `ping` is still alive here and may hold its library;
    // sockets, ICMP handles and static entries must be gone already.
    EXPECT_EQ(net::openSockets(), 0);
    EXPECT_EQ(net::openIcmpHandles(), 0);
    for (const net::ArpEntryView& entry : net::arpEntries()) EXPECT_FALSE(entry.isStatic);
}

// The call's name becomes the test's name, so each row needs a different one. Failing to add the
// static entry does not end the loopback test by itself, hence a time-out and not 4242.
INSTANTIATE_TEST_SUITE_P(Calls, LanPingStepsFailing,
                         ::testing::Values(StepFailure{"IcmpCreateFile", false, 4242},
                                           StepFailure{"IcmpSendEcho", false, 4242},
                                           StepFailure{"socket", true, 4242},
                                           StepFailure{"bind", true, 4242},
                                           StepFailure{"WSAIoctl", true, 4242},
                                           StepFailure{"sendto", true, 4242},
                                           StepFailure{"select", true, 4242},
                                           StepFailure{"recvfrom", true, 4242},
                                           // Without the static entry nobody answers for 10.0.0.22.
                                           StepFailure{"CreateIpNetEntry", true, 10060}),
                         [](const auto& info) { return std::string(info.param.call); });

}  // namespace
}  // namespace iptest
