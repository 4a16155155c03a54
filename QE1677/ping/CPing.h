#pragma once
// The ICMP packets of the ping test built and checked by hand: the echo request, its checksum,
// and the payload that must come back.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Library.h"
#include "platform/Net.h"

// What a successful ping learned of the reply.
struct PingReplyInfo {
    std::uint32_t address;      // the replying address, in network byte order
    std::uint32_t roundTripMs;
    std::uint32_t status;       // 0
};

// The echo data: 0x45 in every byte.
inline constexpr std::uint8_t kPingPayloadByte = 0x45;
// The IPv4 header a received packet starts with, when the host hands it over whole.
inline constexpr std::size_t kIpv4HeaderBytes = 20;

// The ICMP echo functions of the system's ICMP library, and the two tests of the network path:
// a ping through them, and the external loopback test over a raw socket.
class CPing {
public:
    // Takes the three functions from "Iphlpapi.dll", else from "ICMP.DLL", both loaded from the
    // system folder; none when neither library offers them.
    CPing();
    // Releases the library.
    virtual ~CPing();
    CPing(const CPing&) = delete;
    CPing& operator=(const CPing&) = delete;

    // One echo request of 32 bytes of 0x45 to the dotted address (TTL 10, 5000 ms): true with
    // `info` filled when the one reply came back whole with status 0; otherwise false with the
    // thread's last error saying why.
    bool PingUsingICMP(const std::string& address, PingReplyInfo& info);
    // One raw datagram of protocol 0 with 32 bytes of 0x45 from the source's interface to a
    // made-up neighbour on it, fixed by a static ARP entry: true when it came back through the
    // loopback plug.
    bool loopbackTest(const std::string& source, std::uint32_t interfaceIndex);
    bool hasIcmpLibrary() const { return m_hIcmpLibrary != nullptr; }

    // Binds the socket to the address (dotted text, else the first address of a look-up; no text:
    // any address): false when the bind fails, or the text names no address.
    virtual bool BindToAddress(plat::net::Socket socket, const std::string& address);

    // An echo request of `size` bytes (at least 12): type 8, code 0, the checksum, the
    // identifier and sequence, the millisecond tick count, then 0x45 bytes. Multi-byte fields are
    // stored in the machine's order. Returns the checksum it stored.
    virtual std::uint16_t FillIcmpEcho(std::uint8_t* packet, std::size_t size, std::uint16_t sequence,
                                       std::uint16_t identifier);
    // Whether the packet (an IPv4 header, then ICMP) is the echo reply of this process to
    // `sequence`. `mismatch` stays 1 unless identifier and sequence are this process's; a packet
    // too short or of another type sets the thread's last error to 59.
    virtual bool CheckIcmpReply(const std::uint8_t* packet, std::size_t length, std::uint16_t sequence,
                                int& mismatch);
    // Whether the `count` bytes behind the packet's IPv4 header (its length from the low four bits
    // of byte 0) are `expected`. A packet too short for them sets the thread's last error to 59.
    virtual bool ComparePayload(const std::uint8_t* packet, std::size_t length, const std::uint8_t* expected,
                                std::size_t count);
    // The Internet checksum: 16-bit words in memory order, a trailing odd byte as its value, the
    // carries folded in, complemented.
    virtual std::uint16_t IcmpChecksum(const std::uint8_t* bytes, std::size_t length);
    // Bytes 20 to size - 1 (behind a 20-byte IPv4 header) set to 0x45.
    virtual void FillPayload(std::uint8_t* packet, std::size_t size);

private:
    void release();

    plat::ModuleHandle m_hIcmpLibrary = nullptr;
    plat::net::IcmpCreateFileFunction m_pIcmpCreateFile = nullptr;
    plat::net::IcmpSendEchoFunction m_pIcmpSendEcho = nullptr;
    plat::net::IcmpCloseHandleFunction m_pIcmpCloseHandle = nullptr;
};

// The made-up neighbour's hardware address of the loopback test, 00-AA-BB-CC-DD-EE. Returns 0.
int get_loopback_arp_mac(std::uint8_t mac[6]);

// The IPv4 address table of the system, unsorted, in `table` (the caller frees it with
// std::free): the platform's answer, 0 on success.
std::uint32_t get_ip_addr_table(plat::net::IpAddrTable*& table);
// The static ARP entry of the loopback test for the dotted destination on the interface (0: the
// interface of the first row of the address table), and its removal. Nothing for a text that is
// not an address.
void add_loopback_arp_entry(std::uint32_t interfaceIndex, const std::string& destination);
void delete_loopback_arp_entry(std::uint32_t interfaceIndex, const std::string& destination);
// 1 when the wait worked (`readable` 1 when the socket became readable within 1 second, 0 after
// the time-out), 0 on a socket error.
int wait_socket_readable(int& readable, plat::net::Socket socket);
