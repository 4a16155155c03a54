#pragma once
// The cable between a PHY and its link partner, and the partner's traffic on it.
//
// A controller model's MAC hands each frame it sends to transmit() (without FCS); the wire pads it
// to 60 bytes, appends the FCS and carries it to the partner, where it arrives after its time on
// the wire at the link's speed: preamble and start delimiter (8 bytes), the frame, the inter-frame
// gap (12 bytes), behind the frames still on the wire in that direction. Frames the partner sends
// reach the MAC's receiver the same way, with their FCS. A frame sent while the link does not
// carry frames (down, or the PHY isolated) is lost, and so is every frame still on the wire when
// the link drops. Each direction is its own channel; collisions are not modelled.
//
// The partner (WireSpec, from the description's traffic keys) absorbs what it receives, loops it
// back unchanged, or answers as a small IPv4 host (ARP and ICMP echo requests for its address,
// only frames with a good FCS; everything else is absorbed). It also sends the frames of its
// script at their times, and tests make it send more (partnerSend).
//
// The receiver is called in the wire's clock event, outside the wire's lock: it may transmit. The
// full text is in docs/simulated-machine.md ("PHY and link partner").

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim/Clock.h"
#include "sim/phy/PhySpec.h"

namespace sim {

class Phy;

enum class WireDirection { ToPartner, FromPartner };

constexpr std::size_t kPreambleSize = 8;        // preamble and start frame delimiter
constexpr std::size_t kInterFrameGapSize = 12;

// How long a frame of `bytes` (FCS included) holds the wire at `speed` Mb/s (10, 100 or 1000):
// preamble, frame and inter-frame gap.
constexpr Nanos frameTimeOnWire(std::size_t bytes, int speed) {
    return static_cast<Nanos>((kPreambleSize + bytes + kInterFrameGapSize) * 8 * 1000 / static_cast<unsigned>(speed));
}

class Wire {
public:
    // The MAC's receive side: a frame as it arrived, FCS included (which the MAC is to check).
    using Receiver = std::function<void(std::span<const std::uint8_t> frame)>;

    // The script's steps are scheduled from now on (a step whose time has passed runs at once).
    Wire(Phy& phy, const WireSpec& spec, Clock& clock);
    ~Wire();
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;

    const WireSpec& spec() const { return spec_; }

    // Creates (or empties) the capture file the description names; true without one. False with
    // `error` set when it cannot be written.
    bool openCapture(std::string& error);

    // ---- the MAC's side
    void setReceiver(Receiver receiver);
    // A frame from the MAC, without FCS.
    void transmit(std::span<const std::uint8_t> frame);
    // Whether frames pass now: the link is up and the PHY not isolated.
    bool carrying() const;

    // ---- the partner's side, for tests: it sends `frame` (without FCS) as it sends its own.
    void partnerSend(std::span<const std::uint8_t> frame);

    // Frames put on the wire in each direction so far; frame n of a direction is the n-th (from 1)
    // that started on the wire, the number the fault hooks use.
    unsigned framesSent(WireDirection direction) const;

    // ---- fault hooks, for frame `n` of `direction` (each hook once; clearFaults drops the rest)
    // The frame never arrives.
    void dropFrame(WireDirection direction, unsigned n);
    // It arrives with every bit of its FCS inverted.
    void corruptFcs(WireDirection direction, unsigned n);
    // The link drops when half of the frame is through: the other end gets that half (without a
    // good FCS) and the link negotiates again, as after a pulled and replugged cable.
    void dropLinkDuring(WireDirection direction, unsigned n);
    void clearFaults();

private:
    enum class Fault { Drop, CorruptFcs, LinkDown };

    void arm(WireDirection direction, unsigned n, Fault fault);
    void send(WireDirection direction, std::vector<std::uint8_t> frame);
    void arrive(WireDirection direction, std::vector<std::uint8_t> frame, std::uint64_t generation, bool cut);
    void partnerReceive(std::span<const std::uint8_t> frame);
    void capture(std::span<const std::uint8_t> frame);
    void linkDrop(Nanos down);
    void at(Nanos due, std::function<void()> action);
    void writeCapture(std::span<const std::uint8_t> bytes);

    Phy& phy_;
    WireSpec spec_;
    Clock& clock_;
    mutable std::recursive_mutex mutex_;
    Receiver receiver_;
    Nanos busyUntil_[2] = {0, 0};  // by direction: the end of the last frame on the wire
    std::uint64_t busyGeneration_[2] = {0, 0};  // the link it went out on
    unsigned sent_[2] = {0, 0};
    std::map<std::pair<WireDirection, unsigned>, Fault> faults_;
    std::uint16_t ipIdentification_ = 0;  // of the host's replies
    std::uint64_t nextToken_ = 0;
    std::map<std::uint64_t, Clock::EventId> events_;  // pending, by token
    std::FILE* capture_ = nullptr;  // the pcap file, when the wire is captured
};

}  // namespace sim
