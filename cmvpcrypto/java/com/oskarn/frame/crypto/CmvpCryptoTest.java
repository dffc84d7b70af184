package com.oskarn.frame.crypto;

import static java.nio.charset.StandardCharsets.ISO_8859_1;
import static java.nio.charset.StandardCharsets.UTF_8;
import static com.oskarn.frame.crypto.TestReport.b64;
import static com.oskarn.frame.crypto.TestReport.hex;
import static com.oskarn.frame.crypto.TestReport.key;
import static com.oskarn.frame.crypto.TestReport.privateKey;
import static com.oskarn.frame.crypto.TestReport.unb64;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.KeyFactory;
import java.security.MessageDigest;
import java.security.PublicKey;
import java.security.spec.X509EncodedKeySpec;
import java.util.ArrayList;
import java.util.Base64;
import java.util.Comparator;
import java.util.List;
import java.util.Map;
import java.util.function.Supplier;
import java.util.stream.Stream;
import javax.crypto.Cipher;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/**
 * JVM tests of libcmvpcrypto. One group per run (the first argument), each
 * in its own JVM; the openssl command (system property "openssl") makes the
 * RSA keys and cross-checks signatures and ciphertexts.
 */
public final class CmvpCryptoTest {
    private static final TestReport T = new TestReport();

    public static void main(String[] args) throws Exception {
        Map<String, TestReport.Body> groups = Map.of(
                "kat", CmvpCryptoTest::knownAnswers,
                "aes", CmvpCryptoTest::aes,
                "des", CmvpCryptoTest::des,
                "digest", CmvpCryptoTest::digests,
                "rsa", CmvpCryptoTest::rsa,
                "random", CmvpCryptoTest::randomAndKeys,
                "guards", CmvpCryptoTest::guards,
                "reduced", CmvpCryptoTest::reduced);
        String group = args.length > 0 ? args[0] : "";
        TestReport.Body body = groups.get(group);
        if (body == null) {
            System.out.println("unknown group " + group + "; one of " + groups.keySet());
            System.exit(2);
        }
        try {
            body.run();
        } finally {
            deleteTree(tmp);
        }
        System.exit(T.finish());
    }

    // ---- helpers ------------------------------------------------------------

    static byte[] repeat(int value, int n) {
        byte[] b = new byte[n];
        java.util.Arrays.fill(b, (byte) value);
        return b;
    }

    static byte[] concat(byte[] a, byte[] b) {
        byte[] out = java.util.Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, out, a.length, b.length);
        return out;
    }

    /** The JDK's own implementation, as an independent oracle. */
    static byte[] jce(String transformation, int mode, byte[] key, byte[] iv, byte[] data) throws Exception {
        String alg = transformation.substring(0, transformation.indexOf('/'));
        Cipher c = Cipher.getInstance(transformation);
        SecretKeySpec k = new SecretKeySpec(key, alg);
        if (iv == null) {
            c.init(mode, k);
        } else {
            c.init(mode, k, new IvParameterSpec(iv));
        }
        return c.doFinal(data);
    }

    static byte[] sha256(byte[] data) throws Exception {
        return MessageDigest.getInstance("SHA-256").digest(data);
    }

    /** The bytes the library sees for a Java string (modified UTF-8). */
    static byte[] modifiedUtf8(String s) throws Exception {
        java.io.ByteArrayOutputStream bytes = new java.io.ByteArrayOutputStream();
        new java.io.DataOutputStream(bytes).writeUTF(s);
        byte[] all = bytes.toByteArray();
        return java.util.Arrays.copyOfRange(all, 2, all.length);
    }

    static Path tmp;

    static Path tmpDir() throws Exception {
        if (tmp == null) {
            tmp = Files.createTempDirectory("cmvpcrypto-test");
        }
        return tmp;
    }

    static void deleteTree(Path root) throws Exception {
        if (root == null) {
            return;
        }
        try (Stream<Path> paths = Files.walk(root)) {
            paths.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
        }
    }

    /** Runs the openssl command in the temp dir; fails the run on a non-zero exit. */
    static String openssl(byte[] stdin, String... args) throws Exception {
        List<String> cmd = new ArrayList<>();
        cmd.add(System.getProperty("openssl", "openssl"));
        cmd.addAll(List.of(args));
        Process p = new ProcessBuilder(cmd).directory(tmpDir().toFile()).redirectErrorStream(true).start();
        if (stdin != null) {
            p.getOutputStream().write(stdin);
        }
        p.getOutputStream().close();
        String out = new String(p.getInputStream().readAllBytes(), ISO_8859_1);
        if (p.waitFor() != 0) {
            throw new IllegalStateException("openssl " + String.join(" ", args) + " failed: " + out);
        }
        return out;
    }

    static String read(String name) throws Exception {
        return Files.readString(tmpDir().resolve(name), ISO_8859_1);
    }

    static void write(String name, byte[] data) throws Exception {
        Files.write(tmpDir().resolve(name), data);
    }

    // ---- groups -------------------------------------------------------------

    static void knownAnswers() {
        T.test("sha-256 and sha-512 of abc and of nothing", () -> {
            T.equal("sha256(abc)", b64(hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")),
                    CmvpCrypto.sha256(b64("abc")));
            T.equal("sha512(abc)", b64(hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                    + "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f")), CmvpCrypto.sha512(b64("abc")));
            T.equal("sha256()", b64(hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")),
                    CmvpCrypto.sha256(""));
        });

        T.test("hmac test vectors (RFC 2202, RFC 4231)", () -> {
            // key, data, HMAC-SHA1, HMAC-SHA256, HMAC-SHA512 (null where the RFCs give none)
            Object[][] cases = {
                {repeat(0x0b, 20), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
                    "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
                    "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
                        + "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
                {"Jefe".getBytes(ISO_8859_1), "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
                    "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
                    "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
                        + "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
                {repeat(0xaa, 80), "Test Using Larger Than Block-Size Key - Hash Key First",
                    "aa4ae5e15272d00e95705637ce8a3b55ed402112", null, null},
                {repeat(0xaa, 131), "Test Using Larger Than Block-Size Key - Hash Key First", null,
                    "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
                    "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
                        + "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
            };
            for (Object[] c : cases) {
                String key = b64((byte[]) c[0]);
                String data = b64((String) c[1]);
                if (c[2] != null) {
                    T.equal("hmacsha1 " + c[1], b64(hex((String) c[2])), CmvpCrypto.hmacsha1(key, data));
                }
                if (c[3] != null) {
                    T.equal("hmacsha256 " + c[1], b64(hex((String) c[3])), CmvpCrypto.hmacsha256(key, data));
                }
                if (c[4] != null) {
                    T.equal("hmacsha512 " + c[1], b64(hex((String) c[4])), CmvpCrypto.hmacsha512(key, data));
                }
            }
            T.equal("hmac sizes", List.of(28, 44, 88), List.of(CmvpCrypto.hmacsha1("", "").length(),
                    CmvpCrypto.hmacsha256("", "").length(), CmvpCrypto.hmacsha512("", "").length()));
        });

        T.test("aes-128-cbc vector (SP 800-38A F.2.1)", () -> {
            byte[] key = key("2b7e151628aed2a6abf7158809cf4f3c");
            byte[] iv = hex("000102030405060708090a0b0c0d0e0f");
            byte[] pt = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                    + "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
            byte[] ct = hex("7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
                    + "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7");
            byte[] got = unb64(CmvpCrypto.encAes(b64(key), b64(iv), b64(pt)));
            T.equal("blocks", ct, java.util.Arrays.copyOf(got, 64));
            T.equal("whole output as the JDK pads it", jce("AES/CBC/PKCS5Padding", Cipher.ENCRYPT_MODE, key, iv, pt), got);
            T.equal("decrypt", b64(pt), CmvpCrypto.decAes(b64(key), b64(iv), b64(got)));
        });

        T.test("des and triple-des vectors (FIPS 81, SP 800-67)", () -> {
            String des = CmvpCrypto.encDes(b64(hex("0123456789abcdef")), "Now is the time for all ");
            T.equal("des blocks", hex("3fa40e8a984d48156a271787ab8883f9893d51ec4b563b53"),
                    java.util.Arrays.copyOf(unb64(des), 24));
            T.equal("des padding block", 32, unb64(des).length);
            String key3 = b64(key("0123456789abcdef23456789abcdef01456789abcdef0123"));
            String des3 = CmvpCrypto.enc3Des(key3, "The qufck brown fox jump");
            T.equal("3des blocks", hex("a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"),
                    java.util.Arrays.copyOf(unb64(des3), 24));
            T.equal("3des decrypt", "The qufck brown fox jump", CmvpCrypto.dec3Des(key3, des3));
        });

        T.test("pbkdf2-hmac-sha256 vectors", () -> {
            Object[][] cases = {
                {"passwd", "salt", 1, 64, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                    + "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
                {"password", "salt", 1, 32, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
                {"password", "salt", 2, 32, "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
                {"password", "salt", 4096, 32, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
            };
            for (Object[] c : cases) {
                T.equal("makeKey " + c[0] + "/" + c[2], b64(hex((String) c[4])),
                        CmvpCrypto.makeKey(b64((String) c[0]), b64((String) c[1]), (Integer) c[2], (Integer) c[3]));
            }
        });
    }

    static void aes() {
        byte[] key = key("000102030405060708090a0b0c0d0e0f");
        byte[] iv = hex("f0e0d0c0b0a090807060504030201000");
        T.test("round trips agree with the JDK", () -> {
            for (int len : new int[] {0, 1, 15, 16, 17, 31, 100, 4099}) {
                byte[] data = new byte[len];
                new java.util.Random(len).nextBytes(data);
                String enc = CmvpCrypto.encAes(b64(key), b64(iv), b64(data));
                T.equal("enc " + len, b64(jce("AES/CBC/PKCS5Padding", Cipher.ENCRYPT_MODE, key, iv, data)), enc);
                T.equal("dec " + len, b64(data), CmvpCrypto.decAes(b64(key), b64(iv), enc));
            }
        });
        T.test("empty data is one block of padding", () ->
                T.equal("length", 24, CmvpCrypto.encAes(b64(key), b64(iv), "").length()));
        T.test("wrong key or damaged ciphertext gives the empty string", () -> {
            String enc = CmvpCrypto.encAes(b64(key), b64(iv), b64("attack at dawn, bring snacks"));
            T.equal("wrong key", "", CmvpCrypto.decAes(b64(repeat(7, 16)), b64(iv), enc));
            byte[] cut = java.util.Arrays.copyOf(unb64(enc), 20);
            T.equal("not whole blocks", "", CmvpCrypto.decAes(b64(key), b64(iv), b64(cut)));
        });
        T.test("longer key and iv work with their first 16 bytes", () -> {
            String data = b64("sixteen byte key");
            String plain = CmvpCrypto.encAes(b64(key), b64(iv), data);
            T.equal("key of 32", plain, CmvpCrypto.encAes(b64(concat(key, repeat(1, 16))), b64(iv), data));
            T.equal("iv of 20", plain, CmvpCrypto.encAes(b64(key), b64(concat(iv, repeat(2, 4))), data));
        });
    }

    static void des() {
        byte[] key = key("133457799bbcdff1");
        byte[] key3 = key("0123456789abcdeffedcba987654321089abcdef01234567");
        T.test("8 bytes give two blocks, the second all padding", () -> {
            String ct = CmvpCrypto.encDes(b64(key), "ABCDEFGH");
            T.equal("length", 24, ct.length());
            byte[] pad = jce("DES/ECB/NoPadding", Cipher.DECRYPT_MODE, key, null, java.util.Arrays.copyOfRange(unb64(ct), 8, 16));
            T.equal("padding block", repeat(8, 8), pad);
        });
        T.test("round trips agree with the JDK", () -> {
            for (String text : new String[] {"", "a", "1234567", "12345678", "Now is the time for all good men"}) {
                byte[] bytes = text.getBytes(ISO_8859_1);
                String des = CmvpCrypto.encDes(b64(key), text);
                T.equal("des " + text, b64(jce("DES/ECB/PKCS5Padding", Cipher.ENCRYPT_MODE, key, null, bytes)), des);
                T.equal("des back " + text, text, CmvpCrypto.decDes(b64(key), des));
                String des3 = CmvpCrypto.enc3Des(b64(key3), text);
                T.equal("3des " + text, b64(jce("DESede/ECB/PKCS5Padding", Cipher.ENCRYPT_MODE, key3, null, bytes)), des3);
                T.equal("3des back " + text, text, CmvpCrypto.dec3Des(b64(key3), des3));
            }
        });
        T.test("triple des with one key thrice is single des", () ->
                T.equal("same", CmvpCrypto.encDes(b64(key), "same key"),
                        CmvpCrypto.enc3Des(b64(concat(concat(key, key), key)), "same key")));
        T.test("decDes stops at the first NUL byte", () -> {
            byte[] withNul = "ab\0cd".getBytes(ISO_8859_1);
            String ct = b64(jce("DES/ECB/PKCS5Padding", Cipher.ENCRYPT_MODE, key, null, withNul));
            T.equal("des", "ab", CmvpCrypto.decDes(b64(key), ct));
            String ct3 = b64(jce("DESede/ECB/PKCS5Padding", Cipher.ENCRYPT_MODE, key3, null, withNul));
            T.equal("3des", "ab", CmvpCrypto.dec3Des(b64(key3), ct3));
        });
        T.test("text beyond ASCII comes back as it went in", () -> {
            for (String text : new String[] {"héllo wörld", "한국어 텍스트", "emoji \uD83D\uDE00 pair", "nul \0 inside"}) {
                T.equal("des " + text, text, CmvpCrypto.decDes(b64(key), CmvpCrypto.encDes(b64(key), text)));
                T.equal("bytes are modified UTF-8 " + text, b64(jce("DES/ECB/PKCS5Padding", Cipher.ENCRYPT_MODE, key,
                        null, modifiedUtf8(text))), CmvpCrypto.encDes(b64(key), text));
            }
        });
    }

    static void digests() {
        T.test("sha256 hashes only what decodes before a line break or '='", () -> {
            String abc = CmvpCrypto.sha256(b64("abc"));
            T.equal("line break", abc, CmvpCrypto.sha256(b64("abc") + "\n" + b64("more")));
            T.equal("space", abc, CmvpCrypto.sha256(b64("abc") + " " + b64("more")));
            T.equal("padding ends it", CmvpCrypto.sha256(b64("ab")), CmvpCrypto.sha256(b64("ab") + b64("cd")));
        });
        T.test("result lengths", () -> {
            T.equal("sha256", 44, CmvpCrypto.sha256(b64("x")).length());
            T.equal("sha512", 88, CmvpCrypto.sha512(b64("x")).length());
        });
        T.test("sha256File hashes the whole file, across chunks", () -> {
            for (int len : new int[] {0, 5, 32768, 100000}) {
                byte[] data = new byte[len];
                new java.util.Random(len).nextBytes(data);
                write("f" + len, data);
                String path = tmpDir().resolve("f" + len).toString();
                T.equal("file " + len, b64(sha256(data)), CmvpCrypto.sha256File(path));
            }
        });
    }

    static String pubPem;
    static String privPkcs8;
    static String privPkcs1;

    static void makeRsaKeys() throws Exception {
        openssl(null, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "priv.pem");
        openssl(null, "pkey", "-in", "priv.pem", "-pubout", "-out", "pub.pem");
        openssl(null, "rsa", "-in", "priv.pem", "-traditional", "-out", "priv1.pem");
        pubPem = read("pub.pem");
        privPkcs8 = privateKey(read("priv.pem"));
        privPkcs1 = privateKey(read("priv1.pem"));
    }

    static PublicKey jcePublicKey() throws Exception {
        String body = pubPem.replaceAll("-----[A-Z ]+-----", "").replaceAll("\\s", "");
        return KeyFactory.getInstance("RSA").generatePublic(new X509EncodedKeySpec(unb64(body)));
    }

    static void rsa() throws Exception {
        makeRsaKeys();
        T.test("key forms", () -> {
            T.check("pkcs8 form", privPkcs8.startsWith("-----BEGIN PRIVATE KEY-----"));
            T.check("pkcs1 form", privPkcs1.startsWith("-----BEGIN RSA PRIVATE KEY-----"));
        });
        T.test("encRsa and decRsa round trip with either private key form", () -> {
            for (String text : new String[] {"hello", "", "x".repeat(245)}) {
                String ct = CmvpCrypto.encRsa(pubPem, text);
                T.equal("length " + text.length(), 344, ct.length());
                T.equal("pkcs8 " + text.length(), text, CmvpCrypto.decRsa(privPkcs8, ct));
                T.equal("pkcs1 " + text.length(), text, CmvpCrypto.decRsa(privPkcs1, ct));
            }
        });
        T.test("encRsa output decrypts with openssl pkeyutl", () -> {
            write("rsa.bin", unb64(CmvpCrypto.encRsa(pubPem, "for openssl")));
            T.equal("plaintext", "for openssl", openssl(null, "pkeyutl", "-decrypt", "-inkey", "priv.pem",
                    "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", "rsa.bin"));
        });
        T.test("decRsa stops at NUL; bytes that are not modified UTF-8 give the empty string", () -> {
            Cipher c = Cipher.getInstance("RSA/ECB/PKCS1Padding");
            c.init(Cipher.ENCRYPT_MODE, jcePublicKey());
            T.equal("nul", "ab", CmvpCrypto.decRsa(privPkcs8, b64(c.doFinal("ab\0cd".getBytes(ISO_8859_1)))));
            c.init(Cipher.ENCRYPT_MODE, jcePublicKey());
            T.equal("invalid", "", CmvpCrypto.decRsa(privPkcs8, b64(c.doFinal(new byte[] {'o', 'k', (byte) 0xff}))));
            c.init(Cipher.ENCRYPT_MODE, jcePublicKey());
            T.equal("latin-1 byte", "", CmvpCrypto.decRsa(privPkcs8, b64(c.doFinal(new byte[] {'o', 'k', (byte) 0xe9}))));
        });
        T.test("sign and checkSign round trip; any change gives false", () -> {
            String data = "message to sign";
            String sig = CmvpCrypto.sign(privPkcs8, data);
            T.equal("signature length", 344, sig.length());
            T.equal("pkcs1 key signs the same", sig, CmvpCrypto.sign(privPkcs1, data));
            T.equal("verifies", "true", CmvpCrypto.checkSign(pubPem, data, sig));
            T.equal("other data", "false", CmvpCrypto.checkSign(pubPem, data + ".", sig));
            byte[] bad = unb64(sig);
            bad[10] ^= 1;
            T.equal("other signature", "false", CmvpCrypto.checkSign(pubPem, data, b64(bad)));
            T.equal("empty signature", "false", CmvpCrypto.checkSign(pubPem, data, ""));
        });
        T.test("signatures cross-check with openssl dgst", () -> {
            String data = "signed on both sides";
            write("data.txt", data.getBytes(ISO_8859_1));
            write("ours.sig", unb64(CmvpCrypto.sign(privPkcs8, data)));
            T.check("openssl verifies ours", openssl(null, "dgst", "-sha256", "-verify", "pub.pem", "-signature",
                    "ours.sig", "data.txt").contains("Verified OK"));
            openssl(null, "dgst", "-sha256", "-sign", "priv.pem", "-out", "theirs.sig", "data.txt");
            String theirs = b64(Files.readAllBytes(tmpDir().resolve("theirs.sig")));
            T.equal("checkSign verifies openssl's", "true", CmvpCrypto.checkSign(pubPem, data, theirs));
        });
    }

    static void randomAndKeys() {
        T.test("getSecureRandom(16)", () -> {
            String a = CmvpCrypto.getSecureRandom(16);
            T.equal("length", 24, a.length());
            T.check("ends in ==", a.endsWith("=="));
            T.check("fresh bytes each call", !a.equals(CmvpCrypto.getSecureRandom(16)));
            T.equal("1 byte", 1, unb64(CmvpCrypto.getSecureRandom(1)).length);
            T.equal("1000 bytes", 1000, unb64(CmvpCrypto.getSecureRandom(1000)).length);
        });
        T.test("makeKey lengths", () -> {
            T.equal("32", 44, CmvpCrypto.makeKey(b64("pw"), b64("salt"), 1000, 32).length());
            T.equal("16", 16, unb64(CmvpCrypto.makeKey(b64("pw"), b64("salt"), 10, 16)).length);
            T.equal("empty password and salt", 44, CmvpCrypto.makeKey("", "", 1, 32).length());
        });
    }

    /** Inputs the primitives cannot take: every one gives the empty result and the JVM carries on. */
    static void guards() throws Exception {
        makeRsaKeys();
        String k16 = b64(repeat(1, 16));
        String k8 = b64(repeat(1, 8));
        String k24 = b64(key("0123456789abcdeffedcba987654321089abcdef01234567"));
        String sig = CmvpCrypto.sign(privPkcs8, "data");

        T.test("null arguments", () -> {
            Map<String, Supplier<String>> calls = new java.util.LinkedHashMap<>();
            calls.put("encAes key", () -> CmvpCrypto.encAes(null, k16, ""));
            calls.put("encAes iv", () -> CmvpCrypto.encAes(k16, null, ""));
            calls.put("encAes data", () -> CmvpCrypto.encAes(k16, k16, null));
            calls.put("decAes", () -> CmvpCrypto.decAes(k16, k16, null));
            calls.put("encDes key", () -> CmvpCrypto.encDes(null, "x"));
            calls.put("encDes text", () -> CmvpCrypto.encDes(k8, null));
            calls.put("decDes", () -> CmvpCrypto.decDes(k8, null));
            calls.put("enc3Des", () -> CmvpCrypto.enc3Des(null, "x"));
            calls.put("dec3Des", () -> CmvpCrypto.dec3Des(k24, null));
            calls.put("sha256", () -> CmvpCrypto.sha256(null));
            calls.put("sha256File", () -> CmvpCrypto.sha256File(null));
            calls.put("sha512", () -> CmvpCrypto.sha512(null));
            calls.put("hmacsha1", () -> CmvpCrypto.hmacsha1(null, ""));
            calls.put("hmacsha256", () -> CmvpCrypto.hmacsha256("", null));
            calls.put("hmacsha512", () -> CmvpCrypto.hmacsha512(null, null));
            calls.put("encRsa key", () -> CmvpCrypto.encRsa(null, "x"));
            calls.put("encRsa text", () -> CmvpCrypto.encRsa(pubPem, null));
            calls.put("decRsa", () -> CmvpCrypto.decRsa(privPkcs8, null));
            calls.put("sign", () -> CmvpCrypto.sign(null, "data"));
            calls.put("makeKey", () -> CmvpCrypto.makeKey(null, "", 1, 32));
            for (var c : calls.entrySet()) {
                T.equal(c.getKey(), "", c.getValue().get());
            }
            T.equal("checkSign key", "false", CmvpCrypto.checkSign(null, "data", sig));
            T.equal("checkSign data", "false", CmvpCrypto.checkSign(pubPem, null, sig));
            T.equal("checkSign signature", "false", CmvpCrypto.checkSign(pubPem, "data", null));
        });

        T.test("keys and ivs shorter than the cipher needs", () -> {
            String k15 = b64(repeat(1, 15));
            T.equal("aes key 15", "", CmvpCrypto.encAes(k15, k16, b64("data")));
            T.equal("aes iv 15", "", CmvpCrypto.encAes(k16, k15, b64("data")));
            T.equal("aes dec key 15", "", CmvpCrypto.decAes(k15, k16, CmvpCrypto.encAes(k16, k16, b64("data"))));
            T.equal("aes empty key", "", CmvpCrypto.encAes("", "", ""));
            T.equal("des key 7", "", CmvpCrypto.encDes(b64(repeat(1, 7)), "data"));
            T.equal("des dec key 7", "", CmvpCrypto.decDes(b64(repeat(1, 7)), CmvpCrypto.encDes(k8, "data")));
            T.equal("3des key 23", "", CmvpCrypto.enc3Des(b64(repeat(1, 23)), "data"));
            T.equal("3des dec key 16", "", CmvpCrypto.dec3Des(b64(repeat(1, 16)), CmvpCrypto.enc3Des(k24, "data")));
        });

        T.test("des ciphertext that is empty, not whole blocks or badly padded", () -> {
            byte[] key = repeat(1, 8);
            byte[] twoBlocks = unb64(CmvpCrypto.encDes(k8, "twelve bytes"));
            T.equal("empty", "", CmvpCrypto.decDes(k8, ""));
            T.equal("7 bytes", "", CmvpCrypto.decDes(k8, b64(java.util.Arrays.copyOf(twoBlocks, 7))));
            T.equal("12 bytes", "", CmvpCrypto.decDes(k8, b64(java.util.Arrays.copyOf(twoBlocks, 12))));
            T.equal("3des 12 bytes", "", CmvpCrypto.dec3Des(k24, b64(java.util.Arrays.copyOf(twoBlocks, 12))));
            for (int pad : new int[] {0, 9, 200}) {
                byte[] block = "abcdefg?".getBytes(ISO_8859_1);
                block[7] = (byte) pad;
                String ct = b64(jce("DES/ECB/NoPadding", Cipher.ENCRYPT_MODE, key, null, block));
                T.equal("pad count " + pad, "", CmvpCrypto.decDes(k8, ct));
            }
            byte[] k3 = unb64(k24);
            byte[] block = "abcdefg\0".getBytes(ISO_8859_1);
            T.equal("3des pad count 0", "", CmvpCrypto.dec3Des(k24,
                    b64(jce("DESede/ECB/NoPadding", Cipher.ENCRYPT_MODE, k3, null, block))));
        });

        T.test("rsa plaintext too long for the key", () -> {
            T.equal("246 bytes", "", CmvpCrypto.encRsa(pubPem, "x".repeat(246)));
            T.check("245 bytes fit", !CmvpCrypto.encRsa(pubPem, "x".repeat(245)).isEmpty());
        });

        T.test("keys that cannot be read", () -> {
            openssl(null, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                    "-aes-128-cbc", "-pass", "pass:secret", "-out", "enc.pem");
            openssl(null, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", "ec.pem");
            openssl(null, "pkey", "-in", "ec.pem", "-pubout", "-out", "ecpub.pem");
            String ct = CmvpCrypto.encRsa(pubPem, "x");
            Map<String, String> bad = Map.of("garbage", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n",
                    "empty", "", "encrypted private key", read("enc.pem"), "ec key", read("ec.pem"),
                    "ec public key", read("ecpub.pem"));
            for (var b : bad.entrySet()) {
                T.equal("encRsa " + b.getKey(), "", CmvpCrypto.encRsa(b.getValue(), "x"));
                T.equal("decRsa " + b.getKey(), "", CmvpCrypto.decRsa(b.getValue(), ct));
                T.equal("sign " + b.getKey(), "", CmvpCrypto.sign(b.getValue(), "x"));
                T.equal("checkSign " + b.getKey(), "false", CmvpCrypto.checkSign(b.getValue(), "data", sig));
            }
            T.equal("private key where a public one belongs", "", CmvpCrypto.encRsa(privPkcs8, "x"));
            T.equal("public key where a private one belongs", "", CmvpCrypto.decRsa(pubPem, ct));
            T.equal("sign with a public key", "", CmvpCrypto.sign(pubPem, "x"));
            T.equal("decRsa of damaged ciphertext", "", CmvpCrypto.decRsa(privPkcs8, b64("short")));
        });

        T.test("files that cannot be read", () -> {
            T.equal("missing", "", CmvpCrypto.sha256File(tmpDir().resolve("no-such-file").toString()));
            T.equal("directory", "", CmvpCrypto.sha256File(tmpDir().toString()));
            T.equal("empty path", "", CmvpCrypto.sha256File(""));
        });

        T.test("non-positive lengths", () -> {
            for (int n : new int[] {0, -1, Integer.MIN_VALUE}) {
                T.equal("random " + n, "", CmvpCrypto.getSecureRandom(n));
                T.equal("key length " + n, "", CmvpCrypto.makeKey(b64("pw"), b64("salt"), 1, n));
                T.equal("iterations " + n, "", CmvpCrypto.makeKey(b64("pw"), b64("salt"), n, 32));
            }
        });

        T.test("results that are not valid modified UTF-8", () -> {
            byte[] key = repeat(1, 8);
            byte[][] texts = {
                {'o', 'k', (byte) 0xff},                      // never valid
                {'o', 'k', (byte) 0xe9, 'x'},                 // Latin-1, not UTF-8
                {'o', 'k', (byte) 0xf0, (byte) 0x9f, (byte) 0x98, (byte) 0x80},  // standard UTF-8 4-byte form
                {'o', 'k', (byte) 0xc1, (byte) 0x81},         // overlong
                {'o', 'k', (byte) 0xe2, (byte) 0x82},         // cut short
            };
            for (byte[] t : texts) {
                String ct = b64(jce("DES/ECB/PKCS5Padding", Cipher.ENCRYPT_MODE, key, null, t));
                T.equal("des " + java.util.Arrays.toString(t), "", CmvpCrypto.decDes(k8, ct));
            }
            T.equal("valid multi-byte text passes", "é€",
                    CmvpCrypto.decDes(k8, b64(jce("DES/ECB/PKCS5Padding", Cipher.ENCRYPT_MODE, key, null,
                            "é€".getBytes(UTF_8)))));
        });

        T.test("the JVM is still here", () -> T.equal("sha256 after all that",
                b64(sha256("abc".getBytes(ISO_8859_1))), CmvpCrypto.sha256(b64("abc"))));
    }

    /** The reduced method set of the OpenSSL 1.1 build. */
    static void reduced() {
        byte[] key = hex("000102030405060708090a0b0c0d0e0f");
        byte[] iv = repeat(9, 16);
        T.test("aes round trips agree with the JDK", () -> {
            for (int len : new int[] {0, 1, 16, 33, 1000}) {
                byte[] data = new byte[len];
                new java.util.Random(len).nextBytes(data);
                String enc = CmvpCrypto.encAes(b64(key), b64(iv), b64(data));
                T.equal("enc " + len, b64(jce("AES/CBC/PKCS5Padding", Cipher.ENCRYPT_MODE, key, iv, data)), enc);
                T.equal("dec " + len, b64(data), CmvpCrypto.decAes(b64(key), b64(iv), enc));
            }
            T.equal("empty data", 24, CmvpCrypto.encAes(b64(key), b64(iv), "").length());
        });
        T.test("a failed final step gives the empty string, not the update output", () -> {
            String enc = CmvpCrypto.encAes(b64(key), b64(iv), b64("three blocks of data, padded at the end."));
            T.equal("wrong key", "", CmvpCrypto.decAes(b64(repeat(7, 16)), b64(iv), enc));
            T.equal("short key", "", CmvpCrypto.encAes(b64(repeat(7, 15)), b64(iv), enc));
            T.equal("null", "", CmvpCrypto.encAes(null, b64(iv), enc));
        });
        T.test("the other methods of the set", () -> {
            T.equal("sha256", b64(sha256("abc".getBytes(ISO_8859_1))), CmvpCrypto.sha256(b64("abc")));
            T.equal("hmacsha1", b64(hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79")),
                    CmvpCrypto.hmacsha1(b64("Jefe"), b64("what do ya want for nothing?")));
            T.equal("random", 24, CmvpCrypto.getSecureRandom(16).length());
            T.equal("makeKey", b64(hex("120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b")),
                    CmvpCrypto.makeKey(b64("password"), b64("salt"), 1, 32));
            write("r", "abc".getBytes(ISO_8859_1));
            T.equal("sha256File", b64(sha256("abc".getBytes(ISO_8859_1))),
                    CmvpCrypto.sha256File(tmpDir().resolve("r").toString()));
        });
        T.test("methods outside the set are not there", () -> {
            List<Supplier<String>> absent = List.of(() -> CmvpCrypto.encDes("", ""), () -> CmvpCrypto.sha512(""),
                    () -> CmvpCrypto.hmacsha256("", ""), () -> CmvpCrypto.encRsa("", ""),
                    () -> CmvpCrypto.checkSign("", "", ""));
            for (Supplier<String> call : absent) {
                try {
                    call.get();
                    T.check("absent method answered", false);
                } catch (UnsatisfiedLinkError expected) {
                    T.check("absent", true);
                }
            }
        });
    }
}
