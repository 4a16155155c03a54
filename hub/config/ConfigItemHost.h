#pragma once
// What the configuration items need of the hub services, the layer above this one: the widget
// maps of the service object, the family helper's string record builders and OTP index, the
// configuration block encoder and the file helpers. The hub services hand an implementation to
// every item call, so this library never depends on theirs.

#include <cstdint>
#include <span>
#include <string>

#include "hub/config/ConfigWriteRecord.h"
#include "hub/config/WidgetModel.h"

class ConfigItemHost {
public:
    // The process-wide widget maps; every item call works on copies taken at its start.
    virtual const WidgetAddressMap& widgetAddressMap() = 0;
    virtual const WidgetMaskMap& widgetMaskMap() = 0;

    // String record builders of the family helper. Each appends at records[counter] and leaves
    // the counter on the last record it wrote (the caller advances it); 0 on failure. They run
    // first in a call, on an array that holds at least ConfigRecordArray::kRecords records.
    // The primary strings (UpdateHubString; on QH21XX and QH23XX its body UpdateUsb3HubString).
    virtual std::int32_t UpdateHubString(std::uint8_t hub, std::int32_t& counter,
                                         ConfigWriteRecord* records) = 0;
    // The USB3 strings of the secondary set.
    virtual std::int32_t UpdateHub3String(std::uint8_t hub, std::int32_t& counter,
                                          ConfigWriteRecord* records) = 0;
    // The hub controller's strings of the hce set.
    virtual std::int32_t BuildUDCStringRecords(std::int32_t& counter, ConfigWriteRecord* records,
                                               std::uint8_t hub) = 0;
    // Reads one hub controller string item ("hce_languageid" as decimal text). 1 or 0.
    virtual std::int32_t UpdateUDCString(const std::string& name, std::uint8_t hub,
                                         std::string& text) = 0;

    // QH65XX and QH17XX: the records of one string group (1 primary, 3 secondary, 4 hce, 5 hce1,
    // 6 hce2) from the set's base address, as UpdateHubString does.
    virtual std::int32_t UpdateHubString32(std::uint8_t hub, std::int32_t group,
                                           std::int32_t& counter, ConfigWriteRecord* records) = 0;
    // QH17XX: lays out the string groups before their records are built. 1 or 0.
    virtual std::int32_t RelocateStrings(std::uint8_t hub) = 0;
    // The hub's configuration mode (0 to 6). 1 or 0.
    virtual std::int32_t OrvUsbConfigMode(std::uint8_t hub, std::uint8_t& mode) = 0;
    // The name of a USB class code; empty for a code without one.
    virtual std::string GetUsbClassName(std::uint8_t code) = 0;

    // Reads the raw memory entries of an INI file into records from records[counter], advancing
    // the counter past each, within the array; deletes each key it read. 1 or 0.
    virtual std::int32_t ReadXdataEntries(const std::string& path, std::int32_t& counter,
                                          std::span<ConfigWriteRecord> records) = 0;
    // The number of configuration blocks stored in the hub's configuration area (low 16 bits);
    // also refreshes the record's running-from-SPI flag.
    virtual std::uint32_t GetOtpConfigIndex(std::uint8_t hub) = 0;

    // The configuration block encoder, on the block of the service object's m_pOtpBinConfig:
    // a new block replaces it, then bytes are appended, then it is finished and written out.
    virtual void NewOtpBinConfig() = 0;
    virtual std::int32_t OtpBlockAppend(std::uint32_t address, std::uint32_t value,
                                        const std::uint8_t* bytes) = 0;
    virtual std::int32_t OtpBlockFinish() = 0;
    virtual std::int32_t CreateOtpBinFile(const std::string& path) = 0;
    // The bytes of the finished block.
    virtual std::span<const std::uint8_t> OtpBlockBytes() = 0;

    // File helpers of the hub services, with their log lines.
    virtual std::int32_t ReadBinfile(const std::string& path, std::span<std::uint8_t> buffer,
                                     std::uint32_t& bytesRead) = 0;
    virtual std::int32_t WriteBinfile(const std::string& path,
                                      std::span<const std::uint8_t> bytes) = 0;
    virtual std::string GetCurrentDirWithSlash() = 0;

protected:
    ~ConfigItemHost() = default;
};
