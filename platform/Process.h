#pragma once
// Starting an outside program and waiting for it, as the program does with the shell's "open"
// verb: the program file by its absolute path, its arguments as a vector (never one command line
// for a shell to split), a working folder, and the exit code once it has ended.
//
// On the simulated machine the programs are simulated: the file must exist (the build puts the
// package's files beside the program, the machine keeps the system's tools in its Windows
// folder), and its name says which program it is; each does to the machine what the tools rely
// on (SimulatedPrograms.cpp, docs/simulated-machine.md).
//
// Fault injection name: "ShellExecuteEx". Every start, successful or not, is recorded.

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

struct ProgramStart {
    std::string file;                     // absolute path
    std::vector<std::string> arguments;   // each one argument, as the program receives it
    std::string directory;                // working folder; empty: the caller's
    bool showWindow = false;
};

// Starts the program and waits for it to end. False with the last error when it cannot start:
// 2 no such file, 3 no such folder (also for the working folder), 87 a path that is not absolute,
// 193 a file that is not a program of this machine.
bool runProgram(const ProgramStart& start, std::uint32_t& exitCode);

// The identifier of the calling process.
std::uint32_t getCurrentProcessId();

// The programs started (or tried) since the last clear, for tests.
std::vector<ProgramStart> startedPrograms();
void clearStartedPrograms();

}  // namespace plat
