#pragma once
// The library's own Ethernet operations: plain C++ on top of the Ethernet services (the adapter
// table of g_lanServices and the adapters' family objects), one per export that does more than
// forward. The exports only convert Java values to these arguments and the results back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class L3LanServices;

// The family object of the adapter an export names: an index of the table (0 to 19) whose record
// holds one (discovered, not closed); null otherwise, and then nothing may be sent.
L3LanServices* LanAdapterServices(std::uint8_t adapter);

// The registers the register exports reach: MAC and control registers, PCI configuration space
// (32-bit values) and the PHY (16-bit values), at most 256 a call.
enum class LanRegisters { Mac, Pcie, Phy };
inline constexpr std::int32_t kLanMaxRegisterCount = 256;

// `count` values from `address`, zero-extended; all zeros when the read failed (the reason is in
// the adapter's last error). Nothing, with no request, for an adapter without a family object or
// a count outside 0 to 256; a count of 0 sends nothing either.
std::optional<std::vector<std::uint32_t>> LanRegisterRead(LanRegisters kind, std::uint8_t adapter,
                                                          std::uint32_t address,
                                                          std::int32_t count);
// Writes the first `count` values (PHY: their low 16 bits). False, with nothing sent, for an
// adapter without a family object or a count outside 0 to 256 or beyond the values given.
bool LanRegisterWrite(LanRegisters kind, std::uint8_t adapter, std::uint32_t address,
                      std::int32_t count, const std::vector<std::uint32_t>& values);

// Programs the configuration file into memory `access` (1 EEPROM, 2 OTP, 3 MAC-only EEPROM),
// with `mac` (its first 6 bytes) as the image's MAC address when given and, when `serial` is
// given, that serial number (QE1377 adapters only). False with nothing programmed for another
// access, a MAC address shorter than 6 bytes, or a serial number for another family.
bool LanProgramFile(std::uint8_t adapter, std::int32_t access, const std::string& path,
                    const std::optional<std::vector<std::uint8_t>>& mac,
                    const std::optional<std::string>& serial);

// The EEPROM's size (256 or 512) probed through the adapter's own family; 0 when there is none or
// the probe failed (its code then in the adapter's last error).
std::uint32_t GetEepromSize(std::uint8_t adapter);

// ---- configuration items

// Puts a new family object of `familyCode` (11 QE1377, 31 QE1677) into adapter record 0 (the one
// it held is released), with the chip ID the SKU names, and marks the record offline. 0, with
// nothing changed, for another code.
int CreateOfflineLanServices(std::uint8_t familyCode, const std::string& sku);

// Appends the family object's item names, in their order, to `names`.
void GetLanWidgetNames(const L3LanServices& services, std::vector<std::string>& names);

// The items of an adapter (opened first; a failed open is only logged) as names and values.
// Nothing for an adapter without a family object or when the values cannot be read.
struct LanItems {
    std::vector<std::string> names;
    std::vector<std::string> values;
};
std::optional<LanItems> LanOnlineItems(std::uint8_t adapter);
// The items of the SKU's image without a device: record 0 becomes an offline adapter of the
// family, its values read from `path` or, when there is none, from "UI/<sku>.bin". Nothing, with
// record 0 untouched, for another family code or a SKU other than "QE" and four hexadecimal
// digits (the chip ID); nothing when the image cannot be read.
std::optional<LanItems> LanOfflineItems(std::uint8_t familyCode, const std::string& sku,
                                        const std::optional<std::string>& path);

// Writes the configuration file of the offline adapter's items at `path`, after memory code
// `memory` (1 to 5, anything else 0) set record 0's EEPROM size and memory selection; nothing is
// programmed. False, with nothing changed, when record 0 is no offline adapter.
bool offline_set_widgets_values(std::uint8_t memory, const std::string& sku,
                                const std::vector<std::string>& names,
                                const std::vector<std::string>& values, const std::string& path);
