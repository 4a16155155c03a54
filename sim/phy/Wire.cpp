#include "sim/phy/Wire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "sim/Frame.h"
#include "sim/phy/Phy.h"

namespace sim {

namespace {

constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kHostTtl = 64;
constexpr std::uint32_t kCaptureSnapLength = 262144;
// The pcap file format, written here rather than through a capture library: a program that never
// captures then loads none (a capture library brings a dozen system libraries to every start).
constexpr std::uint32_t kPcapNanosecondMagic = 0xa1b23c4d;
constexpr std::uint16_t kPcapVersionMajor = 2;
constexpr std::uint16_t kPcapVersionMinor = 4;
constexpr std::uint32_t kPcapLinkTypeEthernet = 1;

constexpr Nanos bitTime(std::size_t bits, int speed) { return static_cast<Nanos>(bits * 1000 / static_cast<unsigned>(speed)); }

constexpr std::size_t index(WireDirection direction) { return direction == WireDirection::ToPartner ? 0 : 1; }

bool sameBytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) { return std::ranges::equal(a, b); }

void append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Little-endian fields of the capture file (a reader takes the byte order from the magic number).
void appendLittle(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes = 4) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void appendType(std::vector<std::uint8_t>& out, std::uint16_t type) {
    out.push_back(static_cast<std::uint8_t>(type >> 8));
    out.push_back(static_cast<std::uint8_t>(type));
}

// The host's answer to an ARP request for its address (RFC 826): a reply to the asker.
std::optional<std::vector<std::uint8_t>> arpReply(const WireSpec& host, std::span<const std::uint8_t> frame) {
    constexpr std::size_t kArp = kEthernetHeaderSize;
    constexpr std::uint8_t kRequestHead[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};  // Ethernet, IPv4, request
    if (frame.size() < kArp + 28 || !sameBytes(frame.subspan(kArp, 8), kRequestHead)) return std::nullopt;
    const auto askerMac = frame.subspan(kArp + 8, 6);
    const auto askerIp = frame.subspan(kArp + 14, 4);
    if (!sameBytes(frame.subspan(kArp + 24, 4), host.hostIp)) return std::nullopt;
    std::vector<std::uint8_t> reply;
    append(reply, askerMac);
    append(reply, host.hostMac);
    appendType(reply, kEtherTypeArp);
    append(reply, std::span(kRequestHead, 7));
    reply.push_back(0x02);  // reply
    append(reply, host.hostMac);
    append(reply, host.hostIp);
    append(reply, askerMac);
    append(reply, askerIp);
    return reply;
}

// The host's answer to an ICMP echo request to its address (RFC 792): an echo reply with the
// request's identifier, sequence and data, in a datagram of its own (no options, TTL 64).
// Requests with a bad header or ICMP checksum, fragments and anything malformed get none.
std::optional<std::vector<std::uint8_t>> echoReply(const WireSpec& host, std::span<const std::uint8_t> frame,
                                                   std::uint16_t identification) {
    const auto ip = frame.subspan(kEthernetHeaderSize);
    if (ip.size() < 20 || ip[0] >> 4 != 4) return std::nullopt;
    const std::size_t headerSize = 4u * (ip[0] & 0x0F);
    const std::size_t totalSize = get16(ip, 2);
    if (headerSize < 20 || totalSize < headerSize + 8 || totalSize > ip.size()) return std::nullopt;
    const auto header = ip.first(headerSize);
    const bool fragment = (get16(ip, 6) & 0x3FFF) != 0;  // more fragments, or an offset
    if (internetChecksum(header) != 0 || fragment || ip[9] != kProtocolIcmp) return std::nullopt;
    if (!sameBytes(ip.subspan(16, 4), host.hostIp)) return std::nullopt;
    const auto icmp = ip.subspan(headerSize, totalSize - headerSize);
    if (icmp[0] != kIcmpEchoRequest || icmp[1] != 0 || internetChecksum(icmp) != 0) return std::nullopt;

    std::vector<std::uint8_t> reply;
    append(reply, frame.subspan(6, 6));
    append(reply, host.hostMac);
    appendType(reply, kEtherTypeIpv4);
    const std::size_t ipAt = reply.size();
    const std::uint8_t replyHeader[20] = {0x45, ip[1], 0, 0, 0, 0, 0x00, 0x00, kHostTtl, kProtocolIcmp};
    append(reply, replyHeader);
    const auto replyIp = std::span(reply).subspan(ipAt);
    put16(replyIp, 2, static_cast<std::uint16_t>(20 + icmp.size()));
    put16(replyIp, 4, identification);
    std::ranges::copy(host.hostIp, replyIp.begin() + 12);
    std::ranges::copy(ip.subspan(12, 4), replyIp.begin() + 16);
    put16(replyIp, 10, internetChecksum(replyIp.first(20)));
    const std::size_t icmpAt = reply.size();
    append(reply, icmp);
    const auto replyIcmp = std::span(reply).subspan(icmpAt);
    replyIcmp[0] = kIcmpEchoReply;
    put16(replyIcmp, 2, 0);
    put16(replyIcmp, 2, internetChecksum(replyIcmp));
    return reply;
}

}  // namespace

Wire::Wire(Phy& phy, const WireSpec& spec, Clock& clock) : phy_(phy), spec_(spec), clock_(clock) {
    std::lock_guard lock(mutex_);
    for (const ScriptStep& step : spec_.script) {
        at(step.at, [this, &step] {
            if (step.frame.empty()) {
                linkDrop(step.linkDown);
            } else {
                partnerSend(step.frame);
            }
        });
    }
}

Wire::~Wire() {
    std::lock_guard lock(mutex_);
    for (const auto& [token, id] : events_) clock_.cancel(id);
    if (capture_) std::fclose(capture_);
}

bool Wire::openCapture(std::string& error) {
    std::lock_guard lock(mutex_);
    if (spec_.capture.empty() || capture_) return true;
    capture_ = std::fopen(spec_.capture.c_str(), "wbe");
    if (!capture_) {
        error = "cannot write capture " + spec_.capture + ": " + std::strerror(errno);
        return false;
    }
    // The file header (nanosecond time stamps: the virtual clock's own resolution), on disk at
    // once, so an empty capture reads as one.
    std::vector<std::uint8_t> header;
    appendLittle(header, kPcapNanosecondMagic);
    appendLittle(header, kPcapVersionMajor, 2);
    appendLittle(header, kPcapVersionMinor, 2);
    appendLittle(header, 0);  // time zone offset
    appendLittle(header, 0);  // time stamp accuracy
    appendLittle(header, kCaptureSnapLength);
    appendLittle(header, kPcapLinkTypeEthernet);
    writeCapture(header);
    return true;
}

void Wire::writeCapture(std::span<const std::uint8_t> bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), capture_);
    std::fflush(capture_);
}

void Wire::setReceiver(Receiver receiver) {
    std::lock_guard lock(mutex_);
    receiver_ = std::move(receiver);
}

void Wire::transmit(std::span<const std::uint8_t> frame) { send(WireDirection::ToPartner, frameWithFcs(frame)); }

void Wire::partnerSend(std::span<const std::uint8_t> frame) { send(WireDirection::FromPartner, frameWithFcs(frame)); }

bool Wire::carrying() const { return phy_.link().up && !phy_.isolated(); }

unsigned Wire::framesSent(WireDirection direction) const {
    std::lock_guard lock(mutex_);
    return sent_[index(direction)];
}

void Wire::dropFrame(WireDirection direction, unsigned n) { arm(direction, n, Fault::Drop); }

void Wire::corruptFcs(WireDirection direction, unsigned n) { arm(direction, n, Fault::CorruptFcs); }

void Wire::dropLinkDuring(WireDirection direction, unsigned n) { arm(direction, n, Fault::LinkDown); }

void Wire::arm(WireDirection direction, unsigned n, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[{direction, n}] = fault;
}

void Wire::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

// Puts a frame (FCS included) on the wire in `direction`, behind the frames already on it.
void Wire::send(WireDirection direction, std::vector<std::uint8_t> frame) {
    std::lock_guard lock(mutex_);
    const LinkState link = phy_.link();
    if (!link.up || phy_.isolated()) return;  // nothing carries it
    const std::uint64_t generation = phy_.linkGeneration();
    const std::size_t d = index(direction);
    const unsigned n = ++sent_[d];
    // Behind the frames still on the wire in this direction; those of a link gone were lost.
    const Nanos start = busyGeneration_[d] == generation ? std::max(clock_.now(), busyUntil_[d]) : clock_.now();
    const Nanos end = start + frameTimeOnWire(frame.size(), link.speed);
    busyUntil_[d] = end;
    busyGeneration_[d] = generation;

    std::optional<Fault> fault;
    if (auto it = faults_.find({direction, n}); it != faults_.end()) {
        fault = it->second;
        faults_.erase(it);
    }
    if (fault == Fault::Drop) return;
    if (fault == Fault::CorruptFcs) {
        for (std::size_t i = frame.size() - kFcsSize; i < frame.size(); ++i) frame[i] ^= 0xFF;
    }
    if (fault == Fault::LinkDown) {
        // The link goes when half of the frame's bits are through: the other end has that half.
        frame.resize(frame.size() / 2);
        const Nanos cut = start + bitTime(8 * (kPreambleSize + frame.size()), link.speed);
        at(cut, [this, direction, frame = std::move(frame), generation]() mutable {
            arrive(direction, std::move(frame), generation, true);
        });
        return;
    }
    at(end, [this, direction, frame = std::move(frame), generation]() mutable {
        arrive(direction, std::move(frame), generation, false);
    });
}

// A frame reaches the other end: lost when the link it went out on has dropped since.
void Wire::arrive(WireDirection direction, std::vector<std::uint8_t> frame, std::uint64_t generation, bool cut) {
    Receiver receiver;
    {
        std::lock_guard lock(mutex_);
        if (!phy_.link().up || phy_.linkGeneration() != generation) return;
        capture(frame);
        if (direction == WireDirection::ToPartner) {
            partnerReceive(frame);
        } else if (!phy_.isolated()) {
            receiver = receiver_;
        }
    }
    if (receiver) receiver(frame);
    if (cut) linkDrop(0);
}

void Wire::partnerReceive(std::span<const std::uint8_t> frame) {
    switch (spec_.traffic) {
    case PartnerTraffic::None:
        return;
    case PartnerTraffic::Loopback:
        send(WireDirection::FromPartner, {frame.begin(), frame.end()});
        return;
    case PartnerTraffic::Host:
        break;
    }
    if (!fcsGood(frame)) return;
    const auto bytes = frame.first(frame.size() - kFcsSize);
    const auto destination = bytes.first(6);
    const bool broadcast = std::ranges::all_of(destination, [](std::uint8_t b) { return b == 0xFF; });
    const bool mine = sameBytes(destination, spec_.hostMac);
    std::optional<std::vector<std::uint8_t>> reply;
    const std::uint16_t type = get16(bytes, 12);
    if (type == kEtherTypeArp && (broadcast || mine)) reply = arpReply(spec_, bytes);
    if (type == kEtherTypeIpv4 && mine) {
        reply = echoReply(spec_, bytes, ipIdentification_);
        if (reply) ++ipIdentification_;
    }
    if (reply) send(WireDirection::FromPartner, frameWithFcs(*reply));
}

void Wire::capture(std::span<const std::uint8_t> frame) {
    if (!capture_) return;
    const Nanos now = clock_.now();
    const auto length = static_cast<std::uint32_t>(frame.size());
    const std::uint32_t kept = std::min(length, kCaptureSnapLength);
    std::vector<std::uint8_t> record;
    record.reserve(16 + kept);
    appendLittle(record, static_cast<std::uint32_t>(now / kSecond));
    appendLittle(record, static_cast<std::uint32_t>(now % kSecond));  // nanoseconds
    appendLittle(record, kept);
    appendLittle(record, length);
    append(record, frame.first(kept));
    writeCapture(record);  // every frame on disk, however the process ends
}

// The partner takes its link down for `down` and brings it up again: the PHY negotiates anew.
// A cable already pulled stays pulled, and one plugged back meanwhile is left alone.
void Wire::linkDrop(Nanos down) {
    if (!phy_.plugged()) return;
    phy_.unplug();
    if (down == 0) {
        phy_.plug();
        return;
    }
    std::lock_guard lock(mutex_);
    at(clock_.now() + down, [this] {
        if (!phy_.plugged()) phy_.plug();
    });
}

void Wire::at(Nanos due, std::function<void()> action) {
    const std::uint64_t token = ++nextToken_;
    events_[token] = clock_.scheduleAt(due, [this, token, action = std::move(action)] {
        {
            std::lock_guard lock(mutex_);
            events_.erase(token);
        }
        action();
    });
}

}  // namespace sim
