/*
 * Passes the command line to the dispatcher and turns its code into the exit status.
 */
#include <cstdint>

#include "main/Dispatcher.h"
#include "platform/ExitStatus.h"

int main(int argc, char* argv[]) {
    const int code = RunCatchingExceptions([&] { return DispatchCommandLine(argc, argv); });
    return plat::processExitStatus(static_cast<std::uint32_t>(code));
}
