#pragma once
// The family helpers (ServicesHelp) belong to the hub services, the layer above this one; the
// hub access object only holds them in its records. What it needs of them comes through these
// hooks, which the hub services set when they start. While a hook is unset the access object
// knows no family: OTP access has no bound, and HCEOpen finds no family for the SKU it read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hub/access/HubRecord.h"

struct FamilyHooks {
    // The configuration area size of the hub's family helper; nothing when it has none.
    std::function<std::optional<std::uint16_t>(const HubRecord& record)> configAreaSize;
    // HCEOpen, once it has the SKU of the function it opened as record 0: finds the family of the
    // SKU, gives the record its family helper, family code, chip number and state 2, reads the
    // boot register and takes the one hub as the services' hub count. 0, or -1 when the SKU names
    // no family.
    std::function<std::int32_t(HubRecord& record, const std::string& sku)> adoptHceFamily;
    // Deletes the record's family helper and clears it: before a record is reused, so a helper
    // neither leaks nor stays on a record that another hub takes.
    std::function<void(HubRecord& record)> deleteHelper;
};

FamilyHooks& familyHooks();

// The hook's answer, or nothing while it is unset.
std::optional<std::uint16_t> ConfigAreaSize(const HubRecord& record);
