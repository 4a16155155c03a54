#pragma once
// The /parse command on its own: prints a configuration file or an OTP dump without touching a
// hub.

#include <optional>
#include <string>
#include <vector>

// Runs a hub command line (`args` from the command word on) that holds /parse, and returns its
// exit code: the file is printed (the input file named last, also by /p), and no hub is touched.
// A line without /parse, or one with /rotp or /bp, is left to the hub command handler once its
// options pass the checks made before any hub action: the result is then empty.
std::optional<int> RunParseCommand(const std::vector<std::string>& args);
