#pragma once
// What the hub access object keeps about the SPI flash of each hub. Only the identified part
// name is here so far; the identification adds the rest of what it learns.

#include <string>

struct SpiFlashInfo {
    std::string partName;
};
