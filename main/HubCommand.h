#pragma once
// The hub command handler.

#include <string>
#include <vector>

// Runs one hub command. `args` is the command line from the command word on; the result is the
// exit code.
int RunUsbHubCommand(const std::vector<std::string>& args);
