#pragma once
// Raw access to an open adapter for the front ends and the other operations: 32-bit MAC
// registers, PHY registers, PCI configuration space (PCIe family), the forced link mode and the
// administrative link state (PCIe family), and the MAC address text. The bodies are the same for
// both families but for the family's handle, count and codes; each family's slots call them.
// Every value travels in its own request; a run stops at the first failing one, 1 or 0, the
// reason in the record's last error. Each first checks the family's control device and the
// index (lan_adapter_ready).

#include <cstdint>
#include <string>

#include "lan/LanControlClient.h"

int lan_access_reg_read(const LanFamilyRow& family, int index, std::uint32_t address,
                        std::uint32_t count, std::uint32_t* values);
int lan_access_reg_write(const LanFamilyRow& family, int index, std::uint32_t address,
                         std::uint32_t count, const std::uint32_t* values);
// Register `phyRegister` + i for value i; only the lower 16 bits of a 32-bit value are kept.
int lan_access_phy_read(const LanFamilyRow& family, int index, LanPhyRegSpec phyRegister,
                        std::uint32_t count, std::uint16_t* values);
int lan_access_phy_write(const LanFamilyRow& family, int index, LanPhyRegSpec phyRegister,
                         std::uint32_t count, const std::uint16_t* values);
// `count` bytes in one request.
int lan_access_pcie_read(const LanFamilyRow& family, int index, std::uint32_t offset,
                         std::uint16_t count, std::uint8_t* bytes);
// Value i at `offset` + 4i.
int lan_access_pcie_write(const LanFamilyRow& family, int index, std::uint32_t offset,
                          std::uint16_t count, const std::uint32_t* values);
// "10hd", "10fd", "100hd", "100fd" or "1000fd"; null sends the mode the record holds.
int lan_access_set_link_mode(const LanFamilyRow& family, int index, const char* mode);
// "down" or "up"; null means down.
int lan_access_set_link_state(const LanFamilyRow& family, int index, const char* state);
// The MAC address registers: 0x11C holds the first four octets, least significant first, and
// 0x118 the last two in its low half.
inline constexpr std::uint32_t LAN_MAC_REGISTERS = 0x118;
std::string lan_mac_text(std::uint32_t register118, std::uint32_t register11C);
// The MAC address text of both registers, read through the record's own family object; the
// text is left alone on failure.
int lan_access_mac_address(int index, std::string& mac);
