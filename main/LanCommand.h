#pragma once
// The Ethernet command handler.

#include <cstdint>
#include <string>
#include <vector>

// Runs one Ethernet command. `args` is the command line from the command word on; the result is
// the exit code.
int RunLanCommand(const std::vector<std::string>& args);

// Adds `increment` (at most 255) to a MAC address, carrying from the last byte towards the first.
// 1 when the whole address wrapped past FF:FF:FF:FF:FF:FF, else 0 (also for a refused increment,
// which leaves the address as it was).
int IncrementMacAddress(std::uint8_t mac[6], int increment);

// Prints register values: a heading, then rows of four with the address of the row's first
// register. 32-bit registers lie 4 bytes apart (a row covers 16 bytes), PHY registers one apart;
// `sixteenBit` prints the low 16 bits of each value. With `byteCount`, `count` is in bytes.
void PrintRegisterDump(const std::uint32_t* values, std::uint32_t start, bool sixteenBit, bool byteCount,
                       std::uint32_t count);
