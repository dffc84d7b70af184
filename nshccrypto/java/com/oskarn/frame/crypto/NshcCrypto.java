package com.oskarn.frame.crypto;

/**
 * Crypto primitives of libnshccrypto (the nSafer module). Call init() once
 * before anything else. Failures give the empty string ("NO" for checkSign).
 */
public final class NshcCrypto {
    static {
        System.loadLibrary("nshccrypto");
    }

    private NshcCrypto() {}

    public static native void init();
    public static native String encAes(String key, String iv, String data);
    public static native String decAes(String key, String iv, String data);
    /** SHA-256 of the string's own characters (not base64-decoded). */
    public static native String sha256(String data);
    public static native String sha512(String data);
    public static native String hmacsha1(String key, String data);
    public static native String getRandom(int size);
    /** data: base64 of the message followed by its RSA-SHA256 signature (as long as the key's modulus). */
    public static native String checkSign(String key, String data);
}
