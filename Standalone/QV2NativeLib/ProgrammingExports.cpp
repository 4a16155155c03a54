// Programming, dumps, files, and the hub feature exports.

#include "com_orvane_lumora2_HubService.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "Standalone/QV2NativeLib/JniConvert.h"
#include "hub/access/Log.h"
#include "hub/services/FileHelpers.h"
#include "hub/services/L3Services.h"

using namespace jni;

namespace {

// Limit passed to TextArray for each of the two port maps.
constexpr std::size_t kPortMap = 7;
// Limit passed to TextArray for the configuration data, counted in array elements, one text each.
constexpr std::size_t kMostVantrelData = 1024;
// Length of the array Hub_OTP_Parser returns to Java, whether or not the file could be decoded.
constexpr std::size_t kPortItems = 12;

}  // namespace

extern "C" {

// The JNI runtime finds these functions by name, and "_1" in it encodes an underscore:
// program_1file is the Java method program_file. Renaming the class, its package or a method on
// one side alone breaks the link. The jclass parameter means that the Java methods are static.
JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_program_1file(JNIEnv* env, jclass,
                                                                          jint hub,
                                                                          jstring file) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        return Boolean(g_hubServices.program_file(Index(hub), TextOrEmpty(env, file)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_program_1file_1MAC(
    JNIEnv* env, jclass, jint hub, jstring configFile, jstring serial1, jstring serial2,
    jstring mac1, jstring mac2, jboolean programSerials) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // Converted once and kept, since both the log line and the programming call need the path.
        const std::string path = TextOrEmpty(env, configFile);
        LogMessage(0, "InputFileName %s", path.c_str());
        return Boolean(g_hubServices.program_file_MAC(
            Index(hub), path, TextOrEmpty(env, serial1), TextOrEmpty(env, serial2),
            TextOrEmpty(env, mac1), TextOrEmpty(env, mac2), Flag(programSerials)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_ProgramSpiWithCfgSerMAC(
    JNIEnv* env, jclass, jint hub, jint delay, jboolean erase, jstring firmwareFile,
    jstring configFile, jstring serial1, jstring serial2, jstring mac1, jstring mac2,
    jboolean programSerials) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // Firmware, configuration, serial numbers and MAC addresses go down in one call. The six
        // texts have the same type, so the compiler would not notice two of them being swapped.
        return Boolean(g_hubServices.ProgramSpi(
            Index(hub), delay, Flag(erase), TextOrEmpty(env, firmwareFile),
            TextOrEmpty(env, configFile), TextOrEmpty(env, serial1), TextOrEmpty(env, serial2),
            TextOrEmpty(env, mac1), TextOrEmpty(env, mac2), Flag(programSerials)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_program_1spi_1file(
    JNIEnv* env, jclass, jint hub, jint delay, jboolean erase, jstring file) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // The variant for a single file: no configuration file, serial numbers or MAC addresses
        // are passed along.
        return Boolean(g_hubServices.program_spi_file(Index(hub), delay, Flag(erase),
                                                      TextOrEmpty(env, file)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_program_1Spi_1With_1Cfg(
    JNIEnv* env, jclass, jint hub, jint delay, jboolean erase, jstring firmwareFile,
    jstring configFile) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // The order differs from the Java method: both files come first, then the hub, the delay
        // and the erase flag. Firmware precedes configuration on both sides.
        return Boolean(g_hubServices.ProgramSpiWithCfg(TextOrEmpty(env, firmwareFile),
                                                       TextOrEmpty(env, configFile), Index(hub),
                                                       delay, Flag(erase)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_program_1json_1file(JNIEnv* env,
                                                                                jclass, jint hub,
                                                                                jstring file) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // Here too the file comes before the hub, the reverse of the Java parameters.
        return Boolean(g_hubServices.program_json_file(TextOrEmpty(env, file), Index(hub)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_dumpMemory(JNIEnv* env, jclass,
                                                                       jint hub, jint spiLength,
                                                                       jboolean otp,
                                                                       jstring file) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // The result is held in a variable so that it can be logged before it is returned.
        const bool ok = dumpMemory(Index(hub), spiLength, otp != JNI_FALSE, TextOrEmpty(env, file));
        // The log calls this operation read_memory, which is the name to search for when tracing a
        // dumpMemory call.
        LogMessage(3, ok ? "native read_memory returns: true" : "native read_memory returns: false");
        return Boolean(ok);
    });
}

// The length decides how much is written, not the array: with 6 bytes given, a length of 4 passes
// on the first 4, and a length of 8 passes on all 6 followed by two zeros.
JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_WriteBinfile(JNIEnv* env, jclass,
                                                                         jstring file,
                                                                         jbyteArray data,
                                                                         jint length) {
    // The return type is spelled out because JNI_FALSE is a plain integer constant, which need not
    // have the type of the other return.
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        // Tested before the conversion to size_t, where -1 would turn into an enormous size and
        // the allocation would fail.
        if (length < 0) return JNI_FALSE;
        // Bytes past the array are written as 0.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
        // When no array content is available, an empty vector takes its place, and the data is
        // then zeros for the full length.
        const std::vector<std::uint8_t> given = Bytes(env, data).value_or(std::vector<std::uint8_t>());
        // The smaller of the two sizes keeps the copy inside both vectors.
        std::copy_n(given.begin(), std::min(given.size(), bytes.size()), bytes.begin());
        return Boolean(WriteBinfile(TextOrEmpty(env, file), bytes));
    });
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_Hub_1OTP_1Parser(JNIEnv* env,
                                                                                 jclass,
                                                                                 jint family,
                                                                                 jstring file) {
    return Guarded<jobjectArray>(nullptr, [&] {
        // All elements start as empty texts, so a missing path or a file that cannot be decoded
        // still yields a full-length array. Java code has to look at the contents, not at the
        // length, to notice a failure.
        std::vector<std::string> items(kPortItems);
        const std::optional<std::string> path = Text(env, file);
        // Without a path the parser is not called at all.
        if (path) {
            const std::optional<std::vector<std::string>> decoded =
                Hub_OTP_Parser(Index(family), *path);
            if (decoded) std::copy(decoded->begin(), decoded->end(), items.begin());
        }
        return NewTextArray(env, items);
    });
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_get_1otp_1info(JNIEnv* env,
                                                                               jclass, jint hub) {
    // The texts are passed on as get_OTP_info gives them; unlike in Hub_OTP_Parser, no fixed
    // length is imposed here.
    return Guarded<jobjectArray>(nullptr,
                                 [&] { return NewTextArray(env, get_OTP_info(Index(hub))); });
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_get_1firmware_1config_1location(
    JNIEnv* env, jclass, jint hub) {
    return Guarded<jstring>(nullptr,
                            [&] { return NewText(env, GetFirmwareConfigLocation(Index(hub))); });
}

// Each map arrives as an array of hexadecimal texts and is turned into bytes before the call. A
// map that cannot be obtained is replaced by an empty one, so the remapping is still attempted and
// receives no bytes for it.
JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_DynamicPortRemapping(
    JNIEnv* env, jclass, jint hub, jobjectArray usb2Map, jobjectArray usb3Map) {
    return Guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
        const std::vector<std::string> none;
        const std::vector<std::uint8_t> usb2 = HexBytes(TextArray(env, usb2Map, kPortMap).value_or(none));
        const std::vector<std::uint8_t> usb3 = HexBytes(TextArray(env, usb3Map, kPortMap).value_or(none));
        const std::optional<std::vector<std::string>> lines =
            DynamicPortRemapping(Index(hub), usb2, usb3);
        // Null tells Java that the remapping gave no result, as distinct from an array without
        // lines.
        return lines ? NewTextArray(env, *lines) : nullptr;
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_do_1vantrel(JNIEnv*, jclass,
                                                                        jint hub, jint value) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // Logged as a signed 16-bit number but sent as an unsigned one: 65535 appears in the log
        // as -1, while the hub call receives 65535.
        LogMessage(0, "JNI#Do_vantrel()# vantrelValue: %d", static_cast<std::int16_t>(value));
        return Boolean(do_vantrel(Index(hub), static_cast<std::uint16_t>(value)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_write_1vrl_1cfg(
    JNIEnv* env, jclass, jint hub, jobjectArray data, jint length, jboolean enable) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        LogMessage(3, "JNI: Vantrel config write Operation in progress...");
        // The texts become bytes here; missing data ends up as an empty vector instead of stopping
        // the call.
        const std::vector<std::uint8_t> bytes = HexBytes(
            TextArray(env, data, kMostVantrelData).value_or(std::vector<std::string>()));
        // The length is Java's own argument and is not derived from the number of bytes converted
        // above.
        return Boolean(write_vrl_cfg(Index(hub), bytes, length, enable != JNI_FALSE));
    });
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_HubService_UsbRoleSwitch(JNIEnv*, jclass, jint hub,
                                                                      jint role, jboolean flag,
                                                                      jint port) {
    return Guarded<jint>(0, [&] {
        // Role and port keep their low 8 bits, so 256 would arrive as 0. The braces around the
        // result accept just a type that fits a jint without narrowing.
        return jint{UsbRoleSwitch(Index(hub), static_cast<std::uint8_t>(role), flag != JNI_FALSE,
                                  static_cast<std::uint8_t>(port))};
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_UsbSetDCPMode(JNIEnv*, jclass,
                                                                          jint hub, jint mode) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // The mode keeps its low 16 bits: 65537 would arrive as 1.
        return Boolean(SetHubDcpMode(Index(hub), static_cast<std::uint16_t>(mode)));
    });
}

}  // extern "C"
