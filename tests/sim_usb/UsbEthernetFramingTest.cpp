// The USB Ethernet adapter's data path: bulk OUT transmit records put frames on the wire, frames
// from the wire pass the receive filter and come to the host as receive records in bulk IN
// bursts. Records are built and read here by hand, byte by byte, from the record layouts; the
// wire's partner is a loopback plug.

#include <gtest/gtest.h>

#include <vector>

#include "sim/Frame.h"
#include "tests/sim_usb/UsbEthernetFixture.h"

namespace sim::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kBulkOut = 0x02;
const Bytes kOwn = {0x00, 0x80, 0x0F, 0x37, 0x70, 0x01};
const Bytes kOther = {0x00, 0x80, 0x0F, 0x37, 0x70, 0x02};
const Bytes kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kGroup = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const Bytes kSource = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09};

void le32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// An Ethernet frame of `size` bytes (no FCS) to `destination`, type 0x88B5, payload counting up.
Bytes frame(const Bytes& destination, std::size_t size, std::uint8_t first = 0) {
    Bytes f = destination;
    f.insert(f.end(), kSource.begin(), kSource.end());
    f.push_back(0x88);
    f.push_back(0xB5);
    for (std::size_t i = 14; i < size; ++i) f.push_back(static_cast<std::uint8_t>(first + i));
    return f;
}

Bytes tagged(Bytes f, std::uint16_t tci) {
    const Bytes tag = {0x81, 0x00, static_cast<std::uint8_t>(tci >> 8), static_cast<std::uint8_t>(tci)};
    f.insert(f.begin() + 12, tag.begin(), tag.end());
    return f;
}

Bytes withFcs(Bytes f) {
    const std::uint32_t fcs = crc32(f);
    le32(f, fcs);
    return f;
}

// A transmit record: word A (length, bit 22, flags), word B, the frame.
Bytes txRecord(const Bytes& f, std::uint32_t flags = 0, std::uint32_t wordB = 0) {
    Bytes r;
    le32(r, static_cast<std::uint32_t>(f.size()) | 1u << 22 | flags);
    le32(r, wordB);
    r.insert(r.end(), f.begin(), f.end());
    return r;
}

// A receive record: word A = L (frame with FCS) | bits, word B, halfword 0, frame with its FCS.
Bytes rxRecord(const Bytes& f, std::uint32_t bits, std::uint32_t wordB = 0) {
    const Bytes full = withFcs(f);
    Bytes r;
    le32(r, static_cast<std::uint32_t>(full.size()) | bits);
    le32(r, wordB);
    r.push_back(0);
    r.push_back(0);
    r.insert(r.end(), full.begin(), full.end());
    return r;
}

Bytes concat(std::initializer_list<Bytes> parts, std::size_t align = 4) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.resize((out.size() + align - 1) / align * align, 0);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes padded(Bytes f) {
    f.resize(std::max<std::size_t>(f.size(), 60), 0);
    return f;
}

constexpr std::uint32_t kNotValid = 1u << 14;  // word A: no TCP/UDP checksum result

class UsbEthernetFraming : public ::testing::Test {
protected:
    void SetUp() override {
        host.linkUp();
        host.write(0x080, 0x40);                 // a read with nothing to deliver naks
        host.write(0x404, 0x370F8000);           // perfect filter: 00-80-0F-37-70-01
        host.write(0x400, 0x80000000 | 0x0170);
        host.write(0x0B4, 0x8100);
        host.write(0x0B0, 0x402);                // perfect filter and broadcast
        host.write(0x104, 1518u << 16 | 1);
        host.write(0x0C0, 0x80000000);
        host.write(0x108, 1);
        host.write(0x0C4, 0x80000000);
    }

    TransferResult send(Bytes transfer) { return host.node().dataTransfer(kBulkOut, transfer); }
    void fromPartner(const Bytes& f) {
        host.device().phy().wire().partnerSend(f);
        clock().advance(100 * kMicrosecond);
    }
    std::pair<TransferStatus, Bytes> read(std::size_t buffer = 16384) {
        Bytes data(buffer);
        const TransferResult r = host.node().dataTransfer(kBulkIn, data);
        data.resize(r.length);
        return {r.status, data};
    }
    Bytes readOk(std::size_t buffer = 16384) {
        auto [status, bytes] = read(buffer);
        EXPECT_EQ(status, TransferStatus::Ok);
        return bytes;
    }
    void expectNothing() { EXPECT_EQ(read().first, TransferStatus::Timeout); }
    std::uint32_t counter(unsigned offset) {
        Bytes block(188);
        EXPECT_EQ(host.control(0xC0, 0xA2, 0, block).status, TransferStatus::Ok);
        return block[offset] | block[offset + 1] << 8 | block[offset + 2] << 16 |
               static_cast<std::uint32_t>(block[offset + 3]) << 24;
    }
    void tableWrite(std::uint32_t address, std::uint32_t value) {
        host.write(0x024, 1);
        host.write(0x02C, address);
        host.write(0x030, value);
        host.write(0x028, 1);
    }

    UsbEthernetHost host{"traffic = loopback\n"};
};

// Records start 4-aligned from the transfer's start; each frame goes out padded to 60 bytes and
// comes back through the loopback as one receive record a read.
TEST_F(UsbEthernetFraming, TransmitRecordsGoOutAndComeBackAsReceiveRecords) {
    const Bytes a = frame(kOwn, 60, 1), b = frame(kOwn, 61, 2), c = frame(kOwn, 20, 3);
    Bytes transfer = txRecord(a);                             // bytes 0-67
    Bytes second = txRecord(b);                               // 68-136, then 3 gap bytes
    transfer.insert(transfer.end(), second.begin(), second.end());
    transfer.insert(transfer.end(), {0xEE, 0xEE, 0xEE});
    Bytes third = txRecord(c);                                // from 140
    transfer.insert(transfer.end(), third.begin(), third.end());
    ASSERT_EQ(send(transfer).status, TransferStatus::Ok);
    clock().advance(kMillisecond);
    EXPECT_EQ(readOk(), rxRecord(a, kNotValid));
    EXPECT_EQ(readOk(), rxRecord(b, kNotValid));
    EXPECT_EQ(readOk(), rxRecord(padded(c), kNotValid));
    expectNothing();
    // Statistics: three 64-to-65-byte frames each way (FCS included): 64 + 65 + 64 bytes.
    EXPECT_EQ(counter(136), 3u);   // TxGoodUnicastFrames
    EXPECT_EQ(counter(124), 193u); // TxGoodUnicastBytes
    EXPECT_EQ(counter(152), 2u);   // TxGood64ByteFrames
    EXPECT_EQ(counter(40), 3u);    // RxGoodUnicastFrames
    EXPECT_EQ(counter(28), 193u);  // RxGoodUnicastBytes
}

// A malformed record drops itself and the rest of the transfer; its bytes are counted as bad.
TEST_F(UsbEthernetFraming, AMalformedRecordDropsTheRestAndCountsItsBytes) {
    const Bytes good = txRecord(frame(kOwn, 60));
    const struct {
        const char* what;
        Bytes bad;
    } cases[] = {
        {"bit 22 clear", [] { Bytes r; le32(r, 60); le32(r, 0); r.resize(68, 0); return r; }()},
        {"bit 28 set", txRecord(frame(kOwn, 60), 1u << 28)},
        {"length 0", [] { Bytes r; le32(r, 1u << 22); le32(r, 0); return r; }()},
        {"frame past the end", [] { Bytes r; le32(r, 0xFFFFF | 1u << 22); le32(r, 0); r.resize(60, 0); return r; }()},
    };
    std::uint32_t bad = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes transfer = concat({good, c.bad, good});
        ASSERT_EQ(send(transfer).status, TransferStatus::Ok);
        clock().advance(kMillisecond);
        EXPECT_EQ(readOk(), rxRecord(frame(kOwn, 60), kNotValid));
        expectNothing();
        bad += static_cast<std::uint32_t>(transfer.size() - 68);
        EXPECT_EQ(counter(104), bad);  // TxBadBytes
    }
}

// Nothing goes out unless both 0x108 bit 0 and 0xC4 bit 31 are set; nothing comes in unless both
// 0x104 bit 0 and 0xC0 bit 31 are.
TEST_F(UsbEthernetFraming, EnableBitsGateBothDirections) {
    for (auto [address, value] : {std::pair<std::uint16_t, std::uint32_t>{0x108, 0}, {0x0C4, 0}, {0x104, 1518u << 16},
                                  {0x0C0, 0}}) {
        SetUp();
        host.write(address, value);
        ASSERT_EQ(send(txRecord(frame(kOwn, 60))).status, TransferStatus::Ok);
        clock().advance(kMillisecond);
        expectNothing();
    }
}

// The receive filter of 0xB0 with the perfect filter, the hash table (01:00:5E:00:00:01 is bit 31
// of hash word 7) and the VLAN table.
TEST_F(UsbEthernetFraming, ReceiveFilterPassesWhatItsBitsSay) {
    const struct {
        std::uint32_t filter;
        Bytes frame;
        std::uint32_t hash7, vlan0;
        bool passes;
    } cases[] = {
        {0x002, frame(kOwn, 60), 0, 0, true},
        {0x000, frame(kOwn, 60), 0, 0, false},
        {0x002, frame(kOther, 60), 0, 0, false},
        {0x100, frame(kOther, 60), 0, 0, true},
        {0x400, frame(kBroadcast, 60), 0, 0, true},
        {0x002, frame(kBroadcast, 60), 0, 0, false},
        {0x200, frame(kGroup, 60), 0, 0, true},
        {0x008, frame(kGroup, 60), 0x80000000, 0, true},
        {0x008, frame(kGroup, 60), 0x40000000, 0, false},
        {0x000, frame(kGroup, 60), 0x80000000, 0, false},
        {0x062, tagged(frame(kOwn, 60), 0x2005), 0, 1u << 5, true},
        {0x062, tagged(frame(kOwn, 60), 0x2005), 0, 1u << 4, false},
        {0x002, tagged(frame(kOwn, 60), 0x2005), 0, 0, true},
        {0x062, frame(kOwn, 60), 0, 0, true},  // untagged frames pass the VLAN filter
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.filter << " " << int(c.frame[0]) << " " << c.frame.size());
        host.write(0x0B0, c.filter);
        tableWrite(128 + 7, c.hash7);
        tableWrite(0, c.vlan0);
        fromPartner(c.frame);
        if (c.passes) {
            const Bytes record = readOk();
            ASSERT_GE(record.size(), 16u);
            EXPECT_TRUE(std::equal(c.frame.begin(), c.frame.end(), record.begin() + 10));
        } else {
            expectNothing();
        }
    }
}

// An IPv4 UDP frame: header checksum and UDP checksum computed by hand.
Bytes udpFrame(bool badIp, bool badUdp) {
    Bytes f = kOwn;
    f.insert(f.end(), kSource.begin(), kSource.end());
    f.insert(f.end(), {0x08, 0x00});
    Bytes ip = {0x45, 0, 0, 28 + 4, 0, 1, 0, 0, 64, 17, 0, 0, 192, 168, 1, 2, 192, 168, 1, 3};
    const Bytes udp = {0x04, 0x00, 0x00, 0x35, 0x00, 12, 0x00, 0x00, 'a', 'b', 'c', 'd'};
    Bytes segment = udp;
    const std::uint16_t u = ipv4TransportChecksum(std::span<const std::uint8_t, 4>(ip.data() + 12, 4),
                                                  std::span<const std::uint8_t, 4>(ip.data() + 16, 4), 17, segment);
    put16(segment, 6, static_cast<std::uint16_t>(badUdp ? u ^ 0x0101 : u));
    put16(ip, 10, static_cast<std::uint16_t>(internetChecksum(ip) ^ (badIp ? 0x1 : 0)));
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), segment.begin(), segment.end());
    return padded(f);
}

// Word A classifies the frame and reports the checks 0xB0 bits 11 and 12 ask for; bit 7 strips
// the tag into word B (the record carries the shorter frame with its own FCS).
TEST_F(UsbEthernetFraming, WordAClassifiesChecksAndStrips) {
    constexpr std::uint32_t kUdp = 2u << 27, kTcpUdpBad = 1u << 30, kIpBad = 1u << 31;
    const struct {
        std::uint32_t filter;
        Bytes sent;
        Bytes record;
    } cases[] = {
        {0x402, frame(kBroadcast, 60), rxRecord(frame(kBroadcast, 60), kNotValid | 1u << 25)},
        {0x202, frame(kGroup, 60), rxRecord(frame(kGroup, 60), kNotValid | 1u << 24)},
        {0x1802, udpFrame(false, false), rxRecord(udpFrame(false, false), kUdp)},
        {0x1802, udpFrame(true, false), rxRecord(udpFrame(true, false), kUdp | kIpBad)},
        {0x1802, udpFrame(false, true), rxRecord(udpFrame(false, true), kUdp | kTcpUdpBad)},
        {0x0002, udpFrame(true, true), rxRecord(udpFrame(true, true), kUdp | kNotValid)},
        {0x0082, tagged(frame(kOwn, 60), 0xA00C), rxRecord(frame(kOwn, 60), kNotValid | 1u << 23, 0xA00C)},
        {0x0002, tagged(frame(kOwn, 60), 0xA00C), rxRecord(tagged(frame(kOwn, 60), 0xA00C), kNotValid)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.filter);
        host.write(0x0B0, c.filter);
        fromPartner(c.sent);
        EXPECT_EQ(readOk(), c.record);
    }
}

// A TCP/IPv4 frame to this adapter with both checksums 0 and `payload` bytes of data.
Bytes tcpFrame(std::size_t payload) {
    Bytes f = kOwn;
    f.insert(f.end(), kSource.begin(), kSource.end());
    f.insert(f.end(), {0x08, 0x00});
    const std::size_t total = 20 + 20 + payload;
    const Bytes ip = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total), 0x12, 0x34, 0x40, 0,
                      64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2};
    const Bytes tcp = {0x30, 0x39, 0x00, 0x50, 0, 0, 0x10, 0, 0, 0, 0, 0, 0x50, 0x18, 0xFF, 0xFF, 0, 0, 0, 0};
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), tcp.begin(), tcp.end());
    for (std::size_t i = 0; i < payload; ++i) f.push_back(static_cast<std::uint8_t>(i * 7));
    return f;
}

// The frame's IPv4 header and TCP checksums, by hand: each 0 when the stored one is right.
std::pair<std::uint16_t, std::uint16_t> checksumsOver(const Bytes& f, std::size_t ip = 14) {
    const std::span<const std::uint8_t> all(f);
    const std::size_t total = get16(all, ip + 2);
    Bytes pseudo(all.begin() + static_cast<long>(ip) + 12, all.begin() + static_cast<long>(ip) + 20);
    pseudo.insert(pseudo.end(), {0, 6, static_cast<std::uint8_t>((total - 20) >> 8), static_cast<std::uint8_t>(total - 20)});
    pseudo.insert(pseudo.end(), all.begin() + static_cast<long>(ip) + 20, all.begin() + static_cast<long>(ip + total));
    return {internetChecksum(all.subspan(ip, 20)), internetChecksum(pseudo)};
}

// Word A's offload bits: 26 and 25 insert the IPv4 header and TCP checksums, 27 cuts the segment
// at word B's MSS (bits 16-29), 23-24 insert word B's tag with 0xB4's type.
TEST_F(UsbEthernetFraming, TransmitOffloadsChecksumsSegmentationAndTags) {
    host.write(0x0B0, 0x002);
    ASSERT_EQ(send(txRecord(tcpFrame(100), 3u << 25)).status, TransferStatus::Ok);
    clock().advance(kMillisecond);
    Bytes back = readOk();
    ASSERT_EQ(back.size(), 10u + 154 + 4);
    Bytes f(back.begin() + 10, back.end() - 4);
    EXPECT_EQ(checksumsOver(f), std::make_pair(std::uint16_t{0}, std::uint16_t{0}));
    EXPECT_NE(get16(f, 24), 0);  // it was 0 when sent

    // 2500 bytes at MSS 1000: 1000, 1000 and 500, sequence numbers 0x1000, 0x1000 + 1000, ...
    ASSERT_EQ(send(txRecord(tcpFrame(2500), 1u << 27, 1000u << 16)).status, TransferStatus::Ok);
    clock().advance(kMillisecond);
    const std::size_t sizes[] = {1000, 1000, 500};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        back = readOk();
        ASSERT_EQ(back.size(), 10 + 54 + sizes[i] + 4);
        Bytes seg(back.begin() + 10, back.end() - 4);
        EXPECT_EQ(get16(seg, 16), 40 + sizes[i]);           // IPv4 total length
        EXPECT_EQ(get32(seg, 38), 0x1000 + 1000 * i);       // sequence number
        EXPECT_EQ(checksumsOver(seg), std::make_pair(std::uint16_t{0}, std::uint16_t{0}));
        EXPECT_TRUE(std::equal(seg.begin() + 54, seg.end(), tcpFrame(2500).begin() + 54 + 1000 * static_cast<long>(i)));
    }
    expectNothing();

    host.write(0x0B4, 0x88A8);
    ASSERT_EQ(send(txRecord(frame(kOwn, 60), 3u << 23, 0x6007)).status, TransferStatus::Ok);
    clock().advance(kMillisecond);
    Bytes expected = frame(kOwn, 60);
    expected.insert(expected.begin() + 12, {0x88, 0xA8, 0x60, 0x07});
    EXPECT_EQ(readOk(), rxRecord(expected, kNotValid));
}

// A bad FCS drops the frame and counts it, unless 0xC0 bit 25 keeps it (bits 16 and 22); frames
// longer than 0x104 bits 16-29 (FCS included; 4 more tagged with bit 2) are dropped.
TEST_F(UsbEthernetFraming, BadFcsAndTooLongFrames) {
    Wire& wire = host.device().phy().wire();
    wire.corruptFcs(WireDirection::FromPartner, wire.framesSent(WireDirection::FromPartner) + 1);
    fromPartner(frame(kOwn, 60));
    expectNothing();
    EXPECT_EQ(counter(0), 1u);  // RxCrcErrors
    host.write(0x0C0, 0x80000000 | 1u << 25);
    wire.corruptFcs(WireDirection::FromPartner, wire.framesSent(WireDirection::FromPartner) + 1);
    fromPartner(frame(kOwn, 60));
    Bytes record = readOk();
    ASSERT_EQ(record.size(), 74u);
    EXPECT_EQ(record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24, 64 | 1 << 14 | 1 << 16 | 1 << 22);
    EXPECT_EQ(counter(0), 2u);

    host.write(0x104, 64u << 16 | 1);
    fromPartner(frame(kOwn, 60));
    EXPECT_EQ(readOk().size(), 74u);
    fromPartner(frame(kOwn, 61));
    fromPartner(tagged(frame(kOwn, 60), 5));
    expectNothing();
    host.write(0x104, 64u << 16 | 1 | 1u << 2);
    fromPartner(tagged(frame(kOwn, 60), 5));
    EXPECT_EQ(readOk().size(), 78u);
    fromPartner(frame(kOwn, 61));
    expectNothing();
}

// With 0x010 bit 4 a read takes as many whole records as fit it and the burst cap (0x90 packets,
// with 0x80 bit 5), once 0x94 ns have passed since the last frame; without it one record a read.
// With 0x80 bit 6 clear an empty read ends at once with 0 bytes.
TEST_F(UsbEthernetFraming, BurstsFillTheReadAfterTheDelayAndNeverSplitARecord) {
    const Bytes a = frame(kOwn, 61, 1), b = frame(kOwn, 100, 2), c = frame(kOwn, 60, 3);
    host.write(0x010, host.read(0x010) | 1u << 4);
    host.write(0x094, 500'000);
    fromPartner(a);
    fromPartner(b);
    fromPartner(c);
    EXPECT_EQ(read().first, TransferStatus::Timeout);  // 100 us since the last: still waiting
    clock().advance(500 * kMicrosecond);
    EXPECT_EQ(readOk(), concat({rxRecord(a, kNotValid), rxRecord(b, kNotValid), rxRecord(c, kNotValid)}));

    // A read of 200 bytes takes the first two records (75, a gap byte, 114); the third waits.
    fromPartner(a);
    fromPartner(b);
    fromPartner(c);
    EXPECT_EQ(readOk(200), concat({rxRecord(a, kNotValid), rxRecord(b, kNotValid)}));
    clock().advance(kMillisecond);
    EXPECT_EQ(readOk(), rxRecord(c, kNotValid));

    // The burst cap: one 1024-byte packet at SuperSpeed holds two 500-byte records, not three.
    host.write(0x094, 0);
    host.write(0x090, 1);
    host.write(0x080, 0x40 | 1u << 5);
    const Bytes big = frame(kOwn, 496);
    for (int i = 0; i < 3; ++i) fromPartner(big);
    EXPECT_EQ(readOk(), concat({rxRecord(big, kNotValid), rxRecord(big, kNotValid)}));
    EXPECT_EQ(readOk(), rxRecord(big, kNotValid));

    host.write(0x010, host.read(0x010) & ~(1u << 4));
    fromPartner(a);
    fromPartner(c);
    EXPECT_EQ(readOk(), rxRecord(a, kNotValid));
    EXPECT_EQ(readOk(), rxRecord(c, kNotValid));
    expectNothing();
    host.write(0x080, 0);
    EXPECT_EQ(read(), std::make_pair(TransferStatus::Ok, Bytes{}));
}

// A suspended adapter receives in suspend mode 00 only (0x014 bits 5-6).
TEST_F(UsbEthernetFraming, ASuspendedAdapterReceivesOnlyInModeZero) {
    for (std::uint32_t mode : {0x00u, 0x20u}) {
        SCOPED_TRACE(mode);
        host.write(0x014, mode);
        host.tree().suspendPort(host.node());
        fromPartner(frame(kOwn, 60));
        host.tree().resumePort(host.node());
        clock().advance(kPortResumeTime);
        if (mode == 0) {
            EXPECT_EQ(readOk(), rxRecord(frame(kOwn, 60), kNotValid));
        } else {
            expectNothing();
        }
    }
}

// A frame's arrival raises 0x0C bit 12 (receive data pending) and the interrupt word with it.
TEST_F(UsbEthernetFraming, AnArrivalRaisesReceiveDataPending) {
    host.write(0x00C, 0xFFFFFFFF);
    fromPartner(frame(kOwn, 60));
    EXPECT_EQ(host.read(0x00C) & 1u << 12, 1u << 12);
}

}  // namespace
}  // namespace sim::test
