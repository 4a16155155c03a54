/*
 * Pings an address through the system's ICMP library, and tests a network port by sending a raw
 * datagram that has to come back to the sender. The constructor loads the library and its three
 * functions for the ping; the loopback test needs none of them and works with sockets alone. That
 * test derives a neighbour address from the source, pins it with a static ARP entry, sends, then
 * filters what the interface receives and compares payloads. Guard objects close the socket and
 * remove the entry on each return. Results are plain booleans, with the thread's last error
 * carrying the reason for many failures.
 */
#include "QE1677/ping/CPing.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "QE1677/ping/PingTrace.h"
#include "lan/IpText.h"
#include "platform/Files.h"
#include "platform/LastError.h"
#include "platform/Process.h"
#include "platform/Time.h"

namespace {

constexpr std::uint8_t kEchoRequest = 8;
// 1 + 1 + 2 + 2 + 2 + 4 bytes: the 8-byte ICMP header and the tick count behind it.
constexpr std::size_t kEchoHeaderBytes = 12;  // type, code, checksum, identifier, sequence, ticks
constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint32_t kUnexpectedNetworkError = 59;
constexpr std::uint32_t kCallNotImplemented = 120;
constexpr std::uint32_t kOutOfMemory = 14;
constexpr std::uint32_t kSocketTimedOut = 10060;

constexpr std::size_t kPayloadBytes = 32;
constexpr std::uint8_t kPingTtl = 10;
constexpr std::uint32_t kPingTimeoutMs = 5000;
// Larger than the longest IPv4 datagram, 65535 bytes, so a receive is not cut short.
constexpr int kReceiveBufferBytes = 65540;
// Matching datagrams the test must receive before it ends; other traffic does not count towards
// them.
constexpr int kLoopbackPackets = 2;
constexpr std::uint8_t kLoopbackProtocol = 0;
constexpr char kArpMacText[] = "00-aa-bb-cc-dd-ee";

// Copies bytes instead of casting the pointer, because a field in a packet may be unaligned. The
// machine's byte order is kept: on a little-endian host 0x1234 is stored as 34 12.
void store16(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, sizeof value); }
std::uint16_t load16(const std::uint8_t* at) {
    std::uint16_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Every error message of the tests goes to the console after "ERROR: ".
__attribute__((format(printf, 1, 2))) void ping_error(const char* format, ...) {
    std::printf("ERROR: ");
    std::va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
}

// The network-order address of a text the test accepts as dotted IPv4 (its decimal parts).
std::optional<std::uint32_t> dotted_address(const std::string& text) {
    const auto parts = ipv4_parts(text);
    if (!parts) return std::nullopt;
    std::uint32_t address = 0;
    std::memcpy(&address, parts->data(), sizeof address);
    return address;
}

// Dotted text as the test reads it, else the first address a look-up finds.
std::optional<std::uint32_t> resolve_address(const std::string& text) {
    // Dotted text is settled here, so it costs no name look-up.
    if (const auto address = dotted_address(text)) return address;
    std::vector<plat::net::SocketAddressIn> found;
    if (plat::net::getAddrInfo(text, found) != 0 || found.empty()) return std::nullopt;
    return found.front().address;
}

plat::ModuleHandle load_system_library(const char* name) {
    // The full path keeps the loader from picking up a library of the same name elsewhere on its
    // search path.
    return plat::loadLibrary(plat::joinPath(plat::systemDirectory(), name));
}

template <class Function>
bool take(plat::ModuleHandle library, const char* name, Function& function) {
    // The pointer is overwritten even when the name is not found, so a failed series of calls can
    // leave some pointers set. The constructor clears them through release().
    function = reinterpret_cast<Function>(plat::getProcAddress(library, name));
    return function != nullptr;
}

// Closes the socket on every way out, leaving the thread's last error as it was.
struct SocketCloser {
    plat::net::Socket socket;
    ~SocketCloser() {
        const std::uint32_t error = plat::getLastError();
        plat::net::closeSocket(socket);
        plat::setLastError(error);
    }
};

// Removes the static ARP entry on every way out.
struct ArpEntryRemover {
    std::uint32_t interfaceIndex;
    // A reference, not a copy: the string must outlive this guard. In loopbackTest it is declared
    // before the guard and so is destroyed after it.
    const std::string& destination;
    ~ArpEntryRemover() { delete_loopback_arp_entry(interfaceIndex, destination); }
};

// Whether a datagram the receive-all socket got is the test's own: protocol 0, from the source
// to the destination. Anything else on the interface is not counted.
bool is_loopback_datagram(const std::uint8_t* packet, std::size_t length, std::uint32_t source,
                          std::uint32_t destination) {
    // The length is tested first so that the header fields below lie inside the packet. Byte 9 is
    // the IPv4 protocol, bytes 12 to 15 the source and 16 to 19 the destination.
    if (length < kIpv4HeaderBytes || packet[9] != kLoopbackProtocol) return false;
    // Both sides are in network order, so the raw bytes compare without conversion.
    return std::memcmp(packet + 12, &source, 4) == 0 && std::memcmp(packet + 16, &destination, 4) == 0;
}

}  // namespace

// Leaves either a library with all three functions or a null handle with none. PingUsingICMP
// relies on this: it tests the handle and then calls the pointers unchecked.
CPing::CPing() {
    m_hIcmpLibrary = load_system_library("Iphlpapi.dll");
    if (m_hIcmpLibrary && !(take(m_hIcmpLibrary, "IcmpCreateFile", m_pIcmpCreateFile) &&
                            take(m_hIcmpLibrary, "IcmpSendEcho", m_pIcmpSendEcho) &&
                            take(m_hIcmpLibrary, "IcmpCloseHandle", m_pIcmpCloseHandle))) {
        ping_error("CPing::CPing, Could not find the required functions in the Iphlpapi dll, will try ICMP.dll\n");
        // Sets the handle back to null, which is what lets the code below go on to the second
        // library.
        release();
    }
    if (m_hIcmpLibrary) return;
    ping_error("CPing::CPing, Falling back to trying ICMP DLL\n");
    m_hIcmpLibrary = load_system_library("ICMP.DLL");
    if (!m_hIcmpLibrary) {
        ping_error("CPing::CPing, Could not load up the ICMP dll\n");
        return;
    }
    if (!(take(m_hIcmpLibrary, "IcmpCreateFile", m_pIcmpCreateFile) &&
          take(m_hIcmpLibrary, "IcmpSendEcho", m_pIcmpSendEcho) &&
          take(m_hIcmpLibrary, "IcmpCloseHandle", m_pIcmpCloseHandle))) {
        ping_error("CPing::CPing, Could not find the required functions in the ICMP.dll\n");
        release();
    }
}

CPing::~CPing() { release(); }

void CPing::release() {
    if (m_hIcmpLibrary) plat::freeLibrary(m_hIcmpLibrary);
    // Function pointers into a freed library would lead to unmapped code, so they are cleared with
    // the handle. The null handle also makes a repeated call free nothing.
    m_hIcmpLibrary = nullptr;
    m_pIcmpCreateFile = nullptr;
    m_pIcmpSendEcho = nullptr;
    m_pIcmpCloseHandle = nullptr;
}

// `info` is written only on success; on failure the caller's values stay as they were.
bool CPing::PingUsingICMP(const std::string& address, PingReplyInfo& info) {
    if (!m_hIcmpLibrary) {
        ping_error("CPing::PingUsingICMP, ICMP dll is not available\n");
        plat::setLastError(kCallNotImplemented);
        return false;
    }
    const auto destination = resolve_address(address);
    if (!destination) {
        ping_error("CPing::PingUsingICMP, Could not resolve the host name %s\n", address.c_str());
        return false;
    }
    const plat::net::IcmpHandle handle = m_pIcmpCreateFile();
    if (handle == plat::net::kInvalidIcmpHandle) {
        ping_error("CPing::PingUsingICMP, Could not get a valid ICMP handle\n");
        return false;
    }
    // One reply record and the data it carries back.
    const std::uint32_t replySize = sizeof(plat::net::IcmpEchoReply) + kPayloadBytes;
    std::unique_ptr<std::uint8_t[]> request(new (std::nothrow) std::uint8_t[kPayloadBytes]);
    // The reply buffer is tried only once the request buffer exists, so a null `request` tells the
    // message below which allocation failed. The nothrow form gives null instead of an exception,
    // so the ICMP handle can still be closed.
    std::unique_ptr<std::uint8_t[]> reply(request ? new (std::nothrow) std::uint8_t[replySize] : nullptr);
    if (!request || !reply) {
        ping_error(request ? "CPing::PingUsingICMP, Failed to allocate reply buffer\n"
                           : "CPing::PingUsingICMP, Failed to allocate send buffer\n");
        plat::setLastError(kOutOfMemory);
        m_pIcmpCloseHandle(handle);
        return false;
    }
    std::fill_n(request.get(), kPayloadBytes, kPingPayloadByte);
    // Without a reply the record copied out below then reads as zeros and not as stray memory.
    std::fill_n(reply.get(), replySize, 0);
    plat::net::IpOptionInformation options;
    options.ttl = kPingTtl;
    const std::uint32_t replies = m_pIcmpSendEcho(handle, *destination, request.get(), kPayloadBytes, &options,
                                                  reply.get(), replySize, kPingTimeoutMs);
    // Copies the record only. Its data pointer still leads to the echoed bytes in the reply
    // buffer, which therefore has to live until they are checked.
    plat::net::IcmpEchoReply first;
    std::memcpy(&first, reply.get(), sizeof first);
    bool passed = false;
    // With any other count the ping fails and the last error stays as the send call left it.
    if (replies == 1) {
        const auto* data = static_cast<const std::uint8_t*>(first.data);
        // Caps the check at the 32 bytes sent, whatever size the record claims. With no data the
        // check is skipped and the status decides: size 0 with status 11013 makes 11013 the last
        // error.
        const std::size_t shown = std::min<std::size_t>(first.dataSize, kPayloadBytes);
        if (shown && !std::all_of(data, data + shown, [](std::uint8_t b) { return b == kPingPayloadByte; })) {
            ping_error("CPing::PingUsingICMP, Could not get a valid ICMP response\n");
            plat::setLastError(kUnexpectedNetworkError);
        } else if (first.status != 0) {
            plat::setLastError(first.status);
        } else {
            passed = true;
        }
    }
    // Closing the handle may change the last error, so the reason for the result is saved across
    // it.
    const std::uint32_t error = plat::getLastError();
    m_pIcmpCloseHandle(handle);
    plat::setLastError(error);
    if (passed) info = {first.address, first.roundTripTime, first.status};
    return passed;
}

// The order of steps matters: ARP entry, socket, bind, receive-all mode, and only then the send,
// so that the socket is already listening when the datagram comes back.
bool CPing::loopbackTest(const std::string& source, std::uint32_t interfaceIndex) {
    const auto destinationText = get_loopback_dest_ip(source);
    if (!destinationText) return false;
    // No host answers ARP requests for the made-up neighbour, so its entry must stand before the
    // send. If it can't be added, that is only traced and the test goes on.
    add_loopback_arp_entry(interfaceIndex, *destinationText);
    // Declared before the socket's guard and so destroyed after it: the socket closes first, then
    // the entry goes.
    const ArpEntryRemover remover{interfaceIndex, *destinationText};
    if (plat::queryPerformanceFrequency() == 0) {
        ping_error("CPing::loopbackTest, Failed to get the high performance counter frequency\n");
        return false;
    }
    const auto destination = resolve_address(*destinationText);
    // The source is read as dotted text only, so a host name fails here before a socket is opened.
    const auto sourceAddress = dotted_address(source);
    if (!destination || !sourceAddress) {
        ping_trace(": CPing::loopbackTest, Could not resolve the host name %s\n\n", destinationText->c_str());
        return false;
    }
    // Windows gives raw sockets only to processes with administrator rights; without them the test
    // ends here.
    const plat::net::Socket socket = plat::net::socket(plat::net::kAfInet, plat::net::kSockRaw, kLoopbackProtocol);
    if (socket == plat::net::kInvalidSocket) {
        ping_trace(": CPing::loopbackTest, Failed to create a raw socket\n\n");
        return false;
    }
    ping_trace(": CPing::loopbackTest, created a raw socket\n\n");
    const SocketCloser closer{socket};
    // Must come before the receive-all request, which Windows accepts only on a socket bound to a
    // local address.
    if (!source.empty() && !BindToAddress(socket, source)) {
        ping_trace(": CPing::PingUsingWinsock, Failed to bind to specified address %s\n\n", source.c_str());
        return false;
    }
    const std::uint32_t on = 1;
    std::uint32_t returned = 0;
    // Normally the host drops datagrams addressed to someone else. Receive-all mode hands them
    // over, and the returning datagram is addressed to the neighbour, not to this host.
    if (plat::net::wsaIoctl(socket, plat::net::kSioRcvall, &on, sizeof on, nullptr, 0, returned) != 0) {
        ping_trace(": WSAIotcl failed with error code %d\n\n", static_cast<int>(plat::getLastError()));
        return false;
    }
    ping_trace(": WSAIotcl is OK!\n\n");

    std::vector<std::uint8_t> payload(kPayloadBytes, kPingPayloadByte);
    std::vector<std::uint8_t> received(kReceiveBufferBytes);
    const plat::net::SocketAddressIn to{plat::net::kAfInet, 0, *destination};
    // The system puts the IPv4 header in front, so 32 payload bytes travel as a 52-byte datagram.
    // Port 0 has no meaning for a raw socket.
    const int sent = plat::net::sendTo(socket, payload.data(), static_cast<int>(payload.size()), to);
    if (sent == plat::net::kSocketError) {
        ping_trace(": CPing::loopbackTest, Failed to send IP packet, error= %d\n\n",
                   static_cast<int>(plat::getLastError()));
        return false;
    }

    // Holds the latest comparison, so the last counted datagram decides the result.
    bool same = false;
    for (int packet = 0; packet < kLoopbackPackets;) {
        int readable = 0;
        if (!wait_socket_readable(readable, socket)) {
            ping_trace(": CPing::loopbackTest, failed to check readibility of socket\n\n");
            return false;
        }
        if (!readable) {
            ping_trace(": CPing::loopbackTest, A timeout occured while waiting for recv\n\n");
            // A select that times out is not an error and sets no code, so the time-out is
            // recorded by hand.
            plat::setLastError(kSocketTimedOut);
            return false;
        }
        std::fill(received.begin(), received.end(), 0);
        const int length = plat::net::recvFrom(socket, received.data(), kReceiveBufferBytes, nullptr);
        if (length == plat::net::kSocketError) {
            ping_trace(": CPing::loopbackTest, Failed to read from socket, %d\n\n",
                       static_cast<int>(plat::getLastError()));
            return false;
        }
        // Skips the increment at the end of the body, which is why the loop header has none.
        if (!is_loopback_datagram(received.data(), static_cast<std::size_t>(length), *sourceAddress, *destination)) {
            continue;
        }
        // The received packet still carries its IPv4 header, while the sent bytes do not;
        // ComparePayload steps over it.
        same = ComparePayload(received.data(), static_cast<std::size_t>(length), payload.data(),
                              static_cast<std::size_t>(sent));
        ping_trace(": CPing::loopbackTest, Decode LoopBack response, bSuccess= %d, j=%d\n\n", same ? 1 : 0, length);
        ++packet;
    }
    return same;
}

bool CPing::BindToAddress(plat::net::Socket socket, const std::string& address) {
    plat::net::SocketAddressIn local;
    if (!address.empty()) {
        std::uint32_t numeric = 0;
        // A result of 1 means valid dotted text. Anything else goes to the name look-up.
        if (plat::net::inetPton(plat::net::kAfInet, address, &numeric) == 1) {
            local.address = numeric;
        } else {
            std::vector<plat::net::SocketAddressIn> found;
            if (plat::net::getAddrInfo(address, found) != 0 || found.empty()) return false;
            local.address = found.front().address;
        }
    }
    return plat::net::bind(socket, local) == 0;
}

bool CPing::CheckIcmpReply(const std::uint8_t* packet, std::size_t length, std::uint16_t sequence, int& mismatch) {
    // Set before the first check, so that each early return below reports a packet that is not
    // ours.
    mismatch = 1;
    // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes, so at
    // least 32 bytes are needed in all.
    const std::size_t header = length > 0 ? static_cast<std::size_t>(packet[0] & 0x0F) * 4 : 0;
    if (length == 0 || length < header + kEchoHeaderBytes) {
        ping_trace(": CPing::DecodeResponse, Received too few bytes in ICMP response packet\n\n");
        plat::setLastError(kUnexpectedNetworkError);
        return false;
    }
    const std::uint16_t identifier = load16(packet + header + 4);
    // The identifier field has 16 bits, so the process ID is cut to match: 70000 is compared as
    // 4464.
    if (identifier != static_cast<std::uint16_t>(plat::getCurrentProcessId())) {
        ping_trace(": CPing::DecodeResponse, Received an ICMP response packet for some other process: ID:%d\n\n",
                   identifier);
        return false;
    }
    if (load16(packet + header + 6) != sequence) return false;
    // Cleared before the type is checked, so a caller can tell a foreign packet (1) from one with
    // our identifier and sequence but the wrong type (0).
    mismatch = 0;
    if (packet[header] != kEchoReply) {
        ping_trace(": CPing::DecodeResponse, Non-echo reply type field in ICMP reponse packet, Value:%d\n\n",
                   packet[header]);
        plat::setLastError(kUnexpectedNetworkError);
        return false;
    }
    return true;
}

std::uint16_t CPing::FillIcmpEcho(std::uint8_t* packet, std::size_t size, std::uint16_t sequence,
                                  std::uint16_t identifier) {
    // A smaller buffer is left untouched, since the fixed fields would run past its end.
    if (size < kEchoHeaderBytes) return 0;
    packet[0] = kEchoRequest;
    packet[1] = 0;
    // The checksum covers its own field, which has to be zero while the sum is taken.
    store16(packet + 2, 0);
    store16(packet + 4, identifier);
    store16(packet + 6, sequence);
    const std::uint32_t ticks = plat::getTickCount();
    std::memcpy(packet + 8, &ticks, sizeof ticks);
    std::fill(packet + kEchoHeaderBytes, packet + size, kPingPayloadByte);
    // Taken last, because a byte changed afterwards would make the checksum wrong.
    const std::uint16_t checksum = IcmpChecksum(packet, size);
    // Stored in the same byte order in which the words were summed, so no swap is needed.
    store16(packet + 2, checksum);
    return checksum;
}

bool CPing::ComparePayload(const std::uint8_t* packet, std::size_t length, const std::uint8_t* expected,
                           std::size_t count) {
    const std::size_t header = length > 0 ? static_cast<std::size_t>(packet[0] & 0x0F) * 4 : 0;
    // Extra bytes behind the expected ones are allowed: with a 20-byte header and 32 bytes
    // expected, 52 or more pass. The test also keeps the comparison below inside the packet.
    if (length == 0 || length < header + count) {
        ping_trace(": CPing::DecodeResponse, Received too few bytes.\n\n");
        plat::setLastError(kUnexpectedNetworkError);
        return false;
    }
    const auto differs = std::mismatch(expected, expected + count, packet + header).first;
    if (differs == expected + count) return true;
    // The traced number is the offset of the first differing byte within the payload.
    ping_trace(": Receive buffer is not the same as send buffer,i= %d\n\n", static_cast<int>(differs - expected));
    return false;
}

// Bytes 08 00 00 01 make the words 0x0008 and 0x0100, sum 0x0108, result 0xFEF7.
std::uint16_t CPing::IcmpChecksum(const std::uint8_t* bytes, std::size_t length) {
    std::uint32_t sum = 0;
    std::size_t i = 0;
    // Written as i + 1 < length because length - 1 would wrap around for an empty buffer, which
    // instead yields 0xFFFF.
    for (; i + 1 < length; i += 2) sum += static_cast<std::uint32_t>(bytes[i] | bytes[i + 1] << 8);
    if (i < length) sum += bytes[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    // The first fold can carry again: 0x1FFFF becomes 0x10000, and this step brings the low half
    // to 1. The cast below drops what is left above 16 bits.
    sum += sum >> 16;
    return static_cast<std::uint16_t>(~sum);
}

void CPing::FillPayload(std::uint8_t* packet, std::size_t size) {
    // For 20 bytes or fewer the start would not lie before the end, so nothing is written.
    if (size > kIpv4HeaderBytes) std::fill(packet + kIpv4HeaderBytes, packet + size, kPingPayloadByte);
}

// Group i starts at character 3 * i: for i = 2 that is offset 6, "bb", giving 0xBB.
int get_loopback_arp_mac(std::uint8_t mac[6]) {
    // The text's six groups of two hexadecimal digits.
    for (int i = 0; i < 6; ++i) mac[i] = static_cast<std::uint8_t>(std::strtoul(std::string(kArpMacText + 3 * i, 2).c_str(), nullptr, 16));
    return 0;
}

std::uint32_t get_ip_addr_table(plat::net::IpAddrTable*& table) {
    table = nullptr;
    std::uint32_t size = 0;
    // Called without a buffer to learn the size; "insufficient buffer" is the expected answer. A
    // result of 0 here leaves the table null, so callers must test the pointer as well as the
    // result.
    std::uint32_t result = plat::net::getIpAddrTable(nullptr, size, false);
    if (result == 0) ping_trace(": No error\n\n");
    if (result != plat::err::kInsufficientBuffer) return result;
    table = static_cast<plat::net::IpAddrTable*>(std::malloc(size));
    if (!table) return plat::err::kNotEnoughMemory;
    // If this call fails, the table is still allocated and still the caller's to free.
    return plat::net::getIpAddrTable(table, size, false);
}

namespace {

// The row of the loopback entry: the given interface, else the first of the address table.
std::optional<plat::net::IpNetRow> loopback_arp_row(std::uint32_t interfaceIndex, const std::string& destination) {
    std::uint32_t address = 0;
    if (destination.empty()) {
        ping_trace(": IpArp: Bad Argument\n\n");
        return std::nullopt;
    }
    if (plat::net::inetPton(plat::net::kAfInet, destination, &address) != 1) {
        ping_trace(": IpArp: Bad Argument %s\n\n", destination.c_str());
        return std::nullopt;
    }
    // Adding and deleting both build their row here, so that the removal names the same interface
    // and address as the entry added.
    plat::net::IpNetRow row;
    row.index = interfaceIndex;
    if (row.index == 0) {
        plat::net::IpAddrTable* table = nullptr;
        const bool found = get_ip_addr_table(table) == 0 && table && table->numEntries > 0;
        if (found) row.index = table->table[0].index;
        // The index has been copied out by now, and freeing a null table does nothing, so one call
        // serves both outcomes.
        std::free(table);
        if (!found) {
            ping_trace(": IpArp: Couldn't find a interface number to add your arp entry\n\n");
            return std::nullopt;
        }
    }
    row.physicalAddressLength = 6;
    get_loopback_arp_mac(row.physicalAddress);
    row.address = address;
    // A static entry does not age out, so it holds until it is deleted.
    row.type = plat::net::kIpNetTypeStatic;
    return row;
}

}  // namespace

// Has no result: a refused entry, for example for lack of administrator rights, shows in the trace
// alone.
void add_loopback_arp_entry(std::uint32_t interfaceIndex, const std::string& destination) {
    const auto row = loopback_arp_row(interfaceIndex, destination);
    if (!row) return;
    const std::uint32_t status = plat::net::createIpNetEntry(*row);
    ping_trace(status == 0 ? ": IpArp: added (%s, %s), dwStatus = %d.\n\n"
                           : ": IpArp: couldn't add (%s, %s), dwStatus = %d.\n\n",
               destination.c_str(), kArpMacText, static_cast<int>(status));
}

void delete_loopback_arp_entry(std::uint32_t interfaceIndex, const std::string& destination) {
    const auto row = loopback_arp_row(interfaceIndex, destination);
    if (!row) return;
    if (const std::uint32_t status = plat::net::deleteIpNetEntry(*row); status != 0) {
        ping_trace(": IpArp: couldn't delete (%s), dwStatus = %lu.\n\n", destination.c_str(),
                   static_cast<unsigned long>(status));
    }
}

int wait_socket_readable(int& readable, plat::net::Socket socket) {
    std::vector<plat::net::Socket> set{socket};
    const plat::net::TimeVal timeout{1, 0};
    const int ready = plat::net::select(set, &timeout);
    // On a socket error `readable` keeps the caller's value, so the return value has to be tested
    // first.
    if (ready == plat::net::kSocketError) return 0;
    readable = ready > 0 ? 1 : 0;
    return 1;
}
