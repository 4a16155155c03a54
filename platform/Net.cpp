/*
 * Provides raw sockets, adapter and ARP table calls and ICMP echo on top of a small IPv4 stack
 * bound to the NDIS adapters. The single Stack object holds the interfaces, ARP entries, sockets
 * and pending echoes that these calls share. Received frames are handled when a call runs pump,
 * often from waitFor: handleFrame passes them to the ARP or IPv4 handler, which fills the ARP
 * table, socket queues or waiting echoes. Outgoing data goes through sendIpv4, which resolves the
 * neighbour's MAC before it sends the frame. Socket calls need a successful wsaStartup first; the
 * ICMP and adapter calls do not.
 */
#include "platform/Net.h"

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <set>

#include "kernel/Context.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Protocol.h"
#include "kernel/pci/PciBus.h"
#include "kernel/usb/DeviceTree.h"
#include "kernel/usb/UsbBus.h"
#include "platform/DeviceSetup.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "platform/System.h"
#include "sim/Clock.h"
#include "sim/pcie/PcieController.h"
#include "sim/pcie/PcieDescription.h"

namespace plat::net {

namespace {

namespace ndis = kern::ndis;
using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;
using Address = std::uint32_t;  // host order inside the stand-in: 192.0.2.1 is 0xC0000201

constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kArpPacket = 28;
constexpr std::uint16_t kArpRequest = 1;
constexpr std::uint16_t kArpReply = 2;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint8_t kIcmpUnreachable = 3;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kDefaultTtl = 128;
// The IPv4 header is included, so sendTo accepts at most 1500 - 20 = 1480 bytes of payload.
// Nothing here splits a larger datagram.
constexpr std::size_t kMaxDatagram = 1500;

constexpr ndis::Oid kOidCurrentPacketFilter = 0x0001010E;
constexpr std::uint32_t kFilterDirected = 0x01;
constexpr std::uint32_t kFilterBroadcast = 0x08;
constexpr std::uint32_t kFilterPromiscuous = 0x20;

// A learned entry lives this long after the last ARP message that confirmed it; static entries
// ignore it.
constexpr sim::Nanos kArpLifetime = 30 * sim::kSecond;
// The wait after each request. With three requests, an address that nobody answers for costs
// resolve three seconds of simulated time.
constexpr sim::Nanos kArpRetry = sim::kSecond;
constexpr int kArpRequests = 3;

constexpr std::uint32_t kErrorNoData = 232;
constexpr std::uint32_t kErrorNotFound = 1168;

sim::Nanos now() { return sim::clock().now(); }
// As a deadline this means none at all: waitFor turns it into an empty optional instead of passing
// on a huge time.
constexpr sim::Nanos kForever = std::numeric_limits<sim::Nanos>::max();

// Goes through the bytes in memory, so the result is the same on hosts of either byte order: C0 00
// 02 01 becomes 0xC0000201. toNetwork is the exact reverse.
Address fromNetwork(std::uint32_t network) {
    std::uint8_t b[4];
    std::memcpy(b, &network, 4);
    return static_cast<Address>(b[0]) << 24 | static_cast<Address>(b[1]) << 16 | static_cast<Address>(b[2]) << 8 | b[3];
}
std::uint32_t toNetwork(Address address) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
                               static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    std::uint32_t network = 0;
    std::memcpy(&network, b, 4);
    return network;
}
Address read32(const std::uint8_t* at) {
    return static_cast<Address>(at[0]) << 24 | static_cast<Address>(at[1]) << 16 | static_cast<Address>(at[2]) << 8 | at[3];
}
std::uint16_t read16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
void put16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}
void put32(Bytes& out, Address value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}
void store16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

// The Internet checksum over 16-bit words in network order.
std::uint16_t checksum(const std::uint8_t* bytes, std::size_t length) {
    // Over data that already contains its correct checksum the result is 0, which is how the
    // receive handlers test a header or message. To fill in a checksum, the field must be zero
    // while this runs.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < length; i += 2) sum += read16(bytes + i);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (length % 2) sum += static_cast<std::uint32_t>(bytes[length - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    // The carries were folded back before the inversion: a sum of 0x10001 folds to 0x0002 and
    // gives 0xFFFD.
    return static_cast<std::uint16_t>(~sum);
}

// Shifting a 32-bit value by 32 is undefined, so prefix 0 is handled apart. Prefix 24 gives
// 0xFFFFFF00.
Address maskOf(int prefix) { return prefix == 0 ? 0 : ~Address{0} << (32 - prefix); }

std::u16string utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        // The number of bytes that follow the lead byte. A continuation byte in lead position
        // gives -1.
        const int extra = lead < 0x80 ? 0 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : -1;
        // A stray continuation byte, or a sequence cut off by the end of the text, becomes one
        // replacement character, and decoding resumes at the next byte. The added 1 keeps a plain
        // ASCII byte in last position from being taken as cut off.
        if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size() + (extra == 0 ? 1 : 0)) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // The mask keeps the lead byte's payload bits: 0x1F for one following byte, 0x0F for two
        // and 0x07 for three.
        std::uint32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) code = code << 6 | (static_cast<std::uint8_t>(text[i + k]) & 0x3F);
        i += static_cast<std::size_t>(extra) + 1;
        if (code >= 0x10000) {
            // Code points above the 16-bit range need a surrogate pair: U+1F600 leaves 0xF600,
            // which splits into 0xD83D and 0xDE00.
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 | code >> 10));
            out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
    }
    return out;
}

// "A.B.C.D/N" of the machine description.
std::optional<std::pair<Address, int>> parsePrefix(const std::string& text) {
    unsigned a, b, c, d, n;
    char end;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &n, &end) != 5) return std::nullopt;
    if (a > 255 || b > 255 || c > 255 || d > 255 || n < 1 || n > 30) return std::nullopt;
    return std::pair{static_cast<Address>(a << 24 | b << 16 | c << 8 | d), static_cast<int>(n)};
}

// One bound adapter. It owns its binding, so clearing the interface list drops the bindings too.
struct Interface {
    std::uint32_t index = 0;
    std::unique_ptr<ndis::ProtocolBinding> binding;
    // Trails the size of the binding's received list; the difference is what pump still has to
    // handle.
    std::size_t consumed = 0;  // received lists handled
    Mac mac{};
    std::string name;  // the device's instance ID
    std::string description;
    std::optional<Address> address;
    int prefix = 0;
    // The filter the adapter last accepted. Zero differs from anything setFilter computes, so the
    // first call always sends a request.
    std::uint32_t filter = 0;

    bool onLink(Address destination) const {
        return address && (destination & maskOf(prefix)) == (*address & maskOf(prefix));
    }
};

// One neighbour, identified by interface and address together. An expired entry stays in the
// table, so readers must check `expires` unless the entry is static.
struct ArpEntry {
    std::uint32_t ifIndex = 0;
    Address address = 0;
    Mac mac{};
    bool isStatic = false;
    sim::Nanos expires = 0;
};

struct Datagram {
    Bytes bytes;  // header included
    Address source = 0;
};

struct SocketState {
    int protocol = 0;
    // Empty means bind was not called, which differs from bound to 0: bind refuses a second call
    // in either case once a value is present.
    std::optional<Address> bound;  // 0: any
    bool receiveAll = false;
    std::deque<Datagram> queue;
};

// An echo request in progress. It lives in icmpSendEcho's frame while Stack::echoes points at it,
// and handleIcmp fills it in and sets `done`.
struct EchoWait {
    std::uint32_t ifIndex = 0;
    Address destination = 0;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    bool done = false;
    Address from = 0;
    std::uint32_t status = 0;
    std::uint8_t ttl = 0;
    Bytes data;
    sim::Nanos at = 0;
};

class Stack {
public:
    // ---- interfaces
    void bindOnce();
    // The pointers these three return lead into `interfaces` and become invalid when bindOnce
    // rebuilds that list, so they are not for keeping between calls.
    Interface* interfaceByIndex(std::uint32_t index);
    Interface* interfaceOwning(Address address);
    Interface* route(Address destination);

    // ---- frames in and out
    bool framesWaiting() const;
    void pump();
    bool waitFor(const std::function<bool()>& done, sim::Nanos deadline);
    std::optional<Mac> resolve(Interface& itf, Address destination);
    // Builds the datagram, resolves the neighbour and hands the frame to the adapter; false when
    // the resolution failed (the datagram is dropped).
    bool sendIpv4(Interface& itf, Address destination, std::uint8_t protocol, const Bytes& payload,
                  std::uint8_t ttl, std::uint8_t tos, bool dontFragment, std::optional<Address> source = {});
    void setFilter(Interface& itf);

    std::vector<Interface> interfaces;
    std::vector<ArpEntry> arp;
    std::map<Socket, SocketState> sockets;
    // Handles rise by 4 and are not handed out again until the stack is reset, so a closed handle
    // does not come to name a newer socket.
    Socket nextSocket = 0x100;
    std::set<std::uintptr_t> icmpHandles;
    std::uintptr_t nextIcmpHandle = 0x200;
    int startups = 0;
    std::uint16_t identification = 1;
    std::uint16_t echoSequence = 1;
    // Not owned: each pointer must be removed before its EchoWait goes out of scope.
    std::vector<EchoWait*> echoes;
    AddressSource addressSource;

private:
    bool bound_ = false;
    // Includes adapters that were skipped while binding, so that comparing this list with the
    // current one shows real changes only.
    std::vector<ndis::NdisHandle> adapters_;  // what it bound to
    void sendFrame(Interface& itf, const Mac& to, std::uint16_t type, const Bytes& payload);
    void sendArp(Interface& itf, std::uint16_t operation, const Mac& targetMac, Address target);
    void handleFrame(Interface& itf, const Bytes& frame);
    void handleArp(Interface& itf, const std::uint8_t* packet, std::size_t length);
    void handleIpv4(Interface& itf, Bytes datagram, bool forUs);
    void handleIcmp(const Bytes& datagram, std::size_t header);
    void learn(Interface& itf, Address address, const Mac& mac);
    void deliverToReceiveAll(const Interface& itf, const Bytes& datagram, Address source);
};

Stack& stack() {
    // Never destroyed: the kernel's objects behind the bindings may be gone at process exit.
    static Stack* const instance = new Stack;
    return *instance;
}

std::optional<std::pair<Address, int>> machineAddressOf(const kern::DeviceObject& device) {
    // Only a PCI device whose description carries an IP address gives a result; the address bytes
    // are put together in host order.
    const kern::PciDevice* pci = kern::pciDeviceOf(device);
    if (!pci) return std::nullopt;
    const auto& ip = pci->controller().spec().phy.ip;
    if (!ip) return std::nullopt;
    const auto& a = ip->address;
    return std::pair{static_cast<Address>(a[0]) << 24 | static_cast<Address>(a[1]) << 16 |
                         static_cast<Address>(a[2]) << 8 | a[3],
                     static_cast<int>(ip->prefixLength)};
}

// Bound again whenever the adapters are no longer the ones it bound to (a device restarted, or a
// new machine): interfaces are renumbered, the rest is kept.
void Stack::bindOnce() {
    bringUpBuses();
    std::vector<ndis::NdisHandle> adapters = ndis::allAdapters();
    // Every condition must hold to keep the present bindings: an equal adapter list alone would
    // miss a binding that was closed underneath.
    if (bound_ && adapters == adapters_ &&
        std::ranges::all_of(interfaces, [](const Interface& itf) { return itf.binding->bound(); })) {
        return;
    }
    bound_ = true;
    adapters_ = std::move(adapters);
    interfaces.clear();
    for (ndis::NdisHandle adapter : adapters_) {
        const auto mac = ndis::adapterCurrentAddress(adapter);
        auto binding = mac ? ndis::ProtocolBinding::open(adapter) : nullptr;
        // An adapter without a current address, or one that refuses the binding, is left out.
        // Indexes come from the size of the list, so they still run 1, 2, 3 without gaps.
        if (!binding) continue;
        Interface itf;
        itf.index = static_cast<std::uint32_t>(interfaces.size() + 1);
        itf.binding = std::move(binding);
        itf.mac = *mac;
        const kern::DeviceObject& device = ndis::adapterPhysicalDevice(adapter);
        if (const auto node = kern::deviceNode(kern::deviceNodeOf(device))) {
            itf.name = node->instanceId;
            itf.description = node->description;
        }
        std::optional<std::pair<Address, int>> given = machineAddressOf(device);
        // When an address source is set it decides alone: no text, or text that does not parse,
        // leaves the interface without an address even if the machine description has one.
        if (addressSource) {
            const auto text = addressSource(itf.description);
            given = text ? parsePrefix(*text) : std::nullopt;
        }
        if (given) {
            itf.address = given->first;
            itf.prefix = given->second;
        }
        interfaces.push_back(std::move(itf));
        // Done after the move into the list, because setFilter records the accepted filter in the
        // interface it is given.
        setFilter(interfaces.back());
    }
}

void Stack::setFilter(Interface& itf) {
    // Promiscuous reception is on while at least one receive-all socket is bound to this
    // interface's address. wsaIoctl demands a specific address before it sets receiveAll, so two
    // empty optionals do not meet in this comparison.
    const bool promiscuous = std::ranges::any_of(sockets, [&](const auto& entry) {
        return entry.second.receiveAll && entry.second.bound == itf.address;
    });
    std::uint32_t filter = kFilterDirected | kFilterBroadcast | (promiscuous ? kFilterPromiscuous : 0);
    if (filter == itf.filter) return;
    ndis::OidRequest request;
    request.requestType = ndis::RequestType::SetInformation;
    request.oid = kOidCurrentPacketFilter;
    request.informationBuffer = &filter;
    request.informationBufferLength = sizeof filter;
    // The value is stored only on success, so after a refused request the next call tries again.
    if (itf.binding->request(request) == ndis::status::kSuccess) itf.filter = filter;
}

Interface* Stack::interfaceByIndex(std::uint32_t index) {
    bindOnce();
    for (Interface& itf : interfaces) {
        if (itf.index == index) return &itf;
    }
    return nullptr;
}

Interface* Stack::interfaceOwning(Address address) {
    bindOnce();
    for (Interface& itf : interfaces) {
        // An interface without an address compares unequal to every value, including 0.
        if (itf.address == address) return &itf;
    }
    return nullptr;
}

Interface* Stack::route(Address destination) {
    bindOnce();
    Interface* best = nullptr;
    for (Interface& itf : interfaces) {
        if (itf.onLink(destination) && (!best || itf.prefix > best->prefix)) best = &itf;
    }
    return best;
}

bool Stack::framesWaiting() const {
    return std::ranges::any_of(interfaces, [](const Interface& itf) {
        // Only looks, since it serves as the wake-up condition in waitFor; handling the frames is
        // left to pump.
        return itf.binding->bound() && itf.binding->received().size() > itf.consumed;
    });
}

void Stack::pump() {
    for (Interface& itf : interfaces) {
        // The counter moves on before the list's frames are handled, so no list is handled twice,
        // and lists that arrive meanwhile are picked up by the same loop.
        while (itf.binding->received().size() > itf.consumed) {
            // A copy: answering may send, and the binding's records may grow meanwhile.
            const std::vector<Bytes> frames = itf.binding->received()[itf.consumed++].frames;
            for (const Bytes& frame : frames) handleFrame(itf, frame);
        }
    }
}

// Handles waiting frames and tests `done` before it looks at the clock, so a deadline already
// reached still gives one full check, and an answer already received beats the timeout. False
// means only that the deadline passed.
bool Stack::waitFor(const std::function<bool()>& done, sim::Nanos deadline) {
    for (;;) {
        pump();
        if (done()) return true;
        if (now() >= deadline) return false;
        kern::waitUntil([this] { return framesWaiting(); },
                        deadline == kForever ? std::nullopt : std::optional<sim::Nanos>(deadline), "IP stand-in");
    }
}

void Stack::sendFrame(Interface& itf, const Mac& to, std::uint16_t type, const Bytes& payload) {
    // The frame is destination, source, type and payload: 14 header bytes before the data. Short
    // frames are not padded here.
    ndis::SendFrame frame;
    frame.bytes.assign(to.begin(), to.end());
    frame.bytes.insert(frame.bytes.end(), itf.mac.begin(), itf.mac.end());
    put16(frame.bytes, type);
    frame.bytes.insert(frame.bytes.end(), payload.begin(), payload.end());
    ndis::SendList list;
    list.frames.push_back(std::move(frame));
    itf.binding->send({list});
}

void Stack::sendArp(Interface& itf, std::uint16_t operation, const Mac& targetMac, Address target) {
    Bytes packet;
    put16(packet, 1);  // Ethernet
    put16(packet, kEtherTypeIpv4);
    packet.push_back(6);
    packet.push_back(4);
    put16(packet, operation);
    packet.insert(packet.end(), itf.mac.begin(), itf.mac.end());
    // An interface without an address asks with sender address 0.
    put32(packet, itf.address.value_or(0));
    // A request cannot know the hardware address it asks for, so that field is zero and the frame
    // is broadcast; a reply goes straight to the asker.
    const Mac asked = operation == kArpRequest ? Mac{} : targetMac;
    packet.insert(packet.end(), asked.begin(), asked.end());
    put32(packet, target);
    sendFrame(itf, operation == kArpRequest ? kBroadcastMac : targetMac, kEtherTypeArp, packet);
}

std::optional<Mac> Stack::resolve(Interface& itf, Address destination) {
    // Searches afresh at each use, because learn may grow the vector during a wait and leave an
    // earlier pointer invalid.
    const auto cached = [&]() -> const ArpEntry* {
        for (const ArpEntry& entry : arp) {
            if (entry.ifIndex == itf.index && entry.address == destination &&
                (entry.isStatic || entry.expires > now())) {
                return &entry;
            }
        }
        return nullptr;
    };
    // Answers that have already arrived are taken in first, which can save a request.
    pump();
    for (int request = 0; request < kArpRequests && !cached(); ++request) {
        sendArp(itf, kArpRequest, {}, destination);
        // Ends as soon as the address is learned; otherwise the loop sends the next request after
        // a second.
        waitFor([&] { return cached() != nullptr; }, now() + kArpRetry);
    }
    if (const ArpEntry* entry = cached()) return entry->mac;
    return std::nullopt;
}

// Updates the entry in place, so one interface and address pair keeps one entry, even after it
// expired. A static entry is left as it was set.
void Stack::learn(Interface& itf, Address address, const Mac& mac) {
    for (ArpEntry& entry : arp) {
        if (entry.ifIndex == itf.index && entry.address == address) {
            if (!entry.isStatic) {
                entry.mac = mac;
                entry.expires = now() + kArpLifetime;
            }
            return;
        }
    }
    arp.push_back({itf.index, address, mac, false, now() + kArpLifetime});
}

bool Stack::sendIpv4(Interface& itf, Address destination, std::uint8_t protocol, const Bytes& payload,
                     std::uint8_t ttl, std::uint8_t tos, bool dontFragment, std::optional<Address> source) {
    // May wait for ARP. On failure nothing has been built yet, so no identification number is used
    // and receive-all sockets see no copy.
    const auto mac = resolve(itf, destination);
    if (!mac) return false;
    Bytes datagram;
    // Version 4 and a header of five 32-bit words: 20 bytes, no options.
    datagram.push_back(0x45);
    datagram.push_back(tos);
    put16(datagram, static_cast<std::uint16_t>(kIpv4Header + payload.size()));
    // Wraps from 65535 to 0 by unsigned arithmetic.
    put16(datagram, identification++);
    put16(datagram, dontFragment ? 0x4000 : 0);
    datagram.push_back(ttl);
    datagram.push_back(protocol);
    // The checksum field at offset 10 has to be zero while the sum is taken; the result is stored
    // there afterwards.
    put16(datagram, 0);
    put32(datagram, source.value_or(itf.address.value_or(0)));
    put32(datagram, destination);
    store16(datagram.data() + 10, checksum(datagram.data(), kIpv4Header));
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    // Receive-all sockets see outgoing datagrams too, whichever call sent them.
    deliverToReceiveAll(itf, datagram, source.value_or(itf.address.value_or(0)));
    sendFrame(itf, *mac, kEtherTypeIpv4, datagram);
    return true;
}

void Stack::deliverToReceiveAll(const Interface& itf, const Bytes& datagram, Address source) {
    for (auto& [handle, socket] : sockets) {
        // The protocol is not compared: a receive-all socket gets every datagram that passes here
        // for its interface. The test of itf.address keeps an interface without an address from
        // matching an unbound socket.
        if (socket.receiveAll && itf.address && socket.bound == itf.address) socket.queue.push_back({datagram, source});
    }
}

void Stack::handleFrame(Interface& itf, const Bytes& frame) {
    if (frame.size() < kEthernetHeader) return;
    Mac to;
    std::copy_n(frame.begin(), 6, to.begin());
    const bool forUs = to == itf.mac || to == kBroadcastMac;
    const std::uint16_t type = read16(frame.data() + 12);
    if (type == kEtherTypeArp && forUs) {
        handleArp(itf, frame.data() + kEthernetHeader, frame.size() - kEthernetHeader);
    } else if (type == kEtherTypeIpv4) {
        // Frames for other stations are passed on as well, because a promiscuous adapter delivers
        // them for receive-all sockets. A broadcast frame counts as not ours here, so it too
        // reaches only those sockets.
        handleIpv4(itf, Bytes(frame.begin() + kEthernetHeader, frame.end()), forUs && to == itf.mac);
    }
}

void Stack::handleArp(Interface& itf, const std::uint8_t* packet, std::size_t length) {
    // Accepts only the Ethernet and IPv4 form with 6-byte and 4-byte addresses, since the fixed
    // offsets below depend on those lengths.
    if (length < kArpPacket || read16(packet) != 1 || read16(packet + 2) != kEtherTypeIpv4 || packet[4] != 6 ||
        packet[5] != 4 || !itf.address) {
        return;
    }
    const std::uint16_t operation = read16(packet + 6);
    Mac sender;
    std::copy_n(packet + 8, 6, sender.begin());
    const Address senderAddress = read32(packet + 14);
    const Address target = read32(packet + 24);
    // The low bit of the first byte marks a group address, which cannot belong to a single
    // neighbour and must not enter the table. Messages about other stations' addresses are ignored
    // as well.
    if (target != *itf.address || (sender[0] & 1)) return;
    // Requests teach the sender's address as well as replies do, so answering a neighbour needs no
    // request of our own.
    learn(itf, senderAddress, sender);
    if (operation == kArpRequest) sendArp(itf, kArpReply, sender, senderAddress);
}

void Stack::handleIpv4(Interface& itf, Bytes datagram, bool forUs) {
    if (datagram.size() < kIpv4Header || datagram[0] >> 4 != 4) return;
    // The low four bits count 32-bit words: 5 gives 20 bytes, and 6 gives 24 with one word of
    // options.
    const std::size_t header = static_cast<std::size_t>(datagram[0] & 0x0F) * 4;
    const std::size_t total = read16(datagram.data() + 2);
    // These bounds come before the checksum and the resize: they keep the header within the
    // received bytes and let resize only shorten.
    if (header < kIpv4Header || total < header || total > datagram.size()) return;
    if (checksum(datagram.data(), header) != 0) return;
    // Without this, padding would count as data: a 28-byte datagram in a 46-byte payload would be
    // checked and queued with 18 extra bytes.
    datagram.resize(total);  // an Ethernet frame pads short datagrams
    const Address source = read32(datagram.data() + 12);
    const Address destination = read32(datagram.data() + 16);
    // Comes before the tests on destination and fragments, so receive-all sockets also see foreign
    // traffic and single fragments.
    deliverToReceiveAll(itf, datagram, source);
    if (!forUs || destination != itf.address) return;
    // The mask covers the more-fragments bit and the offset, but not the don't-fragment bit
    // 0x4000, so whole datagrams with that bit set go on. Fragments are not put together.
    if (read16(datagram.data() + 6) & 0x3FFF) return;  // a fragment
    const std::uint8_t protocol = datagram[9];
    if (protocol == kIpProtoIcmp) handleIcmp(datagram, header);
    for (auto& [handle, socket] : sockets) {
        // Receive-all sockets were served above and are skipped, so they do not get a second copy.
        // An unbound socket and one bound to 0 both take datagrams for any local address.
        if (!socket.receiveAll && socket.protocol == protocol && (!socket.bound || *socket.bound == 0 ||
                                                                  *socket.bound == destination)) {
            socket.queue.push_back({datagram, source});
        }
    }
}

void Stack::handleIcmp(const Bytes& datagram, std::size_t header) {
    const std::uint8_t* icmp = datagram.data() + header;
    const std::size_t length = datagram.size() - header;
    // The identifier and sequence are read from the first 8 bytes, so shorter messages are dropped
    // along with damaged ones.
    if (length < 8 || checksum(icmp, length) != 0) return;
    const Address source = read32(datagram.data() + 12);
    if (icmp[0] == kIcmpEchoReply) {
        for (EchoWait* echo : echoes) {
            // Source, identifier and sequence must all match, which keeps echoes of several
            // handles apart. A finished echo is not overwritten by a duplicate reply.
            if (!echo->done && echo->destination == source && echo->identifier == read16(icmp + 4) &&
                echo->sequence == read16(icmp + 6)) {
                echo->done = true;
                echo->from = source;
                echo->status = ip_status::kSuccess;
                echo->ttl = datagram[8];
                echo->data.assign(icmp + 8, icmp + length);
                echo->at = now();
            }
        }
    } else if (icmp[0] == kIcmpUnreachable && length >= 8 + kIpv4Header + 8) {
        // The datagram that could not be delivered comes back behind the message: an echo of ours.
        const std::uint8_t* original = icmp + 8;
        const std::size_t originalHeader = static_cast<std::size_t>(original[0] & 0x0F) * 4;
        // The quoted header may carry options, so the length is checked again with its real size
        // before the quoted echo header is read.
        if (originalHeader < kIpv4Header || length < 8 + originalHeader + 8 || original[9] != kIpProtoIcmp) return;
        const std::uint8_t* echoed = original + originalHeader;
        for (EchoWait* echo : echoes) {
            // Matched by the quoted destination rather than this message's source, because a
            // router on the way may have sent the message.
            if (!echo->done && echo->destination == read32(original + 16) && echo->identifier == read16(echoed + 4) &&
                echo->sequence == read16(echoed + 6)) {
                echo->done = true;
                echo->from = source;
                // Codes 0 to 3 map to consecutive statuses, so code 1 gives the one after
                // kDestinationNetUnreachable. Other codes become a general failure. The data stays
                // empty.
                echo->status = icmp[1] <= 3 ? ip_status::kDestinationNetUnreachable + icmp[1] : ip_status::kGeneralFailure;
                echo->ttl = datagram[8];
                echo->at = now();
            }
        }
    }
}

bool socketsStarted() {
    if (stack().startups > 0) return true;
    setLastError(wsa::kNotInitialised);
    return false;
}

// Checks start-up before the handle, so without wsaStartup even a wrong handle reports
// kNotInitialised. The pointer stays good while other sockets come and go, until this one is
// erased.
SocketState* socketOf(Socket handle) {
    if (!socketsStarted()) return nullptr;
    const auto found = stack().sockets.find(handle);
    if (found == stack().sockets.end()) {
        setLastError(wsa::kNotSocket);
        return nullptr;
    }
    return &found->second;
}

// To be called after a change to the sockets that may turn receive-all on or off, since the filter
// is computed from the sockets as they are now.
void refreshFilters() {
    for (Interface& itf : stack().interfaces) stack().setFilter(itf);
}

}  // namespace

// ---- sockets

int wsaStartup(std::uint16_t version) {
    // Start-up failures are returned directly as the error code, unlike the other socket calls,
    // which return an error value and set the last error.
    if (failsByInjection("WSAStartup")) return static_cast<int>(getLastError());
    if (version != 0x0202) return static_cast<int>(wsa::kVersionNotSupported);
    // Start-ups are counted: after two, the first wsaCleanup leaves the sockets open and the
    // second closes them all.
    ++stack().startups;
    return 0;
}

int wsaCleanup() {
    if (failsByInjection("WSACleanup")) return kSocketError;
    if (!socketsStarted()) return kSocketError;
    if (--stack().startups == 0) {
        stack().sockets.clear();
        refreshFilters();
    }
    return 0;
}

Socket socket(int family, int type, int protocol) {
    if (failsByInjection("socket") || !socketsStarted()) return kInvalidSocket;
    if (family != kAfInet) {
        setLastError(wsa::kFamilyNotSupported);
        return kInvalidSocket;
    }
    if (type != kSockRaw || protocol < 0 || protocol > 255) {
        setLastError(wsa::kProtocolNotSupported);
        return kInvalidSocket;
    }
    bool administrator = false;
    // Both a failed check and a negative answer refuse the socket, because raw sockets are for
    // administrators only.
    if (!checkAdministratorMembership(administrator) || !administrator) {
        setLastError(wsa::kAccessDenied);
        return kInvalidSocket;
    }
    // Binds the adapters now, so that frames are being collected before the first receive.
    stack().bindOnce();
    const Socket handle = stack().nextSocket;
    stack().nextSocket += 4;
    stack().sockets[handle].protocol = protocol;
    return handle;
}

int bind(Socket handle, const SocketAddressIn& address) {
    if (failsByInjection("bind")) return kSocketError;
    SocketState* socket = socketOf(handle);
    if (!socket) return kSocketError;
    if (address.family != kAfInet) {
        setLastError(wsa::kFamilyNotSupported);
        return kSocketError;
    }
    if (socket->bound) {
        setLastError(wsa::kInvalidArgument);
        return kSocketError;
    }
    const Address wanted = fromNetwork(address.address);
    // Address 0 stands for any local address; anything else must belong to an interface.
    if (wanted != 0 && !stack().interfaceOwning(wanted)) {
        setLastError(wsa::kAddressNotAvailable);
        return kSocketError;
    }
    socket->bound = wanted;
    return 0;
}

int wsaIoctl(Socket handle, std::uint32_t code, const void* in, std::uint32_t inSize, void*, std::uint32_t,
             std::uint32_t& returned) {
    if (failsByInjection("WSAIoctl")) return kSocketError;
    SocketState* socket = socketOf(handle);
    if (!socket) return kSocketError;
    returned = 0;
    // Receive-all works per interface and finds it through the bound address, so the socket must
    // be bound to a specific one first.
    if (code != kSioRcvall || !in || inSize < sizeof(std::uint32_t) || !socket->bound || *socket->bound == 0) {
        setLastError(wsa::kInvalidArgument);
        return kSocketError;
    }
    std::uint32_t value = 0;
    // Copied because the caller's buffer need not be aligned. Any value but 0 turns receive-all
    // on, and 0 turns it off.
    std::memcpy(&value, in, sizeof value);
    socket->receiveAll = value != 0;
    refreshFilters();
    return 0;
}

int sendTo(Socket handle, const void* data, int length, const SocketAddressIn& to) {
    if (failsByInjection("sendto")) return kSocketError;
    SocketState* socket = socketOf(handle);
    if (!socket) return kSocketError;
    if (length < 0 || (length > 0 && !data) || to.family != kAfInet) {
        setLastError(length < 0 || !data ? wsa::kFault : wsa::kFamilyNotSupported);
        return kSocketError;
    }
    // 1480 bytes pass and 1481 fail, as the 20-byte header counts towards the limit.
    if (static_cast<std::size_t>(length) + kIpv4Header > kMaxDatagram) {
        setLastError(wsa::kMessageSize);
        return kSocketError;
    }
    const Address destination = fromNetwork(to.address);
    Interface* itf = stack().route(destination);
    if (!itf) {
        setLastError(wsa::kNetworkUnreachable);
        return kSocketError;
    }
    const int protocol = socket->protocol;
    // Empty for an unbound socket or one bound to 0; sendIpv4 then uses the sending interface's
    // own address.
    const std::optional<Address> source =
        socket->bound && *socket->bound != 0 ? socket->bound : std::optional<Address>{};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // A resolution that fails drops the datagram, as the system does: the send itself went well.
    stack().sendIpv4(*itf, destination, static_cast<std::uint8_t>(protocol), Bytes(bytes, bytes + length),
                     kDefaultTtl, 0, false, source);
    return length;
}

int recvFrom(Socket handle, void* buffer, int length, SocketAddressIn* from) {
    if (failsByInjection("recvfrom")) return kSocketError;
    if (!socketOf(handle)) return kSocketError;
    if (length < 0 || !buffer) {
        setLastError(wsa::kFault);
        return kSocketError;
    }
    // Blocks without a limit until a datagram is queued; a caller that wants a timeout uses select
    // first.
    stack().waitFor([&] { return !stack().sockets[handle].queue.empty(); }, kForever);
    SocketState& socket = stack().sockets[handle];
    const Datagram datagram = std::move(socket.queue.front());
    // The datagram leaves the queue even when the buffer is too small. With 100 bytes queued and
    // room for 60, the caller gets the first 60 and kMessageSize, and the other 40 are lost. The
    // IPv4 header is part of the data.
    socket.queue.pop_front();
    const std::size_t copied = std::min(datagram.bytes.size(), static_cast<std::size_t>(length));
    std::memcpy(buffer, datagram.bytes.data(), copied);
    if (from) *from = {kAfInet, 0, toNetwork(datagram.source)};
    if (copied < datagram.bytes.size()) {
        setLastError(wsa::kMessageSize);
        return kSocketError;
    }
    return static_cast<int>(copied);
}

int closeSocket(Socket handle) {
    if (failsByInjection("closesocket")) return kSocketError;
    if (!socketOf(handle)) return kSocketError;
    stack().sockets.erase(handle);
    // Follows the erase, so a closed receive-all socket no longer keeps its adapter promiscuous.
    refreshFilters();
    return 0;
}

int select(std::vector<Socket>& readable, const TimeVal* timeout) {
    if (failsByInjection("select") || !socketsStarted()) return kSocketError;
    // Every handle is checked before the wait, so one bad handle fails the call and leaves the
    // list unchanged.
    for (Socket handle : readable) {
        if (!socketOf(handle)) return kSocketError;
    }
    if (timeout && (timeout->seconds < 0 || timeout->microseconds < 0)) {
        setLastError(wsa::kInvalidArgument);
        return kSocketError;
    }
    const auto ready = [&] {
        return std::ranges::count_if(readable, [](Socket h) { return !stack().sockets[h].queue.empty(); });
    };
    // A timeout of zero makes this a poll, since waitFor still handles waiting frames once. A null
    // timeout waits until something is readable.
    const sim::Nanos deadline = timeout ? now() + timeout->seconds * sim::kSecond + timeout->microseconds * sim::kMicrosecond
                                        : kForever;
    stack().waitFor([&] { return ready() > 0; }, deadline);
    // The caller's list is cut down to the sockets with data, so after a timeout it is empty and
    // the result is 0.
    std::erase_if(readable, [](Socket h) { return stack().sockets[h].queue.empty(); });
    return static_cast<int>(readable.size());
}

int inetPton(int family, const std::string& text, void* address) {
    if (failsByInjection("inet_pton")) return -1;
    if (family != kAfInet) {
        setLastError(wsa::kFamilyNotSupported);
        return -1;
    }
    // Four decimal parts, each 0 to 255 and at most three digits, nothing else.
    Address value = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        // The test also steps over the dot. Malformed text returns 0 without setting the last
        // error, unlike the -1 results.
        if (part > 0 && (at >= text.size() || text[at++] != '.')) return 0;
        std::size_t digits = 0;
        unsigned number = 0;
        // Stops after a fourth digit, which is enough to reject the part below and keeps the
        // number far from overflow.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 4) {
            number = number * 10 + static_cast<unsigned>(text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || digits > 3 || number > 255) return 0;
        value = value << 8 | number;
    }
    if (at != text.size()) return 0;
    const std::uint32_t network = toNetwork(value);
    std::memcpy(address, &network, sizeof network);
    return 1;
}

int getAddrInfo(const std::string& name, std::vector<SocketAddressIn>& results) {
    if (failsByInjection("getaddrinfo")) return static_cast<int>(getLastError());
    std::uint32_t network = 0;
    // Only dotted addresses resolve, as no name service is asked. Any other result of inetPton
    // counts as host not found, and `results` stays untouched.
    if (inetPton(kAfInet, name, &network) != 1) {
        setLastError(wsa::kHostNotFound);
        return static_cast<int>(wsa::kHostNotFound);
    }
    results = {SocketAddressIn{kAfInet, 0, network}};
    return 0;
}

int getNameInfoNumeric(const SocketAddressIn& address, char* host, std::uint32_t hostSize) {
    if (failsByInjection("getnameinfo")) return static_cast<int>(getLastError());
    if (address.family != kAfInet) return static_cast<int>(wsa::kFamilyNotSupported);
    const Address value = fromNetwork(address.address);
    const std::string text = std::to_string(value >> 24) + "." + std::to_string(value >> 16 & 0xFF) + "." +
                             std::to_string(value >> 8 & 0xFF) + "." + std::to_string(value & 0xFF);
    if (!host || text.size() + 1 > hostSize) return static_cast<int>(wsa::kFault);
    std::memcpy(host, text.c_str(), text.size() + 1);
    return 0;
}

// ---- IP helper

namespace {

// Rounds up to a multiple of 8, so 1 gives 8, 8 stays 8 and 9 gives 16. This keeps records and
// wide strings aligned when packed one after another.
constexpr std::uint32_t align8(std::size_t size) { return static_cast<std::uint32_t>((size + 7) & ~std::size_t{7}); }

}  // namespace

std::uint32_t getAdaptersAddresses(std::uint32_t family, std::uint32_t, IpAdapterAddresses* buffer,
                                   std::uint32_t& size) {
    if (failsByInjection("GetAdaptersAddresses")) return getLastError();
    if (family != kAfInet) return err::kInvalidParameter;
    stack().bindOnce();
    stack().pump();
    const auto& interfaces = stack().interfaces;
    if (interfaces.empty()) return kErrorNoData;
    // The name the system shows for an interface: "Ethernet", then "Ethernet 2", ...
    const auto friendly = [](const Interface& itf) {
        return utf16(itf.index == 1 ? std::string("Ethernet") : "Ethernet " + std::to_string(itf.index));
    };
    // The sizes added here must mirror, term by term, the steps by which the second loop moves
    // `at`; a field added to only one of the loops would overrun the buffer or misreport the size.
    std::uint32_t needed = 0;
    for (const Interface& itf : interfaces) {
        needed += align8(sizeof(IpAdapterAddresses)) + (itf.address ? align8(sizeof(IpAdapterUnicastAddress)) : 0) +
                  align8(itf.name.size() + 1) + align8((utf16(itf.description).size() + 1) * sizeof(char16_t)) +
                  align8((friendly(itf).size() + 1) * sizeof(char16_t));
    }
    // A caller may pass null first to learn the size, then call again with a buffer that large. On
    // success `size` is left as given.
    if (!buffer || size < needed) {
        size = needed;
        return err::kBufferOverflow;
    }
    auto* at = reinterpret_cast<std::uint8_t*>(buffer);
    IpAdapterAddresses* previous = nullptr;
    for (const Interface& itf : interfaces) {
        // Records, addresses and strings all lie in the caller's buffer, and the pointers lead
        // into it, so the caller releases a single block.
        auto* record = new (at) IpAdapterAddresses;
        at += align8(sizeof(IpAdapterAddresses));
        if (previous) previous->next = record;
        previous = record;
        record->ifIndex = itf.index;
        std::copy(itf.mac.begin(), itf.mac.end(), record->physicalAddress);
        record->physicalAddressLength = 6;
        if (itf.address) {
            auto* unicast = new (at) IpAdapterUnicastAddress;
            at += align8(sizeof(IpAdapterUnicastAddress));
            unicast->address = {kAfInet, 0, toNetwork(*itf.address)};
            unicast->prefixLength = static_cast<std::uint8_t>(itf.prefix);
            record->firstUnicastAddress = unicast;
        }
        auto* name = reinterpret_cast<char*>(at);
        std::copy(itf.name.begin(), itf.name.end(), name);
        name[itf.name.size()] = 0;
        record->adapterName = name;
        at += align8(itf.name.size() + 1);
        const auto wide = [&at](const std::u16string& source) {
            auto* text = reinterpret_cast<char16_t*>(at);
            std::copy(source.begin(), source.end(), text);
            text[source.size()] = 0;
            at += align8((source.size() + 1) * sizeof(char16_t));
            return text;
        };
        record->description = wide(utf16(itf.description));
        record->friendlyName = wide(friendly(itf));
    }
    return err::kSuccess;
}

std::uint32_t getIpAddrTable(IpAddrTable* table, std::uint32_t& size, bool sorted) {
    if (failsByInjection("GetIpAddrTable")) return getLastError();
    stack().bindOnce();
    std::vector<IpAddrRow> rows;
    for (const Interface& itf : stack().interfaces) {
        if (!itf.address) continue;
        IpAddrRow row;
        row.address = toNetwork(*itf.address);
        row.index = itf.index;
        row.mask = toNetwork(maskOf(itf.prefix));
        rows.push_back(row);
    }
    if (sorted) std::ranges::sort(rows, {}, [](const IpAddrRow& row) { return fromNetwork(row.address); });
    const std::uint32_t needed =
        static_cast<std::uint32_t>(offsetof(IpAddrTable, table) + std::max<std::size_t>(rows.size(), 1) * sizeof(IpAddrRow));
    if (!table || size < needed) {
        size = needed;
        return err::kInsufficientBuffer;
    }
    table->numEntries = static_cast<std::uint32_t>(rows.size());
    std::ranges::copy(rows, table->table);
    return err::kSuccess;
}

std::uint32_t createIpNetEntry(const IpNetRow& row) {
    if (failsByInjection("CreateIpNetEntry")) return getLastError();
    bool administrator = false;
    if (!checkAdministratorMembership(administrator) || !administrator) return err::kAccessDenied;
    // Also makes sure the interfaces are bound, so the index is checked against the current
    // numbering.
    Interface* itf = stack().interfaceByIndex(row.index);
    if (!itf || row.physicalAddressLength != 6 ||
        (row.type != kIpNetTypeStatic && row.type != kIpNetTypeDynamic)) {
        return err::kInvalidParameter;
    }
    Mac mac;
    std::copy_n(row.physicalAddress, 6, mac.begin());
    const Address address = fromNetwork(row.address);
    // Any earlier entry goes first, static or not, which keeps one entry for each pair. A static
    // entry can thus be replaced here, though learn does not touch it.
    std::erase_if(stack().arp, [&](const ArpEntry& e) { return e.ifIndex == row.index && e.address == address; });
    stack().arp.push_back({row.index, address, mac, row.type == kIpNetTypeStatic, now() + kArpLifetime});
    return err::kSuccess;
}

std::uint32_t deleteIpNetEntry(const IpNetRow& row) {
    if (failsByInjection("DeleteIpNetEntry")) return getLastError();
    const Address address = fromNetwork(row.address);
    // Only the interface index and address are compared. An expired entry that is still in the
    // table counts as removed.
    const auto removed =
        std::erase_if(stack().arp, [&](const ArpEntry& e) { return e.ifIndex == row.index && e.address == address; });
    return removed ? err::kSuccess : kErrorNotFound;
}

// ---- ICMP echo

IcmpHandle icmpCreateFile() {
    if (failsByInjection("IcmpCreateFile")) return kInvalidIcmpHandle;
    stack().bindOnce();
    const std::uintptr_t handle = stack().nextIcmpHandle;
    stack().nextIcmpHandle += 4;
    stack().icmpHandles.insert(handle);
    return reinterpret_cast<IcmpHandle>(handle);
}

bool icmpCloseHandle(IcmpHandle handle) {
    if (failsByInjection("IcmpCloseHandle")) return false;
    if (!stack().icmpHandles.erase(reinterpret_cast<std::uintptr_t>(handle))) {
        setLastError(err::kInvalidHandle);
        return false;
    }
    return true;
}

std::uint32_t icmpSendEcho(IcmpHandle handle, std::uint32_t destination, const void* data, std::uint16_t size,
                           const IpOptionInformation* options, void* reply, std::uint32_t replySize,
                           std::uint32_t timeoutMs) {
    if (failsByInjection("IcmpSendEcho")) return 0;
    if (!stack().icmpHandles.contains(reinterpret_cast<std::uintptr_t>(handle)) || !reply || (size && !data)) {
        setLastError(err::kInvalidParameter);
        return 0;
    }
    // The buffer has to hold the reply record and as many data bytes as were sent; the copy at the
    // end relies on this.
    if (replySize < sizeof(IcmpEchoReply) + size) {
        setLastError(ip_status::kBufferTooSmall);
        return 0;
    }
    const Address target = fromNetwork(destination);
    Interface* itf = stack().route(target);
    if (!itf) {
        setLastError(ip_status::kGeneralFailure);
        return 0;
    }
    // Taken before the neighbour is resolved, so both the timeout and the round-trip time include
    // the time ARP takes.
    const sim::Nanos start = now();
    auto* record = new (reply) IcmpEchoReply;
    record->address = destination;
    // A silent neighbour is reported as one reply with an error status, so the call returns 1
    // here, not 0. On success the entry is in the table when sendIpv4 looks for it.
    if (!stack().resolve(*itf, target)) {
        record->status = ip_status::kDestinationHostUnreachable;
        return 1;
    }
    EchoWait echo;
    echo.ifIndex = itf->index;
    echo.destination = target;
    // The low 16 bits of the handle, so 0x204 sends identifier 0x0204. Together with the sequence
    // it ties a reply to this call.
    echo.identifier = static_cast<std::uint16_t>(reinterpret_cast<std::uintptr_t>(handle));
    echo.sequence = stack().echoSequence++;
    Bytes message = {kIcmpEchoRequest, 0, 0, 0};
    put16(message, echo.identifier);
    put16(message, echo.sequence);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    message.insert(message.end(), bytes, bytes + size);
    // Bytes 2 and 3 were built as zero, as the checksum requires.
    store16(message.data() + 2, checksum(message.data(), message.size()));
    // Registered before sending, so a reply handled at the first pump already finds its echo.
    stack().echoes.push_back(&echo);
    const bool sent = stack().sendIpv4(*itf, target, kIpProtoIcmp, message, options ? options->ttl : kDefaultTtl,
                                       options ? options->tos : 0, options && (options->flags & 0x02));
    const bool answered =
        sent && stack().waitFor([&] { return echo.done; }, start + static_cast<sim::Nanos>(timeoutMs) * sim::kMillisecond);
    // Removed whether or not an answer came, because `echo` is local and handleIcmp would
    // otherwise write to a dead frame.
    std::erase(stack().echoes, &echo);
    if (!answered) {
        setLastError(ip_status::kRequestTimedOut);
        return 0;
    }
    record->address = toNetwork(echo.from);
    record->status = echo.status;
    // Whole milliseconds, rounded down: 2.7 ms is reported as 2.
    record->roundTripTime = static_cast<std::uint32_t>((echo.at - start) / sim::kMillisecond);
    // A reply longer than the request is cut to the size the buffer was checked for. An
    // unreachable message carries no data and gives 0.
    const std::size_t copied = std::min<std::size_t>(echo.data.size(), size);
    record->dataSize = static_cast<std::uint16_t>(copied);
    record->data = static_cast<std::uint8_t*>(reply) + sizeof(IcmpEchoReply);
    std::memcpy(record->data, echo.data.data(), copied);
    record->options.ttl = echo.ttl;
    return 1;
}

// ---- for tests

std::vector<ArpEntryView> arpEntries() {
    std::vector<ArpEntryView> entries;
    for (const ArpEntry& entry : stack().arp) {
        // Expired entries are still stored, so they are filtered out here just as resolve ignores
        // them.
        if (!entry.isStatic && entry.expires <= now()) continue;
        ArpEntryView view;
        view.ifIndex = entry.ifIndex;
        // Most significant byte first: 0xC0000201 becomes 192, 0, 2, 1.
        for (int i = 0; i < 4; ++i) view.address[i] = static_cast<std::uint8_t>(entry.address >> (24 - 8 * i));
        view.mac = entry.mac;
        view.isStatic = entry.isStatic;
        entries.push_back(view);
    }
    return entries;
}

int openSockets() { return static_cast<int>(stack().sockets.size()); }
int openIcmpHandles() { return static_cast<int>(stack().icmpHandles.size()); }

// Drops the bindings, sockets, ARP entries and the address source, and restarts the handle
// numbers. The next bindOnce binds anew.
void resetIpStack() { stack() = Stack{}; }

// Read only while bindOnce builds the interfaces, so it must be set before the first binding, and
// after a resetIpStack, which clears it.
void setAddressSource(AddressSource source) { stack().addressSource = std::move(source); }

}  // namespace plat::net
