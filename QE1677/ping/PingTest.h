#pragma once
// The network test of a PCIe adapter: wait for its link and its IPv4 address, then ping an
// address or run the external loopback test.

#include <cstdint>
#include <string>

// The interface index and IPv4 address text of the first network adapter of the family (its
// description holds "QE16"). False when there is none, or it has no address.
bool get_adapter_ip(std::uint32_t& interfaceIndex, std::string& address);
