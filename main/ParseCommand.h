#pragma once
// The /parse command on its own: prints a configuration file or an OTP dump without touching a
// hub.

#include <optional>
#include <string>
#include <vector>

// Runs a hub command line (`args` from the command word on) that starts with /parse and holds
// no other hub action, and returns its exit code. Any other line is left to the hub command
// handler: the result is then empty.
std::optional<int> RunParseCommand(const std::vector<std::string>& args);
