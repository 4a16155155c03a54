// Wake patterns and protocol offloads as NDIS hands them down (OID_PM_ADD/REMOVE_WOL_PATTERN,
// OID_PM_ADD/REMOVE_PROTOCOL_OFFLOAD, under the adapter spin lock): bitmap patterns become
// wake-frame filters (a 128-bit byte mask from the first masked byte on and a CRC-16 of the
// masked bytes); magic packet and TCP SYN patterns, one ARP and two neighbour solicitation
// offloads are kept for the sleep arming. Nothing here touches the controller but the offload
// registers, which are written just before it sleeps.

#include <algorithm>
#include <cstring>

#include "drivers/QE1677/ndis6/DataPath.h"
#include "drivers/QE1677/ndis6/HwRegisters.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "drivers/common/WakeFilterCrc.h"
#include "kernel/ndis/Ndis.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;
using ndis::OidRequest;

namespace {

// The generic object type NDIS puts in the header of parameter structures that have no type of
// their own. A first record with another type is turned down.
constexpr std::uint8_t kHeaderTypeDefault = 0x80;
// Support bits, tested against the adapter's wakePacketPatterns word. They are separate from the
// pattern type numbers a record carries, so a type is checked against its bit and not compared
// with it.
constexpr std::uint32_t kSupportedBitmap = 0x1;
constexpr std::uint32_t kSupportedMagic = 0x2;
constexpr std::uint32_t kSupportedIpv4Syn = 0x4;
constexpr std::uint32_t kSupportedIpv6Syn = 0x8;
// One mask bit per byte makes four 32-bit words per filter, which is why the mask words of slot s
// start at 4 * s.
constexpr std::uint32_t kWindowBytes = 128;  // the bytes one filter compares

// The offload registers.
constexpr std::uint32_t kPmtControl = reg::kPhyControl;
constexpr std::uint32_t kMacRxControl = dma_reg::kMacRxControl;
constexpr std::uint32_t kMacTxControl = dma_reg::kMacTxControl;
constexpr std::uint32_t kOffloadControl = 0x600;
// Each block is 16 words, 0x40 bytes, so the first runs from 0x610 to 0x64F and the second from
// 0x650 to 0x68F.
constexpr std::uint32_t kNsBlock[] = {0x610, 0x650};  // solicited node, remote, target 0, target 1
constexpr std::uint32_t kNsBlockWords = 16;
constexpr std::uint32_t kArpRemote = 0x6C0;
constexpr std::uint32_t kArpHost = 0x6C4;
// Needed as a whole: the register is rewritten when even one of these bits is missing from it.
constexpr std::uint32_t kOffloadWakeConfig = 0xE880000;

// Copied rather than cast, because pattern data and packed addresses need not be aligned to 4
// bytes. The caller must know that 4 bytes are there; nothing is checked here.
std::uint32_t u32(const std::uint8_t* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// Keeps a 64-bit sum from wrapping when it goes back into a 32-bit request field: 0x100000010
// becomes 0xFFFFFFFF, where a plain cast would report 0x10.
std::uint32_t saturated(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, 0xFFFFFFFF));
}

// Null means that the slot storage is absent. The index is not checked, so callers keep it below
// wakePatternSlots.
WakeSlot* slotAt(PcieAdapter& adapter, std::uint32_t i) {
    return adapter.wakeStorage ? static_cast<WakeSlot*>(adapter.wakeStorage) + i : nullptr;
}

// The first record of an add request: its length (`size` at least), header (`badHeader` when
// wrong) and type (0 and `unsupportedType` are not taken).
NdisStatus checkFirstRecord(OidRequest& request, std::uint32_t size, std::uint32_t typeField, std::uint32_t unsupportedType,
                            NdisStatus badHeader) {
    // The length comes first because the header and the type field are read from the buffer right
    // after it. Past this point the first record is known to hold its fixed part.
    if (request.informationBufferLength < size) {
        request.bytesNeeded = size;
        return ndis::status::kInvalidLength;
    }
    const auto* record = static_cast<const std::uint8_t*>(request.informationBuffer);
    ndis::ObjectHeader header;
    std::memcpy(&header, record, sizeof header);
    // Only a minimum is asked of revision and size, so a later revision with a longer header
    // passes and its extra fields are ignored.
    if (header.type != kHeaderTypeDefault || header.revision == 0 || header.size < size) return badHeader;
    const std::uint32_t type = u32(record + typeField);
    // This looks at the first record alone. Later records of the chain have their type judged by
    // the add function that receives them.
    return type == 0 || type == unsupportedType ? ndis::status::kNotSupported : ndis::status::kSuccess;
}

// One record of a request: its status; `needed` (from the record's start) with
// NDIS_STATUS_BUFFER_TOO_SHORT.
using AddRecord = NdisStatus (*)(PcieAdapter& adapter, const std::uint8_t* record, std::uint32_t bytesLeft,
                                 std::uint64_t& needed, std::uint32_t& bytesRead);

// Adds the first record and those its chain of next offsets (from the buffer's start) names.
// The chain only goes forward, so it ends; each record is checked against the bytes from its
// own offset to the end. A record that fails ends the request with the records before it kept.
NdisStatus addChain(PcieAdapter& adapter, OidRequest& request, std::uint32_t recordSize, std::uint32_t nextField,
                    AddRecord add) {
    const auto* buffer = static_cast<const std::uint8_t*>(request.informationBuffer);
    const std::uint32_t length = request.informationBufferLength;
    request.bytesRead = 0;
    std::uint32_t offset = 0;
    for (;;) {
        // Fresh for each record and counted from that record's start, while bytesRead runs on
        // through the whole request and adds up over the records.
        std::uint64_t needed = 0;
        const NdisStatus status = add(adapter, buffer + offset, length - offset, needed, request.bytesRead);
        // Turned into a length from the buffer's start: a record at offset 0x200 that needs 0x180
        // bytes reports 0x380. The sum is made in 64 bits before it is cut to fit.
        if (status == ndis::status::kBufferTooShort) request.bytesNeeded = saturated(offset + needed);
        if (status != ndis::status::kSuccess) return status;
        // Within the buffer for the first record through checkFirstRecord, and for later ones
        // through the length test below, provided nextField lies inside recordSize.
        const std::uint32_t next = u32(buffer + offset + nextField);
        if (next == 0) return ndis::status::kSuccess;
        // The order matters: next > length is tested before the subtraction, which would otherwise
        // wrap to a huge number and pass. With a length of 600 and a record size of 200, 400 is
        // the last offset taken. An offset equal to the current one is refused too, or the loop
        // would not end.
        if (next <= offset || next > length || length - next < recordSize) return ndis::status::kInvalidData;
        offset = next;
    }
}

// ---- wake patterns

bool sameAsStored(const WakeSlot& slot, const std::uint8_t* pattern, std::uint32_t patternLength,
                  const std::uint8_t* mask, std::uint32_t maskLength) {
    // The lengths are compared before the bytes, so both comparisons run over equally long data.
    // Masks that select the same bytes but differ in length count as different patterns. A removed
    // slot keeps its old bytes, and valid is what stops them from matching.
    return slot.valid && slot.patternLength == patternLength && slot.maskLength == maskLength &&
           std::memcmp(slot.mask, mask, maskLength) == 0 && std::memcmp(slot.pattern, pattern, patternLength) == 0;
}

// Expects lengths already clipped to the slot's arrays, as addBitmapPattern passes them, because
// stored lengths are clipped ones. The pattern's id plays no part in the match.
WakeSlot* FindStoredWakePattern(PcieAdapter& adapter, const std::uint8_t* pattern, std::uint32_t patternLength,
                                const std::uint8_t* mask, std::uint32_t maskLength) {
    for (std::uint32_t i = 0; i < adapter.wakePatternSlots; ++i) {
        WakeSlot* slot = slotAt(adapter, i);
        if (slot && sameAsStored(*slot, pattern, patternLength, mask, maskLength)) return slot;
    }
    return nullptr;
}

// The lowest free slot, counted; the slot count when none is free.
std::uint32_t AllocateWakePatternSlot(PcieAdapter& adapter) {
    PowerRecords& power = adapter.power;
    for (std::uint32_t i = 0; i < adapter.wakePatternSlots; ++i) {
        // Bit i stands for slot i, so the shift limits the slots to 32. With slotMask 0x5, slots 0
        // and 2 are taken, the search returns slot 1 and the mask becomes 0x7.
        if (!(power.slotMask & (1u << i))) {
            power.slotMask |= 1u << i;
            ++power.slotsInUse;
            // A copy of slotsInUse that has to follow it on each change; RemoveWakePattern does
            // the same on the way down.
            adapter.wakeFilterCount = power.slotsInUse;
            return i;
        }
    }
    return adapter.wakePatternSlots;
}

// Undoes both AllocateWakePatternSlot and ProgramWakeFrameFilter for one slot. The slot must be in
// use, since the count is lowered without a test; SetRemoveWolPattern ensures this by going
// through an entry in use, which it clears afterwards.
void RemoveWakePattern(PcieAdapter& adapter, WakeSlot& slot) {
    PowerRecords& power = adapter.power;
    const std::uint32_t s = slot.index;
    // Four mask words per slot: slot 2 owns words 8 to 11.
    std::fill_n(adapter.wakePatternMasks.begin() + 4 * s, 4, 0u);
    adapter.wakeFilterRegisters[s] = 0;
    --power.slotsInUse;
    adapter.wakeFilterCount = power.slotsInUse;
    power.slotMask &= ~(1u << s);
    // The pattern and mask bytes stay behind. Clearing valid is enough to take the slot out of the
    // duplicate search.
    slot.valid = 0;
}

// Bits count from the lowest of each byte: pattern byte 13 is bit 5 of mask byte 1. The length
// test comes first and guards the read.
bool maskBit(const std::uint8_t* mask, std::uint32_t maskLength, std::uint32_t i) {
    // Bits past the mask's bytes count as clear.
    return i / 8 < maskLength && ((mask[i / 8] >> (i % 8)) & 1);
}

// Also true for an adapter with no slots at all, so a bitmap pattern is then refused before a slot
// is looked for.
bool slotsAllInUse(const PcieAdapter& adapter) { return adapter.power.slotsInUse >= adapter.wakePatternSlots; }

// Stores one bitmap pattern in a slot and has its filter built. The duplicate, capacity and mask
// checks come before the allocation, so a pattern they refuse leaves the slot count and the slot
// mask as they were.
NdisStatus addBitmapPattern(PcieAdapter& adapter, const std::uint8_t* record, std::uint32_t bytesLeft,
                            std::uint64_t& needed, std::uint32_t& bytesRead) {
    PowerRecords& power = adapter.power;
    if (!(adapter.supportedPm.wakePacketPatterns & kSupportedBitmap)) return ndis::status::kNotSupported;
    const std::uint32_t maskOffset = u32(record + wol_pattern::kMaskOffset);
    const std::uint32_t maskSize = u32(record + wol_pattern::kMaskSize);
    const std::uint32_t patternOffset = u32(record + wol_pattern::kPatternOffset);
    const std::uint32_t patternSize = u32(record + wol_pattern::kPatternSize);
    // Summed in 64 bits: an offset and a size that wrap around 32 bits must not pass the check.
    const std::uint64_t required = std::max(std::uint64_t{maskOffset} + maskSize, std::uint64_t{patternOffset} + patternSize);
    if (bytesLeft < required) {
        needed = required;
        return ndis::status::kBufferTooShort;
    }
    // Counted as soon as the record is known to be complete, so a duplicate or a pattern without a
    // free slot still shows up in bytesRead.
    bytesRead = saturated(bytesRead + required);
    // Longer patterns and masks are cut to what a slot holds, not refused. From here on only the
    // cut lengths are used, so two patterns that differ beyond the cut are the same pattern to the
    // duplicate search.
    const std::uint32_t patternLength = std::min(patternSize, kWakePatternBytes);
    const std::uint32_t maskLength = std::min(maskSize, kWakeMaskBytes);
    const std::uint8_t* pattern = record + patternOffset;
    const std::uint8_t* mask = record + maskOffset;
    if (FindStoredWakePattern(adapter, pattern, patternLength, mask, maskLength)) return ndis::status::kFailure;
    if (slotsAllInUse(adapter)) {
        // The list counts as full only when no kind of pattern could be added any more. While a
        // SYN or magic packet entry is still free, the answer is the plain lack of resources.
        const bool othersToo = power.ipv4SynPresent && power.ipv6SynPresent && power.magicPresent;
        return othersToo ? pm_status::kWolPatternListFull : ndis::status::kResources;
    }
    // Starting at patternLength doubles as the mark for no masked byte found. Mask bytes 0x00 0x30
    // with a pattern of 14 bytes select bytes 12 and 13, so first ends at 12 and last at 13. An
    // empty pattern never enters the loop and is refused below with an empty mask.
    std::uint32_t first = patternLength;
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < patternLength; ++i) {
        if (!maskBit(mask, maskLength, i)) continue;
        first = std::min(first, i);
        last = i;
    }
    if (first == patternLength) return ndis::status::kInvalidParameter;
    // The command word holds 7 bits of offset: a filter starting later would compare the wrong
    // bytes.
    if (first >= kWindowBytes) return ndis::status::kNotAccepted;
    const std::uint32_t s = AllocateWakePatternSlot(adapter);
    WakeSlot* slot = s < adapter.wakePatternSlots ? slotAt(adapter, s) : nullptr;
    if (!slot) return ndis::status::kFailure;
    // Cleared in full first, because a reused slot still holds its former mask and the new one may
    // be shorter.
    std::memset(slot->mask, 0, kWakeMaskBytes);
    std::memcpy(slot->mask, mask, maskLength);
    std::memcpy(slot->pattern, pattern, patternLength);
    slot->firstMaskBit = static_cast<std::uint16_t>(first);
    slot->lastMaskBit = last;
    slot->patternLength = patternLength;
    slot->maskLength = maskLength;
    // The entry shares the slot's number, and the slot pointer in it is how a remove by id finds
    // the filter to take down.
    power.patterns[s] = {1, kWolBitmap, u32(record + wol_pattern::kPatternId), slot};
    // Needs the mask, pattern, lengths and first bit stored above. The first masked byte lies
    // inside the pattern, so at least one byte is gathered and the slot becomes valid.
    ProgramWakeFrameFilter(adapter, s);
    return ndis::status::kSuccess;
}

// Each IP version has one place of its own and uses no filter slot, so these patterns can be added
// even when the bitmap slots are used up.
NdisStatus addTcpSynPattern(PcieAdapter& adapter, const std::uint8_t* record, std::uint32_t bytesLeft,
                            std::uint64_t& needed, std::uint32_t& bytesRead, bool ipv6) {
    PowerRecords& power = adapter.power;
    if (!(adapter.supportedPm.wakePacketPatterns & (ipv6 ? kSupportedIpv6Syn : kSupportedIpv4Syn))) {
        return ndis::status::kNotSupported;
    }
    if (bytesLeft < wol_pattern::kSize) {
        needed = wol_pattern::kSize;
        return ndis::status::kBufferTooShort;
    }
    bytesRead = saturated(std::uint64_t{bytesRead} + wol_pattern::kSize);
    bool& present = ipv6 ? power.ipv6SynPresent : power.ipv4SynPresent;
    // A stored SYN pattern is not overwritten: it has to be removed before another of the same
    // version is taken. List full is answered only when the bitmap slots, the other version and
    // the magic packet are all taken too.
    if (present) {
        const bool othersToo = (ipv6 ? power.ipv4SynPresent : power.ipv6SynPresent) && power.magicPresent;
        return slotsAllInUse(adapter) && othersToo ? pm_status::kWolPatternListFull : ndis::status::kResources;
    }
    const std::uint8_t* parameters = record + wol_pattern::kParameters;
    // The parameters are kept as raw bytes, as many as the array for that version holds, and are
    // not interpreted here.
    if (ipv6) {
        std::memcpy(power.ipv6Syn.data(), parameters, power.ipv6Syn.size());
    } else {
        std::memcpy(power.ipv4Syn.data(), parameters, power.ipv4Syn.size());
    }
    present = true;
    const std::uint32_t type = ipv6 ? kWolIpv6TcpSyn : kWolIpv4TcpSyn;
    power.patterns[ipv6 ? kPatternIpv6Syn : kPatternIpv4Syn] = {1, type, u32(record + wol_pattern::kPatternId), nullptr};
    return ndis::status::kSuccess;
}

NdisStatus AddWakePattern(PcieAdapter& adapter, const std::uint8_t* record, std::uint32_t bytesLeft,
                          std::uint64_t& needed, std::uint32_t& bytesRead) {
    PowerRecords& power = adapter.power;
    // Runs for each record of the chain, so a type that checkFirstRecord refuses up front ends in
    // the default case when it comes later.
    switch (u32(record + wol_pattern::kType)) {
    case kWolBitmap: return addBitmapPattern(adapter, record, bytesLeft, needed, bytesRead);
    case kWolMagicPacket:
        if (!(adapter.supportedPm.wakePacketPatterns & kSupportedMagic)) return ndis::status::kNotSupported;
        bytesRead = saturated(std::uint64_t{bytesRead} + wol_pattern::kSize);
        // A second one replaces the first.
        power.magicPresent = true;
        // The entry takes the new id, so the id of a replaced magic packet no longer finds
        // anything to remove.
        power.patterns[kPatternMagic] = {1, kWolMagicPacket, u32(record + wol_pattern::kPatternId), nullptr};
        return ndis::status::kSuccess;
    case kWolIpv4TcpSyn: return addTcpSynPattern(adapter, record, bytesLeft, needed, bytesRead, false);
    case kWolIpv6TcpSyn: return addTcpSynPattern(adapter, record, bytesLeft, needed, bytesRead, true);
    default: return ndis::status::kNotSupported;
    }
}

// ---- protocol offloads

template <std::size_t N>
void copyBytes(std::array<std::uint8_t, N>& to, const std::uint8_t* from) {
    std::memcpy(to.data(), from, N);
}

// The fields are packed: flags at 0, remote address at 4, host address at 8 and MAC address at 12,
// 18 bytes in all.
ArpOffload readArp(const std::uint8_t* p) {
    ArpOffload arp;
    arp.flags = u32(p);
    copyBytes(arp.remote, p + 4);
    copyBytes(arp.host, p + 8);
    copyBytes(arp.mac, p + 12);
    return arp;
}

// Packed like the ARP parameters, 74 bytes in all. The 6-byte MAC address at 36 puts the two
// targets at 42 and 58, off any 4-byte boundary, so they are copied as bytes.
NsOffload readNs(const std::uint8_t* p) {
    NsOffload ns;
    ns.flags = u32(p);
    copyBytes(ns.remote, p + 4);
    copyBytes(ns.solicitedNode, p + 20);
    copyBytes(ns.mac, p + 36);
    copyBytes(ns.targets[0], p + 42);
    copyBytes(ns.targets[1], p + 58);
    return ns;
}

NdisStatus AddProtocolOffload(PcieAdapter& adapter, const std::uint8_t* record, std::uint32_t bytesLeft,
                              std::uint64_t& needed, std::uint32_t& bytesRead) {
    PowerRecords& power = adapter.power;
    const std::uint32_t type = u32(record + protocol_offload::kType);
    const std::uint32_t supported = adapter.supportedPm.protocolOffloads;
    // The type is tested before the support bit, because the inner choice treats whatever is not
    // ARP as neighbour solicitation.
    if ((type != kOffloadTypeArp && type != kOffloadTypeNs) || !(supported & (type == kOffloadTypeArp ? kOffloadArp : kOffloadNs))) {
        return ndis::status::kNotSupported;
    }
    if (bytesLeft < protocol_offload::kSize) {
        needed = protocol_offload::kSize;
        return ndis::status::kBufferTooShort;
    }
    bytesRead = saturated(std::uint64_t{bytesRead} + protocol_offload::kSize);
    const std::uint32_t id = u32(record + protocol_offload::kOffloadId);
    const std::uint8_t* parameters = record + protocol_offload::kParameters;
    if (type == kOffloadTypeArp) {
        // A second ARP offload is refused and the first kept. As with the patterns, list full
        // means that both neighbour solicitation places are taken as well.
        if (power.arpPresent) {
            return power.nsPresent[0] && power.nsPresent[1] ? pm_status::kProtocolOffloadListFull
                                                            : ndis::status::kResources;
        }
        power.arp = readArp(parameters);
        power.arpPresent = true;
        // Entry 0 belongs to ARP and entry 1 + n to neighbour solicitation n.
        // SetRemoveProtocolOffload relies on these positions to know what an id stands for.
        power.offloads[0] = {1, type, id};
        return ndis::status::kSuccess;
    }
    // The lowest free place is used, so after the first offload is removed the next one added goes
    // into place 0 while place 1 stays where it is. Leaving the loop means that both are taken.
    for (std::size_t n = 0; n < 2; ++n) {
        if (power.nsPresent[n]) continue;
        power.ns[n] = readNs(parameters);
        power.nsPresent[n] = true;
        power.offloads[1 + n] = {1, type, id};
        return ndis::status::kSuccess;
    }
    return power.arpPresent ? pm_status::kProtocolOffloadListFull : ndis::status::kResources;
}

// The request's one u32 id of a remove, read.
NdisStatus readRemoveId(OidRequest& request, std::uint32_t& id) {
    // Checked before the buffer is read. On this exit the id is left untouched, so callers return
    // at once.
    if (request.informationBufferLength < 4) {
        request.bytesNeeded = 4;
        return ndis::status::kBufferTooShort;
    }
    request.bytesRead = 4;
    id = u32(static_cast<const std::uint8_t*>(request.informationBuffer));
    return ndis::status::kSuccess;
}

// Writes 4 * words bytes, so the source must be at least that long. The words are not
// byte-swapped: address bytes reach the registers in the order they have in memory.
void writeBytes(PcieAdapter& adapter, std::uint32_t offset, const std::uint8_t* bytes, std::uint32_t words) {
    for (std::uint32_t i = 0; i < words; ++i) WriteMacRegister(adapter, offset + 4 * i, u32(bytes + 4 * i));
}

// The registers want the solicited node address first, while the record carries the remote address
// first. Each address takes four words, so the second target of the block at 0x650 starts at
// 0x680.
void writeNsBlock(PcieAdapter& adapter, std::uint32_t block, const NsOffload& ns) {
    writeBytes(adapter, block, ns.solicitedNode.data(), 4);
    writeBytes(adapter, block + 0x10, ns.remote.data(), 4);
    writeBytes(adapter, block + 0x20, ns.targets[0].data(), 4);
    writeBytes(adapter, block + 0x30, ns.targets[1].data(), 4);
}

}  // namespace

// Derives a slot's mask words and command word from its stored pattern and keeps them in the
// adapter. The slot must exist and have its fields filled in, as the pointer is not tested.
std::uint32_t ProgramWakeFrameFilter(PcieAdapter& adapter, std::uint32_t s) {
    WakeSlot& slot = *slotAt(adapter, s);
    const std::uint32_t first = slot.firstMaskBit;
    std::array<std::uint32_t, 4> window{};
    std::array<std::uint8_t, kWindowBytes> input{};
    std::uint32_t count = 0;
    for (std::uint32_t k = 0; k < kWindowBytes; ++k) {
        // k counts from the filter's start and i from the pattern's. Masked bytes 12, 13 and 23
        // with first 12 set bits 0, 1 and 11, so the first mask word is 0x803. Masked bytes beyond
        // first + 127 do not take part.
        const std::uint32_t i = first + k;
        if (i >= slot.patternLength || !maskBit(slot.mask, slot.maskLength, i)) continue;
        window[k / 32] |= 1u << (k % 32);
        // Packed without gaps: the CRC runs over the masked bytes alone, three of them in that
        // example, and not over the bytes between them.
        input[count++] = slot.pattern[i];
    }
    // With no byte to compare, the adapter's words and the slot's valid mark are left as they are.
    if (count == 0) return 0;
    std::copy(window.begin(), window.end(), adapter.wakePatternMasks.begin() + 4 * s);
    // The start offset goes into bits 16 to 22 and the CRC into the low 16 bits: an offset of 12
    // gives 0x810C0000 before the CRC is added. addBitmapPattern refuses offsets from 128 on, so
    // the 0x7F cuts nothing off.
    adapter.wakeFilterRegisters[s] = 0x81000000u | (first & 0x7F) << 16 | lan_driver::wakeFilterCrc16(input.data(), count);
    // Set last, once the filter words are in place; from now on the duplicate search sees the
    // slot.
    slot.valid = 1;
    return 0;
}

NdisStatus SetAddWolPattern(PcieAdapter& adapter, OidRequest& request) {
    if (adapter.supportedPm.wakePacketPatterns == 0) return ndis::status::kNotSupported;
    // Type 5: EAPOL request identity.
    if (const NdisStatus status = checkFirstRecord(request, wol_pattern::kSize, wol_pattern::kType, 5, ndis::status::kInvalidData);
        status != ndis::status::kSuccess) {
        return status;
    }
    return addChain(adapter, request, wol_pattern::kSize, wol_pattern::kNextOffset, AddWakePattern);
}

NdisStatus SetRemoveWolPattern(PcieAdapter& adapter, OidRequest& request) {
    if (adapter.supportedPm.wakePacketPatterns == 0) return ndis::status::kNotSupported;
    std::uint32_t id = 0;
    if (const NdisStatus status = readRemoveId(request, id); status != ndis::status::kSuccess) return status;
    PowerRecords& power = adapter.power;
    for (std::uint32_t i = 0; i < kPatternEntries; ++i) {
        PatternEntry& entry = power.patterns[i];
        // inUse is tested along with the id because cleared entries have id 0, which a request may
        // also name. If several patterns share an id, the lowest entry goes and the others stay
        // for further requests.
        if (!entry.inUse || entry.id != id) continue;
        // Entries below kPatternIpv4Syn other than the magic packet are bitmap patterns and own a
        // slot.
        if (i < kPatternIpv4Syn) {
            if (!entry.slot) return ndis::status::kFailure;
            RemoveWakePattern(adapter, *entry.slot);
        } else if (i == kPatternMagic) {
            power.magicPresent = false;
        } else if (i == kPatternIpv4Syn) {
            power.ipv4SynPresent = false;
            power.ipv4Syn = {};
        } else {
            power.ipv6SynPresent = false;
            power.ipv6Syn = {};
        }
        // Cleared after the removal above, which still needs the slot pointer held in the entry.
        entry = {};
        return ndis::status::kSuccess;
    }
    return ndis::status::kInvalidParameter;
}

NdisStatus SetAddProtocolOffload(PcieAdapter& adapter, OidRequest& request) {
    if (adapter.supportedPm.protocolOffloads == 0) return ndis::status::kNotSupported;
    // Type 3: 802.11 RSN rekey.
    if (const NdisStatus status = checkFirstRecord(request, protocol_offload::kSize, protocol_offload::kType, 3,
                                                   ndis::status::kInvalidParameter);
        status != ndis::status::kSuccess) {
        return status;
    }
    return addChain(adapter, request, protocol_offload::kSize, protocol_offload::kNextOffset, AddProtocolOffload);
}

NdisStatus SetRemoveProtocolOffload(PcieAdapter& adapter, OidRequest& request) {
    if (adapter.supportedPm.protocolOffloads == 0) return ndis::status::kNotSupported;
    std::uint32_t id = 0;
    if (const NdisStatus status = readRemoveId(request, id); status != ndis::status::kSuccess) return status;
    PowerRecords& power = adapter.power;
    for (std::uint32_t i = 0; i < power.offloads.size(); ++i) {
        OffloadEntry& entry = power.offloads[i];
        if (!entry.inUse || entry.id != id) continue;
        // The position tells the kind: entry 0 is ARP, entries 1 and 2 are neighbour solicitation
        // offloads 0 and 1. The other offload keeps its place.
        if (i == 0) {
            power.arp = {};
            power.arpPresent = false;
        } else {
            power.ns[i - 1] = {};
            power.nsPresent[i - 1] = false;
        }
        entry = {};
        return ndis::status::kSuccess;
    }
    return ndis::status::kInvalidParameter;
}

// An offload counts when it is both stored and enabled in offloadEnables. ProgramProtocolOffloads
// applies the same two conditions, so the two must be changed together.
bool ProtocolOffloadArmed(const PcieAdapter& adapter) {
    const PowerRecords& power = adapter.power;
    return (power.arpPresent && (power.offloadEnables & kOffloadArp)) ||
           ((power.nsPresent[0] || power.nsPresent[1]) && (power.offloadEnables & kOffloadNs));
}

std::uint32_t ProgramProtocolOffloads(PcieAdapter& adapter) {
    const PowerRecords& power = adapter.power;
    // Changed bit by bit and written back once at the end, so bits that belong to neither offload
    // keep their value.
    std::uint32_t v = MacRegister(adapter, kOffloadControl);
    const bool arp = power.arpPresent && (power.offloadEnables & kOffloadArp);
    if (arp) {
        WriteMacRegister(adapter, kArpRemote, u32(power.arp.remote.data()));
        WriteMacRegister(adapter, kArpHost, u32(power.arp.host.data()));
        v |= 0x44;
    } else {
        v &= ~0x4u;
    }
    const bool nsOn = power.offloadEnables & kOffloadNs;
    std::uint32_t blocks = 0;  // bit n: block n written
    for (std::uint32_t n = 0; n < 2; ++n) {
        // A stored offload that is not enabled is skipped here, and blocks then shows it as not
        // written.
        if (!nsOn || !power.nsPresent[n]) continue;
        writeNsBlock(adapter, kNsBlock[n], power.ns[n]);
        blocks |= 1u << n;
        v |= 0x88;
    }
    if (blocks == 0) v &= ~0x8u;
    // One offload answers through both blocks.
    if (blocks == 1 || blocks == 2) {
        // With only offload 1 in use, blocks is 2 and the words go from 0x650 to 0x610; with only
        // offload 0 they go the other way. With both in use each block keeps its own addresses.
        const std::uint32_t from = kNsBlock[blocks == 1 ? 0 : 1];
        const std::uint32_t to = kNsBlock[blocks == 1 ? 1 : 0];
        for (std::uint32_t i = 0; i < kNsBlockWords; ++i) {
            WriteMacRegister(adapter, to + 4 * i, MacRegister(adapter, from + 4 * i));
        }
    }
    // Written after the address registers, so the enable bits do not go on over addresses left
    // from an earlier sleep.
    WriteMacRegister(adapter, kOffloadControl, v);
    // With nothing to answer, the enable bits are already cleared and the wake configuration,
    // receiver and transmitter are left alone.
    if (!arp && blocks == 0) return 0;
    // The controller answers by itself: its receiver and transmitter must run while it sleeps.
    const std::uint32_t pmt = MacRegister(adapter, kPmtControl);
    if ((pmt & kOffloadWakeConfig) != kOffloadWakeConfig) WriteMacRegister(adapter, kPmtControl, pmt | kOffloadWakeConfig);
    for (const std::uint32_t control : {kMacTxControl, kMacRxControl}) {
        const std::uint32_t value = MacRegister(adapter, control);
        // Bit 0 alone decides: when it is set the register is not touched, otherwise bits 0 and 1
        // are both set and the rest is kept.
        if (!(value & 1)) WriteMacRegister(adapter, control, value | 0x3);
    }
    return 0;
}

}  // namespace qe1677
