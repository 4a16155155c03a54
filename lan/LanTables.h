#pragma once
// Start-up tables of the Ethernet services. Text tables end with an "END" entry, which is how
// their readers find the end.

#include <array>
#include <string>
#include <string_view>
#include <vector>

// LanSkuFamilyTable: (SKU, family code name) pairs, ended by ("END", "END").
struct LanSkuFamilyRow {
    std::string_view sku;
    std::string_view family;
};

// The PCIe rows; nothing reads them.
inline constexpr LanSkuFamilyRow kLanPcieSkuFamilyTable[] = {
    {"QE1607", "KILDRAVEN"},
    {"QE1604", "KILDRAVEN"},
    {"QE160F", "KILDRAVEN"},
    {"END", "END"},
};

// The USB rows, loaded into every services object's SKU map ("QE3308" stands twice).
inline constexpr LanSkuFamilyRow kLanUsbSkuFamilyTable[] = {
    {"QE1377", "HARTOSK"},
    {"QE1374", "HARTOSK"},
    {"QE1327", "HARTOSK"},
    {"QE3302", "HARTOSK"},
    {"QE3308", "HARTOSK"},
    {"QE3308", "HARTOSK"},
    {"END", "END"},
};

// LanWidgetNameList: the item names of a family in the order the item lists show them.
inline constexpr std::string_view kQE1677WidgetNameList[] = {
    "eepromConfig",
    "macaddr",
    "subsystemvid",
    "subsystemid",
    "auxcurrent",
    "pmeSupport",
    "ClkPowerEnable",
    "ASPMControl",
    "L1Latency",
    "L0Latency",
    "LTRSupport",
    "OBFFSupport",
    "L1PMSubstates",
    "PciPmL1",
    "PciPmL2",
    "ASPML2",
    "ASPML1",
    "LED0Enable",
    "LED1Enable",
    "LED2Enable",
    "LED3Enable",
    "LED0Function",
    "LED1Function",
    "LED2Function",
    "LED3Function",
    "LED0CombineEnable",
    "LED1CombineEnable",
    "LED2CombineEnable",
    "LED3CombineEnable",
    "LED0",
    "LED1",
    "LED2",
    "LED3",
    "LED0Polarity",
    "LED1Polarity",
    "LED2Polarity",
    "LED3Polarity",
    "LEDActivity",
    "LEDRate",
    "LEDPulsing",
    "macSpeedDetect",
    "macConfiguration",
    "macDuplexMode",
    "macDuplexDetection",
    "macDuplexPolarity",
    "macEEETxClkStopEnable",
    "macRgmiiTxDelayEnable",
    "macRgmiiRxEnable",
    "macRefClk25Enable",
    "macClk125Enable",
    "macEEEEnable",
    "userInitentry",
    "END",
};
static_assert(std::size(kQE1677WidgetNameList) == 52 + 1);

inline constexpr std::string_view kQE1377WidgetNameList[] = {
    "macaddr",
    "usb2vid",
    "usb2pid",
    "usb2did",
    "usb3vid",
    "usb3pid",
    "usb3did",
    "langid",
    "manufacturer",
    "product",
    "serial",
    "configstring",
    "interfacestring",
    "enremwakeup",
    "enselfpower",
    "enbuspower",
    "eepromconfigflag0",
    "eepromconfigflag1",
    "eepromconfigflag2",
    "eepromconfigflag3",
    "eepromconfigflag4",
    "eepromconfigflag5",
    "FSmaxpower",
    "HSmaxpower",
    "SSmaxpower",
    "FSinterruptEPinterval",
    "HSinterruptEPinterval",
    "SSinterruptEPinterval",
    "SWModeSuspendNSelect",
    "SWModePolarity",
    "LED3Enable",
    "LED2Enable",
    "LED1Enable",
    "LED0Enable",
    "LED1Function",
    "LED0Function",
    "LED3Function",
    "LED2Function",
    "LED1Behavior",
    "LED2Behavior",
    "GPIOEnable",
    "GPIOBuffer",
    "GPIODirection",
    "GPIOData",
    "GPIOWake",
    "GPIOWakePolarity",
    "GPIOPMEEnable",
    "GPIOPMEConfiguration",
    "GPIOPMELength",
    "GPIOPMEPolarity",
    "GPIOBufferType",
    "GPIOPMEWOLSelect",
    "PMEMagicPacketEnable",
    "PMEPerfectDAEnable",
    "PMEBCPacketEnable",
    "PMEWUFFEnable",
    "END",
};
static_assert(std::size(kQE1377WidgetNameList) == 56 + 1);

inline constexpr std::string_view kLanTableEnd = "END";

// The names of a LanWidgetNameList, up to its "END".
template <std::size_t N>
std::vector<std::string> lan_widget_names(const std::string_view (&list)[N]) {
    std::vector<std::string> names;
    for (std::string_view name : list) {
        if (name == kLanTableEnd) break;
        names.emplace_back(name);
    }
    return names;
}
