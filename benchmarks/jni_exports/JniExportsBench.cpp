// The exports of QV2NativeLib as a Java host calls them (an in-process Java virtual machine
// through the invocation API, the library loaded by System.loadLibrary), against the same
// operations called from C++. Each hub case runs on the built-in machine's QH21XX, each Ethernet
// case on its PCIe adapter.
//
// "requests_per_call" and "requests_direct" count the requests of one call (the hub's USB
// transfers, the Ethernet driver's control requests): an export is one call into the services
// and must send exactly what the operation sends. "ns_per_call" and
// "ns_direct" are the real time of one call each way: the difference is the cost of the Java
// boundary and the conversions.

#include <benchmark/benchmark.h>
#include <jni.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "Standalone/QV2NativeLib/LanLibrary.h"
#include "drivers/common/LanIoctl.h"
#include "hub/services/L3Services.h"
#include "kernel/IoManager.h"
#include "lan/L3LanServices.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace {

constexpr const char* kChain = "1-2";
constexpr jint kRegister = 0x3000;

// The one virtual machine of the process, with the declaration classes and the library.
struct Jvm {
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    jclass hub = nullptr;
    jclass hubService = nullptr;
    jclass lanService = nullptr;

    Jvm() {
        // The machine's memories go to a folder of the run's own.
        const std::filesystem::path state =
            std::filesystem::temp_directory_path() / ("jni-exports-bench-" + std::to_string(::getpid()));
        ::setenv("KELTRA_SIM_STATE", state.c_str(), 1);
        ::unsetenv("KELTRA_SIM_MACHINE");
        std::string classPath = std::string("-Djava.class.path=") + QV2_JAVA_CLASSES;
        std::string libraryPath = std::string("-Djava.library.path=") + QV2_LIBRARY_DIR;
        JavaVMOption options[2] = {{classPath.data(), nullptr}, {libraryPath.data(), nullptr}};
        JavaVMInitArgs args{};
        args.version = JNI_VERSION_10;
        args.nOptions = 2;
        args.options = options;
        if (JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) std::abort();
        hub = global("com/orvane/lumora2/Hub");
        hubService = global("com/orvane/lumora2/HubService");
        lanService = global("com/orvane/lumora2/LANService");
    }

    jclass global(const char* name) {
        const jclass local = env->FindClass(name);
        if (local == nullptr) std::abort();
        const auto made = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        return made;
    }

    jmethodID method(jclass type, const char* name, const char* signature) {
        const jmethodID id = env->GetStaticMethodID(type, name, signature);
        if (id == nullptr) std::abort();
        return id;
    }
};

Jvm& jvm() {
    static Jvm instance;
    return instance;
}

// The QH21XX listed and opened through the exports; its index.
jint openedHub(Jvm& j) {
    j.env->PushLocalFrame(16);
    j.env->CallStaticObjectMethod(j.hub, j.method(j.hub, "get_usb_hubs", "()[Ljava/lang/String;"));
    const jstring chain = j.env->NewStringUTF(kChain);
    const jint hub = j.env->CallStaticIntMethod(
        j.hubService, j.method(j.hubService, "getIndex", "(Ljava/lang/String;)I"), chain);
    j.env->CallStaticObjectMethod(
        j.hubService, j.method(j.hubService, "set_selected_device", "(I)Ljava/lang/String;"), hub);
    j.env->PopLocalFrame(nullptr);
    return hub;
}

// The PCIe adapters found through the exports; the index of the first, -1 when there is none.
jint discoveredAdapter(Jvm& j) {
    j.env->PushLocalFrame(16);
    const auto found = static_cast<jobjectArray>(j.env->CallStaticObjectMethod(
        j.lanService, j.method(j.lanService, "get_qe1677_devices", "()[Ljava/lang/String;")));
    const jint adapter = found != nullptr && j.env->GetArrayLength(found) > 0 ? 0 : -1;
    j.env->PopLocalFrame(nullptr);
    return adapter;
}

// What a case works on and how its requests are counted.
struct Target {
    jint (*open)(Jvm&);  // the hub or adapter index; negative when there is none
    std::size_t (*requests)();
    void (*clear)();
};

const Target kHub{
    openedHub,
    [] { return sim::machine().usb().transferLog().size(); },
    [] { sim::machine().usb().clearTransferLog(); },
};

const Target kAdapter{
    discoveredAdapter,
    [] {
        std::size_t count = 0;
        for (const kern::TransferRecord& record : kern::transferLog()) {
            count += record.code == IOCTL_LAN_CONTROL ? 1 : 0;
        }
        return count;
    },
    kern::clearTransferLog,
};

using Clock = std::chrono::steady_clock;

// Runs the export (through `viaJava`) and the operation (`direct`) once per iteration each.
template <typename ViaJava, typename Direct>
void measure(benchmark::State& state, const Target& target, ViaJava viaJava, Direct direct) {
    Jvm& j = jvm();
    const jint index = target.open(j);
    if (index < 0) {
        state.SkipWithError("nothing to work on");
        return;
    }
    double requestsJava = 0, requestsDirect = 0, nsJava = 0, nsDirect = 0, runs = 0;
    for (auto _ : state) {
        target.clear();
        j.env->PushLocalFrame(16);
        const auto a = Clock::now();
        viaJava(j, index);
        const auto b = Clock::now();
        j.env->PopLocalFrame(nullptr);
        requestsJava += static_cast<double>(target.requests());
        target.clear();
        const auto c = Clock::now();
        direct(static_cast<std::uint8_t>(index));
        const auto d = Clock::now();
        requestsDirect += static_cast<double>(target.requests());
        nsJava += std::chrono::duration<double, std::nano>(b - a).count();
        nsDirect += std::chrono::duration<double, std::nano>(d - c).count();
        ++runs;
    }
    if (j.env->ExceptionCheck()) state.SkipWithError("a Java exception is pending");
    state.counters["requests_per_call"] = requestsJava / runs;
    state.counters["requests_direct"] = requestsDirect / runs;
    state.counters["ns_per_call"] = nsJava / runs;
    state.counters["ns_direct"] = nsDirect / runs;
}

void hub_xdata_read(benchmark::State& state) {
    const jmethodID id = jvm().method(jvm().hubService, "hub_xdata_read", "(III)J");
    measure(
        state, kHub,
        [id](Jvm& j, jint hub) {
            j.env->CallStaticLongMethod(j.hubService, id,
                                        hub, kRegister, 0);
        },
        [](std::uint8_t hub) { benchmark::DoNotOptimize(::hub_xdata_read(hub, kRegister)); });
}

void hub_xdata_transfer(benchmark::State& state) {
    const jmethodID id = jvm().method(jvm().hubService, "hub_xdata_transfer", "(IIIIZ[Ljava/lang/String;)[Ljava/lang/String;");
    measure(
        state, kHub,
        [id](Jvm& j, jint hub) {
            j.env->CallStaticObjectMethod(
                j.hubService,
                id,
                hub, kRegister, 0, 256, JNI_TRUE, nullptr);
        },
        [](std::uint8_t hub) {
            std::vector<std::string> texts;
            ::hub_xdata_transfer(256, hub, kRegister, true, texts);
        });
}

void SPIReadData(benchmark::State& state) {
    const jmethodID id = jvm().method(jvm().hubService, "SPIReadData", "(III)[Ljava/lang/String;");
    measure(
        state, kHub,
        [id](Jvm& j, jint hub) {
            j.env->CallStaticObjectMethod(
                j.hubService, id, hub, 0,
                4096);
        },
        [](std::uint8_t hub) {
            std::vector<std::uint8_t> buffer(4096 + 1);
            if (IsHubOpened(hub) != 0) OrvUsbSpiFlashRead(hub, buffer.data(), 0, 4096);
        });
}

void get_widgets_values(benchmark::State& state) {
    const jmethodID id = jvm().method(jvm().hubService, "get_widgets_values", "(IZ)Ljava/util/HashMap;");
    measure(
        state, kHub,
        [id](Jvm& j, jint hub) {
            j.env->CallStaticObjectMethod(
                j.hubService, id,
                hub, JNI_FALSE);
        },
        [](std::uint8_t hub) {
            LoadOwnItemMap(hub);
            std::vector<std::string> values;
            g_hubServices.get_widgets_values(GetHubWidgetNames(), values, hub);
        });
}

void getOrvUsbLastError(benchmark::State& state) {
    const jmethodID id = jvm().method(jvm().hubService, "getOrvUsbLastError", "(I)J");
    measure(
        state, kHub,
        [id](Jvm& j, jint hub) {
            j.env->CallStaticLongMethod(j.hubService, id,
                                        hub);
        },
        [](std::uint8_t hub) { benchmark::DoNotOptimize(g_hubServices.GetOrvUsbLastErr(hub)); });
}

void getSKUList(benchmark::State& state) {
    const jmethodID id = jvm().method(jvm().hubService, "getSKUList", "(I)[Ljava/lang/String;");
    measure(
        state, kHub,
        [id](Jvm& j, jint hub) {
            j.env->CallStaticObjectMethod(
                j.hubService, id, hub);
        },
        [](std::uint8_t hub) { benchmark::DoNotOptimize(::getSKUList(hub)); });
}

void LAN_reg_read(benchmark::State& state) {
    const jmethodID id = jvm().method(jvm().lanService, "LAN_reg_read", "(III)[J");
    measure(
        state, kAdapter,
        [id](Jvm& j, jint adapter) { j.env->CallStaticObjectMethod(j.lanService, id, adapter, 0, 256); },
        [](std::uint8_t adapter) {
            benchmark::DoNotOptimize(LanRegisterRead(LanRegisters::Mac, adapter, 0, 256));
        });
}

void getLAN_widgets_values(benchmark::State& state) {
    const jmethodID id = jvm().method(
        jvm().lanService, "getLAN_widgets_values",
        "(IZLjava/lang/String;Ljava/lang/String;)Ljava/util/HashMap;");
    measure(
        state, kAdapter,
        [id](Jvm& j, jint adapter) {
            j.env->CallStaticObjectMethod(j.lanService, id, adapter, JNI_FALSE, nullptr, nullptr);
        },
        [](std::uint8_t adapter) { benchmark::DoNotOptimize(LanOnlineItems(adapter)); });
}

void getOrvLANLastError(benchmark::State& state) {
    const jmethodID id = jvm().method(jvm().lanService, "getOrvLANLastError", "(I)J");
    measure(
        state, kAdapter,
        [id](Jvm& j, jint adapter) { j.env->CallStaticLongMethod(j.lanService, id, adapter); },
        [](std::uint8_t adapter) { benchmark::DoNotOptimize(GetOrvLANLastErr(adapter)); });
}

BENCHMARK(hub_xdata_read);
BENCHMARK(hub_xdata_transfer);
BENCHMARK(SPIReadData);
BENCHMARK(get_widgets_values);
BENCHMARK(getOrvUsbLastError);
BENCHMARK(getSKUList);
BENCHMARK(LAN_reg_read);
BENCHMARK(getLAN_widgets_values);
BENCHMARK(getOrvLANLastError);

}  // namespace

BENCHMARK_MAIN();
