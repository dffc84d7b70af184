package com.oskarn.frame.crypto;

/**
 * Crypto primitives of libcmvpcrypto (OpenSSL). Binary values travel as
 * base64 text; failures give the empty string ("false" for checkSign).
 */
public final class CmvpCrypto {
    static {
        System.loadLibrary("cmvpcrypto");
    }

    private CmvpCrypto() {}

    public static native String encAes(String key, String iv, String data);
    public static native String decAes(String key, String iv, String data);
    public static native String encDes(String key, String plaintext);
    public static native String decDes(String key, String ciphertext);
    public static native String enc3Des(String key, String plaintext);
    public static native String dec3Des(String key, String ciphertext);
    public static native String sha256(String data);
    public static native String sha256File(String path);
    public static native String sha512(String data);
    public static native String hmacsha1(String key, String data);
    public static native String hmacsha256(String key, String data);
    public static native String hmacsha512(String key, String data);
    public static native String encRsa(String publicKeyPem, String plaintext);
    public static native String decRsa(String privateKeyPem, String ciphertext);
    public static native String sign(String privateKeyPem, String data);
    public static native String checkSign(String publicKeyPem, String data, String signature);
    public static native String getSecureRandom(int length);
    public static native String makeKey(String password, String salt, int iterations, int keyLength);
}
