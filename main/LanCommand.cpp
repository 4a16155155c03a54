#include "main/LanCommand.h"

#include "main/ConsoleOutput.h"

int RunLanCommand([[maybe_unused]] const std::vector<std::string>& args) {
    // Not built yet: an Ethernet command is refused like any unknown one.
    return ReportInvalidArguments();
}
