// JNI entry points of com.oskarn.frame.crypto.CmvpCrypto.
//
// The object/class argument is unused, so the Java side may declare the
// methods static or not. Every method converts its string arguments, runs
// one cmvpAct operation and returns a new Java string; failures give the
// empty string ("false" for checkSign) and never raise a Java exception.
//
// CMVPCRYPTO_REDUCED builds the method set of the library's OpenSSL 1.1
// build: encAes, decAes, sha256, sha256File, hmacsha1, getSecureRandom and
// makeKey, with the reduced AES path.
#include <jni.h>

#include "cmvpcrypto/cmvpAct.h"
#include "cmvpcrypto/jnistr.h"

#ifdef CMVPCRYPTO_REDUCED
#include "cmvpcrypto/aes_reduced.h"
#endif

namespace {

using jnistr::run;
using Args1 = std::array<std::string, 1>;
using Args2 = std::array<std::string, 2>;
using Args3 = std::array<std::string, 3>;

#ifdef CMVPCRYPTO_REDUCED
namespace aes = cmvp::reduced;
#else
namespace aes = cmvp;
#endif

}  // namespace

// The JVM finds a native method by this exact symbol, built from package, class and method name,
// so renaming any of them on one side breaks the lookup. A Java method name with an underscore
// would have to be passed with that underscore written as _1.
#define CMVP_METHOD(name) JNIEXPORT jstring JNICALL Java_com_oskarn_frame_crypto_CmvpCrypto_##name

extern "C" {

// run fills the array in the order of the braces, so a[0] is the key, a[1] the IV and a[2] the
// data; all are strings, so a swap would still compile. The aes alias selects the full or the
// reduced path at build time.
CMVP_METHOD(encAes)(JNIEnv* env, jobject, jstring key, jstring iv, jstring data) {
  return run<3>(env, "", {key, iv, data}, [](const Args3& a) { return aes::AESEnc(a[0], a[1], a[2]).value_or(""); });
}

CMVP_METHOD(decAes)(JNIEnv* env, jobject, jstring key, jstring iv, jstring data) {
  return run<3>(env, "", {key, iv, data}, [](const Args3& a) { return aes::AESDec(a[0], a[1], a[2]).value_or(""); });
}

// The digest covers the modified UTF-8 bytes. U+0000 is hashed as C0 80 and a character above
// U+FFFF as six bytes, so for such text the result differs from a hash over standard UTF-8.
CMVP_METHOD(sha256)(JNIEnv* env, jobject, jstring data) {
  return run<1>(env, "", {data}, [](const Args1& a) { return cmvp::Sha256(a[0]).value_or(""); });
}

// Only the path passes through the string conversion, so its NUL and UTF-8 rules do not touch the
// file's contents.
CMVP_METHOD(sha256File)(JNIEnv* env, jobject, jstring path) {
  return run<1>(env, "", {path}, [](const Args1& a) { return cmvp::Sha256File(a[0]).value_or(""); });
}

CMVP_METHOD(hmacsha1)(JNIEnv* env, jobject, jstring key, jstring data) {
  return run<2>(env, "", {key, data}, [](const Args2& a) { return cmvp::HmacSha1(a[0], a[1]).value_or(""); });
}

// With no string arguments the array has size 0, which is why the lambda takes const auto&. The
// length is captured and handed on unchanged.
CMVP_METHOD(getSecureRandom)(JNIEnv* env, jobject, jint length) {
  return run<0>(env, "", {}, [length](const auto&) { return cmvp::getSecureRandom(length).value_or(""); });
}

// The two ints bypass the string array and are captured by value. They have the same type, so
// their order in the makeKey call matters.
CMVP_METHOD(makeKey)(JNIEnv* env, jobject, jstring password, jstring salt, jint iterations, jint keyLength) {
  return run<2>(env, "", {password, salt}, [iterations, keyLength](const Args2& a) {
    return cmvp::makeKey(a[0], a[1], iterations, keyLength).value_or("");
  });
}

#ifndef CMVPCRYPTO_REDUCED

// From here to the #endif the methods exist only in the full build; calling one against the
// reduced build raises UnsatisfiedLinkError in Java.
CMVP_METHOD(encDes)(JNIEnv* env, jobject, jstring key, jstring plaintext) {
  return run<2>(env, "", {key, plaintext}, [](const Args2& a) { return cmvp::DESEnc(a[0], a[1]).value_or(""); });
}

// The result still has to pass toJString: it is cut at a NUL, and bytes that are not modified
// UTF-8 give the same empty string as a failure.
CMVP_METHOD(decDes)(JNIEnv* env, jobject, jstring key, jstring ciphertext) {
  return run<2>(env, "", {key, ciphertext}, [](const Args2& a) { return cmvp::DESDec(a[0], a[1]).value_or(""); });
}

CMVP_METHOD(enc3Des)(JNIEnv* env, jobject, jstring key, jstring plaintext) {
  return run<2>(env, "", {key, plaintext}, [](const Args2& a) { return cmvp::DES3Enc(a[0], a[1]).value_or(""); });
}

CMVP_METHOD(dec3Des)(JNIEnv* env, jobject, jstring key, jstring ciphertext) {
  return run<2>(env, "", {key, ciphertext}, [](const Args2& a) { return cmvp::DES3Dec(a[0], a[1]).value_or(""); });
}

CMVP_METHOD(sha512)(JNIEnv* env, jobject, jstring data) {
  return run<1>(env, "", {data}, [](const Args1& a) { return cmvp::Sha512(a[0]).value_or(""); });
}

CMVP_METHOD(hmacsha256)(JNIEnv* env, jobject, jstring key, jstring data) {
  return run<2>(env, "", {key, data}, [](const Args2& a) { return cmvp::HmacSha256(a[0], a[1]).value_or(""); });
}

CMVP_METHOD(hmacsha512)(JNIEnv* env, jobject, jstring key, jstring data) {
  return run<2>(env, "", {key, data}, [](const Args2& a) { return cmvp::HmacSha512(a[0], a[1]).value_or(""); });
}

CMVP_METHOD(encRsa)(JNIEnv* env, jobject, jstring key, jstring plaintext) {
  return run<2>(env, "", {key, plaintext}, [](const Args2& a) { return cmvp::RSAEnc(a[0], a[1]).value_or(""); });
}

CMVP_METHOD(decRsa)(JNIEnv* env, jobject, jstring key, jstring ciphertext) {
  return run<2>(env, "", {key, ciphertext}, [](const Args2& a) { return cmvp::RSADec(a[0], a[1]).value_or(""); });
}

CMVP_METHOD(sign)(JNIEnv* env, jobject, jstring key, jstring data) {
  return run<2>(env, "", {key, data}, [](const Args2& a) { return cmvp::signRsaSha256(a[0], a[1]).value_or(""); });
}

// The answer is text, not a boolean. A null argument or an exception gives "false" too, so Java
// cannot tell those from a signature that does not match.
CMVP_METHOD(checkSign)(JNIEnv* env, jobject, jstring key, jstring data, jstring signature) {
  return run<3>(env, "false", {key, data, signature}, [](const Args3& a) {
    return std::string(cmvp::verifyRsaSha256Sign(a[0], a[1], a[2]) ? "true" : "false");
  });
}

#endif  // CMVPCRYPTO_REDUCED

}  // extern "C"
