#pragma once
// The QH17XX minihost rules: three tables in hub memory of the devices a downstream port
// connects, matched by vendor and product ID, by both under a 32-bit mask, or by class code.
// Each table is programmed from one "+"-separated text and printed back as readable lines.

#include <string>
#include <string_view>

#include "hub/config/ConfigWriteRecord.h"
#include "hub/config/ItemCall.h"

// Whether `name` is one of the three rule text items.
bool is_minihost_rule_item(std::string_view name);

// The records of a rule text: the count byte, then one entry per rule at its index. False, with
// last error 0x1012 and "Invalid minihost rule text" (level 1), for a text without "+", a field
// without digits or beyond 32 bits, incomplete groups, a count or rule index beyond the table.
bool minihost_rule_records(const ItemCall& call, ConfigRecordArray& records,
                           std::string_view name, std::string_view text);

// The configured rules as lines, for "minihostrulesconfigured". False when a read failed (the
// text then holds the lines gathered so far).
bool read_minihost_rules(const ItemCall& call, std::string& text);
