/*
 * Keeps the facts that differ between hub generations in one constant table and finds a row by
 * family name. A caller looks a family up once and then reads addresses, sizes and flags straight
 * from the row. The rows are compile-time constants with no state behind them, so lookups can come
 * in any order. Zero carries meaning in several columns, such as no such device or no preparing
 * request, so it is not just a blank.
 */
#include "sim/usb/HubGeneration.h"

#include <array>

namespace sim {

namespace {

// Each row names its fields in the order the struct declares them, as designated initializers
// require, and a field left out would silently become 0 and read as absent. Columns also depend on
// each other: with otpLock set, the lock byte lies two below dataStart, so byte 0 for QH21XX (2 -
// 2) and byte 0x10 for QH17XX (0x12 - 2). A codeSize of 0x12000 leaves 0x2000 bytes above 0x10000,
// out of window 2's reach.
constexpr std::array kGenerations = {
    HubGeneration{.family = "QH9207", .asicType = 2, .space32 = false, .otpSize = 0x800, .dataStart = 2,
                  .otpLock = false, .hubIdentity = 0x3000, .superSpeedIdentity = 0, .controllerIdentity = 0x42B2,
                  .reset = HubResetTrigger::Register080A, .memoryWindows = false, .bank3 = false,
                  .registerWrite04 = true, .otpPrepare = 0, .runsRamProgram = true, .codeSize = 0,
                  .spiConfigArea = 0x10000, .otpStatusRegister = 0x411D, .otpStatusBit = 0x04,
                  .spiCapture = 0x4A10, .spiSignatureSector = 0xF000,
                  .firmwareRevision = 0x0110, .deviceRevision = 0x01, .controllerPid = 0x9207},
    HubGeneration{.family = "QH21XX", .asicType = 4, .space32 = false, .otpSize = 0x2000, .dataStart = 2,
                  .otpLock = true, .hubIdentity = 0x3000, .superSpeedIdentity = 0x4448, .controllerIdentity = 0x42D6,
                  .reset = HubResetTrigger::Register080A, .memoryWindows = true, .bank3 = true,
                  .registerWrite04 = false, .otpPrepare = 0x8DFA, .runsRamProgram = true, .codeSize = 0x12000,
                  .spiConfigArea = 0x10000, .otpStatusRegister = 0x411D, .otpStatusBit = 0x04,
                  .spiCapture = 0x4A10, .spiSignatureSector = 0xF000,
                  .firmwareRevision = 0x0121, .deviceRevision = 0xB0, .controllerPid = 0x2740},
    HubGeneration{.family = "QH23XX", .asicType = 5, .space32 = false, .otpSize = 0x2000, .dataStart = 7,
                  .otpLock = false, .hubIdentity = 0x3000, .superSpeedIdentity = 0x4448, .controllerIdentity = 0x42D6,
                  .reset = HubResetTrigger::Register080A, .memoryWindows = true, .bank3 = false,
                  .registerWrite04 = false, .otpPrepare = 0, .runsRamProgram = false, .codeSize = 0x12000,
                  .spiConfigArea = 0x10000, .otpStatusRegister = 0x411D, .otpStatusBit = 0x04,
                  .spiCapture = 0x4A10, .spiSignatureSector = 0xF000,
                  .firmwareRevision = 0x0132, .deviceRevision = 0xA0, .controllerPid = 0x4940},
    HubGeneration{.family = "QH65XX", .asicType = 6, .space32 = true, .otpSize = 0x2000, .dataStart = 2,
                  .otpLock = true, .hubIdentity = 0xBF803000, .superSpeedIdentity = 0, .controllerIdentity = 0xBF8042D6,
                  .reset = HubResetTrigger::Request29, .memoryWindows = false, .bank3 = false,
                  .registerWrite04 = false, .otpPrepare = 0, .runsRamProgram = false, .codeSize = 0,
                  .spiConfigArea = 0x40000, .otpStatusRegister = 0xBFD23400, .otpStatusBit = 0x20,
                  .spiCapture = 0xBFD22310, .spiSignatureSector = 0x1F000,
                  .firmwareRevision = 0x0207, .deviceRevision = 0xB0, .controllerPid = 0x494A},
    HubGeneration{.family = "QH17XX", .asicType = 7, .space32 = true, .otpSize = 0x2000, .dataStart = 0x12,
                  .otpLock = true, .hubIdentity = 0xBF803000, .superSpeedIdentity = 0xBF804448, .controllerIdentity = 0xBF8042D6,
                  .reset = HubResetTrigger::Request29, .memoryWindows = false, .bank3 = false,
                  .registerWrite04 = false, .otpPrepare = 0, .runsRamProgram = false, .codeSize = 0,
                  .spiConfigArea = 0x40000, .otpStatusRegister = 0xBFD23400, .otpStatusBit = 0x20,
                  .spiCapture = 0xBFD22310, .spiSignatureSector = 0x1F000,
                  .firmwareRevision = 0x0105, .deviceRevision = 0xA0, .controllerPid = 0x7040},
};

}  // namespace

// Compares the whole name, case included: "QH21XX" finds its row, while "qh21xx" or a longer name
// finds none. The row belongs to the table and lasts as long as the program, so the caller never
// frees it and may keep the pointer.
const HubGeneration* findHubGeneration(std::string_view family) {
    // Bound by reference because the address of the element is returned; a copy's address would
    // dangle.
    for (const HubGeneration& g : kGenerations) {
        if (g.family == family) return &g;
    }
    return nullptr;
}

}  // namespace sim
