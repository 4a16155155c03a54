// The USB driver's receive path takes whatever the device hands over on bulk IN. Any bytes, in
// every receive mode (bursts or one frame a read, one indication per frame or per read, bad
// frames kept or not, the read pre-check, the FPGA revisions whose length field counts the
// halfword): nothing is read or written outside a buffer (the sanitizers), every frame indicated
// fits the read it came in, every list comes back and no packet descriptor stays in use, and the
// adapter still receives a good frame afterwards.
//
// Input: a mode byte (bit 0: one frame a read and one read posted; bit 1: one indication per
// frame; bit 2: bad frames kept; bit 3: the pre-check; bit 4: an FPGA revision 5), then the read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "kernel/ndis/Protocol.h"
#include "sim/Clock.h"
#include "tests/drivers/qe1377/UsbFixture.h"

namespace {

namespace ndis = kern::ndis;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Receiver {
    explicit Receiver(bool onePerRead)
        : m(qe1377::test::machineWith(onePerRead ? "keyword.RxOnePktperRcb = dword:1\nkeyword.MaxRCBs = dword:1\n" : "")) {
        check(m.ok() && m.adapter() != nullptr);
        kern::sleepFor(3 * sim::kSecond);
        binding = ndis::ProtocolBinding::open(m.ndisAdapter());
        check(binding != nullptr);
        std::uint32_t filter = 0x20;  // promiscuous: every record the checks let through comes up
        ndis::OidRequest set;
        set.requestType = ndis::RequestType::SetInformation;
        set.oid = 0x0001010E;
        set.informationBuffer = &filter;
        set.informationBufferLength = 4;
        check(binding->request(set) == ndis::status::kSuccess);
    }
    ~Receiver() { binding.reset(); }

    qe1377::test::UsbMachine m;
    std::unique_ptr<ndis::ProtocolBinding> binding;
};

// Lives until the process ends and is never destroyed at exit: by then the machine's own statics
// may be gone, and taking its buses down would wait on a tree that no longer exists.
std::optional<Receiver>& receiver = *new std::optional<Receiver>;
bool receiverOnePerRead = false;

// A good read: one record of a 60-byte frame.
std::vector<std::uint8_t> goodRead(std::uint32_t shift) {
    std::vector<std::uint8_t> read(74 - shift, 0);
    const std::uint32_t l = 64;
    read[0] = static_cast<std::uint8_t>(l);
    for (std::size_t i = 10; i < 70; ++i) read[i] = static_cast<std::uint8_t>(i);
    read[10] = 0x02;
    return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 70000) return 0;
    const std::uint8_t mode = data[0];
    const bool onePerRead = mode & 1;
    if (!receiver || receiverOnePerRead != onePerRead) {
        receiver.reset();
        receiver.emplace(onePerRead);
        receiverOnePerRead = onePerRead;
    }
    qe1377::UsbAdapter& adapter = *receiver->m.adapter();
    adapter.kw.singleNblPerRxIndicate = (mode >> 1) & 1;
    adapter.kw.rxBadPkts = (mode >> 2) & 1;
    adapter.kw.preProcessRcbCorruptCheck = (mode >> 3) & 1;
    adapter.register4 = (adapter.register4 & ~0xFFu) | ((mode & 0x10) ? 5 : 0);
    adapter.kw.resetOnCorruptedRx = 0xFFFFFFFF;  // no reset in the middle of the run

    ndis::ProtocolBinding& binding = *receiver->binding;
    const std::size_t before = binding.received().size();
    const std::span<const std::uint8_t> read(data + 1, size - 1);
    receiver->m.nic().receive(read);
    kern::sleepFor(20 * sim::kMillisecond);
    for (std::size_t i = before; i < binding.received().size(); ++i) {
        for (const auto& frame : binding.received()[i].frames) check(frame.size() + 14 <= read.size());
    }
    check(adapter.rxListsIndicated.load() == adapter.rxListsReturned.load());
    check(adapter.rx.packetInUseCount.load() == 0);
    check(!adapter.anyFlag(qe1377::flag::kRxStopped));

    // A good read after it: its frame comes up, and the same checks hold.
    const std::uint32_t shift = (mode & 0x10) ? 2 : 0;
    const std::vector<std::uint8_t> next = goodRead(shift);
    const std::size_t beforeNext = binding.received().size();
    receiver->m.nic().receive(next);
    kern::sleepFor(20 * sim::kMillisecond);
    check(binding.received().size() == beforeNext + 1);
    check(binding.received().back().frames.size() == 1);
    check(binding.received().back().frames[0].size() == 60 - shift);
    check(adapter.rxListsIndicated.load() == adapter.rxListsReturned.load());
    check(adapter.rx.packetInUseCount.load() == 0);
    return 0;
}
