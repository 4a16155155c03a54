/*
 * Runs an outside program to its end on the simulated machine and keeps a record of each request.
 * runProgram logs the request first, then checks the file and the working folder, then looks the
 * program up by its lowercased file name. The record is shared state behind one mutex, which
 * startedPrograms and clearStartedPrograms take as well.
 */
#include "platform/Process.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "kernel/AsciiCase.h"
#include "platform/Faults.h"
#include "platform/LastError.h"
#include "platform/SimulatedPrograms.h"
#include "platform/System.h"
#include "sim/Machine.h"

#include <unistd.h>

namespace plat {

std::uint32_t getCurrentProcessId() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kBadExeFormat = 193;

std::mutex g_logMutex;
std::vector<ProgramStart> g_started;

bool failWith(std::uint32_t error) {
    setLastError(error);
    return false;
}

bool isFolder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

}  // namespace

bool runProgram(const ProgramStart& start, std::uint32_t& exitCode) {
    {
        // The lock ends with this block, so the program runs without holding it.
        std::lock_guard lock(g_logMutex);
        g_started.push_back(start);
    }
    if (failsByInjection("ShellExecuteEx")) return false;
    const fs::path file(redirectedPath(start.file));
    if (!file.is_absolute()) return failWith(err::kInvalidParameter);
    std::error_code ec;
    // A missing file gives 2 when its parent folder exists and 3 when it does not.
    if (!fs::is_regular_file(file, ec)) return failWith(isFolder(file.parent_path()) ? err::kFileNotFound : err::kPathNotFound);
    if (!start.directory.empty() && !isFolder(start.directory)) return failWith(err::kPathNotFound);
    const SimulatedProgram* program = findSimulatedProgram(kern::asciiLower(file.filename().string()));
    if (!program) return failWith(kBadExeFormat);
    // An exit code set on the machine stands in for the run: the program's own function is not
    // called.
    if (const std::optional<std::uint32_t> code = sim::machine().programExitCode(program->machineName)) {
        exitCode = *code;
        return true;
    }
    exitCode = program->run(file, start.arguments);
    return true;
}

std::vector<ProgramStart> startedPrograms() {
    std::lock_guard lock(g_logMutex);
    return g_started;
}

void clearStartedPrograms() {
    std::lock_guard lock(g_logMutex);
    g_started.clear();
}

}  // namespace plat
