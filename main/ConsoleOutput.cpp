#include "main/ConsoleOutput.h"

#include <iostream>
#include <string>

#include "main/CliExitCode.h"
#include "platform/Console.h"

int g_silentMode = 0;

void ConsolePrint(std::string_view text, int silent, ConsoleColour colour) {
    ConsoleWrite(std::string(text) + '\n', silent, colour);
}

void ConsoleWrite(std::string_view text, int silent, ConsoleColour colour) {
    const bool recolour = colour != kColourKeep;
    const std::uint16_t saved = plat::getConsoleAttribute();
    if (recolour) {
        plat::setConsoleAttribute(colour);
    }
    if (silent == 0) {
        std::cout << text << std::flush;
    }
    if (recolour) {
        plat::setConsoleAttribute(saved);
    }
}

int ReportInvalidArguments() {
    ConsolePrint("Invalid Arguments", g_silentMode, kColourError);
    return kExitInvalidArguments;
}

int WaitForKeyPress() {
    // The read itself waits for the key, which keeps the processor free where a poll would spin.
    std::cout << std::flush;  // the prompt is on the screen before the wait
    const int key = plat::readKeyNoEcho();
    if (key != plat::kEndOfInput) DrainKeyboardInput();
    return key;
}

void DrainKeyboardInput() { plat::discardPendingKeys(); }
