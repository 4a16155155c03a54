// Any frame into the host's IP stand-in while it waits: the frame arrives for each of the first
// frames the stand-in sends, so it meets an ARP resolution, an echo waiting for its reply and a receive-all
// socket at once. Whatever comes in, the echo ends with one of its outcomes, the socket hands over
// whole datagrams no longer than the frame, and nothing is left held.
//
// Input: the frame's bytes (from the destination MAC on, without FCS), 1 to 1514 of them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "platform/LastError.h"
#include "platform/Net.h"
#include "sim/Clock.h"
#include "tests/platform_net/IpPeerFixture.h"

namespace {

namespace net = plat::net;

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::uint8_t> g_frame;
// How many more times the frame arrives in this input: a frame the stand-in answers (an ARP
// request) would otherwise come back for ever without the clock moving.
int g_arrivals = 0;

// The test's adapter and the stand-in bound to it, with a receive-all socket and an ICMP handle.
struct Environment : iptest::IpStackTest {
    void TestBody() override {}
    void up() {
        SetUp();
        testmp::state().script.onSend = [](const std::vector<std::uint8_t>&) {
            if (g_arrivals-- > 0) testmp::indicateReceives({g_frame}, 0);
        };
        // Every input may wait out a resolution: the clock runs as long as the fuzzer does.
        sim::clock().setLimit(std::numeric_limits<sim::Nanos>::max());
        socket = net::socket(net::kAfInet, net::kSockRaw, 0);
        check(socket != net::kInvalidSocket);
        check(net::bind(socket, {net::kAfInet, 0, iptest::networkOrder(iptest::kOurIp)}) == 0);
        const std::uint32_t on = 1;
        std::uint32_t returned = 0;
        check(net::wsaIoctl(socket, net::kSioRcvall, &on, 4, nullptr, 0, returned) == 0);
        icmp = net::icmpCreateFile();
        check(icmp != net::kInvalidIcmpHandle);
    }
    net::Socket socket = net::kInvalidSocket;
    net::IcmpHandle icmp = nullptr;
};

Environment& environment() {
    static std::optional<Environment> e;
    if (!e) {
        e.emplace();
        e->up();
    }
    return *e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0 || size > 1514) return 0;
    Environment& e = environment();
    g_frame.assign(data, data + size);
    g_arrivals = 4;

    const std::vector<std::uint8_t> payload(32, 0x45);
    std::vector<std::uint8_t> reply(sizeof(net::IcmpEchoReply) + 32);
    net::IpOptionInformation options;
    options.ttl = 10;
    const std::uint32_t records = net::icmpSendEcho(e.icmp, iptest::networkOrder(iptest::kPeerIp), payload.data(), 32,
                                                    &options, reply.data(), static_cast<std::uint32_t>(reply.size()), 20);
    if (records == 0) {
        check(plat::getLastError() == net::ip_status::kRequestTimedOut);
    } else {
        check(records == 1);
        net::IcmpEchoReply record;
        std::memcpy(&record, reply.data(), sizeof record);
        check(record.status == 0 || (record.status >= 11002 && record.status <= 11005) || record.status == 11050);
        check(record.dataSize <= 32);
    }

    // What the socket got: the echo request (when the neighbour resolved) and whatever of the frame
    // was a datagram.
    std::vector<std::uint8_t> buffer(65540);
    for (;;) {
        std::vector<net::Socket> set{e.socket};
        const net::TimeVal now{0, 0};
        const int ready = net::select(set, &now);
        check(ready >= 0);
        if (ready == 0) break;
        const int length = net::recvFrom(e.socket, buffer.data(), static_cast<int>(buffer.size()), nullptr);
        check(length >= 20 && static_cast<std::size_t>(length) <= std::max<std::size_t>(size, 14 + 20 + 8 + 32));
    }

    // Each input resolves afresh.
    net::IpNetRow row;
    row.index = 1;
    row.address = iptest::networkOrder(iptest::kPeerIp);
    net::deleteIpNetEntry(row);
    check(net::openSockets() == 1 && net::openIcmpHandles() == 1);
    return 0;
}
