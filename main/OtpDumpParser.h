#pragma once
// Printing a configuration file or an OTP dump in readable form, without touching a hub.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Prints the configuration blocks of the file: a file of exactly 2048 or 8192 bytes is a whole
// configuration area whose blocks are found through their index records; any other size is one
// block. 1 when the file was printed, 0 when it cannot be read or its size is not 1 to 8192.
int ParseOtpDumpFile(const std::string& path);

// What ParseOtpDumpFile prints once it has read the file's 1 to 8192 bytes.
void PrintOtpDump(std::span<const std::uint8_t> file);

// Prints the register writes of the block that starts at `offset` of `file`, up to its end byte
// or the end of the file, whichever comes first.
void PrintOtpConfigRecord(std::size_t offset, std::span<const std::uint8_t> file);
