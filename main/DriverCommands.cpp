/*
 * Installs and removes the WinUSB driver and the vsm class filter, and turns the installers'
 * results into messages and exit codes. An installer result of 0 is success; other values are
 * handled as error codes. The combined install puts WinUSB in first and stops at the first
 * failure, while the combined uninstall tries both removals before it judges them. The filter
 * steps end in RebootSystem, reached at once through g_autoReboot or after a key answer.
 */
#include "main/DriverCommands.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "hub/access/DriverInstall.h"
#include "hub/access/HubErrorCode.h"
#include "main/CliExitCode.h"
#include "main/ConsoleOutput.h"
#include "main/Dispatcher.h"
#include "platform/Console.h"
#include "platform/System.h"

namespace {

// RunInstallDrivers compares with this value, not with 0, to tell that the filter went in.
constexpr int kFilterInstalled = 7;
constexpr auto kNotAdministrator = static_cast<std::int32_t>(hub_error::kNotAdministrator);

// The cast is there because %x takes an unsigned value: 5 prints as 0x0005, -1 as 0xffffffff. Text
// beyond 127 characters is cut off.
std::string withCode(const char* format, std::int32_t code) {
    char text[128];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(code));
    return text;
}

void printError(const std::string& text) { ConsolePrint(text, g_silentMode, kColourError); }

// The restart question: one key at a time, nothing drained; the end of input answers 'n'.
void askToReboot(std::string_view prompt) {
    std::cout << prompt << std::endl;
    for (;;) {
        const int key = plat::readKeyNoEcho();
        if (key == plat::kEndOfInput || key == 'n' || key == 'N') return;
        if (key == 'y' || key == 'Y') {
            // RebootSystem returns, so the loop goes on reading: after a refused restart 'y' tries
            // again and 'n' leaves.
            RebootSystem();
        } else {
            std::cout << "Invalid input. Press 'y' to reboot or 'n' to cancel..." << std::endl;
        }
    }
}

}  // namespace

int RebootSystem() {
    // Windows grants a restart only to a process with the shutdown privilege enabled, so this must
    // come first. Its own outcome is not looked at; a refusal shows in the next call.
    plat::enableShutdownPrivilege();
    if (!plat::initiateRestart()) {
        std::cout << "System reboot failed" << std::endl;
        std::cout << "Please close all applications and reboot the system" << std::endl;
    }
    return 0;
}

int InstallHubFilterWithReboot() {
    std::cout << "Installing vsm as class filter..." << std::endl;
    const std::int32_t result = InstallVsmClassFilter();
    if (result != 0) {
        std::cout << "Filter Installation failed " << result << std::endl;
        return result;
    }
    std::cout << "Installation Success. Please reboot the system" << std::endl;
    if (g_autoReboot != 0) {
        RebootSystem();
    } else {
        askToReboot("Press 'y' to reboot or 'n' to cancel...");
    }
    // Returned whatever the restart question brought, since the filter is in place either way.
    return kFilterInstalled;
}

int RunInstallDrivers(const std::vector<std::string>& args) {
    std::cout << "Installing driver...\n" << std::flush;
    const std::int32_t winUsb = InstallWinUsbDriver();
    if (winUsb != 0) {
        if (winUsb == kNotAdministrator) {
            printError(withCode("Application does not have an admin privilege, error 0x%04x", kNotAdministrator));
        }
        printError("Driver installation Failed");
        return kExitWinUsbInstallFailed;
    }
    // Only the exact pair "/i /r" sets the flag here. It must be set before the filter
    // installation, which reads it to choose between restarting and asking.
    if (args.size() == 2 && args[1] == "/r") g_autoReboot = 1;
    if (InstallHubFilterWithReboot() != kFilterInstalled) {
        printError("VSM Driver installation Failed");
        return kExitFilterDriver;
    }
    std::cout << "Drivers installed successfully\n" << std::flush;
    return kExitSuccess;
}

// Both drivers are removed, whatever the first gives. A filter file the system still holds goes
// at the restart, which the prompt offers: that alone is no failure.
int RunUninstallDrivers(const std::vector<std::string>&) {
    std::cout << "Uninstalling driver...\n" << std::flush;
    CheckWow64();
    const std::int32_t winUsb = UninstallWinUsbDriver();
    if (winUsb != 0) printError(withCode("Winusb Driver uninstallation Failed, error 0x%04x", winUsb));
    bool filePutOff = false;
    const std::int32_t filter = UninstallVsmClassFilter(&filePutOff);
    // Judged after both removals, so missing rights found by either one give a single message and
    // no restart prompt.
    if (winUsb == kNotAdministrator || filter == kNotAdministrator) {
        printError(withCode("Application does not have an admin privilege, error 0x%04x", kNotAdministrator));
        return kExitFilterDriver;
    }
    const bool removed = winUsb == 0 && filter == 0;
    std::cout << (removed ? "Uninstallation Success. Please reboot the system" : "Mandatory reboot is required.\n")
              << std::endl;
    askToReboot("Press 'y' to reboot or 'n' to reboot later...");
    // The condition is grouped before the '?'. With winUsb 0, a nonzero filter code and filePutOff
    // true the result is kExitSuccess; with a nonzero winUsb it is kExitFilterDriver.
    return removed || (winUsb == 0 && filePutOff) ? kExitSuccess : kExitFilterDriver;
}

int RunInstallWinUsbDriver(const std::vector<std::string>&) {
    ConsolePrint("Installing winusb driver...", g_silentMode, kColourKeep);
    const std::int32_t result = InstallWinUsbDriver();
    if (result == 0) {
        ConsolePrint("Driver installed successfully", g_silentMode, kColourKeep);
        return kExitSuccess;
    }
    // The missing right is an extra line: the general failure line and the exit code stay the
    // same.
    if (result == kNotAdministrator) printError("Application does not have an admin privilege");
    printError(withCode("Winusb Driver installation Failed, error 0x%04x", result));
    return kExitWinUsbInstallFailed;
}

int RunUninstallWinUsbDriver(const std::vector<std::string>&) {
    ConsolePrint("Uninstalling winusb driver...", g_silentMode, kColourKeep);
    const std::int32_t result = UninstallWinUsbDriver();
    if (result == 0) {
        ConsolePrint("Driver uninstalled successfully", g_silentMode, kColourKeep);
        return kExitSuccess;
    }
    if (result == kNotAdministrator) {
        printError(withCode("Application does not have an admin privilege, error 0x%04x", kNotAdministrator));
        printError("Winusb Driver uninstallation Failed");
        return kExitNotAdministrator;
    }
    printError(withCode("Winusb Driver uninstallation Failed, error 0x%04x", result));
    // Other failures hand the installer's own code on as the exit code, unlike the installation
    // above.
    return result;
}
