#pragma once
// A network adapter for the host's IP stand-in: the NDIS test miniport on a fake bus, at 10.0.0.2/24,
// with a peer on the wire played by the test at 10.0.0.1: it sees each frame the miniport is sent
// and answers ARP and echo requests (or loops every frame back, as a loopback plug) through the
// miniport's receive indications.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/LastError.h"
#include "platform/Library.h"
#include "platform/Net.h"
#include "tests/kernel_ndis/NdisFixture.h"

namespace iptest {

namespace net = plat::net;
using Bytes = std::vector<std::uint8_t>;

// The adapter: the test miniport's MAC, and the address the test gives it.
inline const Bytes kOurMac = {0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
inline const Bytes kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr std::uint8_t kOurIp[4] = {10, 0, 0, 2};
inline constexpr std::uint8_t kPeerIp[4] = {10, 0, 0, 1};

inline std::uint32_t networkOrder(const std::uint8_t (&ip)[4]) {
    std::uint32_t value = 0;
    std::memcpy(&value, ip, 4);
    return value;
}

// RFC 1071 over big-endian words: 0 over a block that carries its own checksum.
inline std::uint16_t internetSum(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; ++i) sum += i % 2 ? bytes[i] : bytes[i] << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline Bytes arpReplyTo(const Bytes& request) {
    Bytes reply(request.begin() + 6, request.begin() + 12);  // to the asker
    reply.insert(reply.end(), kPeerMac.begin(), kPeerMac.end());
    reply.insert(reply.end(), {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 0x06, 0x04, 0x00, 0x02});
    reply.insert(reply.end(), kPeerMac.begin(), kPeerMac.end());
    reply.insert(reply.end(), kPeerIp, kPeerIp + 4);
    reply.insert(reply.end(), request.begin() + 22, request.begin() + 32);  // the asker's MAC and IP
    return reply;
}

inline Bytes echoReplyTo(const Bytes& request) {
    Bytes reply(request);
    std::copy(request.begin() + 6, request.begin() + 12, reply.begin());
    std::copy(kPeerMac.begin(), kPeerMac.end(), reply.begin() + 6);
    std::copy(request.begin() + 26, request.begin() + 30, reply.begin() + 30);  // addresses swapped
    std::copy(request.begin() + 30, request.begin() + 34, reply.begin() + 26);
    reply[22] = 64;
    reply[24] = reply[25] = 0;
    const std::uint16_t header = internetSum(reply.data() + 14, 20);
    reply[24] = static_cast<std::uint8_t>(header >> 8);
    reply[25] = static_cast<std::uint8_t>(header);
    reply[34] = 0;  // echo reply
    reply[36] = reply[37] = 0;
    const std::uint16_t icmp = internetSum(reply.data() + 34, reply.size() - 34);
    reply[36] = static_cast<std::uint8_t>(icmp >> 8);
    reply[37] = static_cast<std::uint8_t>(icmp);
    return reply;
}

inline bool isArpRequestForPeer(const Bytes& f) {
    return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 1 && std::equal(kPeerIp, kPeerIp + 4, f.begin() + 38);
}
inline bool isEchoRequestToPeer(const Bytes& f) {
    return f.size() >= 42 && f[12] == 0x08 && f[13] == 0x00 && f[23] == 1 && f[34] == 8 &&
           std::equal(kPeerIp, kPeerIp + 4, f.begin() + 30);
}

class IpStackTest : public ndistest::NdisTest {
protected:
    void SetUp() override {
        NdisTest::SetUp();
        net::setAddressSource([](const std::string& description) -> std::optional<std::string> {
            if (description == "Fake network adapter") return "10.0.0.2/24";
            return std::nullopt;
        });
        testmp::state().script.onSend = [this](const Bytes& frame) {
            if (loopback) return testmp::indicateReceives({frame}, 0);
            if (isArpRequestForPeer(frame) && answerArp) testmp::indicateReceives({arpReplyTo(frame)}, 0);
            if (isEchoRequestToPeer(frame) && answerEcho) testmp::indicateReceives({echoReplyTo(frame)}, 0);
        };
        ASSERT_EQ(startAdapter(), kern::status::kSuccess);
        ASSERT_EQ(net::wsaStartup(0x0202), 0);
    }
    void TearDown() override {
        net::resetIpStack();
        net::setAddressSource({});
        plat::resetLibraries();
        NdisTest::TearDown();
    }

    // One echo of 32 bytes of 0x45 with TTL 10 to `ip`: the records and the reply.
    std::uint32_t ping(const std::uint8_t (&ip)[4], std::uint32_t timeoutMs = 5000) {
        const net::IcmpHandle handle = net::icmpCreateFile();
        const Bytes data(32, 0x45);
        net::IpOptionInformation options;
        options.ttl = 10;
        reply_.assign(sizeof(net::IcmpEchoReply) + 32, 0);
        const std::uint32_t records = net::icmpSendEcho(handle, networkOrder(ip), data.data(), 32, &options,
                                                        reply_.data(), static_cast<std::uint32_t>(reply_.size()),
                                                        timeoutMs);
        error_ = plat::getLastError();
        std::memcpy(&record_, reply_.data(), sizeof record_);
        EXPECT_TRUE(net::icmpCloseHandle(handle));
        return records;
    }
    std::vector<Bytes> sentFrames() const {
        std::vector<Bytes> frames;
        for (const auto& s : testmp::state().sent) frames.push_back(s.bytes);
        return frames;
    }
    int countSent(bool (*what)(const Bytes&)) const {
        return static_cast<int>(std::ranges::count_if(sentFrames(), what));
    }

    bool loopback = false;
    bool answerArp = true;
    bool answerEcho = true;
    Bytes reply_;
    net::IcmpEchoReply record_{};
    std::uint32_t error_ = 0;
};

}  // namespace iptest
