#pragma once
// The codes kept as a hub's last error and returned by the range-checked hub operations. The
// front ends print them as "error 0x%04x", and a failed hub command exits with them.

#include <cstdint>

using HubErrorCode = std::uint32_t;

namespace hub_error {

constexpr HubErrorCode kSuccess = 0;
constexpr HubErrorCode kHubInfoUnreadable = 1;
constexpr HubErrorCode kOutOfRange = 2;  // length, address or OTP offset
// No WinUSB handle on the controller function, or the memory window could not be selected.
constexpr HubErrorCode kControllerNotOpen = 3;
// The system reported an error for a transfer, or the controller function did not appear in time.
constexpr HubErrorCode kTransferError = 4;
constexpr HubErrorCode kRestartRequired = 5;  // the filter was installed for this hub
constexpr HubErrorCode kFilterInstallFailed = 6;
constexpr HubErrorCode kWinUsbInstallerBit30 = 7;
constexpr HubErrorCode kWinUsbInstallFailed = 17;
constexpr HubErrorCode kFilterNotActive = 19;  // and installing it was not allowed
constexpr HubErrorCode kNotAdministrator = 20;
constexpr HubErrorCode kLowPowerState = 21;  // D1 to D3
constexpr HubErrorCode kSpiEnterBeforeEraseFailed = 0x1004;
constexpr HubErrorCode kI2cPassthroughFailed = 0x2000;
constexpr HubErrorCode kI2cTransferFailed = 0x2002;  // also a failed plain vendor request
constexpr HubErrorCode kUartConfigFailed = 0x4001;
constexpr HubErrorCode kUartSendNothingAccepted = 0x4002;
constexpr HubErrorCode kUartSendFailed = 0x4003;
constexpr HubErrorCode kUartReceiveStatus1 = 0x4004;
constexpr HubErrorCode kUartReceiveOtherStatus = 0x4005;
constexpr HubErrorCode kUartWatchdogNotStarted = 0x4006;
constexpr HubErrorCode kUartReceiveCancelled = 0x4007;
constexpr HubErrorCode kUartReceiveFailed = 0x4009;
constexpr HubErrorCode kUartReceiveTimeout = 0x400B;
// Not supported for this hub, a transfer that failed without a system error, or an SKU that
// could not be determined.
constexpr HubErrorCode kNotSupported = 0xFFFF;

}  // namespace hub_error
