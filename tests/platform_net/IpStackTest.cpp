// The host's IP stand-in over the NDIS test miniport on a fake bus, with the test's peer on the
// wire.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kernel/Context.h"
#include "platform/LastError.h"
#include "platform/Library.h"
#include "platform/Files.h"
#include "platform/Net.h"
#include "sim/Clock.h"
#include "tests/platform_net/IpPeerFixture.h"

namespace iptest {
namespace {

TEST_F(IpStackTest, APingResolvesTheNeighbourOnceAndComesBackWithItsData) {
    EXPECT_EQ(ping(kPeerIp), 1u);
    EXPECT_EQ(record_.status, 0u);
    EXPECT_EQ(record_.address, networkOrder(kPeerIp));
    ASSERT_EQ(record_.dataSize, 32u);
    // The next ping refills the fixture's reply buffer, so the echoed data is checked before it.
    const auto* data = static_cast<const std::uint8_t*>(record_.data);
    EXPECT_TRUE(std::all_of(data, data + 32, [](std::uint8_t b) { return b == 0x45; }));

    // A copy of the frames, so that `echo` below stays valid while the second ping adds to the
    // miniport's record.
    const std::vector<Bytes> sent = sentFrames();
    ASSERT_EQ(sent.size(), 2u);
    // The ARP request, broadcast, from 10.0.0.2 for 10.0.0.1.
    EXPECT_EQ(sent[0], (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x12, 0x34, 0x56, 0x08, 0x06,
                              0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01, 0x02, 0x00, 0x00, 0x12, 0x34, 0x56,
                              10, 0, 0, 2, 0, 0, 0, 0, 0, 0, 10, 0, 0, 1}));
    // The echo request: to the peer's MAC, IPv4 without options, TTL 10, ICMP, both checksums good.
    const Bytes& echo = sent[1];
    // Ethernet header 14, IPv4 header 20, ICMP header 8 and 32 bytes of data make 74.
    ASSERT_EQ(echo.size(), 14u + 20 + 8 + 32);
    EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), echo.begin()));
    EXPECT_EQ(echo[14], 0x45);
    // The IPv4 total length leaves out the Ethernet header: 74 - 14 = 60.
    EXPECT_EQ(echo[16] << 8 | echo[17], 60);
    EXPECT_EQ(echo[22], 10);
    EXPECT_EQ(echo[23], 1);
    EXPECT_TRUE(std::equal(kOurIp, kOurIp + 4, echo.begin() + 26));
    EXPECT_EQ(internetSum(echo.data() + 14, 20), 0);
    EXPECT_EQ(echo[34], 8);
    EXPECT_EQ(internetSum(echo.data() + 34, 40), 0);

    // The neighbour is known now: the next ping sends the echo alone, with the next identification.
    EXPECT_EQ(ping(kPeerIp), 1u);
    ASSERT_EQ(sentFrames().size(), 3u);
    // Byte 19 is the low byte of the IPv4 identification. The sum is not cut to 8 bits, so the
    // comparison needs a first value below 0xFF there.
    EXPECT_EQ(sentFrames()[2][19], echo[19] + 1);
    const auto entries = net::arpEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].ifIndex, 1u);
    EXPECT_EQ(entries[0].address, (std::array<std::uint8_t, 4>{10, 0, 0, 1}));
    EXPECT_FALSE(entries[0].isStatic);
}

TEST_F(IpStackTest, ANeighbourNobodyAnswersForGivesOneRecordOfUnreachableAfterThreeRequests) {
    answerArp = false;
    const sim::Nanos start = sim::clock().now();
    EXPECT_EQ(ping(kPeerIp), 1u);
    // Three unanswered requests at one second apiece take 3 s, which ends the ping before its
    // default time-out of 5000 ms.
    EXPECT_EQ(sim::clock().now() - start, 3 * sim::kSecond);
    // An unresolved neighbour still yields a record, and the failure is in its status. An echo
    // that times out yields no record and leaves its code as the last error.
    EXPECT_EQ(record_.status, 11003u);
    EXPECT_EQ(record_.dataSize, 0u);
    EXPECT_EQ(countSent(isArpRequestForPeer), 3);
    EXPECT_EQ(countSent(isEchoRequestToPeer), 0);
    EXPECT_TRUE(net::arpEntries().empty());  // a failed resolution is not remembered
}

TEST_F(IpStackTest, ResolvedEntriesLiveThirtySeconds) {
    ASSERT_EQ(ping(kPeerIp), 1u);
    // At 29 s the entry is still listed; the next 2 s bring its age to 31 s, past its thirty. The
    // ping after that has to ask again, which makes two requests in all.
    kern::sleepFor(29 * sim::kSecond);
    EXPECT_EQ(net::arpEntries().size(), 1u);
    kern::sleepFor(2 * sim::kSecond);
    EXPECT_TRUE(net::arpEntries().empty());
    ASSERT_EQ(ping(kPeerIp), 1u);
    EXPECT_EQ(countSent(isArpRequestForPeer), 2);
}

TEST_F(IpStackTest, EchoFailuresLeaveTheirStatusAsLastError) {
    answerEcho = false;
    const sim::Nanos start = sim::clock().now();
    // ARP is still answered here, so the whole 2000 ms is spent waiting for the echo.
    EXPECT_EQ(ping(kPeerIp, 2000), 0u);
    EXPECT_EQ(error_, 11010u);
    EXPECT_EQ(sim::clock().now() - start, 2 * sim::kSecond);

    constexpr std::uint8_t elsewhere[4] = {192, 168, 7, 1};
    EXPECT_EQ(ping(elsewhere), 0u);
    EXPECT_EQ(error_, 11050u);

    // A buffer below one record plus the data.
    const net::IcmpHandle handle = net::icmpCreateFile();
    // One byte short: 32 bytes of data need the record's size plus 32.
    Bytes small(sizeof(net::IcmpEchoReply) + 31);
    const Bytes data(32, 0x45);
    EXPECT_EQ(net::icmpSendEcho(handle, networkOrder(kPeerIp), data.data(), 32, nullptr, small.data(),
                                static_cast<std::uint32_t>(small.size()), 1000),
              0u);
    EXPECT_EQ(plat::getLastError(), 11001u);
    // The pings have closed their own handles, so the one counted is this test's. Closing it a
    // second time fails and leaves the count at 0.
    EXPECT_EQ(net::openIcmpHandles(), 1);
    EXPECT_TRUE(net::icmpCloseHandle(handle));
    EXPECT_FALSE(net::icmpCloseHandle(handle));
    EXPECT_EQ(net::openIcmpHandles(), 0);
}

TEST_F(IpStackTest, ItAnswersArpRequestsForItsAddressAndIgnoresBadDatagrams) {
    // It binds at the first call; what arrives then is read at the next call, which answers it.
    Bytes table(64);
    std::uint32_t size = static_cast<std::uint32_t>(table.size());
    ASSERT_EQ(net::getIpAddrTable(reinterpret_cast<net::IpAddrTable*>(table.data()), size, false), 0u);
    Bytes request = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    request.insert(request.end(), kPeerMac.begin(), kPeerMac.end());
    request.insert(request.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x01});
    request.insert(request.end(), kPeerMac.begin(), kPeerMac.end());
    request.insert(request.end(), {10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 10, 0, 0, 2});
    testmp::indicateReceives({request}, 0);
    kern::sleepFor(sim::kMillisecond);
    // Even with time to run, the stack sends nothing by itself: the request waits until a call
    // into the stack reads it.
    EXPECT_TRUE(sentFrames().empty());
    Bytes flagged(64);
    std::uint32_t flaggedSize = static_cast<std::uint32_t>(flagged.size());
    // The result is not checked, because the call serves just to make the stack read and answer
    // the waiting request.
    net::getAdaptersAddresses(net::kAfInet, 0, reinterpret_cast<net::IpAdapterAddresses*>(flagged.data()), flaggedSize);
    ASSERT_EQ(sentFrames().size(), 1u);
    // The answer goes to the asker's MAC alone, not to broadcast, and names our MAC and address as
    // sender and the asker's as target.
    Bytes expected(kPeerMac);
    expected.insert(expected.end(), kOurMac.begin(), kOurMac.end());
    expected.insert(expected.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02});
    expected.insert(expected.end(), kOurMac.begin(), kOurMac.end());
    expected.insert(expected.end(), {10, 0, 0, 2});
    expected.insert(expected.end(), kPeerMac.begin(), kPeerMac.end());
    expected.insert(expected.end(), {10, 0, 0, 1});
    EXPECT_EQ(sentFrames()[0], expected);

    // A datagram with a bad header checksum reaches no socket.
    const net::Socket s = net::socket(net::kAfInet, net::kSockRaw, 0);
    net::SocketAddressIn local{net::kAfInet, 0, networkOrder(kOurIp)};
    // The bind has to come before the receive-all request, which an unbound socket is refused.
    ASSERT_EQ(net::bind(s, local), 0);
    const std::uint32_t on = 1;
    std::uint32_t returned = 0;
    ASSERT_EQ(net::wsaIoctl(s, net::kSioRcvall, &on, 4, nullptr, 0, returned), 0);
    Bytes datagram(kOurMac);
    datagram.insert(datagram.end(), kPeerMac.begin(), kPeerMac.end());
    datagram.insert(datagram.end(), {0x08, 0x00, 0x45, 0, 0, 24, 0, 1, 0, 0, 64, 0, 0x00, 0x00, 10, 0, 0, 1,
                                     10, 0, 0, 2, 1, 2, 3, 4});
    // Computed while bytes 24 and 25, the checksum field, are still zero. The header's words add
    // up to 0x991C, whose complement is 0x66E3.
    const std::uint16_t sum = internetSum(datagram.data() + 14, 20);
    Bytes bad(datagram);
    datagram[24] = static_cast<std::uint8_t>(sum >> 8);
    datagram[25] = static_cast<std::uint8_t>(sum);
    bad[24] = static_cast<std::uint8_t>(sum >> 8);
    // The bad copy carries 0x66E4 and is otherwise identical, so nothing but the checksum can be
    // the reason it is dropped.
    bad[25] = static_cast<std::uint8_t>(sum + 1);
    // The bad datagram goes first: if it got through, the receive below would return it instead of
    // the good one.
    testmp::indicateReceives({bad, datagram}, 0);
    std::vector<net::Socket> set{s};
    const net::TimeVal second{1, 0};
    ASSERT_EQ(net::select(set, &second), 1);
    Bytes got(100);
    // A raw socket delivers the IPv4 header too: 20 bytes of header and 4 of payload, starting at
    // offset 14 of the frame.
    ASSERT_EQ(net::recvFrom(s, got.data(), 100, nullptr), 24);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 24, datagram.begin() + 14));
    // select leaves just the ready sockets in the set, so it is filled again before each call.
    // This one waits out its second and empties the set, which shows that no second datagram was
    // queued.
    set = {s};
    EXPECT_EQ(net::select(set, &second), 0);
    EXPECT_TRUE(set.empty());
}

TEST_F(IpStackTest, AReceiveAllSocketSeesWhatItSendsAndWhatComesBackWhileTheFilterIsPromiscuous) {
    loopback = true;
    const net::Socket s = net::socket(net::kAfInet, net::kSockRaw, 0);
    ASSERT_NE(s, net::kInvalidSocket);
    // A single filter has been set so far, by the binding to the adapter that opening the socket
    // brought about.
    EXPECT_EQ(testmp::state().packetFilters, (std::vector<std::uint32_t>{0x09}));  // directed, broadcast
    std::uint32_t returned = 0;
    const std::uint32_t on = 1;
    EXPECT_EQ(net::wsaIoctl(s, net::kSioRcvall, &on, 4, nullptr, 0, returned), net::kSocketError);
    EXPECT_EQ(plat::getLastError(), net::wsa::kInvalidArgument);  // not bound
    constexpr std::uint8_t notOurs[4] = {10, 0, 0, 9};
    // An address that is not the interface's own is refused, and the socket can still be bound
    // afterwards.
    EXPECT_EQ(net::bind(s, {net::kAfInet, 0, networkOrder(notOurs)}), net::kSocketError);
    EXPECT_EQ(plat::getLastError(), net::wsa::kAddressNotAvailable);
    ASSERT_EQ(net::bind(s, {net::kAfInet, 0, networkOrder(kOurIp)}), 0);
    ASSERT_EQ(net::wsaIoctl(s, net::kSioRcvall, &on, 4, nullptr, 0, returned), 0);
    // 0x29 is 0x09 with the promiscuous bit 0x20 added; directed and broadcast stay on.
    EXPECT_EQ(testmp::state().packetFilters.back(), 0x29u);

    // A made-up neighbour fixed by a static entry: nothing asked on the wire.
    net::IpNetRow row;
    row.index = 1;
    row.physicalAddressLength = 6;
    const std::uint8_t neighbourMac[6] = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::copy(neighbourMac, neighbourMac + 6, row.physicalAddress);
    constexpr std::uint8_t neighbour[4] = {10, 0, 0, 22};
    row.address = networkOrder(neighbour);
    row.type = net::kIpNetTypeStatic;
    ASSERT_EQ(net::createIpNetEntry(row), 0u);
    const Bytes payload(32, 0x45);
    EXPECT_EQ(net::sendTo(s, payload.data(), 32, {net::kAfInet, 0, networkOrder(neighbour)}), 32);
    // One frame in all: the static entry supplied the MAC, so no ARP request went ahead of the
    // datagram.
    ASSERT_EQ(sentFrames().size(), 1u);
    EXPECT_TRUE(std::equal(neighbourMac, neighbourMac + 6, sentFrames()[0].begin()));
    EXPECT_EQ(sentFrames()[0][23], 0);  // protocol 0

    Bytes got(65540);
    const Bytes sent = sentFrames()[0];
    for (int copy = 0; copy < 2; ++copy) {  // the datagram as sent, then as the plug returned it
        std::vector<net::Socket> set{s};
        const net::TimeVal second{1, 0};
        ASSERT_EQ(net::select(set, &second), 1) << copy;
        // 20 bytes of IPv4 header, which the stack put in front, and the 32 of payload.
        ASSERT_EQ(net::recvFrom(s, got.data(), 65540, nullptr), 52) << copy;
        EXPECT_TRUE(std::equal(sent.begin() + 14, sent.end(), got.begin())) << copy;
    }
    EXPECT_EQ(net::deleteIpNetEntry(row), 0u);
    // The first call removed the entry, so the same row is now reported as not found.
    EXPECT_EQ(net::deleteIpNetEntry(row), 1168u);
    EXPECT_EQ(net::closeSocket(s), 0);
    // Closing the receive-all socket takes the promiscuous bit away again.
    EXPECT_EQ(testmp::state().packetFilters.back(), 0x09u);
    EXPECT_EQ(net::openSockets(), 0);
}

TEST_F(IpStackTest, SendingWhereNoInterfaceLeadsIsUnreachable) {
    const net::Socket s = net::socket(net::kAfInet, net::kSockRaw, 0);
    constexpr std::uint8_t elsewhere[4] = {192, 168, 7, 1};
    const Bytes payload(8, 1);
    EXPECT_EQ(net::sendTo(s, payload.data(), 8, {net::kAfInet, 0, networkOrder(elsewhere)}), net::kSocketError);
    EXPECT_EQ(plat::getLastError(), net::wsa::kNetworkUnreachable);
    // A failed resolution drops the datagram; the send itself went well.
    answerArp = false;
    // The result is the payload's length although no datagram left. The three frames counted below
    // are all ARP requests, so the unreachable send above put nothing on the wire either.
    EXPECT_EQ(net::sendTo(s, payload.data(), 8, {net::kAfInet, 0, networkOrder(kPeerIp)}), 8);
    EXPECT_EQ(countSent(isArpRequestForPeer), 3);
    EXPECT_EQ(sentFrames().size(), 3u);
    // The last clean-up closes what is left open.
    EXPECT_EQ(net::wsaCleanup(), 0);
    EXPECT_EQ(net::openSockets(), 0);
    EXPECT_EQ(net::socket(net::kAfInet, net::kSockRaw, 0), net::kInvalidSocket);
    EXPECT_EQ(plat::getLastError(), net::wsa::kNotInitialised);
}

TEST_F(IpStackTest, TheInterfaceAsTheIpHelperListsIt) {
    std::uint32_t size = 16;
    Bytes buffer(size);
    // The size goes in and out: 16 bytes are too few, so the call fails and stores the size it
    // needs, which the second call then uses.
    ASSERT_EQ(net::getAdaptersAddresses(net::kAfInet, net::kGaaFlagSkipAnycast | net::kGaaFlagSkipMulticast,
                                        reinterpret_cast<net::IpAdapterAddresses*>(buffer.data()), size),
              111u);
    ASSERT_GT(size, 16u);
    // The structures hold pointers, so the buffer is made of 8-byte elements, with the size
    // rounded up: 100 bytes would take 13 elements.
    std::vector<std::uint64_t> aligned((size + 7) / 8);
    auto* first = reinterpret_cast<net::IpAdapterAddresses*>(aligned.data());
    ASSERT_EQ(net::getAdaptersAddresses(net::kAfInet, 0, first, size), 0u);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(first->ifIndex, 1u);
    EXPECT_EQ(std::u16string(first->description), u"Fake network adapter");
    ASSERT_EQ(first->physicalAddressLength, 6u);
    EXPECT_TRUE(std::equal(kOurMac.begin(), kOurMac.end(), first->physicalAddress));
    ASSERT_NE(first->firstUnicastAddress, nullptr);
    EXPECT_EQ(first->firstUnicastAddress->address.address, networkOrder(kOurIp));
    EXPECT_EQ(first->firstUnicastAddress->prefixLength, 24u);
    char host[16];
    EXPECT_EQ(net::getNameInfoNumeric(first->firstUnicastAddress->address, host, sizeof host), 0);
    EXPECT_STREQ(host, "10.0.0.2");
    EXPECT_EQ(net::getNameInfoNumeric(first->firstUnicastAddress->address, host, 8), 10014);

    std::uint32_t tableSize = 0;
    // The same two-step use with no buffer at all, but here a buffer that is too small has a
    // different code, 122 instead of 111.
    ASSERT_EQ(net::getIpAddrTable(nullptr, tableSize, false), 122u);
    std::vector<std::uint64_t> table((tableSize + 7) / 8);
    auto* rows = reinterpret_cast<net::IpAddrTable*>(table.data());
    ASSERT_EQ(net::getIpAddrTable(rows, tableSize, false), 0u);
    ASSERT_EQ(rows->numEntries, 1u);
    EXPECT_EQ(rows->table[0].index, 1u);
    // The prefix length of 24 from the address source, written as a mask.
    EXPECT_EQ(rows->table[0].mask, networkOrder({255, 255, 255, 0}));
}

TEST_F(IpStackTest, NamesAreDottedTextOnly) {
    std::vector<net::SocketAddressIn> found;
    EXPECT_EQ(net::getAddrInfo("10.0.0.1", found), 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, networkOrder(kPeerIp));
    // A host name is not looked up anywhere; it fails at once as not found.
    EXPECT_EQ(net::getAddrInfo("peer.example", found), 11001);
    std::uint32_t address = 0;
    // Near misses, such as three parts, a part above 255, a trailing dot or letter, and a missing
    // part. A result of 0 means the text is no address.
    for (const char* text : {"10.0.0", "10.0.0.256", "10.0.0.1.", "1.2.3.4x", "", "1..2.3"}) {
        EXPECT_EQ(net::inetPton(net::kAfInet, text, &address), 0) << text;
    }
}

TEST_F(IpStackTest, OnlyAdministratorsOpenRawSocketsAndAddArpEntries) {
    // SetUp has already started an adapter and the stack on its own machine. The stack is dropped
    // before the new machine is powered on, and then both are started again.
    net::resetIpStack();
    powerOn("[machine]\nadministrator = no\n");
    ASSERT_EQ(startAdapter(), kern::status::kSuccess);
    ASSERT_EQ(net::wsaStartup(0x0202), 0);
    EXPECT_EQ(net::socket(net::kAfInet, net::kSockRaw, 0), net::kInvalidSocket);
    EXPECT_EQ(plat::getLastError(), net::wsa::kAccessDenied);
    net::IpNetRow row;
    row.index = 1;
    row.physicalAddressLength = 6;
    row.type = net::kIpNetTypeStatic;
    EXPECT_EQ(net::createIpNetEntry(row), 5u);
    // The requested version is checked as well: 0x0101 is refused where 0x0202 was accepted above.
    EXPECT_EQ(net::wsaStartup(0x0101), 10092);
}

TEST_F(IpStackTest, TheIcmpLibrariesComeFromTheSystemFolderOnly) {
    // The bare name is not searched for in the system folder; the load below succeeds because it
    // gives the full path.
    EXPECT_EQ(plat::loadLibrary("Iphlpapi.dll"), nullptr);
    EXPECT_EQ(plat::getLastError(), 126u);
    const plat::ModuleHandle library = plat::loadLibrary(plat::joinPath(plat::systemDirectory(), "icmp.dll"));
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(plat::loadedLibraries(), (std::vector<std::string>{"ICMP.DLL"}));
    // The lookup returns the address of the very function the other tests call directly, so both
    // ways reach the same code.
    EXPECT_EQ(reinterpret_cast<net::IcmpSendEchoFunction>(plat::getProcAddress(library, "IcmpSendEcho")),
              &net::icmpSendEcho);
    EXPECT_EQ(plat::getProcAddress(library, "IcmpParseReplies"), nullptr);
    EXPECT_EQ(plat::getLastError(), 127u);
    EXPECT_TRUE(plat::freeLibrary(library));
    // One successful load allows one free; the second finds the library no longer loaded.
    EXPECT_FALSE(plat::freeLibrary(library));
    EXPECT_TRUE(plat::loadedLibraries().empty());
}

}  // namespace
}  // namespace iptest
