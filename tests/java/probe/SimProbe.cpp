// The native side of the tests' SimProbe class: reads and steers the simulated machine that
// QV2NativeLib, loaded into the same virtual machine, runs on.

#include <jni.h>

#include <cstdio>
#include <string>

#include "platform/Time.h"
#include "sim/Machine.h"
#include "sim/usb/UsbTree.h"

namespace {

std::string describe(const sim::TransferRecord& record) {
    char head[64];
    std::snprintf(head, sizeof head, "%s %02X %02X %04X %04X", record.chain.c_str(),
                  record.setup.bmRequestType, record.setup.bRequest, record.setup.wValue,
                  record.setup.wIndex);
    std::string text = head;
    if (!record.setup.deviceToHost()) {
        for (const std::uint8_t byte : record.data) {
            char hex[4];
            std::snprintf(hex, sizeof hex, " %02X", byte);
            text += hex;
        }
    }
    return text;
}

// The firmware of the machine's hub of that name; null when there is none.
sim::HubFirmware* firmware(JNIEnv* env, jstring name) {
    const char* chars = env->GetStringUTFChars(name, nullptr);
    if (chars == nullptr) return nullptr;
    sim::Hub* const hub = sim::machine().usb().hub(chars);
    env->ReleaseStringUTFChars(name, chars);
    return hub != nullptr ? hub->firmware.get() : nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_SimProbe_transfers(JNIEnv* env, jclass) {
    std::vector<std::string> texts;
    for (const sim::TransferRecord& record : sim::machine().usb().transferLog()) {
        if (record.endpoint == 0) texts.push_back(describe(record));
    }
    const jclass stringClass = env->FindClass("java/lang/String");
    const jobjectArray array = env->NewObjectArray(static_cast<jsize>(texts.size()), stringClass,
                                                   nullptr);
    if (array == nullptr) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const jstring text = env->NewStringUTF(texts[i].c_str());
        if (text == nullptr) return nullptr;
        env->SetObjectArrayElement(array, static_cast<jsize>(i), text);
        env->DeleteLocalRef(text);
    }
    return array;
}

JNIEXPORT void JNICALL Java_SimProbe_clearTransfers(JNIEnv*, jclass) {
    sim::machine().usb().clearTransferLog();
}

JNIEXPORT void JNICALL Java_SimProbe_stallNext(JNIEnv*, jclass, jint bRequest, jint count) {
    sim::machine().usb().failTransfers(
        sim::TransferStatus::Stall, count,
        [bRequest](const sim::UsbNode&, const sim::SetupPacket& setup) {
            return setup.bRequest == bRequest;
        });
}

JNIEXPORT void JNICALL Java_SimProbe_sleep(JNIEnv*, jclass, jint ms) {
    plat::sleepMs(static_cast<std::uint32_t>(ms));
}

JNIEXPORT jint JNICALL Java_SimProbe_uartBridging(JNIEnv* env, jclass, jstring hub) {
    const sim::HubFirmware* const chip = firmware(env, hub);
    if (chip == nullptr || !chip->uartBridging()) return -1;
    return *chip->uartBridging() ? 1 : 0;
}

JNIEXPORT jint JNICALL Java_SimProbe_dcpMode(JNIEnv* env, jclass, jstring hub) {
    const sim::HubFirmware* const chip = firmware(env, hub);
    return chip != nullptr && chip->dcpMode() ? jint{*chip->dcpMode()} : -1;
}

JNIEXPORT void JNICALL Java_SimProbe_clearFaults(JNIEnv*, jclass) {
    sim::machine().usb().clearFaults();
}

}  // extern "C"
