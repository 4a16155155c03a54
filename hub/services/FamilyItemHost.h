/*
 * Lets the configuration item code reach one family helper through the ServicesItemHost interface.
 * Calls that build, read or relocate strings pass straight to the helper given at construction,
 * while the OTP index, the configuration mode, the class names and the XDATA entries come from
 * free functions or the global hub services. The object keeps nothing but a reference to the
 * helper, so it is cheap to create for a single call and must not outlive that helper.
 */
#pragma once
// The configuration items' side of one family helper: the hub services' host with the helper's
// string record builders and reader, and the OTP index of the hub.

#include "hub/services/ConfigArea.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"
#include "hub/services/ServicesItemHost.h"
#include "hub/services/UsbClassNames.h"

class FamilyItemHost final : public ServicesItemHost {
public:
    explicit FamilyItemHost(ServicesHelp& helper) : helper_(helper) {}

    std::int32_t UpdateHubString(std::uint8_t hub, std::int32_t& counter,
                                 ConfigWriteRecord* records) override {
        return helper_.UpdateHubString(hub, counter, records);
    }
    std::int32_t UpdateHub3String(std::uint8_t hub, std::int32_t& counter,
                                  ConfigWriteRecord* records) override {
        return helper_.UpdateHub3String(hub, counter, records);
    }
    std::int32_t BuildUDCStringRecords(std::int32_t& counter, ConfigWriteRecord* records,
                                       std::uint8_t hub) override {
        return helper_.BuildUDCStringRecords(counter, records, hub);
    }
    // The helper takes the hub before the name, so the first two arguments change places here.
    std::int32_t UpdateUDCString(const std::string& name, std::uint8_t hub,
                                 std::string& text) override {
        return helper_.UpdateUDCString(hub, name, text);
    }
    // The leading :: selects the free function; without it the name would find this member again
    // and recurse without end. The same holds for GetUsbClassName and ReadXdataEntries below.
    std::uint32_t GetOtpConfigIndex(std::uint8_t hub) override { return ::GetOtpConfigIndex(hub); }
    std::int32_t UpdateHubString32(std::uint8_t hub, std::int32_t group, std::int32_t& counter,
                                   ConfigWriteRecord* records) override {
        return helper_.UpdateHubString32(hub, group, counter, records);
    }
    std::int32_t RelocateStrings(std::uint8_t hub) override { return helper_.RelocateStrings(hub); }
    std::int32_t OrvUsbConfigMode(std::uint8_t hub, std::uint8_t& mode) override {
        return g_hubServices.OrvUsbConfigMode(hub, &mode);
    }
    std::string GetUsbClassName(std::uint8_t code) override {
        // Runs before each lookup, so no caller has to prepare the names first.
        InitUsbClassNames();
        return ::GetUsbClassName(code);
    }
    std::int32_t ReadXdataEntries(const std::string& path, std::int32_t& counter,
                                  std::span<ConfigWriteRecord> records) override {
        return ::ReadXdataEntries(path, counter, records);
    }

private:
    // Not owned: the helper has to stay alive for as long as this host is used.
    ServicesHelp& helper_;
};
