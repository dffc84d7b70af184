/*
 * Copies text between Java strings and C++ byte strings. Incoming characters are copied and
 * released at once, so no JVM buffer outlives the call; outgoing bytes are cut, checked and only
 * then given to the JVM. Pending exceptions are cleared because few JNI calls are allowed while
 * one is pending.
 */
#include "cmvpcrypto/jnistr.h"

#include <limits>

namespace jnistr {

std::optional<std::string> toString(JNIEnv* env, jstring s) {
  if (s == nullptr) return std::nullopt;
  const char* chars = env->GetStringUTFChars(s, nullptr);
  if (chars == nullptr) {  // out of memory; an OutOfMemoryError is pending
    env->ExceptionClear();
    return std::nullopt;
  }
  std::string out(chars, static_cast<size_t>(env->GetStringUTFLength(s)));
  env->ReleaseStringUTFChars(s, chars);
  return out;
}

jstring toJString(JNIEnv* env, std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  // The JVM counts a new string's length in an int.
  bool fits = bytes.size() < static_cast<size_t>(std::numeric_limits<jint>::max());
  // The copy supplies the terminating NUL that NewStringUTF needs and a string_view lacks.
  std::string text(fits && isModifiedUtf8(bytes) ? bytes : std::string_view());
  jstring out = env->NewStringUTF(text.c_str());
  if (out == nullptr) {
    env->ExceptionClear();
    // If even the empty string cannot be allocated, the caller gets a null jstring.
    out = env->NewStringUTF("");
    if (out == nullptr) env->ExceptionClear();
  }
  return out;
}

bool isModifiedUtf8(std::string_view bytes) {
  // The bounds test comes first, so a sequence cut short fails without reading past the end.
  auto cont = [&](size_t i) { return i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xc0) == 0x80; };
  for (size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b == 0) return false;
    if (b < 0x80) {
      i += 1;
    } else if ((b & 0xe0) == 0xc0) {
      if (!cont(i + 1)) return false;
      // C0 80 is how modified UTF-8 writes U+0000; other C0/C1 forms are overlong.
      if (b < 0xc2 && !(b == 0xc0 && static_cast<unsigned char>(bytes[i + 1]) == 0x80)) return false;
      i += 2;
    } else if ((b & 0xf0) == 0xe0) {
      if (!cont(i + 1) || !cont(i + 2)) return false;
      // E0 81 81 would decode to U+0041, which fits in one byte.
      if (b == 0xe0 && static_cast<unsigned char>(bytes[i + 1]) < 0xa0) return false;
      i += 3;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace jnistr
