#pragma once
// Default value files: a snapshot of a hub's memory as the bytes its reads returned, one
// [DEFAULT_VALUE_LIST] key per read ("0x" and the start address in eight hexadecimal digits, the
// bytes as lower-case hexadecimal pairs). Memory reads write them while g_writeDefaultIni is set;
// LoadDefaultValueList puts them into the simulated register map.

#include <cstdint>
#include <string>

#include "hub/access/HubRecord.h"

// Set by the hub command handler for its default-INI command: every successful memory read of a
// real hub then records what it read in the hub's default value file.
extern std::int32_t g_writeDefaultIni;

// "USB%x.ini" (the record's chip number) in the current directory.
std::string DefaultValueFilePath(const HubRecord& record);

// Records `length` bytes read at wIndex:wValue in the record's default value file, replacing an
// earlier read from the same address. False, with the system's last error, when the file cannot
// be written.
bool CaptureDefaultValue(const HubRecord& record, std::uint16_t wValue, std::uint16_t wIndex,
                         const std::uint8_t* bytes, std::uint32_t length);
