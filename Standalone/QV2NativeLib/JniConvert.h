#pragma once
// What every export shares: turning Java arguments into the services' arguments and their
// results into Java values, and keeping C++ exceptions and Java exceptions apart.
//
// The exports raise no Java exception of their own. When a JNI call leaves one pending (the
// virtual machine ran out of memory), the conversion throws `JavaExceptionPending`; the export's
// guard turns that, and any other C++ exception, into the export's failure result, and the Java
// exception stays pending for the caller.

#include <jni.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jni {

struct JavaExceptionPending {};

// Throws JavaExceptionPending when a Java exception is pending.
void ThrowIfPending(JNIEnv* env);

// Runs an export's work; any C++ exception gives `failure`.
template <typename Result, typename Work>
Result Guarded(Result failure, Work&& work) noexcept {
    try {
        return work();
    } catch (...) {
        return failure;
    }
}

template <typename Work>
void GuardedVoid(Work&& work) noexcept {
    try {
        work();
    } catch (...) {
    }
}

// The hub or adapter index of a Java int: its low 8 bits.
inline std::uint8_t Index(jint value) { return static_cast<std::uint8_t>(value); }
// A Java boolean as the services take it.
inline std::int32_t Flag(jboolean value) { return value != JNI_FALSE ? 1 : 0; }
// A result as a Java boolean: any non-zero value is true (not only its low 8 bits).
inline jboolean Boolean(std::int64_t result) { return result != 0 ? JNI_TRUE : JNI_FALSE; }

// The bytes of a Java string (modified UTF-8, as GetStringUTFChars gives them); nothing for null.
std::optional<std::string> Text(JNIEnv* env, jstring value);
// The same, with null read as the empty text: for the services that refuse an empty name.
std::string TextOrEmpty(JNIEnv* env, jstring value);

// The texts of a java.util.List of Strings, in order; a null element reads as "". Nothing for a
// null list or an element that is not a String; a list whose class lacks get or size also logs
// "Native methods for get and size returned NULL." (level 3).
std::optional<std::vector<std::string>> TextList(JNIEnv* env, jobject list);

// The two item lists of a call, names and values paired by position; nothing (before anything is
// written) for a null list, an element that is not a String, or lists of different lengths.
struct Items {
    std::vector<std::string> names;
    std::vector<std::string> values;
};
std::optional<Items> ItemLists(JNIEnv* env, jobject names, jobject values);

// The elements of a String[] (null elements as ""), at most `limit` of them; nothing for null.
std::optional<std::vector<std::string>> TextArray(JNIEnv* env, jobjectArray array,
                                                   std::size_t limit);

// The bytes of a byte[]; nothing for null.
std::optional<std::vector<std::uint8_t>> Bytes(JNIEnv* env, jbyteArray array);

// The values of an int[] or short[] (each as its bits, zero-extended); nothing for null.
std::optional<std::vector<std::uint32_t>> Ints(JNIEnv* env, jintArray array);
std::optional<std::vector<std::uint32_t>> Shorts(JNIEnv* env, jshortArray array);

// Each text as a hexadecimal byte (strtol base 16, an optional "0x", the low 8 bits; a text
// that is no number gives 0).
std::vector<std::uint8_t> HexBytes(const std::vector<std::string>& texts);

// A Java string of the text: valid UTF-8 as it is, anything else one character (U+0000 to
// U+00FF) per byte, so that no byte is lost or mangled.
jstring NewText(JNIEnv* env, std::string_view text);
// A Java string of one character (U+0000 to U+00FF) per byte.
jstring NewByteText(JNIEnv* env, std::string_view bytes);
// A String[] of the texts.
jobjectArray NewTextArray(JNIEnv* env, const std::vector<std::string>& texts);
// A java.util.HashMap from names[i] to values[i] (the shorter list decides).
jobject NewTextMap(JNIEnv* env, const std::vector<std::string>& names,
                   const std::vector<std::string>& values);
// An int[] of the values.
jintArray NewIntArray(JNIEnv* env, const std::vector<std::int32_t>& values);
// A long[] of the values, zero-extended.
jlongArray NewLongArray(JNIEnv* env, const std::vector<std::uint32_t>& values);

}  // namespace jni
