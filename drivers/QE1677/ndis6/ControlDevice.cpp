// The control device: registration with the adapters' lives, the slot table, and the commands of
// the control channel carried out on one adapter at a time.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <type_traits>

#include "drivers/QE1677/ndis6/HwRegisters.h"
#include "drivers/QE1677/ndis6/Qe1677.h"
#include "drivers/common/ControlDevice.h"
#include "drivers/common/LanIoctl.h"
#include "kernel/IoControl.h"
#include "kernel/IoManager.h"
#include "kernel/Pnp.h"
#include "kernel/ndis/Miniport.h"

namespace qe1677::inline QE1677_IMAGE {

namespace {

namespace ndis = kern::ndis;
using kern::NtStatus;
namespace nt = kern::status;

// Lets user-mode requests reach one adapter through a single control device that all adapters
// share. RegisterControlDevice creates the device for the first adapter and
// DeregisterControlDevice removes it with the last, both serialised by a gate. A request enters at
// ControlDeviceDispatch, is validated, gets an adapter referenced under the control lock, and
// passes through process to carryOut before the reference is dropped. The slot table and the
// default adapter are shared between requests and adapter start or halt, so they are touched under
// that lock. A command's own outcome travels in the request's status field, apart from the
// NTSTATUS of the IRP.
constexpr std::uint32_t kHeader = LAN_IOCTL_HEADER_SIZE;
constexpr std::uint32_t kMinAnswer = LAN_IOCTL_MIN_ANSWER;
// An exclusive bound in bytes: with the alignment test in carryOut, the last register that can be
// named is 0x1FFC.
constexpr std::uint32_t kRegisterWindow = 0x2000;
constexpr std::uint32_t kConfigSpace = 4096;
// The driver version the channel reports: major, minor, build, QFE.
constexpr std::uint32_t kDriverVersion[4] = {1, 1, 3, 0};

// Driver-wide state of the device, zero at load.
struct ControlState {
    ndis::NdisHandle deviceHandle = nullptr;
    kern::DeviceObject* device = nullptr;
    // Tells whether the device exists now. It is read and changed with the gate held, and it
    // decides whether the next registration creates the device or merely joins it.
    bool registered = false;
    std::int32_t adapterCount = 0;
    // Held across the whole of registration and deregistration, including device creation and the
    // wait for a running command. The control lock raises the IRQL and is therefore kept for short
    // steps on the slots and the default adapter.
    lan_driver::RegistrationGate gate;
    // Serves requests whose version does not select a slot. It may be null while the device
    // exists, and referenceAdapter then finds no adapter for such a request.
    PcieAdapter* defaultAdapter = nullptr;
    lan_driver::SlotTable<PcieAdapter> slots;
};

ControlState& control() {
    // One instance serves all adapters of the driver; every function here reaches it through this
    // call.
    static ControlState state;
    return state;
}

using lan_driver::readU32;
using lan_driver::writeU32;
using Call = lan_driver::ControlCall;
using lan_driver::completeControl;

// Registers of the channels' blocks that hold bus addresses the controller writes to: the ring
// base and the head write-back address of every receive channel and of the transmit channel.
bool isDmaAddressRegister(std::uint32_t address) {
    // The range covers four registers of 32 bits in each block, both ends included. For the block
    // at 0xC40, addresses 0xC48 to 0xC54 match while 0xC44 and 0xC58 do not.
    for (std::uint32_t block : {0xC40u, 0xC80u, 0xCC0u, 0xD00u, 0xD40u}) {
        if (address >= block + 0x08 && address <= block + 0x14) return true;
    }
    return false;
}

// Configuration space the system owns: the command register and the six BARs.
bool touchesSystemConfig(std::uint32_t offset, std::uint32_t length) {
    // Both ranges are half open, so touching ends do not overlap. A write of 4 bytes at 0x02
    // covers 0x02 to 0x05 and is caught by the command register; one of 2 bytes at 0x06 starts
    // just past it and is let through.
    const auto overlaps = [&](std::uint32_t first, std::uint32_t end) { return offset < end && first < offset + length; };
    return overlaps(0x04, 0x06) || overlaps(0x10, 0x28);
}

// Configuration bits the running driver relies on, one 16-bit word each: the power state, MSI and
// MSI-X enable, and the whole PCI Express link control register.
struct GuardedWord {
    std::uint8_t capability;  // capability ID
    std::uint8_t offset;      // of the word in the capability
    std::uint16_t bits;
};
constexpr GuardedWord kGuardedWords[] = {
    {0x01, 0x04, 0x0003},  // power management: the power state
    {0x05, 0x02, 0x0001},  // MSI: enable
    {0x11, 0x02, 0x8000},  // MSI-X: enable
    {0x10, 0x10, 0xFFFF},  // PCI Express: link control
};

// Whether writing `data` at `offset` would change a guarded bit. A capability list that cannot
// be read counts as a change: the write is refused rather than made blind.
bool changesDriverConfig(PcieAdapter& adapter, std::uint32_t offset, std::uint32_t length,
                         const std::uint8_t* data) {
    std::uint8_t next = 0;
    // Offset 0x34 holds the pointer to the first capability. A pointer below 0x40, zero included,
    // ends the walk, so a device without capabilities has nothing guarded here.
    if (ReadPciConfig(adapter, 0x34, 1, &next) != 1) return true;
    // At most 48 capabilities fit in the 192 bytes above the header: a loop ends there.
    for (int seen = 0; seen < 48 && next >= 0x40; ++seen) {
        // The two low bits of a capability pointer are reserved by PCI and must be masked off
        // before it is used as an offset.
        const std::uint32_t at = next & ~3u;
        std::uint8_t header[2] = {};
        if (ReadPciConfig(adapter, at, 2, header) != 2) return true;
        // The walk goes on after a match that changes nothing, because one long write can cover
        // several capabilities.
        for (const GuardedWord& guarded : kGuardedWords) {
            const std::uint32_t word = at + guarded.offset;
            // Besides a different capability, this skips a guarded word that the write does not
            // reach. Without the overlap test, the index into data below could fall outside the
            // caller's bytes.
            if (guarded.capability != header[0] || offset >= word + 2 || word >= offset + length) continue;
            std::uint8_t now[2] = {};
            if (ReadPciConfig(adapter, word, 2, now) != 2) return true;
            // Builds the word as it would stand after the write. It starts from the present bytes,
            // so a write that covers one half of the word leaves the other half unchanged in the
            // comparison.
            std::uint8_t after[2] = {now[0], now[1]};
            for (std::uint32_t i = 0; i < 2; ++i) {
                if (word + i >= offset && word + i < offset + length) after[i] = data[word + i - offset];
            }
            // The second byte is the high half of the word. Clearing MSI-X enable turns a high
            // byte of 0x80 into 0x00, which gives 0x8000 here and meets the guarded bit. Rewriting
            // the present value gives 0, so a write that leaves the guarded bits as they are is
            // allowed.
            const std::uint32_t changed = static_cast<std::uint32_t>((now[0] ^ after[0]) | (now[1] ^ after[1]) << 8);
            if ((changed & guarded.bits) != 0) return true;
        }
        next = header[1];
    }
    return false;
}

// The counters the driver keeps running totals of, by their place in the answer.
std::uint32_t keptTotal(const StatisticsTotals& totals, std::uint32_t position) {
    // The answer has 32 bits for each counter, so the 64-bit totals are cut to their low half:
    // 0x100000005 is reported as 5.
    const auto low = [](const std::atomic<std::uint64_t>& total) { return static_cast<std::uint32_t>(total.load()); };
    switch (position) {
    case 0: return totals.rxCrcErrors;
    case 1: return totals.rxAlignmentErrors;
    case 2: return totals.rxFragmentErrors;
    case 3: return totals.rxJabberErrors;
    case 4: return totals.rxRuntErrors;
    case 6: return totals.rxDropped;
    case 10: return low(totals.rxUnicastFrames);
    case 11: return low(totals.rxBroadcastFrames);
    case 12: return low(totals.rxMulticastFrames);
    case 22: return totals.rxLpiTransitions;
    case 23: return totals.rxLpiTime;
    case 25: return totals.txExcessiveDeferral;
    case 26: return totals.txCarrierErrors;
    case 28: return totals.txSingleCollisions;
    case 29: return totals.txMultipleCollisions;
    case 30: return totals.txExcessiveCollisions;
    case 31: return totals.txLateCollisions;
    case 35: return low(totals.txUnicastFrames);
    case 36: return low(totals.txBroadcastFrames);
    case 37: return low(totals.txMulticastFrames);
    case 38: return totals.txPauseFrames;
    case 47: return totals.txLpiTransitions;
    case 48: return totals.txLpiTime;
    default: return 0;
    }
}

// Statistics: the raw counter blocks just read, or the running totals of the counters the
// driver keeps (the others 0).
void fillStatistics(PcieAdapter& adapter, std::uint8_t* data) {
    // Starts at zero, which is what the counters the driver does not keep report in the totals
    // mode.
    std::uint32_t counters[LAN_STATS_PCIE_COUNTERS] = {};
    // The update and the copying share one hold of the adapter lock, so the figures in one answer
    // belong together. They are gathered in a local array and moved to the request after the
    // release, which keeps the hold short.
    const kern::Irql irql = adapter.lock.acquire();
    UpdateStatistics(adapter);
    if (adapter.kw.useRawStats == 1) {
        std::copy(adapter.stats.rxSnapshot.begin(), adapter.stats.rxSnapshot.end(), counters);
        // The transmit block follows the receive block directly, so its first counter lands at
        // index kRxCounters.
        std::copy(adapter.stats.txSnapshot.begin(), adapter.stats.txSnapshot.end(), counters + kRxCounters);
    } else {
        // The table decides which positions are filled, and keptTotal supplies the value for each.
        // A counter newly marked as kept also needs a case there, or it is reported as 0.
        for (const LanStatsCounter& counter : kLanStatsCounters) {
            if (counter.kept) counters[counter.pciePosition] = keptTotal(adapter.stats, counter.pciePosition);
        }
    }
    adapter.lock.release(irql);
    std::memcpy(data, counters, sizeof counters);
}

// Administrative link state: down sets the link-down flag, up clears it; the change is indicated.
void setLinkState(PcieAdapter& adapter, Call& call) {
    // Only the first data byte counts: zero asks for link down, any other value for link up.
    const bool down = call.data()[0] == 0;
    const bool isDown = (adapter.flags.load() & flag::kLinkDown) != 0;
    // Asking for the state already in force succeeds at once, without another call to
    // ApplyLinkState. The test and the change are separate steps, so the caller holds
    // linkSequenceMutex around both.
    if (down == isDown) {
        call.request.setStatus(LAN_STATUS_SUCCESS);
        return;
    }
    if (down) {
        adapter.flags.fetch_or(flag::kLinkDown);
    } else {
        adapter.flags.fetch_and(~flag::kLinkDown);
    }
    // The flag has to change first, since ApplyLinkState is given nothing but the adapter and has
    // to find the requested state there.
    call.request.setStatus(ApplyLinkState(adapter) == 0 ? LAN_STATUS_SUCCESS : LAN_STATUS_FAILED);
}

// The adapter dump: the context's bytes at their places, but only the scalar fields named
// here; every other byte (pointers, handles, locks, lists, and whatever is added later) reads 0,
// so that no kernel address leaves the driver.
constexpr std::uint32_t kDumpSize = sizeof(PcieAdapter);

// Decides at compile time what may be dumped as a plain field. Atomics and std::array are peeled
// off layer by layer, so an array of atomic 32-bit integers passes, while a pointer, a handle or a
// structure does not and stops the build.
template <typename T>
struct IsScalarDumpField : std::bool_constant<std::is_arithmetic_v<T> || std::is_enum_v<T>> {};
template <typename T>
struct IsScalarDumpField<std::atomic<T>> : IsScalarDumpField<T> {};
template <typename T, std::size_t N>
struct IsScalarDumpField<std::array<T, N>> : IsScalarDumpField<T> {};

void dumpAdapter(const PcieAdapter& adapter, std::uint8_t* out) {
    const auto* base = reinterpret_cast<const std::uint8_t*>(&adapter);
    // The zero fill comes before any copy, so a field left out of the lists below shows as zeros
    // and not as old buffer contents. The caller has to supply room for the whole of PcieAdapter.
    std::fill_n(out, sizeof adapter, std::uint8_t{0});
    // A field of numbers only; records of numbers go through `copyRecord`.
    const auto copy = [&](const auto&... fields) {
        const auto one = [&](const auto& field) {
            static_assert(IsScalarDumpField<std::remove_cvref_t<decltype(field)>>::value);
            const auto* at = reinterpret_cast<const std::uint8_t*>(&field);
            // The distance from the start of the adapter is also the place in the output, so a
            // field at offset 0x40 lands at out + 0x40. This works only for fields inside this
            // adapter object; a copy or a temporary would give a meaningless distance.
            std::memcpy(out + (at - base), at, sizeof field);
        };
        (one(fields), ...);
    };
    // Records made of numbers alone, checked here by hand: each is named with what it holds.
    const auto copyRecord = [&](const auto& record) {
        // This test is weaker than the one for fields, because a structure with a pointer in it is
        // trivially copyable too. Adding a member to a record passed here therefore calls for a
        // fresh look at what the record holds.
        static_assert(std::is_trivially_copyable_v<std::remove_cvref_t<decltype(record)>>);
        const auto* at = reinterpret_cast<const std::uint8_t*>(&record);
        std::memcpy(out + (at - base), at, sizeof record);
    };
    copy(adapter.index, adapter.references, adapter.dataPathState, adapter.flags, adapter.linkWait);
    copy(adapter.vendorId, adapter.deviceId, adapter.revisionId, adapter.subsystemVendorId,
         adapter.subsystemId, adapter.idRev, adapter.fpgaRev);
    copy(adapter.ioPortStart, adapter.ioPortLength, adapter.registerStart, adapter.registerLength,
         adapter.msixTableStart, adapter.msixTableLength, adapter.pendingBitStart,
         adapter.pendingBitLength, adapter.interruptLevel, adapter.interruptVector,
         adapter.hasLineInterrupt, adapter.hasMessageInterrupt, adapter.activeProcessors,
         adapter.activeProcessorMask);
    copyRecord(adapter.kw);  // keyword values
    copy(adapter.wakePatternSlots, adapter.txFifoSizeCode, adapter.rxFifoSizeCode,
         adapter.rxRefillThreshold, adapter.wakeCapabilities, adapter.configuredTxOffload,
         adapter.configuredRxOffload, adapter.currentTxOffload, adapter.currentRxOffload,
         adapter.testRssKeyPresent);
    copy(adapter.permanentAddress, adapter.currentAddress, adapter.packetFilter, adapter.multicastHash);
    copy(adapter.phyId, adapter.phyModel, adapter.phyRevision, adapter.phyMmd806D,
         adapter.phyAddressInUse, adapter.phyAsleep, adapter.phyLinkResolved1000, adapter.phyPage,
         adapter.linkSpeed, adapter.linkDuplex, adapter.txPause, adapter.rxPause, adapter.eeeInUse,
         adapter.lastMediaState);
    copy(adapter.linkCounter, adapter.resetCounter, adapter.eeeInhibitCountdown,
         adapter.pendingLinkMode, adapter.pendingLinkSeconds, adapter.nvmWordA, adapter.nvmWordB);
    copy(adapter.wakeFilterCount, adapter.wakeFilterRegisters, adapter.wakePatternMasks,
         adapter.powerTransition, adapter.wakeStorageSize, adapter.wakePacketSize);
    copyRecord(adapter.supportedPm);  // an object header and four words
    copy(adapter.offloadConfiguration, adapter.rssFlags, adapter.macFilterMask,
         adapter.macFilterCount, adapter.priorityFilterMask, adapter.priorityFilterCount);
    copyRecord(adapter.hardwareOffload);  // offload words
    copyRecord(adapter.currentOffload);
    copyRecord(adapter.hardwareReceiveFilters);  // an object header and words
    copyRecord(adapter.currentReceiveFilters);
    copyRecord(adapter.filters);  // register values and queue numbers
    copy(adapter.supportedOidList, adapter.supportedOidsLength, adapter.currentLookahead);
    copy(adapter.txQueueCount, adapter.rxQueueCount, adapter.rxChannelMask, adapter.sgListSize,
         adapter.dmaAlignment, adapter.descriptorStride);
    copy(adapter.messageInterrupts, adapter.messageInfoSize, adapter.messageCount,
         adapter.messageArraysSize, adapter.vectorsInUse, adapter.vectorsAssigned,
         adapter.defaultMessage, adapter.defaultVector);
    // Only the three state fields of each work item are copied, so whatever else the record
    // contains stays zero in the dump.
    for (const WorkItemRecord* work : {&adapter.resetWork, &adapter.linkWatchdogWork}) {
        copy(work->busy, work->queued, work->completed);
    }
    copy(adapter.stats.rxSnapshot, adapter.stats.txSnapshot, adapter.stats.rxUnicastFrames,
         adapter.stats.rxBroadcastFrames, adapter.stats.rxMulticastFrames,
         adapter.stats.rxUnicastBytes, adapter.stats.rxBroadcastBytes,
         adapter.stats.rxMulticastBytes, adapter.stats.rxGoodFrames,
         adapter.stats.txUnicastFrames, adapter.stats.txBroadcastFrames,
         adapter.stats.txMulticastFrames, adapter.stats.txUnicastBytes,
         adapter.stats.txBroadcastBytes, adapter.stats.txMulticastBytes,
         adapter.stats.txGoodFrames, adapter.stats.rxBytes, adapter.stats.txBytes);
    copy(adapter.stats.rxCrcErrors, adapter.stats.rxAlignmentErrors, adapter.stats.rxFragmentErrors,
         adapter.stats.rxJabberErrors, adapter.stats.rxRuntErrors, adapter.stats.rxDropped,
         adapter.stats.rxLpiTransitions, adapter.stats.rxLpiTime, adapter.stats.txExcessiveDeferral,
         adapter.stats.txCarrierErrors, adapter.stats.txSingleCollisions,
         adapter.stats.txMultipleCollisions, adapter.stats.txExcessiveCollisions,
         adapter.stats.txLateCollisions, adapter.stats.txPauseFrames, adapter.stats.txLpiTransitions,
         adapter.stats.txLpiTime, adapter.stats.dataTxBytes, adapter.stats.dataRxBytes);
    copy(adapter.savedMsixTable, adapter.configSpace);
}

// The OTP commands carry the routine's failure detail in their first data bytes.
void otpDetail(Call& call, std::int32_t detail) {
    // The data area reaches as far as the longer of the two lengths, so a write command with
    // little output room can still carry the detail. With 2 bytes of room after the header, only
    // the first 2 bytes of the detail are stored.
    const std::uint32_t room = std::max(call.in, call.out);
    if (room > kHeader) std::memcpy(call.data(), &detail, std::min<std::uint32_t>(4, room - kHeader));
}

// Runs one command that has already been admitted and whose lengths have been checked. The status
// is LAN_STATUS_FAILED on entry, so a case that just breaks reports failure and only success or a
// more specific error has to be set.
void carryOut(PcieAdapter& adapter, Call& call) {
    LanIoctlRequest& request = call.request;
    std::uint8_t* data = call.data();
    const std::uint32_t command = request.command;
    const std::uint16_t offset = request.offset();
    const std::uint16_t length = request.length();
    const std::uint32_t argument = request.argument;
    // A nonzero result leaves the status as process preset it.
    const auto succeed = [&](int result) {
        if (result == 0) request.setStatus(LAN_STATUS_SUCCESS);
    };
    std::int32_t detail = 0;
    switch (command) {
    case LAN_CMD_NOP: request.setStatus(LAN_STATUS_SUCCESS); break;
    case LAN_CMD_EEPROM_READ_BYTE:
        succeed(ReadEepromByte(adapter, offset, &data[0]));
        // Marks the data as part of the answer; without it process would wipe the byte just read.
        call.answered = true;
        break;
    case LAN_CMD_EEPROM_WRITE_BYTE: succeed(WriteEepromByte(adapter, offset, data[0])); break;
    case LAN_CMD_EEPROM_READ_BLOCK:
        succeed(ReadEepromBlock(adapter, offset, length, data));
        call.answerData(kHeader + length);
        break;
    case LAN_CMD_EEPROM_WRITE_BLOCK: succeed(WriteEepromBlock(adapter, offset, length, data)); break;
    case LAN_CMD_EEPROM_COMMAND: succeed(IssueEepromCommand(adapter, argument)); break;
    case LAN_CMD_EEPROM_RELOAD: succeed(ReloadEeprom(adapter)); break;
    case LAN_CMD_DRIVER_VERSION:
        for (int i = 0; i < 4; ++i) writeU32(data + 4 * i, kDriverVersion[i]);
        request.setStatus(LAN_STATUS_SUCCESS);
        call.answerData(kHeader + sizeof(LanDriverVersion));
        break;
    case LAN_CMD_REG_READ: {
        // Unaligned offsets and those at or past 0x2000 end as a plain failure: 0x1FFC is read,
        // 0x1FFE and 0x2000 are not.
        if (argument % 4 != 0 || argument >= kRegisterWindow) break;
        std::uint32_t value = 0;
        ReadMacRegister(adapter, argument, &value);
        writeU32(data, value);
        request.setStatus(LAN_STATUS_SUCCESS);
        call.answerData(kHeader + 4);
        break;
    }
    case LAN_CMD_REG_WRITE:
        if (argument % 4 != 0 || argument >= kRegisterWindow) break;
        // A new value in one of these registers would make the controller write descriptors or
        // head positions to some other memory, so the write is turned down with a status of its
        // own.
        if (isDmaAddressRegister(argument)) {
            request.setStatus(LAN_STATUS_NOT_ALLOWED);
            break;
        }
        WriteMacRegister(adapter, argument, readU32(data));
        request.setStatus(LAN_STATUS_SUCCESS);
        break;
    case LAN_CMD_PHY_READ: {
        // The width of the value depends on the register named in the argument. Since value starts
        // at zero, a failed read sends back whatever the routine left there, never stack contents.
        const std::uint32_t size = lan_phy_value_size(argument);
        std::uint32_t value = 0;
        succeed(ReadPhyRegister(adapter, argument, &value));
        std::memcpy(data, &value, size);
        call.answerData(kHeader + size);
        break;
    }
    case LAN_CMD_PHY_WRITE: {
        // Zeroed first because a narrow register fills only the low bytes; the upper ones would
        // otherwise be undefined.
        std::uint32_t value = 0;
        std::memcpy(&value, data, lan_phy_value_size(argument));
        succeed(WritePhyRegister(adapter, argument, value));
        break;
    }
    case LAN_CMD_STATISTICS:
        fillStatistics(adapter, data);
        request.setStatus(LAN_STATUS_SUCCESS);
        call.answerData(kHeader + 4 * LAN_STATS_PCIE_COUNTERS);
        break;
    case LAN_CMD_ADAPTER_DUMP: {
        const std::uint32_t size = kDumpSize;
        // lengthsMet lets the dump through without a size check, so the room is tested here: the
        // header, a 4-byte size and the whole adapter context. The context starts after the size
        // word, at data + 4.
        if (call.out < kHeader + 4 + size) {
            data[0] = static_cast<std::uint8_t>(kHeader);
            request.setStatus(LAN_STATUS_BUFFER_TOO_SMALL);
            call.answerData(kMinAnswer);
            break;
        }
        writeU32(data, size);
        dumpAdapter(adapter, data + 4);
        request.setStatus(LAN_STATUS_SUCCESS);
        call.answerData(kHeader + 4 + size);
        break;
    }
    case LAN_CMD_ADAPTER_FLAGS:
        writeU32(data, adapter.flags.load());
        request.setStatus(LAN_STATUS_SUCCESS);
        call.answerData(kHeader + 4);
        break;
    case LAN_CMD_SET_LINK_MODE: {
        const std::uint32_t mode = readU32(data);
        if (mode < LAN_LINK_10_HALF || mode > LAN_LINK_1000_FULL) break;
        // The mutex keeps mode changes, link state changes and cable tests from overlapping, as
        // each of them works on the same link.
        adapter.linkSequenceMutex.acquire();
        const int result = SetLinkMode(adapter, mode);
        adapter.linkSequenceMutex.release();
        if (result != 0) break;
        // The first byte is 1 only if a 10 Mbit/s mode was set while phyLinkResolved1000 is
        // nonzero; for the 100 and 1000 modes it is 0.
        data[0] = (mode == LAN_LINK_10_HALF || mode == LAN_LINK_10_FULL) && adapter.phyLinkResolved1000 ? 1 : 0;
        request.setStatus(LAN_STATUS_SUCCESS);
        call.answered = true;
        break;
    }
    case LAN_CMD_LOCATION:
    case LAN_CMD_DRIVER_KEY:
    case LAN_CMD_PDO_NAME:
    case LAN_CMD_ADDRESS: lan_driver::answerDeviceProperty(adapter.physicalDevice, call); break;
    case LAN_CMD_OTP_READ_BYTE:
        succeed(ReadOtpByte(adapter, offset, &data[0], &detail));
        call.answered = true;
        // A nonzero detail overwrites the byte that was read, as both use the start of the data
        // area.
        if (detail != 0) otpDetail(call, detail);
        break;
    case LAN_CMD_OTP_WRITE_BYTE:
        succeed(WriteOtpByte(adapter, offset, data[0], &detail));
        // Written only on failure, so after a success the data area keeps what the command left in
        // it.
        if (request.status() != LAN_STATUS_SUCCESS) otpDetail(call, detail);
        break;
    case LAN_CMD_OTP_READ_BLOCK:
        succeed(ReadOtpBlock(adapter, offset, length, data, &detail));
        call.answerData(kHeader + length);
        if (request.status() != LAN_STATUS_SUCCESS) otpDetail(call, detail);
        break;
    case LAN_CMD_OTP_WRITE_BLOCK:
        succeed(WriteOtpBlock(adapter, offset, length, data, &detail));
        if (request.status() != LAN_STATUS_SUCCESS) otpDetail(call, detail);
        break;
    case LAN_CMD_OTP_COMMAND: succeed(IssueOtpCommand(adapter, argument, &detail)); break;
    case LAN_CMD_SET_LINK_STATE:
        // The link state is taken from a data byte, so a request too short to carry one ends as a
        // failure before the mutex is taken.
        if (call.in < kMinAnswer) break;
        adapter.linkSequenceMutex.acquire();
        setLinkState(adapter, call);
        adapter.linkSequenceMutex.release();
        break;
    case LAN_CMD_CABLE_TEST: {
        adapter.linkSequenceMutex.acquire();
        // Evaluated with the mutex held, so that no mode change through this device can begin
        // between this test and the start of the cable test. A pending link mode, a link wait or
        // an initialisation in progress counts as busy.
        const bool busy = adapter.pendingLinkMode != 0 || adapter.linkWait.load() != LinkWait::None ||
                          adapter.anyFlag(flag::kInitialising);
        lan_driver::runCableTest(adapter, call, busy, flag::kCableTestRunning, flag::kLinkDown);
        adapter.linkSequenceMutex.release();
        break;
    }
    case LAN_CMD_BUS_READ:
        // The answer length is set before the checks, so a refused or short read also returns the
        // full length. clearAnswer has zeroed those bytes beforehand.
        call.answerData(kHeader + length);
        // The sum is taken in 32 bits and cannot wrap. Offset 0xFFC with length 8 gives 4100, past
        // the 4096 bytes of configuration space, and fails.
        if (static_cast<std::uint32_t>(offset) + length > kConfigSpace) break;
        // A partial transfer counts as failure, and so does a length of zero, although the counts
        // would match.
        if (ReadPciConfig(adapter, offset, length, data) == length && length != 0) {
            request.setStatus(LAN_STATUS_SUCCESS);
        }
        break;
    case LAN_CMD_BUS_WRITE:
        if (static_cast<std::uint32_t>(offset) + length > kConfigSpace) break;
        // The fixed ranges are tested first because that needs no device access; only then is the
        // capability list read. The bounds check above must come before both, as they rely on a
        // range that lies within configuration space.
        if (touchesSystemConfig(offset, length) || changesDriverConfig(adapter, offset, length, data)) {
            request.setStatus(LAN_STATUS_NOT_ALLOWED);
            break;
        }
        if (WritePciConfig(adapter, offset, length, data) == length && length != 0) {
            request.setStatus(LAN_STATUS_SUCCESS);
        }
        break;
    case LAN_CMD_PHY_INDIRECT_READ: {
        std::uint16_t value = 0;
        succeed(ReadPhyIndirectRegister(adapter, offset, &value));
        std::memcpy(data, &value, sizeof value);
        call.answerData(kHeader + 2);
        break;
    }
    case LAN_CMD_PHY_INDIRECT_WRITE: {
        std::uint16_t value = 0;
        std::memcpy(&value, data, sizeof value);
        succeed(WritePhyIndirectRegister(adapter, offset, value));
        break;
    }
    default: break;
    }
}

}  // namespace

void AddControlAdapter(PcieAdapter& adapter) {
    ControlState& state = control();
    const kern::Irql irql = driverState().controlLock.acquire();
    state.slots.add(adapter);
    // The first adapter becomes the default and later ones leave it alone, unless the default has
    // been removed in the meantime.
    if (!state.defaultAdapter) state.defaultAdapter = &adapter;
    driverState().controlLock.release(irql);
}

void RemoveControlAdapter(PcieAdapter& adapter) {
    ControlState& state = control();
    const kern::Irql irql = driverState().controlLock.acquire();
    state.slots.remove(adapter);
    // No successor is picked from the slots; the place stays empty until another adapter is added.
    if (state.defaultAdapter == &adapter) state.defaultAdapter = nullptr;
    driverState().controlLock.release(irql);
}


// ---- registration

ndis::NdisStatus RegisterControlDevice(PcieAdapter& adapter) {
    ControlState& state = control();
    const lan_driver::RegistrationGate::Hold hold(state.gate);
    // Counted before anything can fail, and DeregisterControlDevice decrements without a
    // condition, so the two calls have to be paired even after a failed registration.
    ++state.adapterCount;
    ndis::NdisStatus result = ndis::status::kSuccess;
    if (!state.registered) {
        if (!driverState().driverHandle) return nt::kUnsuccessful;
        static const lan_driver::DispatchTable table = lan_driver::controlDispatchTable(ControlDeviceDispatch);
        {
            const kern::Irql irql = driverState().controlLock.acquire();
            // Set before the device is created, because a request may arrive as soon as it exists.
            // AddControlAdapter below then finds the default filled and just gives this adapter
            // its slot.
            state.defaultAdapter = &adapter;
            driverState().controlLock.release(irql);
        }
        result = lan_driver::createControlDevice(driverState().driverHandle, LAN_QE1677_DEVICE_NAME,
                                                 LAN_QE1677_LINK_NAME, table, &state.device, &state.deviceHandle);
        if (result != ndis::status::kSuccess) return result;
        state.registered = true;
        adapter.flags.fetch_or(flag::kControlDeviceOwner);
    }
    AddControlAdapter(adapter);
    return result;
}

ndis::NdisStatus DeregisterControlDevice(PcieAdapter& adapter) {
    ControlState& state = control();
    const lan_driver::RegistrationGate::Hold hold(state.gate);
    --state.adapterCount;
    if (!state.registered) return ndis::status::kSuccess;
    // Other adapters still use the device, so this one merely leaves the table and the device
    // stays, even if this adapter was the one that created it.
    if (state.adapterCount != 0) {
        RemoveControlAdapter(adapter);
        return ndis::status::kSuccess;
    }
    // Gives a command still running on the last adapter time to finish before the device goes.
    // There are at most 99 sleeps of 10,000 microseconds, just under one second.
    for (int poll = 1; poll < 100 && (adapter.flags.load() & flag::kControlCommandRunning); ++poll) SleepMicroseconds(10000);
    // The device is withdrawn before its pointers and the slot table are cleared, the reverse of
    // the order in which registration set them up.
    if (state.deviceHandle) ndis::deregisterDeviceEx(state.deviceHandle);
    state.deviceHandle = nullptr;
    state.device = nullptr;
    {
        const kern::Irql irql = driverState().controlLock.acquire();
        state.defaultAdapter = nullptr;
        state.slots.clear();
        driverState().controlLock.release(irql);
    }
    state.registered = false;
    // Reached only by the last adapter to leave, which need not be the one that carries the flag;
    // clearing it is then without effect.
    adapter.flags.fetch_and(~flag::kControlDeviceOwner);
    return ndis::status::kSuccess;
}

// ---- requests

namespace {

// Answered means that the reply is complete and no adapter is needed. Slot takes the adapter from
// the request's slot number, and Default ignores that number.
enum class Route { Answered, Slot, Default };

// The checks made before any adapter is chosen: the version, the adapter mask, the slot.
Route validate(Call& call, NtStatus& status) {
    LanIoctlRequest& request = call.request;
    if (request.version >= LAN_IOCTL_VERSION_REFUSED) {
        request.setStatus(LAN_STATUS_BAD_VERSION);
        // The refused version is replaced in the request by the one this driver speaks.
        request.version = LAN_IOCTL_VERSION;
        status = nt::kUnsuccessful;
        return Route::Answered;
    }
    // Any other version below the refused range is taken as one without slots and goes to the
    // default adapter. The adapter mask command is therefore answered here only for the two
    // versions that know slots.
    if (request.version != LAN_IOCTL_VERSION_2_0 && request.version != LAN_IOCTL_VERSION) return Route::Default;
    if (request.command == LAN_CMD_ADAPTER_MASK) {
        if (call.out < kHeader + 4 * LAN_SLOT_MASKS) {
            request.setStatus(LAN_STATUS_FAILED);
            call.information = kMinAnswer;
            status = nt::kUnsuccessful;
            return Route::Answered;
        }
        ControlState& state = control();
        const kern::Irql irql = driverState().controlLock.acquire();
        // All mask words are copied under one hold of the lock, so an adapter arriving or leaving
        // cannot show in just part of them.
        std::memcpy(request.data, state.slots.masks().data(), sizeof state.slots.masks());
        driverState().controlLock.release(irql);
        call.answer(LAN_STATUS_SUCCESS, kHeader + 4 * LAN_SLOT_MASKS);
        status = nt::kSuccess;
        return Route::Answered;
    }
    return Route::Slot;
}

// The adapter a request goes to, referenced, or null when there is none or it is halting or
// gone. Lookup, test and reference are one step under the control lock, under which halt marks
// the adapter halting: a halt that has begun is seen, and one that begins later waits for the
// reference.
PcieAdapter* referenceAdapter(Route route, std::uint32_t slot) {
    ControlState& state = control();
    const kern::Irql irql = driverState().controlLock.acquire();
    PcieAdapter* adapter = route == Route::Default ? state.defaultAdapter : state.slots.at(slot);
    if (adapter && adapter->anyFlag(flag::kGone)) adapter = nullptr;
    // The reference has to be taken before the lock is released, or the adapter could go away in
    // between. ControlDeviceDispatch gives it back once the command is done.
    if (adapter) ReferenceAdapter(*adapter);
    driverState().controlLock.release(irql);
    return adapter;
}

// More than a test: a false result means that this call has claimed kControlCommandRunning for the
// caller.
bool busy(PcieAdapter& adapter) {
    if (adapter.anyFlag(flag::kNotReady)) return true;
    // These checks come before the claim, so refusing a missing chip or a pending reset leaves no
    // running flag behind.
    if (!IdentifyChip(adapter) || (adapter.flags.load() & flag::kResetNeeded)) return true;
    const kern::Irql irql = adapter.lock.acquire();
    // Setting the bit and reading its old value are one atomic step. Of two requests arriving
    // together, the first sees 0 and goes ahead, the second sees the bit set and is told busy.
    const bool running = (adapter.flags.fetch_or(flag::kControlCommandRunning) & flag::kControlCommandRunning) != 0;
    adapter.lock.release(irql);
    return running;
}

// The length rules of the table; the dump and the device properties are checked against their
// own sizes when they are known, and the link mode needs its u32.
bool lengthsMet(const Call& call) {
    const LanIoctlRequest& request = call.request;
    // The command indexes the table directly, so it must be below LAN_CMD_COUNT by the time this
    // runs.
    const LanCommandRule& rule = kLanCommandRules[request.command];
    if (rule.pcieRule == LanLengthRule::OutputDump || rule.pcieRule == LanLengthRule::OutputProperty) return true;
    if (!lan_length_rule_met(rule.pcieRule, rule.pcieSize, call.in, call.out, request)) return false;
    return request.command != LAN_CMD_SET_LINK_MODE || call.in >= kHeader + 4;
}

// Zeroes what the answer of `command` may carry before the command fills it, so that bytes it
// does not write (a failed block read, a short value) go back as zeros.
void clearAnswer(Call& call) {
    const LanIoctlRequest& request = call.request;
    std::uint32_t end = kMinAnswer;
    switch (request.command) {
    case LAN_CMD_EEPROM_READ_BLOCK:
    case LAN_CMD_OTP_READ_BLOCK:
    case LAN_CMD_BUS_READ: end = kHeader + request.length(); break;
    case LAN_CMD_DRIVER_VERSION:
    case LAN_CMD_STATISTICS:
    case LAN_CMD_REG_READ:
    case LAN_CMD_PHY_READ:
    case LAN_CMD_ADAPTER_FLAGS:
    case LAN_CMD_CABLE_TEST:
    case LAN_CMD_PHY_INDIRECT_READ:
    case LAN_CMD_LOCATION:
    case LAN_CMD_DRIVER_KEY:
    case LAN_CMD_PDO_NAME:
    case LAN_CMD_ADDRESS:
    case LAN_CMD_ADAPTER_DUMP: end = call.out; break;
    case LAN_CMD_EEPROM_READ_BYTE:
    case LAN_CMD_OTP_READ_BYTE: end = kMinAnswer; break;
    // Commands not listed keep their data untouched, because it may be input they have yet to
    // read, such as the bytes of a block write or the requested link mode.
    default: return;
    }
    // The length in the request comes from the caller, so it is cut to the real output room. The
    // test below keeps the unsigned subtraction from wrapping when there is no room past the
    // header.
    end = std::min(end, call.out);
    if (end > kHeader) std::memset(call.request.data, 0, end - kHeader);
}

NtStatus process(PcieAdapter& adapter, Call& call) {
    // Failure with the shortest answer is the starting point, so each early return further on
    // leaves a complete reply.
    call.answer(LAN_STATUS_FAILED, kMinAnswer);
    // The handle's write access was checked by the dispatcher, before any adapter was chosen.
    lan_driver::admitCommand(adapter, call, flag::kControlCommandRunning, [&] { return busy(adapter); }, [&] {
        // The order matters: lengths are checked before any data is touched, and the answer area
        // is cleared before carryOut fills it. A request that fails the length check keeps the
        // preset failure.
        if (!lengthsMet(call)) return;
        clearAnswer(call);
        carryOut(adapter, call);
    });
    // A status-only answer carries no byte of the command's own.
    if (!call.answered && call.information > kHeader) {
        // Without this, data bytes sent in with the request would go back as if they were a
        // result.
        std::memset(call.request.data, 0, std::min(call.information, call.out) - kHeader);
    }
    // The request was handled even if the command failed; the caller learns of that from the
    // status field, which travels back because the IRP itself succeeds.
    return nt::kSuccess;
}

bool isWriteCommand(const LanIoctlRequest& request) {
    // The range test comes first and guards the table index; an unknown command counts as not
    // writing and is dealt with further on.
    return request.command < LAN_CMD_COUNT && kLanCommandRules[request.command].write;
}

}  // namespace

NtStatus ControlDeviceDispatch(kern::DeviceObject&, kern::Irp& irp) {
    const lan_driver::ControlIrp carried = lan_driver::controlRequest(irp);
    if (!carried.request) return completeControl(irp, carried.status, 0);
    LanIoctlRequest& request = *carried.request;
    const std::uint32_t out = carried.out;
    const kern::IoStackLocation& location = irp.currentStackLocation();
    Call call{request, carried.in, out};

    NtStatus status = nt::kSuccess;
    const Route route = validate(call, status);
    // A failed request completes with zero bytes of information, even where validate has set a
    // length.
    if (route == Route::Answered) return completeControl(irp, status, kern::ntSuccess(status) ? call.information : 0);
    // A handle opened without write access may read, never change, the device.
    if (isWriteCommand(request) && location.fileObject &&
        !(location.fileObject->grantedAccess() & kern::kFileWriteAccess)) {
        return completeControl(irp, nt::kAccessDenied, 0);
    }
    PcieAdapter* adapter = referenceAdapter(route, request.slot);
    if (!adapter) {
        // Only a request that named a slot is told that its adapter is bad; on the default route
        // the status field is left as it came.
        if (route == Route::Slot) request.setStatus(LAN_STATUS_BAD_ADAPTER);
        return completeControl(irp, nt::kUnsuccessful, 0);
    }
    status = process(*adapter, call);
    // The adapter may go away once the reference is dropped, so the lines after this use the call
    // and the IRP alone.
    DereferenceAdapter(*adapter);
    // A failure recorded in the call takes precedence over the result of process and returns no
    // data.
    if (!kern::ntSuccess(call.failure)) return completeControl(irp, call.failure, 0);
    // The reported length never exceeds the caller's output buffer, even when a command announced
    // a longer answer.
    return completeControl(irp, status, std::min(call.information, out));
}

}  // namespace qe1677
