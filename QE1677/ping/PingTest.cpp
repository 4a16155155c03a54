#include "QE1677/ping/PingTest.h"

#include "QE1677/L3QE1677Services.h"
#include "hub/access/Log.h"
#include "lan/LanErrors.h"
#include "lan/LanRegisterClient.h"
#include "platform/Time.h"

namespace {

constexpr int kLinkPolls = 3;
constexpr std::uint32_t kLinkPollGapMs = 500;
constexpr int kAddressLookups = 20;
constexpr std::uint32_t kAddressLookupGapMs = 1000;

// A forced link mode counts as a link; otherwise the PHY must report a resolved speed and duplex.
bool linkUp(int index, const LanAdapterRecord& record) {
    if (record.linkMode != LAN_LINK_MODE_NONE) return true;
    for (int poll = 0; poll < kLinkPolls; ++poll) {
        if (LanPhyGetLinkState(index) > 0) return true;
        plat::sleepMs(kLinkPollGapMs);
    }
    return false;
}

int failed(LanAdapterRecord& record) {
    record.lastError = QE1677_ERROR_LINK;
    return 0;
}

}  // namespace

// The host of this machine has no IP layer yet: no adapter has an address.
bool get_adapter_ip(std::uint32_t&, std::string&) { return false; }

int L3QE1677Services::OrvLANPing(int index, const std::string& destination, int) {
    if (index < 0 || index >= LAN_MAX_ADAPTERS) return 0;
    LanAdapterRecord& record = lan_record(index);
    record.work.destinationAddress = destination;
    LogMessage(0, "Destination ip addr: %s", destination.c_str());
    if (!linkUp(index, record)) {
        LogMessage(0, "Link is down: 0x%04x", QE1677_ERROR_LINK);
        return failed(record);
    }
    for (int lookup = 0; lookup < kAddressLookups; ++lookup) {
        if (get_adapter_ip(record.work.interfaceIndex, record.work.sourceAddress)) {
            // The passes need the host's sockets and ICMP echo functions, which come with its IP
            // layer; until then an address cannot be found, and no pass is run.
            return failed(record);
        }
        LogMessage(0, "Src IP not enabled, trying again\n");
        plat::sleepMs(kAddressLookupGapMs);
    }
    LogMessage(0, "Src IP not enabled\n");
    return failed(record);
}
