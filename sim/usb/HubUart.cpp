#include "sim/usb/HubUart.h"

#include <algorithm>

namespace sim {

namespace {

constexpr TransferResult kStall{TransferStatus::Stall, 0};

TransferResult ok(std::size_t length) { return {TransferStatus::Ok, static_cast<std::uint32_t>(length)}; }

}  // namespace

bool familyHasUart(std::string_view family) { return family == "QH9207" || family == "QH21XX"; }

void HubUart::reset() {
    rate_ = 9600;
    characterBits_ = 10;
    leaving_.clear();
    received_.clear();
    overrun_ = false;
    lineError_ = false;
    script_.clear();
}

Nanos HubUart::characterTime() const {
    return (Nanos{characterBits_} * kSecond + rate_ - 1) / rate_;
}

TransferResult HubUart::configure(std::span<const std::uint8_t> s) {
    if (s.size() != 6) return kStall;
    const std::uint32_t rate = std::uint32_t{s[0]} | std::uint32_t{s[1]} << 8 | std::uint32_t{s[2]} << 16 |
                               std::uint32_t{s[3]} << 24;
    const unsigned dataBits = s[4];
    const unsigned parity = s[5] & 0x03;
    if (rate == 0 || dataBits < 5 || dataBits > 8 || parity == 3 || (s[5] & ~0x07) != 0) return kStall;
    catchUp();  // what is on the line goes out at the old rate
    rate_ = rate;
    characterBits_ = 1 + dataBits + (parity != 0 ? 1 : 0) + ((s[5] & 0x04) != 0 ? 2 : 1);
    return ok(s.size());
}

TransferResult HubUart::send(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > kTransmitBuffer) return kStall;
    catchUp();
    const std::size_t taken = std::min(bytes.size(), kTransmitBuffer - leaving_.size());
    Nanos at = leaving_.empty() ? clock().now() : leaving_.back().first;
    for (std::size_t i = 0; i < taken; ++i) {
        at += characterTime();
        leaving_.emplace_back(at, bytes[i]);
    }
    return ok(taken);
}

TransferResult HubUart::receive(std::span<std::uint8_t> reply) {
    if (!script_.empty()) {
        const std::vector<std::uint8_t> next = std::move(script_.front());
        script_.pop_front();
        const std::size_t n = std::min(next.size(), reply.size());
        std::copy_n(next.begin(), n, reply.begin());
        return ok(n);
    }
    if (reply.empty()) return ok(0);
    catchUp();
    const std::size_t n = std::min(reply.size() - 1, received_.size());
    std::copy_n(received_.begin(), n, reply.begin());
    received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(n));
    reply[n] = lineError_ ? kStatusLineError : overrun_ ? kStatusOverrun : 0;
    lineError_ = overrun_ = false;
    return ok(n + 1);
}

void HubUart::scriptReplies(std::vector<std::vector<std::uint8_t>> replies) {
    script_.assign(std::make_move_iterator(replies.begin()), std::make_move_iterator(replies.end()));
}

void HubUart::catchUp() {
    const Nanos now = clock().now();
    while (!leaving_.empty() && leaving_.front().first <= now) {
        if (loopback_) {
            if (received_.size() < kReceiveBuffer) received_.push_back(leaving_.front().second);
            else overrun_ = true;
        }
        leaving_.pop_front();
    }
}

}  // namespace sim
