// Java strings in and out of the JNI crypto libraries.
//
// Arguments are taken as the bytes of their modified UTF-8 form; a null
// argument has no bytes at all (nullopt), which callers turn into their
// failure result. Results are cut at the first NUL byte and must be valid
// modified UTF-8: anything else would be undefined for NewStringUTF, so it
// becomes the empty string. No function here leaves a Java exception pending.
#pragma once

#include <jni.h>

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace jnistr {

std::optional<std::string> toString(JNIEnv* env, jstring s);

// The bytes up to the first NUL as a new Java string; the empty string when
// they are not valid modified UTF-8 or too long for a Java string.
jstring toJString(JNIEnv* env, std::string_view bytes);

// Modified UTF-8 as the JVM reads it: one to three byte forms without
// overlong encodings (except C0 80 for U+0000), surrogates allowed, no
// four-byte forms and no raw NUL.
bool isModifiedUtf8(std::string_view bytes);

// Runs one JNI method body: converts the arguments, calls op with them and
// hands its result back. A null argument or an escaping C++ exception gives
// `failure` instead; nothing is thrown into the JVM.
template <size_t N, class Op>
jstring run(JNIEnv* env, std::string_view failure, const std::array<jstring, N>& args, Op&& op) {
  try {
    std::array<std::string, N> in;
    for (size_t i = 0; i < N; ++i) {
      auto s = toString(env, args[i]);
      if (!s) return toJString(env, failure);
      in[i] = std::move(*s);
    }
    return toJString(env, op(in));
  } catch (const std::exception&) {
    return toJString(env, failure);
  }
}

}  // namespace jnistr
