// Receive side scaling and plain receive hashing: the Toeplitz key, the hash types and the
// indirection table that spreads the hash buckets over the receive channels, with each channel's
// interrupt moved to the processor the table names for it.

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "drivers/QE1677/ndis6/Qe1677.h"
#include "kernel/ndis/Hardware.h"

namespace qe1677::inline QE1677_IMAGE {

namespace ndis = kern::ndis;

namespace {

constexpr std::uint32_t kHashConfig = 0x554;
constexpr std::uint32_t kHashKey = 0x558;
constexpr std::uint32_t kIndirection = 0x580;

// These four bits belong to the RSS request, the three after them to the plain hash request, and
// the two sets differ: 0x4 says "table unchanged" in the first and "key unchanged" in the second.
// Test a request with the constants of its own set.
constexpr std::uint16_t kDisableRss = 0x10;
constexpr std::uint16_t kHashKeyUnchanged = 0x8;
constexpr std::uint16_t kTableUnchanged = 0x4;
constexpr std::uint16_t kHashInfoUnchanged = 0x2;
constexpr std::uint32_t kEnableHash = 0x1;
constexpr std::uint32_t kReceiveHashKeyUnchanged = 0x4;
constexpr std::uint32_t kReceiveHashInfoUnchanged = 0x2;
constexpr std::uint32_t kToeplitz = 1;
constexpr std::uint32_t kKeySize = 40;
// The hash types a request may ask for. hashTypes() keeps a wider range, 0xFFFF00, so that a type
// outside this mask survives the extraction and is refused with kInvalidData.
constexpr std::uint32_t kHashTypes = 0x3F00;

std::uint32_t hashFunction(std::uint32_t information) { return information & 0xFF; }
std::uint32_t hashTypes(std::uint32_t information) { return information & 0xFFFF00; }

// The sum is formed in 64 bits, so 32-bit values from a request cannot wrap: offset 0xFFFFFFF0
// with size 40 gives 0x100000018 and fails, where a 32-bit sum would give 0x18 and pass.
bool within(std::uint32_t length, std::uint64_t offset, std::uint64_t size) { return offset + size <= length; }

// The code is the base-2 logarithm of the entry count times 0x20: 128 entries are 7 * 0x20 = 0xE0.
// Another count gives 0, which WriteRssHashConfig takes as "no table" and turns hashing off.
std::uint32_t tableSizeCode(std::uint32_t entries) {
    switch (entries) {
    case 2: return 0x20;
    case 4: return 0x40;
    case 8: return 0x60;
    case 16: return 0x80;
    case 32: return 0xA0;
    case 64: return 0xC0;
    case 128: return 0xE0;
    default: return 0;
    }
}

// The processors the queue's interrupt message is bound to; 0 without one.
std::uint64_t queueAffinity(const PcieAdapter& adapter, const RxQueue& queue) {
    const auto* info = static_cast<const ndis::IoInterruptMessageInfo*>(adapter.messageInfo);
    if (!adapter.messageInterrupts || !info || queue.message >= info->messageCount) return 0;
    return info->messageInfo[queue.message].targetProcessorSet;
}

struct Processor {
    std::uint16_t group = 0;
    std::uint8_t number = 0;
    bool operator==(const Processor&) const = default;
};

// A processor a vector may be bound to: group 0, one of the first 64, active.
bool vectorTarget(const PcieAdapter& adapter, const Processor& p) {
    // The range test comes before the shift, so the mask is not shifted by 64 or more, which would
    // be undefined.
    return p.group == 0 && p.number < 64 && (adapter.activeProcessorMask >> p.number & 1);
}

std::uint32_t rssQueueCount(const PcieAdapter& adapter) { return adapter.oid.rssCapabilities.numberOfReceiveQueues; }

}  // namespace

std::uint64_t RxQueueAffinity(const PcieAdapter& adapter, const RxQueue& queue) { return queueAffinity(adapter, queue); }

// RetargetInterruptVector gets the address of queue.message, not a copy, so read the message
// number again after this call. False means the vector was not moved, and the caller has to look
// for another queue.
bool MoveRxQueueVector(PcieAdapter& adapter, RxQueue& queue, std::uint64_t processors) {
    if (!adapter.messageInterrupts || queue.message >= adapter.messageCount) return false;
    return RetargetInterruptVector(adapter, adapter.messageVector[queue.message], processors, &queue.message, &queue);
}

void WriteRssHashConfig(PcieAdapter& adapter, std::uint32_t information, std::uint32_t entries) {
    // 0xFFFFFFFF stands for "no override". Other values replace the requested types but leave the
    // hash function byte. A disabling call passes 0 entries, so its size code is 0 and the
    // register is still cleared, whatever the override holds.
    if (adapter.kw.testRssHashTypes != 0xFFFFFFFF) {
        information = (information & ~0xFFFF00u) | (adapter.kw.testRssHashTypes & 0xFFFF00u);
    }
    // Some types sit at a different bit in the register than in the request. Types 0x100 and 0x400
    // with 128 entries become 0x100 | 0x800, then | 0xE0 | 0x7, so 0x9E7 is written.
    constexpr std::pair<std::uint32_t, std::uint32_t> kTypeBits[] = {
        {0x100, 0x100}, {0x200, 0x200}, {0x400, 0x800}, {0x1000, 0x1000}, {0x800, 0x4000}, {0x2000, 0x8000}};
    std::uint32_t bits = 0;
    for (const auto& [type, bit] : kTypeBits) {
        if (information & type) bits |= bit;
    }
    const std::uint32_t code = tableSizeCode(entries);
    WriteMacRegister(adapter, kHashConfig, bits && code ? (bits | code | 0x7) : 0);
    // The value is dropped. Reading a register back makes the posted writes before it reach the
    // device.
    MacRegister(adapter, kHashConfig);
}

void WriteRssHashKey(PcieAdapter& adapter, const std::uint8_t* key, std::uint32_t size) {
    // A test key configured for the driver replaces the caller's.
    if (adapter.testRssKeyPresent) {
        key = RssKey().data();
        size = kKeySize;
    }
    // Ten words fill the registers from 0x558 to 0x57C, and the indirection table starts at 0x580.
    // A longer key would run into the table, so it is cut to 40 bytes.
    size = std::min(size, kKeySize);
    for (std::uint32_t i = 0; i < size / 4; ++i) {
        std::uint32_t word = 0;
        std::memcpy(&word, key + 4 * i, sizeof word);
        WriteMacRegister(adapter, kHashKey + 4 * i, word);
    }
    MacRegister(adapter, kHashConfig);
    // The record holds the key in effect, which is the test key when one is configured, not the
    // one the caller passed.
    std::memcpy(adapter.oid.hashKey.data(), key, size);
}

// Works in three steps: collect the distinct processors of the table, choose a channel for each,
// then write one channel byte per bucket. The records are cleared first, so an empty table or an
// adapter without receive queues leaves entriesUsed at 0, and a hash configuration written from
// that count turns hashing off.
void WriteRssIndirectionTable(PcieAdapter& adapter, const std::uint8_t* table, std::uint32_t size) {
    OidRecords& r = adapter.oid;
    const std::uint32_t entries = size / 4;
    r.queueTable.fill(0);
    r.entriesUsed = 0;
    const std::uint32_t queues = rssQueueCount(adapter);
    if (queues != 0 && entries != 0) {
        const std::uint32_t used = std::min({entries, adapter.kw.numRssIndTblEntries, 128u});
        const auto entry = [&](std::uint32_t n) {
            Processor p;
            // An entry takes four bytes: a two-byte group, the processor number, and a byte that
            // is not read. The copy avoids assuming that the table is aligned in the request
            // buffer.
            std::memcpy(&p.group, table + 4 * n, 2);
            p.number = table[4 * n + 2];
            return p;
        };
        std::vector<Processor> distinct;
        for (std::uint32_t n = 0; n < used; ++n) {
            if (std::find(distinct.begin(), distinct.end(), entry(n)) == distinct.end()) distinct.push_back(entry(n));
        }
        std::uint64_t named = 0;  // the processors the table names that a vector may serve
        for (const Processor& p : distinct) {
            if (vectorTarget(adapter, p)) named |= std::uint64_t{1} << p.number;
        }
        std::vector<std::uint8_t> chosen(distinct.size());
        for (std::size_t m = 0; m < distinct.size(); ++m) {
            const Processor& p = distinct[m];
            std::optional<std::uint32_t> queue;
            if (vectorTarget(adapter, p)) {
                const std::uint64_t bit = std::uint64_t{1} << p.number;
                // A queue already bound to exactly this processor is preferred, since nothing has
                // to move.
                for (std::uint32_t q = 0; q < adapter.rxQueueCount && !queue; ++q) {
                    RxQueue* rx = adapter.rxQueues[q];
                    if (rx && queueAffinity(adapter, *rx) == bit) queue = rx->params.channel;
                }
                for (std::uint32_t q = 0; q < adapter.rxQueueCount && !queue; ++q) {
                    RxQueue* rx = adapter.rxQueues[q];
                    // Otherwise a queue is moved here, but not one whose vector serves a processor
                    // the table names: that would take the interrupt away from another entry. When
                    // a move fails, the next queue is tried.
                    if (rx && (queueAffinity(adapter, *rx) & named) == 0 && MoveRxQueueVector(adapter, *rx, bit)) {
                        queue = rx->params.channel;
                    }
                }
            }
            // Without a matching or movable queue the processors are dealt out in turn: with 4
            // queues the sixth distinct processor, m = 5, gets channel 1. The check for zero
            // queues above keeps this division valid.
            chosen[m] = static_cast<std::uint8_t>(queue.value_or(static_cast<std::uint32_t>(m % queues)));
        }
        for (std::uint32_t n = 0; n < used; ++n) {
            const auto m = std::find(distinct.begin(), distinct.end(), entry(n)) - distinct.begin();
            r.queueTable[n] = chosen[static_cast<std::size_t>(m)];
        }
        r.entriesUsed = used;
        // Four buckets share a register. A two-entry table would give 0 words, so at least one is
        // written; its other two bytes are 0 from the fill above.
        for (std::uint32_t i = 0; i < std::max(1u, used / 4); ++i) {
            std::uint32_t word = 0;
            std::memcpy(&word, r.queueTable.data() + 4 * i, sizeof word);
            WriteMacRegister(adapter, kIndirection + 4 * i, word);
        }
    }
    MacRegister(adapter, kHashConfig);
}

// The checks come before the first register write, so a refused request leaves the hardware and
// the recorded parameters as they were.
NdisStatus SetRssParameters(PcieAdapter& adapter, const void* buffer, std::uint32_t length) {
    OidRecords& r = adapter.oid;
    if (adapter.kw.rss == 0) return ndis::status::kNotSupported;
    // Plain hashing and RSS share the key, table and configuration registers, so one is refused
    // while the other is on. SetReceiveHash makes the opposite test.
    if (r.hashParameters.flags & kEnableHash) return ndis::status::kInvalidOid;
    NdisReceiveScaleParameters p{};
    // Copies no more than the caller supplied and leaves the rest zero, so the length checks that
    // follow can read the header of a short request.
    if (length != 0) std::memcpy(&p, buffer, std::min<std::uint32_t>(length, sizeof p));
    if (length < 28 || (p.header.revision == 1 && p.header.size < 28) ||
        (p.header.revision == 2 && p.header.size < 40)) {
        return ndis::status::kInvalidLength;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    if ((p.flags & kDisableRss) || hashFunction(p.hashInformation) == 0) {
        WriteRssHashConfig(adapter, 0, 0);
    } else {
        if (!(p.flags & kHashKeyUnchanged) &&
            (hashFunction(p.hashInformation) != kToeplitz || p.hashSecretKeySize != kKeySize ||
             !within(length, p.hashSecretKeyOffset, kKeySize))) {
            return ndis::status::kInvalidData;
        }
        if (!(p.flags & kTableUnchanged) && !within(length, p.indirectionTableOffset, p.indirectionTableSize)) {
            return ndis::status::kInvalidLength;
        }
        const std::uint32_t types = hashTypes(p.hashInformation);
        if (!(p.flags & kHashInfoUnchanged) && (types == 0 || (types & ~kHashTypes))) {
            return ndis::status::kInvalidData;
        }
        if (!(p.flags & kHashKeyUnchanged)) WriteRssHashKey(adapter, bytes + p.hashSecretKeyOffset, kKeySize);
        if (!(p.flags & kTableUnchanged)) {
            WriteRssIndirectionTable(adapter, bytes + p.indirectionTableOffset, p.indirectionTableSize);
        }
        // Has to follow the table write, which sets entriesUsed. When the table is unchanged, the
        // count from the earlier request is used.
        if (!(p.flags & kHashInfoUnchanged)) WriteRssHashConfig(adapter, p.hashInformation, r.entriesUsed);
    }
    r.rssParameters = p;
    return ndis::status::kSuccess;
}

NdisStatus SetReceiveHash(PcieAdapter& adapter, const void* buffer, std::uint32_t length) {
    OidRecords& r = adapter.oid;
    if (adapter.kw.rss == 0) return ndis::status::kNotSupported;
    if (!(r.rssParameters.flags & kDisableRss)) return ndis::status::kInvalidOid;
    NdisReceiveHashParameters p{};
    if (length != 0) std::memcpy(&p, buffer, std::min<std::uint32_t>(length, sizeof p));
    if (length < sizeof p || (p.header.revision == 1 && p.header.size < sizeof p)) return ndis::status::kInvalidLength;
    if ((p.flags & kEnableHash) && hashFunction(p.hashInformation) != 0) {
        const bool keyGiven = !(p.flags & kReceiveHashKeyUnchanged);
        const bool infoGiven = !(p.flags & kReceiveHashInfoUnchanged);
        if (keyGiven && (hashFunction(p.hashInformation) != kToeplitz || p.hashSecretKeySize != kKeySize ||
                         !within(length, p.hashSecretKeyOffset, kKeySize))) {
            return ndis::status::kInvalidData;
        }
        const std::uint32_t types = hashTypes(p.hashInformation);
        if (infoGiven && (types == 0 || (types & ~kHashTypes))) return ndis::status::kInvalidData;
        if (keyGiven) WriteRssHashKey(adapter, static_cast<const std::uint8_t*>(buffer) + p.hashSecretKeyOffset, kKeySize);
        if (infoGiven) {
            // A two-entry table naming the default queue twice: frames stay on it, with their hash.
            WriteMacRegister(adapter, kIndirection, 0);
            WriteRssHashConfig(adapter, p.hashInformation, 2);
        }
    } else {
        WriteRssHashConfig(adapter, 0, 0);
    }
    // The stored flags are what SetRssParameters tests: with kEnableHash in them, RSS requests are
    // refused until a later request here clears it.
    r.hashParameters = p;
    return ndis::status::kSuccess;
}

}  // namespace qe1677
