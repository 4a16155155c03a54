// The UART receive loop takes whatever the hub answers to its receive requests: replies of any
// length up to what was asked, any status byte, empty ones in between. Whatever the hub answers,
// the caller's buffer, allocated to exactly the requested length, is never written past (the
// address sanitizer watches it), no more bytes than requested are counted, the data and the
// result are those of the replies' own reading, and the watchdog is gone when the loop returns.
//
// Input: a flags byte (bit 0: the caller cancelled before the receive), the requested length
// (2 bytes, little-endian, at most 1024), then replies, each a length byte and that many bytes
// (missing ones are 0), at most 512 of them. After them the hub answers one data byte with status
// 2, so every receive ends on its own, long before its time-out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/UartReadContext.h"
#include "kernel/usb/UsbBus.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxRequested = 1024;
constexpr std::size_t kMaxReplies = 512;
constexpr std::uint32_t kTimeoutMs = 60'000;
const Bytes kLastReply = {0x5A, 0x02};

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr char kMachine[] = R"(
[host controller 1]
ports = 1
[hub uart]
at = 1-1
ports = 2
vid = 0x0424
pid = 0x2920
family = QH9207
sku = QH9207
)";

// The machine with its bus up and the hub's controller function open, built once.
struct Rig {
    std::unique_ptr<sim::TestMachine> machine;
    WinUsbInterfaceHandle handle = nullptr;
    sim::HubUart* uart = nullptr;
};

Rig& rig() {
    static Rig* const built = [] {
        auto* r = new Rig;
        r->machine = std::make_unique<sim::TestMachine>(kMachine);
        check(r->machine->ok());
        check(kern::startUsbBus(sim::machine().usb()) == kern::status::kSuccess);
        CHubClassVirtual& hubs = *GetHubInstance();
        check(hubs.EnumerateHubs(nullptr) == 1);
        check(hubs.OpenHubByIndex(0) == 1);
        r->handle = hubs.GetHubRecord(0)->winUsbHandle;
        r->uart = sim::machine().usb().hub("uart")->firmware->uart();
        check(r->handle != nullptr && r->uart != nullptr);
        return r;
    }();
    return *built;
}

struct Outcome {
    Bytes data;
    std::uint32_t status = 0;
};

// What the replies say when each request asks for what is still wanted and its status byte, at
// most 64 bytes: the data bytes in order, and the status the last reply with data ends with.
Outcome readReplies(const std::vector<Bytes>& replies, std::size_t requested) {
    Outcome out;
    for (const Bytes& reply : replies) {
        if (out.data.size() >= requested) break;
        const std::size_t asked = std::min<std::size_t>(64, requested - out.data.size() + 1);
        const std::size_t length = std::min(reply.size(), asked);
        if (length <= 1) continue;
        out.data.insert(out.data.end(), reply.begin(), reply.begin() + static_cast<long>(length - 1));
        const std::uint8_t status = reply[length - 1];
        if (status == 0) {
            out.status = 0;
            continue;
        }
        out.status = status == 1 ? 0x4004 : 0x4005;
        break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Rig& r = rig();
    std::size_t at = 0;
    const auto byte = [&] { return at < size ? data[at++] : std::uint8_t{0}; };
    const bool cancelled = (byte() & 1) != 0;
    const std::size_t requested = (byte() | std::size_t{byte()} << 8) % (kMaxRequested + 1);
    std::vector<Bytes> replies;
    while (at < size && replies.size() < kMaxReplies) {
        Bytes reply(byte());
        for (std::uint8_t& b : reply) b = byte();
        replies.push_back(std::move(reply));
    }
    replies.push_back(kLastReply);
    const Outcome expected = readReplies(replies, requested);

    r.uart->scriptReplies(replies);
    auto buffer = std::make_unique<std::uint8_t[]>(requested);
    UartReadContext context;
    context.winUsbHandle = r.handle;
    context.buffer = buffer.get();
    context.requestedLength = static_cast<std::uint32_t>(requested);
    context.cancelled = cancelled ? 1 : 0;
    const std::int32_t result = GetHubInstance()->UartReceiveData(&context, kTimeoutMs);
    r.uart->scriptReplies({});
    sim::machine().usb().clearTransferLog();

    check(context.receivedCount <= requested);
    check(context.receivedCount == expected.data.size());
    check(std::equal(expected.data.begin(), expected.data.end(), buffer.get()));
    check(result == static_cast<std::int32_t>(cancelled ? 0x4007 : expected.status));
    check(context.timedOut == 0);
    check(context.event == nullptr);
    return 0;
}
