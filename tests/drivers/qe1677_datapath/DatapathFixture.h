#pragma once
// An adapter brought up with its link, a protocol bound to it and its packet filter set: the
// ground for frames sent and received through the driver.

#include <memory>
#include <string>
#include <vector>

#include "kernel/ndis/Protocol.h"
#include "tests/drivers/qe1677_miniport/MiniportFixture.h"

namespace qe1677::test {

using Bytes = std::vector<std::uint8_t>;

class Qe1677DatapathTest : public MiniportTest {
protected:
    void TearDown() override;

    // Brings the adapter up with `lines` in its section, waits for its link, binds and sets the
    // packet filter.
    void up(const std::string& lines, std::uint32_t packetFilter = 0xB);
    // Sets the packet filter through an OID request; its status.
    kern::ndis::NdisStatus setPacketFilter(std::uint32_t filter);
    // A frame to the adapter's own address of `length` bytes (at least 14), its payload counting
    // from `seed`.
    Bytes frameToSelf(std::size_t length, std::uint8_t seed = 0) const;
    // Sends the lists in one chain and waits for their completions; the statuses in order.
    std::vector<kern::ndis::NdisStatus> sendAndWait(const std::vector<kern::ndis::SendList>& lists);
    // Lets the machine run for `ms` of virtual time.
    static void run(std::uint32_t ms);
    // The frames received so far, each list's net buffers in order.
    std::vector<Bytes> receivedFrames() const;

    std::unique_ptr<kern::ndis::ProtocolBinding> binding_;
};

// A list of one frame.
kern::ndis::SendList oneFrame(Bytes bytes);
// `bytes` as a frame of at least 60 bytes, as the wire carries it.
Bytes padded(Bytes bytes);

}  // namespace qe1677::test
