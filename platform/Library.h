#pragma once
// Libraries loaded at run time, and the functions taken from them by name. The machine's system
// folder holds the system's libraries; the ones offered here are the two ICMP libraries,
// "Iphlpapi.dll" and "ICMP.DLL", each with IcmpCreateFile, IcmpSendEcho and IcmpCloseHandle
// (platform/Net.h). A library is found by its full path in the system folder only (names match
// without regard to case); a bare name is not searched for.
//
// Fault injection names: "LoadLibrary", "GetProcAddress", "FreeLibrary".

#include <cstdint>
#include <string>
#include <vector>

namespace plat {

using ModuleHandle = void*;
// A function as the loader hands it out: cast to its own type before calling.
using FarProc = void (*)();

constexpr std::uint32_t kErrorModNotFound = 126;
constexpr std::uint32_t kErrorProcNotFound = 127;

// The system folder: System32 of the Windows folder.
std::string systemDirectory();

// Null with the last error (126) when there is no such library.
ModuleHandle loadLibrary(const std::string& path);
// Null with the last error (127) when the library has no such function; 6 for a handle not loaded.
FarProc getProcAddress(ModuleHandle module, const std::string& name);
// Each load needs its release; false with 6 for a handle not loaded.
bool freeLibrary(ModuleHandle module);

// For tests: the libraries loaded now, by file name, once per load.
std::vector<std::string> loadedLibraries();
void resetLibraries();

}  // namespace plat
