// Hub bridging: GPIO, I2C, SPI and UART.

#include "com_orvane_lumora2_HubService.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "Standalone/QV2NativeLib/HubLibrary.h"
#include "Standalone/QV2NativeLib/JniConvert.h"
#include "hub/access/Log.h"
#include "hub/services/L3Services.h"
#include "hub/services/ServicesHelp.h"

using namespace jni;

namespace {

// What one call may move, and the work buffers that hold it.
constexpr jint kMostI2c = 512;
constexpr jint kMostSpiFlash = 65536;
constexpr jint kMostPassThrough = 512;
constexpr jint kMostUartSend = 512;
// One below the 512 entries of the work buffer and the reply array, so the last index the copy
// loop reaches is 510.
constexpr jint kMostUartReceive = 511;
// The I2C, pass-through and UART receive limits must not exceed this: a count that passed
// refusedCount is handed on with a buffer of this size. Raising one of those limits means raising
// this too.
constexpr std::size_t kWorkBuffer = 512;
constexpr std::size_t kUartReplies = 512;

constexpr HubErrorCode kOutOfRange = 2;
constexpr HubErrorCode kSpiOutOfRange = 18;
// The same value as kSpiOutOfRange, so for SPI the last error alone does not tell a count above
// the limit from one that outruns the passed bytes.
constexpr HubErrorCode kBeyondData = 18;

// A count the call refuses before any request: negative or above its limit (last error `code`).
bool refusedCount(std::uint8_t hub, jint count, jint most, HubErrorCode code) {
    // Both ends are allowed: with a limit of 512, 0 and 512 pass while -1 and 513 are refused.
    // Callers run this before they cast the count to an unsigned type, where -1 would become a
    // huge size.
    if (count >= 0 && count <= most) return false;
    SetHubLastError(hub, code);
    return true;
}

// A count beyond the bytes the host passed: nothing is sent (last error 18).
bool beyondData(std::uint8_t hub, jint count, std::size_t given) {
    // Needs a count that refusedCount has let through: a negative one would turn huge in the cast
    // and be refused with 18 instead of the caller's own code. Surplus bytes are accepted, so a
    // count of 4 with 10 bytes given passes.
    if (static_cast<std::size_t>(count) <= given) return false;
    SetHubLastError(hub, kBeyondData);
    return true;
}

// "%2x" of each byte: " a" for 0x0A.
std::vector<std::string> HexTexts(const std::uint8_t* bytes, std::size_t count) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        // Room for two digits and the terminator, which is enough for the largest byte, "ff".
        char text[4];
        std::snprintf(text, sizeof text, "%2x", bytes[i]);
        texts.emplace_back(text);
    }
    return texts;
}

// Null stands for a closed hub as well as for a hub without a helper, so callers need one test.
// The helper is looked up after the open check has passed.
ServicesHelp* OpenHelper(std::uint8_t hub) {
    return IsHubOpened(hub) != 0 ? FamilyHelperOf(hub) : nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_GPIOConfig(JNIEnv*, jclass, jint hub,
                                                                       jint pio) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // No open check is needed at this level, because OrvUsbConfigureGPIO validates the hub
        // itself and stores the last error.
        return Boolean(OrvUsbConfigureGPIO(Index(hub), static_cast<std::uint8_t>(pio)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_GPIOSet(JNIEnv*, jclass, jint hub,
                                                                    jint pio, jboolean level) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // GPIOSet and GPIOGet go straight to the family helper, so the open check has to happen
        // here, through OpenHelper.
        ServicesHelp* const helper = OpenHelper(Index(hub));
        return Boolean(helper != nullptr &&
                       helper->OrvUsbGpioSet(Index(hub), static_cast<std::uint8_t>(pio),
                                             static_cast<std::uint8_t>(Flag(level))) != 0);
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_GPIOGet(JNIEnv*, jclass, jint hub,
                                                                    jint pio) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // Starting from 0 makes a closed hub read as a low level. The caller gets true for a
        // reading of exactly 1 and false in every other case.
        std::uint32_t level = 0;
        if (ServicesHelp* const helper = OpenHelper(Index(hub))) {
            helper->OrvUsbGpioGet(Index(hub), static_cast<std::uint8_t>(pio), level);
        }
        return Boolean(level == 1);
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_I2CSetConfig(JNIEnv*, jclass,
                                                                         jint hub, jint crValue,
                                                                         jint nValue) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        // The index is validated before the helper lookup, as OrvUsbConfigureGPIO does. The two
        // values then go to I2CFreqSel unchanged and without a range check here.
        if (IsDevIDIsValid(Index(hub)) == 0) return JNI_FALSE;
        ServicesHelp* const helper = FamilyHelperOf(Index(hub));
        return Boolean(helper != nullptr && helper->I2CFreqSel(Index(hub), crValue, nValue) != 0);
    });
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_I2CReadData(JNIEnv* env, jclass,
                                                                            jint hub, jint count,
                                                                            jint slave) {
    return Guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
        LogMessage(0, "JNI I2CReadData(): Hub: %d noOfBytes: %d slaveAddress: %d", hub, count,
                   slave);
        // Null is the answer for a refused count; a read that fails later still gives an array.
        if (refusedCount(Index(hub), count, kMostI2c, kOutOfRange)) return nullptr;
        std::vector<std::uint8_t> buffer(kWorkBuffer);
        // Sized before the read so that a failure returns count empty texts. A successful read of
        // 3 bytes 0x0A, 0xFF and 0x00 gives " a", "ff" and " 0".
        std::vector<std::string> texts(static_cast<std::size_t>(count));
        if (OrvUsbI2CRead(Index(hub), static_cast<std::uint32_t>(count), buffer.data(),
                          static_cast<std::uint8_t>(slave))) {
            texts = HexTexts(buffer.data(), texts.size());
        } else {
            LogMessage(1, "JNI: I2C Read failed.");
        }
        return NewTextArray(env, texts);
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_I2CWriteData(JNIEnv* env, jclass,
                                                                         jint hub, jint count,
                                                                         jbyteArray data,
                                                                         jint slave) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        const std::optional<std::vector<std::uint8_t>> bytes = Bytes(env, data);
        // A missing array is turned away before its size is used for the log line and the checks
        // below.
        if (!bytes) {
            LogMessage(1, "JNI: I2CWriteData(): The data sent from the Java layer is null.");
            return JNI_FALSE;
        }
        LogMessage(3, "JNI: I2CWriteData(): Data Length: %d", static_cast<int>(bytes->size()));
        // The order decides the last error: a count of 600 with 10 bytes given stores 2, a count
        // of 20 with the same 10 bytes stores 18.
        if (refusedCount(Index(hub), count, kMostI2c, kOutOfRange) ||
            beyondData(Index(hub), count, bytes->size())) {
            return JNI_FALSE;
        }
        // OrvUsbI2CWrite takes a pointer to writable bytes, while the converted array is const,
        // hence the copy. It is as long as the host's data, and beyondData has made sure that
        // count stays within it.
        std::vector<std::uint8_t> buffer(*bytes);
        return Boolean(OrvUsbI2CWrite(Index(hub), static_cast<std::uint32_t>(count), buffer.data(),
                                      static_cast<std::uint8_t>(slave)));
    });
}

JNIEXPORT jstring JNICALL Java_com_orvane_lumora2_HubService_I2CTransferData(
    JNIEnv* env, jclass, jint hub, jboolean read, jobjectArray data, jint length, jint slave,
    jboolean start, jboolean stop, jboolean nack) {
    return Guarded<jstring>(nullptr, [&]() -> jstring {
        // This bound protects both directions: length goes to the hub layer together with the
        // 512-byte buffer, and it also limits the loop that collects the received text.
        if (refusedCount(Index(hub), length, kMostI2c, kOutOfRange)) return nullptr;
        std::vector<std::uint8_t> buffer(kWorkBuffer);
        // The buffer is captured by reference, so a write must fill it before this is called, and
        // a read finds its bytes there afterwards. Start, stop and nack count as set for any value
        // other than JNI_FALSE.
        const auto transfer = [&](bool reading) {
            return OrvUsbI2CTransfer(Index(hub), reading, buffer.data(),
                                     static_cast<std::uint32_t>(length),
                                     static_cast<std::uint8_t>(slave), start != JNI_FALSE,
                                     stop != JNI_FALSE, nack != JNI_FALSE);
        };
        if (read == JNI_FALSE) {
            LogMessage(3, "JNI: I2C Transfer: Write Operation in progress...");
            const std::optional<std::vector<std::string>> texts =
                TextArray(env, data, static_cast<std::size_t>(-1));
            if (!texts) return nullptr;
            // Each element's characters go to the start of the buffer in turn: the last one's
            // are the data.
            for (const std::string& text : *texts) {
                // At most 511 characters are copied, which keeps longer texts inside the 512-byte
                // buffer. The length is not compared with the text: a single "ab" sent with length
                // 4 goes out as the two characters followed by two zero bytes.
                std::copy_n(text.begin(), std::min<std::size_t>(text.size(), kWorkBuffer - 1),
                            buffer.begin());
            }
            if (transfer(false)) {
                LogMessage(3, "JNI: I2C Transfer: Write Operation was successful.");
            } else {
                LogMessage(1, "JNI: I2C Transfer: Write Operation failed.");
            }
            // A write returns null whether it succeeded or not, so the outcome has to be taken
            // from the log lines above and not from the result.
            return nullptr;
        }
        const bool ok = transfer(true);
        LogMessage(3, "JNI: I2C Transfer: Read Operation in progress...");
        std::string received;
        if (ok) {
            // The received bytes are treated as text that ends at the first zero: 0x41 0x42 0x00
            // 0x43 with length 4 gives "AB". The test against length must stay first, because with
            // length 512 and no zero byte the next index would lie outside the buffer.
            for (jint i = 0; i < length && buffer[static_cast<std::size_t>(i)] != 0; ++i) {
                received.push_back(static_cast<char>(buffer[static_cast<std::size_t>(i)]));
            }
            LogMessage(3, "JNI: I2C Transfer: Read Operation was successful.");
        } else {
            LogMessage(1, "JNI: I2C Transfer: Read Operation failed.");
        }
        // A failed read gives an empty text, as does a read whose first byte is 0. Null is kept
        // for a refused length and for writes.
        return NewByteText(env, received);
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_SPISetConfig(JNIEnv*, jclass,
                                                                         jint hub,
                                                                         jboolean enter) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        LogMessage(0, "JNI SPISetConfig(): Hub: %d enterExit: %d", hub, Flag(enter));
        // OrvUsbSpiSetConfig makes no open check of its own and passes the hub's record on
        // directly, so the check belongs here.
        if (IsHubOpened(Index(hub)) == 0) return JNI_FALSE;
        return Boolean(OrvUsbSpiSetConfig(Index(hub), enter != JNI_FALSE));
    });
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_SPIReadData(JNIEnv* env, jclass,
                                                                            jint hub,
                                                                            jint startAddress,
                                                                            jint count) {
    return Guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
        LogMessage(0, "JNI SPIReadData(): Hub: %d startAddress: %d noOfBytes: %d", hub,
                   startAddress, count);
        if (refusedCount(Index(hub), count, kMostSpiFlash, kSpiOutOfRange)) return nullptr;
        // One text for each requested byte, left empty if the read fails. The buffer below is
        // larger than count: 1024 bytes take 1025, and 1025 bytes take 2049, two pieces and the
        // extra byte.
        std::vector<std::string> texts(static_cast<std::size_t>(count));
        // The reader fills whole 1 KB pieces and one byte more.
        std::vector<std::uint8_t> buffer((texts.size() + 1023) / 1024 * 1024 + 1);
        // The open check must come first, since OrvUsbSpiFlashRead uses the hub's record without
        // testing it. A count of 0 gets past refusedCount but is refused by the range check in
        // there, which stores 18, and the result is an empty array.
        if (IsHubOpened(Index(hub)) != 0 &&
            OrvUsbSpiFlashRead(Index(hub), buffer.data(), static_cast<std::uint32_t>(startAddress),
                               static_cast<std::uint32_t>(count))) {
            texts = HexTexts(buffer.data(), texts.size());
        } else {
            LogMessage(1, "JNI: SPI Read failed.");
        }
        return NewTextArray(env, texts);
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_SPIWriteData(JNIEnv* env, jclass,
                                                                         jint hub,
                                                                         jint startAddress,
                                                                         jobjectArray data,
                                                                         jint count) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        LogMessage(0, "JNI SPIWriteData(): Hub: %d startAddress: %d noOfBytes: %d", hub,
                   startAddress, count);
        LogMessage(3, "JNI: SPI Write Operation in progress...");
        const std::optional<std::vector<std::string>> texts =
            TextArray(env, data, static_cast<std::size_t>(kMostSpiFlash));
        if (!texts) return JNI_FALSE;
        // The texts become bytes before the count is checked, because beyondData has to compare
        // count with the bytes they yield and not with the number of texts.
        const std::vector<std::uint8_t> bytes = HexBytes(*texts);
        // Every converted byte is logged, including those beyond count, and this happens even if
        // the checks below then refuse the write.
        for (const std::uint8_t byte : bytes) LogMessage(1, "JNI: SPI write Data: byData: %d", byte);
        // The first test that fails ends the chain, so the limit is judged before the shortage of
        // data and the hub is asked last. The open check is needed because OrvUsbSpiFlashWrite
        // goes straight to the hub's record.
        if (refusedCount(Index(hub), count, kMostSpiFlash, kSpiOutOfRange) ||
            beyondData(Index(hub), count, bytes.size()) || IsHubOpened(Index(hub)) == 0) {
            return JNI_FALSE;
        }
        return Boolean(OrvUsbSpiFlashWrite(Index(hub), bytes.data(),
                                           static_cast<std::uint32_t>(startAddress),
                                           static_cast<std::uint32_t>(count)));
    });
}

JNIEXPORT jobjectArray JNICALL Java_com_orvane_lumora2_HubService_SPITransferDataReceive(
    JNIEnv* env, jclass, jint hub, jboolean read, jint, jint dataLength, jint totalLength) {
    return Guarded<jobjectArray>(nullptr, [&]() -> jobjectArray {
        // Each length is checked against 512 on its own; how the two relate is not tested. The
        // bound on totalLength is what keeps the hex conversion below inside the work buffer.
        if (refusedCount(Index(hub), dataLength, kMostPassThrough, kSpiOutOfRange) ||
            refusedCount(Index(hub), totalLength, kMostPassThrough, kSpiOutOfRange)) {
            return nullptr;
        }
        // Without the read there is nothing of the caller's to send.
        if (read == JNI_FALSE) {
            SetHubLastError(Index(hub), kSpiOutOfRange);
            return nullptr;
        }
        // The result follows totalLength and not dataLength: lengths of 4 and 16 give 16 texts.
        // They stay empty if the hub is closed or the transfer fails.
        std::vector<std::string> texts(static_cast<std::size_t>(totalLength));
        std::vector<std::uint8_t> buffer(kWorkBuffer);
        // A closed hub skips the transfer without a log line here and still returns the array of
        // empty texts.
        if (IsHubOpened(Index(hub)) != 0) {
            LogMessage(3, "JNI: SPI Transfer: Read Operation in progress...");
            if (OrvUsbSpiTransfer(Index(hub), true, buffer.data(),
                                  static_cast<std::uint32_t>(dataLength),
                                  static_cast<std::uint32_t>(totalLength))) {
                texts = HexTexts(buffer.data(), texts.size());
                LogMessage(3, "JNI: SPI Transfer: Read Operation was successful.");
            } else {
                LogMessage(1, "JNI: SPI Transfer: Read Operation failed.");
            }
        }
        return NewTextArray(env, texts);
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_SPITransferDataSend(
    JNIEnv* env, jclass, jint hub, jboolean read, jobjectArray data, jint dataLength,
    jint totalLength) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        if (refusedCount(Index(hub), dataLength, kMostPassThrough, kSpiOutOfRange) ||
            refusedCount(Index(hub), totalLength, kMostPassThrough, kSpiOutOfRange)) {
            return JNI_FALSE;
        }
        // Zero-filled, so whatever the host does not supply goes out as 0. For a read the data
        // array is not looked at, and the received bytes are not handed back: the result tells
        // success alone.
        std::vector<std::uint8_t> buffer(kWorkBuffer);
        if (read == JNI_FALSE) {
            LogMessage(3, "JNI: SPI Transfer: Write Operation in progress...");
            const std::optional<std::vector<std::string>> texts =
                TextArray(env, data, static_cast<std::size_t>(kMostPassThrough));
            if (!texts) return JNI_FALSE;
            const std::vector<std::uint8_t> bytes = HexBytes(*texts);
            // Here dataLength is held against the given bytes; totalLength may be larger, and the
            // buffer's zeros stand behind the data.
            if (beyondData(Index(hub), dataLength, bytes.size())) return JNI_FALSE;
            // All converted bytes are copied, not just dataLength of them, so their number must
            // stay within kWorkBuffer. The limit given to TextArray is tied to that size.
            std::copy(bytes.begin(), bytes.end(), buffer.begin());
        }
        // Tested after the data, so a missing array or too few bytes are reported for a closed hub
        // too.
        if (IsHubOpened(Index(hub)) == 0) return JNI_FALSE;
        return Boolean(OrvUsbSpiTransfer(Index(hub), read != JNI_FALSE, buffer.data(),
                                         static_cast<std::uint32_t>(dataLength),
                                         static_cast<std::uint32_t>(totalLength)));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_EnableUART(JNIEnv*, jclass, jint hub,
                                                                       jboolean enable) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // The open and family checks are made inside OrvUsbEnableUARTBridging.
        return Boolean(OrvUsbEnableUARTBridging(Index(hub), enable != JNI_FALSE));
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_setUARTBaudRate(JNIEnv*, jclass,
                                                                            jint hub,
                                                                            jint baudRate) {
    return Guarded<jboolean>(JNI_FALSE, [&] {
        // A negative rate turns into a huge unsigned one. No divisor comes near it, so an open hub
        // ends with last error 0x4000.
        return Boolean(OrvUsbSetUARTBaudrate(Index(hub), static_cast<std::uint32_t>(baudRate)));
    });
}

JNIEXPORT jintArray JNICALL Java_com_orvane_lumora2_HubService_UARTReadData(JNIEnv* env, jclass,
                                                                          jint hub, jint timeoutMs,
                                                                          jint length) {
    return Guarded<jintArray>(nullptr, [&] {
        // The host receives 512 numbers whatever length it asked for. Entries past length are 0,
        // and after a refused or failed read the whole array is 0.
        std::vector<std::int32_t> replies(kUartReplies);
        std::vector<std::uint8_t> buffer(kWorkBuffer);
        std::uint32_t received = 0;
        // The length test comes first, so a refused length sends no request and leaves its own
        // last error 2 in place.
        if (!refusedCount(Index(hub), length, kMostUartReceive, kOutOfRange) &&
            OrvUsbReceiveDatafromUART(Index(hub), static_cast<std::uint32_t>(length),
                                      buffer.data(), static_cast<std::uint32_t>(timeoutMs),
                                      received)) {
            LogMessage(3, "JNI: UARTReadData: Read Operation in progress...");
            LogMessage(3, "JNI: UARTReadData: vector size: %d", length);
            for (jint j = 0; j < length; ++j) {
                // Widening from an unsigned byte keeps the values between 0 and 255: 0xC8 arrives
                // as 200, not -56. The loop runs to length, not to the received count, and buffer
                // entries that were not filled are still 0.
                replies[static_cast<std::size_t>(j)] = buffer[static_cast<std::size_t>(j)];
                LogMessage(3, "JNI: UARTReadData: tmp[j]: %d", replies[static_cast<std::size_t>(j)]);
            }
        } else {
            LogMessage(1, "JNI: UART Read failed.");
        }
        return NewIntArray(env, replies);
    });
}

JNIEXPORT jboolean JNICALL Java_com_orvane_lumora2_HubService_UARTWriteData(JNIEnv* env, jclass,
                                                                          jint hub, jint length,
                                                                          jbyteArray data) {
    return Guarded<jboolean>(JNI_FALSE, [&]() -> jboolean {
        const std::optional<std::vector<std::uint8_t>> bytes = Bytes(env, data);
        if (!bytes) return JNI_FALSE;
        // Both checks must precede the loop and the send, as each of them goes through the array
        // up to length.
        if (refusedCount(Index(hub), length, kMostUartSend, kOutOfRange) ||
            beyondData(Index(hub), length, bytes->size())) {
            return JNI_FALSE;
        }
        for (jint i = 0; i < length; ++i) {
            const std::uint8_t byte = (*bytes)[static_cast<std::size_t>(i)];
            // Each byte is shown unsigned and signed, so 0xC8 is logged as 200 and -56.
            LogMessage(1, "JNI: UART Write Data: byData: %d tempBuf: %d", byte,
                       static_cast<std::int8_t>(byte));
        }
        return Boolean(OrvUsbSendDataToUART(Index(hub), static_cast<std::uint32_t>(length),
                                            bytes->data()));
    });
}

}  // extern "C"
