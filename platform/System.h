#pragma once
// What the program asks the system about itself and the machine, and the restart it may ask for:
// administrator membership, the processor architecture, 32-bit-on-64-bit (Wow64) with its file
// system redirection, the program's own path, the Windows folder, the shutdown privilege and a
// restart.
//
// The program is a 32-bit program: on a machine whose architecture ([machine] architecture) is
// not x86 it runs under Wow64, and a path into the Windows folder's System32 reaches SysWOW64
// instead unless the calling thread has turned the redirection off.
//
// Fault injection names: "CheckTokenMembership", "IsWow64Process",
// "Wow64DisableWow64FsRedirection", "Wow64RevertWow64FsRedirection", "AdjustTokenPrivileges",
// "InitiateSystemShutdownEx".

#include <cstdint>
#include <string>

namespace plat {

// True in `member` when the process token is a member of the built-in Administrators group
// (S-1-5-32-544), as the machine's [machine] administrator says. False with the last error when
// the check itself fails.
bool checkAdministratorMembership(bool& member);

// The native processor architecture of the system information: 0 x86, 6 Itanium, 9 x64, 12 ARM64.
constexpr std::uint16_t kProcessorArchitectureIntel = 0;
constexpr std::uint16_t kProcessorArchitectureIa64 = 6;
constexpr std::uint16_t kProcessorArchitectureAmd64 = 9;
constexpr std::uint16_t kProcessorArchitectureArm64 = 12;
std::uint16_t nativeProcessorArchitecture();

// Whether this (32-bit) process runs under Wow64. False with the last error when the query fails.
bool isWow64Process(bool& wow64);

// The calling thread's file system redirection: off until reverted with the value `previous`
// received. Outside Wow64 both succeed and change nothing.
bool wow64DisableFsRedirection(void*& previous);
bool wow64RevertFsRedirection(void* previous);
// `path` as this thread reaches it: System32 of the Windows folder is SysWOW64 while redirected.
std::string redirectedPath(const std::string& path);

// The program's own file (the module file name of the process).
std::string modulePath();
// Tests stand the program somewhere else; empty: the process's own file again.
void setModulePathForTests(std::string path);

// The Windows folder of the machine (the system's Windows directory).
std::string windowsDirectory();

// Enables the shutdown privilege in the process token. False with the last error.
bool enableShutdownPrivilege();
// Asks for a forced restart for the installation of software. False with the last error (5)
// when the machine refuses; accepted, the restart happens when this run of the program is over:
// the next program run finds the machine restarted.
bool initiateRestart();

}  // namespace plat
