// JNI entry points of com.oskarn.frame.crypto.NshcCrypto over the nSafer
// wrapper. The object/class argument is unused (static or instance methods
// both work). Failures give the empty string ("NO" for checkSign) and never
// raise a Java exception; the module's failure lines go to standard output.
#include <jni.h>

#include "cmvpcrypto/jnistr.h"
#include "nshccrypto/nSafer.h"

namespace {

using jnistr::run;
using Args1 = std::array<std::string, 1>;
using Args2 = std::array<std::string, 2>;
using Args3 = std::array<std::string, 3>;

// Runs one wrapper operation that writes its result into a string.
template <class Op>
std::string result(Op op) {
  std::string out;
  op(nshc::nSafer(), out);
  return out;
}

}  // namespace

#define NSHC_METHOD(type, name) JNIEXPORT type JNICALL Java_com_oskarn_frame_crypto_NshcCrypto_##name

extern "C" {

NSHC_METHOD(void, init)(JNIEnv*, jobject) {
  nshc::nSafer().init();  // the Java method has no result
}

NSHC_METHOD(jstring, encAes)(JNIEnv* env, jobject, jstring key, jstring iv, jstring data) {
  return run<3>(env, "", {key, iv, data}, [](const Args3& a) {
    return result([&](nshc::nSafer w, std::string& out) { w.NSaferAESEnc(a[0], a[1], a[2], out); });
  });
}

NSHC_METHOD(jstring, decAes)(JNIEnv* env, jobject, jstring key, jstring iv, jstring data) {
  return run<3>(env, "", {key, iv, data}, [](const Args3& a) {
    return result([&](nshc::nSafer w, std::string& out) { w.NSaferAESDec(a[0], a[1], a[2], out); });
  });
}

NSHC_METHOD(jstring, sha256)(JNIEnv* env, jobject, jstring data) {
  return run<1>(env, "", {data}, [](const Args1& a) {
    return result([&](nshc::nSafer w, std::string& out) { w.NSaferSha256(a[0], out); });
  });
}

NSHC_METHOD(jstring, sha512)(JNIEnv* env, jobject, jstring data) {
  return run<1>(env, "", {data}, [](const Args1& a) {
    return result([&](nshc::nSafer w, std::string& out) { w.NSaferSha512(a[0], out); });
  });
}

NSHC_METHOD(jstring, hmacsha1)(JNIEnv* env, jobject, jstring key, jstring data) {
  return run<2>(env, "", {key, data}, [](const Args2& a) {
    return result([&](nshc::nSafer w, std::string& out) { w.NSaferHmacSha1(a[0], a[1], out); });
  });
}

NSHC_METHOD(jstring, getRandom)(JNIEnv* env, jobject, jint size) {
  return run<0>(env, "", {}, [size](const auto&) {
    return result([&](nshc::nSafer w, std::string& out) { w.NSaferRnadom(size, out); });
  });
}

NSHC_METHOD(jstring, checkSign)(JNIEnv* env, jobject, jstring key, jstring data) {
  return run<2>(env, "NO", {key, data}, [](const Args2& a) {
    return result([&](nshc::nSafer w, std::string& out) { w.NSaferValid(a[0], a[1], out); });
  });
}

}  // extern "C"
