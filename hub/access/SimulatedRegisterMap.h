#pragma once
// The memory of an offline hub record (real-device flag 0): hub address to byte, filled from
// default value files and configuration blocks. An address never set reads 0.

#include <cstdint>
#include <map>

extern std::map<std::uint32_t, std::uint8_t> g_simulatedRegisterMap;

std::uint8_t SimulatedRegisterByte(std::uint32_t address);
