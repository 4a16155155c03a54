/*
 * Emulates a USB Ethernet adapter's registers, memories, PHY access and frame traffic behind
 * control and data transfers. A register request ends in State's read and write switch; slow
 * operations set a busy bit there and schedule an event on the virtual clock that clears it.
 * Frames from the wire are filtered, encoded into records, gathered into bursts and handed out
 * packet by packet on bulk IN; bulk OUT transfers are decoded, segmented or checksummed and put on
 * the wire. One mutex in State covers host requests, PHY and wire callbacks and timed events. The
 * memories and the PHY have to exist before the first power-on, because the image loader runs in
 * it.
 */
#include "sim/usb/UsbEthernet.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "sim/State.h"
#include "sim/phy/SharedPageBlock.h"
#include "sim/Frame.h"
#include "sim/usb/OtpMemory.h"
#include "sim/usb/UsbEthernetRecords.h"

namespace sim {

namespace {

namespace reg {
constexpr std::uint16_t kIdRev = 0x000;
constexpr std::uint16_t kStrap = 0x004;  // "register 4"
constexpr std::uint16_t kIntStatus = 0x00C;
constexpr std::uint16_t kHwConfig = 0x010;
constexpr std::uint16_t kPmControl = 0x014;
constexpr std::uint16_t kPortSelect = 0x024;
constexpr std::uint16_t kPortCommand = 0x028;
constexpr std::uint16_t kPortAddress = 0x02C;
constexpr std::uint16_t kPortData = 0x030;
constexpr std::uint16_t kEepromCommand = 0x040;
constexpr std::uint16_t kEepromData = 0x044;
constexpr std::uint16_t kUsbConfig0 = 0x080;
constexpr std::uint16_t kUsbConfig1 = 0x084;
constexpr std::uint16_t kBurstCap = 0x090;
constexpr std::uint16_t kBulkInDelay = 0x094;
constexpr std::uint16_t kUsbStatus = 0x0A8;
constexpr std::uint16_t kU1ExitLatency = 0x0A0;
constexpr std::uint16_t kU2ExitLatency = 0x0A4;
constexpr std::uint16_t kRxFilter = 0x0B0;
constexpr std::uint16_t kVlanType = 0x0B4;
constexpr std::uint16_t kRxFifoControl = 0x0C0;
constexpr std::uint16_t kTxFifoControl = 0x0C4;
constexpr std::uint16_t kLtmFirst = 0x0E0;  // six registers to 0x0F4
constexpr std::uint16_t kMacRx = 0x104;
constexpr std::uint16_t kMacTx = 0x108;
constexpr std::uint16_t kErrorStatus = 0x114;
constexpr std::uint16_t kMacAddressHigh = 0x118;  // bytes 4-5
constexpr std::uint16_t kMacAddressLow = 0x11C;   // bytes 0-3
constexpr std::uint16_t kMiiAccess = 0x120;
constexpr std::uint16_t kMiiData = 0x124;
constexpr std::uint16_t kWakeControl = 0x140;
constexpr std::uint16_t kWakeStatus = 0x144;
constexpr std::uint16_t kWakeFilterFirst = 0x150;  // 32 command words
// Filter i has its mask at 0x200 + 16 * i, so filter 31 ends at 0x3FF, directly below the register
// at 0x400. With more than 32 filters the masks would overlap it.
constexpr std::uint16_t kWakeMaskFirst = 0x200;    // four words a filter
constexpr std::uint16_t kPerfectHigh = 0x400;
constexpr std::uint16_t kPerfectLow = 0x404;
constexpr std::uint16_t kOtpWordControl = 0x900;
constexpr std::uint16_t kOtpWordStatus = 0x904;
// The range from 0x1000 has two meanings. With the word controller it is a window onto the OTP
// cells; with the byte controller the same addresses are the registers below. otpWindow() decides
// which applies before a stored register is looked at.
constexpr std::uint16_t kOtpWindow = 0x1000;  // word controller: the OTP, 512 bytes
// Byte controller.
constexpr std::uint16_t kOtpPowerDown = 0x1000;
constexpr std::uint16_t kOtpAddressHigh = 0x1004;
constexpr std::uint16_t kOtpAddressLow = 0x1008;
constexpr std::uint16_t kOtpProgramData = 0x1010;
constexpr std::uint16_t kOtpCommandStart = 0x1014;
constexpr std::uint16_t kOtpReadData = 0x1018;
constexpr std::uint16_t kOtpFunction = 0x1020;
constexpr std::uint16_t kOtpProgramMode = 0x1024;
constexpr std::uint16_t kOtpGo = 0x1028;
constexpr std::uint16_t kOtpProgramResult = 0x102C;
constexpr std::uint16_t kOtpByteStatus = 0x1030;
// One past the last decoded address, which is where the 512-byte OTP window ends. It also sizes
// the register array: 0x1200 / 4 = 1152 words.
constexpr std::uint16_t kDecodedEnd = 0x1200;
}  // namespace reg

namespace bit {
constexpr std::uint32_t kReload = 1u << 0;            // 0x010: the loader runs again
constexpr std::uint32_t kLiteReset = 1u << 1;         // 0x010
constexpr std::uint32_t kMultiFrame = 1u << 4;        // 0x010
constexpr std::uint32_t kAddressLoaded = 1u << 12;    // 0x010
constexpr std::uint32_t kEepromPins = 3u << 20;       // 0x010, chip 0x1377: LED outputs on the EEPROM pins
constexpr std::uint32_t kLeaveBus = 1u << 14;        // 0x010
constexpr std::uint32_t kFrameWoke = 1u << 0;         // 0x014: a frame woke the adapter
constexpr std::uint32_t kPhyWoke = 1u << 1;           // 0x014: the PHY's interrupt woke it
constexpr std::uint32_t kWokeBits = kFrameWoke | kPhyWoke;
constexpr std::uint32_t kPhyWakeArmed = 1u << 2;      // 0x014
constexpr std::uint32_t kFrameWakeArmed = 1u << 3;    // 0x014
constexpr unsigned kSuspendModeShift = 5;             // 0x014 bits 5-6
constexpr std::uint32_t kMagicWakeOn = 1u << 1;       // 0x140
constexpr std::uint32_t kFilterWakeOn = 1u << 2;      // 0x140
constexpr std::uint32_t kWakeEnables = kMagicWakeOn | kFilterWakeOn;
constexpr std::uint32_t kUsbLinkChange = 1u << 5;     // 0x0A8
constexpr std::uint32_t kFilterOn = 1u << 31;         // wake filter command
constexpr std::uint32_t kFilterAnyAddress = 1u << 24;
constexpr std::uint32_t kPhyReset = 1u << 4;          // 0x014
constexpr std::uint32_t kDeviceReady = 1u << 7;       // 0x014
constexpr std::uint32_t kPortSelected = 1u << 0;      // 0x024
constexpr std::uint32_t kPortDone = 1u << 31;         // 0x024
constexpr std::uint32_t kEepromBusy = 1u << 31;       // 0x040
constexpr std::uint32_t kEepromTimedOut = 1u << 10;   // 0x040
constexpr std::uint32_t kEepromLoaded = 1u << 9;      // 0x040
constexpr std::uint32_t kLtmEnable = 1u << 8;         // 0x084
constexpr std::uint32_t kBurstCapOn = 1u << 5;        // 0x080
constexpr std::uint32_t kInNaks = 1u << 6;            // 0x080: clear, an empty bulk IN read ends with 0 bytes
constexpr std::uint32_t kKeepBadFcs = 1u << 25;       // 0x0C0
constexpr std::uint32_t kTagLonger = 1u << 2;         // 0x104: a tagged frame may be 4 bytes longer
constexpr std::uint32_t kMacEnable = 1u << 0;         // 0x104, 0x108
// Set while the unit is stopped. It is not the plain inverse of the enable bit: it stays set after
// the unit is enabled again, until the host writes a 1 to it (see enableWrite).
constexpr std::uint32_t kMacStopped = 1u << 1;
constexpr std::uint32_t kFifoEnable = 1u << 31;       // 0x0C0, 0x0C4
constexpr std::uint32_t kFifoStopped = 1u << 20;
constexpr std::uint32_t kFifoFlush = 1u << 30;
constexpr std::uint32_t kCycleBusy = 1u << 0;         // 0x120
constexpr std::uint32_t kRxDataPending = 1u << 12;    // 0x00C
constexpr std::uint32_t kPhyInterrupt = 1u << 17;     // 0x00C
constexpr std::uint32_t kErrorInterrupt = 1u << 15;   // 0x00C: 0x114 holds the error
constexpr std::uint32_t kFilterWake = 1u << 8;        // 0x144
constexpr std::uint32_t kPhyWake = 1u << 9;           // 0x144
constexpr std::uint32_t kMagicWake = 1u << 10;        // 0x144
// Word controller status (0x904).
constexpr std::uint32_t kOtpBusy = 1u << 0;
constexpr std::uint32_t kOtpPowered = 1u << 1;
constexpr std::uint32_t kOtpReadable = 1u << 2;
constexpr std::uint32_t kOtpProgrammed = 1u << 7;
constexpr std::uint32_t kOtpBadCommand = 1u << 8;
constexpr std::uint32_t kOtpNotProgramMode = 1u << 9;
constexpr std::uint32_t kOtpNotReadMode = 1u << 10;
constexpr std::uint32_t kOtpStoreFailed = 1u << 11;
// Word controller command word (0x900).
constexpr std::uint32_t kOtpReadEnable = 1u << 25;
constexpr std::uint32_t kOtpProgramEnable = 1u << 26;
}  // namespace bit

constexpr std::uint32_t kVlanTableWords = 128;
// 128 + 16 = 144 words behind the table port. rxFilter() splits the same array at word 128, so the
// order of the two parts matters to both users.
constexpr std::uint32_t kTableWords = kVlanTableWords + 16;  // the VLAN table, then the multicast hash table
constexpr unsigned kWakeFilters = 32;

// Suspended, the adapter keeps what 0x014 bits 5-6 say: the receiver and the PHY, the PHY alone,
// or nothing (deep: its state is lost).
enum SuspendMode : unsigned { kKeepReceiver = 0, kKeepPhy = 1 };

// Receive frames wait in the bridge's FIFO for bulk IN; a frame that finds it full is dropped.
constexpr std::size_t kRxFifoBytes = 64 * 1024;

// Statistics counters (block offset / 4).
namespace stat {
constexpr unsigned kRxCrcErrors = 0;
constexpr unsigned kRxRuntFrames = 4;
constexpr unsigned kRxTooLong = 5;
constexpr unsigned kRxDropped = 6;
// The three kinds of frame follow each other in a fixed order, and countFrame adds 0, 1 or 2 to
// this index. The frame counters and the transmit blocks are laid out the same way.
constexpr unsigned kRxUnicastBytes = 7;   // then broadcast, multicast
constexpr unsigned kRxUnicastFrames = 10;  // then broadcast, multicast
constexpr unsigned kRxSize64 = 14;         // seven size classes
constexpr unsigned kTxBadBytes = 26;
constexpr unsigned kTxUnicastBytes = 31;
constexpr unsigned kTxUnicastFrames = 34;
constexpr unsigned kTxSize64 = 38;
}  // namespace stat

// Standard requests and features the adapter answers on endpoint 0.
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kSetFeature = 0x03;
constexpr std::uint16_t kFunctionSuspend = 0;     // recipient interface, SuperSpeed
constexpr std::uint16_t kDeviceRemoteWakeup = 1;  // recipient device, full and high speed
constexpr std::uint16_t kEndpointHalt = 0;        // recipient endpoint
constexpr std::uint8_t kFunctionRemoteWake = 1u << 1;  // FUNCTION_SUSPEND option

// The statistics counters that count bytes or LPI events and time are 32 bits wide; the frame and
// error counters 20 bits.
constexpr unsigned kWideCounters[] = {7, 8, 9, 21, 22, 26, 31, 32, 33, 45, 46};

// The word controller's modes, as the command word selects them.
enum class OtpMode { PowerDown, Standby, Read, Prepare, Program, Mode6, Mode7 };

// One injected failure of register requests. vendorRequest takes the first entry that matches, in
// the order they were added, so an earlier broad entry hides a later specific one.
struct AccessFault {
    RegisterFailure failure;
    // Requests still to fail. A positive count goes down with each hit and the entry is removed at
    // 0; an entry that starts at 0 or below stays until clearFaults().
    int remaining;
    // 0 matches reads and writes alike; otherwise the request code that has to match.
    std::uint8_t request;
    // Without a value, every register address matches.
    std::optional<std::uint16_t> address;
};

}  // namespace

// The whole adapter behind the public class. Its methods take no lock themselves: they expect the
// caller to hold `mutex`, as the controller's request methods and the callbacks installed in
// create() do.
struct UsbEthernetController::State {
    explicit State(const UsbEthernetSpec& spec) : spec(spec) {}

    const UsbEthernetSpec& spec;
    // Recursive because callbacks run with it held. A register write can reset the PHY or take the
    // adapter off the bus, and whatever reacts to that on the same thread may come back into the
    // controller.
    std::recursive_mutex mutex;
    // Indexed by address / 4. Some values are not taken from here as they stand: the ID and strap
    // registers come from the description, and the reset and ready bits are worked out on each
    // read.
    std::array<std::uint32_t, reg::kDecodedEnd / 4> regs{};
    std::array<std::uint32_t, kTableWords> table{};
    std::array<std::uint32_t, kStatisticsCounters> counters{};
    std::array<std::uint32_t, kLinkStatisticsBlockSize / 4> linkCounters{};

    std::vector<std::uint8_t> eeprom;  // empty: none fitted
    // Stores new EEPROM contents and says whether that worked. It is called before `eeprom`
    // changes, so a failure leaves the old cells in force.
    std::function<bool(std::span<const std::uint8_t>)> persistEeprom;
    bool eepromWriteEnabled = false;
    std::unique_ptr<OtpMemory> otp;
    OtpMode otpMode = OtpMode::PowerDown;

    bool resetting = false;
    bool phyResetting = false;
    SharedPageBlock bridgeBlock;  // with register 4 non-zero

    // Bursts ready for the host, oldest first. A burst stays at the front until its short or
    // zero-length packet has been read, even if all its bytes are gone.
    std::deque<std::vector<std::uint8_t>> toHost;  // bulk IN bursts
    std::size_t headSent = 0;                       // bytes of the first burst sent already
    // A copy of each accepted bulk OUT transfer for takeSent(), kept whether or not the
    // transmitter is on.
    std::vector<std::vector<std::uint8_t>> sent;    // bulk OUT transfers
    std::deque<std::vector<std::uint8_t>> rxRecords;  // receive records not yet in a burst
    // The sum of the record sizes in rxRecords, checked against the FIFO size on arrival. Whatever
    // adds or removes a record has to adjust it too. Records already moved into a burst no longer
    // count.
    std::size_t rxFifoUsed = 0;
    Nanos lastArrival = 0;
    // The status word the interrupt endpoint will deliver next. There is one slot: a newer word
    // replaces one that was not read, which loses nothing since each word carries the full status.
    std::optional<std::uint32_t> interruptWord;
    std::function<void()> onInReady;

    bool suspended = false;
    bool remoteWake = false;  // enabled by the host
    std::function<void()> onRemoteWake;
    bool offBus = false;      // 0x010 bit 14: it left the bus until its PHY sees a partner
    std::function<void(bool)> onBus;

    // Data endpoint hooks, by endpoint address.
    struct EndpointFault {
        EndpointFailure failure;
        int remaining;
    };
    std::map<std::uint8_t, EndpointFault> endpointFaults;
    // Endpoints that stall every transfer. An injected stall sets this, and it outlasts the
    // injected count: the host has to clear the halt, unless a power-on or clearFaults() does.
    std::map<std::uint8_t, bool> halted;
    std::size_t interruptWordLength = 4;

    std::vector<AccessFault> accessFaults;
    std::map<UsbEthernetFault, bool> faults;

    std::unique_ptr<Phy> phy;
    // Timed completions, run under the same mutex. Declared last, so it is destroyed first, before
    // the PHY and the registers its actions refer to.
    DeviceEvents events{mutex};

    bool fault(UsbEthernetFault f) const {
        auto it = faults.find(f);
        return it != faults.end() && it->second;
    }
    // True for a non-zero register 4 whose low byte is below 0x23. Low byte 0x22 gives the word
    // controller and 0x23 the byte controller; a register 4 of 0 gives the byte controller as
    // well.
    bool wordController() const { return spec.register4 != 0 && (spec.register4 & 0xFF) < 0x23; }
    // No range check: pass a constant from `reg` or an address already tested against kDecodedEnd.
    std::uint32_t& r(std::uint16_t address) { return regs[address / 4]; }

    // ---- power-on, lite reset and the image loader

    void resetRegisters() {
        // Shared by power-on, lite reset and the return from deep suspend. It leaves alone the
        // EEPROM and OTP cells, the statistics and any burst already formed. It also wipes the MAC
        // address, so each caller runs load() afterwards.
        regs.fill(0);
        table.fill(0);
        r(reg::kHwConfig) = 0x00F00000;  // the four LED outputs on
        r(reg::kPmControl) = bit::kDeviceReady;
        r(reg::kU1ExitLatency) = 0x0A;    // 10 us
        r(reg::kU2ExitLatency) = 0x7FF;   // 2047 us
        // Disabled with the stopped bit set, the same state enableWrite leaves after a unit is
        // turned off. A driver that waits for "stopped" right after a reset therefore finds it.
        r(reg::kMacRx) = r(reg::kMacTx) = bit::kMacStopped;
        r(reg::kRxFifoControl) = r(reg::kTxFifoControl) = bit::kFifoStopped;
        r(reg::kOtpPowerDown) = 1;
        otpMode = OtpMode::PowerDown;
        bridgeBlock.reset();
        interruptWord.reset();
        rxRecords.clear();
        rxFifoUsed = 0;
    }

    void powerOn() {
        // Comes first: a completion scheduled before the power-on would otherwise clear a busy
        // bit, end a reset or change memory cells in the new session.
        events.cancelAll();
        suspended = false;
        remoteWake = false;
        offBus = false;
        halted.clear();
        toHost.clear();
        headSent = 0;
        resetting = false;
        phyResetting = false;
        eepromWriteEnabled = false;
        resetRegisters();
        // Has to follow resetRegisters(), which would erase the loaded address. The PHY is not
        // reset here; powerOn() and losePower() of the controller do that next to this call.
        load();
    }

    void liteReset() {
        // Set before the fault test, so a stuck reset shows as running for good: the ready bit
        // reads 0, the reset bit reads 1 and register writes are dropped until a power-on.
        resetting = true;
        if (fault(UsbEthernetFault::LiteResetStuck)) return;
        after(kLiteResetTime, [this] {
            resetRegisters();
            load();
            resetting = false;
        });
    }

    // Where the loader finds the image: the EEPROM when it holds the EEPROM signature, else the
    // OTP when it holds the first or second image's.
    enum class Source { None, Eeprom, OtpFirst, OtpSecond };

    Source imageSource() const {
        // Decided anew on every load, by the first byte alone, with the EEPROM ahead of the OTP.
        // The two OTP marks differ in one bit (0xF3 | 0x04 = 0xF7), so setting that bit in cell 0
        // moves the loader from the first image to the second.
        if (!eeprom.empty() && eeprom[0] == 0xA5) return Source::Eeprom;
        const auto cells = otp->bytes();
        if (cells[0] == 0xF3) return Source::OtpFirst;
        if (cells[0] == 0xF7) return Source::OtpSecond;
        return Source::None;
    }

    // Byte `offset` of the memory the image is in (a smaller EEPROM repeats itself); nothing
    // past its end.
    std::optional<std::uint8_t> memoryByte(Source source, std::size_t offset) const {
        // The source is Eeprom only when a part is fitted, so the divisor is not zero. In a
        // 256-byte part, offset 300 reads byte 44.
        if (source == Source::Eeprom) return eeprom[offset % eeprom.size()];
        if (offset >= otp->size()) return std::nullopt;
        return otp->bytes()[offset];
    }

    // Image byte k: the second OTP image keeps image byte k (k from 1) at OTP offset 256 + k.
    std::uint8_t imageByte(Source source, std::size_t k) const {
        // Byte 0, the signature, is shared and stays at offset 0. For the second image k = 1 is
        // read at 257 and k = 64 at 320.
        const std::size_t offset = source == Source::OtpSecond && k > 0 ? 256 + k : k;
        return memoryByte(source, offset).value_or(0);
    }

    void load() {
        const Source source = imageSource();
        // The missing EEPROM shows as a time-out even when the OTP then supplies the image; in
        // that case both the timed-out and the loaded bit end up set.
        if (eeprom.empty()) r(reg::kEepromCommand) |= bit::kEepromTimedOut;
        // With no image the address becomes all ones and the function returns before the
        // address-loaded bit, by which a driver can tell that it must choose an address itself.
        if (source == Source::None) {
            r(reg::kMacAddressLow) = 0xFFFFFFFF;
            r(reg::kMacAddressHigh) = 0x0000FFFF;
            return;
        }
        std::uint32_t low = 0;
        // The address is stored first byte lowest. Image bytes 1 to 6 of 02 11 22 33 44 55 give
        // 0x33221102 in the low register and 0x5544 in the high one; macAddress() undoes this
        // packing.
        for (unsigned i = 0; i < 4; ++i) low |= static_cast<std::uint32_t>(imageByte(source, 1 + i)) << (8 * i);
        r(reg::kMacAddressLow) = low;
        r(reg::kMacAddressHigh) = imageByte(source, 5) | imageByte(source, 6) << 8;
        r(reg::kHwConfig) |= bit::kAddressLoaded;
        r(reg::kEepromCommand) |= bit::kEepromLoaded;

        // The LTM block: 24 bytes at the word the pointer byte names. A pointer names a word of
        // the whole memory, so a second OTP image's pointers already count its 256-byte offset.
        const std::uint8_t length = imageByte(source, 63), pointer = imageByte(source, 64);
        // A length other than 24 or a zero pointer means no LTM values: the registers and the
        // enable bit stay as they were.
        if (length != 24 || pointer == 0) return;
        std::array<std::uint32_t, 6> values{};
        for (std::size_t i = 0; i < 24; ++i) {
            const auto b = memoryByte(source, 2u * pointer + i);
            // The values are collected in a local array first, so a block that runs past the end
            // of the memory changes no register. In a 512-byte OTP, pointer 244 covers bytes 488
            // to 511 and fits; pointer 245 ends at 513 and is dropped.
            if (!b) return;
            values[i / 4] |= static_cast<std::uint32_t>(*b) << (8 * (i % 4));
        }
        for (unsigned i = 0; i < 6; ++i) r(static_cast<std::uint16_t>(reg::kLtmFirst + 4 * i)) = values[i];
        r(reg::kUsbConfig1) |= bit::kLtmEnable;
    }

    // ---- registers

    bool otpWindow(std::uint16_t address) const {
        // False for the byte controller, whose registers share these addresses.
        return wordController() && address >= reg::kOtpWindow && address < reg::kOtpWindow + kUsbEthernetOtpSize;
    }

    std::uint32_t readRegister(std::uint16_t address) {
        // Unaligned and undecoded addresses read as 0 and are not an error for the host. The check
        // also keeps the array index in r() within bounds.
        if (address % 4 != 0 || address >= reg::kDecodedEnd) return 0;
        switch (address) {
            case reg::kIdRev: return static_cast<std::uint32_t>(spec.chip) << 16 | spec.revision;
            case reg::kStrap: return spec.register4;
            case reg::kHwConfig: return r(address) | (resetting ? bit::kLiteReset : 0);
            case reg::kPmControl: {
                // No event ends a PHY reset. Each read asks the PHY whether it is ready again, and
                // the reset bit drops on the first read after that.
                if (phyResetting && phy->ready()) phyResetting = false;
                std::uint32_t v = r(address) & ~bit::kDeviceReady;
                return v | (resetting ? 0 : bit::kDeviceReady) | (phyResetting ? bit::kPhyReset : 0);
            }
            default: break;
        }
        // Goes before the stored registers, and can have a side effect: reading the window outside
        // read mode sets an error bit in the status register. This holds for peekRegister too.
        if (otpWindow(address)) return otpWordRead(address - reg::kOtpWindow);
        return r(address);
    }

    void writeRegister(std::uint16_t address, std::uint32_t value) {
        if (address % 4 != 0 || address >= reg::kDecodedEnd) return;
        // A MAC in reset takes nothing.
        if (resetting) return;
        if (otpWindow(address)) return otpWordProgram(address - reg::kOtpWindow, value);
        const std::uint32_t old = r(address);
        switch (address) {
            case reg::kIdRev:
            case reg::kStrap:
            case reg::kU1ExitLatency:
            case reg::kU2ExitLatency: return;
            case reg::kIntStatus:
            case reg::kErrorStatus:
            // Status registers: each 1 written clears that bit. With 0x21000 pending in 0x00C,
            // writing 0x1000 leaves 0x20000.
            case reg::kWakeStatus: r(address) = old & ~value; return;
            // A mix of both kinds of bit: the two enables take the written value, the rest clear
            // on a 1. With 0x46 stored, writing 0x42 leaves 0x02: one enable stays, the other goes
            // off and bit 6 is cleared.
            case reg::kWakeControl: r(address) = (value & bit::kWakeEnables) | (old & ~bit::kWakeEnables & ~value); return;

            case reg::kHwConfig: {
                // Bits the host cannot change by writing. Multi-frame joins them on an adapter
                // without the feature, so the driver reads back 0 after trying to set it.
                const std::uint32_t keep = bit::kAddressLoaded | bit::kLiteReset | (spec.multiFrame ? 0 : bit::kMultiFrame);
                r(address) = (old & keep) | (value & ~(keep | bit::kReload));
                // A lite reset takes precedence over a reload, since it ends in a load anyway. The
                // reset bit itself is not stored; readRegister shows it while `resetting` is set.
                if (value & bit::kLiteReset) liteReset();
                else if (value & bit::kReload) load();
                // The offBus test keeps a repeated write from announcing the departure twice.
                if ((value & bit::kLeaveBus) && !offBus) leaveBus();
                return;
            }
            case reg::kPmControl:
                // The wake bits are status: a 1 clears them.
                r(address) = (value & ~(bit::kDeviceReady | bit::kPhyReset | bit::kWokeBits)) |
                             (old & bit::kWokeBits & ~value);
                // The reset bit was left out of the stored value just above. It is tracked by
                // phyResetting instead, so it can fall by itself when the PHY is ready.
                if (value & bit::kPhyReset) {
                    phyResetting = true;
                    phy->hardwareReset();
                }
                return;
            case reg::kPortSelect: r(address) = value & bit::kPortSelected; return;
            case reg::kPortCommand:
                r(address) = value;
                portAccess(value);
                return;
            case reg::kEepromCommand: return eepromCommand(old, value);
            case reg::kEepromData: r(address) = value & 0xFF; return;
            case reg::kMacRx:
            case reg::kMacTx: return enableWrite(address, old, value, bit::kMacEnable, bit::kMacStopped);
            case reg::kRxFifoControl:
            case reg::kTxFifoControl:
                // Bit 30 flushes the FIFO; the flush is over at once and the bit reads 0.
                return enableWrite(address, old, value & ~bit::kFifoFlush, bit::kFifoEnable, bit::kFifoStopped);
            case reg::kMiiAccess:
                // Busy can be started here but not taken back: a write without the bit keeps a
                // running cycle busy, and a write with it starts nothing new. The running cycle
                // was decoded at its start, so changing the other fields does not affect it.
                r(address) = (old & bit::kCycleBusy) | (value & ~bit::kCycleBusy);
                if ((value & bit::kCycleBusy) && !(old & bit::kCycleBusy)) miiCycle(value);
                return;
            case reg::kMiiData: r(address) = value & 0xFFFF; return;
            default: break;
        }
        if (wordController()) {
            if (address == reg::kOtpWordControl) return otpWordCommand(value);
            if (address == reg::kOtpWordStatus) {
                r(address) &= bit::kOtpBusy;  // any write clears the completion and error bits
                return;
            }
        } else if (address >= reg::kOtpPowerDown && address <= reg::kOtpByteStatus) {
            return otpByteWrite(address, value);
        }
        r(address) = value;
    }

    // An enable bit with its stopped bit: turning the enable off sets stopped, which a 1 clears.
    void enableWrite(std::uint16_t address, std::uint32_t old, std::uint32_t value, std::uint32_t enable,
                     std::uint32_t stopped) {
        // For the MAC, enable is bit 0 and stopped bit 1. Writing 0 over 0x1 gives 0x2. Writing
        // 0x1 over that gives 0x3, enabled with the old stopped bit still showing; writing 0x3
        // clears it and gives 0x1.
        std::uint32_t now = (value & ~stopped) | (old & stopped & ~(value & stopped));
        if ((old & enable) && !(value & enable)) now |= stopped;
        r(address) = now;
    }

    // ---- the table port

    void portAccess(std::uint32_t command) {
        // Cleared before the access is judged, so a host polling for done cannot take the previous
        // access's completion for this one.
        r(reg::kPortSelect) &= ~bit::kPortDone;
        const std::uint32_t address = r(reg::kPortAddress);
        if (!(r(reg::kPortSelect) & bit::kPortSelected) || address >= kTableWords) return;  // never done
        // Command bit 0 selects a write. The words written here are what rxFilter() hands to the
        // receive filter, so a change applies to the next frame.
        if (command & 1) table[address] = r(reg::kPortData);
        else r(reg::kPortData) = table[address];
        r(reg::kPortSelect) |= bit::kPortDone;
    }

    // ---- the EEPROM controller

    void eepromCommand(std::uint32_t old, std::uint32_t value) {
        if (old & bit::kEepromBusy) return;  // one command at a time
        constexpr std::uint32_t kClears = bit::kEepromTimedOut | bit::kEepromLoaded;
        // The two status bits clear on a 1. The mask keeps the command in bits 28-30 and the
        // address in bits 0-8. For example, 0xB0000012 starts (bit 31) command 3, a byte write, at
        // address 0x12.
        r(reg::kEepromCommand) = (old & kClears & ~value) | (value & 0x700001FF);
        // A write without the start bit is only a way to clear the status bits.
        if (!(value & bit::kEepromBusy)) return;
        r(reg::kEepromCommand) |= bit::kEepromBusy;
        if (fault(UsbEthernetFault::EepromStuck)) return;
        // No part fitted, or (chip 0x1377) its pins still driving LEDs: nothing answers.
        if (eeprom.empty() || (spec.chip == 0x1377 && (r(reg::kHwConfig) & bit::kEepromPins))) {
            return finishEeprom(bit::kEepromTimedOut);
        }
        // An address past the end of a smaller part wraps: 0x112 in a 256-byte EEPROM is cell
        // 0x12.
        const std::size_t address = (value & 0x1FF) % eeprom.size();
        // Latched now, so writing the data register during the cycle does not change what is
        // programmed.
        const auto data = static_cast<std::uint8_t>(r(reg::kEepromData));
        switch ((value >> 28) & 7) {
            // Reads and the latch commands finish within the write that starts them; the write and
            // erase commands below take a timed cycle. The three command bits give 0 to 7, so the
            // cases cover every value.
            case 0: r(reg::kEepromData) = eeprom[address]; return finishEeprom(0);
            case 1: eepromWriteEnabled = false; return finishEeprom(0);
            case 2: eepromWriteEnabled = true; return finishEeprom(0);
            case 3: return eepromCycle([&](auto& cells) { cells[address] = data; });
            case 4: return eepromCycle([&](auto& cells) { std::ranges::fill(cells, data); });
            case 5: return eepromCycle([&](auto& cells) { cells[address] = 0xFF; });
            case 6: return eepromCycle([](auto& cells) { std::ranges::fill(cells, std::uint8_t{0xFF}); });
            case 7: load(); return finishEeprom(0);
        }
    }

    void finishEeprom(std::uint32_t bits) {
        // Keeps the other bits, so the loaded bit that load() has just set for command 7 survives
        // the end of the command.
        r(reg::kEepromCommand) = (r(reg::kEepromCommand) & ~bit::kEepromBusy) | bits;
    }

    // A write or erase: refused without the write-enable latch (the part ignores it), else the
    // cells change at the end of the cycle, made durable before busy clears; contents that cannot
    // be stored are not acknowledged: the command ends with the time-out bit and the old cells.
    template <class Change>
    void eepromCycle(Change change) {
        if (!eepromWriteEnabled) return finishEeprom(0);
        std::vector<std::uint8_t> cells = eeprom;
        // The change is applied to a copy now, not in the event: `change` refers to locals of
        // eepromCommand that are gone by then. With the write-lost fault the cycle runs and is
        // acknowledged as usual, but with the old contents.
        if (!fault(UsbEthernetFault::EepromWriteLost)) change(cells);
        after(kUsbEepromCycleTime, [this, cells = std::move(cells)] {
            if (persistEeprom && !persistEeprom(cells)) return finishEeprom(bit::kEepromTimedOut);
            eeprom = cells;
            finishEeprom(0);
        });
    }

    // ---- the OTP word controller

    void otpWordCommand(std::uint32_t value) {
        // Stored even if the command turns out invalid, because the enable bits 25 and 26 are
        // looked up in this word later.
        r(reg::kOtpWordControl) = value;
        std::uint32_t& status = r(reg::kOtpWordStatus);
        std::optional<OtpMode> mode;
        // Bit 24 wins over bit 15, and both over the mode number in the low three bits. The number
        // matters only when neither bit is set.
        if (value & (1u << 24)) mode = OtpMode::PowerDown;
        else if (value & (1u << 15)) mode = OtpMode::Standby;
        else {
            switch (value & 7) {
                case 0: mode = OtpMode::Read; break;
                case 1: mode = OtpMode::Prepare; break;
                case 2: mode = OtpMode::Program; break;
                case 4: mode = OtpMode::Mode6; break;
                case 5: mode = OtpMode::Mode7; break;
                default: break;
            }
        }
        // Mode numbers 3, 6 and 7 get here. The controller stays in its previous mode and only the
        // error bit tells the host.
        if (!mode) {
            status |= bit::kOtpBadCommand;
            return;
        }
        otpMode = *mode;
        status |= bit::kOtpBusy;
        if (fault(UsbEthernetFault::OtpStuck)) return;
        // Just the busy, powered and readable bits are renewed. Completion and error bits gather
        // over several commands until the host writes the status register.
        status &= ~(bit::kOtpBusy | bit::kOtpPowered | bit::kOtpReadable);
        switch (*mode) {
            case OtpMode::PowerDown: break;
            case OtpMode::Read: status |= bit::kOtpPowered | bit::kOtpReadable; break;
            // Powered but not readable: in this mode a read of the window gives 0 and an error
            // bit.
            case OtpMode::Prepare: status |= bit::kOtpPowered | bit::kOtpProgrammed; break;
            case OtpMode::Program: status |= bit::kOtpPowered | bit::kOtpReadable | bit::kOtpProgrammed; break;
            default: status |= bit::kOtpPowered; break;
        }
    }

    bool otpReadEnabled() const {
        // The mode alone is not enough; the latest command word must carry the read enable as
        // well. Programming asks for program mode and both enables.
        const std::uint32_t word = regs[reg::kOtpWordControl / 4];
        return (otpMode == OtpMode::Read || otpMode == OtpMode::Program) && (word & bit::kOtpReadEnable);
    }
    bool otpProgramEnabled() const {
        const std::uint32_t word = regs[reg::kOtpWordControl / 4];
        return otpMode == OtpMode::Program && (word & bit::kOtpReadEnable) && (word & bit::kOtpProgramEnable);
    }

    std::uint32_t otpWordRead(std::uint32_t offset) {
        std::uint32_t& status = r(reg::kOtpWordStatus);
        if (fault(UsbEthernetFault::OtpStuck)) {
            // A stuck controller shows busy from the first access to the window, even if no
            // command was given before.
            status |= bit::kOtpBusy;
            return 0;
        }
        if (!otpReadEnabled()) {
            status |= bit::kOtpNotReadMode;
            return 0;
        }
        const auto cells = otp->bytes();
        std::uint32_t v = 0;
        // The offset is a multiple of 4 inside the window, as readRegister has checked, so the
        // three bytes after it exist. Cells 01 02 03 04 read as 0x04030201.
        for (unsigned i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(cells[offset + i]) << (8 * i);
        return v;
    }

    // Programming outside program mode changes nothing and shows as an error bit.
    void otpWordProgram(std::uint32_t offset, std::uint32_t value) {
        std::uint32_t& status = r(reg::kOtpWordStatus);
        // A word written while one is being programmed is dropped without an error bit, so the
        // host has to wait for busy to clear between words.
        if (status & bit::kOtpBusy) return;
        if (!otpProgramEnabled()) {
            status |= bit::kOtpNotProgramMode;
            return;
        }
        status |= bit::kOtpBusy;
        if (fault(UsbEthernetFault::OtpStuck)) return;
        // The cells change at the end of the programming time. Offset and value are captured by
        // copy: 0x11223344 puts 44 33 22 11 into consecutive cells. Busy clears together with
        // either the programmed or the store-failed bit.
        after(kUsbOtpProgramTime, [this, offset, value] {
            std::array<std::uint8_t, 4> bytes{};
            for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
            std::uint32_t& s = r(reg::kOtpWordStatus);
            s = (s & ~bit::kOtpBusy) | (otp->program(offset, bytes) ? bit::kOtpProgrammed : bit::kOtpStoreFailed);
        });
    }

    // ---- the OTP byte controller

    void otpByteWrite(std::uint16_t address, std::uint32_t value) {
        switch (address) {
            // Results and status belong to the controller; the host's writes to them are ignored.
            case reg::kOtpReadData:
            case reg::kOtpProgramResult:
            case reg::kOtpByteStatus: return;
            case reg::kOtpCommandStart: return;  // the command takes effect at once; nothing to keep
            case reg::kOtpGo:
                if (value & 1) otpByteGo();
                return;
            default: r(address) = value; return;
        }
    }

    void otpByteGo() {
        // Program mode is used up by each go, whether or not the go is then accepted. A host has
        // to set bit 3 again before every byte, and a go without it is a read.
        const bool program = r(reg::kOtpProgramMode) & 8;
        r(reg::kOtpProgramMode) = 0;
        if (r(reg::kOtpByteStatus) & 1) return;
        // Resets leave this bit at 1, so a host has to write 0 to 0x1000 before the controller
        // does anything.
        if (r(reg::kOtpPowerDown) & 1) {  // refused: nothing read or programmed
            r(reg::kOtpProgramResult) = 0;
            return;
        }
        // Two 8-bit halves: high 0x01 and low 0x20 address cell 0x120.
        const std::uint32_t address = (r(reg::kOtpAddressHigh) & 0xFF) << 8 | (r(reg::kOtpAddressLow) & 0xFF);
        r(reg::kOtpByteStatus) |= 1;
        if (fault(UsbEthernetFault::OtpStuck)) return;
        if (program) {
            const auto data = static_cast<std::uint8_t>(r(reg::kOtpProgramData));
            after(kUsbOtpProgramTime, [this, address, data] {
                // An address past the end fails before the memory is touched, because && stops
                // there.
                const bool stored = address < otp->size() && otp->program(address, std::span(&data, 1));
                // 2 reports success and 1 failure. The cell is read back, so a byte whose bits did
                // not take fails even though the programming itself was accepted.
                r(reg::kOtpProgramResult) = stored && otp->readsBackAs(address, data) ? 2 : 1;
                r(reg::kOtpByteStatus) &= ~1u;
            });
            return;
        }
        // Without function 1 the go completes normally but leaves the previous read data in place.
        if ((r(reg::kOtpFunction) & 0xFF) == 1) r(reg::kOtpReadData) = address < otp->size() ? otp->bytes()[address] : 0;
        r(reg::kOtpByteStatus) &= ~1u;
    }

    // ---- the MII port

    // With register 4 non-zero, address 16 is the bridge's own block, not the PHY's bus.
    void miiCycle(std::uint32_t value) {
        r(reg::kMiiAccess) |= bit::kCycleBusy;
        // Address, direction and data are fixed here, at the start, so register writes made during
        // the cycle cannot alter it.
        const MdioCycle cycle = miiPortCycle(value, r(reg::kMiiData));
        if (fault(UsbEthernetFault::MiiStuck)) return;
        if (spec.register4 != 0 && cycle.address == SharedPageBlock::kAddress) {
            // The bridge's own block answers at once; there is no bus cycle to wait for.
            return endMiiCycle(cycle, bridgeBlock.cycle(*phy, cycle));
        }
        const Nanos time = phy->nextMdioCycleTime(cycle);
        // A cycle that never completes schedules no event, so busy stays set and the driver runs
        // into its own time-out.
        if (time == kNeverCompletes) return;
        // The PHY performs the access when the cycle ends, so a read returns the value of that
        // moment.
        after(time, [this, cycle] { endMiiCycle(cycle, phy->mdioCycle(cycle)); });
    }

    void endMiiCycle(const MdioCycle& cycle, std::uint16_t answer) {
        // After a write the data register still holds what the host put there.
        if (!cycle.write) r(reg::kMiiData) = answer;
        r(reg::kMiiAccess) &= ~bit::kCycleBusy;
    }

    // ---- interrupts and endpoints

    void raise(std::uint32_t bits) {
        // A new word is queued just when some bit goes from 0 to 1. With 0x1000 pending, raising
        // 0x1000 again queues nothing, while raising 0x20000 queues 0x21000. A driver has to clear
        // a bit in 0x00C before the same cause can interrupt again.
        const std::uint32_t rising = bits & ~r(reg::kIntStatus);
        r(reg::kIntStatus) |= bits;
        if (rising) {
            interruptWord = r(reg::kIntStatus);
            if (onInReady) onInReady();
        }
    }

    // A wake event: its status bits in 0x144, which kind of wake it was in 0x014 (bit 1 the PHY,
    // bit 0 a frame) and, when suspended with remote wake-up enabled, resume signalling.
    void wake(std::uint32_t wakeStatus) {
        r(reg::kWakeStatus) |= wakeStatus;
        r(reg::kPmControl) |= (wakeStatus & bit::kPhyWake) ? bit::kPhyWoke : bit::kFrameWoke;
        // This signals the host and no more. The adapter stays suspended until
        // setSuspended(false), and without remote wake-up the status bits above are the only
        // trace.
        if (suspended && remoteWake && onRemoteWake) onRemoteWake();
    }

    // 0 to 3; the values 2 and 3 are both deep, so callers compare with kKeepPhy instead of
    // testing for one number.
    unsigned suspendMode() { return (r(reg::kPmControl) >> bit::kSuspendModeShift) & 3; }

    void phyInterrupt() {
        // The interrupt status is set in any case. A wake follows only when suspended in a mode
        // that keeps the PHY powered and with the PHY wake armed.
        raise(bit::kPhyInterrupt);
        if (suspended && suspendMode() <= kKeepPhy && (r(reg::kPmControl) & bit::kPhyWakeArmed)) wake(bit::kPhyWake);
    }

    std::array<std::uint8_t, 6> macAddress() {
        const std::uint32_t low = r(reg::kMacAddressLow), high = r(reg::kMacAddressHigh);
        return {static_cast<std::uint8_t>(low), static_cast<std::uint8_t>(low >> 8), static_cast<std::uint8_t>(low >> 16),
                static_cast<std::uint8_t>(low >> 24), static_cast<std::uint8_t>(high), static_cast<std::uint8_t>(high >> 8)};
    }

    // Wake filter i: bit k of its 128-bit mask selects the frame's byte offset + k; the filter
    // matches when every selected byte is in the frame and their CRC-16 is the command's.
    bool wakeFilterMatches(unsigned i, std::span<const std::uint8_t> frame) {
        const std::uint32_t command = r(static_cast<std::uint16_t>(reg::kWakeFilterFirst + 4 * i));
        if (!(command & bit::kFilterOn)) return false;
        // Unless the filter accepts any destination, the frame has to be addressed to the adapter.
        // The caller has checked that the frame holds an Ethernet header, so the six bytes exist.
        if (!(command & bit::kFilterAnyAddress) && !std::ranges::equal(frame.first(6), macAddress())) return false;
        const std::size_t offset = (command >> 16) & 0x7F;
        std::vector<std::uint8_t> selected;
        for (unsigned k = 0; k < 128; ++k) {
            // Four mask words per filter, 32 bytes of frame to a word: k = 40 is bit 8 of the
            // second word. With offset 12 and a first mask word of 0x3, bytes 12 and 13 are
            // compared.
            const std::uint32_t mask = r(static_cast<std::uint16_t>(reg::kWakeMaskFirst + 16 * i + 4 * (k / 32)));
            if (!((mask >> (k % 32)) & 1)) continue;
            if (offset + k >= frame.size()) return false;
            selected.push_back(frame[offset + k]);
        }
        // An empty mask matches nothing; otherwise a filter with no bytes selected could wake the
        // host by its CRC field alone.
        return !selected.empty() && wakeCrc16(selected) == (command & 0xFFFF);
    }

    // A frame reaching a suspended adapter that kept its receiver for wake frames (FCS included).
    void wakeOnFrame(std::span<const std::uint8_t> frame) {
        if (suspendMode() != kKeepReceiver || !(r(reg::kPmControl) & bit::kFrameWakeArmed) || !fcsGood(frame)) return;
        const auto body = frame.first(frame.size() - kFcsSize);
        if (body.size() < kEthernetHeaderSize) return;
        const std::uint32_t control = r(reg::kWakeControl);
        const auto mac = macAddress();
        // Tested before the filters, and each match returns, so one frame is recorded with one
        // wake reason even if it meets several.
        if ((control & bit::kMagicWakeOn) && isMagicPacket(body, mac)) return wake(bit::kMagicWake);
        if (!(control & bit::kFilterWakeOn)) return;
        for (unsigned i = 0; i < kWakeFilters; ++i) {
            if (wakeFilterMatches(i, body)) return wake(bit::kFilterWake);
        }
    }

    void setSuspended(bool on) {
        // Read before `suspended` is overwritten: it asks whether this call ends a suspend, and in
        // which mode. Going into suspend changes no register.
        const bool deep = suspended && !on && suspendMode() > kKeepPhy;
        suspended = on;
        if (!deep) return;
        // Deep suspend kept nothing but 0x014: every other register as at power-on, counters 0.
        const std::uint32_t pm = r(reg::kPmControl);
        resetRegisters();
        load();
        // Restored last, because resetRegisters() clears it. The driver can then still see the
        // suspend mode and the wake status bits after resuming.
        r(reg::kPmControl) = pm;
        counters.fill(0);
    }

    // 0x010 bit 14: the adapter leaves the bus; it comes back powered on anew once its PHY has a
    // link to a partner again.
    void leaveBus() {
        // Set before the watcher runs and before linkChanged(), which does nothing while the
        // adapter counts as being on the bus.
        offBus = true;
        if (onBus) onBus(false);
        linkChanged();  // a link that is up already brings it back at once
    }

    void linkChanged() {
        if (!offBus || !phy->link().up) return;
        // Cleared first, so a further link change during the watcher's call does not announce the
        // return twice. No register is reset here; that is what powerOn() does.
        offBus = false;
        if (onBus) onBus(true);
    }

    // One IN transfer on bulk IN: packets of the first burst until a short (or zero-length) one
    // ends the burst or the buffer is full.
    TransferResult bulkIn(std::span<std::uint8_t> buffer, std::size_t packet) {
        // A waiting burst is finished before records are gathered for a new one, so bursts keep
        // their order.
        if (toHost.empty() && !formBurst(buffer.size(), packet)) {
            // On demand, a read that finds nothing at all ends at once; else it naks.
            if (rxRecords.empty() && !(r(reg::kUsbConfig0) & bit::kInNaks)) return {TransferStatus::Ok, 0};
            return {TransferStatus::Timeout, 0};
        }
        std::size_t moved = 0;
        for (;;) {
            const std::vector<std::uint8_t>& burst = toHost.front();
            // 0 when the burst is used up, which makes the zero-length packet. A 1024-byte burst
            // with 512-byte packets and a 1024-byte buffer takes two reads: the first moves 1024
            // bytes, the second moves 0 and removes the burst.
            const std::size_t size = std::min(packet, burst.size() - headSent);
            const auto arrived = static_cast<std::uint32_t>(moved);
            // The packet that does not fit stays in the burst, since headSent is not advanced for
            // it. With a 600-byte buffer and a 1024-byte burst of 512-byte packets, the first 512
            // bytes are delivered and the second packet babbles.
            if (moved + size > buffer.size()) return {TransferStatus::Babble, arrived};
            std::ranges::copy(std::span(burst).subspan(headSent, size), buffer.subspan(moved).begin());
            moved += size;
            headSent += size;
            if (size < packet) {
                toHost.pop_front();
                headSent = 0;
                break;
            }
            if (moved == buffer.size()) break;  // a packet-size multiple still owes its zero-length packet
        }
        return {TransferStatus::Ok, static_cast<std::uint32_t>(moved)};
    }

    std::uint32_t counterMask(unsigned index) const {
        // Counters wrap at their width: a 20-bit counter at 0xFFFFF goes to 0 with one more event.
        return std::ranges::find(kWideCounters, index) != std::end(kWideCounters) ? 0xFFFFFFFFu : 0xFFFFFu;
    }

    // ---- the data path

    bool transmitOn() { return (r(reg::kMacTx) & bit::kMacEnable) && (r(reg::kTxFifoControl) & bit::kFifoEnable); }
    // Both the MAC and its FIFO have to be enabled; either one off stops the direction.
    bool receiveOn() { return (r(reg::kMacRx) & bit::kMacEnable) && (r(reg::kRxFifoControl) & bit::kFifoEnable); }

    void countFrame(unsigned bytesIndex, unsigned framesIndex, unsigned sizeIndex, std::span<const std::uint8_t> frame,
                    std::size_t onWire) {
        // Broadcast is tested first because its address has the multicast bit set too. `frame`
        // must hold at least the six address bytes.
        const bool broadcast = std::ranges::all_of(frame.first(6), [](std::uint8_t b) { return b == 0xFF; });
        const unsigned kind = broadcast ? 1 : (frame[0] & 1) ? 2 : 0;
        countLocked(bytesIndex + kind, static_cast<std::uint32_t>(onWire));
        countLocked(framesIndex + kind, 1);
        // Upper bounds of the size classes: 64 bytes is class 0, 65 to 127 class 1, 1518 class 5.
        // For anything longer the search returns the end, which gives class 6.
        constexpr std::size_t kBounds[] = {64, 127, 255, 511, 1023, 1518};
        const auto bin = static_cast<unsigned>(std::ranges::find_if(kBounds, [&](std::size_t b) { return onWire <= b; }) -
                                               std::begin(kBounds));
        countLocked(sizeIndex + bin, 1);
    }

    void countLocked(unsigned index, std::uint32_t amount) {
        // The index is not checked here, so pass a `stat` index or one derived from it; the public
        // count() does its own check.
        counters[index] = (counters[index] + amount) & counterMask(index);
    }

    // One bulk OUT transfer: its records' frames go on the wire while transmit is on.
    void bulkOut(std::span<const std::uint8_t> transfer) {
        const TxTransfer decoded = decodeTxTransfer(transfer);
        // Counted even while the transmitter is off. Frames are then discarded, but the host still
        // sees the transfer accepted.
        if (decoded.badBytes) countLocked(stat::kTxBadBytes, static_cast<std::uint32_t>(decoded.badBytes));
        if (!transmitOn()) return;
        for (const TxRecord& record : decoded.records) {
            for (const std::vector<std::uint8_t>& frame : framesOf(record)) {
                // A frame too short to hold a destination address cannot be classified, so it goes
                // out uncounted. The counted length includes the padding and the FCS, as the frame
                // would occupy the wire.
                if (frame.size() >= 6) {
                    countFrame(stat::kTxUnicastBytes, stat::kTxUnicastFrames, stat::kTxSize64, frame,
                               std::max(frame.size(), kMinFrameSize) + kFcsSize);
                }
                phy->wire().transmit(frame);
            }
        }
    }

    // The frames a record puts on the wire: segmented at its MSS (27), else with the IPv4 header
    // (26) and TCP/UDP (25) checksums inserted; then tagged (23-24) with word B's TCI and the
    // type in 0xB4. A segmentation the frame does not allow sends it as it is.
    std::vector<std::vector<std::uint8_t>> framesOf(const TxRecord& record) {
        std::vector<std::uint8_t> frame(record.frame.begin(), record.frame.end());
        std::vector<std::vector<std::uint8_t>> frames;
        if (record.wordA & txbit::kSegment) {
            // The MSS is in bits 16-29 of word B. If segmentation is refused, `frames` stays empty
            // and `frame` is untouched, so the fallback below still has the whole frame to send.
            if (auto segments = segmentTcp(frame, (record.wordB >> 16) & 0x3FFF)) frames = std::move(*segments);
        } else {
            if (record.wordA & txbit::kIpChecksum) insertIpv4HeaderChecksum(frame);
            if (record.wordA & txbit::kTransportChecksum) insertTransportChecksum(frame);
        }
        if (frames.empty()) frames.push_back(std::move(frame));
        // Both bits of the mask have to be set, so a plain non-zero test would be wrong. Tagging
        // comes after segmentation so that every segment gets a tag, and after the checksums,
        // which are computed on the untagged layout.
        if ((record.wordA & txbit::kInsertTag) == txbit::kInsertTag) {
            const auto type = static_cast<std::uint16_t>(r(reg::kVlanType));
            for (auto& f : frames) f = withVlanTag(f, type, static_cast<std::uint16_t>(record.wordB));
        }
        return frames;
    }

    RxFilter rxFilter() const {
        // The two tables are views of the live array, not copies: use the result while the mutex
        // is held and do not keep it.
        RxFilter f;
        f.control = regs[reg::kRxFilter / 4];
        f.perfectHigh = regs[reg::kPerfectHigh / 4];
        f.perfectLow = regs[reg::kPerfectLow / 4];
        f.vlanTable = std::span(table).first(kVlanTableWords);
        f.hashTable = std::span(table).subspan(kVlanTableWords);
        f.vlanType = static_cast<std::uint16_t>(regs[reg::kVlanType / 4]);
        return f;
    }

    // A frame from the wire, FCS included.
    void frameArrived(std::span<const std::uint8_t> frame) {
        if (suspended) {
            wakeOnFrame(frame);
            // In the mode that keeps the receiver, the frame carries on below and is received as
            // usual, besides having been tested as a wake frame.
            if (suspendMode() != kKeepReceiver) return;  // the receiver sleeps with the rest
        }
        if (!receiveOn()) return;
        if (frame.size() < kEthernetHeaderSize + kFcsSize) return countLocked(stat::kRxRuntFrames, 1);
        std::uint32_t errors = 0;
        if (!fcsGood(frame)) {
            countLocked(stat::kRxCrcErrors, 1);
            // Such a frame is dropped unless the driver asked to keep it. If kept, it travels with
            // an error bit in its record and is left out of the frame and byte counters.
            if (!(r(reg::kRxFifoControl) & bit::kKeepBadFcs)) return;
            errors = rxbit::kFcsError;
        }
        const RxFilter filter = rxFilter();
        const bool tagged = get16(frame, 12) == filter.vlanType;
        // The limit includes the FCS and is 0 after a reset, so until a driver sets it every frame
        // is counted as too long. With 1518 set, a tagged frame of 1522 bytes passes if bit 2 is
        // on.
        std::size_t longest = (r(reg::kMacRx) >> 16) & 0x3FFF;
        if (tagged && (r(reg::kMacRx) & bit::kTagLonger)) longest += 4;
        if (frame.size() > longest) return countLocked(stat::kRxTooLong, 1);
        // Frames the filter rejects leave no trace in the counters.
        if (!rxFilterPasses(filter, frame)) return;
        std::vector<std::uint8_t> record = encodeRxRecord(filter, frame, errors);
        if (rxFifoUsed + record.size() > kRxFifoBytes) return countLocked(stat::kRxDropped, 1);
        if (!errors) countFrame(stat::kRxUnicastBytes, stat::kRxUnicastFrames, stat::kRxSize64, frame, frame.size());
        rxFifoUsed += record.size();
        rxRecords.push_back(std::move(record));
        lastArrival = clock().now();
        raise(bit::kRxDataPending);
        // raise() tells the watcher only about a newly set bit. If the host has not cleared the
        // pending bit yet, this call is what reports the new frame.
        if (onInReady) onInReady();
        // A burst waits the bulk IN delay for further frames: the endpoint may deliver it then.
        if (r(reg::kBulkInDelay) != 0) {
            // formBurst may hold records back until the delay has passed, and nothing else would
            // tell the host to try again then. The register value is used as Nanos without
            // scaling, as in formBurst.
            after(static_cast<Nanos>(r(reg::kBulkInDelay)), [this] {
                if (onInReady) onInReady();
            });
        }
    }

    // Moves waiting records into a burst for a read of `capacity` bytes: with multi-frame (0x010
    // bit 4) as many whole records as fit the read and the burst cap, once the bulk IN delay has
    // passed since the last frame or no further record could join; else one record. False when
    // nothing is due.
    bool formBurst(std::size_t capacity, std::size_t packet) {
        if (rxRecords.empty()) return false;
        std::size_t limit = capacity;
        // The cap is counted in packets: 5 with 512-byte packets limits a burst to 2560 bytes.
        if (r(reg::kUsbConfig0) & bit::kBurstCapOn) limit = std::min<std::size_t>(limit, r(reg::kBurstCap) * packet);
        // The first record is taken whatever its size, so a record larger than the limit cannot
        // block the queue; a read too small for it then babbles.
        std::size_t count = 1, size = rxRecords.front().size();
        if (r(reg::kHwConfig) & bit::kMultiFrame) {
            while (count < rxRecords.size()) {
                // Records start at aligned positions, so the gap before the next one counts too.
                // With an alignment of 4, a record of 70 bytes is followed by 2 bytes of padding.
                const std::size_t next = size + (kRecordAlignment - size % kRecordAlignment) % kRecordAlignment +
                                         rxRecords[count].size();
                if (next > limit) break;
                size = next;
                ++count;
            }
            // Records left over mean this burst cannot grow, so waiting would gain nothing.
            // Otherwise it is held until the delay has passed since the last arrival; exactly the
            // delay is enough, which is when the scheduled notice fires.
            const bool full = count < rxRecords.size();
            if (!full && clock().now() - lastArrival < static_cast<Nanos>(r(reg::kBulkInDelay))) return false;
        }
        std::vector<std::uint8_t> burst;
        burst.reserve(size);
        for (std::size_t i = 0; i < count; ++i) {
            // Padding goes before a record, not after it, so the burst ends with its last record's
            // bytes. This has to match the size worked out above.
            burst.resize(burst.size() + (kRecordAlignment - burst.size() % kRecordAlignment) % kRecordAlignment, 0);
            burst.insert(burst.end(), rxRecords.front().begin(), rxRecords.front().end());
            // The FIFO space is free as soon as the record moves into the burst, before the host
            // has read it.
            rxFifoUsed -= rxRecords.front().size();
            rxRecords.pop_front();
        }
        toHost.push_back(std::move(burst));
        return true;
    }

    // ---- clock

    void after(Nanos delay, std::function<void()> action) { events.after(delay, std::move(action)); }
};

// Builds the adapter in the order its parts depend on each other: memories, PHY, callbacks, then
// the first power-on. Returns null if saved memory cannot be loaded or the capture cannot be
// opened.
std::unique_ptr<UsbEthernetController> UsbEthernetController::create(const UsbEthernetSpec& spec, StateFolder* state,
                                                                     std::string& error) {
    std::unique_ptr<UsbEthernetController> controller(new UsbEthernetController(spec));
    State& s = *controller->state_;
    const UsbEthernetSpec& kept = controller->spec_;
    const std::string eepromBlob = "usb-ethernet-" + kept.name + "-eeprom", otpBlob = "usb-ethernet-" + kept.name + "-otp";
    if (kept.eepromSize) {
        // An unwritten EEPROM cell is 0xFF, while a blank OTP cell further down is 0x00. The
        // described contents go on top and have to fit the part; the saved state is loaded last so
        // that it can replace them.
        s.eeprom.assign(kept.eepromSize, 0xFF);
        for (const auto& [offset, bytes] : kept.eeprom) std::ranges::copy(bytes, s.eeprom.begin() + offset);
        if (!loadSavedMemory(state, eepromBlob, "EEPROM of adapter " + kept.name, s.eeprom, error)) return nullptr;
        s.persistEeprom = savedMemoryWriter(state, eepromBlob);
    }
    std::vector<std::uint8_t> otp(kUsbEthernetOtpSize, 0x00);
    for (const auto& [offset, bytes] : kept.otp) std::ranges::copy(bytes, otp.begin() + offset);
    if (!loadSavedMemory(state, otpBlob, "OTP of adapter " + kept.name, otp, error)) return nullptr;
    s.otp = std::make_unique<OtpMemory>(std::move(otp), savedMemoryWriter(state, otpBlob));
    s.phy = std::make_unique<Phy>(kept.phy, clock());
    if (!s.phy->wire().openCapture(error)) return nullptr;
    // The callbacks keep a plain pointer to the State. It is on the heap and does not move when
    // the controller's unique_ptr is handed on, and the destructor removes the callbacks before it
    // goes.
    State* raw = &s;
    s.phy->wire().setReceiver([raw](std::span<const std::uint8_t> frame) {
        std::lock_guard lock(raw->mutex);
        raw->frameArrived(frame);
    });
    s.phy->setInterruptWatcher([raw] {
        std::lock_guard lock(raw->mutex);
        // The level is checked, so the watcher being called for a released interrupt raises
        // nothing.
        if (raw->phy->interruptAsserted()) raw->phyInterrupt();
    });
    s.phy->setLinkWatcher([raw] {
        std::lock_guard lock(raw->mutex);
        raw->linkChanged();
    });
    // Runs last because the loader reads the EEPROM and the OTP.
    s.powerOn();
    return controller;
}

UsbEthernetController::UsbEthernetController(const UsbEthernetSpec& spec)
    : spec_(spec), state_(std::make_unique<State>(spec_)) {}

UsbEthernetController::~UsbEthernetController() {
    // Waits for a callback in progress on another thread, then detaches the PHY and the wire and
    // drops timed actions, all of which point into the State. The lock is released before the
    // members are destroyed.
    std::lock_guard lock(state_->mutex);
    state_->phy->setInterruptWatcher({});
    state_->phy->setLinkWatcher({});
    state_->phy->wire().setReceiver({});
    state_->events.cancelAll();
}

TransferResult UsbEthernetController::vendorRequest(const SetupPacket& setup, std::span<std::uint8_t> data) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const bool in = setup.deviceToHost();
    const bool registerAccess = setup.bRequest == kRequestRegisterRead || setup.bRequest == kRequestRegisterWrite;
    // The direction bit has to agree with the request code; a register read sent as OUT stalls
    // before any injected fault is looked at or used up.
    if (registerAccess && in != (setup.bRequest == kRequestRegisterRead)) return {TransferStatus::Stall, 0};
    std::size_t moved = 4;
    if (registerAccess) {
        auto fault = std::ranges::find_if(s.accessFaults, [&](const AccessFault& f) {
            return (!f.request || f.request == setup.bRequest) && (!f.address || *f.address == setup.wIndex);
        });
        if (fault != s.accessFaults.end()) {
            // Copied out because the entry may be erased on the next line.
            const RegisterFailure failure = fault->failure;
            if (fault->remaining > 0 && --fault->remaining == 0) s.accessFaults.erase(fault);
            switch (failure) {
                case RegisterFailure::Stall: return {TransferStatus::Stall, 0};
                case RegisterFailure::Gone: return {TransferStatus::NoDevice, 0};
                case RegisterFailure::Timeout: return {TransferStatus::Timeout, 0};
                // The transfer succeeds but moves fewer bytes than a register has, to exercise a
                // driver's length check. Reads are cut to this length; writes shorter than 4 bytes
                // have no effect.
                case RegisterFailure::NoAnswer: moved = 0; break;
                case RegisterFailure::TwoBytes: moved = 2; break;
            }
        }
    }
    switch (setup.bRequest) {
        case kRequestRegisterRead: {
            const std::uint32_t value = s.readRegister(setup.wIndex);
            const std::size_t n = std::min(moved, data.size());
            for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(value >> (8 * i));
            return {TransferStatus::Ok, static_cast<std::uint32_t>(n)};
        }
        case kRequestRegisterWrite: {
            if (data.size() < 4) return {TransferStatus::Stall, 0};
            if (moved < 4) return {TransferStatus::Ok, static_cast<std::uint32_t>(moved)};  // the value never arrived whole
            // Lowest byte first. The top byte is widened before the shift so that a value of 0x80
            // or more does not shift into the sign of an int.
            s.writeRegister(setup.wIndex, data[0] | data[1] << 8 | data[2] << 16 | static_cast<std::uint32_t>(data[3]) << 24);
            return {TransferStatus::Ok, 4};
        }
        case kRequestStatistics:
        case kRequestLinkStatistics: {
            if (!in) return {TransferStatus::Stall, 0};
            std::span<const std::uint32_t> block = setup.bRequest == kRequestStatistics
                                                        ? std::span<const std::uint32_t>(s.counters)
                                                        : std::span<const std::uint32_t>(s.linkCounters);
            // A shorter request gets the start of the block. Reading does not clear the counters.
            const std::size_t n = std::min(data.size(), block.size() * 4);
            for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(block[i / 4] >> (8 * (i % 4)));
            return {TransferStatus::Ok, static_cast<std::uint32_t>(n)};
        }
        default: return {TransferStatus::Stall, 0};
    }
}

std::vector<std::uint8_t> UsbEthernetController::endpointAddresses() const {
    std::vector<std::uint8_t> addresses;
    // The endpoint number is the position in the description plus 1, with bit 7 set for IN. Bulk
    // IN, bulk OUT, interrupt IN gives 0x81, 0x02, 0x83. dataTransfer uses the same position to
    // get back to the kind.
    for (std::size_t i = 0; i < spec_.endpoints.size(); ++i) {
        const bool in = spec_.endpoints[i] != EndpointKind::BulkOut;
        addresses.push_back(static_cast<std::uint8_t>((in ? 0x80 : 0) | (i + 1)));
    }
    return addresses;
}

// Checks in this order: endpoint unknown, halted, injected fault, then the transfer itself. A
// halted endpoint therefore does not use up an injected failure.
TransferResult UsbEthernetController::dataTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    const std::vector<std::uint8_t> addresses = endpointAddresses();
    const auto it = std::ranges::find(addresses, endpoint);
    if (it == addresses.end()) return {TransferStatus::Stall, 0};
    if (s.halted[endpoint]) return {TransferStatus::Stall, 0};
    if (auto fault = s.endpointFaults.find(endpoint); fault != s.endpointFaults.end()) {
        const EndpointFailure failure = fault->second.failure;
        if (fault->second.remaining > 0 && --fault->second.remaining == 0) s.endpointFaults.erase(fault);
        switch (failure) {
            case EndpointFailure::Stall:
                // The halt remains after the injected count has run out, so the host has to clear
                // it before transfers work again.
                s.halted[endpoint] = true;
                return {TransferStatus::Stall, 0};
            case EndpointFailure::NoAnswer: return {TransferStatus::Timeout, 0};
            case EndpointFailure::Gone: return {TransferStatus::NoDevice, 0};
        }
    }
    switch (spec_.endpoints[static_cast<std::size_t>(it - addresses.begin())]) {
        case EndpointKind::BulkOut:
            s.sent.emplace_back(data.begin(), data.end());
            s.bulkOut(data);
            return {TransferStatus::Ok, static_cast<std::uint32_t>(data.size())};
        case EndpointKind::BulkIn: return s.bulkIn(data, packetSize(EndpointKind::BulkIn));
        case EndpointKind::InterruptIn: {
            if (!s.interruptWord) return {TransferStatus::Timeout, 0};
            const std::size_t n = s.interruptWordLength;
            // The word stays pending after a babble, so a read with a larger buffer still gets it.
            if (n > data.size()) return {TransferStatus::Babble, 0};
            // A length set for testing may differ from 4: fewer bytes cut off the upper part of
            // the word, more are filled with zeros.
            for (std::size_t i = 0; i < n; ++i) data[i] = i < 4 ? static_cast<std::uint8_t>(*s.interruptWord >> (8 * i)) : 0;
            s.interruptWord.reset();
            return {TransferStatus::Ok, static_cast<std::uint32_t>(n)};
        }
    }
    return {TransferStatus::Stall, 0};
}

// Returns the bridge and the PHY to their power-on state together.
void UsbEthernetController::powerOn() {
    std::lock_guard lock(state_->mutex);
    state_->powerOn();
    state_->phy->hardwareReset();
}

std::uint32_t UsbEthernetController::peekRegister(std::uint16_t address) {
    std::lock_guard lock(state_->mutex);
    return state_->readRegister(address);
}

Phy& UsbEthernetController::phy() { return *state_->phy; }
std::span<const std::uint8_t> UsbEthernetController::eeprom() const { return state_->eeprom; }
std::span<const std::uint8_t> UsbEthernetController::otp() const { return state_->otp->bytes(); }

std::vector<std::vector<std::uint8_t>> UsbEthernetController::takeSent() {
    std::lock_guard lock(state_->mutex);
    // Each transfer is handed out once; the list is empty afterwards.
    return std::exchange(state_->sent, {});
}

void UsbEthernetController::receive(std::span<const std::uint8_t> burst) {
    std::lock_guard lock(state_->mutex);
    // Puts a ready-made burst straight into the bulk IN queue, past the receive filter, the FIFO
    // limit and the counters, and regardless of whether the receiver is enabled.
    state_->toHost.emplace_back(burst.begin(), burst.end());
    state_->raise(bit::kRxDataPending);
    if (state_->onInReady) state_->onInReady();
}

void UsbEthernetController::signalWake(std::uint32_t wakeStatus) {
    std::lock_guard lock(state_->mutex);
    state_->wake(wakeStatus);
}

std::uint16_t UsbEthernetController::packetSize(EndpointKind kind) const {
    // The interrupt endpoint has the same size at every speed; the speed matters for the bulk
    // endpoints only.
    if (kind == EndpointKind::InterruptIn) return 16;
    switch (spec_.speed) {
        case LinkSpeed::Full: return 64;
        case LinkSpeed::High: return 512;
        case LinkSpeed::Super: return 1024;
    }
    return 64;
}

TransferResult UsbEthernetController::standardRequest(const SetupPacket& setup) {
    std::lock_guard lock(state_->mutex);
    const bool set = setup.bRequest == kSetFeature;
    const int recipient = setup.bmRequestType & 0x1F;
    const bool super = spec_.speed == LinkSpeed::Super;
    // Only SET_FEATURE and CLEAR_FEATURE without a data stage are answered here.
    if (setup.deviceToHost() || (!set && setup.bRequest != kClearFeature) || setup.wLength != 0) {
        return {TransferStatus::Stall, 0};
    }
    if (!set && recipient == 2 && setup.wValue == kEndpointHalt) {
        const std::vector<std::uint8_t> addresses = endpointAddresses();
        const auto endpoint = static_cast<std::uint8_t>(setup.wIndex);
        if (std::ranges::find(addresses, endpoint) == addresses.end()) return {TransferStatus::Stall, 0};
        // Clears the halt but not an injected fault: a stall that is still active halts the
        // endpoint again on the next transfer.
        state_->halted[endpoint] = false;
        return {TransferStatus::Ok, 0};
    }
    bool enable = false;
    if (!super && recipient == 0 && setup.wValue == kDeviceRemoteWakeup && setup.wIndex == 0) {
        enable = set;
    } else if (super && set && recipient == 1 && setup.wValue == kFunctionSuspend && (setup.wIndex & 0xFF) == 0) {
        // SuperSpeed uses SET_FEATURE for both directions, with the options in the high byte of
        // wIndex: 0x0200 turns remote wake on, 0x0000 turns it off. The low byte has to name
        // interface 0.
        enable = (setup.wIndex >> 8) & kFunctionRemoteWake;
    } else {
        return {TransferStatus::Stall, 0};
    }
    // An adapter without remote wake-up refuses to enable it, but accepts being told to disable
    // it.
    if (enable && !spec_.remoteWake) return {TransferStatus::Stall, 0};
    state_->remoteWake = enable;
    return {TransferStatus::Ok, 0};
}

bool UsbEthernetController::remoteWakeEnabled() const {
    std::lock_guard lock(state_->mutex);
    return state_->remoteWake;
}

void UsbEthernetController::setSuspended(bool suspended) {
    std::lock_guard lock(state_->mutex);
    state_->setSuspended(suspended);
}

void UsbEthernetController::setBusWatcher(std::function<void(bool)> watcher) {
    std::lock_guard lock(state_->mutex);
    state_->onBus = std::move(watcher);
}

void UsbEthernetController::failEndpoint(std::uint8_t endpoint, EndpointFailure failure, int count) {
    std::lock_guard lock(state_->mutex);
    // Replaces an earlier failure of the same endpoint. A count of 0 or less lasts until
    // clearFaults().
    state_->endpointFaults[endpoint] = {failure, count};
}

void UsbEthernetController::setInterruptWordLength(std::size_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->interruptWordLength = bytes;
}

void UsbEthernetController::raiseErrorStatus(std::uint32_t bits) {
    std::lock_guard lock(state_->mutex);
    // The detail goes in before the interrupt is raised, so a watcher that reads 0x114 from its
    // callback finds it.
    state_->r(reg::kErrorStatus) |= bits;
    state_->raise(bit::kErrorInterrupt);
}

void UsbEthernetController::signalUsbLinkChange() {
    std::lock_guard lock(state_->mutex);
    state_->r(reg::kUsbStatus) |= bit::kUsbLinkChange;
}

void UsbEthernetController::losePower() {
    std::lock_guard lock(state_->mutex);
    const bool suspended = state_->suspended;
    // powerOn() ends the suspend, but losing power does not change the bus state, so the flag is
    // put back. Remote wake-up stays off until the host enables it again.
    state_->powerOn();
    state_->phy->hardwareReset();
    state_->suspended = suspended;
}

void UsbEthernetController::setRemoteWakeWatcher(std::function<void()> watcher) {
    std::lock_guard lock(state_->mutex);
    state_->onRemoteWake = std::move(watcher);
}

// The watcher is called with the mutex held, and may be called when nothing is due yet, so it
// should try a transfer and not count on data.
void UsbEthernetController::setInReadyWatcher(std::function<void()> watcher) {
    std::lock_guard lock(state_->mutex);
    state_->onInReady = std::move(watcher);
}

void UsbEthernetController::raiseInterrupt(std::uint32_t bits) {
    std::lock_guard lock(state_->mutex);
    state_->raise(bits);
}

void UsbEthernetController::count(unsigned index, std::uint32_t amount) {
    std::lock_guard lock(state_->mutex);
    if (index >= kStatisticsCounters) return;
    state_->counters[index] = (state_->counters[index] + amount) & state_->counterMask(index);
}

void UsbEthernetController::setLinkCounter(unsigned index, std::uint32_t value) {
    // Sets the value outright, unlike count(); an index outside the block is ignored.
    std::lock_guard lock(state_->mutex);
    if (index < state_->linkCounters.size()) state_->linkCounters[index] = value;
}

void UsbEthernetController::failRegisterAccess(RegisterFailure failure, int count, std::uint8_t request,
                                               std::optional<std::uint16_t> address) {
    std::lock_guard lock(state_->mutex);
    // Added at the end of the list, so earlier entries that match the same request are used first.
    state_->accessFaults.push_back({failure, count, request, address});
}

void UsbEthernetController::setFault(UsbEthernetFault fault, bool on) {
    std::lock_guard lock(state_->mutex);
    // Faults kept in this map are consulted when an operation starts, so switching one on does not
    // disturb a cycle already under way. The two PHY faults are passed on as well, because the PHY
    // acts on them itself.
    state_->faults[fault] = on;
    if (fault == UsbEthernetFault::PhyResetStuck) state_->phy->setResetStuck(on);
    if (fault == UsbEthernetFault::PhyAbsent) state_->phy->setAbsent(on);
}

void UsbEthernetController::setOtpBitsStuckClear(std::size_t offset, std::uint8_t mask) {
    std::lock_guard lock(state_->mutex);
    state_->otp->setStuckClear(offset, mask);
}

// Stops further failures but does not complete an operation that is already stuck, since no event
// was scheduled for it. A stuck lite reset, for instance, still needs a power-on.
void UsbEthernetController::clearFaults() {
    std::lock_guard lock(state_->mutex);
    state_->faults.clear();
    state_->otp->clearDefects();
    state_->accessFaults.clear();
    state_->endpointFaults.clear();
    state_->halted.clear();
    state_->interruptWordLength = 4;
    state_->phy->setResetStuck(false);
    state_->phy->setAbsent(false);
}

}  // namespace sim
