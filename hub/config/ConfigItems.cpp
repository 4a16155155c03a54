/*
 * Routes a request to write or read configuration items to the code of one hub family. Both entry
 * points first fetch the hub's record from the process-wide hub object, then switch on the family
 * the caller names and pass the host through untouched. The family is taken from the argument and
 * is not compared with the record, so the caller must pass the one that fits the hub.
 */
#include "hub/config/ConfigItems.h"

#include "hub/access/CHubClassVirtual.h"

namespace {

// Null when there is no hub object yet or it gives no record; both callers turn that into 0.
HubRecord* hub_record(std::uint8_t hub) {
    CHubClassVirtual* const hubs = GetHubInstance();
    return hubs == nullptr ? nullptr : hubs->GetHubRecord(hub);
}

}  // namespace

int program_widgets_values(WidgetFamily family, ConfigItemHost& host, std::uint8_t hub,
                           const std::vector<std::string>& names,
                           const std::vector<std::string>& values, std::int32_t realDevice,
                           const std::string& path) {
    HubRecord* const record = hub_record(hub);
    // Checked before realDevice is stored, so a call with unpaired names and values leaves the
    // record unchanged.
    if (record == nullptr || names.size() != values.size()) return 0;
    switch (family) {
    case WidgetFamily::QH9207:
        // The one family that ignores `realDevice`; the record keeps its earlier value.
        return program_qh9207_items(host, hub, *record, names, values, path);
    case WidgetFamily::QH21XX:
        record->realDevice = static_cast<std::uint32_t>(realDevice);
        return program_qh21xx_items(host, hub, *record, names, values, path);
    case WidgetFamily::QH23XX:
        record->realDevice = static_cast<std::uint32_t>(realDevice);
        return program_qh23xx_items(host, hub, *record, names, values, path);
    case WidgetFamily::QH65XX:
        record->realDevice = static_cast<std::uint32_t>(realDevice);
        return program_qh65xx_items(host, hub, *record, names, values, path);
    case WidgetFamily::QH17XX:
        record->realDevice = static_cast<std::uint32_t>(realDevice);
        return program_qh17xx_items(host, hub, *record, names, values, path);
    }
    // Reached only by a value outside the listed families.
    return 0;
}

int read_widget_values(WidgetFamily family, ConfigItemHost& host, std::uint8_t hub,
                       const std::string& name, std::string& text) {
    HubRecord* const record = hub_record(hub);
    if (record == nullptr) return 0;
    switch (family) {
    case WidgetFamily::QH9207:
        return read_qh9207_item(host, hub, *record, name, text);
    case WidgetFamily::QH21XX:
        return read_qh21xx_item(host, hub, *record, name, text);
    case WidgetFamily::QH23XX:
        return read_qh23xx_item(host, hub, *record, name, text);
    case WidgetFamily::QH65XX:
        return read_qh65xx_item(host, hub, *record, name, text);
    case WidgetFamily::QH17XX:
        return read_qh17xx_item(host, hub, *record, name, text);
    }
    return 0;
}
