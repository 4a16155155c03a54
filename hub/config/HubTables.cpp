/*
 * Fills a map from the SKU table up to its end marker, overwriting the family of a SKU already
 * present.
 */
#include "hub/config/HubTables.h"

void load_sku_family_map(std::map<std::string, std::string>& map) {
    for (const SkuFamily& pair : kSkuFamilies) {
        if (pair.sku == kTableEnd) {
            return;
        }
        map[std::string(pair.sku)] = pair.family;
    }
}
