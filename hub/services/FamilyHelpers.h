/*
 * Lets calling code drive hubs of different families through one ServicesHelp pointer: the factory
 * picks the class, and virtual dispatch then picks the body for each call. A slot that a class
 * does not list runs the ServicesHelp body, so leaving one out is a choice of the shared
 * behaviour. The classes add no data members; what sets a family apart is the layout given to the
 * base at construction and the set of overrides. Their bodies are spread over several source files
 * by subject, so a change to one slot often means visiting the same slot of the other families
 * next to it.
 */
#pragma once
// The five family helpers, one per hub family with a helper (family codes 0, 1, 3, 4, 5). Each
// constructor sets its family's constants; each class overrides the slots its family does in its
// own way.

#include <string_view>

#include "hub/access/HubRecord.h"
#include "hub/services/ServicesHelp.h"

// A new helper of the family named in the SKU family table ("QH21XX"), with its family code;
// null for a family without a helper class.
ServicesHelp* CreateFamilyHelper(std::string_view familyName, HubFamilyCode& code);

// Shares its OTP status register, 0x411D, and its masks with QH21XX and QH23XX, but has an area
// size of 0x0800 where the other four families have 0x2000. Code that assumes the larger area
// would run past this family's. Of the three families on that register, it alone overrides
// InvalidateSPIImage and ProgramSpiWithCfg.
class CHubQH9207ServicesHelp : public ServicesHelp {
public:
    CHubQH9207ServicesHelp();
    // Pins (GpioServices.cpp), the I2C clock (I2cClock.cpp) and the Vantrel request
    // (RegisterServices.cpp).
    std::int32_t ConfigureGPIO(std::uint8_t hub, std::uint8_t pio, std::int32_t unused) override;
    std::int32_t VantrelRequest(std::uint8_t hub, std::uint16_t value) override;
    // Overridden by four of the families; QH17XX leaves it out and so answers with the
    // ServicesHelp body. A change to the pin rules in the base therefore reaches QH17XX but none
    // of the others.
    std::int32_t IsValidPIO(std::uint8_t hub, std::uint8_t pio) override;
    std::int32_t I2CFreqSel(std::uint8_t hub, std::int32_t crValue, std::int32_t nValue) override;
    std::int32_t OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio, std::uint8_t state) override;
    // The level comes back through the reference, separate from the return value, so a caller must
    // not take the returned number for the pin's state.
    std::int32_t OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio, std::uint32_t& level) override;
    // Returns nothing, so a pin number that makes no sense cannot be reported through a result.
    // Both outputs belong together: the mask means something only against the bank base from the
    // same call.
    void GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase, std::uint32_t& bitMask) override;
    // Supplies this class's own WidgetFamily and passes the caller's number on unchecked. Use the
    // code that CreateFamilyHelper set along with this object, or the family and the number will
    // disagree.
    void load_widget_map(std::int32_t familyCode) override;
    std::int32_t program_file(std::uint8_t hub, const std::string& path,
                              const std::string& serial, const std::string& serial2) override;
    // The records pointer comes without a capacity, so the caller has to provide enough room. The
    // counter is a reference to the caller's variable, which has to hold a meaningful value before
    // the call if the body reads it.
    std::int32_t UpdateHubString(std::uint8_t hub, std::int32_t& counter,
                                 ConfigWriteRecord* records) override;
    // Names and values travel as two separate vectors, and nothing in the signature ties their
    // lengths together. A caller that adds to one has to keep the other in step.
    std::int32_t program_widgets_values(std::uint8_t hub, const std::vector<std::string>& names,
                                        const std::vector<std::string>& values,
                                        std::int32_t realDevice,
                                        const std::string& blockPath) override;
    // The name is taken by value, so the body can change its copy without touching the caller's
    // string. Turning it into a const reference in one class alone would no longer match the base
    // slot, and override would stop the build.
    std::int32_t read_widget_values(std::uint8_t hub, std::string name,
                                    std::string& text) override;
    std::int32_t UpdateConfigIndex(std::uint8_t hub, std::uint8_t* image) override;
    std::int32_t InvalidateSPIImage(std::uint8_t hub) override;
    // The erase flag comes before the delay, and both are 32-bit integers, so swapped arguments
    // still compile. ProgramSpiWithCfgSerMAC has its time first and erase second: 1, 500 here
    // corresponds to 500, 1 there.
    std::int32_t ProgramSpiWithCfg(std::uint8_t hub, std::int32_t erase, std::int32_t delayMs,
                                   std::uint8_t* firmware, std::uint32_t firmwareSize,
                                   std::uint8_t* config, std::uint32_t configSize) override;
};

// The smallest set of overrides of the five. It lists no slot for SPI flash, the configuration
// index or resets, so calls to those on this family run the ServicesHelp bodies. Check this class
// when changing such a body.
class CHubQH21XXServicesHelp : public ServicesHelp {
public:
    CHubQH21XXServicesHelp();
    // Pins (GpioServices.cpp), the I2C clock (I2cClock.cpp) and the Vantrel request
    // (RegisterServices.cpp).
    std::int32_t ConfigureGPIO(std::uint8_t hub, std::uint8_t pio, std::int32_t unused) override;
    std::int32_t VantrelRequest(std::uint8_t hub, std::uint16_t value) override;
    std::int32_t IsValidPIO(std::uint8_t hub, std::uint8_t pio) override;
    std::int32_t I2CFreqSel(std::uint8_t hub, std::int32_t crValue, std::int32_t nValue) override;
    std::int32_t OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio, std::uint8_t state) override;
    std::int32_t OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio, std::uint32_t& level) override;
    void GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase, std::uint32_t& bitMask) override;
    void load_widget_map(std::int32_t familyCode) override;
    std::int32_t program_file(std::uint8_t hub, const std::string& path,
                              const std::string& serial, const std::string& serial2) override;
    std::int32_t UpdateHubString(std::uint8_t hub, std::int32_t& counter,
                                 ConfigWriteRecord* records) override;
    std::int32_t program_widgets_values(std::uint8_t hub, const std::vector<std::string>& names,
                                        const std::vector<std::string>& values,
                                        std::int32_t realDevice,
                                        const std::string& blockPath) override;
    std::int32_t read_widget_values(std::uint8_t hub, std::string name,
                                    std::string& text) override;
};

// Differs from QH21XX in its layout by one number, the data start, which is 7 instead of 2. It has
// the same overrides as QH21XX plus three more: the configuration index and the two further
// Vantrel slots.
class CHubQH23XXServicesHelp : public ServicesHelp {
public:
    CHubQH23XXServicesHelp();
    // Pins (GpioServices.cpp), the I2C clock (I2cClock.cpp) and the Vantrel request
    // (RegisterServices.cpp).
    std::int32_t ConfigureGPIO(std::uint8_t hub, std::uint8_t pio, std::int32_t unused) override;
    std::int32_t VantrelRequest(std::uint8_t hub, std::uint16_t value) override;
    std::int32_t IsValidPIO(std::uint8_t hub, std::uint8_t pio) override;
    std::int32_t I2CFreqSel(std::uint8_t hub, std::int32_t crValue, std::int32_t nValue) override;
    std::int32_t OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio, std::uint8_t state) override;
    std::int32_t OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio, std::uint32_t& level) override;
    void GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase, std::uint32_t& bitMask) override;
    void load_widget_map(std::int32_t familyCode) override;
    std::int32_t program_file(std::uint8_t hub, const std::string& path,
                              const std::string& serial, const std::string& serial2) override;
    std::int32_t UpdateHubString(std::uint8_t hub, std::int32_t& counter,
                                 ConfigWriteRecord* records) override;
    std::int32_t program_widgets_values(std::uint8_t hub, const std::vector<std::string>& names,
                                        const std::vector<std::string>& values,
                                        std::int32_t realDevice,
                                        const std::string& blockPath) override;
    std::int32_t read_widget_values(std::uint8_t hub, std::string name,
                                    std::string& text) override;
    std::int32_t UpdateConfigIndex(std::uint8_t hub, std::uint8_t* image) override;
    // A separate slot from VantrelRequest, although both take a hub and a 16-bit value. QH9207 and
    // QH21XX override only VantrelRequest, so a call to this one reaches the base body there.
    std::int32_t OrvUsbVantrel(std::uint8_t hub, std::uint16_t wValue) override;
    std::int32_t WriteVantrelConfig(std::uint8_t hub, const std::uint8_t* data,
                                    std::uint32_t length, std::int32_t enable) override;
};

// The OTP status register of this family is 0xBFD23400, which does not fit in 16 bits, unlike the
// 0x411D of the three families above. The firmware size is 0x40000, four times theirs.
// UpdateHubString and UpdateConfigIndex are not overridden here, so they run the base bodies.
class CHubQH65XXServicesHelp : public ServicesHelp {
public:
    CHubQH65XXServicesHelp();
    // Pins (GpioServices.cpp), the I2C clock (I2cClock.cpp) and the Vantrel request
    // (RegisterServices.cpp).
    std::int32_t ConfigureGPIO(std::uint8_t hub, std::uint8_t pio, std::int32_t unused) override;
    std::int32_t VantrelRequest(std::uint8_t hub, std::uint16_t value) override;
    std::int32_t IsValidPIO(std::uint8_t hub, std::uint8_t pio) override;
    std::int32_t I2CFreqSel(std::uint8_t hub, std::int32_t crValue, std::int32_t nValue) override;
    std::int32_t OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio, std::uint8_t state) override;
    std::int32_t OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio, std::uint32_t& level) override;
    void GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase, std::uint32_t& bitMask) override;
    void load_widget_map(std::int32_t familyCode) override;
    std::int32_t program_file(std::uint8_t hub, const std::string& path,
                              const std::string& serial, const std::string& serial2) override;
    // Four strings of the same type stand side by side, so a swapped serial and MAC address
    // compile without complaint. ProgramSpiWithCfgSerMAC keeps the same order for them: both
    // serials, then both addresses, then serialWanted.
    std::int32_t ProgramMacAddress(std::uint8_t hub, const std::string& path,
                                   const std::string& serial, const std::string& serial2,
                                   const std::string& mac, const std::string& mac2,
                                   std::int32_t serialWanted) override;
    // Names, texts and the record count come back through references, while keptRecords is a bare
    // pointer with no capacity beside it. The data pointer is bounded by dataLength; startOffset
    // is a separate number and does not shorten that length by itself.
    void DecodeConfigImage(std::uint8_t hub, std::uint32_t startOffset, std::uint32_t dataLength,
                           const std::uint8_t* data, std::vector<std::string>& names,
                           std::vector<std::string>& texts, std::int32_t& recordCount,
                           ConfigWriteRecord* keptRecords) override;
    std::int32_t program_widgets_values(std::uint8_t hub, const std::vector<std::string>& names,
                                        const std::vector<std::string>& values,
                                        std::int32_t realDevice,
                                        const std::string& blockPath) override;
    std::int32_t read_widget_values(std::uint8_t hub, std::string name,
                                    std::string& text) override;
    // Returns 1 when the hub's reset request gives 0, and 0 otherwise. Testing this result against
    // zero as if it were the request's own code would turn the meaning round.
    std::int32_t ResetHub(std::uint8_t hub) override;
    std::int32_t InvalidateSPIImage(std::uint8_t hub) override;
    // The length is 16 bits wide, so one call covers at most 65535. A larger number is cut
    // silently: 0x10000 arrives as 0. Longer transfers have to be split by the caller.
    std::int32_t ReadRegister(std::uint8_t hub, const void* address, std::uint16_t length,
                              std::uint8_t* buffer) override;
    std::int32_t WriteRegister(std::uint8_t hub, const void* address, std::uint16_t length,
                               const std::uint8_t* bytes) override;
    // An 8-bit port stands between two 16-bit values, and integer conversions let arguments in the
    // wrong order compile. A 16-bit value passed as the port would lose its upper half.
    std::int32_t UsbRoleSwitch(std::uint8_t hub, std::uint8_t valueA, std::uint16_t valueB,
                               std::uint8_t port, std::uint16_t valueW) override;
    std::int32_t OrvUsbVantrel(std::uint8_t hub, std::uint16_t wValue) override;
    std::int32_t WriteVantrelConfig(std::uint8_t hub, const std::uint8_t* data,
                                    std::uint32_t length, std::int32_t enable) override;
    // Passes on the result of EnableThroughVsm unchanged, without the inversion that ResetHub
    // applies, so the two resets need not share a meaning for 0 and 1. QH17XX does not override
    // this slot.
    std::int32_t ResetHubViaVsm(std::uint8_t hub) override;
    // The SPI flash slots of the 32-bit families (hub/services/spi).
    std::int32_t ReadSPIFlashPassThru(std::uint8_t hub, std::uint8_t* destination,
                                      std::uint32_t start, std::uint32_t end) override;
    std::int32_t ProgramSpiWithCfg(std::uint8_t hub, std::int32_t erase, std::int32_t delayMs,
                                   std::uint8_t* firmware, std::uint32_t firmwareSize,
                                   std::uint8_t* config, std::uint32_t configSize) override;
    std::int32_t ReadSPIMemory(std::uint8_t hub, std::uint32_t size,
                               const std::string& path) override;
    std::int32_t GetConfigMode(std::uint8_t hub, std::uint8_t* mode) override;
    // Here firmware and config are strings, whereas ProgramSpiWithCfg takes pointers with sizes.
    // The time comes before erase, the reverse of that method.
    std::int32_t ProgramSpiWithCfgSerMAC(std::uint8_t hub, std::int32_t timeoutMs,
                                         std::int32_t erase, const std::string& firmware,
                                         const std::string& config, const std::string& serial,
                                         const std::string& serial2, const std::string& mac,
                                         const std::string& mac2,
                                         std::int32_t serialWanted) override;
    // Takes a HubRecord instead of a hub number, so the caller must have looked the record up
    // already. The range is a start and a length, whereas ReadSPIFlashPassThru takes a start and
    // an end; passing a length of 0x100 as the end for a start of 0x1000 would put the end before
    // the start.
    std::int32_t SpiFlashWriter(HubRecord* record, std::int32_t erase, const std::uint8_t* image,
                                std::uint32_t start, std::uint32_t length) override;
    // Overridden by this class alone; the QH17XX helper, which otherwise overrides the same SPI
    // slots, uses the base body.
    std::int32_t UsbSpiSelectDuplex(std::uint8_t hub, std::uint8_t mode) override;
};

// Shares the register, recipient, OTP mask and sizes of QH65XX, but its SPI flash bit is 0x10 and
// its data start is 0x12, that is 18 instead of 2. Offsets worked out for QH65XX therefore do not
// carry over.
class CHubQH17XXServicesHelp : public ServicesHelp {
public:
    CHubQH17XXServicesHelp();
    // Pins (GpioServices.cpp), the I2C clock (I2cClock.cpp) and the Vantrel request
    // (RegisterServices.cpp).
    std::int32_t ConfigureGPIO(std::uint8_t hub, std::uint8_t pio, std::int32_t unused) override;
    std::int32_t VantrelRequest(std::uint8_t hub, std::uint16_t value) override;
    std::int32_t I2CFreqSel(std::uint8_t hub, std::int32_t crValue, std::int32_t nValue) override;
    std::int32_t OrvUsbGpioSet(std::uint8_t hub, std::uint8_t pio, std::uint8_t state) override;
    std::int32_t OrvUsbGpioGet(std::uint8_t hub, std::uint8_t pio, std::uint32_t& level) override;
    void GetPioRegister(std::uint8_t pio, std::uint32_t& bankBase, std::uint32_t& bitMask) override;
    void load_widget_map(std::int32_t familyCode) override;
    std::int32_t program_file(std::uint8_t hub, const std::string& path,
                              const std::string& serial, const std::string& serial2) override;
    std::int32_t ProgramMacAddress(std::uint8_t hub, const std::string& path,
                                   const std::string& serial, const std::string& serial2,
                                   const std::string& mac, const std::string& mac2,
                                   std::int32_t serialWanted) override;
    void DecodeConfigImage(std::uint8_t hub, std::uint32_t startOffset, std::uint32_t dataLength,
                           const std::uint8_t* data, std::vector<std::string>& names,
                           std::vector<std::string>& texts, std::int32_t& recordCount,
                           ConfigWriteRecord* keptRecords) override;
    std::int32_t program_widgets_values(std::uint8_t hub, const std::vector<std::string>& names,
                                        const std::vector<std::string>& values,
                                        std::int32_t realDevice,
                                        const std::string& blockPath) override;
    std::int32_t read_widget_values(std::uint8_t hub, std::string name,
                                    std::string& text) override;
    // Has the same parameters as UpdateHubString but is a different slot. This class leaves
    // UpdateHubString to the base, so calling one in place of the other compiles and runs another
    // body.
    std::int32_t UpdateHub3String(std::uint8_t hub, std::int32_t& counter,
                                  ConfigWriteRecord* records) override;
    // Overridden by no other helper here, so the four other families run the base body.
    std::int32_t RelocateStrings(std::uint8_t hub) override;
    std::int32_t UpdateConfigIndex(std::uint8_t hub, std::uint8_t* image) override;
    std::int32_t ResetHub(std::uint8_t hub) override;
    std::int32_t InvalidateSPIImage(std::uint8_t hub) override;
    std::int32_t ReadRegister(std::uint8_t hub, const void* address, std::uint16_t length,
                              std::uint8_t* buffer) override;
    std::int32_t WriteRegister(std::uint8_t hub, const void* address, std::uint16_t length,
                               const std::uint8_t* bytes) override;
    std::int32_t UsbRoleSwitch(std::uint8_t hub, std::uint8_t valueA, std::uint16_t valueB,
                               std::uint8_t port, std::uint16_t valueW) override;
    std::int32_t OrvUsbVantrel(std::uint8_t hub, std::uint16_t wValue) override;
    std::int32_t WriteVantrelConfig(std::uint8_t hub, const std::uint8_t* data,
                                    std::uint32_t length, std::int32_t enable) override;
    // The two maps are const pointers without lengths, so each must be as long as the body
    // expects. The text goes into the caller's vector, which may already hold lines from before.
    std::int32_t DynamicPortRemapping(std::uint8_t hub, const std::uint8_t* usb2Map,
                                      const std::uint8_t* usb3Map,
                                      std::vector<std::string>& lines) override;
    // The SPI flash slots of the 32-bit families (hub/services/spi).
    std::int32_t ReadSPIFlashPassThru(std::uint8_t hub, std::uint8_t* destination,
                                      std::uint32_t start, std::uint32_t end) override;
    // Each buffer is described by its own size, and the pointers are not const, so the body may
    // write into the caller's firmware and config. Do not pass memory that has to stay unchanged.
    std::int32_t ProgramSpiWithCfg(std::uint8_t hub, std::int32_t erase, std::int32_t delayMs,
                                   std::uint8_t* firmware, std::uint32_t firmwareSize,
                                   std::uint8_t* config, std::uint32_t configSize) override;
    std::int32_t ReadSPIMemory(std::uint8_t hub, std::uint32_t size,
                               const std::string& path) override;
    // The mode is delivered through the pointer and the return value is separate, so the caller
    // needs a valid byte to point at.
    std::int32_t GetConfigMode(std::uint8_t hub, std::uint8_t* mode) override;
    std::int32_t ProgramSpiWithCfgSerMAC(std::uint8_t hub, std::int32_t timeoutMs,
                                         std::int32_t erase, const std::string& firmware,
                                         const std::string& config, const std::string& serial,
                                         const std::string& serial2, const std::string& mac,
                                         const std::string& mac2,
                                         std::int32_t serialWanted) override;
    std::int32_t SpiFlashWriter(HubRecord* record, std::int32_t erase, const std::uint8_t* image,
                                std::uint32_t start, std::uint32_t length) override;
};
