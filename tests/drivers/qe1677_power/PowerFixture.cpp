/*
 * Builds the byte records that tests hand to the adapter as OID requests, and the Ethernet frames
 * a partner sends or expects back, then drives the adapter through sleep and wake. Records and
 * frames are plain byte vectors joined with `cat`; record fields are then patched in at fixed
 * offsets in host byte order, while frame fields are spelled out high byte first. A test calls
 * `upWithCapture` first, because the station address and the capture file come from it, then sets
 * its records, sleeps, and reads back register writes, statuses or captured frames.
 */
#include "tests/drivers/qe1677_power/PowerFixture.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "kernel/Context.h"
#include "kernel/Device.h"
#include "kernel/ndis/AdapterControl.h"
#include "sim/Clock.h"
#include "sim/phy/Phy.h"
#include "sim/phy/Wire.h"

namespace qe1677::test {

namespace ndis = kern::ndis;

namespace {

// Overwrites four existing bytes and never grows the vector, so `at + 4` must not exceed its size.
void put32(Bytes& b, std::size_t at, std::uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// The size goes low byte first: 196 gives 0xC4, 0x00. It is the size of the fixed record and
// excludes any mask or pattern bytes appended after it.
Bytes header(std::uint8_t revision, std::uint16_t size) {
    return {0x80, revision, static_cast<std::uint8_t>(size), static_cast<std::uint8_t>(size >> 8)};
}

// RFC 1071 over `bytes`.
std::uint16_t internetChecksum(const Bytes& bytes) {
    std::uint32_t sum = 0;
    // Words are read high byte first, and an odd last byte counts as the high half of a word: a
    // lone 0x12 adds 0x1200.
    for (std::size_t i = 0; i < bytes.size(); i += 2) sum += bytes[i] << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The checksum field, message bytes 2 and 3, must be zero on entry since it is summed too. The
// length is kept in one byte, so a message may have at most 255 bytes.
Bytes icmpv6(const Bytes& ethernetTo, const Bytes& ethernetFrom, const Bytes& from, const Bytes& to, Bytes message) {
    const auto length = static_cast<std::uint8_t>(message.size());
    // The sum also covers the IPv6 pudo-header, which is not sent: both addresses, the length and
    // next header 58.
    const std::uint16_t sum = internetChecksum(cat({from, to, {0, 0, 0, length, 0, 0, 0, 58}, message}));
    message[2] = static_cast<std::uint8_t>(sum >> 8);
    message[3] = static_cast<std::uint8_t>(sum);
    return cat({ethernetTo, ethernetFrom, {0x86, 0xDD, 0x60, 0, 0, 0, 0, length, 58, 255}, from, to, message});
}

// Source port 0x04D2 is 1234, and 0x50 means five 32-bit words, a 20-byte header without options.
Bytes tcpHeader(std::uint8_t flags, std::uint16_t port) {
    return {0x04, 0xD2, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port), 0, 0, 0, 1, 0, 0, 0, 0,
            0x50, flags, 0x20, 0x00, 0, 0, 0, 0};
}

}  // namespace

Bytes pmParameters(std::uint32_t patterns, std::uint32_t offloads, std::uint32_t wakeUpFlags) {
    Bytes b = cat({header(1, 16), Bytes(12, 0)});
    put32(b, 4, patterns);
    put32(b, 8, offloads);
    put32(b, 12, wakeUpFlags);
    return b;
}

// `parameters` may hold at most 40 bytes, since the copy from offset 156 must end within the
// 196-byte record.
Bytes wolPattern(std::uint32_t type, std::uint32_t id, const Bytes& parameters) {
    Bytes b = cat({header(1, 196), Bytes(192, 0)});
    put32(b, 12, type);
    put32(b, 148, id);
    std::copy(parameters.begin(), parameters.end(), b.begin() + 156);
    return b;
}

Bytes bitmapPattern(std::uint32_t id, const Bytes& mask, const Bytes& pattern) {
    Bytes b = wolPattern(1, id);
    put32(b, 160, 196);  // mask offset
    put32(b, 164, static_cast<std::uint32_t>(mask.size()));
    // The pattern follows the mask directly: a 3-byte mask puts it at 199, and with 24 pattern
    // bytes the whole buffer is 223 bytes.
    put32(b, 168, static_cast<std::uint32_t>(196 + mask.size()));
    put32(b, 172, static_cast<std::uint32_t>(pattern.size()));
    return cat({b, mask, pattern});
}

Bytes protocolOffload(std::uint32_t type, std::uint32_t id, const Bytes& parameters) {
    Bytes b = cat({header(1, 240), Bytes(236, 0)});
    put32(b, 12, type);
    put32(b, 148, id);
    // From offset 160 there is room for 80 bytes; the longest set built here, for a neighbour
    // solicitation, takes 74.
    std::copy(parameters.begin(), parameters.end(), b.begin() + 160);
    return b;
}

Bytes arpOffload(std::uint32_t id, const Bytes& remoteIp, const Bytes& hostIp, const Bytes& mac) {
    return protocolOffload(1, id, cat({Bytes(4, 0), remoteIp, hostIp, mac}));
}

Bytes nsOffload(std::uint32_t id, const Bytes& remoteIp6, const Bytes& solicitedNode, const Bytes& mac,
                const Bytes& target0, const Bytes& target1) {
    return protocolOffload(2, id, cat({Bytes(4, 0), remoteIp6, solicitedNode, mac, target0, target1}));
}

// `at` is where the record starts in the buffer, so for a second record behind a 196-byte one the
// field lies at 196 + 152 = 348. `next` is stored unchecked, which lets tests build loops and
// overruns.
void setNext(Bytes& record, std::size_t at, std::uint32_t next) { put32(record, at + 152, next); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::uint32_t le32(const Bytes& bytes, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

std::uint16_t crc16(const Bytes& bytes) {
    std::uint32_t c = 0xFFFF;
    for (std::uint8_t b : bytes) {
        for (int i = 0; i < 8; ++i) {
            // From 0xFFFF, a 1 bit equals the top bit and gives 0xFFFE; a 0 bit after it differs,
            // giving 0xFFFC ^ 0x8005 = 0x7FF9.
            const bool differ = ((b >> i) & 1) != ((c >> 15) & 1);
            c = ((c << 1) & 0xFFFF) ^ (differ ? 0x8005u : 0u);
        }
    }
    return static_cast<std::uint16_t>(c);
}

Bytes magicPacketFor(const Bytes& mac) {
    Bytes f = cat({Bytes(6, 0xFF), kPartnerMac, {0x08, 0x42}, Bytes(6, 0xFF)});
    for (int i = 0; i < 16; ++i) f.insert(f.end(), mac.begin(), mac.end());
    return f;
}

Bytes ipv4Tcp(const Bytes& station, std::uint8_t flags, std::uint16_t port) {
    // The IPv4 total length of 40 is the 20-byte IP header plus the 20-byte TCP header; a payload
    // or options would have to change it.
    return cat({station, kPartnerMac, {0x08, 0x00, 0x45, 0, 0, 40, 0, 0, 0x40, 0, 64, 6, 0, 0}, kPartnerIp, kHostIp,
                tcpHeader(flags, port)});
}

Bytes ipv6Tcp(const Bytes& station, std::uint8_t flags, std::uint16_t port) {
    return cat({station, kPartnerMac, {0x86, 0xDD, 0x60, 0, 0, 0, 0, 20, 6, 64}, kPartnerIp6, kHostIp6,
                tcpHeader(flags, port)});
}

Bytes arpRequest(const Bytes& targetIp) {
    return cat({Bytes(6, 0xFF), kPartnerMac, {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 1}, kPartnerMac, kPartnerIp,
                Bytes(6, 0), targetIp});
}

// RFC 826: the answer from the station, to the asker.
Bytes arpReply(const Bytes& station) {
    return cat({kPartnerMac, station, {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 2}, station, kHostIp, kPartnerMac,
                kPartnerIp});
}

Bytes neighbourSolicitation(const Bytes& target) {
    // Both group addresses take the target's last three bytes. For `kHostIp6` that gives
    // 33:33:FF:11:70:01 and an IPv6 group equal to `kSolicitedNode`.
    const Bytes group = {0x33, 0x33, 0xFF, target[13], target[14], target[15]};
    const Bytes solicited = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, target[13], target[14], target[15]};
    return icmpv6(group, kPartnerMac, kPartnerIp6, solicited, cat({{135, 0, 0, 0, 0, 0, 0, 0}, target, {1, 1}, kPartnerMac}));
}

// RFC 4861: solicited and override, the target's link-layer address the station's.
Bytes neighbourAdvertisement(const Bytes& station, const Bytes& target) {
    return icmpv6(kPartnerMac, station, target, kPartnerIp6, cat({{136, 0, 0, 0, 0x60, 0, 0, 0}, target, {2, 1}, station}));
}

std::string tcpdump(const std::string& file) {
    std::string out;
    // Error output is merged in, so a complaint from tcpdump shows up in the text a failing test
    // prints. If the pipe cannot be opened the result is empty.
    if (FILE* pipe = ::popen(("tcpdump -r " + file + " -vv 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

std::vector<Bytes> captured(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    const Bytes all{std::istreambuf_iterator<char>(in), {}};
    std::vector<Bytes> frames;
    // A pcap file has a 24-byte header, then a 16-byte header before each frame with the captured
    // length at offset 8. A missing or empty file yields no frames.
    for (std::size_t at = 24; at + 16 <= all.size();) {
        const std::uint32_t length = le32(all, at + 8);
        // The captured length includes the 4-byte FCS, which is dropped here but still counted
        // when stepping to the next record.
        frames.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at + 16),
                            all.begin() + static_cast<std::ptrdiff_t>(at + 16 + length - 4));
        at += 16 + length;
    }
    return frames;
}

void Qe1677PowerTest::upWithCapture(const std::string& lines) {
    up("capture = " + capturePath() + "\n" + lines);
    // The address is copied only after `up`, from the running driver's context, so `station()` is
    // empty before this call.
    station_.assign(context().currentAddress.begin(), context().currentAddress.end());
}

kern::NtStatus Qe1677PowerTest::system(kern::SystemPowerState state) {
    return kern::sendPowerRequest(kern::attachedDeviceTop(device().physicalDevice()), kern::kIrpMnSetPower,
                                  {kern::PowerStateType::System, static_cast<std::uint32_t>(state)});
}

ndis::NdisStatus Qe1677PowerTest::set(ndis::Oid oid, Bytes buffer) {
    ndis::OidRequest request;
    request.header = {ndis::object_type::kOidRequest, 1, sizeof request};
    request.requestType = ndis::RequestType::SetInformation;
    request.oid = oid;
    // `buffer` is this call's own copy, so the request gets writable memory that leaves the
    // caller's record untouched and lives only until the return.
    request.informationBuffer = buffer.data();
    request.informationBufferLength = static_cast<std::uint32_t>(buffer.size());
    return binding_->request(request);
}

kern::DevicePowerState Qe1677PowerTest::devicePower() const { return ndis::devicePower(ndisAdapter()); }

bool Qe1677PowerTest::waitConnected(std::uint32_t ms) {
    return kern::waitUntil([&] { return context().lastMediaState == kMediaConnected; },
                           sim::clock().now() + ms * sim::kMillisecond, "the link");
}

std::vector<Bytes> Qe1677PowerTest::wakeReasons() const {
    std::vector<Bytes> out;
    for (const ndis::Indication& i : binding_->statuses()) {
        if (i.statusCode == kWakeReasonStatus) out.push_back(i.buffer);
    }
    return out;
}

// Recording starts before the sleep and stops after it. Later writes replace earlier ones, so the
// order and intermediate values are lost, and a register never written has no entry, which makes
// `at()` throw. A failed assertion in `sleep` returns only from `sleep`, so the map is still
// built.
std::map<std::uint32_t, std::uint32_t> Qe1677PowerTest::sleepWrites() {
    ndis::recordRegisterAccesses(ndisAdapter(), true);
    sleep();
    std::map<std::uint32_t, std::uint32_t> last;
    for (const ndis::RegisterAccess& a : ndis::registerAccesses(ndisAdapter())) {
        if (a.write) last[a.offset] = a.value;
    }
    ndis::recordRegisterAccesses(ndisAdapter(), false);
    return last;
}

bool Qe1677PowerTest::waitForD0() {
    // The protocols hear of D0 last, once the miniport is back and restarted.
    return kern::waitUntil([&] { return !binding_->powerEvents().empty() &&
                                        binding_->powerEvents().back() == kern::DevicePowerState::D0; },
                           sim::clock().now() + 5 * sim::kSecond, "the wake");
}

void Qe1677PowerTest::partnerSends(const Bytes& frame) { nic().phy().wire().partnerSend(frame); }

}  // namespace qe1677::test
