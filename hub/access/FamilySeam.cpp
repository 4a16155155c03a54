/*
 * Keeps the single shared set of family hooks and answers configuration size queries through it.
 */
#include "hub/access/FamilySeam.h"

FamilyHooks& familyHooks() {
    static FamilyHooks hooks;
    return hooks;
}

std::optional<std::uint16_t> ConfigAreaSize(const HubRecord& record) {
    const FamilyHooks& hooks = familyHooks();
    return hooks.configAreaSize ? hooks.configAreaSize(record) : std::nullopt;
}
