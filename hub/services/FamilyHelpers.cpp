/*
 * Turns a family name into the matching ServicesHelp object and supplies the method bodies that
 * differ between families only by a constant. Each constructor hands its row of numbers to the
 * base through SetLayout. Widget loading and the two request resets go through file-local
 * functions, which keeps those overrides to one line each.
 */
#include "hub/services/FamilyHelpers.h"

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/config/WidgetMapLoader.h"
#include "hub/services/L3Services.h"

namespace {

// area size, firmware size, OTP status register, its recipient, the status byte's bit telling the
// configuration is in SPI flash, the OTP status mask, the data start
constexpr ServicesHelp::Layout kQH9207Layout{0x0800, 0x10000, 0x411D, 0, 0x02, 0x04, 2};
constexpr ServicesHelp::Layout kQH21XXLayout{0x2000, 0x10000, 0x411D, 0, 0x02, 0x04, 2};
constexpr ServicesHelp::Layout kQH23XXLayout{0x2000, 0x10000, 0x411D, 0, 0x02, 0x04, 7};
constexpr ServicesHelp::Layout kQH65XXLayout{0x2000, 0x40000, 0xBFD23400, 1, 0x08, 0x20, 2};
// The fields are positional, so a new row must keep their order. A status byte of 0x08 tells of a
// configuration in SPI flash on QH65XX but not here, where the bit is 0x10.
constexpr ServicesHelp::Layout kQH17XXLayout{0x2000, 0x40000, 0xBFD23400, 1, 0x10, 0x20, 0x12};

// Inside the classes the member load_widget_map hides the free function of that name, so the call
// is made from here. The five helpers share the three g_hubServices containers.
void loadWidgets(WidgetFamily family, std::int32_t familyCode) {
    load_widget_map(family, familyCode, g_hubServices.m_widgetAddressMap,
                    g_hubServices.m_widgetMaskMap, g_hubServices.m_widgetNameList);
}

// Inverts the result: a request that returns 0 gives 1, and any other value gives 0.
std::int32_t resetByRequest(std::uint8_t hub) {
    return GetHubInstance()->ResetViaRequest(hub) == 0 ? 1 : 0;
}

}  // namespace

ServicesHelp* CreateFamilyHelper(std::string_view familyName, HubFamilyCode& code) {
    struct Row {
        std::string_view family;
        HubFamilyCode code;
        ServicesHelp* (*create)();
    };
    static constexpr Row kRows[] = {
        {"QH9207", kFamilyQH9207, []() -> ServicesHelp* { return new CHubQH9207ServicesHelp; }},
        {"QH21XX", kFamilyQH21XX, []() -> ServicesHelp* { return new CHubQH21XXServicesHelp; }},
        {"QH23XX", kFamilyQH23XX, []() -> ServicesHelp* { return new CHubQH23XXServicesHelp; }},
        {"QH65XX", kFamilyQH65XX, []() -> ServicesHelp* { return new CHubQH65XXServicesHelp; }},
        {"QH17XX", kFamilyQH17XX, []() -> ServicesHelp* { return new CHubQH17XXServicesHelp; }},
    };
    for (const Row& row : kRows) {
        if (row.family == familyName) {
            code = row.code;
            // The caller owns the new object; no pointer to it is kept here.
            return row.create();
        }
    }
    // Without a match, code keeps the value the caller gave it. The comparison is exact, so
    // "qh21xx" ends up here.
    return nullptr;
}

CHubQH9207ServicesHelp::CHubQH9207ServicesHelp() { SetLayout(kQH9207Layout); }
CHubQH21XXServicesHelp::CHubQH21XXServicesHelp() { SetLayout(kQH21XXLayout); }
CHubQH23XXServicesHelp::CHubQH23XXServicesHelp() { SetLayout(kQH23XXLayout); }
CHubQH65XXServicesHelp::CHubQH65XXServicesHelp() { SetLayout(kQH65XXLayout); }
CHubQH17XXServicesHelp::CHubQH17XXServicesHelp() { SetLayout(kQH17XXLayout); }

void CHubQH9207ServicesHelp::load_widget_map(std::int32_t code) { loadWidgets(WidgetFamily::QH9207, code); }
void CHubQH21XXServicesHelp::load_widget_map(std::int32_t code) { loadWidgets(WidgetFamily::QH21XX, code); }
void CHubQH23XXServicesHelp::load_widget_map(std::int32_t code) { loadWidgets(WidgetFamily::QH23XX, code); }
void CHubQH65XXServicesHelp::load_widget_map(std::int32_t code) { loadWidgets(WidgetFamily::QH65XX, code); }
void CHubQH17XXServicesHelp::load_widget_map(std::int32_t code) { loadWidgets(WidgetFamily::QH17XX, code); }

std::int32_t CHubQH65XXServicesHelp::ResetHub(std::uint8_t hub) { return resetByRequest(hub); }
std::int32_t CHubQH17XXServicesHelp::ResetHub(std::uint8_t hub) { return resetByRequest(hub); }

// The QH65XX restarts on the enable message alone.
std::int32_t CHubQH65XXServicesHelp::ResetHubViaVsm(std::uint8_t hub) {
    LogMessage(1, "Resetting device using VSM Hub Controller Enable command\n");
    return EnableThroughVsm(hub);
}
