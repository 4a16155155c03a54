#pragma once
// The maker's USB 3.0 Gigabit Ethernet bridge (QE1377 family), as the host sees it over USB:
// vendor requests on endpoint 0 and the bulk and interrupt endpoints of its one interface.
//
// Endpoint 0 (the tree answers the standard requests; these are the bridge's own):
//   0xC0 0xA1, wIndex = register: 4 bytes in, the register's value (little-endian)
//   0x40 0xA0, wIndex = register: 4 bytes out, the register's new value
//   0xC0 0xA2: the 188-byte statistics block (47 counters; the byte, LPI and bad-byte counters
//              are 32 bits wide, the others 20 bits, and wrap at their width)
//   0xC0 0xA3: the 64-byte USB 3 link statistics block
//   anything else stalls.
// Registers are 32-bit; an address the bridge does not decode reads 0 and ignores writes. What
// each register does (lite reset and the image loader, the EEPROM and OTP controllers, the MII
// port to the PHY, the table port, the enable bits, the interrupt status) is told in
// docs/simulated-machine.md ("USB Ethernet adapter").
//
// Endpoints carry transfers, not a byte stream. Bulk OUT takes each transfer whole, with its
// boundary (takeSent()), and its transmit records (UsbEthernetRecords.h) put their frames on the
// PHY's wire while 0x108 bit 0 and 0xC4 bit 31 are set. Frames from the wire pass the receive
// filter while 0x104 bit 0 and 0xC0 bit 31 are set and wait as receive records; a bulk IN read
// takes them as a burst (with 0x010 bit 4 as many whole records as fit the read and the burst
// cap, once 0x094 ns have passed since the last frame; else one). Bulk IN sends the bursts (and
// those receive() queued) in packets of the endpoint's size and ended as a real device ends it:
// by a short packet, or by a zero-length packet when the burst is a multiple of the packet size;
// an IN transfer takes packets until a short one or until its buffer is full, so bursts never
// merge, and a burst longer than the buffer goes on in the next transfer. A packet larger than
// what is left of the buffer is babble: the transfer fails and the packet stays. With nothing to
// send bulk IN naks (with 0x080 bit 6 clear, on demand, the read ends with 0 bytes); interrupt IN
// delivers one interrupt word per rise of a bit of register 0x0C, and naks while there is none.
//
// Power: the host suspends and resumes the device's port (the tree, UsbTree.h). Suspended, the
// adapter keeps what 0x014 bits 5-6 say: 00 the receiver (wake frames: a magic packet with 0x140
// bit 1, a wake filter with bit 2, both with 0x014 bit 3) and the PHY (its interrupt a wake with
// 0x014 bit 2), 01 the PHY alone, 1x nothing (at resume every register but 0x014 is at its
// power-on value and the counters are 0). A wake sets 0x144 bit 8 (wake filter), 9 (PHY) or 10
// (magic packet) and 0x014 bit 0 (a frame) or 1 (the PHY), and with remote wake-up enabled (the
// standard feature request of its speed) the adapter signals resume. 0x010 bit 14 takes it off
// the bus until its PHY has a link again; then it comes back powered on anew.
//
// Time (on the machine's clock): a lite reset takes kLiteResetTime; an EEPROM write or erase
// holds busy for kUsbEepromCycleTime; an OTP programming takes kUsbOtpProgramTime; an MII cycle
// as long as the PHY says. The bus time of each transfer is the tree's (UsbTree.h).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/Clock.h"
#include "sim/phy/Phy.h"
#include "sim/usb/UsbDevice.h"
#include "sim/usb/UsbEthernetDescription.h"

namespace sim {

class StateFolder;

constexpr Nanos kLiteResetTime = 5 * kMillisecond;
constexpr Nanos kUsbEepromCycleTime = 5 * kMillisecond;  // a byte write or erase-all
constexpr Nanos kUsbOtpProgramTime = 20 * kMicrosecond;
constexpr std::size_t kStatisticsBlockSize = 188;
constexpr std::size_t kLinkStatisticsBlockSize = 64;
constexpr unsigned kStatisticsCounters = kStatisticsBlockSize / 4;

// The vendor requests.
constexpr std::uint8_t kRequestRegisterWrite = 0xA0;
constexpr std::uint8_t kRequestRegisterRead = 0xA1;
constexpr std::uint8_t kRequestStatistics = 0xA2;
constexpr std::uint8_t kRequestLinkStatistics = 0xA3;

// How a register access made to fail fails.
enum class RegisterFailure {
    Stall,     // the request stalls
    Gone,      // the device is not there for it
    Timeout,   // the device never answers it
    NoAnswer,  // a read delivers no data bytes (a write: the device takes none)
    TwoBytes,  // a read delivers 2 of its 4 bytes (a write: the device takes 2)
};

// Machinery a test can make stick. Each holds until cleared.
enum class UsbEthernetFault {
    LiteResetStuck,  // a lite reset never ends: 0x10 bit 1 stays set, 0x14 bit 7 clear
    EepromStuck,     // EEPROM commands never end: 0x40 bit 31 stays set
    OtpStuck,        // OTP operations never end: the busy bit of either controller stays set
    MiiStuck,        // MII cycles never end: 0x120 bit 0 stays set
    PhyResetStuck,   // the PHY's resets never end (0x14 bit 4 stays set)
    PhyAbsent,       // no PHY answers on the MII bus
    EepromWriteLost, // write and erase cycles run and end as usual, but the cells keep their bytes
};

// How a data endpoint made to fail fails.
enum class EndpointFailure {
    Stall,     // the endpoint halts: every transfer stalls until the host clears the halt
    NoAnswer,  // the transfer gets no answer (it times out)
    Gone,      // the device is not there for it
};

class UsbEthernetController {
public:
    // The adapter of `spec`, powered on, with its EEPROM and OTP kept in `state` as
    // "usb-ethernet-NAME-eeprom" and "-otp" (none: they live as long as the controller). Nothing,
    // with `error` set, when saved contents cannot be read back.
    static std::unique_ptr<UsbEthernetController> create(const UsbEthernetSpec& spec, StateFolder* state,
                                                         std::string& error);
    ~UsbEthernetController();
    UsbEthernetController(const UsbEthernetController&) = delete;
    UsbEthernetController& operator=(const UsbEthernetController&) = delete;

    const UsbEthernetSpec& spec() const { return spec_; }

    // A vendor request on endpoint 0 (`data` holds wLength bytes).
    TransferResult vendorRequest(const SetupPacket& setup, std::span<std::uint8_t> data);
    // A transfer on a data endpoint (address with bit 7 for IN), as the interface describes them.
    TransferResult dataTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data);
    // The endpoint addresses of the interface, in the order of the description.
    std::vector<std::uint8_t> endpointAddresses() const;
    // Called (under the controller's lock: it may only take note) whenever an IN endpoint that
    // nakked may have something to deliver now: a burst queued for bulk IN, an interrupt word.
    void setInReadyWatcher(std::function<void()> watcher);
    // The packet size of an endpoint of the interface at the adapter's speed.
    std::uint16_t packetSize(EndpointKind kind) const;

    // ---- the bus's power of the device
    // The standard requests on endpoint 0 the tree leaves to the adapter (all but GET_DESCRIPTOR):
    // SET_FEATURE and CLEAR_FEATURE DEVICE_REMOTE_WAKEUP (recipient device) at full and high speed,
    // SET_FEATURE FUNCTION_SUSPEND (recipient interface 0, option bit 1 remote wake-up) at
    // SuperSpeed; anything else, or remote wake-up without the configuration offering it, stalls.
    TransferResult standardRequest(const SetupPacket& setup);
    bool remoteWakeEnabled() const;
    // The port suspends it or resumes it; a power-on resumes it too.
    void setSuspended(bool suspended);
    // Called (under the controller's lock: it may only take note) when the suspended adapter
    // signals resume on a wake event.
    void setRemoteWakeWatcher(std::function<void()> watcher);
    // Called (under the controller's lock: it may only take note) with false when 0x010 bit 14
    // takes the adapter off the bus, with true when it is to come back (powered on anew).
    void setBusWatcher(std::function<void(bool onBus)> watcher);

    // Power cycle: registers, loader and PHY as at power-on; EEPROM and OTP keep their cells.
    void powerOn();

    // ---- what tests and the rest of the machine see directly
    // A register as a read request would find it, without a transfer.
    std::uint32_t peekRegister(std::uint16_t address);
    Phy& phy();
    std::span<const std::uint8_t> eeprom() const;  // empty when none is fitted
    std::span<const std::uint8_t> otp() const;
    // The wire side of the endpoints: the bulk OUT transfers taken, in order, each with its own
    // bytes (taken away by the call); one burst for bulk IN (empty: a zero-length packet).
    std::vector<std::vector<std::uint8_t>> takeSent();
    void receive(std::span<const std::uint8_t> burst);
    // A wake event of the adapter's wake logic: `wakeStatus` bits of register 0x144 rise (with 0x14
    // bit 1 for a PHY wake, 0x200, else bit 0) and a suspended adapter with remote wake-up enabled
    // signals resume.
    void signalWake(std::uint32_t wakeStatus);
    // An error of the device: `bits` rise in 0x114 and 0x0C bit 15 with them.
    void raiseErrorStatus(std::uint32_t bits);
    // The USB link's power state changed: 0xA8 bit 5 rises (it keeps what is written).
    void signalUsbLinkChange();
    // The adapter loses its power and gets it back at once: as at power-on (registers, loader,
    // PHY, remote wake-up disabled), its port still suspended when it was.
    void losePower();
    // Sets bits of register 0x0C, as the device's own events do.
    void raiseInterrupt(std::uint32_t bits);
    // Counts `amount` more on statistics counter `index` (0 to 46), wrapping at its width.
    void count(unsigned index, std::uint32_t amount);
    // The USB 3 link counters of request 0xA3 (16 of them).
    void setLinkCounter(unsigned index, std::uint32_t value);

    // Fault injection. The next `count` register accesses (-1: all until cleared) of `request`
    // (0xA0 or 0xA1; 0: both) to `address` (none: any) fail as `failure` says.
    void failRegisterAccess(RegisterFailure failure, int count = 1, std::uint8_t request = 0,
                            std::optional<std::uint16_t> address = std::nullopt);
    void setFault(UsbEthernetFault fault, bool on = true);
    // The next `count` transfers (-1: all until cleared) on data endpoint `endpoint` fail as
    // `failure` says (a stall halts the endpoint until CLEAR_FEATURE ENDPOINT_HALT).
    void failEndpoint(std::uint8_t endpoint, EndpointFailure failure, int count = 1);
    // Interrupt words of `bytes` bytes (default 4: the status word, then zeros; fewer: cut short).
    void setInterruptWordLength(std::size_t bytes);
    // A defective OTP cell: the bits of `mask` at `offset` stay clear whatever is programmed,
    // and programming still reports the byte stored (mask 0 mends it).
    void setOtpBitsStuckClear(std::size_t offset, std::uint8_t mask);
    void clearFaults();

private:
    struct State;
    explicit UsbEthernetController(const UsbEthernetSpec& spec);

    UsbEthernetSpec spec_;
    std::unique_ptr<State> state_;
};

}  // namespace sim
