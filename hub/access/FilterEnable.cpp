/*
 * Reaches a hub through the class filter's channel to turn its controller function on or off, send
 * it single control transfers, or reboot it into DFU mode. EnableHubController is the main path:
 * it checks power state and filter, opens a channel, identifies the family from the device info
 * and then keeps the channel, reboots the device or sends the controller-on messages. A VsmChannel
 * closes and deletes its channel on return unless it is released, to the hub record or to
 * RebootDeviceIfRequired, which then owns it.
 */
#include "hub/access/FilterEnable.h"

#include <cstdint>
#include <memory>

#include "hub/access/CLibUsbHub.h"
#include "hub/access/DriverInstall.h"
#include "hub/access/Log.h"
#include "hub/access/VsmAccess.h"
#include "platform/DeviceIo.h"
#include "platform/LastError.h"
#include "platform/Time.h"

namespace {

constexpr int kOpenAttempts = 3;
constexpr std::uint32_t kOpenPauseMs = 900;
constexpr std::uint16_t kControllerStateAddress = 0x4130;
constexpr std::uint16_t kFilterOnlyMarkerAddress = 0x3150;
constexpr std::uint8_t kRunningFromSpiRegister = 0xF9;
// Either bit is enough: a status of 0x08 or 0x80 counts as running from SPI.
constexpr std::uint8_t kRunningFromSpiBits = 0x88;
constexpr int kRebootAttempts = 4;
constexpr std::uint32_t kRebootRetryMs = 300;
constexpr std::uint32_t kDfuSettleMs = 10000;

constexpr std::uint8_t kControllerOn[] = {0x01, 0x00};
constexpr std::uint8_t kControllerOff[] = {0x02, 0x00};
constexpr std::uint8_t kApply[] = {0x01, 0x02};

// Writes a two-byte message; 0 when all of it went, else the write's result.
std::int32_t sendMessage(IVsmAccess& access, const std::uint8_t (&message)[2]) {
    const std::int32_t written = access.WriteBuffer(0, message, 2);
    return written == 2 ? 0 : written;
}

// The choice of controller state, then the apply message that makes the hub act on it.
std::int32_t sendControllerState(IVsmAccess& access, const std::uint8_t (&state)[2]) {
    const std::int32_t result = sendMessage(access, state);
    // The apply message goes out only when the choice was written; a failed first write is
    // returned and the hub is not told to act.
    return result != 0 ? result : sendMessage(access, kApply);
}

}  // namespace

IVsmAccess* OpenVsmChannel(const HubRecord& record, const char* failureFormat) {
    // Held by a plain unique_ptr while opening, so an access object that never opens is deleted
    // without a Close. Success releases it, and the caller must close and delete it, normally
    // through a VsmChannel.
    auto access = std::make_unique<CVsmAccessImpl>();
    std::int32_t result = 0;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        result = access->Open(record.devicePath, 200);
        if (result != 0) {
            LogMessage(1, "Cannot open device %s,MSDN Error code 0x%x", record.devicePath,
                       static_cast<unsigned>(plat::getLastError()));
        }
        // The pause also follows a successful open, so a caller waits at least 900 ms, and three
        // failures cost 2700 ms plus the attempts themselves.
        plat::sleepMs(kOpenPauseMs);
        if (result == 0) return access.release();
    }
    LogMessage(1, failureFormat, static_cast<unsigned>(result));
    return nullptr;
}

// Makes the hub's controller function available, or keeps the filter channel as the way to reach
// the hub. The checks come before the channel is opened, and each failed check leaves its code in
// the record's lastError.
HubErrorCode CLibUsbHub::EnableHubController(std::uint8_t hub, std::int32_t installFilter) {
    HubRecord& record = *GetHubRecord(hub);
    LogMessage(1, "Enabling Hub Controller");
    if (record.hubDeviceHandle != 0) plat::closeHandle(record.hubDeviceHandle);
    // Cleared along with the close, so that the old handle is not used or closed a second time.
    record.hubDeviceHandle = 0;

    if (GetHubPowerState(record, hub, 0) != 0) return record.lastError = hub_error::kLowPowerState;
    const bool filterActive = IsHubClassFilterActive() != 0;
    // Without the filter there is no channel. installFilter 0 forbids installing it and ends with
    // 19; 1 installs it for this hub's product ID.
    if (!filterActive && installFilter == 0) return record.lastError = hub_error::kFilterNotActive;
    record.filterInstalled = 0;
    if (!filterActive && installFilter == 1) {
        const auto installed = static_cast<HubErrorCode>(InstallDezIzizuzForPid(record));
        record.lastError = installed;
        if (installed == hub_error::kRestartRequired) {
            LogMessage(1, "Filter Install Failed, System required reboot");
            return installed;
        }
        if (installed != 0) {
            LogMessage(1, "Filter Install Failed, Error code 0x%04x", installed);
            return installed;
        }
        record.filterInstalled = 1;
        LogMessage(1, "Filter Installation Passed");
    }

    // A channel that never opens leaves the hub unreachable: a transfer error, not success.
    VsmChannel channel(OpenVsmChannel(record, "Vsm open failed,Error code 0x%x"));
    if (!channel) return record.lastError = hub_error::kTransferError;

    std::uint8_t info[8] = {};
    const std::int32_t infoResult = channel->ReadDeviceInfo(info);
    // Only these patterns end the attempt: the low five bits all set, as in 0x1F or 0x3F, or the
    // low twelve bits equal to 995 (0x3E3), as in 0x13E3.
    if ((infoResult & 0x1F) == 0x1F || (infoResult & 0xFFF) == 995) {
        return record.lastError = hub_error::kHubInfoUnreadable;
    }
    // The fourth info byte selects the family. Families 4, 6 and 7 go straight on to the
    // controller-on messages; 5 and unlisted values need another read first.
    switch (info[3]) {
    case 4: record.familyCode = kFamilyQH21XX; break;
    case 6: record.familyCode = kFamilyQH65XX; break;
    case 7: record.familyCode = kFamilyQH17XX; break;
    case 5: {
        record.familyCode = kFamilyQH23XX;
        // Low byte first: 0x34 followed by 0x12 gives 0x1234. The ASIC type is built the same way,
        // and as its low byte is the family byte it always ends in 05 here.
        record.firmwareRevision = static_cast<std::uint16_t>(info[0] | info[1] << 8);
        record.deviceRevision = info[2];
        record.asicType = static_cast<std::uint16_t>(info[3] | info[4] << 8);
        record.runningFromSpi = info[5];
        std::uint8_t state = 0;
        channel->ReadMemory(kControllerStateAddress, 1, &state);
        // Bit 0 clear means the hub is used through the filter and no controller-on message is
        // sent; bit 0 set leaves the switch and sends them.
        if ((state & 0x01) == 0) {
            // Used through the filter from now on: the record keeps the channel until it closes.
            record.transport = kTransportVsm;
            // Released so that the channel's deleter does not close what the record now holds.
            record.vsmAccess = channel.release();
            return 0;
        }
        break;
    }
    default: {
        std::uint8_t marker = 0;
        // Both are needed, a read that succeeded and a marker other than zero; otherwise the
        // device counts as another filter device and gets the controller-on messages.
        if (channel->XdataCommand(kFilterOnlyMarkerAddress, 1, &marker, 1) == 0 && marker != 0) {
            record.familyCode = kFamilyQH2201;
            // Ownership moves with the call, which closes the channel itself.
            RebootDeviceIfRequired(channel.release(), record);
            return 0;
        }
        record.familyCode = kFamilyOtherFilterDevice;
        break;
    }
    }
    if (const std::int32_t sent = sendControllerState(*channel, kControllerOn); sent != 0) {
        return static_cast<HubErrorCode>(sent);
    }
    record.enabledThroughFilter = 1;
    LogMessage(1, "Enable Hub Controller VSM Command sent sucessfully");
    return 0;
}

// Opens a channel of its own for the one state change and closes it on return. Any nonzero `on`
// turns the controller on.
std::int32_t CLibUsbHub::SetHubControllerVsm(std::int32_t on, std::uint8_t hub) {
    HubRecord& record = *GetHubRecord(hub);
    VsmChannel channel(OpenVsmChannel(record, "Vsm open failed,Error code 0x%x"));
    if (!channel) return static_cast<std::int32_t>(record.lastError = hub_error::kTransferError);
    return sendControllerState(*channel, on != 0 ? kControllerOn : kControllerOff);
}

// Here 1 means sent and 0 means failed, the reverse of the error codes returned elsewhere. A
// channel that does not open also gives 0.
std::int32_t CLibUsbHub::SendVSMCommand(std::uint8_t hub, std::uint8_t bmRequestType, std::uint8_t* buffer,
                                        std::uint8_t bRequest, std::uint16_t wValue, std::uint16_t wIndex,
                                        std::uint16_t wLength) {
    HubRecord& record = *GetHubRecord(hub);
    VsmChannel channel(OpenVsmChannel(record, "SendVSMCommand : Vsm open failed,Error code 0x%x"));
    if (!channel) return 0;
    const bool sent = channel->ControlTransfer(bmRequestType, buffer, bRequest, wValue, wIndex, wLength) == 0;
    LogMessage(1, "SendVSMCommand %s, bmRequestType : %d,bRequest : 0x%02x,wValue: 0x%04x ,wIndex: 0x%04x ,wLength: 0x%04x",
               sent ? "Success" : "Failed", bmRequestType, bRequest, wValue, wIndex, wLength);
    return sent ? 1 : 0;
}

std::int32_t RebootDeviceIfRequired(IVsmAccess* access, HubRecord& record) {
    // Takes ownership at once, so each way out closes the channel; `access` must not be null and
    // must not be used by the caller afterwards.
    VsmChannel channel(access);
    LogMessage(1, "Reboot device if required");
    std::int32_t result = 0;
    std::uint8_t status = 0;
    bool known = false;
    // Four tries with 300 ms after each failure, so an unreadable register costs 1200 ms plus the
    // tries.
    for (int attempt = 0; attempt < kRebootAttempts && !known; ++attempt) {
        result = channel->ByteRegisterCommand(kRunningFromSpiRegister, 1, status);
        known = result == 0;
        if (!known) plat::sleepMs(kRebootRetryMs);
    }
    if (!known) {
        // With the status unknown, no reboot is sent, configInSpi keeps its value and the last
        // read error is returned.
        LogMessage(1, "Not able to detect if Reboot is required for device %s", record.devicePath);
    } else if ((status & kRunningFromSpiBits) == 0) {
        record.configInSpi = 0;
    } else {
        LogMessage(1, "Firmware is running from SPI, so Rebooting device %s in DFU mode", record.devicePath);
        // Set before the reboot is tried, so it records where the firmware ran even when the
        // reboot fails.
        record.configInSpi = 1;
        bool rebooted = false;
        for (int attempt = 0; attempt < kRebootAttempts && !rebooted; ++attempt) {
            result = channel->RebootToDfu();
            rebooted = result == 0;
            if (!rebooted) plat::sleepMs(kRebootRetryMs);
        }
        if (rebooted) {
            LogMessage(1, "Reboot success");
            // Only a reboot that was accepted is followed by the ten-second wait for the device to
            // settle in DFU mode.
            plat::sleepMs(kDfuSettleMs);
        } else {
            LogMessage(1, "Not able to Reboot in DFU mode, error code is %d for %s", result, record.devicePath);
        }
    }
    LogMessage(1, "<-- RebootDeviceIfRequired for %s", record.devicePath);
    return result;
}
