/*
 * Converts strings, lists and arrays between Java and C++ for the exports. Incoming conversions
 * return nothing for a null reference, while a pending Java exception leaves as
 * JavaExceptionPending and has to be caught before control returns to Java. Text passes through
 * UTF-16 on the way out, falling back to one character per byte when it is not valid UTF-8.
 * Temporary references are held by LocalRef, and the objects handed back remain local references
 * for the caller.
 */
#include "Standalone/QV2NativeLib/JniConvert.h"

#include <cstdlib>

#include "hub/access/Log.h"

namespace jni {

namespace {

// A local reference deleted when the scope ends, so that loops over many elements never pile
// up references.
class LocalRef {
public:
    LocalRef(JNIEnv* env, jobject object) : m_env(env), m_object(object) {}
    // DeleteLocalRef is among the few JNI calls allowed while an exception is pending, so this
    // also works when ThrowIfPending unwinds the scope.
    ~LocalRef() {
        if (m_object != nullptr) m_env->DeleteLocalRef(m_object);
    }
    // A copy would delete the same reference twice.
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    jobject get() const { return m_object; }

private:
    JNIEnv* m_env;
    jobject m_object;
};

// The class, or JavaExceptionPending when it cannot be had.
jclass FindClass(JNIEnv* env, const char* name) {
    const jclass found = env->FindClass(name);
    ThrowIfPending(env);
    if (found == nullptr) throw JavaExceptionPending{};
    return found;
}

// One code point of valid UTF-8 at `text[at]` (advancing `at`), or nothing when the bytes there
// are not one: overlong forms, surrogates and values above U+10FFFF are refused.
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& at) {
    // The unsigned cast keeps bytes from 0x80 up positive, which the range test on the lead byte
    // needs.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    // The smallest value that needs this many bytes. It exposes overlong forms: C0 80 decodes to
    // 0, below 0x80, and is refused.
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    // A sequence cut off by the end of the text is refused before any byte past the end is read.
    if (at + length > text.size()) return std::nullopt;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
        // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and ends as
        // 0x20AC.
        value = value << 6 | (byte(at + i) & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    // The position moves only on success, so after a refusal it still points at the lead byte.
    at += length;
    return value;
}

// The UTF-16 of valid UTF-8, or nothing.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // UTF-16 never needs more units than UTF-8 has bytes, since even a four-byte sequence gives
    // just two, so one reservation is enough.
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::optional<char32_t> c = DecodeUtf8(text, at);
        if (!c) return std::nullopt;
        if (*c < 0x10000) {
            out.push_back(static_cast<char16_t>(*c));
        } else {
            // Values above U+FFFF become a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
            // 0x3D give D83D and whose lower ten bits 0x200 give DE00.
            const char32_t v = *c - 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
        }
    }
    return out;
}

}  // namespace

void ThrowIfPending(JNIEnv* env) {
    // Most JNI functions must not be called while an exception is pending, so this check follows
    // the calls that can raise one.
    if (env->ExceptionCheck()) throw JavaExceptionPending{};
}

std::optional<std::string> Text(JNIEnv* env, jstring value) {
    if (value == nullptr) return std::nullopt;
    const char* chars = env->GetStringUTFChars(value, nullptr);
    ThrowIfPending(env);
    if (chars == nullptr) throw JavaExceptionPending{};
    // Modified UTF-8 writes U+0000 as C0 80, so the zero terminator marks the true end and no text
    // is cut short. The copy is made before the characters are released.
    std::string text(chars);
    env->ReleaseStringUTFChars(value, chars);
    return text;
}

std::string TextOrEmpty(JNIEnv* env, jstring value) {
    return Text(env, value).value_or(std::string());
}

std::optional<std::vector<std::string>> TextList(JNIEnv* env, jobject list) {
    if (list == nullptr) return std::nullopt;
    const LocalRef listClass(env, FindClass(env, "java/util/List"));
    const jmethodID get =
        env->GetMethodID(static_cast<jclass>(listClass.get()), "get", "(I)Ljava/lang/Object;");
    const jmethodID size =
        get != nullptr ? env->GetMethodID(static_cast<jclass>(listClass.get()), "size", "()I")
                       : nullptr;
    if (get == nullptr || size == nullptr) {
        // The lookup's NoSuchMethodError is ours, not the caller's: the export answers false.
        env->ExceptionClear();
        LogMessage(3, "Native methods for get and size returned NULL.");
        return std::nullopt;
    }
    const LocalRef stringClass(env, FindClass(env, "java/lang/String"));
    const jint count = env->CallIntMethod(list, size);
    ThrowIfPending(env);
    std::vector<std::string> texts;
    for (jint i = 0; i < count; ++i) {
        const LocalRef element(env, env->CallObjectMethod(list, get, i));
        ThrowIfPending(env);
        // This test has to come before IsInstanceOf, which accepts null for any class. The empty
        // text keeps later elements at their own positions.
        if (element.get() == nullptr) {
            texts.emplace_back();
            continue;
        }
        if (!env->IsInstanceOf(element.get(), static_cast<jclass>(stringClass.get()))) {
            return std::nullopt;
        }
        // Text returns nothing only for a null reference, and null was handled above, so there is
        // a value to dereference.
        texts.push_back(*Text(env, static_cast<jstring>(element.get())));
    }
    return texts;
}

std::optional<Items> ItemLists(JNIEnv* env, jobject names, jobject values) {
    std::optional<std::vector<std::string>> nameTexts = TextList(env, names);
    if (!nameTexts) return std::nullopt;
    std::optional<std::vector<std::string>> valueTexts = TextList(env, values);
    // Pairing is by position, so lists of unequal length are refused whole instead of being cut to
    // the shorter one.
    if (!valueTexts || valueTexts->size() != nameTexts->size()) return std::nullopt;
    return Items{std::move(*nameTexts), std::move(*valueTexts)};
}

std::optional<std::vector<std::string>> TextArray(JNIEnv* env, jobjectArray array,
                                                   std::size_t limit) {
    if (array == nullptr) return std::nullopt;
    const std::size_t length = static_cast<std::size_t>(env->GetArrayLength(array));
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < length && i < limit; ++i) {
        const LocalRef element(env, env->GetObjectArrayElement(array, static_cast<jsize>(i)));
        ThrowIfPending(env);
        // The cast needs no type check because a Java String[] can hold only Strings and nulls.
        texts.push_back(TextOrEmpty(env, static_cast<jstring>(element.get())));
    }
    return texts;
}

std::optional<std::vector<std::uint8_t>> Bytes(JNIEnv* env, jbyteArray array) {
    if (array == nullptr) return std::nullopt;
    // An empty array gives an empty vector, which callers can tell from the nothing returned for
    // null.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(env->GetArrayLength(array)));
    env->GetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()),
                            reinterpret_cast<jbyte*>(bytes.data()));
    ThrowIfPending(env);
    return bytes;
}

std::optional<std::vector<std::uint32_t>> Ints(JNIEnv* env, jintArray array) {
    if (array == nullptr) return std::nullopt;
    std::vector<jint> ints(static_cast<std::size_t>(env->GetArrayLength(array)));
    env->GetIntArrayRegion(array, 0, static_cast<jsize>(ints.size()), ints.data());
    ThrowIfPending(env);
    // The conversion keeps the bit pattern, so a Java -1 arrives as 0xFFFFFFFF.
    return std::vector<std::uint32_t>(ints.begin(), ints.end());
}

std::optional<std::vector<std::uint32_t>> Shorts(JNIEnv* env, jshortArray array) {
    if (array == nullptr) return std::nullopt;
    std::vector<jshort> shorts(static_cast<std::size_t>(env->GetArrayLength(array)));
    env->GetShortArrayRegion(array, 0, static_cast<jsize>(shorts.size()), shorts.data());
    ThrowIfPending(env);
    std::vector<std::uint32_t> values;
    // Going through 16 bits first stops sign extension: -2 becomes 0xFFFE, not 0xFFFFFFFE.
    for (const jshort value : shorts) values.push_back(static_cast<std::uint16_t>(value));
    return values;
}

std::vector<std::uint8_t> HexBytes(const std::vector<std::string>& texts) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(texts.size());
    for (const std::string& text : texts) {
        // Each text yields exactly one byte. "1F" gives 0x1F, "1FF" keeps only 0xFF, and "12G"
        // stops at the G and gives 0x12.
        bytes.push_back(static_cast<std::uint8_t>(std::strtol(text.c_str(), nullptr, 16)));
    }
    return bytes;
}

namespace {

// One character per byte.
std::u16string Latin1(std::string_view bytes) {
    std::u16string chars;
    // Without the unsigned cast, byte 0xE9 could be sign-extended to U+FFE9 where char is signed.
    for (const char c : bytes) chars.push_back(static_cast<unsigned char>(c));
    return chars;
}

jstring NewString(JNIEnv* env, const std::u16string& chars) {
    // The length is passed explicitly, so zero characters inside the text survive.
    const jstring made = env->NewString(reinterpret_cast<const jchar*>(chars.data()),
                                        static_cast<jsize>(chars.size()));
    ThrowIfPending(env);
    if (made == nullptr) throw JavaExceptionPending{};
    return made;
}

}  // namespace

jstring NewText(JNIEnv* env, std::string_view text) {
    std::optional<std::u16string> utf16 = Utf8ToUtf16(text);
    // The fallback covers the whole text, not just the bad byte. For 41 E9 the E9 opens a sequence
    // that never completes, so both bytes become single characters, U+0041 and U+00E9.
    return NewString(env, utf16 ? *utf16 : Latin1(text));
}

jstring NewByteText(JNIEnv* env, std::string_view bytes) { return NewString(env, Latin1(bytes)); }

jobjectArray NewTextArray(JNIEnv* env, const std::vector<std::string>& texts) {
    const LocalRef stringClass(env, FindClass(env, "java/lang/String"));
    // Every slot starts out with this one shared empty string, which is why the loop can skip
    // empty texts without leaving nulls.
    const LocalRef empty(env, NewText(env, ""));
    const jobjectArray array = env->NewObjectArray(
        static_cast<jsize>(texts.size()), static_cast<jclass>(stringClass.get()), empty.get());
    ThrowIfPending(env);
    if (array == nullptr) throw JavaExceptionPending{};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].empty()) continue;
        const LocalRef element(env, NewText(env, texts[i]));
        env->SetObjectArrayElement(array, static_cast<jsize>(i), element.get());
        ThrowIfPending(env);
    }
    return array;
}

jobject NewTextMap(JNIEnv* env, const std::vector<std::string>& names,
                   const std::vector<std::string>& values) {
    const LocalRef mapClass(env, FindClass(env, "java/util/HashMap"));
    const jclass type = static_cast<jclass>(mapClass.get());
    const jmethodID init = env->GetMethodID(type, "<init>", "(I)V");
    ThrowIfPending(env);
    const jmethodID put =
        env->GetMethodID(type, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    ThrowIfPending(env);
    const jobject map = env->NewObject(type, init, static_cast<jint>(names.size()));
    ThrowIfPending(env);
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i) {
        const LocalRef key(env, NewText(env, names[i]));
        const LocalRef value(env, NewText(env, values[i]));
        // put returns the value it displaced, and that reference must be released too. It is null
        // for a new key, and for a repeated name the later value wins.
        const LocalRef previous(env, env->CallObjectMethod(map, put, key.get(), value.get()));
        ThrowIfPending(env);
    }
    return map;
}

jintArray NewIntArray(JNIEnv* env, const std::vector<std::int32_t>& values) {
    const jintArray array = env->NewIntArray(static_cast<jsize>(values.size()));
    ThrowIfPending(env);
    if (array == nullptr) throw JavaExceptionPending{};
    // jint and int32_t have the same width but can be different types on some platforms, hence the
    // cast.
    env->SetIntArrayRegion(array, 0, static_cast<jsize>(values.size()),
                           reinterpret_cast<const jint*>(values.data()));
    return array;
}

jlongArray NewLongArray(JNIEnv* env, const std::vector<std::uint32_t>& values) {
    // Widening from unsigned keeps large values positive: 0xFFFFFFFF becomes 4294967295, where a
    // Java int would show -1.
    const std::vector<jlong> longs(values.begin(), values.end());
    const jlongArray array = env->NewLongArray(static_cast<jsize>(longs.size()));
    ThrowIfPending(env);
    if (array == nullptr) throw JavaExceptionPending{};
    env->SetLongArrayRegion(array, 0, static_cast<jsize>(longs.size()), longs.data());
    return array;
}

}  // namespace jni
