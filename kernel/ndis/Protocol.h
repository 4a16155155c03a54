#pragma once
// The protocol edge: a binding a protocol opens on an adapter, the way tests (and the system's IP
// stand-in) reach a miniport as NDIS's protocols do. Through it the protocol sends net buffer lists
// it built and gets each back once, completed; receives the lists the miniport indicates and
// returns them; makes OID requests and waits for their completion, pended or not; receives every
// status the miniport indicates; pauses and restarts the adapter; hears of its power transitions.
//
// NDIS's rules hold on both sides: a list is the miniport's from the send until it completes it,
// the protocol's from an indication until it returns it (unless indicated with the resources
// flag, which leaves it the miniport's when the call returns); nothing is sent while the adapter
// pauses; a pause waits until every list is back with its owner.
//
// A binding records what reaches it, for the protocol to read when it likes: completions,
// received frames (copied out of their lists) and status indications. Received lists go back to
// the miniport on their own, from a DPC after the indication, unless the binding is told to hold
// them (holdReceives); then returnReceives hands them back.
//
// The adapter's removal unbinds it: afterwards sends and requests are refused with
// status::kAdapterRemoved.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Dma.h"
#include "kernel/ndis/NdisState.h"

namespace kern::ndis {

// One frame to send: its bytes as one net buffer, split over MDLs.
struct SendFrame {
    std::vector<std::uint8_t> bytes;
    // Lengths of the MDLs the bytes are split over (the last one takes the rest); empty: one MDL.
    std::vector<std::uint32_t> pieces;
    // Back-fill bytes before the data in the first MDL: the net buffer's data offset.
    std::uint32_t backFill = 0;
};

// One list to send: one net buffer per frame, with its out-of-band information and flags.
struct SendList {
    std::vector<SendFrame> frames;
    std::uintptr_t info[kMaxNblInfo] = {};
    std::uint32_t nblFlags = 0;
};

// What came back for a sent list.
struct SendCompletion {
    int id = 0;  // the number send() gave it
    NdisStatus status = 0;
    std::uint32_t flags = 0;  // the completion's flags
};

// A received list as it was indicated.
struct ReceivedList {
    std::vector<std::vector<std::uint8_t>> frames;  // each net buffer's data
    std::uint32_t receiveFlags = 0;
    std::uint32_t nblFlags = 0;
    PortNumber portNumber = 0;
    NdisHandle sourceHandle = nullptr;
    std::uintptr_t info[kMaxNblInfo] = {};
    std::uint32_t processor = 0;  // the processor the indication ran on
};

class ProtocolBinding : public HandleObject {
public:
    static constexpr Kind kKind = Kind::Binding;

    // A binding on the adapter; null when it is not running or paused (halted, being removed).
    static std::unique_ptr<ProtocolBinding> open(NdisHandle adapterHandle);
    // Closing waits for the binding's sends to complete and returns the lists it holds.
    ~ProtocolBinding() override;

    bool bound() const { return adapter_ != nullptr; }

    // ---- send
    // Sends the lists in one call to the miniport, as one chain; their ids (1, 2, ...: the order
    // of all sends of the binding). While the adapter sleeps (AdapterControl.h) NDIS holds them
    // until it is back; while it is otherwise not running, NDIS completes them at once with
    // status::kPaused, without the miniport.
    std::vector<int> send(const std::vector<SendList>& lists);
    const std::vector<SendCompletion>& completions() const { return completions_; }
    int sendsOutstanding() const;
    // Waits until every list sent has come back.
    void waitForSends();
    // NdisCancelSendNetBufferLists: asks the miniport (its cancel-send handler) to complete the
    // lists it holds whose NblInfo::CancelId is `cancelId`. Nothing while unbound.
    void cancelSends(void* cancelId);

    // ---- receive
    const std::vector<ReceivedList>& received() const { return received_; }
    void holdReceives(bool hold) { hold_ = hold; }
    int receivesHeld() const { return static_cast<int>(held_.size()); }
    // Returns the lists held, from the calling context.
    void returnReceives();

    // ---- requests and status
    // Sends the request and waits for its completion (queued behind others to the adapter).
    NdisStatus request(OidRequest& request);
    const std::vector<Indication>& statuses() const { return statuses_; }

    // ---- pause and restart of the adapter (as a protocol's request to NDIS)
    NdisStatus pause();
    NdisStatus restart();

    // ---- power: the device states NDIS said the adapter goes to (before it goes down, after it
    // is back in D0)
    const std::vector<DevicePowerState>& powerEvents() const { return powerEvents_; }

    // ---- what NDIS calls (not for protocols)
    void powerEvent(DevicePowerState state) { powerEvents_.push_back(state); }
    void sendComplete(NetBufferList* lists, std::uint32_t flags);
    // Takes the lists; true when it keeps them (to return later), false when it is done.
    bool receive(NetBufferList* lists, PortNumber port, std::uint32_t flags);
    void status(const Indication& indication);
    void unbind() { adapter_ = nullptr; }

private:
    struct SendBlock;
    explicit ProtocolBinding(Adapter& adapter);
    void giveBack(std::vector<NetBufferList*> lists);

    Adapter* adapter_;
    int nextId_ = 1;
    std::list<std::unique_ptr<SendBlock>> sending_;
    static constexpr std::size_t kListsKept = 64;
    std::list<std::unique_ptr<SendBlock>> done_;  // the latest lists completed
    std::vector<SendCompletion> completions_;
    std::vector<ReceivedList> received_;
    std::vector<NetBufferList*> held_;
    bool hold_ = false;
    std::vector<Indication> statuses_;
    std::vector<DevicePowerState> powerEvents_;
};

}  // namespace kern::ndis
