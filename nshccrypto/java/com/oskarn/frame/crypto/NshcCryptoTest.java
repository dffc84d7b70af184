package com.oskarn.frame.crypto;

import static java.nio.charset.StandardCharsets.ISO_8859_1;
import static java.nio.charset.StandardCharsets.UTF_8;
import static com.oskarn.frame.crypto.TestReport.b64;
import static com.oskarn.frame.crypto.TestReport.hex;
import static com.oskarn.frame.crypto.TestReport.key;
import static com.oskarn.frame.crypto.TestReport.unb64;

import java.security.KeyPair;
import java.security.KeyPairGenerator;
import java.security.MessageDigest;
import java.security.Signature;
import java.util.Arrays;
import java.util.Base64;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.function.Supplier;
import javax.crypto.Cipher;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/** JVM tests of libnshccrypto over the nSafer stand-in; one group per run. */
public final class NshcCryptoTest {
    private static final TestReport T = new TestReport();

    public static void main(String[] args) throws Exception {
        Map<String, TestReport.Body> groups = Map.of(
                "methods", NshcCryptoTest::methods,
                "checksign", NshcCryptoTest::checkSign,
                "guards", NshcCryptoTest::guards,
                "uninitialised", NshcCryptoTest::uninitialised);
        String group = args.length > 0 ? args[0] : "";
        TestReport.Body body = groups.get(group);
        if (body == null) {
            System.out.println("unknown group " + group + "; one of " + groups.keySet());
            System.exit(2);
        }
        body.run();
        System.exit(T.finish());
    }

    static byte[] concat(byte[] a, byte[] b) {
        byte[] out = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, out, a.length, b.length);
        return out;
    }

    static byte[] digest(String alg, byte[] data) throws Exception {
        return MessageDigest.getInstance(alg).digest(data);
    }

    static void methods() {
        NshcCrypto.init();
        byte[] key = key("2b7e151628aed2a6abf7158809cf4f3c");
        byte[] iv = hex("000102030405060708090a0b0c0d0e0f");
        T.test("aes round trips agree with the JDK", () -> {
            for (int len : new int[] {0, 1, 16, 33, 1000}) {
                byte[] data = new byte[len];
                new java.util.Random(len).nextBytes(data);
                Cipher c = Cipher.getInstance("AES/CBC/PKCS5Padding");
                c.init(Cipher.ENCRYPT_MODE, new SecretKeySpec(key, "AES"), new IvParameterSpec(iv));
                String enc = NshcCrypto.encAes(b64(key), b64(iv), b64(data));
                T.equal("enc " + len, b64(c.doFinal(data)), enc);
                T.equal("dec " + len, b64(data), NshcCrypto.decAes(b64(key), b64(iv), enc));
            }
            byte[] key256 = new byte[32];
            String enc = NshcCrypto.encAes(b64(key256), b64(iv), b64("aes-256 by key length"));
            T.equal("256-bit key", b64("aes-256 by key length"), NshcCrypto.decAes(b64(key256), b64(iv), enc));
        });
        T.test("wrong key gives the empty string", () -> {
            String enc = NshcCrypto.encAes(b64(key), b64(iv), b64("secret text, two blocks long!!"));
            T.equal("wrong key", "", NshcCrypto.decAes(b64(new byte[16]), b64(iv), enc));
        });
        T.test("sha256 and sha512 hash the characters themselves", () -> {
            T.equal("sha256(abc)", b64(hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")),
                    NshcCrypto.sha256("abc"));
            T.equal("sha512(abc)", b64(hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                    + "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")), NshcCrypto.sha512("abc"));
            String text = b64("abc");
            T.equal("base64 text is hashed as text", b64(digest("SHA-256", text.getBytes(ISO_8859_1))),
                    NshcCrypto.sha256(text));
            T.check("differs from hashing the decoded bytes", !NshcCrypto.sha256(text).equals(NshcCrypto.sha256("abc")));
            T.equal("non-ASCII as modified UTF-8", b64(digest("SHA-256", "é".getBytes(UTF_8))), NshcCrypto.sha256("é"));
        });
        T.test("hmac-sha1 vector (RFC 2202)", () ->
                T.equal("jefe", b64(hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")),
                        NshcCrypto.hmacsha1(b64("Jefe"), b64("what do ya want for nothing?"))));
        T.test("getRandom", () -> {
            String r = NshcCrypto.getRandom(16);
            T.equal("16 bytes", 24, r.length());
            T.equal("decodes to 16", 16, unb64(r).length);
            T.check("fresh each call", !r.equals(NshcCrypto.getRandom(16)));
            T.equal("more than one DRBG request", 200000, unb64(NshcCrypto.getRandom(200000)).length);
        });
    }

    static KeyPair rsa(int bits) throws Exception {
        KeyPairGenerator g = KeyPairGenerator.getInstance("RSA");
        g.initialize(bits);
        return g.generateKeyPair();
    }

    static byte[] sign(KeyPair kp, byte[] message) throws Exception {
        Signature s = Signature.getInstance("SHA256withRSA");
        s.initSign(kp.getPrivate());
        s.update(message);
        return s.sign();
    }

    static void checkSign() {
        NshcCrypto.init();
        T.test("message followed by its signature verifies; any change does not", () -> {
            for (int bits : new int[] {1024, 2048}) {
                KeyPair kp = rsa(bits);
                String key = b64(kp.getPublic().getEncoded());
                byte[] msg = ("signed with " + bits + " bits").getBytes(ISO_8859_1);
                byte[] sig = sign(kp, msg);
                T.equal("signature is the modulus long", bits / 8, sig.length);
                T.equal("OK " + bits, "OK", NshcCrypto.checkSign(key, b64(concat(msg, sig))));
                T.equal("empty message " + bits, "OK", NshcCrypto.checkSign(key, b64(sign(kp, new byte[0]))));
                byte[] badMsg = concat(msg, sig);
                badMsg[0] ^= 1;
                T.equal("changed message " + bits, "NO", NshcCrypto.checkSign(key, b64(badMsg)));
                byte[] badSig = concat(msg, sig);
                badSig[badSig.length - 1] ^= 1;
                T.equal("changed signature " + bits, "NO", NshcCrypto.checkSign(key, b64(badSig)));
                T.equal("other key " + bits, "NO",
                        NshcCrypto.checkSign(b64(rsa(bits).getPublic().getEncoded()), b64(concat(msg, sig))));
                T.equal("shorter than a signature " + bits, "NO",
                        NshcCrypto.checkSign(key, b64(Arrays.copyOf(sig, sig.length - 1))));
            }
        });
        T.test("keys that cannot be read", () -> {
            KeyPair kp = rsa(1024);
            String value = b64(concat("m".getBytes(ISO_8859_1), sign(kp, "m".getBytes(ISO_8859_1))));
            T.equal("garbage", "NO", NshcCrypto.checkSign(b64("not a key at all"), value));
            T.equal("empty", "NO", NshcCrypto.checkSign("", value));
            T.equal("private key", "NO", NshcCrypto.checkSign(b64(kp.getPrivate().getEncoded()), value));
            KeyPairGenerator ec = KeyPairGenerator.getInstance("EC");
            ec.initialize(256);
            T.equal("ec key", "NO", NshcCrypto.checkSign(b64(ec.generateKeyPair().getPublic().getEncoded()), value));
        });
    }

    static void guards() {
        NshcCrypto.init();
        String k16 = b64(new byte[16]);
        T.test("null arguments", () -> {
            Map<String, Supplier<String>> calls = new LinkedHashMap<>();
            calls.put("encAes key", () -> NshcCrypto.encAes(null, k16, ""));
            calls.put("encAes iv", () -> NshcCrypto.encAes(k16, null, ""));
            calls.put("encAes data", () -> NshcCrypto.encAes(k16, k16, null));
            calls.put("decAes", () -> NshcCrypto.decAes(k16, k16, null));
            calls.put("sha256", () -> NshcCrypto.sha256(null));
            calls.put("sha512", () -> NshcCrypto.sha512(null));
            calls.put("hmacsha1 key", () -> NshcCrypto.hmacsha1(null, ""));
            calls.put("hmacsha1 data", () -> NshcCrypto.hmacsha1("", null));
            for (var c : calls.entrySet()) {
                T.equal(c.getKey(), "", c.getValue().get());
            }
            T.equal("checkSign key", "NO", NshcCrypto.checkSign(null, ""));
            T.equal("checkSign data", "NO", NshcCrypto.checkSign(k16, null));
        });
        T.test("ivs shorter than 16 bytes and bad keys", () -> {
            String iv15 = b64(new byte[15]);
            T.equal("encAes iv 15", "", NshcCrypto.encAes(k16, iv15, b64("data")));
            T.equal("decAes iv 15", "", NshcCrypto.decAes(k16, iv15, NshcCrypto.encAes(k16, k16, b64("data"))));
            T.equal("encAes empty iv", "", NshcCrypto.encAes(k16, "", b64("data")));
            T.equal("aes key of 15", "", NshcCrypto.encAes(b64(new byte[15]), k16, b64("data")));
            T.equal("aes key of 0", "", NshcCrypto.encAes("", k16, b64("data")));
        });
        T.test("non-positive random sizes", () -> {
            for (int n : new int[] {0, -1, Integer.MIN_VALUE}) {
                T.equal("getRandom " + n, "", NshcCrypto.getRandom(n));
            }
        });
        T.test("the JVM is still here", () -> T.equal("sha256", 44, NshcCrypto.sha256("still here").length()));
    }

    /** Before init the module refuses every operation; nothing crashes. */
    static void uninitialised() {
        T.test("calls before init give the empty result", () -> {
            T.equal("sha256", "", NshcCrypto.sha256("abc"));
            T.equal("encAes", "", NshcCrypto.encAes(b64(new byte[16]), b64(new byte[16]), ""));
            T.equal("getRandom", "", NshcCrypto.getRandom(16));
            T.equal("checkSign", "NO", NshcCrypto.checkSign(b64(rsa(1024).getPublic().getEncoded()), b64(new byte[128])));
        });
        T.test("init makes them work, and a second init changes nothing", () -> {
            NshcCrypto.init();
            NshcCrypto.init();
            T.equal("sha256", 44, NshcCrypto.sha256("abc").length());
        });
    }
}
