/*
 * Keeps one process-wide tree of device nodes in a map from node number to node, with parent and
 * child links stored as numbers rather than pointers. Nodes are added below an existing parent,
 * looked up by number, physical device object or instance ID, and removed as whole subtrees.
 * Interfaces live in a separate list and refer back to their node: registering one only reserves
 * its name, and enabling it creates the symbolic link. Calls that touch the tree hold a single
 * recursive lock, so they can call one another.
 */
#include "kernel/usb/DeviceTree.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "kernel/AsciiCase.h"
#include "kernel/BugCheck.h"

namespace kern {

namespace {

constexpr DevInst kRoot = 1;

// Links are numbers, so a link to a removed node can be detected by a failed lookup. A parent of 0
// marks the root.
struct Node {
    DeviceNodeInfo info;
    DevInst parent = 0;
    std::vector<DevInst> children;
    DeviceObject* pdo = nullptr;
};

struct Interface {
    Guid interfaceClass;
    std::string symbolicLink;
    DevInst node = 0;
    bool enabled = false;
};

struct Tree {
    // Recursive because registerDeviceInterface calls deviceNodeOf with the lock held; a plain
    // mutex would deadlock there.
    std::recursive_mutex mutex;
    std::map<DevInst, Node> nodes;
    std::vector<Interface> interfaces;  // in the order they were registered
    // Only counts up between resets, so a removed node's number is not handed to a later device.
    DevInst next = kRoot;

    Tree() { reset(); }
    void reset() {
        nodes.clear();
        interfaces.clear();
        nodes[kRoot].info = {"HTREE\\ROOT\\0", "", "", DevicePowerState::D0};
        next = kRoot + 1;
    }
    // Lookup that does not insert, unlike indexing the map, which would create an empty node for
    // an unknown number.
    Node* find(DevInst id) {
        auto it = nodes.find(id);
        return it == nodes.end() ? nullptr : &it->second;
    }
};

Tree& tree() {
    // Kernel state lives as long as the machine, to the end of the process: never destroyed,
    // so no exit-time destructor runs while devices still point into it.
    static Tree& instance = *new Tree;
    return instance;
}

// The next sibling among the parent's children, or 0.
DevInst siblingAfter(Tree& t, DevInst id) {
    // With children 2, 5, 7 under one parent, 5 gives 7 and 7 gives 0. The root has no parent and
    // gives 0 as well.
    Node* node = t.find(id);
    if (!node || !node->parent) return 0;
    const std::vector<DevInst>& siblings = t.nodes[node->parent].children;
    auto it = std::find(siblings.begin(), siblings.end(), id);
    return it == siblings.end() || ++it == siblings.end() ? 0 : *it;
}

// Deletes depth first, children before the node itself. The caller must already have taken the top
// node out of its parent's child list.
void removeSubtree(Tree& t, DevInst id) {
    Node& node = t.nodes[id];
    for (DevInst child : std::vector<DevInst>(node.children)) removeSubtree(t, child);
    std::erase_if(t.interfaces, [&](const Interface& i) {
        if (i.node != id) return false;
        // Only an enabled interface has a symbolic link to delete.
        if (i.enabled) deleteSymbolicLink(i.symbolicLink);
        return true;
    });
    t.nodes.erase(id);
}

}  // namespace

DevInst rootDeviceNode() { return kRoot; }

DevInst addDeviceNode(DevInst parent, DeviceNodeInfo info, DeviceObject* pdo) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    Node* above = t.find(parent);
    if (!above) bugCheck("a device node was added below a node that does not exist");
    const DevInst id = t.next++;
    // The pointer to the parent stays valid across the insertion below, because a std::map does
    // not move its elements.
    above->children.push_back(id);
    t.nodes[id] = Node{std::move(info), parent, {}, pdo};
    return id;
}

void removeDeviceNode(DevInst id) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    Node* node = t.find(id);
    // The root is refused: it has no parent to unlink from, and the rest of the tree hangs below
    // it.
    if (!node || id == kRoot) return;
    std::erase(t.nodes[node->parent].children, id);
    removeSubtree(t, id);
}

std::optional<DeviceNodeInfo> deviceNode(DevInst id) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    Node* node = t.find(id);
    if (!node) return std::nullopt;
    return node->info;
}

bool deviceNodeExists(DevInst id) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    return t.find(id) != nullptr;
}

bool readDeviceNode(DevInst id, const std::function<void(const DeviceNodeInfo&)>& read) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    const Node* node = t.find(id);
    if (!node) return false;
    // The callback runs with the lock held, so other threads wait for the tree until it returns.
    read(node->info);
    return true;
}

DevInst deviceNodeOf(const DeviceObject& pdo) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    for (const auto& [id, node] : t.nodes) {
        // Matches by object address, so nodes added with a null object are never found here.
        if (node.pdo == &pdo) return id;
    }
    return 0;
}

DevInst findDeviceNode(std::string_view instanceId) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    // Both sides are lowered before comparing. If two nodes share an ID, the lower number wins,
    // since the map is ordered by number.
    const std::string wanted = asciiLower(instanceId);
    for (const auto& [id, node] : t.nodes) {
        if (asciiLower(node.info.instanceId) == wanted) return id;
    }
    return 0;
}

DeviceObject* physicalDeviceOfNode(DevInst id) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    Node* node = t.find(id);
    return node ? node->pdo : nullptr;
}

namespace {

// Post-order walk: if node 1 has children 2 and 3, and 2 has child 4, the result is 4, 2, 3, 1.
void collectSubtree(Tree& t, DevInst id, std::vector<DevInst>& out) {
    for (DevInst child : t.nodes[id].children) collectSubtree(t, child, out);
    out.push_back(id);
}

}  // namespace

std::vector<DevInst> deviceSubtree(DevInst id) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    std::vector<DevInst> nodes;
    if (t.find(id)) collectSubtree(t, id, nodes);
    return nodes;
}

DevInst firstChild(DevInst id) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    Node* node = t.find(id);
    return node && !node->children.empty() ? node->children.front() : 0;
}

DevInst nextSibling(DevInst id) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    return siblingAfter(t, id);
}

void setDriverKey(DevInst id, std::string driverKey) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    if (Node* node = t.find(id)) node->info.driverKey = std::move(driverKey);
}

void setPowerState(DevInst id, DevicePowerState state) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    if (Node* node = t.find(id)) node->info.powerState = state;
}

void setService(DevInst id, std::string service) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    if (Node* node = t.find(id)) node->info.service = std::move(service);
}

NtStatus registerDeviceInterface(DeviceObject& pdo, const Guid& interfaceClass,
                                 std::string& symbolicLink) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    const DevInst id = deviceNodeOf(pdo);
    if (!id) return status::kInvalidDeviceRequest;  // only a bus's own devices have nodes
    for (const Interface& i : t.interfaces) {
        // Registering the same class again on a node returns the existing name and leaves its
        // enabled state alone.
        if (i.node == id && i.interfaceClass == interfaceClass) {
            symbolicLink = i.symbolicLink;
            return status::kSuccess;
        }
    }
    std::string name = t.nodes[id].info.instanceId;
    std::replace(name.begin(), name.end(), '\\', '#');
    symbolicLink = "\\??\\" + name + "#" + guidText(interfaceClass, GuidCase::Lower);
    t.interfaces.push_back({interfaceClass, symbolicLink, id, false});
    return status::kSuccess;
}

NtStatus setDeviceInterfaceState(std::string_view symbolicLink, bool enable) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    auto it = std::find_if(t.interfaces.begin(), t.interfaces.end(),
                           [&](const Interface& i) { return i.symbolicLink == symbolicLink; });
    if (it == t.interfaces.end()) return status::kObjectNameNotFound;
    // Repeating the current state succeeds without touching the link, so it is neither created nor
    // deleted twice.
    if (it->enabled == enable) return status::kSuccess;
    if (enable) {
        // The node and its object exist here: registration found the node through its object, and
        // removing a node drops its interfaces too.
        const NtStatus s = createSymbolicLink(it->symbolicLink, t.nodes[it->node].pdo->name);
        // On failure the interface stays marked disabled, so enabling can be tried again.
        if (!ntSuccess(s)) return s;
    } else {
        deleteSymbolicLink(it->symbolicLink);
    }
    it->enabled = enable;
    return status::kSuccess;
}

std::vector<DeviceInterface> presentDeviceInterfaces(const Guid& interfaceClass) {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    std::vector<DeviceInterface> present;
    for (const Interface& i : t.interfaces) {
        if (i.enabled && i.interfaceClass == interfaceClass) present.push_back({i.symbolicLink, i.node});
    }
    return present;
}

void resetDeviceTree() {
    Tree& t = tree();
    std::lock_guard lock(t.mutex);
    t.reset();
}

}  // namespace kern
