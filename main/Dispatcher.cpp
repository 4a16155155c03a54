/*
 * Turns the program's arguments into one command and its exit code. The arguments are copied, the
 * silent and log options are applied from anywhere among them, and then the first argument alone
 * is looked up in a table of handlers. Handlers share one signature, so a new command needs only a
 * table row; they print help, ask the hub services directly or pass the arguments on to the hub,
 * Ethernet and driver commands. Exceptions pass through the dispatch, and a separate wrapper turns
 * them into an exit code.
 */
#include "main/Dispatcher.h"

#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/access/Log.h"
#include "hub/services/L3Services.h"
#include "main/CliExitCode.h"
#include "main/ConsoleOutput.h"
#include "main/DriverCommands.h"
#include "main/HelpTexts.h"
#include "main/HubCommand.h"
#include "main/LanCommand.h"

int g_autoReboot = 0;

namespace {

// Handlers get the command word as args[0], so a command's first own argument is args[1].
struct CommandLine {
    std::vector<std::string> args;  // from the command word on
    std::string version;
};

int printAllHelp(const CommandLine&) {
    PrintGeneralHelp();
    PrintUsbHelp();
    PrintLanHelp();
    return kExitSuccess;
}

int printUsbHelp(const CommandLine&) {
    PrintUsbHelp();
    return kExitSuccess;
}

int printLanHelp(const CommandLine&) {
    PrintLanHelp();
    return kExitSuccess;
}

int printVersion(const CommandLine& line) {
    std::cout << "Keltra Connect Configurator Version " << line.version << std::endl;
    return kExitSuccess;
}

// The checksum lines go to standard output even when silent: a script asked for the number.
int calculateChecksum(const CommandLine& line) {
    std::uint8_t checksum = 0;
    // The size test must stay first, as it guards args[1]. CalculateChecksum reports failure with
    // 0, the opposite of the exit codes used here.
    if (line.args.size() < 2 || g_hubServices.CalculateChecksum(line.args[1], checksum) == 0) {
        std::cout << "Failed to calculate checksum" << std::endl;
        return kExitInvalidArguments;
    }
    // Without the widening to unsigned the stream would print the byte as a character. The number
    // is not padded, so 5 prints as 0x5, and std::dec puts the shared stream back to decimal.
    std::cout << "Calculated checksum is: 0x" << std::hex << unsigned{checksum} << std::dec
              << std::endl;
    return kExitSuccess;
}

// ReportInvalidArguments checks the silent mode by itself, but the help printer is called only
// after the test here. The exit code is the same either way.
int refuseWithHelp(void (*printHelp)()) {
    ReportInvalidArguments();
    if (g_silentMode == 0) {
        printHelp();
    }
    return kExitInvalidArguments;
}

int runHubCommand(const CommandLine& line) {
    // The count includes the command word and any silent option, so "/p" alone is refused here
    // while "/p /s" goes on to the hub command, which has to judge the rest.
    if (line.args.size() < 2) {
        return refuseWithHelp(PrintUsbHelp);
    }
    return RunUsbHubCommand(line.args);
}

int runLanCommandWithArguments(const CommandLine& line) {
    if (line.args.size() < 2) {
        return refuseWithHelp(PrintLanHelp);
    }
    return RunLanCommand(line.args);
}

// Serves the Ethernet commands that may stand alone; RunLanCommand can therefore receive a list
// holding nothing but the command word.
int runLanCommand(const CommandLine& line) {
    return RunLanCommand(line.args);
}

int installDrivers(const CommandLine& line) { return RunInstallDrivers(line.args); }
int uninstallDrivers(const CommandLine& line) { return RunUninstallDrivers(line.args); }
int installWinUsbDriver(const CommandLine& line) { return RunInstallWinUsbDriver(line.args); }
int uninstallWinUsbDriver(const CommandLine& line) { return RunUninstallWinUsbDriver(line.args); }

// The USB tree as the walk drew it, the lines that name a hub in green: by its index for /l and
// --get_usb_hubs, by its port chain for /lp.
int listHubs(const CommandLine& line) {
    const std::string_view key = line.args.front() == "/lp" ? "PortChain" : "Index";
    std::vector<std::string> tree;
    g_hubServices.get_usb_tree(tree);
    for (const std::string& text : tree) {
        // All three words must be in the same line, matched with case, before it is shown in
        // green; other lines keep the console's current colour.
        const bool namesHub = text.find(key) != std::string::npos &&
                              text.find("VID") != std::string::npos &&
                              text.find("PID") != std::string::npos;
        // Tree lines are written as they come, without an added line end, so the text has to carry
        // its own.
        ConsoleWrite(text, g_silentMode, namesHub ? kColourSuccess : kColourKeep);
    }
    g_hubServices.OrvUsbCloseAllHubs();
    return kExitSuccess;
}

// Ties a command word to its handler. Several words may share one, and a handler that must tell
// them apart looks at args.front(), as listHubs does for "/lp".
struct FirstLevelCommand {
    std::string_view word;
    int (*run)(const CommandLine& line);
};

// Compared exactly, in this order. At this level "/pl" is the Ethernet programming command.
constexpr FirstLevelCommand kCommands[] = {
    {"--help", printAllHelp},
    {"/help", printAllHelp},
    {"/?", printAllHelp},
    {"/hu", printUsbHelp},
    {"/hl", printLanHelp},
    {"--version", printVersion},
    {"/version", printVersion},
    {"/ccs", calculateChecksum},
    {"--program_single", runHubCommand},
    {"/p", runHubCommand},
    {"--batch_program", runHubCommand},
    {"/bp", runHubCommand},
    {"--program_spi_firmware", runHubCommand},
    {"/pspi", runHubCommand},
    {"/rspi", runHubCommand},
    {"/parse", runHubCommand},
    {"/rotp", runHubCommand},
    {"/cv", runHubCommand},
    {"/defaultini", runHubCommand},
    {"/pl", runLanCommandWithArguments},
    {"/bpl", runLanCommandWithArguments},
    {"/rl", runLanCommand},
    {"/gl", runLanCommandWithArguments},
    {"/le", runLanCommand},
    {"/rrl", runLanCommandWithArguments},
    {"/rwl", runLanCommandWithArguments},
    {"/cvl", runLanCommandWithArguments},
    {"/lm", runLanCommandWithArguments},
    {"/ls", runLanCommandWithArguments},
    {"/eel", runLanCommand},
    {"/ping", runLanCommandWithArguments},
    {"/el", runLanCommand},
    {"--install_winusb_driver", installWinUsbDriver},
    {"/iw", installWinUsbDriver},
    {"--uninstall_winusb_driver", uninstallWinUsbDriver},
    {"/uw", uninstallWinUsbDriver},
    {"--get_usb_hubs", listHubs},
    {"/l", listHubs},
    {"/lp", listHubs},
    {"/i", installDrivers},
    {"/u", uninstallDrivers},
};

// The last argument decides the log level; a silent option anywhere silences the console.
void applyLogOptions(std::span<const std::string> args) {
    // The level is set anew by each argument, while silence, once set, stays: "/l /s0" ends with
    // level 0, but "/l /s0 x" ends with level 2 and a silent console.
    for (const std::string& arg : args) {
        if (arg == "/s0" || arg == "/s") {
            g_logLevel = 0;
            g_silentMode = 1;
        } else if (arg == "/s1") {
            g_logLevel = 1;
            g_silentMode = 1;
        } else if (arg == "/s2") {
            g_logLevel = 2;
            g_silentMode = 1;
        } else {
            g_logLevel = 2;
        }
    }
    // The log file is settled after the loop, when the final level is known, so an early option
    // does not open a file that a later one rules out.
    if (g_logLevel == 0) {
        g_logFile = nullptr;
    } else {
        OpenLogFile();
    }
}

}  // namespace

int DispatchCommandLine(int argc, const char* const argv[]) {
    // No arguments means no silent option either, so both helps are printed without a test. Past
    // this point args holds at least one entry, which the front() calls rely on.
    if (argc < 2) {
        ReportInvalidArguments();
        PrintUsbHelp();
        PrintLanHelp();
        return kExitInvalidArguments;
    }
    CommandLine line{std::vector<std::string>(argv + 1, argv + argc), {}};
    // Options are applied before the first service call and before any handler runs, so both
    // already work with the chosen log level and silence.
    applyLogOptions(line.args);
    g_hubServices.get_version(line.version);

    for (const FirstLevelCommand& command : kCommands) {
        // Only the first argument is compared, so a silent option placed before the command, as in
        // "/s0 /l", matches no row and ends as invalid arguments.
        if (line.args.front() == command.word) {
            return command.run(line);
        }
    }
    return ReportInvalidArguments();
}

// Whatever type is thrown ends here as kExitException, and its details are not printed. The two
// messages go straight to standard output, so silent mode does not hide them. Without an exception
// the command's own code is returned unchanged.
int RunCatchingExceptions(const std::function<int()>& command) {
    try {
        return command();
    } catch (...) {
        std::cout << "Oops... There is a problem with previous command\n" << std::endl;
        std::cout << "See log for more details in the application directory\n" << std::endl;
        return kExitException;
    }
}
