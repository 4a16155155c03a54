#pragma once
// The driver installation commands of the command line (/i, /u, /iw, /uw), the filter
// installation with its restart, and the restart itself.

#include <string>
#include <vector>

// Each takes the arguments from the command word on and returns the exit code.
int RunInstallDrivers(const std::vector<std::string>& args);
int RunUninstallDrivers(const std::vector<std::string>& args);
int RunInstallWinUsbDriver(const std::vector<std::string>& args);
int RunUninstallWinUsbDriver(const std::vector<std::string>& args);

// Installs the hub class filter, then restarts Windows (at once with g_autoReboot, else when the
// operator answers 'y'). 7 when the filter was installed, else the installer's code.
int InstallHubFilterWithReboot();

// Asks Windows for a forced restart; a refusal is only printed. Always 0.
int RebootSystem();
