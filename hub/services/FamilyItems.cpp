// Slots 10 and 11 of the family helpers: their configuration items; slot 31 of QH17XX, the
// layout of its strings.

#include "hub/config/ConfigItems.h"
#include "hub/config/StringLayout.h"
#include "hub/services/UsbClassNames.h"
#include "hub/services/FamilyHelpers.h"
#include "hub/services/FamilyItemHost.h"

namespace {

// Shared body of the five program_widgets_values overrides. It wraps the helper in a host and
// hands both the family and the host to the free function of the same name, whose result goes back
// unchanged.
std::int32_t program_items(ServicesHelp& helper, WidgetFamily family, std::uint8_t hub,
                           const std::vector<std::string>& names,
                           const std::vector<std::string>& values, std::int32_t realDevice,
                           const std::string& blockPath) {
    // A local is enough because the host holds only a reference to the helper, which is the object
    // whose method is running.
    FamilyItemHost host(helper);
    return ::program_widgets_values(family, host, hub, names, values, realDevice, blockPath);
}

// Counterpart of program_items for reading one item; the text comes back through the reference and
// the result is passed on as it is.
std::int32_t read_item(ServicesHelp& helper, WidgetFamily family, std::uint8_t hub,
                       const std::string& name, std::string& text) {
    FamilyItemHost host(helper);
    return ::read_widget_values(family, host, hub, name, text);
}

}  // namespace

// The WidgetFamily constant must match the class: apart from the helper itself, it is all that
// tells the shared code which family it is working for. This holds for each pair of overrides
// below.
std::int32_t CHubQH9207ServicesHelp::program_widgets_values(
    std::uint8_t hub, const std::vector<std::string>& names,
    const std::vector<std::string>& values, std::int32_t realDevice,
    const std::string& blockPath) {
    return program_items(*this, WidgetFamily::QH9207, hub, names, values, realDevice, blockPath);
}

// The name arrives by value and is passed on by reference, so this copy stays valid until
// read_item returns.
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

// RelocateStrings below also reads its strings through this method and takes any non-zero result
// as success.
std::int32_t CHubQH17XXServicesHelp::read_widget_values(std::uint8_t hub, std::string name,
                                                        std::string& text) {
    return read_item(*this, WidgetFamily::QH17XX, hub, name, text);
}

// Lays out the strings of one hub by giving lay_out_strings a reader that fetches a string by
// name. Item code can arrive here through FamilyItemHost::RelocateStrings, which forwards to the
// helper.
std::int32_t CHubQH17XXServicesHelp::RelocateStrings(std::uint8_t hub) {
    HubRecord* const record = RecordOf(hub);
    // The record is dereferenced for the ItemCall below, so a hub without one ends here with 0.
    if (record == nullptr) return 0;
    // Declared before the call object that is built from it, so it is also destroyed after it.
    FamilyItemHost host(*this);
    const ItemCall call(host, hub, *record, "CHubQH17XXServicesHelp::RelocateStrings");
    // Each read goes through this class's own read_widget_values and so builds a short-lived host
    // of its own. The lambda turns the integer result into the bool the layout expects, and the
    // outer expression turns the layout's bool back into 1 or 0.
    return lay_out_strings(call, [this, hub](const std::string& name, std::string& text) {
               return read_widget_values(hub, name, text) != 0;
           })
               ? 1
               : 0;
}
