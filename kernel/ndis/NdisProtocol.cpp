// The protocol edge: bindings, and the lists that travel between them and the miniport (sends
// and their completion, receive indications and their return), with NDIS's checks of who owns
// each list.

#include "kernel/ndis/Protocol.h"

#include <algorithm>
#include <cstring>

#include "kernel/BugCheck.h"
#include "kernel/Context.h"

namespace kern::ndis {

namespace {

// Moves net buffer lists between protocol bindings and a miniport's handlers, recording in
// sendsOut and receivesOut which lists are out, so that an unexpected completion or return ends in
// a bug check. A send is built by ProtocolBinding::send, recorded by sendFromBinding, and comes
// back through sendNetBufferListsComplete to its sender's sendComplete. An indication is copied by
// each binding's receive, counted, and given back through returnFromBinding when the last keeper
// lets go. A record must exist before the other side can answer, which fixes the order of several
// steps here. Whoever receives a chain may relink it, so the code takes a snapshot with listsOf
// and rebuilds the links with chain.
bool atDispatch() { return currentIrql() == kDispatchLevel; }

// The snapshot keeps the order and stays usable when the next pointers are later rewritten or a
// list is freed. A null chain gives an empty vector.
std::vector<NetBufferList*> listsOf(NetBufferList* chain) {
    std::vector<NetBufferList*> lists;
    for (NetBufferList* l = chain; l; l = l->next) lists.push_back(l);
    return lists;
}

// Overwrites every next pointer, including the last one with null, so links left from an earlier
// chain cannot drag in other lists. An empty vector gives null.
NetBufferList* chain(const std::vector<NetBufferList*>& lists) {
    for (std::size_t i = 0; i < lists.size(); ++i) {
        lists[i]->next = i + 1 < lists.size() ? lists[i + 1] : nullptr;
    }
    return lists.empty() ? nullptr : lists.front();
}

// The data of a net buffer, from its current MDL on.
std::vector<std::uint8_t> dataOf(const NetBuffer& buffer) {
    std::vector<std::uint8_t> data;
    data.reserve(buffer.dataLength);
    std::uint32_t offset = buffer.currentMdlOffset;
    // The offset applies to the first MDL only and is 0 from the second on. With offset 14, MDLs
    // of 60 and 100 bytes and dataLength 100, the first gives 46 bytes and the second 54. An
    // offset equal to byteCount is accepted and takes nothing from that MDL.
    for (const Mdl* mdl = buffer.currentMdl; mdl && data.size() < buffer.dataLength;
         mdl = mdl->next, offset = 0) {
        if (offset > mdl->byteCount) bugCheck("a net buffer's data offset lies past its MDL");
        const std::size_t n = std::min<std::size_t>(buffer.dataLength - data.size(), mdl->byteCount - offset);
        data.insert(data.end(), mdl->address + offset, mdl->address + offset + n);
    }
    if (data.size() != buffer.dataLength) bugCheck("a net buffer's data runs past its MDL chain");
    return data;
}

// The adapter a list is out to as a send; null when none.
Adapter* adapterSending(NetBufferList* list) {
    // Searches every adapter of every driver. It serves only the bug check message for a list
    // completed by the wrong adapter, so its cost does not touch normal completions.
    for (MiniportDriver* driver : ndisState().drivers) {
        for (Adapter* adapter : driver->adapters) {
            if (adapter->sendsOut.count(list)) return adapter;
        }
    }
    return nullptr;
}

void callReturnHandler(Adapter& adapter, const std::vector<NetBufferList*>& lists) {
    // returnFromBinding often has nothing to give back, when other bindings still hold the lists;
    // the miniport is then not called at all.
    if (lists.empty()) return;
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    NetBufferList* head = chain(lists);
    callMiniport("MiniportReturnNetBufferLists", [&] {
        c.returnNetBufferListsHandler(adapter.context, head, atDispatch() ? kReturnFlagsDispatchLevel : 0);
    });
}

}  // namespace

// ---- the miniport's side

void sendFromBinding(Adapter& adapter, ProtocolBinding& binding, NetBufferList* lists) {
    const std::uint32_t flags = atDispatch() ? kSendFlagsDispatchLevel : 0;
    // This comes before the state check, so a send that holdSend takes is neither failed as paused
    // nor recorded in sendsOut here.
    if (!adapter.closing && adapter.state != AdapterState::Halted && holdSend(adapter, binding, lists)) return;
    if (adapter.state != AdapterState::Running || adapter.closing) {
        // A paused adapter sends nothing: NDIS hands the lists back itself.
        for (NetBufferList* l = lists; l; l = l->next) l->status = status::kPaused;
        // The completion runs inside the sender's own send call, so the binding must already have
        // the lists in its sending_ when it calls this function.
        binding.sendComplete(lists, flags ? kSendCompleteFlagsDispatchLevel : 0);
        return;
    }
    // Recorded before the handler is called, because the miniport may complete a list inside that
    // call and the completion looks it up here. The chain must not be walked after the call for
    // the same reason.
    for (NetBufferList* l = lists; l; l = l->next) {
        if (!adapter.sendsOut.emplace(l, &binding).second) {
            bugCheck("a net buffer list was sent to " + adapter.name + " again before it completed");
        }
    }
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    callMiniport("MiniportSendNetBufferLists",
                 [&] { c.sendNetBufferListsHandler(adapter.context, lists, 0, flags); });
}

void sendNetBufferListsComplete(NdisHandle adapterHandle, NetBufferList* lists, std::uint32_t flags) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMSendNetBufferListsComplete");
    // The flag must match in both directions: set below dispatch level is as wrong as clear at
    // dispatch level.
    if (((flags & kSendCompleteFlagsDispatchLevel) != 0) != atDispatch()) {
        bugCheck("NdisMSendNetBufferListsComplete of " + adapter.name +
                 " with a dispatch-level flag that does not match the caller's IRQL");
    }
    // Each list goes back to the binding that sent it, in the order they came.
    std::vector<std::pair<ProtocolBinding*, std::vector<NetBufferList*>>> bySender;
    // Lists of several senders may be mixed in one chain: A1, B1, A2 becomes A1, A2 for A and B1
    // for B, with A served first because its list came first.
    for (NetBufferList* l : listsOf(lists)) {
        const auto it = adapter.sendsOut.find(l);
        if (it == adapter.sendsOut.end()) {
            if (Adapter* other = adapterSending(l)) {
                bugCheck(adapter.name + " completed a net buffer list that was sent to " + other->name);
            }
            bugCheck(adapter.name + " completed a net buffer list that is not out to it "
                                    "(completed twice, or never sent)");
        }
        ProtocolBinding* sender = it->second;
        // The record goes before the sender hears of the completion, so a second completion of the
        // same list finds nothing and stops above.
        adapter.sendsOut.erase(it);
        auto group = std::find_if(bySender.begin(), bySender.end(),
                                  [&](const auto& g) { return g.first == sender; });
        if (group == bySender.end()) group = bySender.insert(bySender.end(), {sender, {}});
        group->second.push_back(l);
    }
    // Runs after the whole chain has been checked and grouped, since chain rewrites the links
    // between the lists.
    for (auto& [sender, sent] : bySender) sender->sendComplete(chain(sent), flags);
}

void indicateReceiveNetBufferLists(NdisHandle adapterHandle, NetBufferList* lists,
                                   PortNumber portNumber, std::uint32_t numberOfLists,
                                   std::uint32_t receiveFlags) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisMIndicateReceiveNetBufferLists");
    const char* call = "NdisMIndicateReceiveNetBufferLists";
    if (((receiveFlags & receive_flags::kDispatchLevel) != 0) != atDispatch()) {
        bugCheck(std::string(call) + " of " + adapter.name +
                 " with a dispatch-level flag that does not match the caller's IRQL");
    }
    // Pausing is allowed as well as Running: lists may still come up until the pause is finished.
    if (adapter.state != AdapterState::Running && adapter.state != AdapterState::Pausing) {
        bugCheck(std::string(call) + ": " + adapter.name + " indicated received lists while paused");
    }
    const std::vector<NetBufferList*> indicated = listsOf(lists);
    if (indicated.size() != numberOfLists) {
        bugCheck(std::string(call) + " of " + adapter.name + " said " + std::to_string(numberOfLists) +
                 " lists and chained " + std::to_string(indicated.size()));
    }
    // Checked for all lists before any binding sees one, so the counts of an earlier indication
    // cannot be overwritten below.
    for (NetBufferList* l : indicated) {
        if (adapter.receivesOut.count(l)) {
            bugCheck(adapter.name + " indicated a net buffer list it has not had back");
        }
    }
    noteActivity(adapter);
    const bool resources = receiveFlags & receive_flags::kResources;
    int keepers = 0;
    // Iterates over a copy, so a change to the adapter's bindings during a receive call does not
    // disturb the loop.
    for (ProtocolBinding* binding : std::vector<ProtocolBinding*>(adapter.bindings)) {
        if (binding->receive(lists, portNumber, receiveFlags)) ++keepers;
        chain(indicated);  // as the miniport chained them, for the next binding
    }
    // With the resources flag the lists are the miniport's again now, and never returned.
    if (resources) return;
    if (keepers) {
        // The count is the number of bindings that kept the lists, and is known only after the
        // loop. A binding that returned a list from inside receive would find no record and bug
        // check, so receive leaves the return to a DPC.
        for (NetBufferList* l : indicated) adapter.receivesOut[l] = keepers;
        return;
    }
    // Nobody kept them: they go back on their own, after the indication.
    for (NetBufferList* l : indicated) adapter.receivesOut[l] = 1;
    queueContext(ContextKind::Dpc, adapter.name + " receive return",
                 [&adapter, indicated] { returnFromBinding(adapter, indicated); });
}

void returnFromBinding(Adapter& adapter, const std::vector<NetBufferList*>& lists) {
    std::vector<NetBufferList*> back;
    for (NetBufferList* l : lists) {
        const auto it = adapter.receivesOut.find(l);
        if (it == adapter.receivesOut.end()) {
            bugCheck("a protocol returned a net buffer list " + adapter.name + " did not indicate to it");
        }
        // With two keepers the count goes from 2 to 1 on the first return and the list stays out;
        // the second brings it to 0 and only then does the miniport get it. One call may therefore
        // pass on just some of its lists.
        if (--it->second == 0) {
            adapter.receivesOut.erase(it);
            back.push_back(l);
        }
    }
    // Called once the records are gone, so the miniport may indicate the same lists again from
    // inside its return handler.
    callReturnHandler(adapter, back);
}

void waitForListsBack(Adapter& adapter, const char* what) {
    // Both directions must be empty at the same moment. Sends that holdSend took are not in
    // sendsOut and do not delay this.
    waitUntil([&] { return adapter.sendsOut.empty() && adapter.receivesOut.empty(); }, std::nullopt, what);
}

void unbindAll(Adapter& adapter) {
    // The loop runs over the adapter's own vector, so unbind must not remove its binding from it;
    // the clear afterwards does that for all. The binding objects belong to whoever opened them
    // and are not deleted here.
    for (ProtocolBinding* binding : adapter.bindings) binding->unbind();
    adapter.bindings.clear();
}

// ---- the binding

struct ProtocolBinding::SendBlock {
    // Returned by send and repeated in the completion, which is how a caller matches the two.
    int id = 0;
    NetBufferList list;
    // Net buffers point into mdls, and MDLs point into bytes, so neither vector may reallocate
    // once the pointers are taken; send sizes both beforehand.
    std::vector<NetBuffer> buffers;
    std::vector<Mdl> mdls;
    std::vector<std::vector<std::uint8_t>> bytes;  // per frame: back-fill, then the data
};

ProtocolBinding::ProtocolBinding(Adapter& adapter) : HandleObject(kKind), adapter_(&adapter) {}

std::unique_ptr<ProtocolBinding> ProtocolBinding::open(NdisHandle adapterHandle) {
    Adapter& adapter = handleAs<Adapter>(adapterHandle, "NdisOpenAdapterEx");
    // Only a settled adapter can be bound; while it is halted, pausing or otherwise in transition
    // the caller gets null, whereas a bad handle is a bug check.
    if (adapter.closing ||
        (adapter.state != AdapterState::Running && adapter.state != AdapterState::Paused)) {
        return nullptr;
    }
    std::unique_ptr<ProtocolBinding> binding(new ProtocolBinding(adapter));
    adapter.bindings.push_back(binding.get());
    return binding;
}

ProtocolBinding::~ProtocolBinding() {
    // Once unbound there is no adapter to settle with, and the steps below are skipped.
    if (!adapter_) return;
    returnReceives();
    // sendsOut holds a raw pointer to this binding for each list sent, so the object must outlive
    // them.
    waitForSends();
    // Tested again because the adapter may have been unbound during the wait.
    if (adapter_) std::erase(adapter_->bindings, this);
}

std::vector<int> ProtocolBinding::send(const std::vector<SendList>& lists) {
    std::vector<int> ids;
    std::vector<NetBufferList*> sent;
    for (const SendList& l : lists) {
        auto block = std::make_unique<SendBlock>();
        block->id = nextId_++;
        std::size_t mdlCount = 0;
        // A frame needs at most one MDL for each piece and one more for the rest. The reserve
        // keeps the addresses stored in the MDL chain valid while more are added.
        for (const SendFrame& f : l.frames) mdlCount += f.pieces.size() + 1;
        block->mdls.reserve(mdlCount);
        block->buffers.resize(l.frames.size());
        for (std::size_t i = 0; i < l.frames.size(); ++i) {
            const SendFrame& f = l.frames[i];
            std::vector<std::uint8_t>& bytes = block->bytes.emplace_back(f.backFill, 0);
            bytes.insert(bytes.end(), f.bytes.begin(), f.bytes.end());
            // The first MDL holds the back-fill and the first piece; the last takes the rest.
            Mdl* first = nullptr;
            Mdl* last = nullptr;
            std::uint32_t at = 0;
            for (std::size_t p = 0; at < bytes.size(); ++p) {
                std::uint32_t length = static_cast<std::uint32_t>(bytes.size()) - at;
                // Pieces measure frame data, so the first is widened by the back-fill. With
                // backFill 10, 100 data bytes and pieces 40 and 20, the MDLs are 50, 20 and 40
                // bytes long; pieces longer than what is left are cut.
                if (p < f.pieces.size()) length = std::min(length, f.pieces[p] + (p == 0 ? f.backFill : 0));
                Mdl* mdl = &block->mdls.emplace_back(Mdl{bytes.data() + at, length, nullptr});
                (last ? last->next : first) = mdl;
                last = mdl;
                at += length;
            }
            NetBuffer& nb = block->buffers[i];
            nb.mdlChain = nb.currentMdl = first;
            // The data starts after the back-fill, which leaves that room in front of it in the
            // same MDL. dataLength counts the frame's bytes alone.
            nb.dataOffset = nb.currentMdlOffset = f.backFill;
            nb.dataLength = static_cast<std::uint32_t>(f.bytes.size());
            if (i > 0) block->buffers[i - 1].next = &nb;
        }
        block->list.firstNetBuffer = block->buffers.empty() ? nullptr : &block->buffers[0];
        block->list.sourceHandle = handleOf(*this);
        block->list.nblFlags = l.nblFlags;
        std::copy(std::begin(l.info), std::end(l.info), block->list.info);
        ids.push_back(block->id);
        sent.push_back(&block->list);
        // Must happen before the lists go down, since sendComplete searches sending_ and may run
        // before send returns. Moving the pointer leaves the block, and so the list's address,
        // where it was.
        sending_.push_back(std::move(block));
    }
    if (sent.empty()) return ids;
    // An unbound binding still completes its sends, with a removed status, so each id returned
    // gets its completion.
    if (!adapter_) {
        for (NetBufferList* l : sent) l->status = status::kAdapterRemoved;
        sendComplete(chain(sent), atDispatch() ? kSendCompleteFlagsDispatchLevel : 0);
        return ids;
    }
    sendFromBinding(*adapter_, *this, chain(sent));
    return ids;
}

int ProtocolBinding::sendsOutstanding() const { return static_cast<int>(sending_.size()); }

void ProtocolBinding::waitForSends() {
    waitUntil([this] { return sending_.empty(); }, std::nullopt,
              "a protocol waiting for its sends to complete");
}

void ProtocolBinding::cancelSends(void* cancelId) {
    if (!adapter_) return;
    Adapter& adapter = *adapter_;
    const MiniportDriverCharacteristics& c = adapter.driver->characteristics;
    // Nothing in sending_ changes here; cancelled lists leave it through sendComplete like any
    // others.
    callMiniport("MiniportCancelSend", [&] { c.cancelSendHandler(adapter.context, cancelId); });
}

void ProtocolBinding::sendComplete(NetBufferList* lists, std::uint32_t flags) {
    for (NetBufferList* l : listsOf(lists)) {
        const auto it = std::find_if(sending_.begin(), sending_.end(),
                                     [&](const auto& b) { return &b->list == l; });
        if (it == sending_.end()) bugCheck("a protocol got a send completion for a list it did not send");
        completions_.push_back({(*it)->id, l->status, flags});
        // The list's memory stays a while, as a protocol keeps its lists for reuse: a miniport that
        // completes it again is caught by NDIS instead of writing to freed memory.
        done_.splice(done_.end(), sending_, it);
        // Frees the oldest completed block, so at most kListsKept of them are kept.
        if (done_.size() > kListsKept) done_.pop_front();
    }
}

bool ProtocolBinding::receive(NetBufferList* lists, PortNumber port, std::uint32_t flags) {
    const std::vector<NetBufferList*> indicated = listsOf(lists);
    for (NetBufferList* l : indicated) {
        ReceivedList& r = received_.emplace_back();
        // The data is copied during the call, because with the resources flag the miniport has its
        // buffers back as soon as the indication returns.
        for (const NetBuffer* nb = l->firstNetBuffer; nb; nb = nb->next) r.frames.push_back(dataOf(*nb));
        r.receiveFlags = flags;
        r.nblFlags = l->nblFlags;
        r.portNumber = port;
        r.sourceHandle = l->sourceHandle;
        std::copy(std::begin(l->info), std::end(l->info), r.info);
        r.processor = currentProcessor();
    }
    if (flags & receive_flags::kResources) return false;
    // Several indications may gather here. The first DPC returns them all, and a later one finds
    // nothing and does nothing.
    held_.insert(held_.end(), indicated.begin(), indicated.end());
    if (!hold_) {
        // Done with them: they go back from a DPC of the protocol's, after the indication.
        HandleObject* self = this;
        queueContext(ContextKind::Dpc, "protocol receive return", [self] {
            // The binding may be destroyed before the DPC runs, so the pointer is only looked up
            // in the live set before anything is read through it.
            if (ndisState().live.count(self)) static_cast<ProtocolBinding*>(self)->returnReceives();
        });
    }
    return true;
}

void ProtocolBinding::returnReceives() {
    std::vector<NetBufferList*> lists = std::move(held_);
    // Emptied before the lists go back, so lists indicated from inside the miniport's return
    // handler gather afresh instead of mixing with those being returned.
    held_.clear();
    if (adapter_ && !lists.empty()) returnFromBinding(*adapter_, lists);
}

void ProtocolBinding::status(const Indication& indication) { statuses_.push_back(indication); }

NdisStatus ProtocolBinding::request(OidRequest& request) {
    // adapter_ is null after unbinding, so requests, pause and restart answer with the removed
    // status instead of reaching an adapter.
    if (!adapter_) return status::kAdapterRemoved;
    return oidRequest(handleOf(*adapter_), request);
}

NdisStatus ProtocolBinding::pause() {
    return adapter_ ? pauseAdapter(handleOf(*adapter_)) : status::kAdapterRemoved;
}

NdisStatus ProtocolBinding::restart() {
    return adapter_ ? restartAdapter(handleOf(*adapter_)) : status::kAdapterRemoved;
}

// ---- a plain sender for the system's checks

std::vector<NdisStatus> sendFrames(NdisHandle adapterHandle, int count, std::uint32_t length) {
    std::unique_ptr<ProtocolBinding> binding = ProtocolBinding::open(adapterHandle);
    // Gives an empty result, not an error, when there is nothing to send or the adapter is not
    // running.
    if (!binding || count <= 0 || adapterState(adapterHandle) != AdapterState::Running) return {};
    std::vector<SendList> lists(static_cast<std::size_t>(count));
    // The counter runs on across frames and wraps after 255: at length 100 the third frame starts
    // at 200 and reaches 0 at its 57th byte.
    std::uint8_t counter = 0;
    for (SendList& l : lists) {
        SendFrame& frame = l.frames.emplace_back();
        for (std::uint32_t i = 0; i < length; ++i) frame.bytes.push_back(counter++);
    }
    binding->send(lists);
    binding->waitForSends();
    std::vector<SendCompletion> done = binding->completions();
    // Completions may come in any order, while ids rise in the order of sending, so after sorting
    // each status stands at its frame's position.
    std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    std::vector<NdisStatus> statuses;
    for (const SendCompletion& c : done) statuses.push_back(c.status);
    return statuses;
}

}  // namespace kern::ndis
