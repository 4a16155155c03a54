/*
 * Models a serial port whose timing is worked out on demand from the virtual clock. Sending stamps
 * each byte with the moment it will have left, and a later request first moves the bytes whose
 * moment has passed, on the loop into the receive queue. Both queues are therefore only current
 * just after that catch-up.
 */
#include "sim/usb/HubUart.h"

#include <algorithm>

namespace sim {

namespace {

constexpr TransferResult kStall{TransferStatus::Stall, 0};

TransferResult ok(std::size_t length) { return {TransferStatus::Ok, static_cast<std::uint32_t>(length)}; }

}  // namespace

bool familyHasUart(std::string_view family) { return family == "QH9207" || family == "QH21XX"; }

// Start, 8 data bits, stop.
constexpr Nanos kCharacterBits = 10;
constexpr std::uint32_t kPowerOnRate = 9600;
constexpr std::uint64_t kBaseClock = 60'000'000;

// A character's time at a rate of clock / divisor, rounded up.
Nanos characterTimeAt(std::uint64_t clock, std::uint64_t divisor) {
    const std::uint64_t numerator = std::uint64_t{kCharacterBits} * divisor * kSecond;
    return static_cast<Nanos>((numerator + clock - 1) / clock);
}

void HubUart::reset() {
    characterTime_ = characterTimeAt(kPowerOnRate, 1);
    leaving_.clear();
    received_.clear();
    overrun_ = false;
    lineError_ = false;
    script_.clear();
}

Nanos HubUart::characterTime() const { return characterTime_; }

TransferResult HubUart::configure(std::span<const std::uint8_t> s) {
    if (s.size() != 6 || s[0] != 1 || s[1] > 1 || s[2] > 1) return kStall;
    const std::uint64_t clock = kBaseClock << s[2];
    const std::uint32_t reload10 = std::uint32_t{s[4]} | std::uint32_t{s[5]} << 8;
    std::uint64_t divisor = 0;
    if (s[1] == 0) {
        if (reload10 != 0) return kStall;
        // A reload of 240 at 60 MHz gives 16 * 384 = 6144, about 9766 bits per second. The byte's
        // range keeps the divisor at 384 or more.
        divisor = std::uint64_t{256u - s[3]} * 384;
    } else {
        // The limit of 1023 keeps the subtraction below from reaching zero or wrapping.
        if (s[3] != 0 || reload10 > 1023) return kStall;
        divisor = std::uint64_t{1024u - reload10} * 64;
    }
    catchUp();  // what is on the line goes out at the old rate
    characterTime_ = characterTimeAt(clock, divisor);
    return ok(s.size());
}

TransferResult HubUart::send(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kTransmitBuffer) return kStall;
    catchUp();
    // With 60 bytes still queued and 10 offered, 4 are taken; the caller learns this from the
    // count.
    const std::size_t taken = std::min(bytes.size(), kTransmitBuffer - leaving_.size());
    // After the catch-up a queued byte's time lies in the future, so new bytes line up behind the
    // last one; an idle line starts from now.
    Nanos at = leaving_.empty() ? clock().now() : leaving_.back().first;
    for (std::size_t i = 0; i < taken; ++i) {
        at += characterTime();
        leaving_.emplace_back(at, bytes[i]);
    }
    return ok(taken);
}

TransferResult HubUart::receive(std::span<std::uint8_t> reply) {
    // A scripted reply leaves the received bytes and the status flags untouched for a later
    // request.
    if (!script_.empty()) {
        const std::vector<std::uint8_t> next = std::move(script_.front());
        script_.pop_front();
        const std::size_t n = std::min(next.size(), reply.size());
        std::copy_n(next.begin(), n, reply.begin());
        return ok(n);
    }
    if (reply.empty()) return ok(0);
    catchUp();
    // The last place is kept for the status: a 64-byte reply carries at most 63 received bytes.
    const std::size_t n = std::min(reply.size() - 1, received_.size());
    std::copy_n(received_.begin(), n, reply.begin());
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
    reply[n] = lineError_ ? kStatusLineError : overrun_ ? kStatusOverrun : 0;
    lineError_ = overrun_ = false;
    return ok(n + 1);
}

void HubUart::scriptReplies(std::vector<std::vector<std::uint8_t>> replies) {
    // Replaces replies still waiting from an earlier script.
    script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void HubUart::catchUp() {
    const Nanos now = clock().now();
    // Times never decrease along the queue, so the first byte not yet due ends the loop.
    while (!leaving_.empty() && leaving_.front().first <= now) {
        if (loopback_) {
            if (received_.size() < kReceiveBuffer) received_.push_back(leaving_.front().second);
            else overrun_ = true;
        }
        leaving_.pop_front();
    }
}

}  // namespace sim
