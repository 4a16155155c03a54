#pragma once
// A machine with two adapters of each family, brought up by the real drivers, and the adapter
// table filled for one family the way discovery leaves it:
// - PCIe "p0" (QE1607, slot 0): a 512-byte EEPROM with an image (signature 0xA5,
//   MAC 00-80-0F-11-22-33); "p1" (QE1604, slot 1): no EEPROM, an OTP first image
//   (MAC 00-80-0F-44-55-66).
// - USB "u0" (QE1377, slot 0): a 256-byte EEPROM with the test data's minimal image
//   (MAC 02-1A-2B-3C-4D-5E); "u1" (QE1374, slot 1): no EEPROM, the same image as the OTP's
//   second image (MAC 02-1A-2B-3C-4D-5F). Both take every command (DrvCmdMode 2).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lan/LanControlClient.h"
#include "tests/lan/services/LanMachine.h"

namespace lan_test {

// "NAME.0xOFFSET = .." lines of up to 16 bytes each.
std::string memoryKeys(std::string_view memory, std::size_t offset,
                       const std::vector<std::uint8_t>& bytes);

// The PCIe adapters' image (512 bytes): signature, MAC, load-enable flags 0F 00 00 00,
// subsystem IDs 0x12AB / 0x0001, byte 15 0xC9, LED enables 0x0F in byte 29, LED functions 0x21
// in byte 31, one user init entry 01 10 00 20 00 AB at 38.
std::vector<std::uint8_t> qe1677Image(std::uint8_t signature, std::uint8_t macLast);
// The test data's minimal QE1377 image, 512 bytes.
std::vector<std::uint8_t> qe1377Image();

// The machine's text; `pcieKeys` and `usbKeys` are added to every adapter of that family.
std::string fourAdapters(std::string_view pcieKeys = {}, std::string_view usbKeys = {});

class LanAdapters {
public:
    explicit LanAdapters(const std::string& description = fourAdapters());
    ~LanAdapters();
    bool ok() const { return machine_.ok(); }
    const std::string& error() const { return machine_.error(); }

    // Opens the family's control device and fills records 0 and 1 as discovery and open leave
    // them: each with its family object, slot, chip, memory in use and EEPROM size.
    void found(const LanFamilyRow& family);

private:
    LanMachine machine_;
};

}  // namespace lan_test
