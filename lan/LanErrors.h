#pragma once
// LanLastError, the code an adapter keeps for its last failing step. Codes 0 to 6 mean different
// things in the two families (each maps system and driver failures onto them its own way), so
// they carry family names; the codes from 0x0B on mean the same in both.

#include <array>
#include <cstdint>

#include "lan/LanAdapterRecord.h"

inline constexpr LanLastError LAN_ERROR_SUCCESS = 0;

// QE1377 family.
inline constexpr LanLastError QE1377_ERROR_FAIL = 1;               // also: control device missing
inline constexpr LanLastError QE1377_ERROR_BAD_INDEX = 2;          // also: out of memory
inline constexpr LanLastError QE1377_ERROR_INVALID_HANDLE = 3;
inline constexpr LanLastError QE1377_ERROR_EEPROM_VERIFY_READ = 5;
inline constexpr LanLastError QE1377_ERROR_VERIFY_SIZE = 6;
inline constexpr LanLastError QE1377_ERROR_ACCESS_DENIED = 0x6000;
inline constexpr LanLastError QE1377_ERROR_DRIVER_STATUS = 0x6001;
inline constexpr LanLastError QE1377_ERROR_SYSTEM = 0x6002;

// QE1677 family.
inline constexpr LanLastError QE1677_ERROR_FAIL = 1;
inline constexpr LanLastError QE1677_ERROR_DEVICE_NOT_FOUND = 2;
inline constexpr LanLastError QE1677_ERROR_INVALID_HANDLE = 3;
inline constexpr LanLastError QE1677_ERROR_BAD_INDEX = 4;
inline constexpr LanLastError QE1677_ERROR_ACCESS_DENIED = 5;
inline constexpr LanLastError QE1677_ERROR_DRIVER_STATUS = 6;
inline constexpr LanLastError QE1677_ERROR_LINK = 0x7000;          // link down or ping failed
inline constexpr LanLastError QE1677_ERROR_LINK_TEXT = 0x7001;     // link mode or state not known
// Decimal 7002, beside the hexadecimal link codes: the front ends know it by this value.
inline constexpr LanLastError QE1677_ERROR_REMOVAL_REFUSED = 7002;

// Both families.
inline constexpr LanLastError LAN_ERROR_OTP_READ = 0x0B;
inline constexpr LanLastError LAN_ERROR_FILE_TYPE = 0x12;
inline constexpr LanLastError LAN_ERROR_IMAGE_TOO_LARGE = 0x1002;
inline constexpr LanLastError LAN_ERROR_NOT_CONFIGURED = 0x6003;        // no EEPROM, OTP blank
inline constexpr LanLastError LAN_ERROR_NO_EEPROM_OTP_ROOM = 0x6004;    // OTP could take a second
inline constexpr LanLastError LAN_ERROR_OTP_FULL = 0x6005;              // no EEPROM
inline constexpr LanLastError LAN_ERROR_OTP_FULL_EEPROM = 0x6006;       // EEPROM present
inline constexpr LanLastError LAN_ERROR_EEPROM_OTP_BLANK = 0x6007;
inline constexpr LanLastError LAN_ERROR_OTP_SIGNATURE_EEPROM = 0x6008;  // EEPROM present
inline constexpr LanLastError LAN_ERROR_OTP_SIGNATURE = 0x6009;         // no EEPROM
inline constexpr LanLastError LAN_ERROR_NO_EEPROM = 0x600A;
inline constexpr LanLastError LAN_ERROR_OTP_WHILE_EEPROM = 0x600B;

// LanErrorNameTable: the names the front ends print for codes below 7, one table per family.
using LanErrorNameTable = std::array<const char*, 7>;
inline constexpr LanErrorNameTable kQE1677ErrorNameTable = {
    "QE1677_ERROR_SUCCESS",
    "QE1677_ERROR_FAIL",
    "QE1677_ERROR_DEVICE_NOT_FOUND",
    "QE1677_ERROR_INVALID_HANDLE",
    "QE1677_ERROR_INVALID_PARAMETER",
    "QE1677_ERROR_ACCESS_DENIED",
    "QE1677_ERROR_ADAPTER_BUSY",
};
inline constexpr LanErrorNameTable kQE1377ErrorNameTable = {
    "QE1377_ERROR_SUCCESS",
    "QE1377_ERROR_FAIL",
    "QE1377_ERROR_DEVICE_NOT_FOUND",
    "QE1377_ERROR_INVALID_HANDLE",
    "QE1377_ERROR_INVALID_PARAMETER",
    "QE1377_ERROR_ACCESS_DENIED",
    "QE1377_ERROR_ADAPTER_BUSY",
};
