#pragma once
// The top of the program: the first-level command line.

#include <functional>

// Restart the system without asking after a driver installation.
extern int g_autoReboot;

// Sets the log level and the silent flag from the whole command line, then runs the command that
// the first argument names. Returns the exit code (CliExitCode, or a command's own code).
int DispatchCommandLine(int argc, const char* const argv[]);

// main's guard around the command: an exception ends the command with the two lines that send
// the user to the log, and exit code 3.
int RunCatchingExceptions(const std::function<int()>& command);
