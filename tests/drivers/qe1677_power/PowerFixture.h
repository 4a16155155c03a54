#pragma once
// An adapter with its link and a bound protocol that the system puts to sleep and wakes, with the
// power management records a protocol hands down built here from their published layouts, and
// the frames a partner sends to wake it.

#include <map>
#include <string>
#include <vector>

#include "kernel/Power.h"
#include "tests/drivers/qe1677_datapath/DatapathFixture.h"
#include "tests/support/ProgramRun.h"

namespace qe1677::test {

inline constexpr kern::ndis::Oid kOidPmParameters = 0xFD010109;
inline constexpr kern::ndis::Oid kOidAddWolPattern = 0xFD01010A;
inline constexpr kern::ndis::Oid kOidRemoveWolPattern = 0xFD01010B;
inline constexpr kern::ndis::Oid kOidAddProtocolOffload = 0xFD01010D;
inline constexpr kern::ndis::Oid kOidRemoveProtocolOffload = 0xFD01010F;
inline constexpr kern::ndis::NdisStatus kWakeReasonStatus = 0x40030055;
inline constexpr kern::ndis::NdisStatus kPatternListFull = static_cast<kern::ndis::NdisStatus>(0xC0232003);
inline constexpr kern::ndis::NdisStatus kOffloadListFull = static_cast<kern::ndis::NdisStatus>(0xC0232004);

// ---- records (x64 layout)

// NDIS_PM_PARAMETERS, revision 1 (16 bytes).
Bytes pmParameters(std::uint32_t patterns, std::uint32_t offloads, std::uint32_t wakeUpFlags);
// NDIS_PM_WOL_PATTERN (196 bytes) of a type with its id; `parameters` from offset 156.
Bytes wolPattern(std::uint32_t type, std::uint32_t id, const Bytes& parameters = {});
// A bitmap pattern: the record, then the mask, then the pattern bytes (offsets from its start).
Bytes bitmapPattern(std::uint32_t id, const Bytes& mask, const Bytes& pattern);
// NDIS_PM_PROTOCOL_OFFLOAD (240 bytes); `parameters` from offset 160.
Bytes protocolOffload(std::uint32_t type, std::uint32_t id, const Bytes& parameters);
Bytes arpOffload(std::uint32_t id, const Bytes& remoteIp, const Bytes& hostIp, const Bytes& mac);
Bytes nsOffload(std::uint32_t id, const Bytes& remoteIp6, const Bytes& solicitedNode, const Bytes& mac,
                const Bytes& target0, const Bytes& target1);
// `next` written as the record's next offset (offset 152).
void setNext(Bytes& record, std::size_t at, std::uint32_t next);

// ---- frames and their parts

Bytes cat(std::initializer_list<Bytes> parts);
std::uint32_t le32(const Bytes& bytes, std::size_t at);
// The wake filters' CRC-16: 0xFFFF, each byte's bits from the lowest, polynomial 0x8005 where the
// bit and the register's top bit differ; no final inversion.
std::uint16_t crc16(const Bytes& bytes);
Bytes magicPacketFor(const Bytes& mac);
// A TCP segment with `flags` from the partner's port 1234 to `port`, over IPv4 or IPv6.
Bytes ipv4Tcp(const Bytes& station, std::uint8_t flags, std::uint16_t port);
Bytes ipv6Tcp(const Bytes& station, std::uint8_t flags, std::uint16_t port);
Bytes arpRequest(const Bytes& targetIp);
Bytes arpReply(const Bytes& station);
Bytes neighbourSolicitation(const Bytes& target);
Bytes neighbourAdvertisement(const Bytes& station, const Bytes& target);
// What tcpdump -vv reads in a pcap file.
std::string tcpdump(const std::string& file);
// The frames of a pcap file, without their FCS.
std::vector<Bytes> captured(const std::string& file);

// Wake on link change is offered by NDIS 6.20's image only to an adapter that sleeps on
// disconnect; the NDIS 6.30 image ignores the keyword.
inline constexpr const char* kLinkChangeWake = "keyword.*DeviceSleepOnDisconnect = dword:1\n";

inline const Bytes kPartnerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
inline const Bytes kHostIp = {192, 0, 2, 10}, kPartnerIp = {192, 0, 2, 1};
inline const Bytes kPartnerIp6 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
// fe80::280:fff:fe11:7001 and its solicited-node group.
inline const Bytes kHostIp6 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x80, 0x0F, 0xFF, 0xFE, 0x11, 0x70, 0x01};
inline const Bytes kSolicitedNode = {0xFF, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0x11, 0x70, 0x01};

class Qe1677PowerTest : public Qe1677DatapathTest {
protected:
    // Up with the partner `partner` lines and a capture of the wire.
    void upWithCapture(const std::string& lines);
    kern::NtStatus system(kern::SystemPowerState state);
    void sleep() { ASSERT_EQ(system(kern::SystemPowerState::Sleeping3), kern::status::kSuccess); }
    void wakeBySystem() { ASSERT_EQ(system(kern::SystemPowerState::Working), kern::status::kSuccess); }
    kern::ndis::NdisStatus set(kern::ndis::Oid oid, Bytes buffer);
    kern::DevicePowerState devicePower() const;
    // Waits up to `ms` for the link to be indicated connected again.
    bool waitConnected(std::uint32_t ms = 5000);
    // The wake reasons indicated to the protocol, their buffers.
    std::vector<Bytes> wakeReasons() const;
    const Bytes& station() const { return station_; }
    void partnerSends(const Bytes& frame);
    // Puts the adapter to sleep: the last value the sleep wrote to each register.
    std::map<std::uint32_t, std::uint32_t> sleepWrites();
    // Waits up to 5 s for the adapter to be back in D0, the protocol told (a resume without
    // link-change wake negotiates the link anew, which takes more than a second).
    bool waitForD0();
    std::string capturePath() const { return (folder_.path() / "wire.pcap").string(); }

    keltra_test::TempFolder folder_{"qe1677-power"};
    Bytes station_;
};

}  // namespace qe1677::test
