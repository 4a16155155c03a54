/*
 * Brings a simulated adapter to the point where a protocol can exchange frames through it, then
 * builds, sends and collects those frames. The `up` method must run first, because the other
 * methods that send, receive or set the filter go through the `binding_` it opens. Sent and
 * received lists accumulate in that binding, so callers compare against an earlier count to see
 * only what is new.
 */
#include "tests/drivers/qe1677_datapath/DatapathFixture.h"

#include <cstring>

#include "kernel/Context.h"
#include "sim/Clock.h"
#include "kernel/ndis/AdapterControl.h"

namespace qe1677::test {

namespace ndis = kern::ndis;

void Qe1677DatapathTest::TearDown() {
    // The binding goes before the base class tears down what it was opened on.
    binding_.reset();
    MiniportTest::TearDown();
}

void Qe1677DatapathTest::up(const std::string& lines, std::uint32_t packetFilter) {
    powerOn(oneAdapter(lines));
    ASSERT_EQ(startBus(), kern::status::kSuccess);
    ASSERT_TRUE(ndisAdapter());
    ASSERT_TRUE(kern::waitUntil([&] { return context().lastMediaState == kMediaConnected; },
                                sim::clock().now() + 10 * sim::kSecond, "the link"));
    binding_ = ndis::ProtocolBinding::open(ndisAdapter());
    ASSERT_TRUE(binding_);
    ASSERT_EQ(setPacketFilter(packetFilter), ndis::status::kSuccess);
}

ndis::NdisStatus Qe1677DatapathTest::setPacketFilter(std::uint32_t filter) {
    ndis::OidRequest request;
    request.header = {ndis::object_type::kOidRequest, 1, sizeof request};
    request.requestType = ndis::RequestType::SetInformation;
    request.oid = 0x0001010E;
    request.informationBuffer = &filter;
    request.informationBufferLength = sizeof filter;
    return binding_->request(request);
}

Bytes Qe1677DatapathTest::frameToSelf(std::size_t length, std::uint8_t seed) const {
    Bytes frame(length);
    const PcieAdapter& adapter = context();
    std::memcpy(frame.data(), adapter.currentAddress.data(), 6);
    const std::uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x0B};
    std::memcpy(frame.data() + 6, source, 6);
    frame[12] = 0x88;  // a local experimental EtherType
    frame[13] = 0xB5;
    // The index starts at 14 and the sum wraps at 256, so seed 1 gives 15 as the first payload
    // byte. A length of 14 leaves no payload.
    for (std::size_t i = 14; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed + i);
    return frame;
}

std::vector<ndis::NdisStatus> Qe1677DatapathTest::sendAndWait(const std::vector<ndis::SendList>& lists) {
    const std::size_t before = binding_->completions().size();
    const std::vector<int> ids = binding_->send(lists);
    binding_->waitForSends();
    std::vector<ndis::NdisStatus> statuses;
    // Walking the ids gives statuses in send order, whatever order the completions arrived in. A
    // list completed twice adds two statuses, so a comparison with the expected vector fails.
    for (int id : ids) {
        for (std::size_t i = before; i < binding_->completions().size(); ++i) {
            if (binding_->completions()[i].id == id) statuses.push_back(binding_->completions()[i].status);
        }
    }
    return statuses;
}

void Qe1677DatapathTest::run(std::uint32_t ms) { kern::sleepFor(ms * sim::kMillisecond); }

std::vector<Bytes> Qe1677DatapathTest::receivedFrames() const {
    std::vector<Bytes> frames;
    for (const ndis::ReceivedList& list : binding_->received()) {
        for (const Bytes& frame : list.frames) frames.push_back(frame);
    }
    return frames;
}

ndis::SendList oneFrame(Bytes bytes) {
    ndis::SendList list;
    list.frames.push_back({std::move(bytes), {}, 0});
    return list;
}

Bytes padded(Bytes bytes) {
    // A 14-byte frame gains 46 zero bytes; one of 60 or more is unchanged.
    if (bytes.size() < 60) bytes.resize(60, 0);
    return bytes;
}

}  // namespace qe1677::test
