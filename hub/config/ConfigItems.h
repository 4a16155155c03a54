#pragma once
// The configuration items of the hub families: program_widgets_values and read_widget_values of
// the family helpers, by family. The helpers pass the hub services' side as a ConfigItemHost.

#include <cstdint>
#include <string>
#include <vector>

#include "hub/access/HubRecord.h"
#include "hub/config/ConfigItemHost.h"
#include "hub/config/WidgetMapLoader.h"

// Turns the items (names[i] has the value values[i]) into one configuration block written to
// `path`. The QH21XX, QH23XX, QH65XX and QH17XX members first store `realDevice` in the hub record. Non-zero when
// the file was written; 0 on any failure, with no new file. The hub is only read, never written.
int program_widgets_values(WidgetFamily family, ConfigItemHost& host, std::uint8_t hub,
                           const std::vector<std::string>& names,
                           const std::vector<std::string>& values, std::int32_t realDevice,
                           const std::string& path);

// Reads one item of the hub as text into `text`. 1, or 0 with `text` unchanged.
int read_widget_values(WidgetFamily family, ConfigItemHost& host, std::uint8_t hub,
                       const std::string& name, std::string& text);

// The family members behind them.
int program_qh9207_items(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& values, const std::string& path);
int program_qh21xx_items(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& values, const std::string& path);
int program_qh23xx_items(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& values, const std::string& path);
int program_qh65xx_items(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& values, const std::string& path);
int program_qh17xx_items(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                         const std::vector<std::string>& names,
                         const std::vector<std::string>& values, const std::string& path);
int read_qh9207_item(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                     const std::string& name, std::string& text);
int read_qh21xx_item(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                     const std::string& name, std::string& text);
int read_qh23xx_item(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                     const std::string& name, std::string& text);
int read_qh65xx_item(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                     const std::string& name, std::string& text);
int read_qh17xx_item(ConfigItemHost& host, std::uint8_t hub, HubRecord& record,
                     const std::string& name, std::string& text);
