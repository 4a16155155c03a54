#pragma once
// An Ethernet PHY on a MAC's management bus, and the link partner at the other end of its cable.
// The PCIe and the USB Ethernet controller models each own one and drive it from their MII
// management port; it knows nothing of either.
//
// Management (IEEE 802.3 clause 22), at the PHY's address:
//   0 control, 1 status, 2-3 identifier (from the OUI, model and revision), 4 advertisement,
//   5 partner ability, 6 expansion, 7 next page, 9 1000BASE-T control, 10 1000BASE-T status,
//   13-14 MMD access (clause 45 registers through 13/14), 15 extended status,
//   16-30 vendor registers, 31 page select.
// Page 0 holds the registers above. Every other page has registers 0-30 of its own; the known ones:
//   page 1:      24-26 cable test result
//   page 4:      16, 17, 19 the controller's microcontroller window (16 bit 7 access enable, 17 an
//                address of its data memory, 19 the byte there from PhySpec::mcu, 0 without
//                access enable); 29 cable test control (bit 15 starts the test and reads 1 until
//                it is done)
//   page 0x52B5: the token-ring interface: 16 command, 17-18 data of 24-bit internal registers
// Registers without a behaviour of their own keep what is written to them (vendor registers).
// Some models' vendor registers on page 0 do more:
//   OUI 00-80-0F model 0x0E: 17 bit 1 reads 1 while a partner is plugged in (energy on the wire);
//     a write to 20 with bit 14 runs a command, and bit 14 reads 1 for kVendorCommandTime after
//     it; interrupt status in 29 (a write clears the bits written), enable in 30: 0x10 link down,
//     0x80 link up, 0x40 energy (a partner plugged in).
//   OUI 00-80-0F model 0x13 and OUI 00-80-83 model 0x23: interrupt enable in 25 (bit 15 enables
//     them all), status in 26 (cleared by reading): 0x2000 link up or down, 0x0400 energy.
//   OUI 00-10-A1, every model: 27 takes the interrupt enable and reads the status (which the
//     read clears): 0x400 link down, 0x100 link up.
// An event sets its status bit whether enabled or not; the interrupt output is asserted while an
// enabled status bit is set.
// MMD registers: 3.20 EEE capability, 7.60 EEE advertisement, 7.61 partner EEE ability; the
// others keep what is written.
//
// Time (on the machine's clock): a control-register reset takes kSoftResetTime, the reset line
// kHardwareResetTime; auto-negotiation brings the link kAutoNegotiationTime after it starts
// (restart, reset, cable plugged in, power-up), a forced mode kForcedLinkTime after it is set; a
// cable test takes kCableTestTime. The status register's link bit latches low: after a link loss
// (or power-on) the next read gives 0, and every read after it the present state.
//
// The full text is in docs/simulated-machine.md ("PHY and link partner").

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sim/Clock.h"
#include "sim/phy/PhySpec.h"
#include "sim/phy/Wire.h"

namespace sim {

constexpr Nanos kMdioCycleTime = 25'600;  // 64 bits at 2.5 MHz
constexpr Nanos kSoftResetTime = 5 * kMillisecond;
constexpr Nanos kHardwareResetTime = 20 * kMillisecond;
constexpr Nanos kAutoNegotiationTime = 2 * kSecond;
constexpr Nanos kForcedLinkTime = 500 * kMillisecond;
constexpr Nanos kCableTestTime = 2 * kSecond;
constexpr Nanos kVendorCommandTime = kMillisecond;
// One management cycle as the PHY's bus saw it (the MDIO cycle log).
struct MdioCycle {
    unsigned address = 0;
    unsigned reg = 0;
    bool write = false;
    std::uint16_t value = 0;  // written, or what the read answered
    bool operator==(const MdioCycle&) const = default;
};

// The cycle a MAC's MII port starts (both controllers' ports): the access word's bits 15:11 the
// address, 10:6 the register, bit 1 a write of the data word's bits 15:0.
constexpr MdioCycle miiPortCycle(std::uint32_t access, std::uint32_t data) {
    return {(access >> 11) & 0x1F, (access >> 6) & 0x1F, (access & 0x2) != 0, static_cast<std::uint16_t>(data)};
}

// A fault hook's duration for a management cycle that never completes.
constexpr Nanos kNeverCompletes = -1;
// A fault hook's count for "every one until clearFaults".
constexpr int kEveryCycle = -1;

// The link as the MAC sees it.
struct LinkState {
    bool up = false;
    int speed = 0;  // Mb/s: 10, 100, 1000; 0 without a link
    bool fullDuplex = false;
    bool master = false;          // at 1000 Mb/s: this end resolved as master
    bool pauseTransmit = false;   // Annex 28B, on a negotiated full-duplex link
    bool pauseReceive = false;
    bool eee = false;             // both ends advertise EEE at the link's speed
    bool operator==(const LinkState&) const = default;
};

class Phy {
public:
    // Powered on at clock.now(): registers at their power-on values, auto-negotiation started.
    Phy(const PhySpec& spec, Clock& clock);
    ~Phy();
    Phy(const Phy&) = delete;
    Phy& operator=(const Phy&) = delete;

    const PhySpec& spec() const { return spec_; }
    unsigned address() const { return spec_.address; }

    // Clause-22 access to the PHY's own registers (0-31, taken modulo 32) on the selected page.
    // An absent PHY, or one held in reset by its reset line, reads 0xFFFF and ignores writes.
    std::uint16_t read(unsigned reg);
    void write(unsigned reg, std::uint16_t value);
    // A register of `page` as if that page were selected, leaving the selected page alone: for a
    // block of the controller that shares registers with the PHY.
    std::uint16_t readOnPage(unsigned page, unsigned reg);
    void writeOnPage(unsigned page, unsigned reg, std::uint16_t value);

    // One management cycle of the MAC to any address: only the PHY's own address answers; any
    // other reads 0xFFFF (the bus's pull-up) and ignores writes.
    std::uint16_t mdioRead(unsigned address, unsigned reg);
    void mdioWrite(unsigned address, unsigned reg, std::uint16_t value);
    // The one of them `cycle` asks for; what a read answered (a write: the value written).
    std::uint16_t mdioCycle(const MdioCycle& cycle);
    // A cycle that another device on the management bus answered (a controller's own block),
    // kept in the log in its place.
    void noteMdioCycle(const MdioCycle& cycle);
    // How long the management cycle the MAC starts takes: kMdioCycleTime, or what
    // failMdioCycles or delayMdioCycles says. kNeverCompletes: the cycle never ends, so the MAC's
    // busy bit stays set and the access never reaches the PHY. The MAC asks once per cycle it
    // starts.
    Nanos nextMdioCycleTime(const MdioCycle& cycle);

    // The MDIO cycle log: while on, every cycle of mdioRead and mdioWrite (to any address) is
    // kept in order. Turning it on empties it; takeMdioLog hands the cycles over and empties it.
    void logMdioCycles(bool on);
    std::vector<MdioCycle> takeMdioLog();

    // The MAC pulls the PHY's reset line: every register, page and MMD register back to its
    // power-on value; the PHY answers again kHardwareResetTime later.
    void hardwareReset();
    // Out of reset (reset line and control-register reset both done).
    bool ready() const;

    // The MAC's view of the link, and of the modes that keep frames from the wire.
    LinkState link() const;
    bool isolated() const;
    bool loopback() const;
    bool poweredDown() const;
    // Called after every change of link(), outside the PHY's lock.
    void setLinkWatcher(std::function<void()> watcher);
    // Counts the links that came up: a frame sent on one link is lost when it has dropped since.
    std::uint64_t linkGeneration() const;

    // The cable to the partner, which carries the frames (sim/phy/Wire.h).
    Wire& wire() { return *wire_; }

    // The PHY's interrupt output (the models that have one, see above), and a watcher called
    // after every change of it, outside the PHY's lock.
    bool interruptAsserted() const;
    void setInterruptWatcher(std::function<void()> watcher);

    // The cable. unplug: the link drops at once. plug: a partner with `abilities` (kPartner*)
    // is at the other end; the link follows as after a restart. A partner with kPartnerForced
    // does not negotiate: auto-negotiation here finds its speed by parallel detection (10 or
    // 100 Mb/s) and takes half duplex, whatever duplex it runs. plug() plugs the partner of the
    // last plug, or the described one (a gigabit switch port when the description had none).
    void unplug();
    void plug(std::uint32_t abilities);
    void plug();
    bool plugged() const;
    // The partner at the other end, or the one plug() brings back.
    std::uint32_t partner() const;

    // Power-on values of vendor registers (on page 0 only 16-30) and of MMD registers, as straps
    // or fuses of a real part set them: they hold from now on and after every reset.
    void setPowerOnValue(unsigned page, unsigned reg, std::uint16_t value);
    void setMmdPowerOnValue(unsigned device, unsigned reg, std::uint16_t value);

    // Fault hooks. The next `count` management cycles (kEveryCycle: all until clearFaults) take
    // `time` (kNeverCompletes: they never end).
    void delayMdioCycles(int count, Nanos time);
    // The next `count` management cycles (kEveryCycle: all until clearFaults) to register `reg`
    // (0-31) at the PHY's address that are reads (`write` false) or writes never complete; other
    // cycles go on as usual. Several hooks may be set at once, one per register and direction.
    void failMdioCycles(unsigned reg, bool write, int count);
    // Resets never finish: the control register's reset bit stays set, the reset line never
    // lets the PHY answer again. A reset begun meanwhile stays unfinished; the next one after
    // the hook is cleared finishes.
    void setResetStuck(bool stuck);
    // The PHY does not answer at all: reads give 0xFFFF, writes are lost.
    void setAbsent(bool absent);
    // A negotiated link comes up before the PHY reports the negotiation complete: status bit 5
    // reads 0 while this is set.
    void setNegotiationCompleteLate(bool late);
    void clearFaults();

    struct InterruptLayout;

private:
    class Change;

    void powerOn();
    void restoreIeeeRegisters();
    std::uint16_t stored(unsigned page, unsigned reg) const;
    std::uint16_t mcuByte() const;
    std::uint16_t readRegister(unsigned reg);
    std::uint16_t readVendor(unsigned reg);
    void writeVendor(unsigned reg, std::uint16_t value);
    void raise(std::uint16_t InterruptLayout::*event);
    bool asserted() const;
    void writeRegister(unsigned reg, std::uint16_t value);
    void writeControl(std::uint16_t value);
    std::uint16_t readMmd(unsigned device, unsigned reg) const;
    void writeMmd(unsigned device, unsigned reg, std::uint16_t value);
    void tokenRingCommand(std::uint16_t command);
    void startCableTest();
    void finishCableTest();
    void startReset(Nanos time, bool hardware);
    void finishReset();
    // Drops the link and starts bringing it up again, as far as the PHY's state lets it.
    void restartLink();
    void dropLink();
    void trainLink();
    void bringUp(const LinkState& link);
    void schedule(Clock::EventId& slot, Nanos delay, void (Phy::*step)());
    void cancel(Clock::EventId& slot);

    PhySpec spec_;
    Clock& clock_;
    mutable std::recursive_mutex mutex_;
    std::function<void()> watcher_;
    std::function<void()> interruptWatcher_;

    // Registers that do more than keep a value.
    std::uint16_t control_ = 0;
    std::uint16_t advertisement_ = 0;
    std::uint16_t nextPage_ = 0;
    std::uint16_t gigControl_ = 0;
    std::uint16_t mmdControl_ = 0;
    std::uint16_t page_ = 0;
    std::uint16_t eeeAdvertisement_ = 0;
    std::map<unsigned, std::uint16_t> mmdAddress_;                    // by device
    std::map<std::pair<unsigned, unsigned>, std::uint16_t> stored_;   // (page, register)
    std::map<std::pair<unsigned, unsigned>, std::uint16_t> mmd_;      // (device, register)
    std::map<unsigned, std::uint32_t> tokenRing_;                     // by mode, node, address
    std::map<std::pair<unsigned, unsigned>, std::uint16_t> storedAtPowerOn_;
    std::map<std::pair<unsigned, unsigned>, std::uint16_t> mmdAtPowerOn_;
    bool commandRegister_ = false;  // the model with the energy bit and command register 20
    Nanos commandDone_ = 0;
    const InterruptLayout* interrupt_ = nullptr;
    std::uint16_t interruptStatus_ = 0;

    // The partner and the link.
    bool plugged_ = true;
    std::uint32_t partner_ = 0;
    LinkState link_;
    // Status bit 2's latch: a link loss since the last read of register 1. Power-on counts as
    // one (the link was never up), as does every drop of a link that was up.
    bool linkLossLatched_ = true;
    bool negotiated_ = false;   // auto-negotiation complete
    bool pageReceived_ = false; // expansion bit 1, latched high
    std::uint16_t partnerPage_ = 0;
    std::uint16_t partnerGig_ = 0;
    std::uint16_t partnerEee_ = 0;

    bool softResetting_ = false;
    bool hardResetting_ = false;
    bool cableTesting_ = false;
    Clock::EventId linkEvent_ = 0;
    Clock::EventId resetEvent_ = 0;
    Clock::EventId cableEvent_ = 0;

    int mdioFaults_ = 0;  // kEveryCycle: all
    Nanos mdioFaultTime_ = 0;
    std::map<std::pair<unsigned, bool>, int> failingCycles_;  // (register, write): count left
    bool resetStuck_ = false;
    bool absent_ = false;
    bool negotiationLate_ = false;

    bool logging_ = false;
    std::vector<MdioCycle> log_;

    std::uint64_t linkGeneration_ = 0;
    std::unique_ptr<Wire> wire_;  // last: it goes first, while the PHY it asks is still whole
};

}  // namespace sim
