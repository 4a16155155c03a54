#include "sim/pcie/PcieController.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "sim/Frame.h"
#include "sim/State.h"
#include "sim/pcie/PcieRegisters.h"
#include "sim/pcie/PcieSteering.h"
#include "sim/pcie/PcieWake.h"
#include "sim/phy/SharedPageBlock.h"
#include "sim/usb/OtpMemory.h"

namespace sim {

const RegisterRow* registerRow(std::uint32_t offset) {
    auto it = std::ranges::find(kRegisterRows, offset, &RegisterRow::offset);
    return it == std::end(kRegisterRows) ? nullptr : &*it;
}

namespace {

constexpr std::uint32_t kRegisterWords = kRegisterBarSize / 4;
constexpr std::uint32_t kMsixEntryWords = 4;
constexpr std::uint32_t kMsixVectorControlMasked = 1;
constexpr std::uint32_t kVlanWords = 128;
constexpr std::uint32_t kPortWords = kVlanWords + 16;  // then the 16 multicast hash words
constexpr std::uint32_t kRxChannels = 4;

// Configuration space: the bits software may write, per dword (everything else is read-only),
// and those a 1 clears.
struct ConfigRow {
    std::uint32_t offset;
    std::uint32_t writable;
    std::uint32_t writeOneToClear = 0;
};

constexpr std::uint32_t kCommandMemorySpace = 1u << 1;
constexpr std::uint32_t kCommandInterruptDisable = 1u << 10;
constexpr std::uint32_t kStatusInterrupt = 1u << (16 + 3);
constexpr std::uint32_t kMsixEnable = 1u << 31;         // in the capability's first dword
constexpr std::uint32_t kMsixFunctionMask = 1u << 30;
constexpr std::uint32_t kPmcsrPowerState = 0x3;
constexpr std::uint32_t kPmcsrNoSoftReset = 1u << 3;
constexpr std::uint32_t kPmcsrPmeEnable = 1u << 8;
constexpr std::uint32_t kPmcsrPmeStatus = 1u << 15;
constexpr std::uint32_t kPhyWakeArmed = 1u << 2;       // 0x014
constexpr std::uint32_t kLinkChangeWake = 1u << 17;    // 0x144
constexpr std::uint32_t kWakeFrameKept = 1u << 7;      // 0x144; the frame's channel in bits 6:5
constexpr std::uint32_t kWakeStatusRewritten = 0x7F;   // 0x144 bits a frame wake writes anew
constexpr std::uint32_t kKeepWakeFrame = 1u << 8;      // 0x140
constexpr std::uint32_t kRxWakeFrame = 1u << 19;       // receive status: the kept wake frame
// The wake block: the registers that live on auxiliary power and keep their values when main
// power goes in D3.
struct WakeBlockRange {
    std::uint32_t first, last;
};
constexpr WakeBlockRange kWakeBlock[] = {{0x014, 0x014}, {0x140, 0x3FC}, {0x600, 0x6FC}};

constexpr ConfigRow kConfigRows[] = {
    {0x04, 0x00000546, 0xF9000000},             // command; status error bits
    {0x0C, 0x0000FFFF},                         // cache line size, latency timer
    {0x10, ~(kRegisterBarSize - 1)},            // BAR0 (64-bit with BAR1)
    {0x14, ~0u},
    {0x18, ~(kMsixBarSize - 1)},                // BAR2: MSI-X table
    {0x1C, ~0u},
    {0x20, ~(kMsixBarSize - 1)},                // BAR4: pending bits
    {0x24, ~0u},
    {0x3C, 0x000000FF},                         // interrupt line
    {kPmCapability + 4, kPmcsrPowerState | kPmcsrPmeEnable, kPmcsrPmeStatus},
    {kMsixCapability, kMsixEnable | kMsixFunctionMask},
    {kPcieCapability + 8, 0x0000FFFF, 0x000F0000},  // device control; device status
    {kPcieCapability + 0x10, 0x000001CB},           // link control
    {kPcieCapability + 0x28, 0x0000FFFF},           // device control 2
};

const ConfigRow* configRow(std::uint32_t dword) {
    auto it = std::ranges::find(kConfigRows, dword, &ConfigRow::offset);
    return it == std::end(kConfigRows) ? nullptr : &*it;
}

std::uint32_t readLe32(const std::uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void writeLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The device's lock, which knows whether the calling thread holds it: what the sink is told waits
// for the outermost holder to let go, whichever path (an access, a clock event, the PHY's watcher)
// raised it.
class DeviceLock {
public:
    void lock() {
        mutex_.lock();
        if (depth_++ == 0) owner_ = std::this_thread::get_id();
    }
    void unlock() {
        if (--depth_ == 0) owner_ = std::thread::id();
        mutex_.unlock();
    }
    bool heldHere() const { return owner_ == std::this_thread::get_id(); }

private:
    std::recursive_mutex mutex_;
    int depth_ = 0;
    std::atomic<std::thread::id> owner_;
};

// Statistics counters, by index into the receive (0x1200) and transmit (0x1280) blocks: where
// a good frame's bytes and count go by its destination (unicast, broadcast, multicast), its first
// size bucket (64 bytes; then 65-127, ... 1024-1518, longer) and the total of good frames.
struct CounterBlock {
    std::uint32_t base;
    unsigned bytes, frames, buckets, total;
};
constexpr CounterBlock kReceiveCounters{0x1200, 7, 10, 14, 21};
constexpr CounterBlock kTransmitCounters{0x1280, 8, 11, 15, 22};
constexpr std::size_t kBucketTops[] = {64, 127, 255, 511, 1023, 1518};

// The descriptor engine's channels: transmit channel 0 and receive channels 0-3, each with its
// bits in the shared registers.
struct DmaChannel {
    bool transmit;
    unsigned n;
    std::uint32_t block() const { return transmit ? reg::kTxChannelBase : reg::kRxChannelBase + 0x40 * n; }
    std::uint32_t enableBit() const { return transmit ? 0x100000u : 0x10u << n; }
    std::uint32_t disableBit() const { return transmit ? 0x10000u : 0x1u << n; }
    std::uint32_t drainBit() const { return transmit ? 0x1000000u : 0x100u << n; }
    std::uint32_t idleBit() const { return transmit ? 0x100u : 0x1000u << n; }
    std::uint32_t interruptBit() const { return transmit ? 0x1u : 0x10000u << n; }  // in 0xC10
    std::uint32_t command() const { return transmit ? reg::kTxDmaCommand : reg::kRxDmaCommand; }
    std::uint32_t startBit() const { return 0x10000000u << n; }
    std::uint32_t stoppedBit() const { return transmit ? 0x1u : 0x10u << n; }  // in 0x0A0
    // Error status bits: a descriptor the engine cannot take, a refused DMA access.
    std::uint32_t descriptorError() const { return transmit ? 0x01u : 0x20u; }
    std::uint32_t busError() const { return transmit ? 0x02u : 0x40u; }
    // Its field in the vector maps (0x7A4 / 0x7A0) and moderation maps (0x7B4 / 0x7B0).
    unsigned field() const { return 4 * n; }
};
constexpr DmaChannel kTxChannel{true, 0};
constexpr DmaChannel kRxChannelList[] = {{false, 0}, {false, 1}, {false, 2}, {false, 3}};

// Transmit descriptor word 0.
constexpr std::uint32_t kTxFirst = 1u << 29;
constexpr std::uint32_t kTxExtension = 1u << 30;
constexpr std::uint32_t kTxLast = 1u << 28;
constexpr std::uint32_t kTxLargeSend = 1u << 27;
constexpr std::uint32_t kTxIpChecksum = 1u << 21;
constexpr std::uint32_t kTxTransportChecksum = 1u << 20;
constexpr std::uint32_t kTxVlanInsert = 3u << 18;
// Receive descriptor word 0 and the status word.
constexpr std::uint32_t kRxOwned = 1u << 15;
constexpr std::uint32_t kRxFirst = 1u << 31;
constexpr std::uint32_t kRxLast = 1u << 30;
constexpr std::uint32_t kRxNoChecksumResult = 1u << 0;
constexpr std::uint32_t kRxError = 1u << 8;
constexpr std::uint32_t kRxTagRemoved = 1u << 9;
constexpr std::uint32_t kRxMulticast = 1u << 10;
constexpr std::uint32_t kRxBroadcast = 1u << 11;
constexpr std::uint32_t kRxIpv6 = 1u << 15;
constexpr std::uint32_t kRxTransportChecksumError = 1u << 16;
constexpr std::uint32_t kRxIpChecksumError = 1u << 17;
// 0x508 receive filter control.
constexpr std::uint32_t kFilterStation = 0x2;
constexpr std::uint32_t kFilterMulticastHash = 0x8;
constexpr std::uint32_t kFilterVlan = 0x60;
constexpr std::uint32_t kFilterStripTag = 0x80;
constexpr std::uint32_t kFilterAllUnicast = 0x100;
constexpr std::uint32_t kFilterAllMulticast = 0x200;
constexpr std::uint32_t kFilterBroadcast = 0x400;
constexpr std::uint32_t kFilterIpChecksum = 0x800;
constexpr std::uint32_t kFilterTransportChecksum = 0x1000;
constexpr unsigned kAddressFilters = 33;
constexpr std::uint32_t kAddressValid = 1u << 31;
constexpr std::uint32_t kAddressSource = 1u << 30;
// 0x104: frame size extension for tagged frames, the maximum size field.
constexpr std::uint32_t kRxSizeExtension = 1u << 2;
constexpr std::uint32_t kModerationRestart = 1u << 17;
constexpr std::uint32_t kChannelClearsOnMessage = 1u << 3;  // a channel's tenth register
// Receive statistics counters.
constexpr std::uint32_t kRxCrcErrors = 0x1200;
constexpr std::uint32_t kRxJabbers = 0x120C;
constexpr std::uint32_t kRxRunts = 0x1210;
constexpr std::uint32_t kRxTooLong = 0x1214;
constexpr std::uint32_t kRxDropped = 0x1218;
constexpr std::size_t kMinWireFrame = 64;  // with FCS

struct Descriptor {
    std::uint32_t w[4];
};

// A frame the MAC took, waiting for its receive channel's DMA: its bytes with the FCS as it came.
struct ReceivedFrame {
    unsigned channel;
    std::vector<std::uint8_t> bytes;
    std::uint32_t status;
    std::uint16_t tci;
    std::uint32_t hash = 0;  // the RSS hash (descriptor word 3)
};

Nanos dmaTime(std::size_t bytes) { return kDmaLatency + static_cast<Nanos>(bytes) * kDmaByteTime; }

// A fault planned for the next `remaining` operations of its kind (negative: until cleared).
struct Planned {
    int remaining = 0;
    bool take() {
        if (remaining == 0) return false;
        if (remaining > 0) --remaining;
        return true;
    }
};

}  // namespace

// The controller's state and what it does: kept apart from the public class so the behaviour
// reads top down.
struct PcieController::State {
    explicit State(const PcieSpec& spec) : spec(spec) {}

    const PcieSpec& spec;
    DeviceLock mutex;
    std::array<std::uint8_t, kConfigSpaceSize> config{};
    std::array<std::uint32_t, kRegisterWords> regs{};
    std::array<std::uint32_t, kMsixBarSize / 4> msix{};
    std::uint32_t pendingBits = 0;
    std::array<std::uint32_t, kPortWords> port{};
    std::map<std::uint16_t, std::uint16_t> indirect;
    SharedPageBlock fpgaBlock;  // an FPGA platform's, at management address 16

    // Hidden words behind the set/clear pairs, by the set register's offset.
    std::map<std::uint32_t, std::uint32_t> pairs;

    std::vector<std::uint8_t> eeprom;  // empty: none fitted
    std::function<bool(std::span<const std::uint8_t>)> persistEeprom;
    bool eepromWriteEnabled = false;
    std::unique_ptr<OtpMemory> otp;

    bool resetting = false;
    std::uint8_t firedVectors = 0;  // vectors that signalled and whose cause still stands
    bool line = false;
    bool pmeSent = false;  // the PME message for the PME status now set has gone out
    bool gone = false;

    std::map<PcieFault, Planned> faults;
    Planned shortConfigReads;
    std::size_t shortConfigBytes = 0;

    PcieInterruptSink sink;
    DmaPort dma;  // host memory, for the DMA engine
    // What the sink is told, kept until the device's lock is released: the host may run its
    // interrupt handling on another thread that touches the device.
    std::vector<std::function<void()>> outbox;
    std::unique_ptr<Phy> phy;
    std::vector<Clock::EventId> events;

    // The descriptor engine: whether the transmit channel has work scheduled, the frames the MAC
    // took waiting for their receive DMA, and a generation each that a reset moves on, so that
    // work scheduled before it comes to nothing.
    bool txBusy = false;
    std::uint64_t txGeneration = 0;
    std::deque<ReceivedFrame> rxQueue;
    bool rxBusy = false;
    std::uint64_t rxGeneration = 0;
    // The wake logic: the frame that woke the controller, kept for its receive channel; main power
    // to go at the next entry to D3 (the test's hook), and gone while in D3.
    std::optional<ReceivedFrame> keptFrame;
    bool losePowerInD3 = false;
    bool mainPowerLost = false;
    // Interrupt moderation: when each timer runs out, and the channel interrupt bits of 0xC10 it
    // holds back until then.
    std::array<Nanos, 8> timerEnd{};
    std::uint32_t heldStatus = 0;

    // ---- power-on and resets

    void powerOnConfig() {
        auto& c = config;
        c.fill(0);
        writeLe32(&c[0x00], kPcieVendorId | static_cast<std::uint32_t>(spec.deviceId) << 16);
        writeLe32(&c[0x04], 0x0010u << 16);  // status: capability list
        writeLe32(&c[0x08], spec.revision | 0x02000000u);  // class 02 00 00: Ethernet
        for (std::uint32_t bar : {0x10u, 0x18u, 0x20u}) writeLe32(&c[bar], 0x4);  // 64-bit memory
        writeLe32(&c[0x2C], spec.subsystemVendorId | static_cast<std::uint32_t>(spec.subsystemId) << 16);
        c[0x34] = kPmCapability;
        c[0x3D] = 1;  // INTA
        const std::uint8_t afterPm = spec.msixEntries ? kMsixCapability : kPcieCapability;
        // Power management, version 3: D0 and D3 only; PME from the described states.
        writeLe32(&c[kPmCapability], 0x01u | afterPm << 8 | (0x0003u | spec.pmeSupport << 11) << 16);
        writeLe32(&c[kPmCapability + 4], spec.noSoftReset ? kPmcsrNoSoftReset : 0);
        if (spec.msixEntries) {
            writeLe32(&c[kMsixCapability], 0x11u | kPcieCapability << 8 | (spec.msixEntries - 1u) << 16);
            writeLe32(&c[kMsixCapability + 4], static_cast<std::uint32_t>(PcieBar::MsixTable));
            writeLe32(&c[kMsixCapability + 8], static_cast<std::uint32_t>(PcieBar::PendingBits));
        }
        writeLe32(&c[kPcieCapability], 0x10u | 0x0002u << 16);  // version 2 endpoint
        writeLe32(&c[kPcieCapability + 4], 0x00008001);          // 256-byte payloads, role-based errors
        writeLe32(&c[kPcieCapability + 0xC], 0x00040C11);        // 2.5 GT/s x1, L0s/L1, clock PM
        writeLe32(&c[kPcieCapability + 0x10], 0x0011u << 16 | 0x0140);  // common clock, clock PM
        writeLe32(&c[kPcieCapability + 0x24], 0x00000800);       // LTR
        for (std::uint32_t e = 0; e < kPcieMaxMsixEntries; ++e) {
            msix[e * kMsixEntryWords + 3] = kMsixVectorControlMasked;
        }
        pendingBits = 0;
    }

    // Registers back to their reset values; the EEPROM's write enable, the MSI-X table and the
    // configuration space are not the MAC's and stay.
    void resetRegisters() {
        regs.fill(0);
        for (const RegisterRow& row : kRegisterRows) {
            if (row.kind == RegisterKind::Bits) regs[row.offset / 4] = row.resetValue;
        }
        regs[reg::kIdRev / 4] = static_cast<std::uint32_t>(spec.deviceId) << 16 | spec.revision;
        regs[reg::kFpgaRev / 4] = spec.fpgaRevision;
        pairs.clear();
        port.fill(0);
        indirect.clear();
        fpgaBlock.reset();
        firedVectors = 0;
        resetEngine();
    }

    void resetEngine() {
        txBusy = rxBusy = false;
        ++txGeneration;
        ++rxGeneration;
        rxQueue.clear();
        keptFrame.reset();
        timerEnd.fill(0);
        heldStatus = 0;
    }

    void powerOn() {
        powerOnConfig();
        resetRegisters();
        load();
    }

    void softReset() {
        resetting = true;
        r(reg::kHwConfig) |= bit::kSoftReset;
        r(reg::kPmtControl) &= ~bit::kDeviceReady;
        if (faults[PcieFault::ResetBusy].take()) return;
        after(kMacSoftResetTime, [this] {
            resetRegisters();
            resetting = false;
            load();
            update();
        });
    }

    // What the loader takes from a full image (signature 0xA5) besides the MAC address: each
    // field of the image goes to its register or configuration location. Configuration fields
    // load only with their load-enable bit (bytes 7-10) set; the MAC and LED settings always.
    // User init entries (bytes 38 on) are not applied.
    static constexpr std::uint8_t kFullImage = 0xA5;
    struct LoadedField {
        std::uint8_t imageByte, imageMask;
        bool config;           // a configuration space location, else a BAR0 register
        std::uint16_t offset;  // of the 32-bit little-endian value the mask applies to
        std::uint32_t mask;
        std::uint8_t flagByte, flagBit;  // the load-enable bit; 0, 0: none
    };
    static constexpr LoadedField kLoadedFields[] = {
        {11, 0xFF, true, 0x2C, 0x000000FF, 7, 0x01},  // subsystem vendor ID
        {12, 0xFF, true, 0x2C, 0x0000FF00, 7, 0x01},
        {13, 0xFF, true, 0x2E, 0x000000FF, 7, 0x02},  // subsystem ID
        {14, 0xFF, true, 0x2E, 0x0000FF00, 7, 0x02},
        {15, 0x07, true, 0x42, 0x000001C0, 7, 0x04},  // PMC: aux current
        {15, 0xF8, true, 0x42, 0x0000F800, 7, 0x08},  // PMC: PME support
        {18, 0x80, true, 0x7C, 0x00040000, 8, 0x08},  // link capabilities: clock power management
        {20, 0x02, true, 0x94, 0x00000800, 8, 0x80},  // device capabilities 2: LTR
        {20, 0x04, true, 0x94, 0x000C0000, 9, 0x01},  // device capabilities 2: OBFF
        {21, 0x01, true, 0x164, 0x01, 9, 0x04},       // L1 PM substates capabilities
        {21, 0x02, true, 0x164, 0x02, 9, 0x08},
        {21, 0x04, true, 0x164, 0x04, 9, 0x10},
        {21, 0x08, true, 0x164, 0x08, 9, 0x20},
        {21, 0x10, true, 0x164, 0x10, 9, 0x40},
        {24, 0x07, true, 0x70C, 0x07000000, 10, 0x04},  // ASPM: L0s and L1 latencies, control
        {24, 0x70, true, 0x70C, 0x38000000, 10, 0x08},
        {24, 0x80, true, 0x70C, 0x40000000, 10, 0x10},
        {27, 0x07, false, 0x100, 0x0000000E, 0, 0},   // MAC control: configuration, duplex
        {27, 0x38, false, 0x100, 0x00003800, 0, 0},   // speed and duplex detection, polarity
        {27, 0x80, false, 0x100, 0x00020000, 0, 0},   // EEE
        {28, 0x01, false, 0x100, 0x00040000, 0, 0},   // EEE transmit clock stop
        {28, 0x06, false, 0x128, 0x00000003, 0, 0},   // RGMII receive, transmit delay
        {28, 0x30, false, 0x010, 0x03000000, 0, 0},   // 25 MHz reference, 125 MHz clock
        {29, 0x0F, false, 0x010, 0x00F00000, 0, 0},   // LED enables
        {29, 0xF0, false, 0x010, 0xF0000000, 0, 0},   // LED polarities
        {30, 0xFF, false, 0x018, 0x0000FF00, 0, 0},   // LED 2 and 3 functions
        {31, 0xFF, false, 0x018, 0x000000FF, 0, 0},   // LED 0 and 1 functions
        {32, 0x5D, false, 0x01C, 0x00005D00, 0, 0},   // LED 3, rate, pulsing, activity
        {33, 0x0F, false, 0x01C, 0x0000000F, 0, 0},   // LED combine enables
        {33, 0xE0, false, 0x01C, 0x000000E0, 0, 0},   // LEDs 0-2
    };

    // The loader: a signature of 0xA5 or 0xAA puts image bytes 1-6 in the MAC address registers,
    // a full image (0xA5) also its settings (above), whatever its bytes hold: an erased head
    // (0xFF) has every load-enable bit set. It runs at power-on, at the end of a soft reset, back
    // from D3hot without No_Soft_Reset and when software asks (0x040 bit 9, or 0x010 bits 0xFD0).
    void load() {
        if (eeprom.empty()) {
            r(reg::kEepromCommand) |= bit::kEepromTimedOut;
            return;
        }
        const auto& e = eeprom;
        if (e[0] != 0xA5 && e[0] != 0xAA) return;
        r(reg::kMacAddressLow) = e[1] | e[2] << 8 | e[3] << 16 | static_cast<std::uint32_t>(e[4]) << 24;
        r(reg::kMacAddressHigh) = (r(reg::kMacAddressHigh) & 0xFFFF0000) | e[5] | e[6] << 8;
        r(reg::kHwConfig) |= bit::kAddressLoaded;
        r(reg::kEepromCommand) |= bit::kEepromLoaded;
        if (e[0] == kFullImage) loadSettings();
    }

    void loadSettings() {
        const auto& e = eeprom;
        for (const LoadedField& f : kLoadedFields) {
            if (f.flagBit != 0 && !(e[f.flagByte] & f.flagBit)) continue;
            const std::uint32_t field = (e[f.imageByte] & f.imageMask) >> std::countr_zero(f.imageMask);
            const std::uint32_t bits = (field << std::countr_zero(f.mask)) & f.mask;
            if (f.config) {
                std::uint8_t* at = &config[f.offset];
                writeLe32(at, (readLe32(at) & ~f.mask) | bits);
            } else {
                r(f.offset) = (r(f.offset) & ~f.mask) | bits;
            }
        }
    }

    // ---- configuration space

    std::uint32_t config32(std::uint32_t offset) const { return readLe32(&config[offset]); }

    std::size_t configRead(std::uint32_t offset, std::span<std::uint8_t> out) {
        if (offset >= kConfigSpaceSize) return 0;
        std::size_t n = std::min<std::size_t>(out.size(), kConfigSpaceSize - offset);
        if (shortConfigReads.take()) n = std::min(n, shortConfigBytes);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t at = offset + static_cast<std::uint32_t>(i);
            out[i] = gone ? 0xFF : static_cast<std::uint8_t>(configDword(at & ~3u) >> (8 * (at & 3)));
        }
        return n;
    }

    // What a dword reads: the stored bytes, with the live interrupt status.
    std::uint32_t configDword(std::uint32_t dword) const {
        std::uint32_t v = config32(dword);
        if (dword == 0x04) v = (v & ~kStatusInterrupt) | (pendingSources() && master() ? kStatusInterrupt : 0);
        return v;
    }

    std::size_t configWrite(std::uint32_t offset, std::span<const std::uint8_t> data) {
        if (gone || offset >= kConfigSpaceSize) return 0;
        const std::size_t n = std::min<std::size_t>(data.size(), kConfigSpaceSize - offset);
        for (std::size_t i = 0; i < n;) {
            const std::uint32_t at = offset + static_cast<std::uint32_t>(i);
            const std::uint32_t dword = at & ~3u;
            std::uint32_t value = 0, enables = 0;
            for (; i < n && ((offset + i) & ~3u) == dword; ++i) {
                const std::uint32_t shift = 8 * ((offset + static_cast<std::uint32_t>(i)) & 3);
                value |= static_cast<std::uint32_t>(data[i]) << shift;
                enables |= 0xFFu << shift;
            }
            writeConfigDword(dword, value, enables);
        }
        update();
        return n;
    }

    void writeConfigDword(std::uint32_t dword, std::uint32_t value, std::uint32_t enables) {
        const ConfigRow* row = configRow(dword);
        if (!row || (dword == kMsixCapability && !spec.msixEntries)) return;
        const std::uint32_t old = config32(dword);
        const std::uint32_t writable = row->writable & enables;
        const std::uint32_t cleared = value & row->writeOneToClear & enables;
        std::uint32_t now = ((old & ~writable) | (value & writable)) & ~cleared;
        if (dword == kPmCapability + 4) {
            // D1 and D2 are not supported: such a write leaves the power state as it was.
            if ((now & kPmcsrPowerState) == 1 || (now & kPmcsrPowerState) == 2) {
                now = (now & ~kPmcsrPowerState) | (old & kPmcsrPowerState);
            }
            const bool down = (old & kPmcsrPowerState) == 0 && (now & kPmcsrPowerState) == 3;
            const bool up = (old & kPmcsrPowerState) == 3 && (now & kPmcsrPowerState) == 0;
            if (down && std::exchange(losePowerInD3, false)) mainPowerLost = true;
            // Back from D3hot a function without No_Soft_Reset is reset: its registers lose their
            // state and the loader runs again. With it, it comes back as it went, unless main
            // power went meanwhile.
            if (up && mainPowerLost) {
                powerBackInD0();
            } else if (up && !spec.noSoftReset) {
                resetRegisters();
                load();
            }
        }
        writeLe32(&config[dword], now);
        if (dword == kMsixCapability) flushPending();
    }

    bool inD0() const { return (config32(kPmCapability + 4) & kPmcsrPowerState) == 0; }
    bool memoryEnabled() const { return (config32(0x04) & kCommandMemorySpace) && inD0() && !gone; }

    std::uint64_t barAddress(PcieBar bar) const {
        const std::uint32_t at = 0x10 + 4 * static_cast<std::uint32_t>(bar);
        return (config32(at) & ~0xFu) | static_cast<std::uint64_t>(config32(at + 4)) << 32;
    }
    static std::uint32_t barSize(PcieBar bar) {
        return bar == PcieBar::Registers ? kRegisterBarSize : kMsixBarSize;
    }

    // The BAR and offset an address falls in, when the device decodes it.
    std::optional<std::pair<PcieBar, std::uint32_t>> decode(std::uint64_t address) const {
        if (!memoryEnabled()) return std::nullopt;
        for (PcieBar bar : kPcieBars) {
            const std::uint64_t base = barAddress(bar);
            if (base != 0 && address >= base && address - base < barSize(bar)) {
                return std::pair{bar, static_cast<std::uint32_t>(address - base)};
            }
        }
        return std::nullopt;
    }

    // ---- memory space

    std::uint32_t memoryRead(std::uint64_t address) {
        const auto at = decode(address & ~3ull);
        if (!at) return ~0u;
        switch (at->first) {
            case PcieBar::Registers:
                if (faults[PcieFault::RegisterReadTimeout].take()) return ~0u;
                return readRegister(at->second);
            case PcieBar::MsixTable: return msix[at->second / 4];
            case PcieBar::PendingBits: return at->second == 0 ? pendingBits : 0;
        }
        return ~0u;
    }

    void memoryWrite(std::uint64_t address, std::uint32_t value) {
        const auto at = decode(address & ~3ull);
        if (!at) return;
        switch (at->first) {
            case PcieBar::Registers: writeRegister(at->second, value); break;
            case PcieBar::MsixTable:
                if (at->second / 16 < spec.msixEntries) msix[at->second / 4] = value;
                flushPending();
                break;
            case PcieBar::PendingBits: break;  // read-only
        }
        update();
    }

    // ---- registers

    std::uint32_t& r(std::uint32_t offset) { return regs[offset / 4]; }

    std::uint32_t readRegister(std::uint32_t offset) {
        const RegisterRow* row = registerRow(offset);
        if (row && row->kind != RegisterKind::Bits) return pairs[row->kind == RegisterKind::SetOf ? offset : row->pair];
        switch (offset) {
            case reg::kIntStatus: return interruptStatus();
            default: return r(offset);
        }
    }

    void writeRegister(std::uint32_t offset, std::uint32_t value) {
        const RegisterRow* row = registerRow(offset);
        if (offset >= reg::kRxCounters && offset < reg::kTxCounters + 25 * 4) return;  // counters
        if (row && row->kind == RegisterKind::SetOf) {
            pairs[offset] |= value & pairMask(offset);
            return;
        }
        if (row && row->kind == RegisterKind::ClearOf) {
            pairs[row->pair] &= ~value;
            return;
        }
        const std::uint32_t old = r(offset);
        if (row) {
            // Self-clearing and write-one-to-set bits: a 1 sets them, a 0 leaves them; the device
            // clears them.
            const std::uint32_t setOnly = row->selfClearing | row->writeOneToSet;
            const std::uint32_t writable = ~(row->readOnly | setOnly | row->writeOneToClear);
            const std::uint32_t cleared = value & row->writeOneToClear;
            r(offset) = (old & ~writable & ~cleared) | (value & writable) | (value & setOnly);
        } else {
            r(offset) = value;
        }
        act(offset, old, value);
    }

    // What a set register may set: the channel interrupt enables are bit 0 (transmit) and
    // bits 16-19 (receive channels); nothing else there enables anything.
    static std::uint32_t pairMask(std::uint32_t setOffset) {
        switch (setOffset) {
            case reg::kChannelIntEnableSet: return 0x000F0001;
            case reg::kVectorEnableSet: return 0xFF;
            default: return ~0u;
        }
    }

    // What writing a register sets off.
    void act(std::uint32_t offset, std::uint32_t old, std::uint32_t value) {
        switch (offset) {
            case reg::kHwConfig:
                if ((value & bit::kSoftReset) && !resetting) softReset();
                r(offset) &= ~bit::kReload;  // the load is done at once
                if ((value & bit::kReload) && !resetting) load();
                break;
            case reg::kEepromCommand: eepromCommand(old, value); break;
            case reg::kOtpGo:
                if (value & 1) otpGo();
                break;
            case reg::kMiiAccess:
                if (value & bit::kCycleBusy) mdioCycle(value);
                break;
            case reg::kIndirectCommand:
                if (value & bit::kCycleBusy) indirectCycle(value);
                break;
            case reg::kPmtControl:
                if (value & bit::kPhyReset) phyReset();
                break;
            case reg::kPortSelect: r(offset) = value & 1; break;
            case reg::kPortCommand: portAccess(value); break;
            case reg::kMacRxControl:
            case reg::kMacTxControl:
                // Turning the receiver or transmitter off shows as its disabled status.
                if ((old & 1) && !(value & 1)) r(offset) |= 1u << 1;
                break;
            case reg::kRxDmaCommand:
            case reg::kTxDmaCommand: dmaCommand(offset, value); break;
            case reg::kChannelEnable: channelEnable(old, value); break;
            case reg::kTxChannelBase + reg::kChannelTail: tailWrite(kTxChannel, value); break;
            case reg::kRxChannelBase + reg::kChannelTail:
            case reg::kRxChannelBase + 0x40 + reg::kChannelTail:
            case reg::kRxChannelBase + 0x80 + reg::kChannelTail:
            case reg::kRxChannelBase + 0xC0 + reg::kChannelTail:
                tailWrite(kRxChannelList[(offset - reg::kRxChannelBase) / 0x40], value);
                break;
            default:
                if (offset >= reg::kModerationTimer0 && offset < reg::kModerationTimer0 + 32) {
                    moderationTimerWrite((offset - reg::kModerationTimer0) / 4, value);
                }
                break;
        }
        if (offset == reg::kMacTxControl) kickTransmit();
    }

    // ---- EEPROM controller

    void eepromCommand(std::uint32_t old, std::uint32_t value) {
        if (old & bit::kEepromBusy) {  // one command at a time: the busy bit and command stay
            r(reg::kEepromCommand) = (r(reg::kEepromCommand) & ~0x700001FFu) | (old & 0xF00001FF);
            return;
        }
        if (value & bit::kEepromLoaded) {
            // Done by the next access: the driver clears bit 9 by writing 1 to it, which loads
            // again, and a load that kept the controller busy would swallow its next command.
            startEeprom(0, [this] { load(); });
            return;
        }
        if (!(value & bit::kEepromBusy)) return;
        const unsigned command = (value >> 28) & 7;
        const std::uint32_t address = value & (eeprom.size() == 256 ? 0xFF : 0x1FF);
        switch (command) {
            case 0:  // read
                startEeprom(0, [this, address] { r(reg::kEepromData) = eeprom[address]; });
                break;
            case 1: startEeprom(0, [this] { eepromWriteEnabled = false; }); break;
            case 2: startEeprom(0, [this] { eepromWriteEnabled = true; }); break;
            case 3:  // write
                if (!eepromWriteEnabled) return startEeprom(0, [] {});
                startEeprom(kEepromWriteTime, [this, address, data = r(reg::kEepromData) & 0xFF,
                                               lost = faults[PcieFault::EepromWriteLost].take()] {
                    if (lost) return;
                    auto cells = eeprom;
                    cells[address] = static_cast<std::uint8_t>(data);
                    storeEeprom(cells);
                });
                break;
            case 6:  // erase all
                if (!eepromWriteEnabled) return startEeprom(0, [] {});
                startEeprom(kEepromEraseTime, [this, lost = faults[PcieFault::EepromWriteLost].take()] {
                    if (!lost) storeEeprom(std::vector<std::uint8_t>(eeprom.size(), 0xFF));
                });
                break;
            default: startEeprom(0, [] {}); break;
        }
    }

    // The new contents, made durable before the command shows done; a write that cannot be
    // stored is not acknowledged: it ends with the time-out bit and the old contents.
    void storeEeprom(std::vector<std::uint8_t> cells) {
        if (persistEeprom && !persistEeprom(cells)) {
            r(reg::kEepromCommand) |= bit::kEepromTimedOut;
            return;
        }
        eeprom = std::move(cells);
    }

    // Runs `done` when a command that takes `duration` ends, then clears busy. An absent EEPROM
    // and the faults end commands without doing them.
    void startEeprom(Nanos duration, std::function<void()> done) {
        r(reg::kEepromCommand) |= bit::kEepromBusy;
        if (faults[PcieFault::EepromBusy].take()) return;
        const bool timeout = faults[PcieFault::EepromTimeout].take();
        if (timeout || eeprom.empty()) {
            after(timeout ? 0 : kEepromTimeout, [this] {
                r(reg::kEepromCommand) = (r(reg::kEepromCommand) & ~bit::kEepromBusy) | bit::kEepromTimedOut;
            });
            return;
        }
        after(duration, [this, done = std::move(done)] {
            done();
            r(reg::kEepromCommand) &= ~bit::kEepromBusy;
        });
    }

    // ---- OTP controller

    void otpGo() {
        r(reg::kOtpGo) = 0;
        if (r(reg::kOtpPowerDown) & bit::kOtpDown) {  // refused: nothing read or programmed
            r(reg::kOtpProgramResult) = 0;
            r(reg::kOtpProgramControl) = 0;
            return;
        }
        const std::uint32_t address = ((r(reg::kOtpAddressHigh) & 0xFF) << 8 | (r(reg::kOtpAddressLow) & 0xFF)) %
                                      kPcieOtpSize;
        r(reg::kOtpStatus) |= bit::kOtpBusy;
        if (faults[PcieFault::OtpBusy].take()) return;
        if (r(reg::kOtpProgramControl) & bit::kOtpProgram) {
            r(reg::kOtpProgramControl) = 0;
            const auto data = static_cast<std::uint8_t>(r(reg::kOtpProgramData));
            const bool fails = faults[PcieFault::OtpProgramFails].take();
            after(kOtpProgramTime, [this, address, data, fails] {
                const bool stored = !fails && otp->program(address, std::span(&data, 1));
                r(reg::kOtpProgramResult) = stored && otp->readsBackAs(address, data) ? 2 : 1;
                r(reg::kOtpStatus) &= ~bit::kOtpBusy;
            });
            return;
        }
        if ((r(reg::kOtpFunction) & 0xFF) == 1) r(reg::kOtpReadData) = otp->bytes()[address];
        r(reg::kOtpStatus) &= ~bit::kOtpBusy;
    }

    // ---- MDIO master and the indirect window

    // The cycle reaches the PHY when it ends; until then the busy bit stays set (for ever when
    // the PHY's fault hook says the cycle never completes). An FPGA platform answers at address
    // 16 itself, at once.
    void mdioCycle(std::uint32_t value) {
        r(reg::kMiiAccess) |= bit::kCycleBusy;
        const MdioCycle cycle = miiPortCycle(value, r(reg::kMiiData));
        if (spec.fpgaRevision != 0 && cycle.address == SharedPageBlock::kAddress) {
            return endMdioCycle(cycle, fpgaBlock.cycle(*phy, cycle));
        }
        const Nanos time = phy->nextMdioCycleTime(cycle);
        if (time == kNeverCompletes) return;
        after(time, [this, cycle] { endMdioCycle(cycle, phy->mdioCycle(cycle)); });
    }

    void endMdioCycle(const MdioCycle& cycle, std::uint16_t answer) {
        if (!cycle.write) r(reg::kMiiData) = answer;
        r(reg::kMiiAccess) &= ~bit::kCycleBusy;
    }

    void indirectCycle(std::uint32_t value) {
        if (faults[PcieFault::IndirectBusy].take()) return;
        const auto address = static_cast<std::uint16_t>(value >> 16);
        if (value & bit::kCycleWrite) {
            indirect[address] = static_cast<std::uint16_t>(r(reg::kIndirectData));
        } else {
            auto it = indirect.find(address);
            r(reg::kIndirectData) = it == indirect.end() ? 0 : it->second;
        }
        r(reg::kIndirectCommand) &= ~bit::kCycleBusy;
    }

    // ---- the VLAN table and multicast hash data port

    void portAccess(std::uint32_t command) {
        const std::uint32_t address = r(reg::kPortAddress);
        if (address >= kPortWords) return;  // never done
        if (faults[PcieFault::DataPortStuck].take()) return;
        if (command & 1) port[address] = r(reg::kPortData);
        else r(reg::kPortData) = port[address];
        r(reg::kPortSelect) |= bit::kPortDone;
    }

    // ---- DMA channel control

    void dmaCommand(std::uint32_t offset, std::uint32_t value) {
        const bool tx = offset == reg::kTxDmaCommand;
        const unsigned channels = tx ? 1 : kRxChannels;
        for (unsigned n = 0; n < channels; ++n) {
            const DmaChannel c = tx ? kTxChannel : kRxChannelList[n];
            const std::uint32_t stop = 0x1000000u << n;
            if (value & stop) {
                r(offset) &= ~(c.startBit() | stop);
                r(reg::kDmaStatus) |= c.stoppedBit();
                abandon(c);
            }
            if (value & (0x100000u << n)) {  // a reset is done at once
                r(offset) &= ~(c.startBit() | 0x100000u << n);
                r(reg::kDmaStatus) |= c.stoppedBit();
                abandon(c);
                r(c.block() + reg::kChannelHead) = 0;
                r(c.block() + reg::kChannelTail) = 0;
            }
        }
        if (tx) kickTransmit();
    }

    void channelEnable(std::uint32_t old, std::uint32_t value) {
        // An enable bit enables its channel; a disable bit disables it and sets its idle bit in
        // 0xC10; a drain bit drops what the channel has in flight. Disable and drain are done at
        // once and read 0.
        std::uint32_t now = old | (value & (kTxChannel.enableBit() | 0xF0u));
        for (const DmaChannel& c : allChannels()) {
            if (value & c.disableBit()) {
                now &= ~c.enableBit();
                r(reg::kChannelStatus) |= c.idleBit();
            }
            if (value & (c.disableBit() | c.drainBit())) abandon(c);
        }
        r(reg::kChannelEnable) = now;
        kickTransmit();
    }

    static std::array<DmaChannel, 5> allChannels() {
        return {kTxChannel, kRxChannelList[0], kRxChannelList[1], kRxChannelList[2], kRxChannelList[3]};
    }

    // ---- the descriptor engine

    bool busMaster() const { return config32(0x04) & (1u << 2); }
    bool channelRunning(const DmaChannel& c) const {
        return !gone && (r(reg::kChannelEnable) & c.enableBit()) && (r(c.command()) & c.startBit());
    }
    std::uint32_t ringSize(const DmaChannel& c) const { return r(c.block() + reg::kChannelRingSize) & 0xFFFF; }
    std::uint32_t stride() const { return 16u << (r(reg::kDmaConfig) & 3); }
    std::uint64_t address64(std::uint32_t high) const {
        return static_cast<std::uint64_t>(r(high)) << 32 | r(high + 4);
    }
    std::uint64_t descriptorAddress(const DmaChannel& c, std::uint32_t index) const {
        return address64(c.block() + reg::kChannelRingHigh) + std::uint64_t{index} * stride();
    }

    // A DMA access of the kind `fault` names: false when the port refuses it or the fault hook
    // does.
    bool dmaRead(PcieFault fault, std::uint64_t address, std::span<std::uint8_t> out) {
        return !faults[fault].take() && dma.read(busMaster(), address, out);
    }
    bool dmaWrite(PcieFault fault, std::uint64_t address, std::span<const std::uint8_t> data) {
        return !faults[fault].take() && dma.write(busMaster(), address, data);
    }
    bool fetchDescriptor(const DmaChannel& c, std::uint32_t index, Descriptor& d) {
        std::array<std::uint8_t, 16> bytes{};
        if (!dmaRead(PcieFault::DescriptorFetchFails, descriptorAddress(c, index), bytes)) return false;
        for (int i = 0; i < 4; ++i) d.w[i] = readLe32(&bytes[4 * i]);
        return true;
    }
    bool writeBack32(std::uint64_t address, std::uint32_t value) {
        std::array<std::uint8_t, 4> bytes{};
        writeLe32(bytes.data(), value);
        return dmaWrite(PcieFault::WriteBackFails, address, bytes);
    }

    // The channel stops: disabled and idle, its DMA command's start bit gone and its stopped bit
    // set, its error status showing why.
    void haltChannel(const DmaChannel& c, std::uint32_t error) {
        r(c.block() + reg::kChannelErrorStatus) |= error;
        r(reg::kChannelEnable) &= ~c.enableBit();
        r(reg::kChannelStatus) |= c.idleBit();
        r(c.command()) &= ~c.startBit();
        r(reg::kDmaStatus) |= c.stoppedBit();
        abandon(c);
    }

    // What the channel has in flight comes to nothing: the frame being sent, the frames waiting
    // for receive DMA.
    void abandon(const DmaChannel& c) {
        if (c.transmit) {
            ++txGeneration;
            txBusy = false;
        } else {
            std::erase_if(rxQueue, [&](const ReceivedFrame& f) { return f.channel == c.n; });
        }
    }

    // The head moved past a frame: the head register, the head write-back word, then the
    // channel's interrupt status.
    bool advanceHead(const DmaChannel& c, std::uint32_t head) {
        r(c.block() + reg::kChannelHead) = head;
        if (!writeBack32(address64(c.block() + reg::kChannelWriteBackHigh), head)) {
            haltChannel(c, c.busError());
            return false;
        }
        raiseInterrupt(c);
        return true;
    }

    void tailWrite(const DmaChannel& c, std::uint32_t value) {
        r(c.block() + reg::kChannelTail) = value & ~(1u << 29);
        if (value & (1u << 29)) pairs[reg::kVectorEnableSet] |= 1u << vectorOf(c);
        if (c.transmit) kickTransmit();
    }

    unsigned vectorOf(const DmaChannel& c) const {
        return (r(c.transmit ? reg::kTxVectorMap : reg::kRxVectorMap) >> c.field()) & 7;
    }

    // ---- transmit

    void kickTransmit() {
        const DmaChannel& c = kTxChannel;
        if (txBusy || !channelRunning(c) || !(r(reg::kMacTxControl) & 1)) return;
        if (r(c.block() + reg::kChannelHead) == r(c.block() + reg::kChannelTail)) return;
        txBusy = true;
        after(kDmaLatency, [this, generation = txGeneration] {
            if (generation != txGeneration) return;
            txBusy = false;
            fetchFrame();
        });
    }

    // Fetches the descriptors of the frame at the head and gathers it; the frame goes out when
    // its bytes have crossed the bus. A frame whose last descriptor lies beyond the tail waits.
    void fetchFrame() {
        const DmaChannel& c = kTxChannel;
        if (!channelRunning(c) || !(r(reg::kMacTxControl) & 1)) return;
        const std::uint32_t size = ringSize(c), tail = r(c.block() + reg::kChannelTail);
        std::uint32_t index = r(c.block() + reg::kChannelHead);
        if (size == 0 || index >= size || tail >= size) return haltChannel(c, c.descriptorError());
        // The first descriptor; for a large send the extension descriptor right behind it; then
        // the frame's further descriptors up to the one marked last.
        std::vector<Descriptor> data;
        Descriptor first{}, extension{};
        bool extensionTaken = false;
        while (index != tail) {
            Descriptor d{};
            if (!fetchDescriptor(c, index, d)) return haltChannel(c, c.busError());
            index = (index + 1) % size;
            const bool largeSend = first.w[0] & kTxLargeSend;
            if (data.empty()) {
                if (!(d.w[0] & kTxFirst) || (d.w[0] & kTxExtension)) return haltChannel(c, c.descriptorError());
                first = d;
                data.push_back(d);
            } else if (largeSend && !extensionTaken) {
                if (!(d.w[0] & kTxExtension)) return haltChannel(c, c.descriptorError());
                extension = d;
                extensionTaken = true;
            } else {
                if (d.w[0] & (kTxFirst | kTxExtension)) return haltChannel(c, c.descriptorError());
                data.push_back(d);
            }
            const bool complete = (data.back().w[0] & kTxLast) && (!(first.w[0] & kTxLargeSend) || extensionTaken);
            if (complete) return gather(first, extension, data, index);
        }
    }

    void gather(const Descriptor& first, const Descriptor& extension, const std::vector<Descriptor>& data,
                std::uint32_t nextHead) {
        const DmaChannel& c = kTxChannel;
        std::vector<std::uint8_t> frame;
        for (const Descriptor& d : data) {
            const std::size_t at = frame.size();
            frame.resize(at + (d.w[0] & 0xFFFF));
            const std::uint64_t address = d.w[1] | static_cast<std::uint64_t>(d.w[2]) << 32;
            if (!dmaRead(PcieFault::BufferReadFails, address, std::span(frame).subspan(at))) {
                return haltChannel(c, c.busError());
            }
        }
        auto frames = applyTransmitOffloads(first, extension, std::move(frame));
        if (!frames) return haltChannel(c, c.descriptorError());
        std::size_t bytes = 16 * (data.size() + 1);
        for (const auto& f : *frames) bytes += f.size();
        txBusy = true;
        after(dmaTime(bytes), [this, generation = txGeneration, frames = std::move(*frames), nextHead] {
            if (generation != txGeneration) return;
            txBusy = false;
            for (const auto& f : frames) {
                phy->wire().transmit(f);
                countGoodFrame(true, frameWithFcs(f));
            }
            if (advanceHead(kTxChannel, nextHead)) kickTransmit();
        });
    }

    // What the first descriptor's bits ask of the frame: checksums, or segmentation to word 3's
    // segment size (the extension descriptor giving the whole frame's length), then the VLAN tag
    // of word 3 with 0x008's TPID. Nothing when the descriptors contradict the frame.
    std::optional<std::vector<std::vector<std::uint8_t>>> applyTransmitOffloads(const Descriptor& first,
                                                                                const Descriptor& extension,
                                                                                std::vector<std::uint8_t> frame) {
        const auto tpid = static_cast<std::uint16_t>(r(reg::kVlanType));
        const auto tci = static_cast<std::uint16_t>(first.w[3]);
        const std::uint32_t word3Length = (first.w[3] >> 16) & 0x3FFF;
        std::vector<std::vector<std::uint8_t>> frames;
        bool tag = false;
        if (first.w[0] & kTxLargeSend) {
            if (frame.size() != (extension.w[0] & 0xFFFFF)) return std::nullopt;
            auto segments = segmentTcp(frame, word3Length, tpid);
            if (!segments) return std::nullopt;
            frames = std::move(*segments);
            tag = (tci & 0xFFF) != 0;  // word 0 has no tag bits for a large send
        } else {
            if (frame.size() != word3Length) return std::nullopt;
            if (first.w[0] & kTxIpChecksum) insertIpv4HeaderChecksum(frame, tpid);
            if (first.w[0] & kTxTransportChecksum) insertTransportChecksum(frame, tpid);
            frames.push_back(std::move(frame));
            tag = (first.w[0] & kTxVlanInsert) == kTxVlanInsert;
        }
        if (tag) {
            for (auto& f : frames) f = withVlanTag(f, tpid, tci);
        }
        return frames;
    }

    // ---- receive

    // The MAC's receiver: a frame from the wire, FCS included. The offloads answer what they
    // answer in any power state; in D0 the receive filter admits frames to the receive channels,
    // in D3 the wake logic tests them and nothing is received.
    void macReceive(std::span<const std::uint8_t> wireFrame) {
        if (gone || !(r(reg::kMacRxControl) & 1)) return;
        const bool good = fcsGood(wireFrame);
        std::vector<std::uint8_t> frame(wireFrame.begin(), wireFrame.end() - std::min(kFcsSize, wireFrame.size()));
        const auto tpid = static_cast<std::uint16_t>(r(reg::kVlanType));
        const bool tagged = frame.size() >= 16 && get16(frame, 12) == tpid;
        std::size_t maximum = (r(reg::kMacRxControl) >> 16) & 0x3FFF;
        if (tagged && (r(reg::kMacRxControl) & kRxSizeExtension)) maximum += 4;
        const bool sized = wireFrame.size() >= kMinWireFrame && wireFrame.size() <= maximum;
        const bool answered = good && sized && answerOffload(frame);
        if (!inD0()) {
            if (good && sized && !answered && accepted(frame, tagged)) testWake(std::move(frame), wireFrame);
            return;
        }
        if (wireFrame.size() < kMinWireFrame) return count(kRxRunts, 1);
        if (!sized) return count(good ? kRxTooLong : kRxJabbers, 1);
        if (!accepted(frame, tagged)) return;
        if (good) countGoodFrame(false, wireFrame);
        else count(kRxCrcErrors, 1);
        rxQueue.push_back(received(std::move(frame), wireFrame, good));
        kickReceive();
    }

    // Whether the receive filter admits the frame: its destination, then its VLAN.
    bool accepted(std::span<const std::uint8_t> frame, bool tagged) const {
        const std::uint32_t filter = r(reg::kReceiveFilter);
        if (!addressAccepted(frame, filter)) return false;
        if (tagged && (filter & kFilterVlan) == kFilterVlan) {
            const unsigned vid = get16(frame, 14) & 0xFFF;
            if (vid != 0 && !(port[vid / 32] & (1u << (vid % 32)))) return false;
        }
        return true;
    }

    // An admitted frame as its receive channel will write it: the channel steering chose, the
    // status word, a removed tag's TCI, the RSS hash, the bytes with their FCS.
    ReceivedFrame received(std::vector<std::uint8_t> frame, std::span<const std::uint8_t> wireFrame, bool good) {
        const std::uint32_t filter = r(reg::kReceiveFilter);
        const auto tpid = static_cast<std::uint16_t>(r(reg::kVlanType));
        const bool tagged = frame.size() >= 16 && get16(frame, 12) == tpid;
        const Steering steering = steerFrame(frame, (filter >> 16) & 3, tpid, [this](std::uint32_t offset) { return r(offset); });
        ReceivedFrame f{steering.channel, {}, (good ? 0 : kRxError) | steering.hashType << 28, 0, steering.hash};
        if (tagged && (filter & kFilterStripTag)) {
            f.tci = *stripVlanTag(frame, tpid);
            f.status |= kRxTagRemoved;
        }
        f.status |= checksumStatus(frame, filter, tpid);
        if (frame[0] & 1) f.status |= std::ranges::all_of(frame.begin(), frame.begin() + 6, [](std::uint8_t b) { return b == 0xFF; })
                                           ? kRxBroadcast
                                           : kRxMulticast;
        f.bytes = std::move(frame);
        f.bytes.insert(f.bytes.end(), wireFrame.end() - kFcsSize, wireFrame.end());
        return f;
    }

    // ---- wake logic and offloads

    MacAddress station() const {
        const std::uint32_t low = r(reg::kMacAddressLow), high = r(reg::kMacAddressHigh);
        MacAddress a{};
        for (int i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(low >> (8 * i));
        a[4] = static_cast<std::uint8_t>(high);
        a[5] = static_cast<std::uint8_t>(high >> 8);
        return a;
    }

    // The offloads answer on the wire, from the station address, while the receiver and the
    // transmitter are on.
    bool answerOffload(std::span<const std::uint8_t> frame) {
        if (!(r(reg::kMacTxControl) & 1)) return false;
        const auto answer = offloadAnswer(frame, station(), [this](std::uint32_t offset) { return r(offset); });
        if (!answer) return false;
        phy->wire().transmit(*answer);
        countGoodFrame(true, frameWithFcs(*answer));
        return true;
    }

    // A frame admitted in D3: a wake rewrites status bits 6:0 (the wake-frame slot, the kept
    // frame's channel) and raises its others; with 0x140 bit 8 the frame is kept for its receive
    // channel (replacing one kept before), to be written when that channel next runs in D0.
    void testWake(std::vector<std::uint8_t> frame, std::span<const std::uint8_t> wireFrame) {
        const std::uint32_t status = frameWakeStatus(frame, station(), [this](std::uint32_t offset) { return r(offset); });
        if (!status) return;
        std::uint32_t low = status & kWakeStatusRewritten, bits = status & ~kWakeStatusRewritten;
        if (r(reg::kWakeControl) & kKeepWakeFrame) {
            keptFrame = received(std::move(frame), wireFrame, true);
            keptFrame->status |= kRxWakeFrame;
            bits |= kWakeFrameKept;
            low |= keptFrame->channel << 5;
        }
        r(reg::kWakeStatus) = (r(reg::kWakeStatus) & ~kWakeStatusRewritten) | low;
        wake(bits);
    }

    // The kept wake frame goes to its channel's ring as soon as that channel runs in D0.
    void releaseKeptFrame() {
        if (!keptFrame || !inD0() || !channelRunning(kRxChannelList[keptFrame->channel])) return;
        rxQueue.push_front(std::move(*keptFrame));
        keptFrame.reset();
        kickReceive();
    }

    // Main power back after it went in D3: everything but the wake block and configuration space
    // is at its power-on value, the PHY too, and the loader runs. The kept frame went with it.
    void powerBackInD0() {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> kept;
        for (const WakeBlockRange& range : kWakeBlock) {
            for (std::uint32_t offset = range.first; offset <= range.last; offset += 4) kept.emplace_back(offset, r(offset));
        }
        resetRegisters();
        for (const auto& [offset, value] : kept) r(offset) = value;
        mainPowerLost = false;
        phy->hardwareReset();
        load();
    }

    bool addressAccepted(std::span<const std::uint8_t> frame, std::uint32_t filter) const {
        const auto destination = frame.first(6);
        if (std::ranges::all_of(destination, [](std::uint8_t b) { return b == 0xFF; })) return filter & kFilterBroadcast;
        if (destination[0] & 1) {
            if (filter & kFilterAllMulticast) return true;
            const unsigned bit = multicastHashIndex(destination);
            return (filter & kFilterMulticastHash) && (port[kVlanWords + bit / 32] & (1u << (bit % 32)));
        }
        if (filter & kFilterAllUnicast) return true;
        if (!(filter & kFilterStation)) return false;
        const std::uint32_t low = readLe32(destination.data());
        const std::uint32_t high = destination[4] | destination[5] << 8;
        for (unsigned k = 0; k < kAddressFilters; ++k) {
            const std::uint32_t h = r(reg::kAddressFilter0 + 8 * k), l = r(reg::kAddressFilter0 + 8 * k + 4);
            // Source-address entries choose a queue for frames from an address: they admit nothing.
            if ((h & kAddressValid) && !(h & kAddressSource) && (h & 0xFFFF) == high && l == low) return true;
        }
        return false;
    }

    // The hash filter's bit for an address: the CRC-32 register over its six bytes (no final
    // inversion), its low nine bits in reverse order.
    static unsigned multicastHashIndex(std::span<const std::uint8_t> address) {
        const std::uint32_t crc = ~crc32(address);
        unsigned index = 0;
        for (unsigned b = 0; b < 9; ++b) index |= ((crc >> b) & 1) << (8 - b);
        return index;
    }

    // The status word's protocol and checksum bits, checked as 0x508 asks.
    static std::uint32_t checksumStatus(std::span<const std::uint8_t> frame, std::uint32_t filter, std::uint16_t tpid) {
        const auto layout = ipLayout(frame, tpid);
        if (!layout) return kRxNoChecksumResult;
        std::uint32_t status = layout->ipv6 ? kRxIpv6 : 0;
        const bool transport = !layout->fragment && (layout->protocol == kProtocolTcp || layout->protocol == kProtocolUdp);
        status |= (layout->protocol == kProtocolTcp ? 1u : layout->protocol == kProtocolUdp ? 2u : 3u) << 13;
        if (transport && (filter & kFilterTransportChecksum)) {
            if (!transportChecksumGood(frame, *layout)) status |= kRxTransportChecksumError;
        } else {
            status |= kRxNoChecksumResult;
        }
        if (!layout->ipv6 && (filter & kFilterIpChecksum) && !ipv4HeaderChecksumGood(frame, *layout)) {
            status |= kRxIpChecksumError;
        }
        return status;
    }

    void kickReceive() {
        if (rxBusy || rxQueue.empty()) return;
        rxBusy = true;
        after(dmaTime(rxQueue.front().bytes.size()), [this, generation = rxGeneration] {
            if (generation != rxGeneration) return;
            rxBusy = false;
            if (rxQueue.empty()) return;
            ReceivedFrame f = std::move(rxQueue.front());
            rxQueue.pop_front();
            receiveFrame(f);
            kickReceive();
        });
    }

    // Writes a frame whole into the buffers of the owned descriptors from the head on, then the
    // descriptors, the head and the status; without enough of them it is dropped.
    void receiveFrame(const ReceivedFrame& f) {
        const DmaChannel& c = kRxChannelList[f.channel];
        if (!channelRunning(c)) return count(kRxDropped, 1);
        const std::uint32_t size = ringSize(c), tail = r(c.block() + reg::kChannelTail);
        std::uint32_t index = r(c.block() + reg::kChannelHead);
        if (size == 0 || index >= size || tail >= size) return haltChannel(c, c.descriptorError());
        struct Buffer {
            std::uint32_t index;
            std::uint64_t address;
            std::size_t bytes;
        };
        std::vector<Buffer> buffers;
        for (std::size_t room = 0; room < f.bytes.size(); index = (index + 1) % size) {
            if (index == tail) return count(kRxDropped, 1);
            Descriptor d{};
            if (!fetchDescriptor(c, index, d)) return haltChannel(c, c.busError());
            const std::size_t bufferSize = d.w[0] & 0x3FFF;
            if (!(d.w[0] & kRxOwned) || bufferSize == 0) return haltChannel(c, c.descriptorError());
            const std::size_t placed = std::min(bufferSize, f.bytes.size() - room);
            buffers.push_back({index, d.w[1] | static_cast<std::uint64_t>(d.w[2]) << 32, placed});
            room += placed;
        }
        std::size_t at = 0;
        for (const Buffer& b : buffers) {
            if (!dmaWrite(PcieFault::DataWriteFails, b.address, std::span(f.bytes).subspan(at, b.bytes))) {
                return haltChannel(c, c.busError());
            }
            at += b.bytes;
        }
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            const bool last = i + 1 == buffers.size();
            std::uint32_t w0 = static_cast<std::uint32_t>(buffers[i].bytes);
            if (i == 0) w0 |= kRxFirst;
            if (last) w0 |= kRxLast | static_cast<std::uint32_t>(f.bytes.size() & 0x3FFF) << 16;
            std::array<std::uint8_t, 16> bytes{};
            writeLe32(&bytes[0], w0);
            writeLe32(&bytes[4], f.status);
            writeLe32(&bytes[8], f.tci);
            writeLe32(&bytes[12], f.hash);
            if (!dmaWrite(PcieFault::WriteBackFails, descriptorAddress(c, buffers[i].index), bytes)) {
                return haltChannel(c, c.busError());
            }
        }
        advanceHead(c, index);
    }

    // ---- interrupt moderation

    unsigned timerOf(const DmaChannel& c) const {
        return (r(c.transmit ? reg::kTxModerationMap : reg::kRxModerationMap) >> c.field()) & 7;
    }
    Nanos timerTime(unsigned t) const { return (r(reg::kModerationTimer0 + 4 * t) & 0x1FFF) * kMicrosecond; }
    bool timerRunning(unsigned t) const { return clock().now() < timerEnd[t]; }

    // A channel finished work: its interrupt bit in 0xC10, unless its moderation timer is
    // running, which holds it back until it runs out. An interrupt let through starts the timer.
    void raiseInterrupt(const DmaChannel& c) {
        const unsigned t = timerOf(c);
        if (timerRunning(t)) {
            heldStatus |= c.interruptBit();
            return;
        }
        r(reg::kChannelStatus) |= c.interruptBit();
        startTimer(t);
    }

    void startTimer(unsigned t) {
        const Nanos time = timerTime(t);
        if (time == 0) return;
        timerEnd[t] = clock().now() + time;
        after(time, [this, t] {
            if (timerRunning(t)) return;  // restarted since: its own event lets go
            std::uint32_t released = 0;
            for (const DmaChannel& c : allChannels()) {
                if (timerOf(c) == t && (heldStatus & c.interruptBit())) released |= c.interruptBit();
            }
            if (!released) return;
            heldStatus &= ~released;
            r(reg::kChannelStatus) |= released;
            startTimer(t);
        });
    }

    void moderationTimerWrite(unsigned t, std::uint32_t value) {
        r(reg::kModerationTimer0 + 4 * t) &= ~kModerationRestart;
        if (value & kModerationRestart) startTimer(t);
    }

    // ---- interrupts

    bool master() const { return pair(reg::kIntEnableSet) & bit::kMasterEnable; }
    std::uint32_t pair(std::uint32_t setOffset) const {
        auto it = pairs.find(setOffset);
        return it == pairs.end() ? 0 : it->second;
    }

    // Sources pending and enabled in 0x788: the channels' interrupt bits of 0xC10 their enables
    // in 0xC14 pass, and the DMA event of the channels' error status words.
    std::uint32_t pendingSources() const {
        const std::uint32_t status = regs[reg::kChannelStatus / 4] & pair(reg::kChannelIntEnableSet);
        std::uint32_t raw = (status & 1) ? bit::kIntTx : 0;
        for (unsigned n = 0; n < kRxChannels; ++n) {
            if (status & (0x10000u << n)) raw |= bit::kIntRx0 << n;
        }
        bool dmaEvent = regs[(reg::kTxChannelBase + reg::kChannelErrorStatus) / 4] & 0xFF;
        for (unsigned n = 0; n < kRxChannels; ++n) {
            dmaEvent |= (regs[(reg::kRxChannelBase + 0x40 * n + reg::kChannelErrorStatus) / 4] & 0x60) != 0;
        }
        if (dmaEvent) raw |= bit::kIntDmaEvent;
        return raw & pair(reg::kIntEnableSet) & ~bit::kMasterEnable;
    }

    std::uint32_t interruptStatus() const {
        const std::uint32_t pending = pendingSources();
        return pending | (pending && master() ? bit::kIntPending : 0);
    }

    bool msixEnabled() const { return spec.msixEntries && (config32(kMsixCapability) & kMsixEnable); }

    // The hardware vector each pending source maps to.
    std::uint8_t activeVectors() const {
        if (!master()) return 0;
        const std::uint32_t pending = pendingSources();
        std::uint8_t vectors = 0;
        auto add = [&](std::uint32_t map, unsigned field) { vectors |= 1u << ((map >> (4 * field)) & 7); };
        if (pending & bit::kIntTx) add(r(reg::kTxVectorMap), 0);
        for (unsigned n = 0; n < kRxChannels; ++n) {
            if (pending & (bit::kIntRx0 << n)) add(r(reg::kRxVectorMap), n);
        }
        if (pending & bit::kIntDmaEvent) add(r(reg::kOtherVectorMap), 0);
        return vectors & pair(reg::kVectorEnableSet);
    }
    std::uint32_t r(std::uint32_t offset) const { return regs[offset / 4]; }

    // Brings the line and the vectors in step with the registers: a vector whose cause appears
    // signals once (auto-masking itself when 0x79C says so) and again only after its cause has
    // gone, or its mask kept it quiet, in between.
    void update() {
        updatePme();
        releaseKeptFrame();
        if (gone) return setLine(false);
        if (!msixEnabled()) {
            firedVectors = 0;
            const bool level = master() && pendingSources() && !(config32(0x04) & kCommandInterruptDisable);
            return setLine(level);
        }
        setLine(false);
        for (int round = 0; round < 2; ++round) {  // an auto-mask changes what is active
            const std::uint8_t active = activeVectors();
            firedVectors &= active;
            const std::uint8_t rising = active & ~firedVectors;
            if (!rising) return;
            firedVectors |= rising;
            for (unsigned v = 0; v < kPcieMaxMsixEntries; ++v) {
                if (!(rising & (1u << v))) continue;
                if (r(reg::kVectorAutoMask) & (1u << v)) pairs[reg::kVectorEnableSet] &= ~(1u << v);
                signalVector(v);
            }
        }
    }

    void signalVector(unsigned v) {
        if (v >= spec.msixEntries) return;  // no table entry: nothing to send
        const bool masked = (config32(kMsixCapability) & kMsixFunctionMask) ||
                            (msix[v * kMsixEntryWords + 3] & kMsixVectorControlMasked);
        if (masked) {
            pendingBits |= 1u << v;
            return;
        }
        sendMessage(v);
    }

    void sendMessage(unsigned v) {
        // A channel whose tenth register has bit 3 has its interrupt status cleared as its
        // vector's message goes out.
        for (const DmaChannel& c : allChannels()) {
            if (vectorOf(c) == v && (r(c.block() + reg::kChannelControl) & kChannelClearsOnMessage)) {
                r(reg::kChannelStatus) &= ~c.interruptBit();
            }
        }
        const std::uint64_t address = msix[v * kMsixEntryWords] |
                                      static_cast<std::uint64_t>(msix[v * kMsixEntryWords + 1]) << 32;
        if (sink.message) outbox.push_back([f = sink.message, address, data = msix[v * kMsixEntryWords + 2]] { f(address, data); });
    }

    // Pending messages whose entry is unmasked now go out.
    void flushPending() {
        if (!msixEnabled() || (config32(kMsixCapability) & kMsixFunctionMask)) return;
        for (unsigned v = 0; v < spec.msixEntries; ++v) {
            if ((pendingBits & (1u << v)) && !(msix[v * kMsixEntryWords + 3] & kMsixVectorControlMasked)) {
                pendingBits &= ~(1u << v);
                sendMessage(v);
            }
        }
    }

    // The PME message goes out once each time PME status and PME enable come to be set together.
    void updatePme() {
        const std::uint32_t pmcsr = config32(kPmCapability + 4);
        const bool asserted = !gone && (pmcsr & kPmcsrPmeStatus) && (pmcsr & kPmcsrPmeEnable);
        if (asserted && !pmeSent && sink.pme) outbox.push_back(sink.pme);
        pmeSent = asserted;
    }

    void setLine(bool level) {
        if (level == line) return;
        line = level;
        if (sink.line) outbox.push_back([f = sink.line, level] { f(level); });
    }

    void spurious(unsigned vector) {
        if (gone) return;
        if (msixEnabled()) return signalVector(vector % kPcieMaxMsixEntries);
        if (line) return;
        setLine(true);
        setLine(false);
    }

    // Tells the sink what the last accesses signalled, once the lock is no longer held here.
    void deliver() {
        if (mutex.heldHere()) return;  // the outermost holder delivers when it lets go
        std::vector<std::function<void()>> out;
        {
            std::lock_guard lock(mutex);
            out.swap(outbox);
        }
        for (auto& tell : out) tell();
    }

    // The PHY's reset line: 0x014 bit 4 reads 1 until the PHY answers again (for ever when its
    // reset is stuck).
    void phyReset() {
        phy->hardwareReset();
        after(kHardwareResetTime, [this] {
            if (phy->ready()) r(reg::kPmtControl) &= ~bit::kPhyReset;
        });
    }

    // ---- wake

    // The PHY's interrupt output, armed as a wake source by 0x014 bit 2: a link change wake.
    void phyInterrupt() {
        if (phy->interruptAsserted() && (r(reg::kPmtControl) & kPhyWakeArmed)) wake(kLinkChangeWake);
    }

    // A wake sets its wake status bits and, when PME can be signalled from the power state the
    // function is in, PME status (whether PME is enabled or not; the enable gates the message).
    void wake(std::uint32_t wakeStatus) {
        r(reg::kWakeStatus) |= wakeStatus;
        const std::uint32_t pmcsr = config32(kPmCapability + 4);
        const std::uint8_t from = inD0() ? kPmeFromD0 : kPmeFromD3Hot;
        if (spec.pmeSupport & from) writeLe32(&config[kPmCapability + 4], pmcsr | kPmcsrPmeStatus);
    }

    // Power removed and given back. PME_Support naming D3cold means PME status and enable run on
    // auxiliary power and keep their values.
    void powerCycle() {
        for (Clock::EventId id : events) clock().cancel(id);
        events.clear();
        resetEngine();
        const std::uint32_t sticky = (spec.pmeSupport & kPmeFromD3Cold) ? kPmcsrPmeStatus | kPmcsrPmeEnable : 0;
        const std::uint32_t kept = config32(kPmCapability + 4) & sticky;
        resetting = false;
        eepromWriteEnabled = false;
        losePowerInD3 = mainPowerLost = false;  // all power went, not main power alone
        powerOn();
        writeLe32(&config[kPmCapability + 4], config32(kPmCapability + 4) | kept);
        phy->hardwareReset();
    }

    void count(std::uint32_t offset, std::uint32_t amount) { r(offset) += amount; }

    void countGoodFrame(bool transmit, std::span<const std::uint8_t> frame) {
        const CounterBlock& block = transmit ? kTransmitCounters : kReceiveCounters;
        const auto ones = [](std::uint8_t b) { return b == 0xFF; };
        const bool broadcast = frame.size() >= 6 && std::ranges::all_of(frame.first(6), ones);
        const unsigned kind = broadcast ? 1 : !frame.empty() && (frame[0] & 1) ? 2 : 0;
        const auto top = std::ranges::find_if(kBucketTops, [&](std::size_t t) { return frame.size() <= t; });
        const auto bucket = static_cast<unsigned>(top - std::begin(kBucketTops));
        const auto at = [&](unsigned index) { return block.base + 4 * index; };
        count(at(block.bytes + kind), static_cast<std::uint32_t>(frame.size()));
        count(at(block.frames + kind), 1);
        count(at(block.buckets + bucket), 1);
        count(at(block.total), 1);
    }

    // ---- clock

    void after(Nanos delay, std::function<void()> action) {
        if (delay == 0) return action();
        auto id = std::make_shared<Clock::EventId>();
        *id = clock().scheduleAfter(delay, [this, id, action = std::move(action)] {
            {
                std::lock_guard lock(mutex);
                std::erase(events, *id);
                action();
                update();
            }
            deliver();
        });
        events.push_back(*id);
    }
};

std::unique_ptr<PcieController> PcieController::create(const PcieSpec& spec, StateFolder* state,
                                                       std::string& error) {
    std::unique_ptr<PcieController> controller(new PcieController(spec));
    State& s = *controller->state_;
    const std::string eepromBlob = "pcie-" + spec.name + "-eeprom", otpBlob = "pcie-" + spec.name + "-otp";
    if (spec.eepromSize) {
        s.eeprom.assign(spec.eepromSize, 0xFF);
        for (const auto& [offset, bytes] : spec.eeprom) std::ranges::copy(bytes, s.eeprom.begin() + offset);
        if (!loadSavedMemory(state, eepromBlob, "EEPROM of controller " + spec.name, s.eeprom, error)) return nullptr;
        s.persistEeprom = savedMemoryWriter(state, eepromBlob);
    }
    std::vector<std::uint8_t> otp(kPcieOtpSize, 0x00);
    for (const auto& [offset, bytes] : spec.otp) std::ranges::copy(bytes, otp.begin() + offset);
    if (!loadSavedMemory(state, otpBlob, "OTP of controller " + spec.name, otp, error)) return nullptr;
    s.otp = std::make_unique<OtpMemory>(std::move(otp), savedMemoryWriter(state, otpBlob));
    s.phy = std::make_unique<Phy>(spec.phy, clock());
    if (!s.phy->wire().openCapture(error)) return nullptr;
    s.phy->wire().setReceiver([&s](std::span<const std::uint8_t> frame) {
        {
            std::lock_guard lock(s.mutex);
            s.macReceive(frame);
            s.update();
        }
        s.deliver();
    });
    s.phy->setInterruptWatcher([&s] {
        {
            std::lock_guard lock(s.mutex);
            s.phyInterrupt();
            s.update();
        }
        s.deliver();
    });
    s.powerOn();
    return controller;
}

PcieController::PcieController(const PcieSpec& spec) : spec_(spec), state_(std::make_unique<State>(spec_)) {}

PcieController::~PcieController() {
    std::lock_guard lock(state_->mutex);
    for (Clock::EventId id : state_->events) clock().cancel(id);
}

std::size_t PcieController::configRead(std::uint32_t offset, std::span<std::uint8_t> out) {
    clock().advance(kPcieReadTime);
    std::lock_guard lock(state_->mutex);
    return state_->configRead(offset, out);
}

std::size_t PcieController::configWrite(std::uint32_t offset, std::span<const std::uint8_t> data) {
    clock().advance(kPciePostedWriteTime);
    std::size_t written = 0;
    {
        std::lock_guard lock(state_->mutex);
        written = state_->configWrite(offset, data);
    }
    state_->deliver();
    return written;
}

std::uint64_t PcieController::barAddress(PcieBar bar) const {
    std::lock_guard lock(state_->mutex);
    return state_->barAddress(bar);
}

std::uint32_t PcieController::barSize(PcieBar bar) const { return State::barSize(bar); }

bool PcieController::decodes(std::uint64_t address) const {
    std::lock_guard lock(state_->mutex);
    return state_->decode(address).has_value();
}

std::uint32_t PcieController::memoryRead32(std::uint64_t address) {
    clock().advance(kPcieReadTime);
    std::lock_guard lock(state_->mutex);
    return state_->memoryRead(address);
}

void PcieController::memoryWrite32(std::uint64_t address, std::uint32_t value) {
    clock().advance(kPciePostedWriteTime);
    {
        std::lock_guard lock(state_->mutex);
        state_->memoryWrite(address, value);
    }
    state_->deliver();
}

void PcieController::setInterruptSink(PcieInterruptSink sink) {
    std::lock_guard lock(state_->mutex);
    state_->sink = std::move(sink);
}

void PcieController::setDmaPort(DmaPort port) {
    std::lock_guard lock(state_->mutex);
    state_->dma = port;
}

bool PcieController::lineAsserted() const {
    std::lock_guard lock(state_->mutex);
    return state_->line;
}

Phy& PcieController::phy() { return *state_->phy; }

void PcieController::raiseChannelStatus(std::uint32_t bits) {
    {
        std::lock_guard lock(state_->mutex);
        state_->regs[reg::kChannelStatus / 4] |= bits;
        state_->update();
    }
    state_->deliver();
}

void PcieController::raiseChannelError(bool transmit, unsigned channel, std::uint32_t bits) {
    {
        std::lock_guard lock(state_->mutex);
        const std::uint32_t offset = transmit ? reg::kTxChannelBase : reg::kRxChannelBase + 0x40 * (channel % kRxChannels);
        state_->regs[(offset + reg::kChannelErrorStatus) / 4] |= bits & (transmit ? 0xFF : 0x60);
        state_->update();
    }
    state_->deliver();
}

std::uint32_t PcieController::portWord(std::uint32_t index) const {
    std::lock_guard lock(state_->mutex);
    return index < kPortWords ? state_->port[index] : 0;
}

std::span<const std::uint8_t> PcieController::eeprom() const { return state_->eeprom; }
std::span<const std::uint8_t> PcieController::otp() const { return state_->otp->bytes(); }

void PcieController::injectFault(PcieFault fault, int count) {
    std::lock_guard lock(state_->mutex);
    state_->faults[fault].remaining = count;
}

void PcieController::setOtpBitsStuckClear(std::size_t offset, std::uint8_t mask) {
    std::lock_guard lock(state_->mutex);
    state_->otp->setStuckClear(offset, mask);
}

void PcieController::shortenConfigReads(std::size_t bytes, int count) {
    std::lock_guard lock(state_->mutex);
    state_->shortConfigBytes = bytes;
    state_->shortConfigReads.remaining = count;
}

void PcieController::setGone(bool gone) {
    {
        std::lock_guard lock(state_->mutex);
        state_->gone = gone;
        state_->update();
    }
    state_->deliver();
}

void PcieController::spuriousInterrupt(unsigned vector) {
    {
        std::lock_guard lock(state_->mutex);
        state_->spurious(vector);
    }
    state_->deliver();
}

void PcieController::signalWake(std::uint32_t wakeStatus) {
    {
        std::lock_guard lock(state_->mutex);
        state_->wake(wakeStatus);
        state_->update();
    }
    state_->deliver();
}

void PcieController::losePowerInD3() {
    std::lock_guard lock(state_->mutex);
    if (state_->inD0()) state_->losePowerInD3 = true;
    else state_->mainPowerLost = true;
}

void PcieController::powerCycle() {
    {
        std::lock_guard lock(state_->mutex);
        state_->powerCycle();
        state_->update();
    }
    state_->deliver();
}

void PcieController::countGoodFrame(bool transmit, std::span<const std::uint8_t> frame) {
    std::lock_guard lock(state_->mutex);
    state_->countGoodFrame(transmit, frame);
}

void PcieController::countStatistic(std::uint32_t offset, std::uint32_t amount) {
    std::lock_guard lock(state_->mutex);
    const bool receive = offset >= reg::kRxCounters && offset < reg::kRxCounters + 24 * 4;
    const bool transmit = offset >= reg::kTxCounters && offset < reg::kTxCounters + 25 * 4;
    if ((receive || transmit) && offset % 4 == 0) state_->count(offset, amount);
}

void PcieController::clearFaults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
    state_->shortConfigReads = {};
    state_->otp->clearDefects();
}

}  // namespace sim
