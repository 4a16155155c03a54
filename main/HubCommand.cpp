#include "main/HubCommand.h"

#include "main/ConsoleOutput.h"

int RunUsbHubCommand([[maybe_unused]] const std::vector<std::string>& args) {
    // Each hub command is routed from here by its command word once its handler exists; until
    // then a hub command is refused like any unknown one.
    return ReportInvalidArguments();
}
