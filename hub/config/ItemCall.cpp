/*
 * Finds an item's address and mask and reads hub memory on behalf of one call. The family code
 * becomes a key prefix once, at construction, and the address, mask and row lookups build their
 * keys with it. Memory reads go to the process's hub instance by the family's address width; the
 * logged reads add a failure message to the plain one.
 */
#include "hub/config/ItemCall.h"

#include <cstdio>

#include "hub/access/CHubClassVirtual.h"
#include "hub/access/Log.h"
#include "hub/config/HubTables.h"

// A family code without a prefix gives an empty one, so keys are then the bare item names.
ItemCall::ItemCall(ConfigItemHost& host, std::uint8_t hub, HubRecord& record, const char* method)
    : host(host),
      hub(hub),
      record(record),
      method(method),
      prefix_(family_prefix(static_cast<std::int32_t>(record.familyCode)).value_or("")),
      addresses_(host.widgetAddressMap()),
      masks_(host.widgetMaskMap()) {}

std::string ItemCall::key(std::string_view name) const {
    return prefix_ + std::string(name);
}

std::uint32_t ItemCall::A(std::string_view name) const {
    // A missing row and a row holding 0 give the same result here; hasRow() tells them apart.
    const auto it = addresses_.find(key(name));
    return it == addresses_.end() ? 0 : static_cast<std::uint32_t>(it->second);
}

std::uint16_t ItemCall::W(std::string_view name) const {
    const auto it = masks_.find(key(name));
    return it == masks_.end() ? 0 : static_cast<std::uint16_t>(it->second);
}

bool ItemCall::hasRow(std::string_view name) const {
    return addresses_.contains(key(name));
}

bool ItemCall::read(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) const {
    CHubClassVirtual* const hubs = GetHubInstance();
    std::uint32_t count = 0;
    if (hubs == nullptr) return false;
    if (wideAddresses()) return hubs->ReadMemory32(&record, address, buffer, length, &count) != 0;
    return hubs->ReadMemory(hub, static_cast<std::uint16_t>(address), 0, buffer, length, &count,
                            0) != 0;
}

bool ItemCall::readLogged(std::uint32_t address, std::uint8_t* buffer,
                          std::uint32_t length) const {
    if (read(address, buffer, length)) return true;
    logFailed();
    return false;
}

bool ItemCall::readUuid(std::uint32_t address, std::string& text) const {
    std::uint8_t uuid[16] = {};
    if (!readLogged(address, uuid, 16)) return false;
    text.clear();
    // The text ends with byte 0, which is where ItemProgrammer::uuid() puts the last pair of
    // digits, so a programmed uuid reads back in the same order.
    for (int k = 15; k >= 0; --k) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", uuid[k]);
        text += digits;
    }
    return true;
}

void ItemCall::logFailed() const {
    LogMessage(1, "Failed : %s", method);
}

std::string chip_number_text(const HubRecord& record) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", record.chipNumber);
    return text;
}

bool item_port(std::string_view name, std::string_view head, std::string_view tail, int first,
               int last, int& port) {
    // With the length fixed first, head and tail cannot overlap and exactly one character is left
    // between them: "port3mapping" is 4 + 1 + 7, while "port12mapping" is one too long. On false
    // `port` keeps its old value.
    if (name.size() != head.size() + 1 + tail.size() || !name.starts_with(head) ||
        !name.ends_with(tail)) {
        return false;
    }
    const char digit = name[head.size()];
    if (digit < '0' + first || digit > '0' + last) return false;
    port = digit - '0';
    return true;
}
