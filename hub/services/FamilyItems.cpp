// Slots 10 and 11 of the family helpers: their configuration items; slot 31 of QH17XX, the
// layout of its strings.

#include "hub/config/ConfigItems.h"
#include "hub/config/StringLayout.h"
#include "hub/services/UsbClassNames.h"
#include "hub/services/ConfigArea.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesItemHost.h"

namespace {

// The configuration items' side of one family helper: its string record builders.
class FamilyItemHost final : public ServicesItemHost {
public:
    explicit FamilyItemHost(ServicesHelp& helper) : helper_(helper) {}

    std::int32_t UpdateHubString(std::uint8_t hub, std::int32_t& counter,
                                 ConfigWriteRecord* records) override {
        return helper_.UpdateHubString(hub, counter, records);
    }
    std::int32_t UpdateHub3String(std::uint8_t hub, std::int32_t& counter,
                                  ConfigWriteRecord* records) override {
        return helper_.UpdateHub3String(hub, counter, records);
    }
    std::uint32_t GetOtpConfigIndex(std::uint8_t hub) override { return ::GetOtpConfigIndex(hub); }
    std::int32_t UpdateHubString32(std::uint8_t hub, std::int32_t group, std::int32_t& counter,
                                   ConfigWriteRecord* records) override {
        return helper_.UpdateHubString32(hub, group, counter, records);
    }
    std::int32_t RelocateStrings(std::uint8_t hub) override {
        return helper_.RelocateStrings(hub);
    }
    std::int32_t OrvUsbConfigMode(std::uint8_t hub, std::uint8_t& mode) override {
        return g_hubServices.OrvUsbConfigMode(hub, &mode);
    }
    std::string GetUsbClassName(std::uint8_t code) override {
        InitUsbClassNames();
        return ::GetUsbClassName(code);
    }

    // Stand-ins until the hub controller's string records and the raw memory entry reader are
    // built: the string operations fail with last error 0xFFFF, the reader reads nothing.
    std::int32_t BuildUDCStringRecords(std::int32_t&, ConfigWriteRecord*,
                                       std::uint8_t hub) override {
        return NotAvailableYet(hub);
    }
    std::int32_t UpdateUDCString(const std::string&, std::uint8_t hub, std::string&) override {
        return NotAvailableYet(hub);
    }
    std::int32_t ReadXdataEntries(const std::string&, std::int32_t&, ConfigWriteRecord*) override {
        return 0;
    }

private:
    ServicesHelp& helper_;
};

std::int32_t program_items(ServicesHelp& helper, WidgetFamily family, std::uint8_t hub,
                           const std::vector<std::string>& names,
                           const std::vector<std::string>& values, std::int32_t realDevice,
                           const std::string& blockPath) {
    FamilyItemHost host(helper);
    return ::program_widgets_values(family, host, hub, names, values, realDevice, blockPath);
}

std::int32_t read_item(ServicesHelp& helper, WidgetFamily family, std::uint8_t hub,
                       const std::string& name, std::string& text) {
    FamilyItemHost host(helper);
    return ::read_widget_values(family, host, hub, name, text);
}

}  // namespace

std::int32_t CHubQH9207ServicesHelp::program_widgets_values(
    std::uint8_t hub, const std::vector<std::string>& names,
    const std::vector<std::string>& values, std::int32_t realDevice,
    const std::string& blockPath) {
    return program_items(*this, WidgetFamily::QH9207, hub, names, values, realDevice, blockPath);
}

std::int32_t CHubQH9207ServicesHelp::read_widget_values(std::uint8_t hub, std::string name,
                                                        std::string& text) {
    return read_item(*this, WidgetFamily::QH9207, hub, name, text);
}

std::int32_t CHubQH21XXServicesHelp::program_widgets_values(
    std::uint8_t hub, const std::vector<std::string>& names,
    const std::vector<std::string>& values, std::int32_t realDevice,
    const std::string& blockPath) {
    return program_items(*this, WidgetFamily::QH21XX, hub, names, values, realDevice, blockPath);
}

std::int32_t CHubQH21XXServicesHelp::read_widget_values(std::uint8_t hub, std::string name,
                                                        std::string& text) {
    return read_item(*this, WidgetFamily::QH21XX, hub, name, text);
}

std::int32_t CHubQH23XXServicesHelp::program_widgets_values(
    std::uint8_t hub, const std::vector<std::string>& names,
    const std::vector<std::string>& values, std::int32_t realDevice,
    const std::string& blockPath) {
    return program_items(*this, WidgetFamily::QH23XX, hub, names, values, realDevice, blockPath);
}

std::int32_t CHubQH23XXServicesHelp::read_widget_values(std::uint8_t hub, std::string name,
                                                        std::string& text) {
    return read_item(*this, WidgetFamily::QH23XX, hub, name, text);
}

std::int32_t CHubQH65XXServicesHelp::program_widgets_values(
    std::uint8_t hub, const std::vector<std::string>& names,
    const std::vector<std::string>& values, std::int32_t realDevice,
    const std::string& blockPath) {
    return program_items(*this, WidgetFamily::QH65XX, hub, names, values, realDevice, blockPath);
}

std::int32_t CHubQH65XXServicesHelp::read_widget_values(std::uint8_t hub, std::string name,
                                                        std::string& text) {
    return read_item(*this, WidgetFamily::QH65XX, hub, name, text);
}

std::int32_t CHubQH17XXServicesHelp::program_widgets_values(
    std::uint8_t hub, const std::vector<std::string>& names,
    const std::vector<std::string>& values, std::int32_t realDevice,
    const std::string& blockPath) {
    return program_items(*this, WidgetFamily::QH17XX, hub, names, values, realDevice, blockPath);
}

std::int32_t CHubQH17XXServicesHelp::read_widget_values(std::uint8_t hub, std::string name,
                                                        std::string& text) {
    return read_item(*this, WidgetFamily::QH17XX, hub, name, text);
}

std::int32_t CHubQH17XXServicesHelp::RelocateStrings(std::uint8_t hub) {
    HubRecord* const record = RecordOf(hub);
    if (record == nullptr) return 0;
    FamilyItemHost host(*this);
    const ItemCall call(host, hub, *record, "CHubQH17XXServicesHelp::RelocateStrings");
    return lay_out_strings(call, [this, hub](const std::string& name, std::string& text) {
               return read_widget_values(hub, name, text) != 0;
           })
               ? 1
               : 0;
}
