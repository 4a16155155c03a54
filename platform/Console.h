#pragma once
// The console: text colours and key input.
//
// Attributes are the system's console text attributes: bits 0-3 the foreground (1 blue, 2 green,
// 4 red, 8 bright); the program uses 12 (bright red), 10 (bright green) and 14 (bright yellow)
// and restores the attribute it found, 7 (the default grey). When standard output is a terminal
// and NO_COLOR is unset or empty, setting an attribute writes the matching ANSI colour (the
// default attribute writes a reset) to standard output; otherwise nothing is written and the
// attribute is only remembered.
//
// Keys: on a terminal, keys are read one byte at a time without echo and without waiting for a
// line end; when standard input is not a terminal its bytes are the keys, the answers to the
// program's prompts in order. The end of input counts
// as a pending key that reads as kEndOfInput, which callers take as the answer "no", so a wait
// for a key never spins forever.

#include <cstdint>

namespace plat {

constexpr std::uint16_t kDefaultConsoleAttribute = 7;
constexpr std::uint16_t kAttributeBrightGreen = 10;
constexpr std::uint16_t kAttributeBrightRed = 12;
constexpr std::uint16_t kAttributeBrightYellow = 14;

std::uint16_t getConsoleAttribute();
void setConsoleAttribute(std::uint16_t attribute);

constexpr int kEndOfInput = -1;

// True when a key is waiting or standard input has ended. Does not wait for a key; on a terminal
// with nothing pending it returns after a few milliseconds, so a loop polling it stays cheap.
bool keyPending();
// The next key (0..255), waiting for one; kEndOfInput once standard input has ended. The
// machine's time runs while the program waits: when a key comes, the virtual clock advances by
// the real time the wait took, and by at least one second.
int readKeyNoEcho();
// On a terminal, reads and drops every key already typed, without waiting and without moving the
// clock. Other input keeps its bytes: each is the answer to a prompt still to come.
void discardPendingKeys();

}  // namespace plat
