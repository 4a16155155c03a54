// Hub register transfers and the settings-file exports.

#include "com_orvane_lumora2_HubService.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "Standalone/QV2NativeLib/JniConvert.h"
#include "hub/access/Log.h"
#include "hub/services/L3Services.h"

using namespace jni;

namespace {

// The status of the last gethubfamilyIndex, for returnstatus.
std::uint8_t s_familyIndexStatus = 0;

// The largest register block one transfer takes (its length is 16 bits).
constexpr jint kMaxBlock = 65535;
// Stored as the hub's last error when a block count is refused before any transfer.
constexpr HubErrorCode kInvalidLength = 2;

}  // namespace

extern "C" {

// The unnamed last parameter belongs to the Java signature and has no effect here.
JNIEXPORT jlong JNICALL Java_com_orvane_lumora2_HubService_hub_1xdata_1read(JNIEnv*, jclass,
                                                                          jint hub, jint address,
                                                                          jint) {
    return Guarded<jlong>(0, [&] {
        // Java has no unsigned int, so addresses from 0x80000000 up arrive negative; the cast
        // restores the bits, -1 becoming 0xFFFFFFFF.
        return jlong{hub_xdata_read(Index(hub), static_cast<std::uint32_t>(address))};
    });
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_HubService_hub_1xdata_1write(JNIEnv*, jclass,
                                                                          jint hub, jint address,
                                                                          jint value) {
    GuardedVoid([&] {
        // Address and value are both reinterpreted as unsigned, keeping their bits.
        hub_xdata_write(Index(hub), static_cast<std::uint32_t>(address),
                        static_cast<std::uint32_t>(value));
    });
}

// One vector serves both directions: a write fills it from Java's array beforehand, a read leaves
// it empty for the transfer to fill. Null means failure.
JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_hub_1xdata_1transfer(
    JNIEnv* env, jclass, jint hub, jint address, jint, jint count, jboolean read,
    jobjectArray values) {
    return Guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
        const std::uint8_t index = Index(hub);
        // Must come before the cast to 16 bits below, which would turn 65536 into 0 and -1 into
        // 65535.
        if (count < 0 || count > kMaxBlock) {
            SetHubLastError(index, kInvalidLength);
            return nullptr;
        }
        std::vector<std::string> texts;
        if (read != JNI_FALSE) {
            LogMessage(3, "Address: %04x", static_cast<std::uint32_t>(address));
        } else {
            std::optional<std::vector<std::string>> given =
                TextArray(env, values, std::numeric_limits<std::size_t>::max());
            // A write without values ends here, before the hub is addressed and without setting an
            // error code in this function.
            if (!given) return nullptr;
            texts = std::move(*given);
        }
        if (hub_xdata_transfer(static_cast<std::uint16_t>(count), index,
                               static_cast<std::uint32_t>(address), read != JNI_FALSE,
                               texts) == 0) {
            return nullptr;
        }
        // After a write the elements stay empty.
        if (read == JNI_FALSE) texts.assign(static_cast<std::size_t>(count), std::string());
        // A read returns the texts the transfer produced; a write of 3 registers returns three
        // empty texts, so a non-null array signals success.
        return NewTextArray(env, texts);
    });
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_HubService_writeVIDIntoIni(JNIEnv* env, jclass,
                                                                        jstring vid, jint n) {
    return Guarded<jint>(0, [&] {
        const std::optional<std::string> text = Text(env, vid);
        // Without a text the settings function is not called, and the result is 0.
        return text ? jint{writeVIDIntoIni(*text, n)} : jint{0};
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_readKeyfromINI(JNIEnv*, jclass) {
    return Guarded<jboolean>(JNI_FALSE, [&] { return Boolean(readKeyfromINI()); });
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_readStringfromINI(JNIEnv* env,
                                                                                  jclass) {
    return Guarded<jobjectArray>(nullptr, [&] { return NewTextArray(env, readStringfromINI()); });
}

JNIEXPORT jbyte JNICALL Java_com_orvane_lumora2_HubService_gethubfamilyIndex(JNIEnv*, jclass,
                                                                           jint family) {
    return Guarded<jbyte>(-1, [&] {
        // Preset so that a lookup that leaves it alone returns -1 to Java, which is what 0xFF
        // becomes as a signed byte.
        std::uint8_t hub = 0xFF;
        s_familyIndexStatus = GetHubFamilyIndexFromIni(hub, Index(family));
        return static_cast<jbyte>(hub);
    });
}

// Call it after gethubfamilyIndex, whose next call overwrites the status. Before the first lookup
// it returns 0. One variable serves all callers, whatever family they asked for.
JNIEXPORT jbyte JNICALL Java_com_orvane_lumora2_HubService_returnstatus(JNIEnv*, jclass) {
    return static_cast<jbyte>(s_familyIndexStatus);
}

}  // extern "C"
