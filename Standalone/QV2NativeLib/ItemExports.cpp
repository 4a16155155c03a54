// Configuration items: read, set, preview, the offline hub, and the factory restore.

#include "com_orvane_lumora2_HubService.h"

#include <string>
#include <vector>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "Standalone/QV2NativeLib/JniConvert.h"
#include "hub/access/Log.h"
#include "hub/services/L3Services.h"

using namespace jni;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_orvane_lumora2_HubService_get_1widgets_1values(
    JNIEnv* env, jclass, jint hub, jboolean offline) {
    return Guarded<jobject>(nullptr, [&]() -> jobject {
        // Has to come before the names are fetched, as those are taken from the map loaded last.
        // For the offline hub the map that OpenOfflineHub loaded is meant to stay, and the hub
        // argument is not used.
        if (offline == JNI_FALSE) LoadOwnItemMap(Index(hub));
        const std::vector<std::string> names = GetHubWidgetNames();
        std::vector<std::string> values;
        const bool ok = offline != JNI_FALSE
                            ? offline_get_widgets_values(names, values)
                            : g_hubServices.get_widgets_values(names, values, Index(hub)) != 0;
        // A failed read gives null, not a map with only some of the items.
        return ok ? NewTextMap(env, names, values) : nullptr;
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_set_1widgets_1values(
    JNIEnv* env, jclass, jint hub, jobject names, jobject values) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        const std::optional<Items> items = ItemLists(env, names, values);
        if (!items) return JNI_FALSE;
        // The empty path selects jConfig.json in the current directory. It is written before the
        // hub is programmed, so it holds the requested items even when the programming then fails.
        WriteWidgetJsonFile(items->values, std::string(), items->names);
        // The hub opened last may have left another family's map loaded, and the items would then
        // be matched against the wrong one.
        LoadOwnItemMap(Index(hub));
        return Boolean(g_hubServices.set_widgets_values(Index(hub), items->names, items->values));
    });
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_HubService_preview_1set_1widgets_1values(
    JNIEnv* env, jclass, jint hub, jobject names, jobject values) {
    return Guarded<jint>(0, [&] {
        const std::optional<Items> items = ItemLists(env, names, values);
        if (!items) return jint{0};
        const std::optional<std::uint32_t> size =
            preview_set_widgets_values(Index(hub), items->names, items->values);
        // A preview that fails is reported as size 0, the same as item lists that could not be
        // converted.
        return static_cast<jint>(size.value_or(0));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_offline_1OrvUsbOpen(JNIEnv* env,
                                                                                jclass,
                                                                                jint family,
                                                                                jstring sku) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        const std::optional<std::string> text = Text(env, sku);
        // The test of text must come first, since reading an empty optional is undefined. A null
        // SKU thus never reaches OpenOfflineHub.
        return Boolean(text && OpenOfflineHub(Index(family), *text));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_offline_1set_1widgets_1values(
    JNIEnv* env, jclass, jint family, jobject names, jobject values, jstring file,
    jboolean spiBoot) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        const std::optional<std::string> path = Text(env, file);
        const std::optional<Items> items = ItemLists(env, names, values);
        if (!path || !items) return JNI_FALSE;
        // No JSON copy is written in this export, unlike set_widgets_values: the function called
        // here writes it beside the given file. Any non-zero spiBoot counts as true.
        return Boolean(offline_set_widgets_values(Index(family), items->names, items->values,
                                                  *path, spiBoot != JNI_FALSE));
    });
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_offline_1OrvUsbClose(JNIEnv*, jclass) {
    GuardedVoid([] {
        LogMessage(3, "Closing the Offline Page");
        // Gives record 0 its own fields back, and does nothing when no offline hub is open, so
        // Java may call this more than once.
        EndOfflineHub();
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_restore_1factory_1default(
    JNIEnv* env, jclass, jint hub, jstring sku) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        const std::optional<std::string> text = Text(env, sku);
        // Without a SKU text the restore is refused before anything is sent to the hub.
        return Boolean(text && restore_factory_default(Index(hub), *text));
    });
}

}  // extern "C"
