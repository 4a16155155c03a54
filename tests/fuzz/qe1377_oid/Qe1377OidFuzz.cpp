// The USB driver answers OID requests from any protocol: any OID, any buffer, any length, queries
// and sets (wake patterns and offload records included). Whatever comes in, what it says it wrote
// or read fits the buffer, a pending request completes, and the adapter keeps answering.
//
// Input: a type byte (bit 0 set, bit 1 statistics query; else query), an OID selector byte (below
// 0x80: an OID of the driver's list, by index; else the next four bytes are the OID), the buffer
// length (2 bytes, little-endian, modulo 4097), then the buffer's bytes (missing ones are 0).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "kernel/ndis/Protocol.h"
#include "sim/Clock.h"
#include "tests/drivers/qe1377/UsbFixture.h"

namespace {

namespace ndis = kern::ndis;

void check(bool ok) {
    if (!ok) std::abort();
}

constexpr ndis::Oid kOids[] = {
    0x00010101, 0x00010102, 0x00010105, 0x00010106, 0x00010107, 0x00010207, 0x0001010C, 0x0001010D, 0x0001010E,
    0x0001010F, 0x00010110, 0x00010113, 0x00010114, 0x0001028A, 0x0001021C, 0x00020101, 0x00020106, 0x00010208,
    0x00010209, 0x0002020E, 0x0002021C, 0x01010101, 0x01010103, 0x01010104, 0x0101010A, 0xFC01020C, 0xFC01020F,
    0xFD010100, 0xFD010101, 0xFD010102, 0xFD010103, 0xFD010104, 0xFD010106,
};

struct Requester {
    Requester()
        : m(qe1377::test::machineWith("keyword.*PriorityVlanTag = dword:3\nkeyword.WolPMSettings = dword:1\n"
                                      "keyword.WolMPSettings = dword:1\nkeyword.WoLCSettings = dword:1\n")) {
        check(m.ok() && m.adapter() != nullptr);
        kern::sleepFor(3 * sim::kSecond);
        binding = ndis::ProtocolBinding::open(m.ndisAdapter());
        check(binding != nullptr);
    }
    qe1377::test::UsbMachine m;
    std::unique_ptr<ndis::ProtocolBinding> binding;
};

Requester& requester() {
    static std::optional<Requester> r;
    if (!r) r.emplace();
    return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    Requester& r = requester();
    std::size_t at = 0;
    const std::uint8_t type = data[at++];
    const std::uint8_t selector = data[at++];
    ndis::Oid oid = kOids[selector % std::size(kOids)];
    if (selector >= 0x80) {
        if (size < at + 4) return 0;
        std::memcpy(&oid, data + at, 4);
        at += 4;
    }
    if (size < at + 2) return 0;
    const std::uint32_t length = static_cast<std::uint32_t>(data[at] | data[at + 1] << 8) % 4097;
    at += 2;
    std::vector<std::uint8_t> buffer(length + 16, 0xA5);  // the 16 past the end must stay as they are
    std::memcpy(buffer.data(), data + at, std::min<std::size_t>(length, size - at));
    ndis::OidRequest request;
    request.requestType = type & 1 ? ndis::RequestType::SetInformation
                                   : (type & 2 ? ndis::RequestType::QueryStatistics : ndis::RequestType::QueryInformation);
    request.oid = oid;
    request.informationBuffer = length ? buffer.data() : nullptr;
    request.informationBufferLength = length;
    r.binding->request(request);  // waits for a pending one
    check(request.bytesWritten <= length && request.bytesRead <= length);
    for (std::size_t i = length; i < buffer.size(); ++i) check(buffer[i] == 0xA5);

    // Still answering (after whatever reset a link-parameter change asked for).
    kern::sleepFor(10 * sim::kMillisecond);
    std::uint32_t filter = 0;
    ndis::OidRequest q;
    q.oid = 0x0001010E;
    q.informationBuffer = &filter;
    q.informationBufferLength = 4;
    const ndis::NdisStatus status = r.binding->request(q);
    check(status == ndis::status::kSuccess || status == ndis::status::kRequestAborted);
    check(!r.m.adapter()->anyFlag(qe1377::flag::kOidPending));
    return 0;
}
