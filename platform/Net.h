#pragma once
// The host's IP stand-in: the small part of the system's IPv4 networking the ping test calls
// (sockets, the IP helper functions, the ICMP echo functions), running over NDIS's protocol edge
// on the machine's network adapters.
//
// At the first call it binds to every Ethernet adapter NDIS has: interface index 1, 2, ... in the
// order the adapters were added, the adapter's current MAC address and its device's description,
// and the address the machine gives it (`ip` of its [pcie ...] section; none otherwise). It sets
// the packet filter to directed and broadcast frames, promiscuous while a receive-all socket is
// open on the interface. It sends nothing unasked: frames go out only for a call (a send, an echo,
// an ARP resolution for one) or to answer an ARP request for its address.
//
// What arrives is read whenever a call is made or waits: received frames wait at the binding until
// then (there is no thread of its own). Waits run on the machine's virtual clock.
//
// ARP: dynamic entries live 30 s; a resolution sends up to 3 requests 1 s apart and the first reply
// ends it; a failed one is not remembered. IPv4: no options, no fragments, no forwarding; routes are
// the interfaces' own prefixes only (longest prefix, then lowest index). Header checksums are
// checked on receipt.
//
// Addresses in the interfaces below are in network byte order, as the system gives them: the
// bytes of 192.0.2.1 in memory are C0 00 02 01.
//
// Fault injection names: each call's platform name ("WSAStartup", "WSACleanup", "socket", "bind",
// "WSAIoctl", "sendto", "recvfrom", "select", "closesocket", "inet_pton", "getaddrinfo",
// "getnameinfo", "GetAdaptersAddresses", "GetIpAddrTable", "CreateIpNetEntry", "DeleteIpNetEntry",
// "IcmpCreateFile", "IcmpSendEcho", "IcmpCloseHandle"). A socket call failing by injection returns
// its error value with the injected error as the last error; an IP helper call returns the
// injected error.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plat::net {

// ---- sockets

using Socket = std::uintptr_t;
constexpr Socket kInvalidSocket = ~Socket{0};
constexpr int kSocketError = -1;

constexpr int kAfInet = 2;
constexpr int kSockRaw = 3;
constexpr int kIpProtoIp = 0;
constexpr int kIpProtoIcmp = 1;

constexpr std::uint32_t kSioRcvall = 0x98000001;

// The socket errors the program tells apart (the thread's last error after a failed call).
namespace wsa {
constexpr std::uint32_t kAccessDenied = 10013;        // WSAEACCES: raw sockets need an administrator
constexpr std::uint32_t kFault = 10014;               // WSAEFAULT: a buffer too small
constexpr std::uint32_t kInvalidArgument = 10022;     // WSAEINVAL
constexpr std::uint32_t kNotSocket = 10038;           // WSAENOTSOCK
constexpr std::uint32_t kMessageSize = 10040;         // WSAEMSGSIZE: a datagram cut to the buffer
constexpr std::uint32_t kProtocolNotSupported = 10043;
constexpr std::uint32_t kFamilyNotSupported = 10047;  // WSAEAFNOSUPPORT
constexpr std::uint32_t kAddressNotAvailable = 10049; // WSAEADDRNOTAVAIL
constexpr std::uint32_t kNetworkUnreachable = 10051;  // WSAENETUNREACH
constexpr std::uint32_t kTimedOut = 10060;            // WSAETIMEDOUT
constexpr std::uint32_t kVersionNotSupported = 10092; // WSAVERNOTSUPPORTED
constexpr std::uint32_t kNotInitialised = 10093;      // WSANOTINITIALISED
constexpr std::uint32_t kHostNotFound = 11001;        // WSAHOST_NOT_FOUND
}  // namespace wsa

struct SocketAddressIn {
    std::uint16_t family = kAfInet;
    std::uint16_t port = 0;     // network byte order
    std::uint32_t address = 0;  // network byte order; 0: any
};

// 0, or the error (10092 for a version other than 2.2). Each successful start-up needs its
// clean-up; the last clean-up closes the sockets left open.
int wsaStartup(std::uint16_t version);
int wsaCleanup();

// Raw IPv4 sockets only: kInvalidSocket with 10047 for another family, 10043 for another type,
// 10013 for a caller without administrator rights, 10093 before start-up.
Socket socket(int family, int type, int protocol);
// To an interface's address (else 10049) or any (0).
int bind(Socket socket, const SocketAddressIn& address);
// SIO_RCVALL with a u32 value (1 on, 0 off), on a socket bound to an interface's address (else
// 10022): the socket then gets every IPv4 datagram sent (as handed to the adapter) or received on
// that interface, its header included.
int wsaIoctl(Socket socket, std::uint32_t code, const void* in, std::uint32_t inSize, void* out,
             std::uint32_t outSize, std::uint32_t& returned);
// One datagram to `to`, its IPv4 header built here: the number of bytes sent, or kSocketError
// (10051 no route). It waits behind an ARP resolution; a failed resolution drops the datagram.
int sendTo(Socket socket, const void* data, int length, const SocketAddressIn& to);
// The next datagram waiting (header included), cut to `length` (then 10040); waits for one.
int recvFrom(Socket socket, void* buffer, int length, SocketAddressIn* from);
int closeSocket(Socket socket);

// The readable ones of `readable` (kept in it): their number, 0 after the time-out, kSocketError.
// No time-out: wait until one is.
struct TimeVal {
    std::int32_t seconds = 0;
    std::int32_t microseconds = 0;
};
int select(std::vector<Socket>& readable, const TimeVal* timeout);

// Dotted text to a network-order address: 1, 0 for text that is not one, -1 (10047) for another
// family.
int inetPton(int family, const std::string& text, void* address);
// Name look-up: dotted text only (0 with its address), else 11001.
int getAddrInfo(const std::string& name, std::vector<SocketAddressIn>& results);
// The numeric host text of the address into `host` (at most `hostSize` bytes with its end): 0, or
// 10014 when it does not fit.
int getNameInfoNumeric(const SocketAddressIn& address, char* host, std::uint32_t hostSize);

// ---- IP helper

constexpr std::uint32_t kGaaFlagSkipAnycast = 0x0002;
constexpr std::uint32_t kGaaFlagSkipMulticast = 0x0004;

struct IpAdapterUnicastAddress {
    IpAdapterUnicastAddress* next = nullptr;
    SocketAddressIn address;
    std::uint8_t prefixLength = 0;
};

struct IpAdapterAddresses {
    IpAdapterAddresses* next = nullptr;
    std::uint32_t ifIndex = 0;
    const char* adapterName = nullptr;      // the device's instance ID, ends with a 0
    const char16_t* description = nullptr;  // UTF-16, ends with a 0
    const char16_t* friendlyName = nullptr; // "Ethernet", "Ethernet 2", ... by interface index
    IpAdapterUnicastAddress* firstUnicastAddress = nullptr;
    std::uint8_t physicalAddress[8] = {};
    std::uint32_t physicalAddressLength = 0;
};

// The interfaces of `family` (kAfInet) as records laid in the caller's buffer of `size` bytes:
// 0; 111 with the size needed in `size`; 232 (no data) when there is no interface.
std::uint32_t getAdaptersAddresses(std::uint32_t family, std::uint32_t flags, IpAdapterAddresses* buffer,
                                   std::uint32_t& size);

struct IpAddrRow {
    std::uint32_t address = 0;
    std::uint32_t index = 0;
    std::uint32_t mask = 0;
    std::uint32_t broadcastAddress = 1;
    std::uint32_t reassemblySize = 65535;
    std::uint16_t unused = 0;
    std::uint16_t type = 1;  // primary
};
struct IpAddrTable {
    std::uint32_t numEntries = 0;
    IpAddrRow table[1];  // numEntries rows
};
// One row for each interface with an address: 0; 122 with the size needed.
std::uint32_t getIpAddrTable(IpAddrTable* table, std::uint32_t& size, bool sorted);

constexpr std::uint32_t kIpNetTypeDynamic = 3;
constexpr std::uint32_t kIpNetTypeStatic = 4;
struct IpNetRow {
    std::uint32_t index = 0;
    std::uint32_t physicalAddressLength = 0;
    std::uint8_t physicalAddress[8] = {};
    std::uint32_t address = 0;
    std::uint32_t type = 0;
};
// 0; 5 without administrator rights; 87 for an unknown interface or a bad row.
std::uint32_t createIpNetEntry(const IpNetRow& row);
// 0; 1168 (not found) when there is no such entry.
std::uint32_t deleteIpNetEntry(const IpNetRow& row);

// ---- ICMP echo, the functions of the system's ICMP libraries (platform/Library.h)

using IcmpHandle = void*;
inline IcmpHandle const kInvalidIcmpHandle = reinterpret_cast<IcmpHandle>(~std::uintptr_t{0});

struct IpOptionInformation {
    std::uint8_t ttl = 0;
    std::uint8_t tos = 0;
    std::uint8_t flags = 0;
    std::uint8_t optionsSize = 0;
    std::uint8_t* optionsData = nullptr;
};

struct IcmpEchoReply {
    std::uint32_t address = 0;
    std::uint32_t status = 0;
    std::uint32_t roundTripTime = 0;  // ms
    std::uint16_t dataSize = 0;
    std::uint16_t reserved = 0;
    void* data = nullptr;
    IpOptionInformation options;
};

// Reply statuses and last errors.
namespace ip_status {
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kBufferTooSmall = 11001;
constexpr std::uint32_t kDestinationNetUnreachable = 11002;
constexpr std::uint32_t kDestinationHostUnreachable = 11003;
constexpr std::uint32_t kDestinationProtocolUnreachable = 11004;
constexpr std::uint32_t kDestinationPortUnreachable = 11005;
constexpr std::uint32_t kRequestTimedOut = 11010;
constexpr std::uint32_t kGeneralFailure = 11050;
}  // namespace ip_status

using IcmpCreateFileFunction = IcmpHandle (*)();
// One echo request to `destination`: the number of reply records in `reply` (1), or 0 with the
// last error: 11010 no reply within `timeoutMs`, 11050 no route, 11001 a buffer below one record
// plus the data, 87 a bad handle. A neighbour that does not resolve gives one record of status
// 11003 without data.
using IcmpSendEchoFunction = std::uint32_t (*)(IcmpHandle handle, std::uint32_t destination, const void* data,
                                               std::uint16_t size, const IpOptionInformation* options,
                                               void* reply, std::uint32_t replySize, std::uint32_t timeoutMs);
using IcmpCloseHandleFunction = bool (*)(IcmpHandle handle);

IcmpHandle icmpCreateFile();
std::uint32_t icmpSendEcho(IcmpHandle handle, std::uint32_t destination, const void* data, std::uint16_t size,
                           const IpOptionInformation* options, void* reply, std::uint32_t replySize,
                           std::uint32_t timeoutMs);
bool icmpCloseHandle(IcmpHandle handle);

// ---- for tests

struct ArpEntryView {
    std::uint32_t ifIndex = 0;
    std::array<std::uint8_t, 4> address{};
    std::array<std::uint8_t, 6> mac{};
    bool isStatic = false;
};
std::vector<ArpEntryView> arpEntries();
int openSockets();
int openIcmpHandles();

// Forgets every binding, socket, handle and entry: a new machine. Tests call it before their
// machine goes.
void resetIpStack();

// Where an interface's address comes from; by default the machine's description of the adapter's
// device. `adapterDescription` is the device's description; the answer is "A.B.C.D/N" or nothing.
using AddressSource = std::function<std::optional<std::string>(const std::string& adapterDescription)>;
void setAddressSource(AddressSource source);

}  // namespace plat::net
