// The receive path's edge cases, from what the controller writes back: descriptors and frame
// bytes put into the default queue's ring by hand, as the controller would, then its channel's
// interrupt. What is indicated, with which length and information, and that every receive
// control block is accounted for afterwards.

#include <cstring>

#include "drivers/QE1677/ndis6/DataPath.h"
#include "kernel/Context.h"
#include "tests/drivers/qe1677_datapath/DatapathFixture.h"

namespace qe1677::test {
namespace {

namespace ndis = kern::ndis;

struct Written {
    std::uint32_t word0, status;
    std::uint32_t bytes;  // frame bytes put into its buffer
};

class Qe1677ReceiveEdgeTest : public Qe1677DatapathTest {
protected:
    // Writes the descriptors from the queue's head on, moves the head write-back past them and
    // raises the channel's interrupt.
    void arrive(const std::vector<Written>& descriptors) {
        RxQueue& queue = *context().rxQueues[0];
        std::uint32_t head = queue.head;
        ListEntry* posted = queue.posted.head.flink;
        for (const Written& w : descriptors) {
            ASSERT_NE(posted, &queue.posted.head);
            auto& rcb = *blockOf<Rcb>(posted);
            auto* buffer = static_cast<std::uint8_t*>(rcb.buffer);
            const Bytes frame = frameToSelf(std::max<std::uint32_t>(w.bytes, 14), 7);
            std::memcpy(buffer, frame.data(), w.bytes);
            std::uint8_t* d = descriptorAt(queue.ringStart, context().descriptorStride, head);
            setDescriptorWord(d, 0, w.word0);
            setDescriptorWord(d, 1, w.status);
            setDescriptorWord(d, 2, 0);
            setDescriptorWord(d, 3, 0);
            head = (head + 1) % queue.params.descriptorCount;
            posted = posted->flink;
        }
        *queue.headWriteBack = head;
        nic().raiseChannelStatus(0x10000u << queue.params.channel);
        run(2);
    }

    void expectEveryRcbAccountedFor() {
        const RxQueue& queue = *context().rxQueues[0];
        EXPECT_EQ(queue.indicated.count, 0u);
        EXPECT_EQ(queue.inProgress.count, 0u);
        EXPECT_EQ(queue.freeRcbs.count + queue.posted.count + queue.ready.count + queue.chained.count,
                  queue.params.controlBlockCount);
    }
};

TEST_F(Qe1677ReceiveEdgeTest, WhatTheWriteBacksSayIsIndicated) {
    up("", 0x1);  // directed only
    // Receive checksums on for IPv4 headers and TCP over IPv4: the encapsulation (IEEE 802.3),
    // then the offload parameters (IPv4Checksum and TCPIPv4Checksum 4: both ways).
    // An NDIS record of `size` bytes with its header, and (offset, byte) pairs.
    auto record = [](std::uint8_t type, std::uint8_t size, std::initializer_list<std::pair<int, std::uint8_t>> bytes) {
        Bytes r(size, 0);
        r[0] = type;
        r[1] = 1;
        r[2] = size;
        for (const auto& [at, value] : bytes) r[static_cast<std::size_t>(at)] = value;
        return r;
    };
    Bytes encapsulation = record(0xA8, 28, {{4, 1}, {8, 2}, {16, 1}, {20, 2}});
    Bytes offload = record(0x80, 20, {{4, 4}, {5, 4}});
    for (auto& [oid, record] : {std::pair{0x0101010Au, &encapsulation}, std::pair{0xFC01020Cu, &offload}}) {
        ndis::OidRequest r;
        r.requestType = ndis::RequestType::SetInformation;
        r.oid = oid;
        r.informationBuffer = record->data();
        r.informationBufferLength = static_cast<std::uint32_t>(record->size());
        ASSERT_EQ(binding_->request(r), ndis::status::kSuccess) << std::hex << oid;
    }
    // Word 0: bit 31 first buffer, bit 30 last, bits 29:16 the frame's length with its FCS,
    // bits 13:0 the bytes in this buffer. Status: bit 0 no TCP/UDP result, bit 8 receive error,
    // bit 11 broadcast, bits 14:13 the protocol (1 TCP).
    const struct {
        const char* what;
        std::vector<Written> descriptors;
        int indicated;  // frames
        std::uint32_t length;
    } cases[] = {
        {"60 bytes in one buffer", {{0xC040003C, 0, 64}}, 1, 60},
        {"a last buffer without its first", {{0x4040003C, 0, 64}}, 0, 0},
        {"a first buffer, then a new first buffer", {{0x80000040, 0, 64}, {0xC040003C, 0, 64}}, 1, 60},
        {"a receive error, RxBadPkts 0", {{0xC040003C, 0x100, 64}}, 0, 0},
        {"broadcast without the broadcast filter", {{0xC040003C, 0x800, 64}}, 1, 60},
        {"IPv4 TCP without a TCP result", {{0xC040003C, 0x2001, 64}}, 1, 60},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = binding_->received().size();
        arrive(c.descriptors);
        const auto& received = binding_->received();
        ASSERT_EQ(received.size() - before, static_cast<std::size_t>(c.indicated));
        if (c.indicated == 1) {
            ASSERT_EQ(received.back().frames.size(), 1u);
            EXPECT_EQ(received.back().frames[0].size(), c.length);
        }
        expectEveryRcbAccountedFor();
    }
    // The TCP frame: IPv4 and TCP, the IP header result, no TCP result.
    const ndis::ReceivedList& tcp = binding_->received().back();
    EXPECT_EQ(tcp.nblFlags & (ndis::nbl_flags::kIsIpv4 | ndis::nbl_flags::kIsTcp),
              ndis::nbl_flags::kIsIpv4 | ndis::nbl_flags::kIsTcp);
    const std::uintptr_t checksum = tcp.info[static_cast<std::size_t>(ndis::NblInfo::TcpIpChecksum)];
    EXPECT_EQ(checksum, ndis::checksum_info::kIpChecksumSucceeded);
}

// As many control blocks as the ring posts (127 of 128 descriptors): none is free when a frame
// is indicated, so it goes with NDIS_RECEIVE_FLAGS_RESOURCES and its block is back on the ring
// when the indication returns.
TEST_F(Qe1677ReceiveEdgeTest, WithNoFreeBlockTheFrameGoesWithTheResourcesFlag) {
    up("keyword.MaxRCBs = dword:127\nkeyword.MaxRxDmaDesc = dword:128\n", 0x1);
    const RxQueue& queue = *context().rxQueues[0];
    ASSERT_EQ(queue.freeRcbs.count, 0u);
    arrive({{0xC040003C, 0, 64}});
    ASSERT_EQ(binding_->received().size(), 1u);
    EXPECT_EQ(binding_->received()[0].receiveFlags & 0x2, 0x2u);
    EXPECT_EQ(binding_->received()[0].frames[0].size(), 60u);
    expectEveryRcbAccountedFor();
}

}  // namespace
}  // namespace qe1677::test
