// ndis_frames: sends frames through a network adapter of the described machine, as a protocol
// bound to it does, and prints what came back, so tests and benchmarks can run traffic in a
// process of their own.
//
//   ndis_frames [--adapter NAME] [--filter HEX] FILE
//   ndis_frames [--adapter NAME] --steps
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
//
// --steps: binds and waits for the link the same way (no packet filter is set), prints "ready"
// ("no adapter" and exit 2 when none runs), then runs one step per line of standard input, each
// printing only what its line below says, and at the end unbinds, stops the devices and exits 0.
// Numbers 0x... have 8 lower-case digits; HEX is lower-case bytes without spaces, "-" for none.
//
//   query OID LEN          query OID status=S written=W needed=N pended=P data=HEX
//   set OID HEX            set OID status=S read=R needed=N pended=P
//   method OID OUTLEN HEX  method OID status=S read=R written=W needed=N pended=P data=HEX
//                          (P: 1 when the miniport answered pending; data: the W bytes written)
//   frame HEX              the partner sends the frame, then 2 ms pass
//   send HEX               send status=S
//   wait MS                MS milliseconds pass
//   rx                     per frame indicated since the last rx, in order:
//                          rx cpu=C queue=Q hashinfo=0x... hash=0x... data=HEX
//                          (the indicating processor, the list's VMQ queue id, its hash)
//   status                 per status indication since the last: status 0x... HEX
//   reg 0xOFFSET           reg 0xOFFSET 0x... (the device's register, read on the machine's side)
//   port N                 port N 0x... (word N behind the VLAN and multicast data port)
//   sleep, wake            sleep status=S, wake status=S: the system goes to S3, back to S0
//   power                  power D0|D3 pme=N: the device's PCI power state, PMEs it sent
//   powerloss              main power goes while the device is in D3 (now, or when it next is)
//   unplug, plug           the cable to the partner is pulled, put back
//   resets                 resets requested=R hang=H: resets the miniport asked for, checks for
//                          hang it answered with "hung"
//   messages               messages N 0x... ...: each connected message's target processors
// An unknown or malformed step is bad use: the program stops there (exit 2).

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/Context.h"
#include "kernel/Device.h"
#include "kernel/Pnp.h"
#include "kernel/Power.h"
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
constexpr std::uint32_t kPmcsr = 0x44;  // the power management capability's control and status

int usage(const char* why) {
    std::fprintf(stderr,
                 "ndis_frames: %s\nusage: ndis_frames [--adapter NAME] [--filter HEX] FILE\n"
                 "       ndis_frames [--adapter NAME] --steps\n",
                 why);
    return 2;
}

// Hex bytes, blanks between them allowed; none when `text` is not that (or empty, unless
// `emptyOk`).
std::optional<Bytes> bytesOf(const std::string& text, bool emptyOk = false) {
    Bytes bytes;
    int nibbles = 0;
    std::uint8_t byte = 0;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        const int value = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        byte = static_cast<std::uint8_t>(byte << 4 | value);
        if (++nibbles % 2 == 0) bytes.push_back(byte);
    }
    if (nibbles % 2 != 0 || (bytes.empty() && !emptyOk)) return std::nullopt;
    return bytes;
}

std::string hexOf(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return "-";
    std::string text;
    char pair[3];
    for (std::size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        text += pair;
    }
    return text;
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

// A number as a step writes it: decimal, or hex after "0x".
std::optional<std::uint64_t> numberOf(const std::string& text) {
    if (text.empty()) return std::nullopt;
    const bool hex = text.rfind("0x", 0) == 0;
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 16) return std::nullopt;
    for (char c : digits) {
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c)))) {
            return std::nullopt;
        }
    }
    return std::stoull(digits, nullptr, hex ? 16 : 10);
}

struct Target {
    sim::PcieController* controller = nullptr;
    kern::PciDevice* device = nullptr;
    ndis::NdisHandle adapter = nullptr;
};

// The adapter's device after the network devices started; none when there is no such adapter.
Target findTarget(const std::string& name) {
    Target target;
    for (const auto& c : sim::machine().pcie().controllers()) {
        if (name.empty() || c->spec().name == name) {
            target.controller = c.get();
            break;
        }
    }
    if (!target.controller) return target;
    for (kern::PciDevice* device : kern::pciDevices()) {
        if (&device->controller() == target.controller) {
            target.device = device;
            target.adapter = ndis::adapterOf(device->physicalDevice());
        }
    }
    return target;
}

int runFrames(ndis::NdisHandle adapter, std::uint32_t filter, const std::vector<Bytes>& frames) {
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
        std::fprintf(stderr, "ndis_frames: the packet filter was refused: 0x%08x\n", static_cast<unsigned>(set));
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
    int exit = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ndis::NdisStatus status = ndis::status::kFailure;
        for (const ndis::SendCompletion& c : binding->completions()) {
            if (c.id == ids[i]) status = c.status;
        }
        if (status != ndis::status::kSuccess) exit = 1;
        std::printf("sent %zu 0x%08x\n", i + 1, static_cast<unsigned>(status));
    }
    for (const ndis::ReceivedList& list : binding->received()) {
        for (const Bytes& frame : list.frames) std::printf("received %s\n", hexOf(frame.data(), frame.size()).c_str());
    }
    return exit;
}

// The steps of standard input against a bound adapter (see the top of the file).
class Steps {
public:
    Steps(const Target& target, ndis::ProtocolBinding& binding) : t_(target), binding_(binding) {}

    // Runs one step; false for a step it does not know or cannot read.
    bool run(const std::string& line) {
        std::istringstream in(line);
        std::string step;
        in >> step;
        std::vector<std::string> args;
        for (std::string a; in >> a;) args.push_back(a);
        if (step == "query" && args.size() == 2) return query(args);
        if (step == "set" && args.size() == 2) return set(args);
        if (step == "method" && args.size() == 3) return method(args);
        if ((step == "frame" || step == "send") && args.size() == 1) return frame(step == "send", args[0]);
        if (step == "wait" && args.size() == 1) {
            const std::optional<std::uint64_t> ms = numberOf(args[0]);
            if (!ms || *ms > 3'600'000) return false;
            kern::sleepFor(static_cast<sim::Nanos>(*ms) * sim::kMillisecond);
            return true;
        }
        if (!args.empty()) return false;
        if (step == "rx") return rx();
        if (step == "status") return status();
        if (step == "sleep" || step == "wake") return systemPower(step == "sleep");
        if (step == "power") return power();
        if (step == "powerloss") {
            t_.controller->losePowerInD3();
            return true;
        }
        if (step == "unplug" || step == "plug") {
            if (step == "unplug") {
                t_.controller->phy().unplug();
            } else {
                t_.controller->phy().plug();
            }
            return true;
        }
        if (step == "resets") {
            std::printf("resets requested=%d hang=%d\n", ndis::resetRequests(t_.adapter), ndis::hangsReported(t_.adapter));
            return true;
        }
        if (step == "messages") {
            const std::vector<std::uint64_t> targets = ndis::connectedMessageTargets(t_.adapter);
            std::printf("messages %zu", targets.size());
            for (std::uint64_t mask : targets) std::printf(" 0x%08llx", static_cast<unsigned long long>(mask));
            std::printf("\n");
            return true;
        }
        return false;
    }

    bool registerStep(const std::string& line) {
        std::istringstream in(line);
        std::string step, offset, rest;
        in >> step >> offset;
        if (in >> rest) return false;
        if (step == "reg") {
            const std::optional<std::uint64_t> at = numberOf(offset);
            if (!at || offset.rfind("0x", 0) != 0 || *at % 4 != 0 || *at >= sim::kRegisterBarSize) return false;
            const std::uint64_t bar = t_.controller->barAddress(sim::PcieBar::Registers);
            std::printf("reg 0x%08x 0x%08x\n", static_cast<unsigned>(*at),
                        static_cast<unsigned>(t_.controller->memoryRead32(bar + *at)));
            return true;
        }
        if (step == "port") {
            const std::optional<std::uint64_t> n = numberOf(offset);
            if (!n || *n > 0xFFFFFFFF) return false;
            std::printf("port %llu 0x%08x\n", static_cast<unsigned long long>(*n),
                        static_cast<unsigned>(t_.controller->portWord(static_cast<std::uint32_t>(*n))));
            return true;
        }
        return false;
    }

private:
    struct Request {
        ndis::OidRequest r;
        Bytes buffer;
        bool pended = false;
        ndis::NdisStatus status = 0;
    };

    static std::optional<ndis::Oid> oidOf(const std::string& text) {
        const std::optional<std::uint64_t> oid = numberOf(text);
        if (!oid || *oid > 0xFFFFFFFF) return std::nullopt;
        return static_cast<ndis::Oid>(*oid);
    }

    void issue(Request& q) {
        q.r.informationBuffer = q.buffer.empty() ? nullptr : q.buffer.data();
        const int pended = ndis::pendedOidRequests(t_.adapter);
        q.status = binding_.request(q.r);
        q.pended = ndis::pendedOidRequests(t_.adapter) != pended;
    }

    bool query(const std::vector<std::string>& args) {
        const std::optional<ndis::Oid> oid = oidOf(args[0]);
        const std::optional<std::uint64_t> length = numberOf(args[1]);
        if (!oid || !length || *length > 0x100000) return false;
        Request q;
        q.r.requestType = ndis::RequestType::QueryInformation;
        q.r.oid = *oid;
        q.buffer.assign(*length, 0);
        q.r.informationBufferLength = static_cast<std::uint32_t>(*length);
        issue(q);
        std::printf("query 0x%08x status=0x%08x written=%u needed=%u pended=%d data=%s\n", *oid,
                    static_cast<unsigned>(q.status), q.r.bytesWritten, q.r.bytesNeeded, q.pended ? 1 : 0,
                    hexOf(q.buffer.data(), std::min<std::size_t>(q.r.bytesWritten, q.buffer.size())).c_str());
        return true;
    }

    bool set(const std::vector<std::string>& args) {
        const std::optional<ndis::Oid> oid = oidOf(args[0]);
        const std::optional<Bytes> data = args[1] == "-" ? Bytes{} : bytesOf(args[1]);
        if (!oid || !data) return false;
        Request q;
        q.r.requestType = ndis::RequestType::SetInformation;
        q.r.oid = *oid;
        q.buffer = *data;
        q.r.informationBufferLength = static_cast<std::uint32_t>(data->size());
        issue(q);
        std::printf("set 0x%08x status=0x%08x read=%u needed=%u pended=%d\n", *oid, static_cast<unsigned>(q.status),
                    q.r.bytesRead, q.r.bytesNeeded, q.pended ? 1 : 0);
        return true;
    }

    bool method(const std::vector<std::string>& args) {
        const std::optional<ndis::Oid> oid = oidOf(args[0]);
        const std::optional<std::uint64_t> outLength = numberOf(args[1]);
        const std::optional<Bytes> data = args[2] == "-" ? Bytes{} : bytesOf(args[2]);
        if (!oid || !outLength || *outLength > 0x100000 || !data) return false;
        Request q;
        q.r.requestType = ndis::RequestType::Method;
        q.r.oid = *oid;
        // Input and output share the buffer, as large as the larger of the two.
        q.buffer = *data;
        q.buffer.resize(std::max<std::size_t>(data->size(), *outLength));
        q.r.informationBufferLength = static_cast<std::uint32_t>(data->size());
        q.r.outputBufferLength = static_cast<std::uint32_t>(*outLength);
        issue(q);
        std::printf("method 0x%08x status=0x%08x read=%u written=%u needed=%u pended=%d data=%s\n", *oid,
                    static_cast<unsigned>(q.status), q.r.bytesRead, q.r.bytesWritten, q.r.bytesNeeded,
                    q.pended ? 1 : 0,
                    hexOf(q.buffer.data(), std::min<std::size_t>(q.r.bytesWritten, q.buffer.size())).c_str());
        return true;
    }

    bool frame(bool send, const std::string& hex) {
        const std::optional<Bytes> bytes = bytesOf(hex);
        if (!bytes) return false;
        if (!send) {
            t_.controller->phy().wire().partnerSend(*bytes);
            kern::sleepFor(2 * sim::kMillisecond);
            return true;
        }
        ndis::SendList list;
        list.frames.push_back({*bytes, {}, 0});
        const int id = binding_.send({list}).front();
        binding_.waitForSends();
        ndis::NdisStatus status = ndis::status::kFailure;
        for (const ndis::SendCompletion& c : binding_.completions()) {
            if (c.id == id) status = c.status;
        }
        std::printf("send status=0x%08x\n", static_cast<unsigned>(status));
        return true;
    }

    bool rx() {
        const std::vector<ndis::ReceivedList>& received = binding_.received();
        for (; receivedShown_ < received.size(); ++receivedShown_) {
            const ndis::ReceivedList& list = received[receivedShown_];
            const std::uintptr_t filtering = list.info[static_cast<std::size_t>(ndis::NblInfo::FilteringInfo)];
            const std::uintptr_t hashInfo = list.info[static_cast<std::size_t>(ndis::NblInfo::HashInfo)];
            const std::uintptr_t hash = list.info[static_cast<std::size_t>(ndis::NblInfo::HashValue)];
            for (const Bytes& frame : list.frames) {
                std::printf("rx cpu=%u queue=%u hashinfo=0x%08x hash=0x%08x data=%s\n", list.processor,
                            static_cast<unsigned>((filtering >> ndis::filtering_info::kQueueIdShift) & 0xFFFF),
                            static_cast<unsigned>(hashInfo), static_cast<unsigned>(hash),
                            hexOf(frame.data(), frame.size()).c_str());
            }
        }
        return true;
    }

    bool status() {
        const std::vector<ndis::Indication>& statuses = binding_.statuses();
        for (; statusesShown_ < statuses.size(); ++statusesShown_) {
            const ndis::Indication& s = statuses[statusesShown_];
            std::printf("status 0x%08x %s\n", static_cast<unsigned>(s.statusCode),
                        hexOf(s.buffer.data(), s.buffer.size()).c_str());
        }
        return true;
    }

    // The system goes to sleep (S3) or back to work (S0), as the power manager tells the
    // adapter's device stack.
    bool systemPower(bool sleep) {
        const kern::SystemPowerState state = sleep ? kern::SystemPowerState::Sleeping3 : kern::SystemPowerState::Working;
        const kern::NtStatus result =
            kern::sendPowerRequest(kern::attachedDeviceTop(t_.device->physicalDevice()), kern::kIrpMnSetPower,
                                   {kern::PowerStateType::System, static_cast<std::uint32_t>(state)});
        std::printf("%s status=0x%08x\n", sleep ? "sleep" : "wake", static_cast<unsigned>(result));
        return true;
    }

    bool power() {
        std::uint8_t pmcsr[2] = {};
        kern::readBusData(*t_.device, kPmcsr, pmcsr);
        std::printf("power %s pme=%d\n", (pmcsr[0] & 3) == 0 ? "D0" : "D3", kern::pciPmeCount(*t_.device));
        return true;
    }

    Target t_;
    ndis::ProtocolBinding& binding_;
    std::size_t receivedShown_ = 0;
    std::size_t statusesShown_ = 0;
};

int runSteps(const Target& target) {
    std::unique_ptr<ndis::ProtocolBinding> binding = ndis::ProtocolBinding::open(target.adapter);
    if (!binding) {
        std::printf("no adapter\n");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    Steps steps(target, *binding);
    int exit = 0;
    for (std::string line; std::getline(std::cin, line);) {
        const auto start = line.find_first_not_of(" \t\r");
        if (start == std::string::npos) continue;
        if (!steps.run(line) && !steps.registerStep(line)) {
            std::fprintf(stderr, "ndis_frames: not a step: %s\n", line.c_str());
            exit = 2;
            break;
        }
        std::fflush(stdout);
    }
    binding.reset();
    return exit;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name;
    std::uint32_t filter = 0xB;
    std::string file;
    bool steps = false;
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
        } else if (arg == "--steps") {
            steps = true;
        } else if (arg.rfind("--", 0) == 0 || !file.empty()) {
            return usage(("unknown argument " + arg).c_str());
        } else {
            file = arg;
        }
    }
    if (steps && !file.empty()) return usage("--steps reads its steps from standard input, not a FILE");
    std::vector<Bytes> frames;
    if (!steps) {
        if (file.empty()) return usage("no FILE");
        std::ifstream in(file);
        if (!in) return usage(("cannot read " + file).c_str());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const auto start = line.find_first_not_of(" \t\r");
            if (start == std::string::npos || line[start] == '#') continue;
            std::optional<Bytes> frame = bytesOf(line);
            if (!frame) return usage((file + ":" + std::to_string(number) + ": not a frame of hex bytes").c_str());
            frames.push_back(std::move(*frame));
        }
    }

    sim::machine();  // a bad description ends the program here (125)
    if (plat::DevInfoHandle devices = plat::setupDiGetClassDevs(plat::kGuidDevInterfaceNet)) {
        plat::setupDiDestroyDeviceInfoList(devices);
    }
    const Target target = findTarget(name);
    if (!target.controller) {
        if (steps) std::printf("no adapter\n");
        return usage(("no adapter " + name).c_str());
    }
    if (!target.adapter || !kern::waitUntil([&] { return linkUp(target.adapter); },
                                            sim::clock().now() + 10 * sim::kSecond, "ndis_frames: the link")) {
        if (steps && !target.adapter) {
            std::printf("no adapter\n");
            return 2;
        }
        std::fprintf(stderr, "ndis_frames: no link\n");
        return 1;
    }
    const int exit = steps ? runSteps(target) : runFrames(target.adapter, filter, frames);
    kern::stopPciBus();
    return exit;
}
