#pragma once
// Programming the devices reached only through the hub class filter, over its mailbox commands:
// a configuration block into OTP (or its pseudo-OTP spot in SPI flash), a firmware image into
// SPI flash.

#include <cstdint>
#include <string>

// 0 on success, else a small negative code or a hub error code.
std::int32_t VsmProgramOtp(std::uint8_t hub, const std::string& configPath);
std::int32_t VsmProgramSpi(const std::string& devicePath, const std::string& firmwarePath);
