// The controller's descriptor engine: transmit and receive rings in host memory, written and read
// here byte by byte as the hardware's descriptions lay them out, with a loopback partner on the
// wire. Every expected value is written out from those descriptions.

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

#include "sim/HostMemory.h"
#include "sim/phy/Phy.h"
#include "tests/sim_pcie/PcieFixture.h"

namespace pcietest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::PcieFault;
using sim::WireDirection;

constexpr std::uint32_t kRingSize = 8;
constexpr std::nullopt_t kNone = std::nullopt;
constexpr std::uint32_t kStride = 16;

void putLe32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// A block of host memory the controller reaches at `at`.
struct Memory {
    explicit Memory(std::size_t size) : bytes(size, 0) {
        at = sim::hostMemory().place(bytes.data(), static_cast<std::uint32_t>(size), 16);
    }
    ~Memory() { sim::hostMemory().remove(at); }
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    Bytes bytes;
    std::uint64_t at = 0;
};

// A TCP/IPv4 frame: 192.168.0.1:1234 to 192.168.0.2:80, identification 0x1234, sequence
// 0x01020304, flags PSH ACK, both checksum fields 0, to 02-00-00-00-00-0A.
Bytes tcpFrame(std::string_view payload) {
    Bytes f = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x08, 0x00,
               0x45, 0x00, 0x00, 0x00, 0x12, 0x34, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 192,  168,
               0,    1,    192,  168,  0,    2,    0x04, 0xD2, 0x00, 0x50, 0x01, 0x02, 0x03, 0x04,
               0x00, 0x00, 0x00, 0x00, 0x50, 0x18, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00};
    f[17] = static_cast<std::uint8_t>(40 + payload.size());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// A frame of `size` bytes to `destination`, EtherType 0x88B5, its payload counting up.
Bytes frameTo(std::initializer_list<std::uint8_t> destination, std::size_t size) {
    Bytes f(destination);
    f.insert(f.end(), {0x00, 0x80, 0x0F, 0x16, 0x07, 0x01, 0x88, 0xB5});
    for (std::size_t i = f.size(); i < size; ++i) f.push_back(static_cast<std::uint8_t>(i));
    return f;
}

std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }

class PcieEthernetDma : public PcieFixture {
protected:
    PcieEthernetDma() : PcieFixture("partner = 1000fd\ntraffic = loopback") {
        advance(sim::kAutoNegotiationTime);
        setReg(0x788, 0x1);  // master interrupt enable
    }

    sim::Wire& wire() { return nic().phy().wire(); }

    // The transmit channel on a ring of eight 16-byte descriptors, its head written back behind it.
    void startTransmit() {
        setReg(0xD48, static_cast<std::uint32_t>(txRing.at >> 32));
        setReg(0xD4C, static_cast<std::uint32_t>(txRing.at));
        setReg(0xD50, static_cast<std::uint32_t>((txRing.at + kRingSize * kStride) >> 32));
        setReg(0xD54, static_cast<std::uint32_t>(txRing.at + kRingSize * kStride));
        setReg(0xD44, kRingSize);
        setReg(0x0C4, 0x10000000);
        setReg(0xC0C, 0x100000);
        setReg(0x108, 0x1);
    }
    void txDescriptor(std::uint32_t index, std::uint32_t w0, std::uint64_t address, std::uint32_t w3) {
        putLe32(txRing.bytes, index * kStride, w0);
        putLe32(txRing.bytes, index * kStride + 4, static_cast<std::uint32_t>(address));
        putLe32(txRing.bytes, index * kStride + 8, static_cast<std::uint32_t>(address >> 32));
        putLe32(txRing.bytes, index * kStride + 12, w3);
    }
    std::uint32_t txWriteBack() const { return le32(txRing.bytes, kRingSize * kStride); }
    // What the loopback partner sends back: the frames the MAC sent, with their FCS.
    void snoop() {
        wire().setReceiver([this](std::span<const std::uint8_t> f) { sent.emplace_back(f.begin(), f.end() - 4); });
    }

    // Receive channel 0 on a ring of eight descriptors, the first `posted` offering 64-byte buffers.
    void startReceive(std::uint32_t posted, std::uint32_t filter) {
        setReg(0xC48, static_cast<std::uint32_t>(rxRing.at >> 32));
        setReg(0xC4C, static_cast<std::uint32_t>(rxRing.at));
        setReg(0xC50, static_cast<std::uint32_t>((rxRing.at + kRingSize * kStride) >> 32));
        setReg(0xC54, static_cast<std::uint32_t>(rxRing.at + kRingSize * kStride));
        setReg(0xC44, kRingSize);
        for (std::uint32_t i = 0; i < posted; ++i) {
            putLe32(rxRing.bytes, i * kStride, 0x8000 | 64);
            putLe32(rxRing.bytes, i * kStride + 4, static_cast<std::uint32_t>(rxBuffers.at + 64 * i));
            putLe32(rxRing.bytes, i * kStride + 8, static_cast<std::uint32_t>((rxBuffers.at + 64 * i) >> 32));
        }
        setReg(0xC5C, posted);
        setReg(0x0AC, 0x10000000);
        setReg(0xC0C, 0x10);
        setReg(0x508, filter);
        setReg(0x104, 0x1 | 1522u << 16);
        setReg(0x404, 0x160F8000);  // station address 00-80-0F-16-07-01 in filter entry 0
        setReg(0x400, 0x80000000 | 0x0107);
    }
    std::uint32_t rxWord(std::uint32_t index, unsigned word) const { return le32(rxRing.bytes, index * kStride + 4 * word); }
    std::uint32_t rxWriteBack() const { return le32(rxRing.bytes, kRingSize * kStride); }
    Bytes rxData(std::uint32_t index, std::size_t size) const {
        return Bytes(rxBuffers.bytes.begin() + 64 * index, rxBuffers.bytes.begin() + 64 * index + static_cast<std::ptrdiff_t>(size));
    }
    // The partner sends `frame`; the time it takes on the wire and the bus passes.
    void arrive(const Bytes& frame) {
        wire().partnerSend(frame);
        advance(100 * kMicrosecond);
    }

    Memory txRing{kRingSize * kStride + 4};
    Memory txBuffers{4096};
    Memory rxRing{kRingSize * kStride + 4};
    Memory rxBuffers{64 * kRingSize};
    std::vector<Bytes> sent;
};

TEST_F(PcieEthernetDma, TransmitGathersFramesAndWritesTheHeadBack) {
    snoop();
    startTransmit();
    const Bytes a = frameTo({0x02, 0, 0, 0, 0, 0x0A}, 60), b = frameTo({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 14);
    std::copy(a.begin(), a.end(), txBuffers.bytes.begin());
    std::copy(b.begin(), b.end(), txBuffers.bytes.begin() + 256);
    // Frame a over two buffers (20 and 40 bytes), frame b in one.
    txDescriptor(0, 0x20020000 | 20, txBuffers.at, 60u << 16);
    txDescriptor(1, 0x14000000 | 40, txBuffers.at + 20, 0);
    txDescriptor(2, 0x34020000 | 14, txBuffers.at + 256, 14u << 16);
    setReg(0xD5C, 3);
    EXPECT_EQ(reg(0xD58), 0u);  // the DMA takes its time on the bus
    advance(kMillisecond);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], a);
    Bytes padded = b;
    padded.resize(60);
    EXPECT_EQ(sent[1], padded);
    EXPECT_EQ(reg(0xD58), 3u);
    EXPECT_EQ(txWriteBack(), 3u);
    EXPECT_EQ(reg(0xC10) & 0x1, 0x1u);
    // Counted with their FCS: one unicast frame of 64 bytes, one broadcast of 64.
    EXPECT_EQ(reg(0x12A0), 64u);
    EXPECT_EQ(reg(0x12A4), 64u);
    EXPECT_EQ(reg(0x12AC), 1u);
    EXPECT_EQ(reg(0x12B0), 1u);
    EXPECT_EQ(reg(0x12BC), 2u);
    EXPECT_EQ(reg(0x12D8), 2u);

    // A frame whose last descriptor lies beyond the tail waits for it.
    txDescriptor(3, 0x20020000 | 20, txBuffers.at, 60u << 16);
    txDescriptor(4, 0x14000000 | 40, txBuffers.at + 20, 0);
    setReg(0xD5C, 4);
    advance(kMillisecond);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(reg(0xD58), 3u);
    setReg(0xD5C, 5);
    advance(kMillisecond);
    EXPECT_EQ(sent.size(), 3u);
    EXPECT_EQ(reg(0xD58), 5u);

    // Nothing moves while the MAC's transmitter is off; turning it on sends what waits.
    setReg(0x108, 0);
    txDescriptor(5, 0x34020000 | 14, txBuffers.at + 256, 14u << 16);
    setReg(0xD5C, 6);
    advance(kMillisecond);
    EXPECT_EQ(sent.size(), 3u);
    setReg(0x108, 1);
    advance(kMillisecond);
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(PcieEthernetDma, TransmitOffloads) {
    snoop();
    startTransmit();
    setReg(0x008, 0x8100);
    const Bytes frame = tcpFrame("0123456789");
    std::copy(frame.begin(), frame.end(), txBuffers.bytes.begin());
    // Both checksums and the tag 0xA005 (priority 5, VLAN 5).
    txDescriptor(0, 0x34020000 | 0x300000 | 0xC0000 | 64, txBuffers.at, 64u << 16 | 0xA005);
    // Large send at segment size 4 with VLAN 5: the tag goes into every segment.
    txDescriptor(1, 0x3C020000 | 64, txBuffers.at, 4u << 16 | 0x0005);
    txDescriptor(2, 0x40200000 | 64, 0, 0);
    setReg(0xD5C, 3);
    advance(kMillisecond);
    ASSERT_EQ(sent.size(), 4u);
    const Bytes& whole = sent[0];
    ASSERT_EQ(whole.size(), 68u);
    EXPECT_EQ(Bytes(whole.begin() + 12, whole.begin() + 16), (Bytes{0x81, 0x00, 0xA0, 0x05}));
    EXPECT_EQ(be16(whole, 28), 0xA73E);  // IPv4 header checksum
    EXPECT_EQ(be16(whole, 54), 0x003D);  // TCP checksum
    const struct {
        std::uint16_t total, id, ip, tcp;
        std::uint32_t sequence;
        std::uint8_t flags;
    } segments[] = {{44, 0x1234, 0xA744, 0xA2F0, 0x01020304, 0x10},
                    {44, 0x1235, 0xA743, 0x9AE4, 0x01020308, 0x10},
                    {42, 0x1236, 0xA744, 0xCD0D, 0x0102030C, 0x18}};
    for (int i = 0; i < 3; ++i) {
        const Bytes& s = sent[1 + i];
        EXPECT_EQ(Bytes(s.begin() + 12, s.begin() + 16), (Bytes{0x81, 0x00, 0x00, 0x05})) << i;
        EXPECT_EQ(be16(s, 20), segments[i].total) << i;
        EXPECT_EQ(be16(s, 22), segments[i].id) << i;
        EXPECT_EQ(be16(s, 28), segments[i].ip) << i;
        EXPECT_EQ(static_cast<std::uint32_t>(be16(s, 42)) << 16 | be16(s, 44), segments[i].sequence) << i;
        EXPECT_EQ(s[51], segments[i].flags) << i;
        EXPECT_EQ(be16(s, 54), segments[i].tcp) << i;
    }
    EXPECT_EQ(txWriteBack(), 3u);
}

// A descriptor the engine cannot take, or a DMA access refused: the channel stops with its error
// status (0xD60: bit 0 the descriptor, bit 1 the bus), which is the DMA event.
TEST_F(PcieEthernetDma, TransmitErrorsStopTheChannel) {
    const struct {
        const char* what;
        std::uint32_t w0, w3;
        bool outside;
        std::optional<PcieFault> fault;
        std::uint32_t error;
    } rows[] = {
        {"no first bit", 0x14000000 | 60, 60u << 16, false, kNone, 0x1},
        {"frame length in word 3 differs", 0x34020000 | 60, 61u << 16, false, kNone, 0x1},
        {"large send without its extension", 0x3C020000 | 60, 4u << 16, false, kNone, 0x1},
        {"buffer outside memory", 0x34020000 | 60, 60u << 16, true, kNone, 0x2},
        {"descriptor fetch refused", 0x34020000 | 60, 60u << 16, false, PcieFault::DescriptorFetchFails, 0x2},
        {"buffer read refused", 0x34020000 | 60, 60u << 16, false, PcieFault::BufferReadFails, 0x2},
        {"head write-back refused", 0x34020000 | 60, 60u << 16, false, PcieFault::WriteBackFails, 0x2},
    };
    snoop();
    setReg(0x788, 0x400);
    for (const auto& row : rows) {
        setReg(0xD60, 0xFF);
        setReg(0x0A0, 0x1);
        setReg(0x0C4, 0x100000);  // reset: head and tail 0
        startTransmit();
        if (row.fault) nic().injectFault(*row.fault);
        txDescriptor(0, row.w0, row.outside ? 0x1000 : txBuffers.at, row.w3);
        txDescriptor(1, 0x14000000 | 60, txBuffers.at, 0);  // what a missing extension meets
        setReg(0xD5C, row.w0 & 0x08000000 ? 2 : 1);
        advance(kMillisecond);
        EXPECT_EQ(reg(0xD60) & 0xFF, row.error) << row.what;
        EXPECT_EQ(reg(0xC0C) & 0x100000, 0u) << row.what;       // disabled
        EXPECT_EQ(reg(0x0C4) & 0x10000000, 0u) << row.what;     // stopped
        EXPECT_EQ(reg(0x0A0) & 0x1, 0x1u) << row.what;
        EXPECT_EQ(reg(0x780) & 0x401, 0x401u) << row.what;      // the DMA event
        EXPECT_EQ(reg(0xD58), row.fault == PcieFault::WriteBackFails ? 1u : 0u) << row.what;
    }
    EXPECT_EQ(sent.size(), 1u);  // only the frame whose head write-back failed went out
}

TEST_F(PcieEthernetDma, DoorbellBit29UnmasksTheChannelsVector) {
    startTransmit();
    setReg(0x7A4, 3);
    setReg(0xD5C, 0x20000000);
    EXPECT_EQ(reg(0x794), 0x8u);
    EXPECT_EQ(reg(0xD5C), 0u);
    setReg(0x7A0, 0x50);  // receive channel 1 on vector 5
    setReg(0xC9C, 0x20000000 | 2);
    EXPECT_EQ(reg(0x794), 0x28u);
}

TEST_F(PcieEthernetDma, ReceiveWritesWholeFramesIntoOwnedBuffers) {
    startReceive(4, 0x2);
    // 100 bytes and the FCS over two 64-byte buffers.
    const Bytes frame = frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 100);
    arrive(frame);
    EXPECT_EQ(rxWord(0, 0), 0x80000040u);
    EXPECT_EQ(rxWord(1, 0), 0x40680028u);  // last, 104 bytes, 40 in this buffer
    EXPECT_EQ(rxWord(1, 1), 0x1u);         // no checksum result: not IP
    EXPECT_EQ(rxData(0, 64), Bytes(frame.begin(), frame.begin() + 64));
    EXPECT_EQ(rxData(1, 36), Bytes(frame.begin() + 64, frame.end()));
    EXPECT_EQ(reg(0xC58), 2u);
    EXPECT_EQ(rxWriteBack(), 2u);
    EXPECT_EQ(reg(0xC10) & 0x10000, 0x10000u);
    EXPECT_EQ(reg(0x121C), 104u);  // good unicast bytes, frames, total
    EXPECT_EQ(reg(0x1228), 1u);
    EXPECT_EQ(reg(0x1254), 1u);

    // 150 bytes need three buffers, and two are left: dropped whole.
    arrive(frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 150));
    EXPECT_EQ(reg(0xC58), 2u);
    EXPECT_EQ(rxWord(2, 0), 0x8040u);  // still the driver's
    EXPECT_EQ(reg(0x1218), 1u);
    // A 60-byte frame fits one.
    arrive(frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60));
    EXPECT_EQ(rxWord(2, 0), 0xC0400040u);
    EXPECT_EQ(reg(0xC58), 3u);

    // Longer than 0x104's maximum (with FCS): dropped and counted too long.
    setReg(0x104, 0x1 | 63u << 16);
    arrive(frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60));
    EXPECT_EQ(reg(0xC58), 3u);
    EXPECT_EQ(reg(0x1214), 1u);
    // With the receiver off nothing is taken.
    setReg(0x104, 1522u << 16);
    arrive(frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60));
    EXPECT_EQ(reg(0xC58), 3u);
}

TEST_F(PcieEthernetDma, ReceiveFilterAdmits) {
    // 01-00-5E-00-00-01 hashes to bit 255: hash word 7 (port word 135), bit 31.
    setReg(0x02C, 135);
    setReg(0x030, 0x80000000);
    setReg(0x028, 1);
    // VLAN 5 enabled in the table: word 0, bit 5.
    setReg(0x02C, 0);
    setReg(0x030, 0x20);
    setReg(0x028, 1);
    setReg(0x008, 0x8100);
    auto tagged = [&](std::uint16_t vid) {
        Bytes f = frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60);
        f.insert(f.begin() + 12, {0x81, 0x00, static_cast<std::uint8_t>(vid >> 8), static_cast<std::uint8_t>(vid)});
        return f;
    };
    const struct {
        const char* what;
        std::uint32_t filter;
        Bytes frame;
        bool taken;
    } rows[] = {
        {"station address", 0x2, frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60), true},
        {"station address, filter off", 0x0, frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60), false},
        {"another unicast", 0x2, frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x02}, 60), false},
        {"another unicast, all unicast", 0x102, frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x02}, 60), true},
        {"broadcast", 0x400, frameTo({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 60), true},
        {"broadcast, not accepted", 0x2, frameTo({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 60), false},
        {"multicast in the hash", 0x8, frameTo({0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 60), true},
        {"multicast not in the hash", 0x8, frameTo({0x01, 0x00, 0x5E, 0x00, 0x00, 0x02}, 60), false},
        {"multicast, all multicast", 0x200, frameTo({0x01, 0x00, 0x5E, 0x00, 0x00, 0x02}, 60), true},
        {"VLAN 5 enabled", 0x62, tagged(5), true},
        {"VLAN 6 not enabled", 0x62, tagged(6), false},
        {"VLAN 6 without the VLAN filter", 0x2, tagged(6), true},
    };
    for (const auto& row : rows) {
        setReg(0x0AC, 0x100000);  // reset receive channel 0: head and tail 0
        startReceive(4, row.filter);
        arrive(row.frame);
        EXPECT_EQ(reg(0xC58) != 0, row.taken) << row.what;
    }
}

TEST_F(PcieEthernetDma, ReceiveStripsTagsChecksChecksumsAndPassesBadFcs) {
    setReg(0x008, 0x8100);
    startReceive(7, 0x2 | 0x80 | 0x800 | 0x1000);
    Bytes tcp = tcpFrame("0123456789");
    tcp[0] = 0x00, tcp[1] = 0x80, tcp[2] = 0x0F, tcp[3] = 0x16, tcp[4] = 0x07, tcp[5] = 0x01;
    // Checksums for this destination: IPv4 header 0xA73E (addresses unchanged); TCP 0x003D.
    tcp[24] = 0xA7, tcp[25] = 0x3E, tcp[50] = 0x00, tcp[51] = 0x3D;
    Bytes tagged = tcp;
    tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0xA0, 0x05});
    arrive(tagged);
    // Tag removed (bit 9, TCI in word 2), TCP (protocol 1), both checksums good.
    EXPECT_EQ(rxWord(0, 1), 0x200u | 0x2000u);
    EXPECT_EQ(rxWord(0, 2), 0xA005u);
    EXPECT_EQ(rxWord(0, 0), 0x80000040u);  // 64 bytes and the FCS: two buffers
    EXPECT_EQ(rxWord(1, 0), 0x40440004u);
    EXPECT_EQ(rxData(0, 64), Bytes(tcp.begin(), tcp.begin() + 64));

    Bytes badTcp = tcp;
    badTcp[51] ^= 1;
    arrive(badTcp);
    EXPECT_EQ(rxWord(2, 1), 0x2000u | 0x10000u);
    Bytes badIp = tcp;
    badIp[25] ^= 1;
    arrive(badIp);
    EXPECT_EQ(rxWord(4, 1), 0x2000u | 0x20000u);

    // A damaged FCS: passed with bit 8, counted as a CRC error, not as a good frame.
    wire().corruptFcs(WireDirection::FromPartner, wire().framesSent(WireDirection::FromPartner) + 1);
    arrive(frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60));
    EXPECT_EQ(rxWord(6, 1), 0x101u);
    EXPECT_EQ(reg(0x1200), 1u);
    EXPECT_EQ(reg(0x1254), 3u);
}

// A receive descriptor the engine cannot take, or a refused DMA: 0xC60 bit 5 or 6.
TEST_F(PcieEthernetDma, EachReceiveChannelIsStartedOnItsOwn) {
    for (std::uint32_t n = 0; n < 4; ++n) setReg(0x0AC, 0x10000000u << n);
    EXPECT_EQ(reg(0x0AC), 0xF0000000u);
    setReg(0x0AC, 0x2000000);  // stop channel 1
    EXPECT_EQ(reg(0x0AC), 0xD0000000u);
    EXPECT_EQ(reg(0x0A0) & 0xF0, 0x20u);
    setReg(0x0AC, 0x400000);  // reset channel 2
    EXPECT_EQ(reg(0x0AC), 0x90000000u);
    EXPECT_EQ(reg(0x0A0) & 0xF0, 0x60u);
    setReg(0x0AC, 0);
    EXPECT_EQ(reg(0x0AC), 0x90000000u);
}

TEST_F(PcieEthernetDma, ReceiveErrorsStopTheChannel) {
    const struct {
        const char* what;
        std::optional<PcieFault> fault;
        bool notOwned;
        std::uint32_t error;
    } rows[] = {
        {"descriptor not owned", kNone, true, 0x20},
        {"descriptor fetch refused", PcieFault::DescriptorFetchFails, false, 0x40},
        {"data write refused", PcieFault::DataWriteFails, false, 0x40},
        {"descriptor write-back refused", PcieFault::WriteBackFails, false, 0x40},
    };
    for (const auto& row : rows) {
        setReg(0xC60, 0x60);
        setReg(0x0A0, 0x10);
        setReg(0x0AC, 0x100000);
        startReceive(2, 0x2);
        if (row.notOwned) putLe32(rxRing.bytes, 0, 64);
        if (row.fault) nic().injectFault(*row.fault);
        arrive(frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60));
        EXPECT_EQ(reg(0xC60) & 0x60, row.error) << row.what;
        EXPECT_EQ(reg(0xC0C) & 0x10, 0u) << row.what;
        EXPECT_EQ(reg(0x0A0) & 0x10, 0x10u) << row.what;
        EXPECT_EQ(reg(0xC58), 0u) << row.what;
    }
}

TEST_F(PcieEthernetDma, ModerationTimerHoldsBackFurtherInterrupts) {
    setReg(0x7C0, 100);  // timer 0: 100 µs; every channel maps to it
    startReceive(7, 0x2);
    const Bytes frame = frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60);
    wire().partnerSend(frame);
    advance(10 * kMicrosecond);
    EXPECT_EQ(reg(0xC10) & 0x10000, 0x10000u);
    setReg(0xC10, 0x10000);
    wire().partnerSend(frame);
    advance(10 * kMicrosecond);
    EXPECT_EQ(reg(0xC58), 2u);
    EXPECT_EQ(reg(0xC10) & 0x10000, 0u);  // held back
    advance(90 * kMicrosecond);
    EXPECT_EQ(reg(0xC10) & 0x10000, 0x10000u);
    // Bit 17 restarts the timer: the next frame's interrupt waits its full time.
    setReg(0xC10, 0x10000);
    advance(200 * kMicrosecond);
    setReg(0x7C0, 100 | 0x20000);
    EXPECT_EQ(reg(0x7C0), 100u);
    wire().partnerSend(frame);
    advance(50 * kMicrosecond);
    EXPECT_EQ(reg(0xC10) & 0x10000, 0u);
    advance(60 * kMicrosecond);
    EXPECT_EQ(reg(0xC10) & 0x10000, 0x10000u);
}

TEST_F(PcieEthernetDma, TenthRegisterBit3ClearsTheStatusAsTheMessageGoesOut) {
    int messages = 0;
    nic().setInterruptSink({.line = {}, .message = [&](std::uint64_t, std::uint32_t) { ++messages; }, .pme = {}});
    setConfig32(0x50, config32(0x50) | 0x80000000);  // MSI-X on
    nic().memoryWrite32(kMsixTable + 12, 0);           // entry 0 unmasked
    setReg(0x794, 0x1);
    setReg(0x788, 0x1000000);
    setReg(0xC14, 0x10000);
    setReg(0xC64, 0x8);
    startReceive(7, 0x2);
    arrive(frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60));
    EXPECT_EQ(messages, 1);
    EXPECT_EQ(reg(0xC10) & 0x10000, 0u);
    arrive(frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60));
    EXPECT_EQ(messages, 2);  // each frame's status rises anew
    setReg(0xC64, 0);
    arrive(frameTo({0x00, 0x80, 0x0F, 0x16, 0x07, 0x01}, 60));
    EXPECT_EQ(messages, 3);
    EXPECT_EQ(reg(0xC10) & 0x10000, 0x10000u);
}

TEST_F(PcieEthernetDma, RegisterReadTimeoutAnswersAllOnes) {
    nic().injectFault(PcieFault::RegisterReadTimeout);
    EXPECT_EQ(reg(0x000), ~0u);
    EXPECT_EQ(reg(0x000), 0x16070010u);
}

}  // namespace
}  // namespace pcietest
