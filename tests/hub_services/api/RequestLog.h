#pragma once
// The vendor requests the machine's hubs saw, as tests of the hub services compare them, and a
// planned stall of the next matching one.

#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace services {

using Bytes = std::vector<std::uint8_t>;

// One vendor request as the hub saw it: the data of those going out.
struct Request {
    std::uint8_t type, request;
    std::uint16_t value, index;
    Bytes data;
    bool operator==(const Request&) const = default;
};

inline void PrintTo(const Request& r, std::ostream* os) {
    char text[64];
    std::snprintf(text, sizeof text, "{%02X %02X %04X %04X", r.type, r.request, r.value, r.index);
    *os << text;
    for (std::uint8_t b : r.data) {
        std::snprintf(text, sizeof text, " %02X", b);
        *os << text;
    }
    *os << "}";
}

// The vendor requests since the last call, memory windows (request 0x0A) left out, only those of
// `onlyRequest` when it is given; the log starts afresh.
inline std::vector<Request> vendorRequests(int onlyRequest = -1) {
    sim::UsbTree& usb = sim::machine().usb();
    std::vector<Request> seen;
    for (const sim::TransferRecord& t : usb.transferLog()) {
        if ((t.setup.bmRequestType & 0x60) != 0x40 || t.setup.bRequest == 0x0A) continue;
        if (onlyRequest >= 0 && t.setup.bRequest != onlyRequest) continue;
        seen.push_back({t.setup.bmRequestType, t.setup.bRequest, t.setup.wValue, t.setup.wIndex,
                        t.setup.deviceToHost() ? Bytes{} : t.data});
    }
    usb.clearTransferLog();
    return seen;
}

// The next transfer that `match` accepts stalls; `skip` matching ones go through first.
inline void stallNextTransfer(std::function<bool(const sim::SetupPacket&)> match, int skip = 0) {
    auto seen = std::make_shared<int>(0);
    sim::machine().usb().failTransfers(
        sim::TransferStatus::Stall, 1,
        [match, seen, skip](const sim::UsbNode&, const sim::SetupPacket& s) {
            return match(s) && (*seen)++ >= skip;
        });
}

}  // namespace services
