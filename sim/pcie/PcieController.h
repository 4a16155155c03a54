#pragma once
// The maker's PCIe Gigabit Ethernet controller (QE1677 family), as the host sees it over PCIe:
// its configuration space, its memory BARs and the interrupts it signals.
//
// Configuration space (4 KB): vendor 0x1055, the described device ID, revision and subsystem IDs,
// class 02/00/00 (Ethernet); BAR0/1 a 64-bit memory BAR of 8 KB (the registers), BAR2/3 one of
// 256 bytes (the MSI-X table), BAR4/5 one of 256 bytes (the MSI-X pending bits); interrupt pin
// INTA. Capabilities from 0x40: power management (0x40), MSI-X (0x50, absent with 0 entries),
// PCI Express (0x70; its link control word is at 0x80). The device decodes its BARs only while
// the command register's memory space bit is set and it is in D0; an address it does not decode
// reads all ones.
//
// Registers (BAR0): 32-bit, little-endian, of the kinds the table in PcieRegisters.h gives:
// storage, read-only, self-clearing, write-one-to-clear, and set/clear pairs. Behind them sit
// the soft reset, the EEPROM controller and its loader, the OTP controller, the MDIO master that
// drives the PHY, the indirect register window, the VLAN/multicast data port and the interrupt
// block. docs/simulated-machine.md describes each with its timing.
//
// Interrupts: sources (transmit and receive channels, DMA events) pass the enable registers and
// reach either the INTA line (MSI-X disabled) or their hardware vector's MSI-X table entry; an
// entry that is masked sets its pending bit instead and sends when unmasked.
//
// Power: D0 and D3hot through the power management capability. Back from D3hot the controller
// keeps every register (wake status and wake-up filters included) while its description sets
// no_soft_reset, the default; otherwise it resets them and runs the loader, as after a soft
// reset. Removing power (D3cold, powerCycle) loses everything but the EEPROM and OTP. A wake
// event sets the wake status and, from a power state PME_Support names, PME status; with PME
// enabled that sends one PME message to the host.
//
// Wake and offloads (sim/pcie/PcieWake.h): in D3 the frames the receive filter admits are not
// received but tested by the wake logic (magic packet, wake-frame filters, TCP SYN, any frame in
// selective suspend); the frame that woke it may be kept and is written to its receive channel's
// ring, marked, when that channel next runs in D0. In any power state the ARP and neighbour
// solicitation offloads answer on the wire themselves.
//
// Descriptor engine: one transmit and four receive DMA channels move frames between rings of
// descriptors in host memory and the MAC, which sends on and receives from the PHY's wire. The
// transmit channel fetches what a tail write hands it, gathers each frame, applies its offloads
// (checksums, VLAN tag, TCP segmentation) and writes its head back; the MAC's receive filter
// admits frames, checks their checksums and hands them to the default receive channel, which
// writes each whole into the buffers its posted descriptors offer. A descriptor the engine cannot
// take, or a refused DMA access, stops the channel with its error status (the DMA event).
// docs/simulated-machine.md ("The descriptor engine") has the layouts and rules.
//
// Statistics: the receive (0x1200) and transmit (0x1280) counters are free-running 32-bit
// counters; the MAC counts what it sends and receives, and countGoodFrame and countStatistic let
// the rest of the machine count more.
//
// Time: each register or configuration access advances the virtual clock (kPcieReadTime,
// kPciePostedWriteTime); EEPROM writes and erase, OTP programming and the soft reset take their
// time on the clock; an MDIO cycle lasts as long as the PHY says. One lock serialises accesses
// and the device's clock events.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "sim/Clock.h"
#include "sim/DmaPort.h"
#include "sim/pcie/PcieDescription.h"
#include "sim/phy/Phy.h"

namespace sim {

class StateFolder;

constexpr Nanos kPcieReadTime = 1 * kMicrosecond;   // a non-posted read's round trip
constexpr Nanos kPciePostedWriteTime = 250;          // a posted write
constexpr Nanos kMacSoftResetTime = 1 * kMillisecond;  // register 0x010 bit 1 until ready
constexpr Nanos kEepromWriteTime = 5 * kMillisecond;  // one byte write cycle
constexpr Nanos kEepromEraseTime = 15 * kMillisecond;
constexpr Nanos kEepromTimeout = 1 * kMillisecond;    // a command to an absent EEPROM
constexpr Nanos kOtpProgramTime = 20 * kMicrosecond;
// Bus time of the descriptor engine's DMA: each transfer's latency, and each byte at 2.5 GT/s x1.
constexpr Nanos kDmaLatency = 500;
constexpr Nanos kDmaByteTime = 4;

// BAR numbers of the three memory ranges (each a 64-bit BAR, so the next number is its high half).
enum class PcieBar { Registers = 0, MsixTable = 2, PendingBits = 4 };
constexpr PcieBar kPcieBars[] = {PcieBar::Registers, PcieBar::MsixTable, PcieBar::PendingBits};
constexpr std::uint32_t kRegisterBarSize = 0x2000;
constexpr std::uint32_t kMsixBarSize = 0x100;
constexpr std::uint32_t kConfigSpaceSize = 0x1000;

// Capability offsets in configuration space.
constexpr std::uint32_t kPmCapability = 0x40;
constexpr std::uint32_t kMsixCapability = 0x50;
constexpr std::uint32_t kPcieCapability = 0x70;

// Where the device's interrupts go: the host bridge side of the bus. The sink is told after the
// access or clock event that caused a change, outside the device's lock, in the order of the
// changes.
struct PcieInterruptSink {
    std::function<void(bool asserted)> line;                           // INTA changed level
    std::function<void(std::uint64_t address, std::uint32_t data)> message;  // an MSI-X write
    std::function<void()> pme;  // a PME message: PME status rose with PME enabled
};

// Faults a test can make the device show. A count of -1 keeps the fault until cleared.
enum class PcieFault {
    EepromBusy,        // EEPROM commands and the loader never finish (busy stays set)
    EepromTimeout,     // EEPROM commands end at once with the time-out bit set
    OtpBusy,           // OTP operations never finish (status busy stays set)
    OtpProgramFails,   // programming leaves the cells as they are; the result is not 2
    ResetBusy,         // a soft reset never finishes (0x010 bit 1 set, 0x014 bit 7 clear)
    EepromWriteLost,   // a write or erase cycle runs and ends as usual, but the cells keep their bytes
    // DMA accesses of the descriptor engine refused, as by a master abort: the channel stops with
    // its bus error status.
    DescriptorFetchFails,  // reading a descriptor (transmit or receive)
    BufferReadFails,       // gathering a frame from a transmit buffer
    WriteBackFails,        // writing a receive descriptor or a head index back
    DataWriteFails,        // writing a received frame into a receive buffer
    RegisterReadTimeout,   // a register (BAR0) read completes with all ones, as after a time-out
    DataPortStuck,         // a VLAN table or multicast hash access never finishes (0x024 bit 31 stays clear)
    IndirectBusy,          // a cycle of the PHY's indirect register window never finishes (0x908 bit 0 stays set)
};

class PcieController {
public:
    // The controller of `spec`, with its EEPROM and OTP kept in `state` (none: they live as long
    // as the controller). Nothing, with `error` set, when saved contents cannot be read back.
    static std::unique_ptr<PcieController> create(const PcieSpec& spec, StateFolder* state, std::string& error);
    ~PcieController();
    PcieController(const PcieController&) = delete;
    PcieController& operator=(const PcieController&) = delete;

    const PcieSpec& spec() const { return spec_; }
    const std::string& name() const { return spec_.name; }
    PciAddress address() const { return spec_.at; }

    // ---- configuration space
    // Copies up to out.size() bytes from `offset`; returns how many were read (fewer past the end
    // of the 4 KB space, or under the short read fault). A gone device reads all ones.
    std::size_t configRead(std::uint32_t offset, std::span<std::uint8_t> out);
    // Writes the bytes from `offset` (read-only bits keep their value); returns how many were
    // taken (fewer past the end of the space; none when the device is gone).
    std::size_t configWrite(std::uint32_t offset, std::span<const std::uint8_t> data);
    // The base address a BAR holds now (64 bits, type bits cleared).
    std::uint64_t barAddress(PcieBar bar) const;
    std::uint32_t barSize(PcieBar bar) const;

    // ---- memory space, by bus address; only what the BARs decode is the device's
    bool decodes(std::uint64_t address) const;
    // A 32-bit read or write at a 4-byte aligned bus address. Not decoded, or the device gone:
    // reads all ones, writes are dropped.
    std::uint32_t memoryRead32(std::uint64_t address);
    void memoryWrite32(std::uint64_t address, std::uint32_t value);

    // ---- interrupts
    void setInterruptSink(PcieInterruptSink sink);
    bool lineAsserted() const;
    // Host memory, for bus-master transfers (sim/DmaPort.h); the machine hands it over at
    // power-on. A transfer while the command register's bus-master bit is clear is refused.
    void setDmaPort(DmaPort port);

    // ---- the PHY on the MDIO master's bus, with its link partner (sim/phy/Phy.h); its own
    // fault hooks make MDIO cycles slow, never finish or go unanswered
    Phy& phy();

    // ---- what tests and the rest of the machine see directly
    // Raises interrupt sources, as the DMA engine does when a channel completes: bits of register
    // 0xC10 (channel status: bit 0 transmit, 16 + n receive channel n) or of 0x0A0 (DMA status).
    void raiseChannelStatus(std::uint32_t bits);
    // Raises a channel's error status (the DMA event, 0x780 bit 10): receive channel 0-3 bits
    // 6:5 of 0xC60 + 0x40 n, or with `transmit` bits 7:0 of 0xD60.
    void raiseChannelError(bool transmit, unsigned channel, std::uint32_t bits);
    // Word `index` behind the table data port (0x024-0x030): the 128 VLAN table words, then the
    // 16 multicast hash words; 0 past them.
    std::uint32_t portWord(std::uint32_t index) const;
    std::span<const std::uint8_t> eeprom() const;  // empty when none is fitted
    std::span<const std::uint8_t> otp() const;

    // ---- power, wake and statistics, as the rest of the machine drives them
    // A wake event of the controller's wake logic (a magic packet, a wake frame, a link change):
    // `wakeStatus` bits of register 0x144 rise and, from a state PME can be signalled from, PME
    // status; PME enabled, the PME message goes out.
    void signalWake(std::uint32_t wakeStatus);
    // Main power goes while the controller is in D3 (now, or at its next entry to D3); the wake
    // logic goes on, on auxiliary power. Back in D0, everything but the wake block (0x014,
    // 0x140-0x3FC, 0x600-0x6FC) and configuration space is at its power-on value, the PHY too,
    // and the loader runs.
    void losePowerInD3();
    // Power removed and restored (D3cold and back, a restart of the machine): configuration space,
    // registers and the PHY as at power-on, and the loader runs; the EEPROM and OTP keep their
    // cells. PME status and PME enable stay when PME can be signalled from D3cold: they live on
    // auxiliary power.
    void powerCycle();
    // One good frame as it crossed the MAC, FCS included, on the receive or transmit side: its
    // bytes and its count by destination (unicast, broadcast, multicast), its size bucket and
    // the total of good frames.
    void countGoodFrame(bool transmit, std::span<const std::uint8_t> frame);
    // `amount` more on the statistics counter at `offset` (0x1200-0x125C, 0x1280-0x12E0): drops
    // and errors; each wraps at 32 bits.
    void countStatistic(std::uint32_t offset, std::uint32_t amount);

    // Fault injection: the next `count` operations of the kind show the fault.
    void injectFault(PcieFault fault, int count = 1);
    // Configuration reads deliver at most `bytes` bytes, `count` times.
    void shortenConfigReads(std::size_t bytes, int count = 1);
    // The device is gone from the bus: all ones on every read, writes dropped, no interrupts.
    void setGone(bool gone);
    // Signals one interrupt that no source asked for: the INTA line pulses, or with MSI-X on,
    // hardware vector `vector` sends its message.
    void spuriousInterrupt(unsigned vector = 0);
    // A defective OTP cell: the bits of `mask` at `offset` stay clear whatever is programmed,
    // and programming still reports the byte stored (mask 0 mends it).
    void setOtpBitsStuckClear(std::size_t offset, std::uint8_t mask);
    void clearFaults();

private:
    struct State;
    explicit PcieController(const PcieSpec& spec);

    PcieSpec spec_;
    std::unique_ptr<State> state_;
};

}  // namespace sim
