/*
 * Looks up simulated bytes with find, so a read never adds an entry.
 */
#include "hub/access/SimulatedRegisterMap.h"

std::map<std::uint32_t, std::uint8_t> g_simulatedRegisterMap;

std::uint8_t SimulatedRegisterByte(std::uint32_t address) {
    const auto it = g_simulatedRegisterMap.find(address);
    return it == g_simulatedRegisterMap.end() ? 0 : it->second;
}
