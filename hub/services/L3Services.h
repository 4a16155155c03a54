#pragma once
// The hub service API object: the one place the front ends call for hub work, by hub index.
// Operations return 1 for success and 0 for failure unless said otherwise; the reason is left in
// the hub's last error and logged.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hub/access/HubErrorCode.h"
#include "hub/config/WidgetModel.h"

struct HubRecord;
class COtpBinConfig;
class ServicesHelp;

class L3Services {
public:
    L3Services();
    ~L3Services();
    L3Services(const L3Services&) = delete;
    L3Services& operator=(const L3Services&) = delete;

    // Connection (HubConnection.cpp, HubEnumeration.cpp)

    // Enumerates the hubs (m_hubCount, m_pHubRecords) and gives the lines of the USB tree.
    void get_usb_tree(std::vector<std::string>& lines);
    // Enumerates the hubs and gives one identity text per hub, in table order:
    // {"Index":"0","PortChain":"1-2","VID":"0424","PID":"2740","DID":"0100"}. The hub count.
    std::int32_t get_usb_hubs(std::vector<std::string>& hubs);
    // Opens a found or closed hub: its controller function, its family helper and its register
    // map. A time-out of 0 means 5000 ms.
    std::int32_t OrvUsbOpen(std::uint8_t hub, std::int32_t filterFlag, std::int32_t timeoutMs);
    // Opens or enables the controller function and creates the family helper. When the function
    // came back as a new device, `hub` becomes its new index.
    std::int32_t CheckAndEnableUDC(std::int32_t filterFlag, std::uint8_t& hub,
                                   std::int32_t timeoutMs);
    void LoadHubWidgetMap(std::uint8_t hub);
    void OrvUsbClose(std::uint8_t hub);
    // Releases what every hub found holds; the records keep their states.
    void OrvUsbCloseAllHubs();
    // The hub's last error; 1 for an invalid index.
    std::uint32_t GetOrvUsbLastErr(std::uint8_t hub);
    // `hub` not 255: the hub's port chain into `portChain`. `hub` 255: the index of the first hub
    // whose port chain is `portChain` into `hub` (255 stays when there is none).
    std::int32_t GetHubIndexOrPortChain(std::uint8_t& hub, std::string& portChain);
    std::int32_t get_sku(std::string& sku, std::uint8_t hub);
    // [HUB_RESET_DELAY] of the settings file.
    void ReadHubResetDelay(std::int32_t& restartDelay, std::int32_t& autoRetry,
                           std::int32_t& restartDelayOffset, std::int32_t& vsmDeviceSpecificInstall);
    std::int32_t OrvUsbConfigMode(std::uint8_t hub, std::uint8_t* mode);

    // The library version as one JSON member, "lib_version":"2.0"; also logged.
    void get_version(std::string& text);
    // XOR of the bytes of a ".bin" or ".cfg" file (its first 0x42000 bytes). 1, or 0 for another
    // extension or a file that cannot be read.
    std::int32_t CalculateChecksum(const std::string& path, std::uint8_t& checksum);

    // Dumps (MemoryDump.cpp)

    // Reads the whole OTP configuration area (`otp` non-zero) or `spiLength` bytes of SPI flash
    // into a file: `path`, or when it is empty a name made from the local time (for OTP also
    // given back in `path`).
    std::int32_t read_memory(std::uint8_t hub, std::int32_t otp, std::uint32_t spiLength,
                             std::string& path);

    // Programming (Programming.cpp)

    // A ".cfg" file into the configuration area (or through the hub class filter).
    std::int32_t program_file(std::uint8_t hub, const std::string& path);
    // A ".cfg" or ".json" configuration with serial numbers.
    std::int32_t program_file(const std::string& path, std::uint8_t hub, const std::string& serial,
                              const std::string& serial2);
    // A firmware image into SPI flash.
    std::int32_t program_spi_file(std::uint8_t hub, std::int32_t delayMs, std::int32_t erase,
                                  const std::string& path);
    // Firmware with a configuration and serial numbers. With `erase` the hub is closed, awaited
    // by its port chain and opened again: `hub` becomes the index it has then.
    std::int32_t ProgramSpi(std::uint8_t& hub, std::int32_t timeoutMs, std::int32_t erase,
                            const std::string& firmware, const std::string& config,
                            const std::string& serial, const std::string& serial2);
    // Firmware with a configuration, serial numbers and MAC addresses.
    std::int32_t ProgramSpi(std::uint8_t hub, std::int32_t timeoutMs, std::int32_t erase,
                            const std::string& firmware, const std::string& config,
                            const std::string& serial, const std::string& serial2,
                            const std::string& mac, const std::string& mac2,
                            std::int32_t serialWanted);
    std::int32_t ProgramSpiWithCfg(const std::string& firmware, const std::string& config,
                                   std::uint8_t hub, std::int32_t delayMs, std::int32_t erase);
    std::int32_t program_file_MAC(std::uint8_t hub, const std::string& path,
                                  const std::string& serial, const std::string& serial2,
                                  const std::string& mac, const std::string& mac2,
                                  std::int32_t serialWanted);
    // Identifies the SPI flash of an open hub; the second form also gives the part's name.
    std::int32_t GetSPIFlashID(std::uint8_t hub);
    std::int32_t GetSPIFlashID(std::uint8_t hub, std::string& name);

    // Widgets (WidgetServices.cpp)

    // Reads a flat JSON file into names and values and programs them.
    std::int32_t program_json_file(const std::string& path, std::uint8_t hub);
    // The family helper builds "bConfig.cfg" in the current directory from the values; unless
    // the hub's widget-file-only flag is set, the file is then programmed.
    std::int32_t set_widgets_values(std::uint8_t hub, const std::vector<std::string>& names,
                                    const std::vector<std::string>& values);
    // Appends one value text per name, in order; stops at the first that cannot be read.
    std::int32_t get_widgets_values(const std::vector<std::string>& names,
                                    std::vector<std::string>& values, std::uint8_t hub);
    // Appends the widget names of the family opened last.
    void get_widget_names(std::vector<std::string>& names);
    // The values of the widgets named in `namesText` (each followed by ","), as one text: strings
    // as they read ("NULL" when empty), numbers as "0x%x", each followed by ",".
    std::int32_t VerifyWidgetValues(std::string& text, std::uint8_t hub,
                                    const std::string& namesText);
    // Appends the string widgets that a ".cfg" block file or a whole configuration area image
    // (2048 or 8192 bytes) sets; on QH21XX also sets the hub's default-match flag.
    std::int32_t LoadConfigFile(std::uint8_t hub, const std::string& path,
                                std::vector<std::string>& names, std::vector<std::string>& values);
    // The native library's form: with `hubFlag` 1 as above for hub `hubOrFamily`; with 0 the
    // blocks are decoded for hub record 0 with its family code set to `hubOrFamily` (no default
    // block comparison).
    std::int32_t LoadConfigFile(std::vector<std::string>& values, const std::string& path,
                                std::uint32_t hubOrFamily, std::int32_t hubFlag,
                                std::vector<std::string>& names);

    // Members in the order the rest of the hub services rely on.
    std::string m_skuText;
    std::map<std::string, std::string> m_skuFamilyMap;
    COtpBinConfig* m_pOtpBinConfig = nullptr;  // owned while a block is being built
    std::int32_t m_hubCount = 0;
    WidgetAddressMap m_widgetAddressMap;
    WidgetMaskMap m_widgetMaskMap;
    WidgetNameList m_widgetNameList;
    HubRecord* m_pHubRecords = nullptr;
};

extern L3Services g_hubServices;

// Gives the hub access object what it needs of the family helpers (hub/access/FamilySeam.h):
// the configuration area size, the adoption of HCEOpen's hub and the deletion of a record's
// helper. The constructor of g_hubServices calls it.
void InstallServicesFamilyHooks();

// Set when the controller function of the hub opened last opened at the first attempt: the
// filter flag of that open. The reopen after SPI programming uses it.
extern std::int32_t g_lastOpenFilterFlag;

// 1 when the hub is below g_hubCount and open; otherwise 0 after the level 0 line of each (the
// last error becomes 3 for a hub that is not open).
std::int32_t IsHubOpened(std::uint8_t hub);
std::int32_t IsDevIDIsValid(std::uint8_t hub);

// The family helper of an open hub; null, with level 0 "Operation Failed: hub index %d has no
// family helper" and last error 0xFFFF, when the hub has none.
ServicesHelp* FamilyHelperOf(std::uint8_t hub);

// The index of the first of the g_hubCount records whose port chain is `chain`.
std::optional<std::uint8_t> FindHubByPortChain(const std::string& chain);

// After SPI programming a hub leaves the bus and comes back: enumerates in rounds of a third of
// the time-out until a hub has `chain` as its port chain; its index, or nothing after the
// time-out (logged).
std::optional<std::uint8_t> AwaitHubByPortChain(const std::string& chain, std::int32_t timeoutMs);

// After SPI programming: closes the hub, awaits it by its port chain and opens it again; `hub`
// becomes the index it came back under. False when it did not come back (last error 1 on the old
// record, and no hub is opened) or could not be opened.
bool ReopenAfterRestart(std::uint8_t& hub, std::int32_t timeoutMs);

// The record of a hub index, null beyond the table.
HubRecord* RecordOf(std::uint8_t hub);
// Sets the last error of a hub index; nothing beyond the table.
void SetHubLastError(std::uint8_t hub, HubErrorCode code);

// 1 when `text` is six pairs of hexadecimal digits separated by ':', 17 characters in all.
std::int32_t IsValidMacText(const std::string& text);

// The stand-in of an operation that is not available yet: last error 0xFFFF on the hub's record
// (when it names one), result 0.
std::int32_t NotAvailableYet(std::uint8_t hub);
