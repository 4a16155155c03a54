#pragma once
// Console output and key input of the command line.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

// Set by any /s0, /s, /s1 or /s2 argument: ConsolePrint then prints nothing.
extern int g_silentMode;

// Console text attributes ConsolePrint takes.
enum ConsoleColour : std::uint8_t {
    kColourSuccess = 10,  // bright green
    kColourError = 12,    // bright red
    kColourNotice = 14,   // bright yellow
    kColourKeep = 255,    // leave the current colour alone
};

// Prints `text` and a line end in `colour` unless `silent`; the colour is set and restored even
// when nothing is printed. Callers pass g_silentMode.
void ConsolePrint(std::string_view text, int silent, ConsoleColour colour);
// The same for text that carries its own line ends (or continues a line): nothing is added.
void ConsoleWrite(std::string_view text, int silent, ConsoleColour colour);

// A message with its values, as printf writes it.
template <typename... Args>
std::string FormatText(const char* pattern, Args... args) {
    std::string text(static_cast<std::size_t>(std::snprintf(nullptr, 0, pattern, args...)), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

// Prints "Invalid Arguments" in red (unless silent) and returns kExitInvalidArguments.
int ReportInvalidArguments();

// Flushes the prompt, waits for a key, reads it without echo, then discards any further keys
// already typed at a terminal. Returns the first key, or plat::kEndOfInput once input has ended
// (which callers take as "no"). The machine's time runs during the wait.
int WaitForKeyPress();

// Discards every key typed at a terminal so far, without waiting. Piped input keeps its bytes:
// each answers one prompt.
void DrainKeyboardInput();
