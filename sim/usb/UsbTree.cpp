/*
 * Simulates a USB bus as a tree of nodes: root hubs at the top, hubs with their controller
 * functions below, and Ethernet adapters as leaves. create() loads saved chip memories, links
 * parents before children and then runs arrive() down from each root hub, which gives a node its
 * address, descriptor and names and tells the watcher. Transfers enter through a node, take the
 * tree's mutex, pass the planned faults, reach the firmware, mailbox or Ethernet controller behind
 * the node, and are logged. Resets, resumes and driver delays are clock events queued by
 * schedule(), so they run later under that same mutex. Instance IDs are built from the parent's
 * ID, so a parent has to be named before its children.
 */
#include "sim/usb/UsbTree.h"

#include <algorithm>
#include <cstdio>

#include "sim/InstanceId.h"
#include "sim/State.h"

namespace sim {

namespace {

// Setup class GUIDs in text form; a driver key is filed under one of these together with the
// instance ID.
constexpr std::string_view kUsbClass = "{36fc9e60-c465-11cf-8056-444553540000}";
constexpr std::string_view kUsbDeviceClass = "{88bae032-5a81-49f0-bc3d-a4ff138216d6}";
constexpr std::string_view kPortsClass = "{4d36e978-e325-11ce-bfc1-08002be10318}";
constexpr std::string_view kHidClass = "{745a17a0-74d3-11d0-b6fe-00a0c90f57da}";
// A device interface class, not a setup class: name() puts it at the end of each node's symbolic
// name, and hubBySymbolicName() compares that whole text.
constexpr std::string_view kHubInterfaceClass = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
constexpr std::string_view kNetClass = "{4d36e972-e325-11ce-bfc1-08002be10318}";

// The mark in the state folder that the controller functions' driver package was removed.
constexpr char kControllerDriverRemoved[] = "usb-controller-driver-removed";

constexpr std::uint8_t kHubClass = 0x09;
constexpr std::uint8_t kVendorClass = 0xFF;
constexpr std::uint8_t kGetDescriptor = 0x06;
constexpr std::uint8_t kDeviceDescriptorType = 1, kConfigurationDescriptorType = 2;

// Arguments the pattern does not use are ignored, and text beyond 63 characters is cut off.
std::string format(const char* pattern, unsigned a, unsigned b = 0, unsigned c = 0) {
    char out[64];
    std::snprintf(out, sizeof out, pattern, a, b, c);
    return out;
}

// `value` as `digits` upper-case hexadecimal digits, after `text`.
void appendHex(std::string& text, unsigned value, int digits) {
    // Goes from the highest digit down, so leading zeros are kept: 0x5A3 with 4 digits uses shifts
    // 12, 8, 4 and 0 and gives "05A3". Bits above the requested digits are dropped.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += "0123456789ABCDEF"[(value >> shift) & 0xF];
}

// "USB\VID_xxxx&PID_xxxx", the start of every instance ID below a root hub.
std::string usbIds(const UsbIdentity& id) {
    std::string text = "USB\\VID_";
    appendHex(text, id.vendor, 4);
    text += "&PID_";
    appendHex(text, id.product, 4);
    return text;
}

// The setup class under which an interface's driver key is filed. A value outside the enumeration
// gets the same class as WinUsb.
std::string_view interfaceClass(InterfaceKind kind) {
    switch (kind) {
        case InterfaceKind::WinUsb: return kUsbDeviceClass;
        case InterfaceKind::Ports: return kPortsClass;
        case InterfaceKind::Hid: return kHidClass;
    }
    return kUsbDeviceClass;
}

// Low byte first, as USB descriptors want it: 0x0119 becomes 19 01. Both bytes must already exist
// in `out`, because nothing is appended.
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v);
    out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// Counts the parents: the root hub "1" is at 0, "1-2" at 1 and "1-2-3" at 2. The instance IDs use
// this number plus an offset.
int depthBelowRoot(const UsbNode& node) {
    int depth = 0;
    for (const UsbNode* n = node.parent(); n; n = n->parent()) ++depth;
    return depth;
}

}  // namespace

std::array<std::uint8_t, 18> DeviceDescriptor::bytes() const {
    // The fixed 18-byte standard layout, with 16-bit values low byte first. The three zeros near
    // the end are string indexes, meaning the device has no strings, and the final 1 is the number
    // of configurations.
    return {18, kDeviceDescriptorType, static_cast<std::uint8_t>(bcdUsb), static_cast<std::uint8_t>(bcdUsb >> 8),
            deviceClass, deviceSubClass, deviceProtocol, maxPacketSize0,
            static_cast<std::uint8_t>(identity.vendor), static_cast<std::uint8_t>(identity.vendor >> 8),
            static_cast<std::uint8_t>(identity.product), static_cast<std::uint8_t>(identity.product >> 8),
            static_cast<std::uint8_t>(identity.release), static_cast<std::uint8_t>(identity.release >> 8),
            0, 0, 0, 1};
}

// ---- interface nodes of a composite controller function

std::string UsbInterfaceNode::makeInstanceId() const {
    // Uses the device's own instance ID, so the device must be named first; name() keeps that
    // order. The number after the backslash is one more than the device's: interface 2 of a device
    // at depth 2 ends in "&MI_02\7&", the hash and "&0&0002".
    const UsbIdentity& id = device_->deviceDescriptor().identity;
    std::string text = usbIds(id) + "&MI_";
    appendHex(text, static_cast<unsigned>(number_), 2);
    text += '\\' + std::to_string(depthBelowRoot(*device_) + 5) + '&' + instanceIdHash(device_->instanceId()) + "&0&";
    appendHex(text, static_cast<unsigned>(number_), 4);
    return text;
}

std::string_view UsbInterfaceNode::description() const {
    switch (kind_) {
        case InterfaceKind::WinUsb: return "Hub Controller";
        case InterfaceKind::Ports: return "USB Serial Device";
        case InterfaceKind::Hid: return "USB Input Device";
    }
    return {};
}

std::optional<std::string> UsbInterfaceNode::driverKey() const {
    // An interface has no key of its own before the composite device above it has its driver.
    if (!device_->driverInstalled()) return std::nullopt;
    return device_->tree_.driverKey(interfaceClass(kind_), instanceId_);
}

std::optional<std::string> UsbInterfaceNode::deviceInterfaceClass() const {
    // Of a composite device's interfaces only the WinUsb kind offers the controller's interface
    // GUID; the serial and HID ones offer none.
    if (kind_ != InterfaceKind::WinUsb || !device_->driverInstalled()) return std::nullopt;
    return device_->hub_->spec.controller.interfaceGuid;
}

// ---- nodes

UsbNode::UsbNode(UsbTree& tree, Kind kind, int controller, UsbNode* parent, int port, Hub* hub)
    : tree_(tree), kind_(kind), controllerNumber_(controller), parent_(parent), port_(port), hub_(hub),
      chain_(parent ? parent->chain_ + "-" + std::to_string(port) : std::to_string(controller)) {}

// Presence is worked out on each call and not stored: a node is there only if all nodes above it
// are, up to the root hub, which is always present. Taking one hub off the bus therefore hides its
// whole subtree at once.
bool UsbNode::present() const {
    if (kind_ == Kind::ControllerFunction && !hub_->controllerAttached) return false;
    // Ethernet nodes and root hubs are created with a null hub_, so both have to be decided before
    // hub_->onBus is read.
    if (kind_ == Kind::Ethernet) return ethernet_->plugged && parent_->present();
    return kind_ == Kind::RootHub || (hub_->onBus && parent_->present());
}

UsbNode* UsbNode::device(int port) const {
    // Ports count from 1 while ports_ counts from 0. A port out of range, an empty one and one
    // whose device is absent all give null.
    if (port < 1 || port > portCount()) return nullptr;
    UsbNode* n = ports_[port - 1];
    return n && n->present() ? n : nullptr;
}

HubDescriptor UsbNode::hubDescriptor() const {
    // Per-port power switching and over-current reporting; 100 ms from power-on to power good.
    return {.ports = static_cast<std::uint8_t>(portCount()), .characteristics = 0x0009, .powerOnToPowerGood = 50,
            .controlCurrent = static_cast<std::uint8_t>(kind_ == Kind::RootHub ? 0 : 100), .busPowered = false};
}

// Apart from Ethernet the speed follows from the kind alone, so a controller function runs at high
// speed. transfer() and dataTransfer() base the time they charge on it.
LinkSpeed UsbNode::speed() const {
    if (kind_ == Kind::Ethernet) return ethernet_->spec.speed;
    return kind_ == Kind::SuperSpeedHub || kind_ == Kind::RootHub ? LinkSpeed::Super : LinkSpeed::High;
}

std::vector<std::uint8_t> UsbNode::configurationDescriptor() const {
    // The configuration header. Bytes 2 and 3, the total length, are filled in at the end, and
    // byte 4, the interface count, grows with each addInterface(). 0xE0 means self-powered with
    // remote wakeup, and the last byte asks for no bus current.
    std::vector<std::uint8_t> d = {9, kConfigurationDescriptorType, 0, 0, 0, 1, 0, 0xE0, 0};
    auto addInterface = [&](std::uint8_t number, std::uint8_t endpoints, std::uint8_t cls, std::uint8_t protocol) {
        d.insert(d.end(), {9, 4, number, 0, endpoints, cls, 0, protocol, 0});
        ++d[4];
    };
    if (kind_ == Kind::Ethernet) {
        const UsbEthernetSpec& e = ethernet_->spec;
        // 0x80 is the bit that must be set and 0x20 announces remote wakeup; the self-powered bit
        // 0x40 stays clear because the adapter draws its current from the bus.
        d[7] = e.remoteWake ? 0xA0 : 0x80;
        d[8] = e.speed == LinkSpeed::Super ? 112 : 250;  // 896 mA in 8 mA units, 500 mA in 2 mA units
        // The addresses are matched to e.endpoints by index, so the controller has to list them in
        // the order and number of the specification.
        const std::vector<std::uint8_t> addresses = ethernet_->controller->endpointAddresses();
        addInterface(0, static_cast<std::uint8_t>(addresses.size()), kVendorClass, 0xFF);
        for (std::size_t i = 0; i < addresses.size(); ++i) {
            const bool interrupt = e.endpoints[i] == EndpointKind::InterruptIn;
            const std::uint16_t packet = ethernet_->controller->packetSize(e.endpoints[i]);
            // Both values poll every millisecond. Full speed counts 1 ms frames, so 1 is enough;
            // the faster speeds use 2^(n-1) microframes of 125 us, so 4 means 8 x 125 us.
            const std::uint8_t interval = interrupt ? (e.speed == LinkSpeed::Full ? 1 : 4) : 0;
            d.insert(d.end(), {7, 5, addresses[i], static_cast<std::uint8_t>(interrupt ? 0x03 : 0x02),
                               static_cast<std::uint8_t>(packet), static_cast<std::uint8_t>(packet >> 8), interval});
            // SuperSpeed endpoint companion: bulk bursts of 4 packets, interrupt one packet.
            if (e.speed == LinkSpeed::Super) d.insert(d.end(), {6, 0x30, static_cast<std::uint8_t>(interrupt ? 0 : 3), 0,
                                                                static_cast<std::uint8_t>(interrupt ? 16 : 0), 0});
        }
    } else if (isHub()) {
        const bool ss = kind_ == Kind::SuperSpeedHub;
        addInterface(0, 1, kHubClass, 0);
        // The status change endpoint, interrupt IN. With 2^(n-1) microframes of 125 us, 8 polls
        // every 16 ms and 12 every 256 ms.
        d.insert(d.end(), {7, 5, 0x81, 0x03, static_cast<std::uint8_t>(ss ? 2 : 1), 0, static_cast<std::uint8_t>(ss ? 8 : 12)});
        if (ss) d.insert(d.end(), {6, 0x30, 0, 0, 2, 0});
    } else if (interfaces_.empty()) {
        // A configuration needs at least one interface, so a function with none specified reports
        // a single vendor interface without endpoints.
        addInterface(0, 0, kVendorClass, 0);
    } else {
        for (const UsbInterfaceNode& i : interfaces_) addInterface(static_cast<std::uint8_t>(i.number()), 0, kVendorClass, 0);
    }
    // Has to come last, as the length is known only now. A high-speed hub has 9 + 9 + 7 = 25
    // bytes, and a composite function with three interfaces 9 + 3 x 9 = 36.
    put16(d, 2, static_cast<std::uint16_t>(d.size()));
    return d;
}

std::string UsbNode::makeInstanceId() const {
    if (kind_ == Kind::RootHub) {
        // A root hub has no parent node, so its ID hangs on the host controller's. The index
        // requires controllers numbered from 1 in the order of controllers_.
        return "USB\\ROOT_HUB30\\4&" + instanceIdHash(tree_.controllers_[controllerNumber_ - 1].instanceId) + "&0&0";
    }
    const UsbIdentity& id = descriptor_.identity;
    // Needs the parent's ID to be set already. A device on port 3 of a root hub is at depth 1 and
    // ends in "\5&", the hash of the parent's ID and "&0&3".
    return usbIds(id) + '\\' + std::to_string(depthBelowRoot(*this) + 4) + "&" +
           instanceIdHash(parent_->instanceId()) + "&0&" + std::to_string(port_);
}

std::string_view UsbNode::description() const {
    switch (kind_) {
        case Kind::RootHub: return "USB Root Hub (USB 3.0)";
        case Kind::Hub: return hub_->spec.description;
        case Kind::SuperSpeedHub: return "USB 3 Hub";
        case Kind::ControllerFunction: return interfaces_.empty() ? "Hub Controller" : "USB Composite Device";
        case Kind::Ethernet: return ethernet_->spec.description;
    }
    return {};
}

std::string_view UsbNode::driverClass() const {
    if (kind_ == Kind::Ethernet) return kNetClass;
    // A composite function is filed with the hubs, since its interfaces carry the more specific
    // classes themselves; one without interfaces takes the USB device class directly.
    const bool plainFunction = kind_ == Kind::ControllerFunction && interfaces_.empty();
    return plainFunction ? kUsbDeviceClass : kUsbClass;
}

bool UsbNode::driverInstalled() const {
    if (!present()) return false;
    if (kind_ == Kind::ControllerFunction && !tree_.controllerDriverBound_) return false;
    const Nanos delay = kind_ == Kind::ControllerFunction ? hub_->spec.controller.driverDelay : 0;
    // The delay counts from the latest arrival, so a hub reset starts it over. With arrival at 10
    // s and a delay of 2 s the answer is true from exactly 12 s on.
    return clock().now() >= arrivedAt_ + delay;
}

std::optional<std::string> UsbNode::driverKey() const {
    if (!driverInstalled()) return std::nullopt;
    return tree_.driverKey(driverClass(), instanceId_);
}

std::optional<std::string> UsbNode::deviceInterfaceClass() const {
    // A composite function offers no interface GUID itself: its WinUsb interface does so in
    // UsbInterfaceNode::deviceInterfaceClass().
    if (kind_ != Kind::ControllerFunction || !interfaces_.empty() || !driverInstalled()) return std::nullopt;
    return hub_->spec.controller.interfaceGuid;
}

TransferResult UsbNode::controlTransfer(const SetupPacket& setup, std::span<std::uint8_t> data) {
    return tree_.transfer(*this, setup, data);
}

TransferResult UsbNode::dataTransfer(std::uint8_t endpoint, std::span<std::uint8_t> data) {
    return tree_.dataTransfer(*this, endpoint, data);
}

TransferResult UsbNode::handle(const SetupPacket& setup, std::span<std::uint8_t> data) {
    // Bits 5 and 6 hold the type, 0 for standard and 2 for vendor, and the low five bits the
    // recipient, 0 for the device and 1 for an interface. 0xC0, a vendor read from the device,
    // gives type 2 and recipient 0.
    const int type = (setup.bmRequestType >> 5) & 3;
    const int recipient = setup.bmRequestType & 0x1F;
    // Descriptor reads are answered here for all kinds of node, ahead of the Ethernet controller's
    // standardRequest(), so the bytes always match what arrive() stored.
    if (type == 0 && setup.bRequest == kGetDescriptor && setup.deviceToHost() && recipient == 0) {
        std::vector<std::uint8_t> d;
        switch (setup.wValue >> 8) {
            case kDeviceDescriptorType: {
                const auto bytes = descriptor_.bytes();
                d.assign(bytes.begin(), bytes.end());
                break;
            }
            case kConfigurationDescriptorType: d = configurationDescriptor(); break;
            default: return {TransferStatus::Stall, 0};
        }
        // A short buffer gets the start of the descriptor and still succeeds. Hosts rely on this
        // when they read 9 bytes of a configuration first to learn its total length.
        const std::size_t n = std::min(d.size(), data.size());
        std::copy_n(d.begin(), n, data.begin());
        return {TransferStatus::Ok, static_cast<std::uint32_t>(n)};
    }
    if (type == 2 && recipient == 0 && kind_ == Kind::Ethernet) return ethernet_->controller->vendorRequest(setup, data);
    if (type == 0 && kind_ == Kind::Ethernet) return ethernet_->controller->standardRequest(setup);
    // Takes requests to an interface as well as to the device. The firmware is used without a
    // test, so a hub that has a controller function must be specified with a generation.
    if (type == 2 && recipient <= 1 && kind_ == Kind::ControllerFunction) {
        return hub_->firmware->vendorRequest(setup, data);
    }
    // The hub's own device: what the hub class filter reaches.
    if (type == 2 && recipient == 0 && kind_ == Kind::Hub && hub_->firmware) {
        return hub_->firmware->ownDeviceRequest(setup, data);
    }
    // Reached only when the hub has no firmware, because the branch above takes the request first.
    if (type == 2 && recipient == 0 && kind_ == Kind::Hub && hub_->mailbox) {
        return hub_->mailbox->vendorRequest(setup, data);
    }
    // Requests nobody claims are stalled, which is how a USB device refuses what it does not
    // support.
    return {TransferStatus::Stall, 0};
}

// ---- the tree

namespace {

// One memory of a hub kept in `state` as blob "usb-hub-NAME-<memory>": what a previous run left
// there (nothing when none did) and how to store new contents. False, with `error` set, when the
// saved contents cannot be read back or do not have the size the chip has.
struct StoredMemory {
    // Stays empty both without a state folder and when the folder has no such blob.
    std::optional<std::vector<std::uint8_t>> saved;
    // Empty without a state folder; there is then nowhere to store new contents.
    std::function<bool(std::span<const std::uint8_t>)> persist;
    // A flash's: a page or sector at a time, written in place once the blob is there.
    SpiFlashStore::Persist persistRange;
};
bool loadMemory(const HubSpec& spec, StateFolder* state, std::string_view memory, std::string_view what,
                std::size_t size, StoredMemory& out, std::string& error) {
    // Success with `out` untouched: no saved bytes and no persist functions.
    if (!state) return true;
    const std::string blob = "usb-hub-" + spec.name + "-" + std::string(memory);
    BlobRead saved = state->load(blob);
    const std::string name = "the saved " + std::string(memory == "otp" ? "OTP" : "SPI flash") + " of hub " + spec.name;
    if (saved.status == BlobRead::Status::Failed) {
        error = name + " cannot be read: " + saved.error;
        return false;
    }
    if (saved.status == BlobRead::Status::Found) {
        // A blob of another size is refused rather than cut or padded, since its offsets would not
        // fit this chip.
        if (saved.bytes.size() != size) {
            error = name + " holds " + std::to_string(saved.bytes.size()) + " bytes, a " + std::string(what) +
                    " has " + std::to_string(size);
            return false;
        }
        out.saved = std::move(saved.bytes);
    }
    // The blob name is captured by value, the folder as a plain pointer, so the folder must
    // outlive the tree. Only success or failure is passed on; the error text is dropped.
    out.persist = [state, blob](std::span<const std::uint8_t> bytes) {
        std::string ignored;
        return state->store(blob, bytes, ignored);
    };
    // Shared so that all copies of the function agree on whether the blob exists.
    auto stored = std::make_shared<bool>(out.saved.has_value());
    out.persistRange = [state, blob, stored](std::span<const std::uint8_t> all, std::size_t offset, std::size_t length) {
        std::string ignored;
        // An existing blob has only the changed range written. The first write without one stores
        // the whole memory, whatever range was asked for; if that fails the flag stays false and
        // the next write tries the whole memory again.
        if (*stored) return state->update(blob, offset, all.subspan(offset, length), ignored);
        return *stored = state->store(blob, all, ignored);
    };
    return true;
}

// The hub's firmware with the OTP and the SPI flash a previous run left in `state`; nothing, with
// `error` set, when those cannot be read back.
std::unique_ptr<HubFirmware> loadFirmware(const HubSpec& spec, StateFolder* state, std::string& error) {
    StoredMemory otp, flash;
    const std::string what = std::string(spec.generation->family) + " hub";
    // The OTP comes first and a failure there skips the flash, so `error` describes the first
    // memory that failed.
    if (!loadMemory(spec, state, "otp", what, spec.generation->otpSize, otp, error) ||
        !loadMemory(spec, state, "spi", what, hubFlashPart(spec.firmware).size, flash, error)) {
        return nullptr;
    }
    return std::make_unique<HubFirmware>(*spec.generation, spec.firmware, std::move(otp.saved), std::move(otp.persist),
                                         std::move(flash.saved), std::move(flash.persistRange));
}

// A mailbox device with the OTP and flash a previous run left in `state`.
std::unique_ptr<MailboxDevice> loadMailbox(const HubSpec& spec, StateFolder* state, std::string& error) {
    StoredMemory otp, flash;
    if (!loadMemory(spec, state, "otp", "mailbox device", MailboxDevice::kOtpSize, otp, error) ||
        !loadMemory(spec, state, "spi", "mailbox device", MailboxDevice::kFlashSize, flash, error)) {
        return nullptr;
    }
    return std::make_unique<MailboxDevice>(*spec.mailbox, std::move(otp.saved), std::move(otp.persist),
                                           std::move(flash.saved), std::move(flash.persistRange));
}

}  // namespace

// Gives null with `error` set as soon as one hub or adapter cannot be loaded; the tree built so
// far is destroyed with it.
std::unique_ptr<UsbTree> UsbTree::create(const UsbSpec& spec, StateFolder* state, std::string& error,
                                         DriverKeys* driverKeys) {
    std::unique_ptr<UsbTree> tree(new UsbTree);
    tree->state_ = state;
    // The caller's keys are used when given, and they must outlive the tree; otherwise the tree
    // keeps its own.
    tree->driverKeys_ = driverKeys ? driverKeys : &tree->ownDriverKeys_;
    // Only the presence of the mark counts, not its contents. A failed read leaves the driver
    // bound, because only Found unbinds it.
    if (state) tree->controllerDriverBound_ = state->load(kControllerDriverRemoved).status != BlobRead::Status::Found;
    for (const HostControllerSpec& c : spec.controllers) {
        // The last part of the ID is the controller number times 8, since PCI keeps the function
        // number in the low three bits: controller 2 gives 16, written "10".
        HostController hc{.number = c.number, .description = c.description,
                          .instanceId = "PCI\\VEN_5A5A&DEV_0C30&SUBSYS_00000000&REV_01\\3&" +
                                        instanceIdHash("pci" + std::to_string(c.number)) + "&0&" + format("%02X", c.number * 8u)};
        hc.driverKey = tree->driverKey(kUsbClass, hc.instanceId);
        tree->controllers_.push_back(std::move(hc));
        UsbNode& root = tree->addNode(UsbNode::Kind::RootHub, c.number, nullptr, 0, nullptr);
        root.ports_.resize(c.ports);
        tree->controllers_.back().rootHub = &root;
    }
    // One address counter per controller. It starts at 1 because address 0 belongs to USB devices
    // that have not been given one yet.
    tree->nextAddress_.assign(spec.controllers.size(), 1);

    for (const HubSpec& s : spec.hubs) {
        auto hub = std::make_unique<Hub>();
        hub->spec = s;
        if (s.generation) {
            hub->firmware = loadFirmware(s, state, error);
            if (!hub->firmware) return nullptr;
            // Raw pointers are enough here: the hub is a heap object whose address stays the same
            // when its unique_ptr moves into hubs_.
            hub->firmware->setResetHandler([self = tree.get(), raw = hub.get()] { self->reset(*raw); });
            hub->controllerAttached = hub->firmware->controllerOn();
        }
        if (s.mailbox) {
            hub->mailbox = loadMailbox(s, state, error);
            if (!hub->mailbox) return nullptr;
            UsbTree* self = tree.get();
            Hub* raw = hub.get();
            // The mailbox device's delayed work goes through schedule(), so it runs under the
            // tree's mutex and is cancelled when the tree is destroyed.
            hub->mailbox->setBus({[self](Nanos delay, std::function<void()> work) { self->schedule(delay, std::move(work)); },
                                  [self, raw] { self->reset(*raw); }});
        }
        tree->hubs_.push_back(std::move(hub));
    }

    // Parents before children: a hub's chain is longer than that of every hub above it.
    std::vector<Hub*> order;
    for (const auto& h : tree->hubs_) order.push_back(h.get());
    std::ranges::stable_sort(order, {}, [](const Hub* h) { return h->spec.at.size(); });
    for (Hub* hub : order) {
        const HubSpec& s = hub->spec;
        // Links a new node into its parent. The chain {1, 2, 3} means parent "1-2", port 3 and
        // thus ports_[2], with the controller number in front. It must lead to a node already
        // placed and to a port that node has.
        auto place = [&](const std::vector<int>& chain, UsbNode::Kind kind, int ports) -> UsbNode& {
            UsbNode* parent = tree->node(chainText({chain.begin(), chain.end() - 1}));
            UsbNode& n = tree->addNode(kind, chain.front(), parent, chain.back(), hub);
            parent->ports_[chain.back() - 1] = &n;
            n.ports_.resize(ports);
            return n;
        };
        hub->usb2 = &place(s.at, UsbNode::Kind::Hub, s.ports);
        // A USB 3 hub is two devices on the bus, so it gets a second node with its own chain and
        // the same number of ports.
        if (!s.superSpeedAt.empty()) hub->superSpeed = &place(s.superSpeedAt, UsbNode::Kind::SuperSpeedHub, s.ports);
        if (s.controller.kind != ControllerFunctionSpec::Kind::None) {
            std::vector<int> at = s.at;
            // The controller function sits on one of the hub's own ports, so the hub's port count
            // has to include it.
            at.push_back(s.controller.port);
            UsbNode& function = place(at, UsbNode::Kind::ControllerFunction, 0);
            for (std::size_t i = 0; i < s.controller.interfaces.size(); ++i) {
                function.interfaces_.emplace_back(function, static_cast<int>(i), s.controller.interfaces[i]);
            }
            hub->controllerFunction = &function;
        }
    }
    for (const UsbEthernetSpec& s : spec.ethernet) {
        auto adapter = std::make_unique<UsbEthernetAdapter>();
        adapter->spec = s;
        // Passes the adapter's own copy of the specification, which lives as long as the
        // controller, and not the caller's.
        adapter->controller = UsbEthernetController::create(adapter->spec, state, error);
        if (!adapter->controller) return nullptr;
        UsbNode* parent = tree->node(chainText({s.at.begin(), s.at.end() - 1}));
        UsbNode& n = tree->addNode(UsbNode::Kind::Ethernet, s.at.front(), parent, s.at.back(), nullptr);
        n.ethernet_ = adapter.get();
        UsbTree* owner = tree.get();
        adapter->controller->setInReadyWatcher([owner, &n] { owner->tell(n, UsbTreeEvent::InReady); });
        adapter->controller->setRemoteWakeWatcher([owner, &n] { owner->startResume(n, UsbTreeEvent::RemoteWake); });
        adapter->controller->setBusWatcher([owner, a = adapter.get()](bool onBus) {
            // Put off by an event with no delay: replug() powers the controller on, and that
            // should not happen inside the controller's own call.
            owner->schedule(0, [owner, a, onBus] { onBus ? owner->replug(*a) : owner->unplug(*a); });
        });
        parent->ports_[s.at.back() - 1] = &n;
        adapter->node = &n;
        tree->ethernet_.push_back(std::move(adapter));
    }
    // Every node named once the tree stands; those that arrive are named again from what they
    // tell the host.
    for (const HostController& c : tree->controllers_) {
        tree->nameSubtree(*c.rootHub);
        // No watcher can be set before create() returns, so these first Arrived events are heard
        // by nobody.
        tree->arrive(*c.rootHub);
    }
    return tree;
}

UsbTree::~UsbTree() {
    // Pending events hold a pointer to this tree and would run on a destroyed object if they were
    // left in the clock.
    for (Clock::EventId id : events_) clock().cancel(id);
}

UsbNode& UsbTree::addNode(UsbNode::Kind kind, int controller, UsbNode* parent, int port, Hub* hub) {
    // Each node has its own heap block, so references to it stay valid while nodes_ grows.
    nodes_.push_back(std::unique_ptr<UsbNode>(new UsbNode(*this, kind, controller, parent, port, hub)));
    return *nodes_.back();
}

// Finds absent nodes too, unlike hubBySymbolicName(); create() needs that to place devices below a
// hub that is not on the bus.
UsbNode* UsbTree::node(std::string_view chain) const {
    for (const auto& n : nodes_) {
        if (n->chain() == chain) return n.get();
    }
    return nullptr;
}

UsbNode* UsbTree::hubBySymbolicName(std::string_view name) const {
    // arrive() rewrites names and presence, so the search holds the mutex. The name has to match
    // exactly, including case.
    std::lock_guard lock(mutex_);
    for (const auto& n : nodes_) {
        if (n->isHub() && n->present() && n->symbolicName() == name) return n.get();
    }
    return nullptr;
}

UsbEthernetAdapter* UsbTree::ethernet(std::string_view name) const {
    for (const auto& a : ethernet_) {
        if (equalsIgnoringCase(a->spec.name, name)) return a.get();
    }
    return nullptr;
}

void UsbTree::unplug(UsbEthernetAdapter& adapter) {
    std::lock_guard lock(mutex_);
    if (!adapter.plugged) return;
    // Has to be read before `plugged` is cleared, as present() depends on it. Below a hub that is
    // off the bus no Left is sent for the adapter.
    const bool wasPresent = adapter.node->present();
    adapter.plugged = false;
    if (wasPresent) tell(*adapter.node, UsbTreeEvent::Left);
}

void UsbTree::replug(UsbEthernetAdapter& adapter) {
    std::lock_guard lock(mutex_);
    if (adapter.plugged) return;
    // Must be set before arrive(), which does nothing but rename an absent node. If the hub above
    // is away, the adapter is enumerated later, when that hub arrives.
    adapter.plugged = true;
    adapter.controller->powerOn();
    arrive(*adapter.node);
}

void UsbTree::suspendPort(UsbNode& node) {
    std::lock_guard lock(mutex_);
    // Hubs and absent devices are left alone. Until it is resumed, each transfer to the device
    // times out.
    if (node.present() && !node.isHub()) setSuspended(node, true);
}

void UsbTree::resumePort(UsbNode& node) {
    std::lock_guard lock(mutex_);
    startResume(node, UsbTreeEvent::Resumed);
}

void UsbTree::setSuspended(UsbNode& node, bool suspended) {
    node.suspended_ = suspended;
    // Cleared in both directions, since a port is no longer resuming once its state has been set;
    // startResume()'s event checks this flag before it acts.
    node.resuming_ = false;
    if (node.ethernet_) node.ethernet_->controller->setSuspended(suspended);
}

// Resume signalling on a suspended port, by the host or by the device itself; the port answers
// again when it ends, unless the device left meanwhile (it arrives resumed).
void UsbTree::startResume(UsbNode& node, UsbTreeEvent done) {
    // Nothing happens on a port that is awake, and a second request during a resume neither
    // restarts the time nor sends a second event.
    if (!node.suspended_ || node.resuming_) return;
    node.resuming_ = true;
    // Marks this stay on the bus. A device unplugged and plugged in again before the resume ends
    // has a later arrival time, so the old event returns without touching it.
    const Nanos arrivedAt = node.arrivedAt_;
    schedule(kPortResumeTime, [this, &node, arrivedAt, done] {
        if (!node.present() || node.arrivedAt_ != arrivedAt || !node.resuming_) return;
        setSuspended(node, false);
        tell(node, done);
    });
}

Hub* UsbTree::hub(std::string_view name) const {
    for (const auto& h : hubs_) {
        if (equalsIgnoringCase(h->spec.name, name)) return h.get();
    }
    return nullptr;
}

// A device that has just come onto the bus is enumerated: it gets an address and the host reads
// its descriptors; everything present below it comes with it.
void UsbTree::arrive(UsbNode& node) {
    if (!node.present()) {
        // Not here now, but its parent may have come back as another device: its names follow.
        nameSubtree(node);
        return;
    }
    if (node.kind() != UsbNode::Kind::RootHub) {
        // A device always comes onto the bus awake, whatever state it left in.
        setSuspended(node, false);
        std::uint8_t& next = nextAddress_[node.controllerNumber() - 1];
        node.address_ = next;
        // Keeps addresses within 1 to 127: after 126 comes 127, and 127 % 127 + 1 gives 1 again,
        // so 0 is never handed out.
        next = static_cast<std::uint8_t>(next % 127 + 1);
        node.arrivedAt_ = clock().now();
        if (node.kind() == UsbNode::Kind::Ethernet) {
            const UsbEthernetSpec& e = node.ethernet_->spec;
            const bool super = e.speed == LinkSpeed::Super;
            // SuperSpeed gives the control packet size as a power of two, so 9 means 512 bytes;
            // the other speeds give 64 directly.
            node.descriptor_ = {.bcdUsb = static_cast<std::uint16_t>(super ? 0x0310 : 0x0210), .deviceClass = kVendorClass,
                                 .deviceSubClass = 0, .deviceProtocol = 0xFF,
                                 .maxPacketSize0 = static_cast<std::uint8_t>(super ? 9 : 64),
                                 .identity = {e.vendor, e.product, e.release}};
            name(node);
            tell(node, UsbTreeEvent::Arrived);
            // An Ethernet node has no hub and no ports, so it must not reach the code below, which
            // reads hub_.
            return;
        }
        const Hub& h = *node.hub_;
        const Nanos driverDelay = node.kind() == UsbNode::Kind::ControllerFunction ? h.spec.controller.driverDelay : 0;
        // Without a delay no DriverInstalled event is sent, only Arrived.
        if (driverDelay > 0) {
            const Nanos arrivedAt = node.arrivedAt_;
            schedule(driverDelay, [this, &node, arrivedAt] {
                // The arrival time ties the event to this stay on the bus: after a reset during
                // the delay the old event says nothing, and the new arrival has its own.
                if (node.present() && node.arrivedAt_ == arrivedAt) tell(node, UsbTreeEvent::DriverInstalled);
            });
        }
        // Filled anew on each arrival, so identities the firmware has after boot() take effect
        // when the hub returns from a reset.
        DeviceDescriptor& d = node.descriptor_;
        switch (node.kind()) {
            case UsbNode::Kind::Hub:
                // 0x0210 when the hub also has a SuperSpeed half, otherwise plain USB 2.0.
                d = {.bcdUsb = static_cast<std::uint16_t>(h.superSpeed ? 0x0210 : 0x0200), .deviceClass = kHubClass,
                     .deviceProtocol = 1, .identity = h.firmware ? h.firmware->hubIdentity() : h.spec.identity};
                break;
            case UsbNode::Kind::SuperSpeedHub:
                // The packet size is again an exponent, 2^9 = 512. A generation with no SuperSpeed
                // identity of its own uses the one from the specification.
                d = {.bcdUsb = 0x0300, .deviceClass = kHubClass, .deviceProtocol = 3, .maxPacketSize0 = 9,
                     .identity = h.firmware && h.firmware->generation().superSpeedIdentity
                                     ? h.firmware->superSpeedIdentity() : h.spec.superSpeedIdentity};
                break;
            default:
                // Class 0 tells the host to look at each interface for its class, as a composite
                // device needs.
                d = {.deviceClass = static_cast<std::uint8_t>(node.interfaces_.empty() ? kVendorClass : 0),
                     .identity = h.firmware->controllerIdentity()};
                break;
        }
        // Comes after the descriptor, whose vendor and product are part of the ID, and before the
        // event, so the watcher already sees the new names.
        name(node);
        tell(node, UsbTreeEvent::Arrived);
    }
    // Runs after this node is named, because the children's IDs contain a hash of its ID.
    for (UsbNode* child : node.ports_) {
        if (child) arrive(*child);
    }
}

// A node's names, from its descriptor and its parent's instance ID: set when the tree is built and
// again whenever it arrives, so they are always what those make them.
void UsbTree::name(UsbNode& node) {
    node.instanceId_ = node.makeInstanceId();
    // The symbolic name is the instance ID with "#" for each backslash and the class appended:
    // "USB\VID_1234&PID_0001\5&x&0&1" becomes "USB#VID_1234&PID_0001#5&x&0&1#{...}".
    node.symbolicName_ = node.instanceId_;
    std::ranges::replace(node.symbolicName_, '\\', '#');
    node.symbolicName_ += '#';
    node.symbolicName_ += kHubInterfaceClass;
    // Last, as each interface's ID is built from the device ID set above.
    for (UsbInterfaceNode& i : node.interfaces_) i.instanceId_ = i.makeInstanceId();
}

void UsbTree::nameSubtree(UsbNode& node) {
    // The node goes before its children, whose IDs build on its own. Absent nodes are named as
    // well.
    name(node);
    for (UsbNode* child : node.ports_) {
        if (child) nameSubtree(*child);
    }
}

void UsbTree::reset(Hub& hub) {
    std::lock_guard lock(mutex_);
    // Further requests are dropped until the hub is back, so several in a row make one reset.
    if (hub.resetting) return;
    hub.resetting = true;
    // The hub stays on the bus for a moment, so a transfer that asked for the reset can still be
    // answered.
    schedule(kHubResetLeaveDelay, [this, &hub] {
        leave(hub);
        schedule(kHubResetAbsence, [this, &hub] {
            if (hub.firmware) {
                // Boot comes first, since it decides whether the controller function is attached,
                // and arrive() below reads that and the identities.
                hub.firmware->boot();
                hub.controllerAttached = hub.firmware->controllerOn();
            }
            if (hub.mailbox) hub.mailbox->boot();
            // Must be set before arrive(), which would otherwise find the hub absent and only
            // rename it.
            hub.onBus = true;
            hub.resetting = false;
            arrive(*hub.usb2);
            if (hub.superSpeed) arrive(*hub.superSpeed);
        });
    });
}

void UsbTree::leave(Hub& hub) {
    // Cleared first, so a watcher that asks during the event finds the hub gone. Devices below it
    // vanish through present() and get no Left of their own.
    hub.onBus = false;
    tell(*hub.usb2, UsbTreeEvent::Left);
    if (hub.superSpeed) tell(*hub.superSpeed, UsbTreeEvent::Left);
}

void UsbTree::schedule(Nanos delay, Clock::Action action) {
    // Forgets events that have run or been cancelled, so the list does not grow for as long as the
    // tree lives.
    std::erase_if(events_, [](Clock::EventId id) { return !clock().pending(id); });
    events_.push_back(clock().scheduleAfter(delay, [this, action = std::move(action)] {
        // The mutex must allow the same thread to lock it again: the action from the Ethernet bus
        // watcher calls replug() or unplug(), which take it a second time.
        std::lock_guard lock(mutex_);
        action();
    }));
}

void UsbTree::bindControllerDriver(bool bound) {
    std::lock_guard lock(mutex_);
    // The mark is written even when the binding does not change, and a failure to write it does
    // not stop the switch.
    if (state_) {
        std::string ignored;
        if (bound) {
            state_->remove(kControllerDriverRemoved, ignored);
        } else {
            state_->store(kControllerDriverRemoved, {}, ignored);
        }
    }
    if (bound == controllerDriverBound_) return;
    // Changed before the events go out, so a watcher that calls driverInstalled() gets the new
    // answer.
    controllerDriverBound_ = bound;
    for (const auto& hub : hubs_) {
        UsbNode* function = hub->controllerFunction;
        if (!function || !function->present()) continue;
        // Left is sent although present() stays true: the function never leaves the bus but is
        // enumerated again, with a new address and its driver delay started over.
        tell(*function, UsbTreeEvent::Left);
        arrive(*function);
    }
}

void UsbTree::setWatcher(Watcher watcher) {
    std::lock_guard lock(mutex_);
    watcher_ = std::move(watcher);
}

void UsbTree::tell(UsbNode& node, UsbTreeEvent event) {
    // The watcher runs at once on the calling thread, with the mutex held when the event comes
    // from unplug(), replug() or a scheduled action. It must not wait for another thread that
    // needs the tree.
    if (watcher_) watcher_(node, event);
}

std::string UsbTree::driverKey(std::string_view driverClass, std::string_view instanceId) {
    return driverKeys_->keyFor(driverClass, instanceId);
}

void UsbTree::failTransfers(TransferStatus status, int count, Match match) {
    DataMatch withData;
    // An empty match has to stay empty, because transfer() takes that as matching every transfer;
    // wrapped in the lambda it would throw when called.
    if (match) {
        withData = [match = std::move(match)](const UsbNode& node, const SetupPacket& setup, std::span<const std::uint8_t>) {
            return match(node, setup);
        };
    }
    failTransfersCarrying(status, count, std::move(withData));
}

void UsbTree::failTransfersCarrying(TransferStatus status, int count, DataMatch match) {
    std::lock_guard lock(mutex_);
    // Faults are tried in the order they were added. A positive count is used up and then removed,
    // while zero or less lasts until clearFaults().
    faults_.push_back({status, count, std::move(match)});
}

void UsbTree::clearFaults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

TransferResult UsbTree::transfer(UsbNode& node, const SetupPacket& setup, std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    TransferRecord record{.time = clock().now(), .chain = node.chain(), .setup = setup};
    // The answer that stands for an absent node and for a root hub, which takes no control
    // transfers here.
    TransferResult result{TransferStatus::NoDevice, 0};
    if (node.present() && node.suspended_) {
        result = {TransferStatus::Timeout, 0};  // not scheduled on a suspended port
    } else if (node.kind() != UsbNode::Kind::RootHub && node.present()) {
        // A match sees the data only when the host sends it; on a read the buffer holds nothing
        // from the device yet.
        const std::span<const std::uint8_t> out = setup.deviceToHost() ? std::span<const std::uint8_t>{} : data;
        // The first fault that matches wins. A suspended or absent device never gets here, so it
        // uses up none of the count.
        auto fault = std::ranges::find_if(faults_, [&](const Fault& f) { return !f.match || f.match(node, setup, out); });
        if (fault != faults_.end()) {
            result = {fault->status, 0};
            // With a count of 2 the first hit leaves 1 and the second reaches 0 and removes the
            // fault. The status is copied beforehand because erase() invalidates `fault`.
            if (fault->remaining > 0 && --fault->remaining == 0) faults_.erase(fault);
        } else {
            result = node.handle(setup, data);
        }
    }
    record.status = result.status;
    // A read logs only the bytes that came back, such as 18 of a 64-byte buffer; a write logs all
    // the host sent, even when it failed.
    const std::size_t shown = setup.deviceToHost() ? result.length : data.size();
    record.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(shown));
    log_.push_back(std::move(record));
    const std::size_t moved = result.status == TransferStatus::Ok ? result.length : 0;
    // A stall is an answer from the device, so it costs bus time with no data moved. The other
    // outcomes leave the clock where it is.
    if (result.status == TransferStatus::Ok || result.status == TransferStatus::Stall) {
        clock().advance(controlTransferTime(node.speed(), static_cast<std::uint32_t>(moved)));
    }
    return result;
}

// Data endpoints are logged and charged as control transfers are; the faults planned for
// control transfers do not touch them.
TransferResult UsbTree::dataTransfer(UsbNode& node, std::uint8_t endpoint, std::span<std::uint8_t> data) {
    std::lock_guard lock(mutex_);
    TransferRecord record{.time = clock().now(), .chain = node.chain(), .endpoint = endpoint};
    TransferResult result{TransferStatus::NoDevice, 0};
    if (node.present() && node.suspended_) {
        result = {TransferStatus::Timeout, 0};  // not scheduled on a suspended port
    } else if (node.present()) {
        // Only Ethernet nodes have working data endpoints; any other present node, a root hub
        // included, stalls.
        result = node.ethernet_ ? node.ethernet_->controller->dataTransfer(endpoint, data)
                                : TransferResult{TransferStatus::Stall, 0};
    }
    record.status = result.status;
    // Bit 7 of the endpoint address is the direction: 0x81 is IN and 0x02 is OUT.
    const bool in = endpoint & 0x80;
    const std::size_t shown = in ? result.length : data.size();
    record.data.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(shown));
    log_.push_back(std::move(record));
    // Babble is charged too, for the length the controller reports, since data did cross the bus.
    if (result.status == TransferStatus::Ok || result.status == TransferStatus::Babble) {
        clock().advance(dataTransferTime(node.speed(), result.length));
    }
    return result;
}

}  // namespace sim
