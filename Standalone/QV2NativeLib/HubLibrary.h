#pragma once
// The library's own hub operations: plain C++ on top of the hub services (g_hubServices and the
// hub access object), one per export that does more than forward. The exports only convert Java
// values to these arguments and the results back.

#include <cstdint>
#include <optional>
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

// ---- what several operations share (HubLibrary.cpp)

// The index check of the library's own services: the hub below the hub services' count (else
// "<operation> : Invalid hub index %d,Total Hubs were found %d" at level 0) and open (else last
// error 3). True when both hold and the hub has its family helper.
bool ServicesHubOpen(std::uint8_t hub, const char* operation);

// A SKU that names a file (UI/<sku>.ini, DefaultBin/<sku>.bin): 1 to 32 letters, digits or '-',
// so that it cannot reach outside its folder.
bool IsFileNameSku(const std::string& sku);

// ---- configuration items (Items.cpp)

// Before items are read, set or previewed: the family map of the hub itself (the hub opened
// last may be of another family). Nothing for a hub that is not open.
void LoadOwnItemMap(std::uint8_t hub);

// The item names of the family map loaded last, in order.
std::vector<std::string> GetHubWidgetNames();

// The items of the offline hub into `values`, one per name ("" for one that cannot be read).
// The result of the last read (true for no names); false without an offline hub.
bool offline_get_widgets_values(const std::vector<std::string>& names,
                                 std::vector<std::string>& values);

// The JSON copy of the items: "jConfig.json" in the current directory (`path` empty), else
// `path` with a trailing ".cfg" turned into ".json". The eight string length items are left
// out. A file that cannot be written is passed over.
void WriteWidgetJsonFile(const std::vector<std::string>& values, const std::string& path,
                         const std::vector<std::string>& names);

// Writes "bConfig.cfg" in the current directory from the items, for an open hub, programming
// nothing. Its size in bytes, or nothing.
std::optional<std::uint32_t> preview_set_widgets_values(std::uint8_t hub,
                                                        const std::vector<std::string>& names,
                                                        const std::vector<std::string>& values);

// The offline hub in hub record 0: the family's helper and item map, its register reads served
// by the simulated register map loaded from "UI/<sku>.ini". Refused (false, nothing changed) for
// a family without a helper, a SKU that is no file name, or while a real hub 0 is open. Record
// 0's own fields are kept and come back when the offline hub ends.
bool OpenOfflineHub(std::uint8_t family, const std::string& sku);
// Ends the offline hub, if there is one: its helper deleted, record 0 as it was.
void EndOfflineHub();

// Writes the configuration file of the offline hub's items at `path` (with the JSON copy beside
// it); on QH21XX `spiBoot` says whether the hub boots from SPI flash. False without an offline
// hub of that family.
bool offline_set_widgets_values(std::uint8_t family, const std::vector<std::string>& names,
                                const std::vector<std::string>& values, const std::string& path,
                                bool spiBoot);

// Invalidates the configuration blocks the hub's configuration area holds beyond its factory
// ones (the SPI flash copy is erased), then resets the hub. Every write is checked and the area
// read back: a record that still passes its checksum fails the restore.
bool restore_factory_default(std::uint8_t hub, const std::string& sku);

// ---- programming and hub features (Features.cpp)

// Dumps the OTP configuration area (`otp`) or `spiLength` bytes of SPI flash into `path` (a
// name from the time when empty). An SPI length outside 1 to the hub's merged image size is
// refused with last error 18.
bool dumpMemory(std::uint8_t hub, std::int32_t spiLength, bool otp, std::string path);

// The port items a configuration file (a block, or a whole area image) of the family sets, as
// "name:value" texts, at most 12; decoded on hub record 0 borrowed for the family and given back
// as it was. Nothing for a family without a helper or a file that cannot be decoded.
std::optional<std::vector<std::string>> Hub_OTP_Parser(std::uint8_t family,
                                                       const std::string& path);

// The configuration area's size, the blocks programmed ("16+" or "15+" when full), the blocks
// remaining and the bytes in use ("0" when the free space cannot be told). Four empty texts for
// a hub that is not open.
std::vector<std::string> get_OTP_info(std::uint8_t hub);

// Where the hub keeps its firmware ("SPI Flash" or "ROM") and its configuration ("SPI Flash"
// or "OTP"), as "firmware::configuration"; "::" when that cannot be told.
std::string GetFirmwareConfigLocation(std::uint8_t hub);

bool do_vantrel(std::uint8_t hub, std::uint16_t value);
// Writes the Vantrel configuration data (the first `length` bytes of `data`); a length beyond
// the data is refused with last error 18.
bool write_vrl_cfg(std::uint8_t hub, const std::vector<std::uint8_t>& data, std::int32_t length,
                   bool enable);
// The port maps (7 bytes each) of a QH17XX; maps shorter than 7 are refused with last error 18.
std::optional<std::vector<std::string>> DynamicPortRemapping(std::uint8_t hub,
                                                             const std::vector<std::uint8_t>& usb2,
                                                             const std::vector<std::uint8_t>& usb3);
// The family's role switch; QH17XX is refused (last error 2): its value cannot be built from a
// role, a flag and a port.
std::int32_t UsbRoleSwitch(std::uint8_t hub, std::uint8_t role, bool flag, std::uint8_t port);
// The dedicated charging port mode of a QH65XX or QH17XX: request 0x91 with the mode.
bool SetHubDcpMode(std::uint8_t hub, std::uint16_t mode);

// ---- bridging: GPIO, I2C, SPI and UART (Bridging.cpp)

bool OrvUsbConfigureGPIO(std::uint8_t hub, std::uint8_t pio);
bool OrvUsbI2CRead(std::uint8_t hub, std::uint32_t bytes, std::uint8_t* buffer, std::uint8_t slave);
bool OrvUsbI2CWrite(std::uint8_t hub, std::uint32_t bytes, std::uint8_t* buffer,
                    std::uint8_t slave);
bool OrvUsbI2CTransfer(std::uint8_t hub, bool read, std::uint8_t* buffer, std::uint32_t length,
                       std::uint8_t slave, bool start, bool stop, bool nack);
bool OrvUsbEnableUARTBridging(std::uint8_t hub, bool enable);
// The baud generator setting (6 bytes) for the layout and clock `configuration` names that comes
// within 2 % of `baud`; false when there is none.
bool ComputeUartBaudDivisor(std::uint32_t baud, std::uint8_t* configuration);
bool OrvUsbSetUARTBaudrate(std::uint8_t hub, std::uint32_t baud);
bool OrvUsbSendDataToUART(std::uint8_t hub, std::uint32_t length, const std::uint8_t* data);
// `buffer` holds `length` + 1 bytes: the hub layer puts a status byte behind the data.
bool OrvUsbReceiveDatafromUART(std::uint8_t hub, std::uint32_t length, std::uint8_t* buffer,
                               std::uint32_t timeoutMs, std::uint32_t& received);
bool OrvUsbSpiSetConfig(std::uint8_t hub, bool enter);
// `buffer` holds `bytes` rounded up to whole 1 KB pieces, and one byte more.
bool OrvUsbSpiFlashRead(std::uint8_t hub, std::uint8_t* buffer, std::uint32_t start,
                        std::uint32_t bytes);
bool OrvUsbSpiFlashWrite(std::uint8_t hub, const std::uint8_t* data, std::uint32_t start,
                         std::uint32_t bytes);
bool OrvUsbSpiTransfer(std::uint8_t hub, bool read, std::uint8_t* buffer, std::uint32_t dataLength,
                       std::uint32_t totalLength);
