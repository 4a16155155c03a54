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

JNIEXPORT void JNICALL Java_SimProbe_clearFaults(JNIEnv*, jclass) {
    sim::machine().usb().clearFaults();
}

}  // extern "C"
