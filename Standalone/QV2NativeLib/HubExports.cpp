// Hub listing, opening and closing, and the library's version, log and checksum.

#include "com_orvane_lumora2_Hub.h"
#include "com_orvane_lumora2_HubService.h"

#include <string>
#include <vector>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "Standalone/QV2NativeLib/JniConvert.h"
#include "hub/access/DriverInstall.h"
#include "hub/access/Log.h"
#include "hub/services/L3Services.h"

using namespace jni;

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_Hub_get_1usb_1hubs(JNIEnv* env, jclass) {
    return Guarded<jobjectArray>(nullptr, [&] {
        // A new listing replaces record 0, which the offline hub borrows.
        EndOfflineHub();
        std::vector<std::string> hubs;
        // Ending the offline hub after this call would put the saved fields of the old record 0
        // over the newly listed hub.
        g_hubServices.get_usb_hubs(hubs);
        return NewTextArray(env, hubs);
    });
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_set_1selected_1device(JNIEnv* env,
                                                                                 jclass,
                                                                                 jint hub) {
    return Guarded<jstring>(nullptr, [&] {
        // Only index 0 can clash with the offline hub, so opening another hub leaves the offline
        // one in place.
        if (Index(hub) == 0) EndOfflineHub();
        // Runs the whole retry sequence before returning, so the Java thread that calls this is
        // held up for all the attempts.
        const std::string sku = OrvUsbOpenWithRetry(Index(hub));
        // A failed opening gives an empty text, which is handed to Java as such and not logged.
        // Messages of level 3 are written only when logging is set to 2.
        if (!sku.empty()) LogMessage(3, "SKU Name from Java Native Layer: %s", sku.c_str());
        return NewText(env, sku);
    });
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_getSKUList(JNIEnv* env, jclass,
                                                                           jint hub) {
    return Guarded<jobjectArray>(nullptr, [&] { return NewTextArray(env, getSKUList(Index(hub))); });
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_get_1version(JNIEnv* env, jclass) {
    return Guarded<jstring>(nullptr, [&] {
        std::string version;
        g_hubServices.get_version(version);
        LogMessage(3, "KeltraConnect Tool Version: %s", version.c_str());
        return NewText(env, version);
    });
}

// Ignores its argument and does nothing. The symbol still has to exist, because calling a native
// method without one throws UnsatisfiedLinkError in Java.
JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_force_1part_1number(JNIEnv*, jclass,
                                                                            jint) {}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_close_1device(JNIEnv*, jclass,
                                                                      jint hub) {
    GuardedVoid([&] { g_hubServices.OrvUsbClose(Index(hub)); });
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_OrvUsbCloseAllHubs(JNIEnv*, jclass) {
    GuardedVoid([&] {
        LogMessage(3, "Closing All hub instances");
        // Neither this export nor close_device calls EndOfflineHub; the offline hub has its own
        // closing export, offline_OrvUsbClose.
        g_hubServices.OrvUsbCloseAllHubs();
    });
}

JNIEXPORT jlong JNICALL Java_com_orvane_lumora2_HubService_getOrvUsbLastError(JNIEnv*, jclass,
                                                                            jint hub) {
    // The braces let the error code widen to jlong but would reject a narrowing conversion at
    // compile time.
    return Guarded<jlong>(1, [&] { return jlong{g_hubServices.GetOrvUsbLastErr(Index(hub))}; });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_CheckHubClassFilter(JNIEnv*,
                                                                                jclass) {
    return Guarded<jboolean>(JNI_FALSE, [&] { return Boolean(IsHubClassFilterActive()); });
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_HubService_CalculateChecksum(JNIEnv* env, jclass,
                                                                          jstring file) {
    return Guarded<jint>(0, [&] {
        const std::optional<std::string> path = Text(env, file);
        std::uint8_t checksum = 0;
        // A result of 0 means a missing path, a failed calculation or a checksum that really is 0.
        // Other results lie between 1 and 255.
        if (!path || g_hubServices.CalculateChecksum(*path, checksum) == 0) return jint{0};
        return jint{checksum};
    });
}

JNIEXPORT jbyte JNICALL Java_com_orvane_lumora2_HubService_OrvUsbConfigMode(JNIEnv*, jclass,
                                                                          jint hub) {
    return Guarded<jbyte>(0, [&] {
        std::uint8_t mode = 0;
        g_hubServices.OrvUsbConfigMode(Index(hub), &mode);
        // The service's result is not looked at, so a call that leaves mode alone yields 0. Java
        // bytes are signed: a mode of 0xC0 arrives as -64, and the caller has to mask it with 0xFF
        // to get 192 back.
        return static_cast<jbyte>(mode);
    });
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_EnableLogging(JNIEnv*, jclass,
                                                                      jint level) {
    // A negative level becomes a large unsigned one, so -1 turns into 4294967295 and is refused by
    // the upper limit in EnableLogging.
    GuardedVoid([&] { EnableLogging(static_cast<std::uint32_t>(level)); });
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_getPortChain(JNIEnv* env, jclass,
                                                                        jint hub) {
    return Guarded<jstring>(nullptr, [&]() -> jstring {
        std::uint8_t index = Index(hub);
        std::string chain;
        // One service does both look-ups through reference arguments, which is why index is not
        // const. Here the index is given and the chain starts empty; getIndex passes the chain and
        // an index of 0xFF.
        if (g_hubServices.GetHubIndexOrPortChain(index, chain) == 0) {
            // The log shows the low byte as a signed number, so hub 200 appears as -56. Java gets
            // null on failure, not an empty text.
            LogMessage(1, "Could not retrieve the Port chain for hubIndex: %d",
                       static_cast<std::int8_t>(hub));
            return nullptr;
        }
        LogMessage(1, "Retrieved the Port chain for hubIndex: %d", static_cast<std::int8_t>(hub));
        return NewText(env, chain);
    });
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_HubService_getIndex(JNIEnv* env, jclass,
                                                                 jstring portChain) {
    return Guarded<jint>(-1, [&] {
        std::optional<std::string> chain = Text(env, portChain);
        if (!chain) return jint{-1};
        // The service's result is ignored and this starting value marks a failed look-up: if it is
        // left unchanged, the signed cast below turns 0xFF into -1, the same answer as for a null
        // chain. Indexes above 127 would come out negative too.
        std::uint8_t index = 0xFF;
        g_hubServices.GetHubIndexOrPortChain(index, *chain);
        const std::int8_t found = static_cast<std::int8_t>(index);
        LogMessage(1, "JNI: getIndex: %d", found);
        return jint{found};
    });
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_getSPIFlashID(JNIEnv* env, jclass,
                                                                         jint hub) {
    return Guarded<jstring>(nullptr, [&] {
        std::string name;
        // Clearing drops whatever a failed call may have left in name, so Java gets an empty text
        // and no partial one.
        if (g_hubServices.GetSPIFlashID(Index(hub), name) == 0) name.clear();
        return NewText(env, name);
    });
}

}  // extern "C"
