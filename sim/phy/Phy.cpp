#include "sim/phy/Phy.h"

namespace sim {

namespace {

// Control register (0).
constexpr std::uint16_t kReset = 0x8000;
constexpr std::uint16_t kLoopback = 0x4000;
constexpr std::uint16_t kSpeedLsb = 0x2000;
constexpr std::uint16_t kAutoNegotiation = 0x1000;
constexpr std::uint16_t kPowerDown = 0x0800;
constexpr std::uint16_t kIsolate = 0x0400;
constexpr std::uint16_t kRestartNegotiation = 0x0200;
constexpr std::uint16_t kFullDuplex = 0x0100;
constexpr std::uint16_t kSpeedMsb = 0x0040;
constexpr std::uint16_t kControlDefault = kAutoNegotiation | kFullDuplex | kSpeedMsb;
// The bits that keep what is written; reset and restart clear themselves, bits 5:0 are reserved.
constexpr std::uint16_t kControlWritable = 0x7DC0;

// Status register (1): 100BASE-TX and 10BASE-T in both duplexes, extended status, preamble
// suppression, auto-negotiation ability, extended capability.
constexpr std::uint16_t kStatusAbilities = 0x7949;
constexpr std::uint16_t kNegotiationComplete = 0x0020;
constexpr std::uint16_t kLinkStatus = 0x0004;

// Advertisement and partner ability (4, 5).
constexpr std::uint16_t kSelector8023 = 0x0001;
constexpr std::uint16_t kAdvertisementDefault = 0x01E1;  // 10/100 in both duplexes
constexpr std::uint16_t kAdvertisementWritable = 0xAFFF;
constexpr std::uint16_t kAdvertise10Half = 0x0020;
constexpr std::uint16_t kAdvertise10Full = 0x0040;
constexpr std::uint16_t kAdvertise100Half = 0x0080;
constexpr std::uint16_t kAdvertise100Full = 0x0100;
constexpr std::uint16_t kAdvertisePause = 0x0400;
constexpr std::uint16_t kAdvertiseAsymPause = 0x0800;
constexpr std::uint16_t kAcknowledge = 0x4000;
constexpr std::uint16_t kNextPage = 0x8000;

constexpr std::uint16_t kNextPageDefault = 0x2001;  // null message

// 1000BASE-T control and status (9, 10).
constexpr std::uint16_t kGigControlDefault = 0x0200;
constexpr std::uint16_t kAdvertise1000Full = 0x0200;
constexpr std::uint16_t kManualMasterSlave = 0x1000;
constexpr std::uint16_t kManualMaster = 0x0800;
constexpr std::uint16_t kResolvedMaster = 0x4000;
constexpr std::uint16_t kLocalReceiverOk = 0x2000;
constexpr std::uint16_t kRemoteReceiverOk = 0x1000;
constexpr std::uint16_t kPartner1000FullAbility = 0x0800;

constexpr std::uint16_t kExtendedStatus = 0x2000;  // 1000BASE-T full duplex

// MMD registers.
constexpr unsigned kPcsDevice = 3;
constexpr unsigned kEeeCapabilityRegister = 20;
constexpr unsigned kAutoNegDevice = 7;
constexpr unsigned kEeeAdvertisementRegister = 60;
constexpr unsigned kEeePartnerRegister = 61;
constexpr std::uint16_t kEee100 = 0x0002;
constexpr std::uint16_t kEee1000 = 0x0004;
constexpr std::uint16_t kEeeAbilities = kEee100 | kEee1000;

// Vendor pages.
constexpr std::uint16_t kCableResultPage = 1;
constexpr std::uint16_t kCableTestPage = 4;
constexpr unsigned kCableTestRegister = 29;
constexpr std::uint16_t kCableTestStart = 0x8000;
// The controller's microcontroller window on page 4: with access enable set in the control
// register (the microcontroller halts meanwhile), the read-data register gives the byte of its
// data memory at the address register.
constexpr std::uint16_t kMcuPage = 4;
constexpr unsigned kMcuControl = 16;
constexpr unsigned kMcuAddress = 17;
constexpr unsigned kMcuReadData = 19;
constexpr std::uint16_t kMcuAccessEnable = 0x0080;
constexpr std::uint16_t kTokenRingPage = 0x52B5;
constexpr std::uint16_t kTokenRingDone = 0x8000;
constexpr std::uint16_t kTokenRingRead = 0x2000;

// The cable test's answer: per pair (A to D, 4 bits each from bit 0) 1 terminated, 2 open; and
// the distance to the end of each pair in metres (A and B in register 25, C and D in 26).
constexpr std::uint16_t kPairsTerminated = 0x1111;
constexpr std::uint16_t kPairsOpen = 0x2222;
constexpr std::uint8_t kCableMetres = 3;

// Vendor registers of page 0 that some models give a behaviour.
constexpr unsigned kEnergyRegister = 17;
constexpr std::uint16_t kEnergy = 0x0002;
constexpr unsigned kCommandRegister = 20;
constexpr std::uint16_t kCommandBusy = 0x4000;

}  // namespace

// Where a model keeps its interrupt: the status bit each event sets (whether enabled or not), the
// enable register (the same bits), and how the status is cleared. The output is asserted while
// an enabled status bit is set (and the enable register's master bit, where it has one).
struct Phy::InterruptLayout {
    unsigned status, enable;  // the same register: writes set the enable, reads give the status
    std::uint16_t linkDown, linkUp, energy;
    std::uint16_t master;  // 0: none
    bool readClears;       // else a write clears the status bits written
};

namespace {

constexpr Phy::InterruptLayout kStatus29Enable30{29, 30, 0x0010, 0x0080, 0x0040, 0, false};
constexpr Phy::InterruptLayout kRegister27{27, 27, 0x0400, 0x0100, 0, 0, true};
constexpr Phy::InterruptLayout kEnable25Status26{26, 25, 0x2000, 0x2000, 0x0400, 0x8000, true};

// The models whose vendor registers do more than keep a value.
struct VendorModel {
    std::uint32_t oui;
    int model;              // -1: every model of the OUI
    bool energyAndCommand;  // 17 bit 1 energy on the wire, 20 bit 14 a running command
    const Phy::InterruptLayout* interrupt;
};
constexpr VendorModel kVendorModels[] = {
    {0x00800F, 0x0E, true, &kStatus29Enable30},
    {0x00800F, 0x13, false, &kEnable25Status26},
    {0x008083, 0x23, false, &kEnable25Status26},
    {0x0010A1, -1, false, &kRegister27},
};

std::uint16_t bit(bool on, std::uint16_t mask) { return on ? mask : 0; }

// Register 2 and 3 from the OUI, model and revision (IEEE 802.3 22.2.4.3.1): OUI bits 3 to 18
// (numbered from 1, in the order they are sent: each byte from its lowest bit) in register 2
// from bit 15 down, bits 19 to 24 in register 3 bits 15 to 10.
std::pair<std::uint16_t, std::uint16_t> identifier(const PhySpec& spec) {
    auto ouiBit = [&](int n) {
        const int byte = (n - 1) / 8;
        return (spec.oui >> (8 * (2 - byte) + (n - 1) % 8)) & 1u;
    };
    std::uint16_t id1 = 0;
    for (int n = 3; n <= 18; ++n) id1 |= static_cast<std::uint16_t>(ouiBit(n) << (15 - (n - 3)));
    std::uint16_t id2 = static_cast<std::uint16_t>((spec.model & 0x3F) << 4 | (spec.revision & 0xF));
    for (int n = 19; n <= 24; ++n) id2 |= static_cast<std::uint16_t>(ouiBit(n) << (15 - (n - 19)));
    return {id1, id2};
}

}  // namespace

// Holds the PHY's lock for one entry point and tells the watchers, outside the lock, when the
// link or the interrupt output changed meanwhile.
class Phy::Change {
public:
    explicit Change(Phy& phy) : phy_(phy), lock_(phy.mutex_), link_(phy.link_), asserted_(phy.asserted()) {}
    ~Change() {
        std::function<void()> linkWatcher, interruptWatcher;
        if (phy_.link_ != link_) linkWatcher = phy_.watcher_;
        if (phy_.asserted() != asserted_) interruptWatcher = phy_.interruptWatcher_;
        lock_.unlock();
        if (linkWatcher) linkWatcher();
        if (interruptWatcher) interruptWatcher();
    }

private:
    Phy& phy_;
    std::unique_lock<std::recursive_mutex> lock_;
    LinkState link_;
    bool asserted_;
};

Phy::Phy(const PhySpec& spec, Clock& clock) : spec_(spec), clock_(clock) {
    spec_.address &= 0x1F;
    for (const VendorModel& m : kVendorModels) {
        if (m.oui == spec.oui && (m.model < 0 || m.model == spec.model)) {
            commandRegister_ = m.energyAndCommand;
            interrupt_ = m.interrupt;
            break;
        }
    }
    plugged_ = spec.cable;
    partner_ = spec.cable ? spec.partner : PhySpec{}.partner;
    {
        std::lock_guard lock(mutex_);
        powerOn();
        restartLink();
    }
    wire_ = std::make_unique<Wire>(*this, spec_.wire, clock_);
}

Phy::~Phy() {
    wire_.reset();
    std::lock_guard lock(mutex_);
    cancel(linkEvent_);
    cancel(resetEvent_);
    cancel(cableEvent_);
}

void Phy::powerOn() {
    restoreIeeeRegisters();
    page_ = 0;
    eeeAdvertisement_ = kEeeAbilities;
    mmdAddress_.clear();
    stored_ = storedAtPowerOn_;
    mmd_ = mmdAtPowerOn_;
    commandDone_ = 0;
    interruptStatus_ = 0;
    linkLossLatched_ = true;
    tokenRing_.clear();
    cableTesting_ = false;
    cancel(cableEvent_);
}

void Phy::restoreIeeeRegisters() {
    control_ = kControlDefault;
    advertisement_ = kAdvertisementDefault;
    nextPage_ = kNextPageDefault;
    gigControl_ = kGigControlDefault;
    mmdControl_ = 0;
}

std::uint16_t Phy::read(unsigned reg) {
    Change change(*this);
    if (absent_ || hardResetting_) return 0xFFFF;
    return readRegister(reg & 0x1F);
}

void Phy::write(unsigned reg, std::uint16_t value) {
    Change change(*this);
    if (absent_ || hardResetting_) return;
    writeRegister(reg & 0x1F, value);
}

std::uint16_t Phy::readOnPage(unsigned page, unsigned reg) {
    Change change(*this);
    if (absent_ || hardResetting_) return 0xFFFF;
    const std::uint16_t selected = std::exchange(page_, static_cast<std::uint16_t>(page));
    const std::uint16_t value = readRegister(reg & 0x1F);
    page_ = selected;
    return value;
}

void Phy::writeOnPage(unsigned page, unsigned reg, std::uint16_t value) {
    Change change(*this);
    if (absent_ || hardResetting_) return;
    const std::uint16_t selected = std::exchange(page_, static_cast<std::uint16_t>(page));
    writeRegister(reg & 0x1F, value);
    page_ = selected;
}

std::uint16_t Phy::mdioRead(unsigned address, unsigned reg) {
    const std::uint16_t value = (address & 0x1F) == spec_.address ? read(reg) : 0xFFFF;
    std::lock_guard lock(mutex_);
    if (logging_) log_.push_back({address & 0x1F, reg & 0x1F, false, value});
    return value;
}

void Phy::mdioWrite(unsigned address, unsigned reg, std::uint16_t value) {
    if ((address & 0x1F) == spec_.address) write(reg, value);
    std::lock_guard lock(mutex_);
    if (logging_) log_.push_back({address & 0x1F, reg & 0x1F, true, value});
}

std::uint16_t Phy::mdioCycle(const MdioCycle& cycle) {
    if (!cycle.write) return mdioRead(cycle.address, cycle.reg);
    mdioWrite(cycle.address, cycle.reg, cycle.value);
    return cycle.value;
}

void Phy::noteMdioCycle(const MdioCycle& cycle) {
    std::lock_guard lock(mutex_);
    if (logging_) log_.push_back(cycle);
}

void Phy::logMdioCycles(bool on) {
    std::lock_guard lock(mutex_);
    logging_ = on;
    log_.clear();
}

std::vector<MdioCycle> Phy::takeMdioLog() {
    std::lock_guard lock(mutex_);
    return std::exchange(log_, {});
}

Nanos Phy::nextMdioCycleTime(const MdioCycle& cycle) {
    std::lock_guard lock(mutex_);
    if ((cycle.address & 0x1F) == spec_.address) {
        const auto failing = failingCycles_.find({cycle.reg & 0x1F, cycle.write});
        if (failing != failingCycles_.end()) {
            if (failing->second > 0 && --failing->second == 0) failingCycles_.erase(failing);
            return kNeverCompletes;
        }
    }
    if (mdioFaults_ == 0) return kMdioCycleTime;
    if (mdioFaults_ > 0) --mdioFaults_;
    return mdioFaultTime_;
}

std::uint16_t Phy::readRegister(unsigned reg) {
    if (reg == 31) return page_;
    if (page_ != 0 || reg >= 16) {
        if (page_ == kCableTestPage && reg == kCableTestRegister) {
            return static_cast<std::uint16_t>(stored_[{page_, reg}] | bit(cableTesting_, kCableTestStart));
        }
        if (page_ == kMcuPage && reg == kMcuReadData) return mcuByte();
        return page_ == 0 ? readVendor(reg) : stored(page_, reg);
    }
    switch (reg) {
    case 0:
        return static_cast<std::uint16_t>(control_ | bit(softResetting_, kReset));
    case 1: {
        // The link bit latches only a failure (IEEE 802.3 22.2.4.2.13): it reads 0 once after a
        // loss, and from then on the present state, so a link that comes up after a read made
        // while it was down shows on the next read.
        const std::uint16_t value = kStatusAbilities | bit(negotiated_ && !negotiationLate_, kNegotiationComplete) |
                                    bit(link_.up && !linkLossLatched_, kLinkStatus);
        linkLossLatched_ = false;
        return value;
    }
    case 2:
        return identifier(spec_).first;
    case 3:
        return identifier(spec_).second;
    case 4:
        return advertisement_;
    case 5:
        return partnerPage_;
    case 6: {
        // Partner able to negotiate (bit 0) and page received (bit 1, latched high).
        const std::uint16_t value = bit(partnerPage_ != 0, 0x0001) | bit(pageReceived_, 0x0002);
        pageReceived_ = false;
        return value;
    }
    case 7:
        return nextPage_;
    case 9:
        return gigControl_;
    case 10: {
        const bool gigabit = link_.up && link_.speed == 1000;
        return static_cast<std::uint16_t>(partnerGig_ | bit(gigabit && link_.master, kResolvedMaster) |
                                          bit(gigabit, kLocalReceiverOk | kRemoteReceiverOk));
    }
    case 13:
        return mmdControl_;
    case 14: {
        const unsigned device = mmdControl_ & 0x1F;
        const unsigned function = mmdControl_ >> 14;
        std::uint16_t& address = mmdAddress_[device];
        if (function == 0) return address;
        const std::uint16_t value = readMmd(device, address);
        if (function == 2) ++address;
        return value;
    }
    case 15:
        return kExtendedStatus;
    default:
        return 0;  // 8: no partner next page kept; 11, 12: reserved
    }
}

void Phy::writeRegister(unsigned reg, std::uint16_t value) {
    if (softResetting_) return;  // the PHY takes nothing in while it resets
    if (reg == 31) {
        page_ = value;
        return;
    }
    if (page_ != 0 || reg >= 16) {
        if (page_ == kCableTestPage && reg == kCableTestRegister) {
            if (cableTesting_) return;
            stored_[{page_, reg}] = static_cast<std::uint16_t>(value & ~kCableTestStart);
            if (value & kCableTestStart) startCableTest();
            return;
        }
        if (page_ == kMcuPage && reg == kMcuReadData) return;  // read-only
        if (page_ == 0) {
            writeVendor(reg, value);
            return;
        }
        stored_[{page_, reg}] = value;
        if (page_ == kTokenRingPage && reg == 16) tokenRingCommand(value);
        return;
    }
    switch (reg) {
    case 0:
        writeControl(value);
        break;
    case 4:
        advertisement_ = static_cast<std::uint16_t>((value & kAdvertisementWritable & ~0x001F) | kSelector8023);
        break;
    case 7:
        nextPage_ = value;
        break;
    case 9:
        gigControl_ = static_cast<std::uint16_t>(value & 0xFF00);
        break;
    case 13:
        mmdControl_ = static_cast<std::uint16_t>(value & 0xC01F);
        break;
    case 14: {
        const unsigned device = mmdControl_ & 0x1F;
        const unsigned function = mmdControl_ >> 14;
        std::uint16_t& address = mmdAddress_[device];
        if (function == 0) {
            address = value;
            break;
        }
        writeMmd(device, address, value);
        if (function >= 2) ++address;
        break;
    }
    default:
        break;  // read-only or reserved
    }
}

std::uint16_t Phy::mcuByte() const {
    if (!(stored(kMcuPage, kMcuControl) & kMcuAccessEnable)) return 0;
    auto it = spec_.mcu.find(stored(kMcuPage, kMcuAddress));
    return it == spec_.mcu.end() ? 0 : it->second;
}

std::uint16_t Phy::stored(unsigned page, unsigned reg) const {
    auto it = stored_.find({page, reg});
    return it == stored_.end() ? 0 : it->second;
}

std::uint16_t Phy::readVendor(unsigned reg) {
    if (interrupt_ && reg == interrupt_->status) {
        const std::uint16_t status = interruptStatus_;
        if (interrupt_->readClears) interruptStatus_ = 0;
        return status;
    }
    if (commandRegister_ && reg == kEnergyRegister) {
        return static_cast<std::uint16_t>((stored(0, reg) & ~kEnergy) | bit(plugged_, kEnergy));
    }
    if (commandRegister_ && reg == kCommandRegister) {
        return static_cast<std::uint16_t>(stored(0, reg) | bit(clock_.now() < commandDone_, kCommandBusy));
    }
    return stored(0, reg);
}

void Phy::writeVendor(unsigned reg, std::uint16_t value) {
    if (interrupt_ && reg == interrupt_->status && interrupt_->status != interrupt_->enable) {
        if (!interrupt_->readClears) interruptStatus_ &= static_cast<std::uint16_t>(~value);
        return;
    }
    if (commandRegister_ && reg == kCommandRegister) {
        stored_[{0, reg}] = static_cast<std::uint16_t>(value & ~kCommandBusy);
        if (value & kCommandBusy) commandDone_ = clock_.now() + kVendorCommandTime;
        return;
    }
    stored_[{0, reg}] = value;
}

void Phy::raise(std::uint16_t InterruptLayout::*event) {
    if (interrupt_) interruptStatus_ |= interrupt_->*event;
}

bool Phy::interruptAsserted() const {
    std::lock_guard lock(mutex_);
    return asserted();
}

bool Phy::asserted() const {
    if (!interrupt_) return false;
    const std::uint16_t enable = stored(0, interrupt_->enable);
    if (interrupt_->master && !(enable & interrupt_->master)) return false;
    return (interruptStatus_ & enable & ~interrupt_->master) != 0;
}

void Phy::setInterruptWatcher(std::function<void()> watcher) {
    std::lock_guard lock(mutex_);
    interruptWatcher_ = std::move(watcher);
}

void Phy::writeControl(std::uint16_t value) {
    if (value & kReset) {
        startReset(kSoftResetTime, false);
        return;
    }
    const std::uint16_t old = control_;
    control_ = static_cast<std::uint16_t>(value & kControlWritable);
    const std::uint16_t changed = old ^ control_;
    const bool negotiating = control_ & kAutoNegotiation;
    bool restart = changed & (kAutoNegotiation | kPowerDown | kLoopback);
    if (negotiating && (value & kRestartNegotiation)) restart = true;
    if (!negotiating && (changed & (kSpeedLsb | kSpeedMsb | kFullDuplex))) restart = true;
    if (restart) restartLink();
}

std::uint16_t Phy::readMmd(unsigned device, unsigned reg) const {
    if (device == kPcsDevice && reg == kEeeCapabilityRegister) return kEeeAbilities;
    if (device == kAutoNegDevice && reg == kEeeAdvertisementRegister) return eeeAdvertisement_;
    if (device == kAutoNegDevice && reg == kEeePartnerRegister) return partnerEee_;
    auto it = mmd_.find({device, reg});
    return it == mmd_.end() ? 0 : it->second;
}

void Phy::writeMmd(unsigned device, unsigned reg, std::uint16_t value) {
    if (device == kPcsDevice && reg == kEeeCapabilityRegister) return;
    if (device == kAutoNegDevice && reg == kEeePartnerRegister) return;
    if (device == kAutoNegDevice && reg == kEeeAdvertisementRegister) {
        eeeAdvertisement_ = value & kEeeAbilities;
        return;
    }
    mmd_[{device, reg}] = value;
}

// Command register 16 of the token-ring page: bit 15 runs the command, bit 13 reads (else
// writes), bits 12:11 mode, 10:7 node, 6:1 address. Data bits 15:0 are in register 17, bits
// 23:16 in the low byte of register 18. A command is done at once and reads back with bit 15.
void Phy::tokenRingCommand(std::uint16_t command) {
    if (!(command & kTokenRingDone)) return;
    const unsigned key = (command >> 1) & 0xFFF;  // address, node and mode together (bits 12:1)
    std::uint16_t& low = stored_[{kTokenRingPage, 17}];
    std::uint16_t& high = stored_[{kTokenRingPage, 18}];
    if (command & kTokenRingRead) {
        const std::uint32_t value = tokenRing_[key];
        low = static_cast<std::uint16_t>(value & 0xFFFF);
        high = static_cast<std::uint16_t>(value >> 16);
    } else {
        tokenRing_[key] = low | static_cast<std::uint32_t>(high & 0xFF) << 16;
    }
}

void Phy::startCableTest() {
    cableTesting_ = true;
    cancel(linkEvent_);
    dropLink();
    schedule(cableEvent_, kCableTestTime, &Phy::finishCableTest);
}

void Phy::finishCableTest() {
    cableTesting_ = false;
    stored_[{kCableResultPage, 24}] = plugged_ ? kPairsTerminated : kPairsOpen;
    const std::uint16_t metres = plugged_ ? static_cast<std::uint16_t>(kCableMetres << 8 | kCableMetres) : 0;
    stored_[{kCableResultPage, 25}] = metres;
    stored_[{kCableResultPage, 26}] = metres;
    restartLink();
}

void Phy::hardwareReset() {
    Change change(*this);
    startReset(kHardwareResetTime, true);
    powerOn();
}

void Phy::startReset(Nanos time, bool hardware) {
    (hardware ? hardResetting_ : softResetting_) = true;
    cancel(linkEvent_);
    dropLink();
    if (resetStuck_) {
        cancel(resetEvent_);
        return;
    }
    schedule(resetEvent_, time, &Phy::finishReset);
}

void Phy::finishReset() {
    if (softResetting_) restoreIeeeRegisters();
    softResetting_ = hardResetting_ = false;
    restartLink();
}

bool Phy::ready() const {
    std::lock_guard lock(mutex_);
    return !softResetting_ && !hardResetting_;
}

void Phy::restartLink() {
    cancel(linkEvent_);
    dropLink();
    if (!plugged_ || softResetting_ || hardResetting_ || cableTesting_ || (control_ & (kPowerDown | kLoopback))) {
        return;
    }
    schedule(linkEvent_, (control_ & kAutoNegotiation) ? kAutoNegotiationTime : kForcedLinkTime, &Phy::trainLink);
}

void Phy::dropLink() {
    if (link_.up) {
        linkLossLatched_ = true;
        raise(&InterruptLayout::linkDown);
    }
    link_ = {};
    negotiated_ = false;
    partnerPage_ = 0;
    partnerGig_ = 0;
    partnerEee_ = 0;
}

void Phy::trainLink() {
    LinkState link;
    // The partner is an automatic multi-port device (a switch port): it takes the role a manual
    // configuration here leaves it, and master otherwise.
    const bool master = (gigControl_ & kManualMasterSlave) && (gigControl_ & kManualMaster);

    if (!(control_ & kAutoNegotiation)) {
        // A forced mode: the partner finds the speed by parallel detection, if it has it at all.
        const bool msb = control_ & kSpeedMsb;
        const bool lsb = control_ & kSpeedLsb;
        link.speed = msb ? 1000 : lsb ? 100 : 10;
        link.fullDuplex = control_ & kFullDuplex;
        const std::uint32_t needed = link.speed == 1000 ? kPartner1000Full
                                     : link.speed == 100 ? kPartner100Half | kPartner100Full
                                                         : kPartner10Half | kPartner10Full;
        if (!(partner_ & needed)) return;
        link.up = true;
        link.master = link.speed == 1000 && master;
        bringUp(link);
        return;
    }

    if (partner_ & kPartnerForced) {
        // The partner sends no pages: parallel detection (IEEE 802.3 28.2.3.1) finds its speed
        // from its signal, 100BASE-TX or 10BASE-T, which this end supports whatever it
        // advertises, and the link is half duplex. 1000BASE-T has no link without negotiation.
        link.speed = partner_ & (kPartner100Half | kPartner100Full) ? 100
                     : partner_ & (kPartner10Half | kPartner10Full) ? 10
                                                                     : 0;
        if (link.speed == 0) return;
        negotiated_ = true;
        link.up = true;
        bringUp(link);
        return;
    }

    // Page exchange: the partner's base page, its 1000BASE-T and EEE abilities (next pages).
    partnerPage_ = static_cast<std::uint16_t>(
        kSelector8023 | kAcknowledge | bit(partner_ & kPartner10Half, kAdvertise10Half) |
        bit(partner_ & kPartner10Full, kAdvertise10Full) | bit(partner_ & kPartner100Half, kAdvertise100Half) |
        bit(partner_ & kPartner100Full, kAdvertise100Full) | bit(partner_ & kPartnerPause, kAdvertisePause) |
        bit(partner_ & kPartnerAsymPause, kAdvertiseAsymPause) |
        bit(partner_ & (kPartner1000Full | kPartnerEee), kNextPage));
    partnerGig_ = bit(partner_ & kPartner1000Full, kPartner1000FullAbility);
    partnerEee_ = bit(partner_ & kPartnerEee, kEeeAbilities);
    pageReceived_ = true;

    // Highest common denominator, by the priority of Annex 28B.3.
    const std::uint16_t common = advertisement_ & partnerPage_;
    if ((gigControl_ & kAdvertise1000Full) && partnerGig_) {
        link.speed = 1000;
        link.fullDuplex = true;
        link.master = master;
    } else if (common & kAdvertise100Full) {
        link.speed = 100;
        link.fullDuplex = true;
    } else if (common & kAdvertise100Half) {
        link.speed = 100;
    } else if (common & kAdvertise10Full) {
        link.speed = 10;
        link.fullDuplex = true;
    } else if (common & kAdvertise10Half) {
        link.speed = 10;
    } else {
        return;  // nothing in common: no link
    }
    negotiated_ = true;
    link.up = true;

    // Pause by Annex 28B table 28B-3, in full duplex only.
    if (link.fullDuplex) {
        const bool pause = advertisement_ & kAdvertisePause;
        const bool asym = advertisement_ & kAdvertiseAsymPause;
        const bool partnerPause = partnerPage_ & kAdvertisePause;
        const bool partnerAsym = partnerPage_ & kAdvertiseAsymPause;
        if (pause && partnerPause) {
            link.pauseTransmit = link.pauseReceive = true;
        } else if (pause && asym && !partnerPause && partnerAsym) {
            link.pauseReceive = true;
        } else if (!pause && asym && partnerPause && partnerAsym) {
            link.pauseTransmit = true;
        }
        const std::uint16_t eeeBit = link.speed == 1000 ? kEee1000 : link.speed == 100 ? kEee100 : 0;
        link.eee = (eeeAdvertisement_ & partnerEee_ & eeeBit) != 0;
    }
    bringUp(link);
}

void Phy::bringUp(const LinkState& link) {
    link_ = link;
    ++linkGeneration_;
    raise(&InterruptLayout::linkUp);
}

std::uint64_t Phy::linkGeneration() const {
    std::lock_guard lock(mutex_);
    return linkGeneration_;
}

void Phy::schedule(Clock::EventId& slot, Nanos delay, void (Phy::*step)()) {
    cancel(slot);
    slot = clock_.scheduleAfter(delay, [this, step, &slot] {
        Change change(*this);
        slot = 0;
        (this->*step)();
    });
}

void Phy::cancel(Clock::EventId& slot) {
    if (slot != 0) clock_.cancel(slot);
    slot = 0;
}

LinkState Phy::link() const {
    std::lock_guard lock(mutex_);
    return link_;
}

bool Phy::isolated() const {
    std::lock_guard lock(mutex_);
    return control_ & kIsolate;
}

bool Phy::loopback() const {
    std::lock_guard lock(mutex_);
    return control_ & kLoopback;
}

bool Phy::poweredDown() const {
    std::lock_guard lock(mutex_);
    return control_ & kPowerDown;
}

void Phy::setLinkWatcher(std::function<void()> watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
}

void Phy::unplug() {
    Change change(*this);
    plugged_ = false;
    restartLink();
}

void Phy::plug(std::uint32_t abilities) {
    Change change(*this);
    if (!plugged_) raise(&InterruptLayout::energy);
    plugged_ = true;
    partner_ = abilities;
    restartLink();
}

void Phy::plug() {
    Change change(*this);
    if (!plugged_) raise(&InterruptLayout::energy);
    plugged_ = true;
    restartLink();
}

std::uint32_t Phy::partner() const {
    std::lock_guard lock(mutex_);
    return partner_;
}

bool Phy::plugged() const {
    std::lock_guard lock(mutex_);
    return plugged_;
}

void Phy::setPowerOnValue(unsigned page, unsigned reg, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    storedAtPowerOn_[{page, reg}] = value;
    stored_[{page, reg}] = value;
}

void Phy::setMmdPowerOnValue(unsigned device, unsigned reg, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    mmdAtPowerOn_[{device, reg}] = value;
    mmd_[{device, reg}] = value;
}

void Phy::delayMdioCycles(int count, Nanos time) {
    std::lock_guard lock(mutex_);
    mdioFaults_ = count;
    mdioFaultTime_ = time;
}

void Phy::failMdioCycles(unsigned reg, bool write, int count) {
    std::lock_guard lock(mutex_);
    if (count == 0) {
        failingCycles_.erase({reg & 0x1F, write});
    } else {
        failingCycles_[{reg & 0x1F, write}] = count;
    }
}

void Phy::setResetStuck(bool stuck) {
    std::lock_guard lock(mutex_);
    resetStuck_ = stuck;
}

void Phy::setAbsent(bool absent) {
    std::lock_guard lock(mutex_);
    absent_ = absent;
}

void Phy::setNegotiationCompleteLate(bool late) {
    std::lock_guard lock(mutex_);
    negotiationLate_ = late;
}

void Phy::clearFaults() {
    std::lock_guard lock(mutex_);
    mdioFaults_ = 0;
    failingCycles_.clear();
    resetStuck_ = false;
    absent_ = false;
    negotiationLate_ = false;
}

}  // namespace sim
