#pragma once
// The library's own hub operations: plain C++ on top of the hub services (g_hubServices and the
// hub access object), one per export that does more than forward. The exports only convert Java
// values to these arguments and the results back.

#include <cstdint>
#include <string>
#include <vector>

// ---- listing, opening and closing

// Opens a found or closed hub, with the retries and time-outs of [HUB_RESET_DELAY] in the
// settings file. The SKU text of the opened hub; "" when every attempt failed.
std::string OrvUsbOpenWithRetry(std::uint8_t hub);

// The SKUs of the QH9207 family, in the byte order of their texts. The hub is only logged.
std::vector<std::string> getSKUList(std::uint8_t hub);

// Sets the log level: 0 off, 1 only level-0 messages, 2 all, each opening "KeltraConnect.log" in
// the current directory anew. A level above 2 is refused with a log line.
void EnableLogging(std::uint32_t level);

// ---- registers and the settings file (RegisterSettings.cpp)

// One register pair (little-endian) of an open hub; 0 on failure, which leaves last error 3.
std::uint32_t hub_xdata_read(std::uint8_t hub, std::uint32_t address);
void hub_xdata_write(std::uint8_t hub, std::uint32_t address, std::uint32_t value);

// A block of `length` register bytes: read, each byte appended to `texts` in decimal, or written
// from `texts` (hexadecimal, one per byte; a count other than `length` is refused with last
// error 18 before anything is written). 1 or 0.
std::int32_t hub_xdata_transfer(std::uint16_t length, std::uint8_t hub, std::uint32_t address,
                                bool read, std::vector<std::string>& texts);

// Adds the vendor ID to [HUB_VID_LIST] of the settings file under HUB_VID<n> (n from 2 to 5, any
// other n meaning 2) unless one of the keys already holds it. The key number used.
std::int32_t writeVIDIntoIni(const std::string& vid, std::int32_t n);
// [HUB_RESET_DELAY] AUTO_RETRY_USB is exactly "TRUE".
bool readKeyfromINI();
// The five string length settings of [HUB_RESET_DELAY], "EMPTY" for each that is missing.
std::vector<std::string> readStringfromINI();

// The hub the settings file names for the family: the first found hub whose "0x%04x:0x%04x"
// vendor and product ID text one of the family's HUB_VID_PID<j> keys holds (case-insensitively)
// into `hub` (0xFF when none). 1 when exactly one such match exists, else 0.
std::uint8_t GetHubFamilyIndexFromIni(std::uint8_t& hub, std::uint8_t family);
