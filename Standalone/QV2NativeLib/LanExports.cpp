// The Ethernet adapter exports of LANService: discovery, memories, programming, registers and
// configuration items. An export names an adapter by the index of the adapter table (the low 8
// bits of the Java int); one outside 0 to 19, or whose record holds no family object (not
// discovered, or closed), gives the failure result without a request.

#include "com_orvane_lumora2_LANService.h"

#include <optional>
#include <string>
#include <vector>

#include "QE1377/L3QE1377Services.h"
#include "QE1677/L3QE1677Services.h"
#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "Standalone/QV2NativeLib/JniConvert.h"
#include "Standalone/QV2NativeLib/LanLibrary.h"
#include "hub/access/Log.h"
#include "lan/L3LanServices.h"
#include "lan/LanFamilyServices.h"

using namespace jni;

namespace {

// Register and PHY reads: the array of `count` values, or null.
std::optional<std::vector<std::uint32_t>> ReadRegisters(LanRegisters kind, jint adapter,
                                                        jint address, jint count) {
    // The address keeps its 32 bits when it becomes unsigned, so a Java int that looks negative
    // still names an address in the upper half. The count is passed on signed, as Java gave it.
    std::optional<std::vector<std::uint32_t>> values =
        LanRegisterRead(kind, Index(adapter), static_cast<std::uint32_t>(address), count);
    if (values) {
        // The message only separates PCIe reads from the others, so Mac and Phy reads log the same
        // text.
        LogMessage(1, kind == LanRegisters::Pcie
                          ? "JNI LAN_PCIE_READ: Native int array was created successfully."
                          : "JNI LAN_PHY_READ: Native int array was created successfully.");
    }
    return values;
}

jboolean WriteRegisters(LanRegisters kind, jint adapter, jint address, jint count,
                        const std::optional<std::vector<std::uint32_t>>& values) {
    // A null Java array reaches this point as an absent value, and the short circuit then returns
    // false without calling LanRegisterWrite.
    return Boolean(values && LanRegisterWrite(kind, Index(adapter),
                                              static_cast<std::uint32_t>(address), count, *values));
}

// set_widgets_values and previewLAN_set_widgets_values: the items go to "jConfig.json" first.
jboolean SetItems(JNIEnv* env, jint adapter, jobject names, jobject values, bool preview) {
    // The adapter is checked first, then both lists, and only then is the JSON file written. A
    // call refused for either reason therefore leaves an existing jConfig.json untouched.
    L3LanServices* const services = LanAdapterServices(Index(adapter));
    if (services == nullptr) return JNI_FALSE;
    const std::optional<Items> items = ItemLists(env, names, values);
    if (!items) return JNI_FALSE;
    // The empty path selects "jConfig.json" in the current directory. The copy is written for
    // previews as well as for real writes, and it stays there even if the service call below
    // fails.
    WriteWidgetJsonFile(items->values, std::string(), items->names);
    return Boolean(preview ? services->preview_set_widgets_values(Index(adapter), items->names,
                                                                  items->values)
                           : services->set_widgets_values(Index(adapter), items->names,
                                                          items->values));
}

}  // namespace

extern "C" {

// In a JNI symbol "_1" stands for an underscore, so Java sees this method as get_qe1377_devices.
// The symbol must match the Java package, class and method name exactly or the call will not link.
JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_LANService_get_1qe1377_1devices(
    JNIEnv* env, jclass) {
    // The result type is spelled out because it could not be deduced from nullptr. Java gets an
    // empty array when no device is listed, and null only when an exception was caught.
    return Guarded<jobjectArray>(nullptr, [&] { return NewTextArray(env, get_qe1377_devices()); });
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_LANService_get_1qe1677_1devices(
    JNIEnv* env, jclass) {
    // The list is built and converted inside the guard, so a failure in either step gives null.
    return Guarded<jobjectArray>(nullptr, [&] { return NewTextArray(env, get_QE1677_devices()); });
}

// Also exported as Java_com_orvane_lumora2_LANService_getSKUList (the link gives the entry point
// both names): both methods return null.
JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_LANService_set_1selected_1device(JNIEnv*, jclass,
                                                                                jint) {
    return nullptr;
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_LANService_get_1lan_1memory(JNIEnv* env, jclass,
                                                                            jint adapter) {
    // The lambda names its return type because its return statements would otherwise deduce two
    // different types, nullptr_t and jstring.
    return Guarded<jstring>(nullptr, [&]() -> jstring {
        L3LanServices* const services = LanAdapterServices(Index(adapter));
        if (services == nullptr) return nullptr;
        std::string memory;
        services->get_lan_memory(Index(adapter), memory);
        if (!memory.empty()) {
            LogMessage(3, "LAN Memory returned from Java Native Layer: %s", memory.c_str());
        }
        // The call's own result is not consulted. A known adapter that reports nothing gives Java
        // an empty string, while null stands for an absent adapter or an exception.
        return NewText(env, memory);
    });
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_LANService_get_1sku(JNIEnv* env, jclass,
                                                                    jint adapter) {
    return Guarded<jstring>(nullptr, [&]() -> jstring {
        L3LanServices* const services = LanAdapterServices(Index(adapter));
        if (services == nullptr) return nullptr;
        std::string sku;
        // Unlike the memory text, a SKU never reaches Java empty. A refused read logs a message
        // and gives null, and an empty name gives null without one.
        if (services->get_sku(Index(adapter), sku) == 0) {
            LogMessage(1, "Could not retrieve the SKU name.");
            return nullptr;
        }
        if (sku.empty()) return nullptr;
        LogMessage(3, "SKU Name returned from Java Native Layer: %s", sku.c_str());
        return NewText(env, sku);
    });
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_LANService_LocalServices(JNIEnv*, jclass, jint) {
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_LANService_close_1lan_1device(JNIEnv*, jclass,
                                                                          jint adapter) {
    GuardedVoid([&] {
        // Closing an adapter that is absent or already closed does nothing. The pointer is
        // confined to this statement and is not used after the close.
        if (L3LanServices* const services = LanAdapterServices(Index(adapter))) {
            services->OrvLANClose(Index(adapter));
        }
    });
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_LANService_closeAll_1lan_1devices(JNIEnv*, jclass) {
    // A void export has no failure result, so an exception from the service ends here and Java is
    // not told.
    GuardedVoid([] { OrvLANCloseAll(); });
}

JNIEXPORT void JNICALL Java_com_orvane_lumora2_LANService_closeAll_1pcie_1devices(JNIEnv*, jclass) {
    // This takes no adapter index either, and goes to a different service function from the
    // Ethernet close above.
    GuardedVoid([] { OrvPCIECloseAll(); });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_restore_1factory_1default(
    JNIEnv*, jclass, jint adapter) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        L3LanServices* const services = LanAdapterServices(Index(adapter));
        // The null test comes first, so an absent adapter gives false without a call. Boolean
        // turns any non-zero result into true.
        return Boolean(services != nullptr && services->restore_factory_default(Index(adapter)));
    });
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_LANService_LanEraseEeprom(JNIEnv*, jclass,
                                                                       jint adapter) {
    return Guarded<jint>(0, [&] {
        // The family object is looked up only to confirm that the adapter is present; the erase
        // itself takes the index. Its integer result reaches Java unchanged instead of being
        // reduced to a boolean.
        return LanAdapterServices(Index(adapter)) != nullptr ? EraseLanEeprom(Index(adapter)) : 0;
    });
}

JNIEXPORT jlong JNICALL Java_com_orvane_lumora2_LANService_getOrvLANLastError(JNIEnv*, jclass,
                                                                            jint adapter) {
    // The fallback is 1, unlike the exports that use 0, so an exception here is not reported to
    // Java as code 0.
    return Guarded<jlong>(1, [&] {
        const LanLastError code = GetOrvLANLastErr(Index(adapter));
        LogMessage(3, "LAST ERROR: from JNI %d", code);
        // The code is widened to the Java long that the method returns, with the same number as in
        // the log line.
        return static_cast<jlong>(code);
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_LAN_1BOOT_1MEMORY(JNIEnv*, jclass,
                                                                              jint adapter) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        L3LanServices* const services = LanAdapterServices(Index(adapter));
        // The answer is the service's own check of the memory selection; an absent adapter reads
        // as false.
        return Boolean(services != nullptr && services->check_memory_selection(Index(adapter)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_program_1file_1LAN(
    JNIEnv* env, jclass, jint adapter, jint access, jstring file, jbyteArray mac) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        const std::optional<std::string> path = Text(env, file);
        if (!path) return JNI_FALSE;
        // A missing path is refused, but a null MAC array is passed on as an absent value, which
        // is different from an empty array. The final nullopt says that no serial number was
        // given.
        return Boolean(LanProgramFile(Index(adapter), access, *path, Bytes(env, mac), std::nullopt));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_program_1file_1LAN_1withSerial(
    JNIEnv* env, jclass, jint adapter, jint access, jstring file, jstring serial, jbyteArray mac) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        const std::optional<std::string> path = Text(env, file);
        const std::optional<std::string> serialText = Text(env, serial);
        // Here the serial is required, so null is refused before LanProgramFile is called. An
        // empty string is not null and goes through as an empty serial.
        if (!path || !serialText) return JNI_FALSE;
        return Boolean(LanProgramFile(Index(adapter), access, *path, Bytes(env, mac), serialText));
    });
}

JNIEXPORT jlongArray JNICALL Java_com_orvane_lumora2_LANService_LAN_1reg_1read(
    JNIEnv* env, jclass, jint adapter, jint address, jint count) {
    return Guarded<jlongArray>(nullptr, [&]() -> jlongArray {
        const auto values = ReadRegisters(LanRegisters::Mac, adapter, address, count);
        // Register values are returned as Java longs so that those with bit 31 set stay positive:
        // 0x80000000 arrives as 2147483648. A failed read gives null, not an empty array.
        return values ? NewLongArray(env, *values) : nullptr;
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_LAN_1reg_1write(
    JNIEnv* env, jclass, jint adapter, jint address, jint count, jintArray values) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // The Java array is copied before WriteRegisters starts, so a JNI failure during the copy
        // ends in the guard with nothing written.
        return WriteRegisters(LanRegisters::Mac, adapter, address, count, Ints(env, values));
    });
}

JNIEXPORT jlongArray JNICALL Java_com_orvane_lumora2_LANService_LAN_1reg_1pcie_1read(
    JNIEnv* env, jclass, jint adapter, jint address, jint count) {
    return Guarded<jlongArray>(nullptr, [&]() -> jlongArray {
        // Only the register kind differs from the Mac read, so both follow the same path through
        // ReadRegisters and return longs.
        const auto values = ReadRegisters(LanRegisters::Pcie, adapter, address, count);
        return values ? NewLongArray(env, *values) : nullptr;
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_LAN_1reg_1pcie_1write(
    JNIEnv* env, jclass, jint adapter, jint address, jint count, jintArray values) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // Values come from a Java int[] and keep their bits, so Java passes 0xFFFFFFFF as -1.
        return WriteRegisters(LanRegisters::Pcie, adapter, address, count, Ints(env, values));
    });
}

JNIEXPORT jintArray JNICALL Java_com_orvane_lumora2_LANService_LAN_1phy_1read(
    JNIEnv* env, jclass, jint adapter, jint address, jint count) {
    return Guarded<jintArray>(nullptr, [&]() -> jintArray {
        const auto values = ReadRegisters(LanRegisters::Phy, adapter, address, count);
        // PHY values go back as Java ints, unlike the two register reads above. The conversion
        // leaves anything up to 0x7FFFFFFF unchanged, so 0xFFFF reads as 65535.
        return values ? NewIntArray(env, std::vector<std::int32_t>(values->begin(), values->end()))
                      : nullptr;
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_LAN_1phy_1write(
    JNIEnv* env, jclass, jint adapter, jint address, jint count, jshortArray values) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // The PHY write takes a Java short[], so Shorts is used to keep each value within 16 bits:
        // -1 is written as 0xFFFF.
        return WriteRegisters(LanRegisters::Phy, adapter, address, count, Shorts(env, values));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_dump_1LAN_1memory(
    JNIEnv* env, jclass, jint adapter, jboolean otp, jint size, jstring path) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        L3LanServices* const services = LanAdapterServices(Index(adapter));
        // Sizes from 0 to 512 are accepted, both ends included. A negative size has to be refused
        // before the unsigned cast below, which would turn -1 into 4294967295.
        if (services == nullptr || size < 0 || size > 512) return JNI_FALSE;
        // A null path becomes an empty one and is left for read_memory to deal with, unlike the
        // programming exports, which refuse null themselves.
        std::string file = TextOrEmpty(env, path);
        return Boolean(services->read_memory(Index(adapter), Flag(otp),
                                             static_cast<std::uint32_t>(size), file));
    });
}

JNIEXPORT jint JNICALL Java_com_orvane_lumora2_LANService_GetEepromSize(JNIEnv*, jclass,
                                                                      jint adapter) {
    // The adapter is not looked up here; the index goes straight to the service function, and an
    // exception gives 0.
    return Guarded<jint>(0, [&] { return static_cast<jint>(GetEepromSize(Index(adapter))); });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_User_1Lan_1Memory_1Selection(
    JNIEnv*, jclass, jint adapter, jint memory) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        L3LanServices* const services = LanAdapterServices(Index(adapter));
        // The Java int becomes the enumerator with the same number, so the Java constants and
        // LanMemoryType must keep matching values.
        return Boolean(services != nullptr &&
                       services->select_memory(Index(adapter), static_cast<LanMemoryType>(memory)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_set_1widgets_1values(
    JNIEnv* env, jclass, jint adapter, jobject names, jobject values) {
    // The last argument is all that separates this export from the preview below; false selects
    // the service's real write.
    return Guarded<jboolean>(JNI_FALSE, [&] { return SetItems(env, adapter, names, values, false); });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_previewLAN_1set_1widgets_1values(
    JNIEnv* env, jclass, jint adapter, jobject names, jobject values) {
    // True selects the service's preview, after the same checks and the same JSON copy as a real
    // write.
    return Guarded<jboolean>(JNI_FALSE, [&] { return SetItems(env, adapter, names, values, true); });
}

JNIEXPORT jobject JNICALL Java_com_orvane_lumora2_LANService_getLAN_1widgets_1values(
    JNIEnv* env, jclass, jint adapter, jboolean offline, jstring sku, jstring file) {
    return Guarded<jobject>(nullptr, [&]() -> jobject {
        // A null file is allowed here: the offline lookup receives it as an absent path, and the
        // online one does not use it.
        const std::optional<std::string> path = Text(env, file);
        std::optional<LanItems> items;
        if (offline != JNI_FALSE) {
            const std::optional<std::string> skuText = Text(env, sku);
            // Offline there must be a SKU, so null ends the call. Online, both text arguments are
            // ignored and the items come from the adapter alone.
            if (!skuText) return nullptr;
            items = LanOfflineItems(Index(adapter), *skuText, path);
        } else {
            items = LanOnlineItems(Index(adapter));
        }
        // Java receives a HashMap, so the order of the items is lost and a repeated name keeps
        // only its last value.
        return items ? NewTextMap(env, items->names, items->values) : nullptr;
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_offline_1set_1widgets_1values(
    JNIEnv* env, jclass, jstring sku, jint memory, jobject names, jobject values, jstring file) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        const std::optional<std::string> path = Text(env, file);
        // The file is mandatory, while a null SKU is passed on below as an empty one. No adapter
        // index is involved in this call.
        if (!path) return JNI_FALSE;
        const std::optional<Items> items = ItemLists(env, names, values);
        if (!items) return JNI_FALSE;
        // The range is tested on the full int before narrowing. 3 stays 3 and 6 becomes 0, and 257
        // also becomes 0, where narrowing first would have turned it into 1.
        const auto code = static_cast<std::uint8_t>(memory >= 1 && memory <= 5 ? memory : 0);
        // This is a different overload from the hub function of the same name: it takes a memory
        // code and a SKU where that one takes a family number.
        return Boolean(offline_set_widgets_values(code, TextOrEmpty(env, sku), items->names,
                                                  items->values, *path));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_LANService_OrvLANPing(JNIEnv* env, jclass,
                                                                       jint adapter,
                                                                       jstring address,
                                                                       jboolean loopback) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        L3LanServices* const services = LanAdapterServices(Index(adapter));
        if (services == nullptr) return JNI_FALSE;
        // A null address becomes an empty text for the service to judge, and the Java boolean is
        // passed as 0 or 1.
        return Boolean(services->OrvLANPing(Index(adapter), TextOrEmpty(env, address), Flag(loopback)));
    });
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_LANService_DisplaySrcIP(JNIEnv* env, jclass,
                                                                        jint adapter) {
    return Guarded<jstring>(nullptr, [&]() -> jstring {
        L3LanServices* const services = LanAdapterServices(Index(adapter));
        if (services == nullptr) return nullptr;
        std::string address;
        // A failed call and an empty address both give null, so Java never receives an empty
        // string from here.
        if (services->get_src_ip(Index(adapter), address) == 0 || address.empty()) return nullptr;
        LogMessage(3, "Src IP returned from Java Native Layer: %s", address.c_str());
        return NewText(env, address);
    });
}

}  // extern "C"
