#pragma once
// Configuration images for the item tests, and the machine description lines that put them in
// an adapter's memories.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lan_test {

// "NAME.0xOFFSET = .." lines of up to 16 bytes each.
std::string memoryKeys(std::string_view memory, std::size_t offset,
                       const std::vector<std::uint8_t>& bytes);

// A PCIe adapter's image (512 bytes): the signature, MAC 00-80-0F-11-22-`macLast`, no
// load-enable flags, subsystem IDs 0x12AB / 0x0001, byte 15 0xC9, LED enables 0x0F in byte 29,
// LED functions 0x21 in byte 31, one user init entry 01 10 00 20 00 AB at byte 38.
std::vector<std::uint8_t> qe1677Image(std::uint8_t signature, std::uint8_t macLast);
// The test data's minimal QE1377 image (512 bytes): MAC 02-1A-2B-3C-4D-5E, serial "SN123",
// language 0x0409, USB 2.0 IDs 0424:1377, configuration flags 0 0x1234567B, LED0 function 3.
std::vector<std::uint8_t> qe1377Image();
// The OTP of a bridge configured from its second image: the first image from byte 1, 0xF7 at
// byte 0, and `image` bytes 1-255 from OTP byte 257 with every block pointer counting words of
// the whole OTP.
std::vector<std::uint8_t> secondOtpImage(std::vector<std::uint8_t> image);

}  // namespace lan_test
