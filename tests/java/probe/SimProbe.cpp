// The native side of the tests' SimProbe class: reads and steers the simulated machine that
// QV2NativeLib, loaded into the same virtual machine, runs on.

#include <jni.h>

#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "drivers/common/LanIoctl.h"
#include "kernel/IoManager.h"
#include "platform/Faults.h"
#include "platform/Time.h"
#include "sim/Machine.h"
#include "sim/pcie/PcieBus.h"
#include "sim/pcie/PcieController.h"
#include "sim/usb/UsbEthernet.h"
#include "sim/usb/UsbTree.h"

namespace {

// Gives Java tests a view of the simulated machine and a way to disturb it. The reading functions
// turn transfer logs, hub firmware state and adapter memories into Java strings, numbers and byte
// arrays, while the others clear logs, inject faults or let time pass. They work on process-wide
// state that the library under test uses too, so a test clears a log before the step it wants to
// observe and clears its faults afterwards.
std::string describe(const sim::TransferRecord& record) {
    char head[64];
    // A register write of 0x0380 on chain 1-3 reads "1-3 40 00 0380 0000". These fields take 16
    // characters, which leaves 47 for the chain; a longer one would cut off the fields behind it.
    std::snprintf(head, sizeof head, "%s %02X %02X %04X %04X", record.chain.c_str(),
                  record.setup.bmRequestType, record.setup.bRequest, record.setup.wValue,
                  record.setup.wIndex);
    std::string text = head;
    // Only data sent to the device is appended. For a read the text ends after the setup fields,
    // so a test cannot see the answer here.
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
    // Null means the virtual machine ran out of memory and has an exception pending, which Java
    // sees on return.
    if (chars == nullptr) return nullptr;
    sim::Hub* const hub = sim::machine().usb().hub(chars);
    env->ReleaseStringUTFChars(name, chars);
    // The pointer is borrowed from the hub and must not be kept beyond the machine's next boot. A
    // hub without firmware gives null, just like an unknown name.
    return hub != nullptr ? hub->firmware.get() : nullptr;
}

jobjectArray textArray(JNIEnv* env, const std::vector<std::string>& texts) {
    const jclass stringClass = env->FindClass("java/lang/String");
    const jobjectArray array = env->NewObjectArray(static_cast<jsize>(texts.size()), stringClass,
                                                   nullptr);
    // Null leaves the virtual machine's exception pending, and the callers pass it straight back
    // to Java.
    if (array == nullptr) return nullptr;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const jstring text = env->NewStringUTF(texts[i].c_str());
        if (text == nullptr) return nullptr;
        env->SetObjectArrayElement(array, static_cast<jsize>(i), text);
        // Local references otherwise last until the native method returns, and a long log would
        // pile up one per entry.
        env->DeleteLocalRef(text);
    }
    return array;
}

std::string nameOf(JNIEnv* env, jstring name) {
    const char* chars = env->GetStringUTFChars(name, nullptr);
    if (chars == nullptr) return {};
    // Copies the characters, because the virtual machine's buffer is invalid once released.
    std::string text(chars);
    env->ReleaseStringUTFChars(name, chars);
    return text;
}

// An Ethernet adapter's EEPROM or OTP by its section name: a PCIe controller's or a USB
// adapter's; empty when there is none.
std::vector<std::uint8_t> memoryOf(JNIEnv* env, jstring adapter, bool otp) {
    const std::string name = nameOf(env, adapter);
    const auto copy = [](std::span<const std::uint8_t> bytes) {
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    };
    // PCIe controllers are searched first, so a name used on both buses finds the PCIe one.
    if (const sim::PcieController* pcie = sim::machine().pcie().controller(name)) {
        return otp ? copy(pcie->otp()) : copy(pcie->eeprom());
    }
    if (const sim::UsbEthernetAdapter* usb = sim::machine().usb().ethernet(name)) {
        return otp ? copy(usb->controller->otp()) : copy(usb->controller->eeprom());
    }
    // Java receives an array of length 0 and not null, so an unknown adapter looks the same as one
    // with an empty memory.
    return {};
}

jbyteArray byteArray(JNIEnv* env, const std::vector<std::uint8_t>& bytes) {
    const jbyteArray array = env->NewByteArray(static_cast<jsize>(bytes.size()));
    if (array == nullptr) return nullptr;
    // Java bytes are signed, so 0xFF arrives as -1 and a test has to mask it before comparing it
    // with an unsigned value.
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<const jbyte*>(bytes.data()));
    return array;
}

}  // namespace

extern "C" {

JNIEXPORT jobjectArray JNICALL Java_SimProbe_transfers(JNIEnv* env, jclass) {
    std::vector<std::string> texts;
    for (const sim::TransferRecord& record : sim::machine().usb().transferLog()) {
        // Endpoint 0 carries the control transfers. Others have no setup packet worth printing and
        // are left out.
        if (record.endpoint == 0) texts.push_back(describe(record));
    }
    return textArray(env, texts);
}

JNIEXPORT void JNICALL Java_SimProbe_clearTransfers(JNIEnv*, jclass) {
    sim::machine().usb().clearTransferLog();
}

JNIEXPORT void JNICALL Java_SimProbe_stallNext(JNIEnv*, jclass, jint bRequest, jint count) {
    // The request number is captured by value because the filter is kept and called after this
    // function has returned. A number outside 0 to 255 matches no transfer.
    sim::machine().usb().failTransfers(
        sim::TransferStatus::Stall, count,
        [bRequest](const sim::UsbNode&, const sim::SetupPacket& setup) {
            return setup.bRequest == bRequest;
        });
}

JNIEXPORT void JNICALL Java_SimProbe_sleep(JNIEnv*, jclass, jint ms) {
    // The argument must not be negative: the cast would turn -1 into 4294967295 ms.
    plat::sleepMs(static_cast<std::uint32_t>(ms));
}

JNIEXPORT jint JNICALL Java_SimProbe_uartBridging(JNIEnv* env, jclass, jstring hub) {
    const sim::HubFirmware* const chip = firmware(env, hub);
    // -1 covers both an unknown hub and a setting that holds no value yet, so 0 means that
    // bridging was explicitly turned off.
    if (chip == nullptr || !chip->uartBridging()) return -1;
    return *chip->uartBridging() ? 1 : 0;
}

JNIEXPORT jint JNICALL Java_SimProbe_dcpMode(JNIEnv* env, jclass, jstring hub) {
    const sim::HubFirmware* const chip = firmware(env, hub);
    // The braces reject a narrowing conversion at compile time, so the mode is returned unchanged.
    // -1 stands for no hub or no mode set.
    return chip != nullptr && chip->dcpMode() ? jint{*chip->dcpMode()} : -1;
}

JNIEXPORT void JNICALL Java_SimProbe_clearFaults(JNIEnv*, jclass) {
    // Faults live in two places: USB transfer failures in the simulated tree, and failed or
    // prepared DeviceIoControl answers in the platform layer. Both have to go, or one would leak
    // into the next test.
    sim::machine().usb().clearFaults();
    plat::faults().clearAll();
}

JNIEXPORT jobjectArray JNICALL Java_SimProbe_controlRequests(JNIEnv* env, jclass) {
    std::vector<std::string> texts;
    for (const kern::TransferRecord& record : kern::transferLog()) {
        // Four 32-bit words are read below, so a request shorter than 16 bytes is skipped and not
        // read past its end.
        if (record.code != IOCTL_LAN_CONTROL || record.input.size() < 16) continue;
        std::uint32_t words[4];
        std::memcpy(words, record.input.data(), sizeof words);
        char text[64];
        // The first word is left out. Words 1, 2 and 0x1F behind it give "1 2 0000001F".
        std::snprintf(text, sizeof text, "%u %u %08X", words[1], words[2], words[3]);
        texts.emplace_back(text);
    }
    return textArray(env, texts);
}

JNIEXPORT void JNICALL Java_SimProbe_clearControlRequests(JNIEnv*, jclass) {
    // This is the kernel's request log, separate from the USB log that clearTransfers empties.
    kern::clearTransferLog();
}

JNIEXPORT void JNICALL Java_SimProbe_failControlRequest(JNIEnv*, jclass, jint skip) {
    // Lets `skip` calls through and then fails one with Win32 error 31. No control code is given,
    // so the count covers DeviceIoControl calls in general.
    plat::faults().failNext("DeviceIoControl", 31, 1, skip);
}

JNIEXPORT void JNICALL Java_SimProbe_answerControlStatus(JNIEnv*, jclass, jint skip,
                                                       jint status) {
    // The cast keeps the bit pattern, so Java can pass a status with the top bit set as a negative
    // int.
    plat::faults().answerNext("DeviceIoControl", 8, static_cast<std::uint32_t>(status), skip);
}

JNIEXPORT jbyteArray JNICALL Java_SimProbe_eeprom(JNIEnv* env, jclass, jstring adapter) {
    return byteArray(env, memoryOf(env, adapter, false));
}

JNIEXPORT jbyteArray JNICALL Java_SimProbe_otp(JNIEnv* env, jclass, jstring adapter) {
    return byteArray(env, memoryOf(env, adapter, true));
}

}  // extern "C"
