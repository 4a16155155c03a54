// ndis_frames: sends frames through a network adapter of the described machine, as a protocol
// bound to it does, and prints what came back, so tests and benchmarks can run traffic in a
// process of their own.
//
//   ndis_frames [--adapter NAME] [--filter HEX] FILE
//
// The network devices start as device setup starts them; the adapter NAME (its section's name;
// default: the first) gets 10 s of the machine's clock to bring its link up. A protocol binds to
// it and sets the packet filter (default 0xB: directed, multicast, broadcast), then sends each
// line of FILE (the hex bytes of a frame without its FCS; blank lines and lines starting with '#'
// are skipped) as one list, all lists in one chain, waits for their completions and lets the
// clock run 100 ms more. It prints "sent N 0xSSSSSSSS" for each frame in file order (N counting
// from 1, the status it completed with) and "received HEX" for each frame indicated, in order.
//
// Exit status: 0 when every frame completed with success; 1 when one did not, or no link came;
// 2 for bad use (options, FILE); 125 for a bad machine.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Pnp.h"
#include "kernel/ndis/AdapterControl.h"
#include "kernel/ndis/Protocol.h"
#include "kernel/pci/PciBus.h"
#include "platform/DeviceSetup.h"
#include "sim/Clock.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"

namespace {

namespace ndis = kern::ndis;
using Bytes = std::vector<std::uint8_t>;

constexpr ndis::Oid kOidCurrentPacketFilter = 0x0001010E;

int usage(const char* why) {
    std::fprintf(stderr, "ndis_frames: %s\nusage: ndis_frames [--adapter NAME] [--filter HEX] FILE\n", why);
    return 2;
}

std::optional<Bytes> frameOf(const std::string& line) {
    Bytes frame;
    int nibbles = 0;
    std::uint8_t byte = 0;
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        byte = static_cast<std::uint8_t>(byte << 4 | value);
        if (++nibbles % 2 == 0) frame.push_back(byte);
    }
    if (nibbles % 2 != 0 || frame.empty()) return std::nullopt;
    return frame;
}

bool linkUp(ndis::NdisHandle adapter) {
    const std::vector<ndis::Indication> indications = ndis::statusIndications(adapter);
    for (auto i = indications.rbegin(); i != indications.rend(); ++i) {
        if (i->statusCode != ndis::status::kLinkState || i->buffer.size() < 8) continue;
        std::uint32_t state = 0;
        std::memcpy(&state, i->buffer.data() + 4, 4);
        return state == 1;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name;
    std::uint32_t filter = 0xB;
    std::string file;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--adapter" || arg == "--filter") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (arg == "--adapter") {
                name = value;
            } else {
                char* end = nullptr;
                const unsigned long parsed = std::strtoul(value.c_str(), &end, 16);
                if (value.empty() || *end != '\0' || parsed > 0xFFFFFFFF) return usage("--filter takes a hex number");
                filter = static_cast<std::uint32_t>(parsed);
            }
        } else if (arg.rfind("--", 0) == 0 || !file.empty()) {
            return usage(("unknown argument " + arg).c_str());
        } else {
            file = arg;
        }
    }
    if (file.empty()) return usage("no FILE");
    std::ifstream in(file);
    if (!in) return usage(("cannot read " + file).c_str());
    std::vector<Bytes> frames;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos || line[start] == '#') continue;
        std::optional<Bytes> frame = frameOf(line);
        if (!frame) return usage((file + ":" + std::to_string(number) + ": not a frame of hex bytes").c_str());
        frames.push_back(std::move(*frame));
    }

    sim::Machine& machine = sim::machine();  // a bad description ends the program here (125)
    if (plat::DevInfoHandle devices = plat::setupDiGetClassDevs(plat::kGuidDevInterfaceNet)) {
        plat::setupDiDestroyDeviceInfoList(devices);
    }
    const sim::PcieController* controller = nullptr;
    for (const auto& c : machine.pcie().controllers()) {
        if (name.empty() || c->spec().name == name) {
            controller = c.get();
            break;
        }
    }
    if (!controller) return usage(("no adapter " + name).c_str());
    ndis::NdisHandle adapter = nullptr;
    for (kern::PciDevice* device : kern::pciDevices()) {
        if (&device->controller() == controller) adapter = ndis::adapterOf(device->physicalDevice());
    }
    if (!adapter || !kern::waitUntil([&] { return linkUp(adapter); },
                                     sim::clock().now() + 10 * sim::kSecond, "ndis_frames: the link")) {
        std::fprintf(stderr, "ndis_frames: no link\n");
        return 1;
    }

    int exit = 0;
    {
        std::unique_ptr<ndis::ProtocolBinding> binding = ndis::ProtocolBinding::open(adapter);
        if (!binding) {
            std::fprintf(stderr, "ndis_frames: the adapter does not run\n");
            return 1;
        }
        ndis::OidRequest request;
        request.header = {ndis::object_type::kOidRequest, 1, sizeof request};
        request.requestType = ndis::RequestType::SetInformation;
        request.oid = kOidCurrentPacketFilter;
        request.informationBuffer = &filter;
        request.informationBufferLength = sizeof filter;
        const ndis::NdisStatus set = binding->request(request);
        if (set != ndis::status::kSuccess) {
            std::fprintf(stderr, "ndis_frames: the packet filter was refused: 0x%08x\n",
                         static_cast<unsigned>(set));
            return 1;
        }
        std::vector<ndis::SendList> lists;
        for (const Bytes& frame : frames) {
            ndis::SendList list;
            list.frames.push_back({frame, {}, 0});
            lists.push_back(std::move(list));
        }
        const std::vector<int> ids = binding->send(lists);
        binding->waitForSends();
        kern::sleepFor(100 * sim::kMillisecond);
        binding->returnReceives();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            ndis::NdisStatus status = ndis::status::kFailure;
            for (const ndis::SendCompletion& c : binding->completions()) {
                if (c.id == ids[i]) status = c.status;
            }
            if (status != ndis::status::kSuccess) exit = 1;
            std::printf("sent %zu 0x%08x\n", i + 1, static_cast<unsigned>(status));
        }
        for (const ndis::ReceivedList& list : binding->received()) {
            for (const Bytes& frame : list.frames) {
                std::printf("received ");
                for (std::uint8_t b : frame) std::printf("%02x", b);
                std::printf("\n");
            }
        }
    }
    kern::stopPciBus();
    return exit;
}
