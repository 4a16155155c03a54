#pragma once
// The register map loader: fills the widget name list, the widget address map and the widget mask
// map for a hub when it is opened. The maps are never cleared, so they gather the rows of every
// family loaded since start-up side by side, each under its own prefix; the name list always
// describes the class loaded last.

#include <cstdint>

#include "hub/config/WidgetModel.h"

// The family helper classes, each with its own class widget list and rows.
enum class WidgetFamily { QH9207, QH21XX, QH23XX, QH65XX, QH17XX };

// What a family helper's load_widget_map does: the name list becomes the class widget list
// (and, on QH21XX and QH23XX, the USB3 widget names), then the class's rows go in under the
// prefix of `familyCode`. Codes without rows (2, 6, anything outside 0 to 5) leave both maps as
// they were but still replace the name list.
void load_widget_map(WidgetFamily family, std::int32_t familyCode, WidgetAddressMap& addresses,
                     WidgetMaskMap& masks, WidgetNameList& names);

// The same for the class that a hub of `familyCode` opens with (0 QH9207, 1 QH21XX, 3 QH23XX,
// 4 QH65XX, 5 QH17XX); a code without a family helper loads nothing.
void load_widget_map(std::int32_t familyCode, WidgetAddressMap& addresses, WidgetMaskMap& masks,
                     WidgetNameList& names);

// The shared row builders that load_widget_map uses for the families with 16-bit addresses.
void add_common_widget_rows(std::int32_t familyCode, WidgetAddressMap& addresses,
                            WidgetMaskMap& masks);
// Also appends the USB3 widget names to `names`, whatever the code.
void add_usb3_widget_rows(std::int32_t familyCode, WidgetAddressMap& addresses,
                          WidgetMaskMap& masks, WidgetNameList& names);
