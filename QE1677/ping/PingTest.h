#pragma once
// The network test of a PCIe adapter: wait for its link and its IPv4 address, then ping an
// address or run the external loopback test.

#include <cstdint>
#include <string>

// The interface index and IPv4 address text of the network adapter of the family (its
// description holds "QE16") whose physical address is `mac` ("00:80:0F:16:07:01"; empty: the first
// such adapter). The result is the last of its addresses converted; false when there is no such
// adapter, or it has no address.
bool get_adapter_ip(const std::string& mac, std::uint32_t& interfaceIndex, std::string& address);

// One test with a fresh CPing: the loopback test from the source address `text` (up to 3 tries),
// or a ping of the address `text`.
bool ping_address(const std::string& text, std::uint32_t interfaceIndex, int loopback);
