/*
 * Runs the LAN ping for one adapter, either to a given address or as a loopback test on the
 * adapter's own port. OrvLANPing waits for a link, starts Winsock, finds the adapter's IPv4
 * address and interface index by its MAC address, and then makes several passes through
 * ping_address, which picks the CPing test to run. The address and index found are kept in the
 * adapter's record, where the passes and get_src_ip read them. Outcomes go to the console and the
 * log, with the error code left in the record.
 */
#include "QE1677/ping/PingTest.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "QE1677/L3QE1677Services.h"
#include "QE1677/ping/CPing.h"
#include "QE1677/ping/PingTrace.h"
#include "hub/access/Log.h"
#include "hub/access/UsbQueries.h"
#include "lan/IpText.h"
#include "lan/LanErrors.h"
#include "lan/LanRegisterClient.h"
#include "lan/LanText.h"
#include "platform/LastError.h"
#include "platform/Net.h"
#include "platform/Time.h"

namespace {

constexpr int kLinkPolls = 3;
constexpr std::uint32_t kLinkPollGapMs = 500;
constexpr int kAddressLookups = 20;
constexpr std::uint32_t kAddressLookupGapMs = 1000;
constexpr std::uint32_t kSettleMs = 3000;
constexpr int kPasses = 3;
constexpr std::uint32_t kPassGapMs = 500;
constexpr int kLoopbackTries = 3;
// A first guess at the size of the adapter list; if it is too small, the system reports the size
// it needs.
constexpr std::uint32_t kFirstAddressesBytes = 144;
constexpr std::size_t kLongestDescription = 254;
constexpr std::uint32_t kHostTextBytes = 1025;
constexpr std::size_t kLongestAddressText = 99;

// A forced link mode counts as a link; otherwise the PHY must report a resolved speed and duplex.
bool linkUp(int index, const LanAdapterRecord& record) {
    if (record.linkMode != LAN_LINK_MODE_NONE) return true;
    for (int poll = 0; poll < kLinkPolls; ++poll) {
        if (LanPhyGetLinkState(index) > 0) return true;
        // Also sleeps after the last poll, so a link that is down costs about 1.5 seconds.
        plat::sleepMs(kLinkPollGapMs);
    }
    return false;
}

// The buffer comes from malloc, so the smart pointer must release it with free and not delete.
struct FreeBuffer {
    void operator()(void* buffer) const { std::free(buffer); }
};

}  // namespace

bool get_adapter_ip(const std::string& mac, std::uint32_t& interfaceIndex, std::string& address) {
    namespace net = plat::net;
    const std::uint32_t flags = net::kGaaFlagSkipAnycast | net::kGaaFlagSkipMulticast;
    std::uint32_t size = kFirstAddressesBytes;
    std::unique_ptr<void, FreeBuffer> buffer(std::malloc(size));
    std::uint32_t result = 0;
    if (buffer) {
        result = net::getAdaptersAddresses(net::kAfInet, flags, static_cast<net::IpAdapterAddresses*>(buffer.get()), size);
        if (result == plat::err::kBufferOverflow) {
            // The failed call has put the needed size into `size`. There is one retry; if that
            // fails as well, its error is reported below.
            buffer.reset(std::malloc(size));
            if (buffer) {
                result = net::getAdaptersAddresses(net::kAfInet, flags,
                                                   static_cast<net::IpAdapterAddresses*>(buffer.get()), size);
            }
        }
    }
    if (!buffer) {
        std::printf("ERROR: ");
        std::printf("Memory allocation failed for IP_ADAPTER_ADDRESSES struct\n");
        return false;
    }
    if (result != 0) {
        std::printf("ERROR: ");
        std::printf("Call to GetAdaptersAddresses failed with error: %d\n", static_cast<int>(result));
        return false;
    }
    for (const auto* adapter = static_cast<const net::IpAdapterAddresses*>(buffer.get()); adapter;
         adapter = adapter->next) {
        const std::string description = usb_query::utf8(adapter->description, kLongestDescription);
        ping_trace(": \n\nIfIndex (IPv4 interface): %u\n\n", adapter->ifIndex);
        ping_trace(": \tAdapter name: %s\n\n", adapter->adapterName ? adapter->adapterName : "");
        ping_trace(": \tDescription: %s\n\n", description.c_str());
        ping_trace(": \tFriendly name: %s\n\n",
                   usb_query::utf8(adapter->friendlyName, kLongestDescription).c_str());
        // Adapters are picked by their description, then by MAC address. With an empty MAC the
        // first one whose description contains "QE16" is taken.
        if (description.find("QE16") == std::string::npos) continue;
        // The length is tested before the address is formatted, so only six-byte addresses reach
        // the comparison.
        if (!mac.empty() && (adapter->physicalAddressLength != 6 || lan_format_mac(adapter->physicalAddress) != mac)) {
            continue;
        }
        bool converted = false;
        int number = 0;
        for (const auto* unicast = adapter->firstUnicastAddress; unicast; unicast = unicast->next) {
            char host[kHostTextBytes] = {};
            converted = net::getNameInfoNumeric(unicast->address, host, kHostTextBytes) == 0 && host[0] != 0;
            ping_trace(":   Unicast Address#%d\n\n", ++number);
            ping_trace(":     Family=%s, Addr=%s\n\n", unicast->address.family == net::kAfInet ? "IPv4" : "IPv6", host);
            if (!converted) {
                std::printf("ERROR: ");
                std::printf("can't convert network format to presentation format");
                continue;
            }
            // Overwrites what an earlier address stored: with several addresses on the adapter,
            // the last one converted stays. The text is cut at 99 characters.
            address.assign(host, std::min(std::strlen(host), kLongestAddressText));
            interfaceIndex = adapter->ifIndex;
        }
        // The first matching adapter ends the search, even when it has no address yet. That
        // returns false, and OrvLANPing then looks again.
        return converted;
    }
    return false;
}

// In loopback mode `text` is the adapter's own address and the first success of three tries ends
// the test. Otherwise it is the target, and the interface index is not used.
bool ping_address(const std::string& text, std::uint32_t interfaceIndex, int loopback) {
    CPing ping;
    if (loopback) {
        for (int attempt = 0; attempt < kLoopbackTries; ++attempt) {
            if (ping.loopbackTest(text, interfaceIndex)) return true;
        }
        return false;
    }
    // PingUsingICMP would look up a host name; this check lets only dotted addresses through to
    // it.
    if (!is_valid_ipv4_text(text)) {
        std::printf("ERROR: ");
        std::printf("***Invalid IP address.***");
        return false;
    }
    PingReplyInfo info{};
    if (ping.PingUsingICMP(text, info)) {
        std::printf("Pinged %s successfully.\n", text.c_str());
        return true;
    }
    std::printf("ERROR: ");
    std::printf("There was no reply to pings \n");
    return false;
}

int L3QE1677Services::OrvLANPing(int index, const std::string& destination, int loopback) {
    // Must come before lan_record is called with the index.
    if (index < 0 || index >= LAN_MAX_ADAPTERS) return 0;
    LanAdapterRecord& record = lan_record(index);
    record.work.destinationAddress = destination;
    LogMessage(0, "Destination ip addr: %s", destination.c_str());
    if (!linkUp(index, record)) {
        record.lastError = QE1677_ERROR_LINK;
        LogMessage(0, "Link is down: 0x%04x", QE1677_ERROR_LINK);
        return 0;
    }
    const bool started = plat::net::wsaStartup(0x0202) == 0;
    if (!started) {
        record.lastError = QE1677_ERROR_LINK;
        LogMessage(0, "WSAStartup failed with error: 0x%04x", QE1677_ERROR_LINK);
    }
    // Sets the final error code and balances a successful Winsock start with its clean-up. Any
    // return added below has to go through it.
    const auto finish = [&](bool passed) {
        record.lastError = passed ? 0 : QE1677_ERROR_LINK;
        if (started) plat::net::wsaCleanup();
        return passed ? 1 : 0;
    };
    bool found = false;
    // Twenty look-ups with a second after each failure give the adapter about 20 seconds to obtain
    // an address.
    for (int lookup = 0; lookup < kAddressLookups && !found; ++lookup) {
        found = get_adapter_ip(record.macText, record.work.interfaceIndex, record.work.sourceAddress);
        if (!found) {
            LogMessage(0, "Src IP not enabled, trying again\n");
            plat::sleepMs(kAddressLookupGapMs);
        }
    }
    if (!found) {
        LogMessage(0, "Src IP not enabled\n");
        return finish(false);
    }
    plat::sleepMs(kSettleMs);
    bool passed = false;
    // All three passes run even after a success, and the last one decides the result.
    for (int pass = 0; pass < kPasses; ++pass) {
        plat::sleepMs(kPassGapMs);
        passed = loopback ? ping_address(record.work.sourceAddress, record.work.interfaceIndex, 1)
                          : ping_address(record.work.destinationAddress, record.work.interfaceIndex, 0);
    }
    return finish(passed);
}

// Looks once, without the waiting of OrvLANPing. On failure it returns 0 and `address` receives
// whatever the record holds, which may come from an earlier look-up.
int L3QE1677Services::get_src_ip(int index, std::string& address) {
    if (index < 0 || index >= LAN_MAX_ADAPTERS) return 0;
    LanAdapterRecord& record = lan_record(index);
    const bool found = get_adapter_ip(record.macText, record.work.interfaceIndex, record.work.sourceAddress);
    address = record.work.sourceAddress;
    return found ? 1 : 0;
}
