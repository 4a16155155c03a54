#pragma once
// The family helper of an open hub: the family's memory layout constants and one implementation
// of each of the 33 operations below, so that the service API calls one operation and the family
// decides how it is done. The hub's record owns its helper from open to close. A helper owns no
// resources: deleting it releases only its memory.
//
// The operations stand in slot order. A base that returns 0 ignores its arguments.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "hub/config/ConfigWriteRecord.h"

struct HubRecord;

class ServicesHelp {
public:
    virtual ~ServicesHelp() = default;

    // QH65XX and QH17XX: the write records of one string set (1 primary, 3 secondary, 4 hce,
    // 5 hce1, 6 hce2) from the set's descriptor base address: given strings are written, the
    // strings behind a given one moved behind it. Leaves the counter on the last record it wrote.
    // 1 or 0 (a failed read, or a string over 126 characters: last error 8).
    std::int32_t UpdateHubString32(std::uint8_t hub, std::int32_t kind, std::int32_t& counter,
                                   ConfigWriteRecord* records);

    // 0: the write records of the USB3 strings of the secondary set. 1 or 0.
    virtual std::int32_t UpdateHub3String(std::uint8_t hub, std::int32_t& counter,
                                          ConfigWriteRecord* records);
    // 1: reads SPI flash [start, end) through the SPI pass-through. 0 or a code.
    virtual std::int32_t ReadSPIFlashPassThru(std::uint8_t hub, std::uint8_t* destination,
                                              std::uint32_t start, std::uint32_t end);
    // 2: decodes a configuration block into item texts and the records to keep.
    virtual void DecodeConfigImage(std::uint8_t hub, std::uint32_t startOffset,
                                   std::uint32_t dataLength, const std::uint8_t* data,
                                   std::vector<std::string>& names,
                                   std::vector<std::string>& texts, std::int32_t& recordCount,
                                   ConfigWriteRecord* keptRecords);
    // 3: the write records of the primary strings. 1 or 0.
    virtual std::int32_t UpdateHubString(std::uint8_t hub, std::int32_t& counter,
                                          ConfigWriteRecord* records);
    // 4: puts the pin into GPIO mode. Non-zero on success.
    virtual std::int32_t ConfigureGPIO(std::uint8_t hub, std::uint8_t pio, std::int32_t unused);
    // 5: 1 when the final request succeeded.
    virtual std::int32_t VantrelRequest(std::uint8_t hub, std::uint16_t value);
    // 6: the widget name list and the widget maps of g_hubServices for the family.
    virtual void load_widget_map(std::int32_t familyCode);
    // 7: 1 valid, 0 invalid.
    virtual std::int32_t IsValidPIO(std::uint8_t hub, std::uint8_t pio);
    // 8: selects the I2C clock. 1 or 0.
    virtual std::int32_t I2CFreqSel(std::uint8_t hub, std::int32_t crValue, std::int32_t nValue);
    // 9: programs a configuration file with serial numbers. 1 or 0.
    virtual std::int32_t program_file(std::uint8_t hub, const std::string& path,
                                      const std::string& serial, const std::string& serial2);
    // 10: builds the block of the named values and writes it to `blockPath`. 1 or 0.
    virtual std::int32_t program_widgets_values(std::uint8_t hub,
                                                const std::vector<std::string>& names,
                                                const std::vector<std::string>& values,
                                                std::int32_t realDevice,
                                                const std::string& blockPath);
    // 11: reads one widget into `text`. Non-zero on success.
    virtual std::int32_t read_widget_values(std::uint8_t hub, std::string name, std::string& text);
    // 12: marks one more block in the index word of `image` (an area image) and keeps the number
    // of blocks before it in the index count. 1, or 0 when the word has no bit left for a block.
    virtual std::int32_t UpdateConfigIndex(std::uint8_t hub, std::uint8_t* image);
    // 13: restarts the hub so that a new configuration takes effect. 1 or 0.
    virtual std::int32_t ResetHub(std::uint8_t hub);
    // 14: makes the hub start from its ROM instead of the SPI flash image. 1 or 0.
    virtual std::int32_t InvalidateSPIImage(std::uint8_t hub);
    // 15, 16: 1 or 0.
    virtual std::int32_t OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio, std::uint8_t state);
    virtual std::int32_t OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio, std::uint32_t& level);
    // 17: the register bank and bit of a PIO.
    virtual void GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase, std::uint32_t& bitMask);
    // 18, 19: `address` points to the address: 16 bits, or 32 on the 32-bit families. The
    // result of the memory access.
    virtual std::int32_t ReadRegister(std::uint8_t hub, const void* address, std::uint16_t length,
                                      std::uint8_t* buffer);
    virtual std::int32_t WriteRegister(std::uint8_t hub, const void* address,
                                       std::uint16_t length, const std::uint8_t* bytes);
    // 20: 1 or 0.
    virtual std::int32_t UsbRoleSwitch(std::uint8_t hub, std::uint8_t valueA, std::uint16_t valueB,
                                       std::uint8_t port, std::uint16_t valueW);
    // 21: programs a configuration file with two MAC addresses and optionally two serials.
    virtual std::int32_t ProgramMacAddress(std::uint8_t hub, const std::string& path,
                                           const std::string& serial, const std::string& serial2,
                                           const std::string& mac, const std::string& mac2,
                                           std::int32_t serialWanted);
    // 22, 23: 1 or 0 (22: the request's result).
    virtual std::int32_t OrvUsbVantrel(std::uint8_t hub, std::uint16_t wValue);
    virtual std::int32_t WriteVantrelConfig(std::uint8_t hub, const std::uint8_t* data,
                                            std::uint32_t length, std::int32_t enable);
    // 24: restarts a hub that was enabled through the hub class filter. 1 or 0.
    virtual std::int32_t ResetHubViaVsm(std::uint8_t hub);
    // 25: programs a firmware image together with a configuration block. 1 or 0.
    virtual std::int32_t ProgramSpiWithCfg(std::uint8_t hub, std::int32_t erase,
                                           std::int32_t delayMs, std::uint8_t* firmware,
                                           std::uint32_t firmwareSize, std::uint8_t* config,
                                           std::uint32_t configSize);
    // 26: dumps `size` bytes of SPI flash into a file. 1 or 0.
    virtual std::int32_t ReadSPIMemory(std::uint8_t hub, std::uint32_t size,
                                       const std::string& path);
    // 27: the configuration mode, 0 to 6. 1 or 0.
    virtual std::int32_t GetConfigMode(std::uint8_t hub, std::uint8_t* mode);
    // 28: firmware, configuration, serial numbers and MAC addresses in one run. 1 or 0.
    virtual std::int32_t ProgramSpiWithCfgSerMAC(
        std::uint8_t hub, std::int32_t timeoutMs, std::int32_t erase, const std::string& firmware,
        const std::string& config, const std::string& serial, const std::string& serial2,
        const std::string& mac, const std::string& mac2, std::int32_t serialWanted);
    // 29: writes `length` bytes of `image` into SPI flash from `start`. 0 or a code.
    virtual std::int32_t SpiFlashWriter(HubRecord* record, std::int32_t erase,
                                        const std::uint8_t* image, std::uint32_t start,
                                        std::uint32_t length);
    // 30: 1 or 0.
    virtual std::int32_t UsbSpiSelectDuplex(std::uint8_t hub, std::uint8_t mode);
    // 31: places the string groups before their records are built. 1 or 0.
    virtual std::int32_t RelocateStrings(std::uint8_t hub);
    // 32: `usb2Map` and `usb3Map` hold 7 port numbers each; one line per step done goes to
    // `lines`. 1 or 0.
    virtual std::int32_t DynamicPortRemapping(std::uint8_t hub, const std::uint8_t* usb2Map,
                                              const std::uint8_t* usb3Map,
                                              std::vector<std::string>& lines);

    // The string records of the families with 16-bit addresses (StringRecords.cpp). Each appends
    // at records[counter] and advances the counter; 1, or 0 after a failed read or when the
    // strings do not fit (last error 8). The primary strings of QH21XX and QH23XX:
    std::int32_t UpdateUsb3HubString(std::int32_t& counter, ConfigWriteRecord* records,
                                     std::uint8_t hub);
    // The hub controller's strings of the hce set.
    std::int32_t BuildUDCStringRecords(std::int32_t& counter, ConfigWriteRecord* records,
                                       std::uint8_t hub);
    // Reads one hub controller string item ("hce_languageid" as decimal text). 1 or 0.
    std::int32_t UpdateUDCString(std::uint8_t hub, const std::string& name, std::string& text);

    // What sets a family's constants apart.
    struct Layout {
        std::uint16_t areaSize;
        std::uint32_t firmwareSize;
        std::uint32_t statusRegister;
        std::uint32_t statusRecipient;
        std::uint8_t spiConfigBit;
        std::uint8_t otpStatusMask;
        std::uint16_t dataStart;
    };
    // The family's constants, in this order.
    std::uint16_t m_areaSize = 0;           // the configuration area, and the largest block file
    std::uint32_t m_firmwareSize = 0;       // the firmware part of an SPI flash image
    std::uint32_t m_mergedImageSize = 0;    // firmware and configuration area
    std::uint16_t m_indexCount = 0;         // blocks stored before the one being added (slot 12)
    std::uint16_t m_statusRegisterLow = 0;  // the OTP status register's address
    std::uint16_t m_statusRegisterHigh = 0;
    std::uint32_t m_statusRecipient = 0;    // 0 on the 16-bit families, 1 on the 32-bit ones
    std::uint8_t m_spiConfigBit = 0;        // status bit: the configuration lives in SPI flash
    std::uint8_t m_otpStatusMask = 0;       // status bit: clear while the area is the pseudo-OTP
    std::uint16_t m_lastIndexRecord = 0;    // offset of the topmost index record slot
    std::uint16_t m_dataStart = 0;          // first block byte; the index word lies before it
    std::uint32_t m_spiAreaOffset = 0;      // the configuration area in an SPI flash image

    // Cleared by slot 2 when the block it decoded was cut off or had no end mark.
    bool m_configImageWhole = true;

protected:
    ServicesHelp() = default;
    // Slot 9 of QH21XX and QH23XX: the configuration file's bytes kept, its primary and USB3
    // manufacturer and product kept in place, the serials written behind them. 1 or 0.
    std::int32_t ProgramFileWithUsb3Serial(std::uint8_t hub, const std::string& path,
                                           const std::string& serial, const std::string& serial2);
    // What a QH65XX or QH17XX call programs besides the file's strings: the serials (primary and
    // secondary, the USB3 serial on QH17XX), and the MAC strings of hce1 and hce2 (':' removed),
    // which replace the file's.
    struct WideBlockStrings {
        bool serials = false;
        std::string serial;
        std::string serial2;
        bool macs = false;
        std::string mac;
        std::string mac2;
    };
    // Slots 9 and 21 of QH65XX and QH17XX: the file decoded, its strings and the given ones laid
    // out and written anew with its other bytes as one new block, "bConfig.cfg", programmed
    // unless only the file is wanted. 1 or 0.
    std::int32_t ProgramWideBlock(std::uint8_t hub, const std::string& path,
                                  const WideBlockStrings& strings);
    // Slot 21 of QH65XX and QH17XX: refused (last error 2) unless the chip is one of `chips`.
    std::int32_t ProgramMacOnChips(std::initializer_list<std::uint16_t> chips, std::uint8_t hub,
                                   const std::string& path, const std::string& serial,
                                   const std::string& serial2, const std::string& mac,
                                   const std::string& mac2, std::int32_t serialWanted);
    // Sets the constants from the family's layout; each family's constructor calls it.
    void SetLayout(const Layout& layout);
    // The enable message through the hub class filter that restarts the hub; its result becomes
    // the hub's last error. 1 when it was 0.
    static std::int32_t EnableThroughVsm(std::uint8_t hub);
};
