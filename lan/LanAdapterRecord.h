#pragma once
// One Ethernet adapter as the tools keep it: what discovery found, the memory it configures from,
// the configuration image being read, built or written, and the last error. Twenty of these live
// in g_lanServices; the operations of both families work on them.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drivers/common/LanIoctl.h"

class L3LanServices;

inline constexpr int LAN_MAX_ADAPTERS = 20;

enum LanAdapterState : std::uint32_t {
    LAN_ADAPTER_NONE = 0,
    LAN_ADAPTER_FOUND = 1,
    LAN_ADAPTER_OPEN = 2,
    LAN_ADAPTER_CLOSED = 3,
};

enum LanFamilyCode : std::uint32_t {
    LAN_FAMILY_NONE = 0,       // an empty record
    LAN_FAMILY_QE1377 = 11,    // chips 0x1377, 0x1374, 0x137A, 0x1327
    LAN_FAMILY_UNKNOWN = 20,
    LAN_FAMILY_QE1677 = 31,    // chips 0x1607, 0x1604, 0x160F
};

enum LanMemoryType : std::uint32_t {
    LAN_MEMORY_NONE = 0,
    LAN_MEMORY_EEPROM = 1,      // signature 0xA5
    LAN_MEMORY_OTP = 2,         // signature 0xF3, or 0xF7 for the second image
    LAN_MEMORY_EEPROM_MAC = 3,  // QE1677 only: the MAC address alone, signature 0xAA
};

// The signature bytes of the configuration memories.
inline constexpr std::uint8_t LAN_SIGNATURE_EEPROM = 0xA5;
inline constexpr std::uint8_t LAN_SIGNATURE_EEPROM_MAC = 0xAA;
inline constexpr std::uint8_t LAN_SIGNATURE_OTP_FIRST = 0xF3;
inline constexpr std::uint8_t LAN_SIGNATURE_OTP_SECOND = 0xF7;

// A configuration image: 512 bytes in use, in storage of 546.
inline constexpr std::size_t LAN_IMAGE_SIZE = 512;
inline constexpr std::size_t LAN_IMAGE_STORAGE = 546;
using LanImage = std::array<std::uint8_t, LAN_IMAGE_STORAGE>;
using LanMac = std::array<std::uint8_t, 6>;

// The five USB strings of a QE1377 image, in descriptor order. Absent (no value) when the
// string's length byte is 0; a present string may be empty.
enum LanImageString : std::size_t {
    LAN_STRING_MANUFACTURER,
    LAN_STRING_PRODUCT,
    LAN_STRING_SERIAL,
    LAN_STRING_CONFIGURATION,
    LAN_STRING_INTERFACE,
    LAN_STRING_COUNT,
};
using LanImageStrings = std::array<std::optional<std::string>, LAN_STRING_COUNT>;

// The mandatory sections of a QE1377 INI file, in the order they are reported missing.
enum LanIniMandatory : std::size_t {
    LAN_INI_MAC_ADDRESS,
    LAN_INI_SERIAL_NUMBER,
    LAN_INI_STRING,
    LAN_INI_ID,
    LAN_INI_POWER,
    LAN_INI_GPIOPME0,
    LAN_INI_GPIOPME1,
    LAN_INI_LED_CONFIG0,
    LAN_INI_LED_CONFIG1,
    LAN_INI_LED_CONFIG2,
    LAN_INI_LED_BEHAVIOR,
    LAN_INI_GPIO_CONFIG,
    LAN_INI_CONFIG_FLAGS0,
    LAN_INI_PME_WUF,
    LAN_INI_POLL_INTERVAL,
    LAN_INI_MANDATORY_COUNT,
};

// What a QE1377 INI file said. Zero until a key sets it; the image builder turns what is left at
// zero into defaults. The current serial and the four other strings are the record's image
// strings. Optional values are the settings that carry a "given" mark.
struct LanIniSettings {
    LanMac currentMac{};
    LanMac maximumMac{};
    std::int32_t macIncrement = 0;
    std::optional<std::string> maximumSerial;
    std::int32_t serialIncrement = 0;

    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;  // one decimal digit per nibble

    std::int32_t ssMaxPower = 0;  // mA
    std::int32_t hsMaxPower = 0;

    std::uint32_t gpioEnable = 0;
    std::uint32_t gpioBuffer = 0;
    std::uint32_t gpioDirection = 0;
    std::uint32_t gpioData = 0;
    std::uint32_t gpioWake = 0;
    std::uint32_t gpioWakePolarity = 0;

    std::int32_t gpioPmeEnable = 0;
    std::int32_t gpioPmeConfiguration = 0;
    std::int32_t gpioPmeLength = 0;
    std::int32_t gpioPmePolarity = 0;
    std::int32_t gpioBufferType = 0;
    std::int32_t gpioPmeWolSelect = 0;
    std::int32_t pmeMagicPacketEnable = 0;
    std::int32_t pmePerfectDaEnable = 0;
    std::int32_t gpioConnectBufferType = 0;
    std::int32_t gpioConnectEnable = 0;
    std::int32_t gpioConnectPolarity = 0;
    std::int32_t pmeWuffEnable = 0;

    std::int32_t led3Enable = 0;
    std::int32_t led2Enable = 0;
    std::int32_t led1Enable = 0;
    std::int32_t led0Enable = 0;
    std::int32_t led1Function = 0;
    std::int32_t led0Function = 0;
    std::int32_t led3Function = 0;
    std::int32_t led2Function = 0;

    std::int32_t fsPollInterval = 0;
    std::int32_t hsPollInterval = 0;
    std::int32_t ssPollInterval = 0;

    std::int32_t filterAddressType = 0;
    std::int32_t filterPatternOffset = 0;
    std::uint32_t filterCrc = 0;  // kept, but the block carries the CRC of the pattern
    std::optional<std::string> filterPatternText;
    std::array<std::uint8_t, 128> filterPattern{};

    std::optional<std::uint32_t> configFlags0;
    std::int32_t swModeSuspendNSelect = 0;
    std::int32_t swModePolarity = 0;
    std::int32_t remoteWakeupEnable = 0;
    std::int32_t selfPower = 0;
    std::optional<std::uint32_t> configFlags1;
    std::int32_t genClk125Enable = 0;
    std::optional<std::uint32_t> configFlags2;
    std::optional<std::uint32_t> configFlags3;
    std::uint32_t ledBehavior = 0;
    std::optional<std::uint32_t> configFlags4;
    std::optional<std::uint32_t> configFlags5;

    bool ltmBeltGiven = false;
    std::array<std::uint32_t, 6> ltmBelt{};  // idle 0, idle 1, active 0, active 1, inactive 0, 1

    std::optional<std::uint32_t> commonTestBus;
    std::optional<std::uint32_t> usb3PllTestBus;
    std::optional<std::uint32_t> usb2AfeTestBus;
    std::optional<std::uint32_t> usb3AfeTestBus0;
    std::optional<std::uint32_t> usb3AfeTestBus1;
    std::optional<std::uint32_t> usb2ExtAttributes;
    std::optional<std::uint32_t> speedsSupported;
    std::optional<std::uint32_t> functionalitySupport;
    std::optional<std::uint32_t> u1ExitLatency;
    std::optional<std::uint32_t> u2ExitLatency;

    // The marks of the last reading: which mandatory sections it read without failure.
    std::array<bool, LAN_INI_MANDATORY_COUNT> sectionRead{};
};

// The state of one image operation, cleared as one block before an input file is read.
struct LanWorkArea {
    std::uint32_t capacity = 0;   // bytes the target memory takes: 512 or the EEPROM size
    std::uint32_t bytesUsed = 0;
    std::array<char, 8> modeText{};  // "PREVIEW" while a preview runs
    std::uint32_t targetSignature = 0;
    std::uint32_t otpDataStart = 0;  // 0, or 257 for the second OTP image
    LanImageStrings strings;
    LanIniSettings ini;
    std::string sourceAddress;
    std::uint32_t interfaceIndex = 0;
    std::string destinationAddress;
};

// Deletes a family object through its base, where the class is complete.
struct LanServicesDeleter {
    void operator()(L3LanServices* services) const;
};
using LanServicesPtr = std::unique_ptr<L3LanServices, LanServicesDeleter>;

using LanLastError = std::uint32_t;

// What one operation on an adapter learned of its memories: the EEPROM probe (and byte 0, which
// it reads) and the whole OTP, each kept with its outcome and reused until the operation writes
// that memory. Only while an operation runs (LanMemoryOperation); otherwise every read goes to
// the device.
struct LanMemoryView {
    int operations = 0;  // nesting depth of running operations
    bool probed = false;
    LanLastError probeCode = 0;
    std::uint32_t eepromSize = 0;
    std::uint8_t eepromByte0 = 0;
    bool otpRead = false;
    LanLastError otpCode = 0;
    std::array<std::uint8_t, 512> otp{};
};

// Value-initialised; clearing a record is assigning a fresh one, which also releases the family
// object it owns.
struct LanAdapterRecord {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t chipId = 0;
    LanFamilyCode familyCode = LAN_FAMILY_NONE;
    LanMemoryType memoryInUse = LAN_MEMORY_NONE;
    LanMemoryType memorySelection = LAN_MEMORY_NONE;
    LanWorkArea work;
    LanImage image{};
    std::uint32_t eepromSize = 0;  // 0: no EEPROM
    std::uint32_t slot = 0;
    LanLinkMode linkMode = LAN_LINK_MODE_NONE;
    std::array<std::uint8_t, 1024> location{};  // UTF-16 as the driver reports it
    std::string macText;
    LanServicesPtr services;
    std::string instancePath;
    std::int32_t openIndex = -1;
    LanAdapterState state = LAN_ADAPTER_NONE;
    std::uint32_t otpImage = 0;  // 1: data from OTP byte 1; 2: from OTP byte 0x101
    LanLastError lastError = 0;
    std::uint32_t imageLoaded = 0;
    std::uint32_t offline = 0;  // item values come from `image` instead of the device
    std::array<std::uint8_t, LAN_IMAGE_SIZE> otpBuffer{};
    std::uint32_t otpWriteStart = 0;
    LanMemoryView memoryView;
};
