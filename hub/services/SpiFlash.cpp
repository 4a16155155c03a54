/*
 * Answers the SPI flash calls with a failure and makes no flash access of its own, so paths,
 * images and ranges go unread. Calls that hold a record, or look one up by hub index, end in one
 * local helper that sets the record's last error and returns the same code. The others hand the
 * hub index to NotAvailableYet and return its result unchanged.
 */
#include "hub/services/SpiFlash.h"

#include "hub/access/HubRecord.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"

// Stand-ins until SPI flash programming is built: each fails with last error 0xFFFF (a code
// result is 0xFFFF too).

namespace {

// A null record is accepted: the last error is then skipped and the returned code alone tells of
// the failure, so the result of RecordOf can be passed straight in.
std::int32_t unavailable(HubRecord* record) {
    if (record != nullptr) record->lastError = hub_error::kNotSupported;
    return static_cast<std::int32_t>(hub_error::kNotSupported);
}

}  // namespace

std::int32_t WriteSPIFlashFromFile(const std::string&, std::uint8_t hub, std::int32_t,
                                   std::int32_t) {
    return NotAvailableYet(hub);
}

// The failure code comes back in place of an ID, so a non-zero result is no proof that a flash
// part answered.
std::uint32_t SPI_GetJEDECID(std::uint8_t hub) {
    return static_cast<std::uint32_t>(unavailable(RecordOf(hub)));
}

std::uint32_t SPI_GetJEDECID(std::string&, std::uint8_t hub) { return SPI_GetJEDECID(hub); }

std::int32_t IdentifySpiFlash(HubRecord* record, std::string&, std::int32_t, std::uint8_t,
                              std::uint8_t) {
    return unavailable(record);
}

// With no result to return, the record's last error is the sole sign of failure.
void SetSpiPartFlag(const std::string&, HubRecord* record) { unavailable(record); }

std::int32_t SpiFlashWriter32(HubRecord* record, std::int32_t, const std::uint8_t*, std::uint32_t,
                              std::uint32_t) {
    return unavailable(record);
}

// Non-zero means success for this call, so the helper's code must be dropped: handed on, it would
// read as success.
std::int32_t ForceBootFromRom(HubRecord* record) {
    unavailable(record);
    return 0;
}

std::int32_t ServicesHelp::ReadSPIFlashPassThru(std::uint8_t hub, std::uint8_t*, std::uint32_t,
                                                std::uint32_t) {
    return unavailable(RecordOf(hub));
}

std::int32_t ServicesHelp::ProgramSpiWithCfg(std::uint8_t hub, std::int32_t, std::int32_t,
                                             std::uint8_t*, std::uint32_t, std::uint8_t*,
                                             std::uint32_t) {
    return NotAvailableYet(hub);
}

std::int32_t ServicesHelp::ReadSPIMemory(std::uint8_t hub, std::uint32_t, const std::string&) {
    return NotAvailableYet(hub);
}

std::int32_t ServicesHelp::ProgramSpiWithCfgSerMAC(std::uint8_t hub, std::int32_t, std::int32_t,
                                                   const std::string&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   const std::string&, const std::string&,
                                                   std::int32_t) {
    return NotAvailableYet(hub);
}

std::int32_t ServicesHelp::SpiFlashWriter(HubRecord* record, std::int32_t, const std::uint8_t*,
                                          std::uint32_t, std::uint32_t) {
    return unavailable(record);
}
