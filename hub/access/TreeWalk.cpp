/*
 * Walks the USB tree from the host controllers down through the hubs, writing it as text and
 * putting the hubs that qualify into a table of records. TreeWalk does the recursion: walkHub goes
 * through the ports, and walkPort writes the text, records a hub and calls walkHub for what lies
 * below it. The text and the positions of the hub lines are shared by the whole file, so each walk
 * replaces those of the walk before. EnumerateHubs reads the vendor list, walks, sorts and
 * renumbers in that order, because sorting ranks by the list and renumbering needs the discovery
 * indexes.
 */
#include "hub/access/TreeWalk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "hub/access/CLibUsbHub.h"
#include "hub/access/DriverInstall.h"
#include "hub/access/Log.h"
#include "hub/access/Settings.h"
#include "hub/access/UsbQueries.h"

HubVendorIdList g_hubVidList;

namespace {

constexpr std::int32_t kDefaultVendorId = 1060;  // 0x0424: the settings file holds decimals

// The tree text and, by discovery index, the line of each recorded hub, so renumbering rewrites
// exactly those lines.
std::vector<std::string> s_treeText;
std::vector<std::size_t> s_hubLines;

// Ports of USB 3 hubs are walked but the hubs are never recorded: the tools reach the USB 2 half.
constexpr std::uint16_t kFirstSuperSpeedUsb = 0x0300;
// Hubs of the maker that are never recorded; the hubs below them are.
constexpr std::uint16_t kUnrecordedMakerProducts[] = {0x9249, 0x9240, 0x9246};

std::string hubLine(std::size_t index, const HubRecord& record) {
    char line[600];
    std::snprintf(line, sizeof line, " (Index:%zu, PortChain:%s ,VID:%04x,PID:%04x)\n", index,
                  record.portChain, record.vendorId, record.productId);
    return line;
}

// Cuts text that does not fit and always terminates the field. The size must be at least 1, or
// size - 1 wraps around.
void copyText(char* field, std::size_t size, std::string_view text) {
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

bool unrecordedHub(const kern::UsbDeviceDescriptor& descriptor) {
    return descriptor.bcdUSB >= kFirstSuperSpeedUsb ||
           (descriptor.idVendor == kMakerVendorId &&
            std::ranges::find(kUnrecordedMakerProducts, descriptor.idProduct) !=
                std::end(kUnrecordedMakerProducts));
}

// One object serves one run: count_ starts at 0 and is both the number of hubs recorded and the
// next free place in the table, which the object does not own.
class TreeWalk {
public:
    explicit TreeWalk(HubRecord* table) : table_(table) {}

    std::uint32_t run() {
        // Both are reset together, since s_hubLines holds positions in s_treeText.
        s_treeText = {"MyComputer\n"};
        s_hubLines.clear();
        const plat::Guid& controllers = kern::kGuidDeviceInterfaceUsbHostController;
        const plat::DevInfoHandle list = plat::setupDiGetClassDevs(controllers);
        if (list == nullptr) return 0;
        int controllerNumber = 0;
        plat::DeviceInterfaceData interface;
        for (std::uint32_t i = 0; plat::setupDiEnumDeviceInterfaces(list, controllers, i, interface);
             ++i) {
            std::string path;
            if (!plat::setupDiGetDeviceInterfaceDetail(list, interface, path, nullptr)) continue;
            const plat::Handle controller = plat::createFile(
                path, plat::kGenericWrite, plat::kFileShareWrite, plat::kOpenExisting, 0);
            if (controller == plat::kInvalidHandleValue) continue;
            // Only controllers that could be opened are numbered: if the second of three fails to
            // open, the third becomes number 2 and its port chains start with "2-".
            walkController(controller, ++controllerNumber);
            plat::closeHandle(controller);
        }
        plat::setupDiDestroyDeviceInfoList(list);
        return count_;
    }

private:
    void walkController(plat::Handle controller, int number) {
        const std::optional<std::string> driverKey = usb_query::hcdDriverKeyName(controller);
        s_treeText.push_back("- " + descriptionOf(driverKey.value_or("")) + "\n");
        if (const std::optional<std::string> rootHub = usb_query::rootHubName(controller)) {
            walkHub(*rootHub, std::to_string(number) + "-", " ");
        }
    }

    // The handle opened here serves the port queries and stays open while the hubs below are
    // walked, so one is held per level. It is separate from the handle a record keeps.
    void walkHub(const std::string& name, const std::string& chain, const std::string& prefix) {
        const plat::Handle hub = plat::createFile("\\\\.\\" + name, plat::kGenericWrite,
                                                  plat::kFileShareWrite, plat::kOpenExisting, 0);
        if (hub == plat::kInvalidHandleValue) return;
        if (const std::optional<std::uint8_t> ports = usb_query::portCount(hub)) {
            // The counter is wider than the 8-bit port count, so the loop also ends when the count
            // is 255.
            for (std::uint32_t port = 1; port <= *ports; ++port) walkPort(hub, port, chain, prefix);
        }
        plat::closeHandle(hub);
    }

    void walkPort(plat::Handle hub, std::uint32_t port, const std::string& chain,
                  const std::string& prefix) {
        const std::optional<kern::UsbDeviceDescriptor> descriptor =
            usb_query::portDeviceDescriptor(hub, port);
        if (!descriptor) return;
        const bool isHub = descriptor->bDeviceClass == kern::kUsbHubClass;
        std::string instanceId;
        const std::string driverKey = usb_query::portDriverKeyName(hub, port).value_or("");
        if (!driverKey.empty()) {
            const plat::DevInst node = usb_query::findDeviceNodeByDriverKey(driverKey);
            instanceId = node != 0 ? usb_query::nodeInstanceId(node) : "";
            const std::string description =
                node != 0 ? usb_query::nodeProperty(node, plat::DeviceProperty::DeviceDescription)
                          : "";
            // The line of a hub is left open here: the text from hubLine completes it if the hub
            // is recorded, a bare line break if it is passed over.
            s_treeText.push_back(prefix + "|->Port:" + std::to_string(port) + " : " + description);
            if (!isHub) s_treeText.push_back("\n");
        }
        if (!isHub) return;

        const std::optional<std::string> name = usb_query::portHubName(hub, port);
        if (!name) return;
        const plat::Handle attached =
            plat::createFile("\\\\.\\" + *name, plat::kGenericRead | plat::kGenericWrite,
                             plat::kFileShareRead | plat::kFileShareWrite, plat::kOpenExisting, 0);
        if (attached == plat::kInvalidHandleValue) return;
        if (!usb_query::portCount(attached)) {
            plat::closeHandle(attached);
            return;
        }
        const std::string portChain = chain + std::to_string(port);
        // A full table is treated like an unrecorded hub, which keeps record() inside the table
        // while the walk and its text go on.
        if (unrecordedHub(*descriptor) || count_ == kMaxHubs) {
            s_treeText.push_back("\n");
            plat::closeHandle(attached);
        } else {
            record(*descriptor, attached, portChain, *name, instanceId);
        }
        // Runs for recorded and unrecorded hubs alike. A hub on port 3 of the first controller's
        // root hub has the chain "1-3", and one on its port 2 has "1-3-2".
        walkHub(*name, portChain + "-", prefix + "| ");
    }

    // The record takes over the open handle, which stays open after the walk until ReleaseHandles
    // is called for the record. The caller must have checked that the table has room.
    void record(const kern::UsbDeviceDescriptor& descriptor, plat::Handle handle,
                const std::string& portChain, const std::string& name,
                const std::string& instanceId) {
        HubRecord& record = table_[count_];
        record.vendorId = descriptor.idVendor;
        record.productId = descriptor.idProduct;
        record.deviceRelease = descriptor.bcdDevice;
        record.state = kHubFound;
        record.hubDeviceHandle = handle;
        record.index = static_cast<std::uint8_t>(count_);
        copyText(record.portChain, sizeof record.portChain, portChain);
        copyText(record.devicePath, sizeof record.devicePath, "\\\\.\\" + name);
        copyText(record.instanceId, sizeof record.instanceId, instanceId);
        // The size before the push is the position the hub's line is about to get, so this must
        // come before the line is added.
        s_hubLines.push_back(s_treeText.size());
        s_treeText.push_back(hubLine(count_, record));
        ++count_;
    }

    static std::string descriptionOf(const std::string& driverKey) {
        const plat::DevInst node = usb_query::findDeviceNodeByDriverKey(driverKey);
        return node != 0 ? usb_query::nodeProperty(node, plat::DeviceProperty::DeviceDescription)
                         : "";
    }

    HubRecord* table_;
    std::uint32_t count_ = 0;
};

// Puts the sorted table's positions into the records and into their lines of the tree text.
void renumber(HubRecord* table, std::uint32_t count) {
    for (std::uint32_t position = 0; position < count; ++position) {
        HubRecord& record = table[position];
        // The index is still the discovery number here and finds the line; it may be overwritten
        // only afterwards. A hub found as number 2 and sorted to the front has its old line
        // rewritten with Index:0.
        s_treeText[s_hubLines[record.index]] = hubLine(position, record);
        record.index = static_cast<std::uint8_t>(position);
    }
}

}  // namespace

void ReadHubVidList() {
    const std::optional<std::vector<std::int32_t>> ids = ReadNumberedSettings(
        "HUB_VID_LIST", "HUB_VID", g_hubVidList.ids.size(),
        [](std::size_t) { return kDefaultVendorId; },
        "More than five entry key found in the INI file");
    g_hubVidList = {};
    for (const std::int32_t id : ids.value_or(std::vector<std::int32_t>{})) {
        // The limit passed above is the size of ids, so count cannot run past it. Values are cut
        // to 16 bits: 1060 is stored as 0x0424.
        g_hubVidList.ids[g_hubVidList.count++] = static_cast<std::uint16_t>(id);
    }
    // A missing section and an empty list both end here, with the maker's ID as the only entry.
    if (g_hubVidList.count == 0) g_hubVidList = {{kMakerVendorId}, 1};
}

// The maker's hubs come first, then the listed vendors in list order, then the rest. With two IDs
// listed, the second ranks 2 and an unlisted vendor 3. Equal ranks fall back to the discovery
// index, which keeps the result fixed although std::sort is not stable.
bool CompareHubRecords(const HubRecord& a, const HubRecord& b) {
    const auto rank = [](const HubRecord& record) {
        if (record.vendorId == kMakerVendorId) return 0u;
        // The search stops at the entries in use, so an unused one cannot match a vendor ID.
        const auto listed = g_hubVidList.ids.begin() + g_hubVidList.count;
        return 1u + static_cast<unsigned>(
                        std::find(g_hubVidList.ids.begin(), listed, record.vendorId) -
                        g_hubVidList.ids.begin());
    };
    const unsigned rankA = rank(a), rankB = rank(b);
    return rankA != rankB ? rankA < rankB : a.index < b.index;
}

// Refers to the live text, not a copy: the next walk changes what the caller sees.
const std::vector<std::string>& GetUsbTreeText() {
    return s_treeText;
}

// Returns the number of hubs recorded. The pointer handed out leads into m_hubs itself, so a later
// enumeration changes the records behind it.
std::int32_t CLibUsbHub::EnumerateHubs(HubRecord** firstRecord) {
    ReadHubVidList();
    CheckWow64();
    IsHubClassFilterActive();  // for its line in the log
    // The records' earlier handles go before the walk reuses the records.
    for (HubRecord& record : m_hubs) ReleaseHandles(record);
    m_hubCount = TreeWalk(m_hubs).run();
    std::sort(m_hubs, m_hubs + m_hubCount, CompareHubRecords);
    renumber(m_hubs, m_hubCount);
    g_hubCount = static_cast<std::uint8_t>(m_hubCount);
    if (firstRecord != nullptr) *firstRecord = m_hubs;
    return static_cast<std::int32_t>(m_hubCount);
}

// Replaces the vendor list with the one ID and walks again. TreeWalk does not consult that list,
// and nothing is sorted here, so the records stay in discovery order and their indexes already
// match the tree text.
std::int32_t CLibUsbHub::EnumerateHubsByVid(std::uint16_t vendorId) {
    g_hubVidList = {{vendorId}, 1};
    for (HubRecord& record : m_hubs) {
        // The handles must be released before the record is reset, which would lose them.
        ReleaseHandles(record);
        record = HubRecord{};
    }
    m_hubCount = TreeWalk(m_hubs).run();
    g_hubCount = static_cast<std::uint8_t>(m_hubCount);
    return static_cast<std::int32_t>(m_hubCount);
}
