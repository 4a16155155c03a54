#pragma once
// The Ethernet command handler.

#include <string>
#include <vector>

// Runs one Ethernet command. `args` is the command line from the command word on; the result is
// the exit code.
int RunLanCommand(const std::vector<std::string>& args);
