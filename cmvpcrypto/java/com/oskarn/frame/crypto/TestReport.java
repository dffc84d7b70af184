package com.oskarn.frame.crypto;

import static java.nio.charset.StandardCharsets.ISO_8859_1;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.Arrays;
import java.util.Base64;
import java.util.Objects;

/** Counts checks of a JVM test run and prints the closing "N passed, N failed" line. */
final class TestReport {
    interface Body {
        void run() throws Exception;
    }

    private int passed;
    private int failed;
    private String current = "";

    /** Runs one case; an exception thrown by it counts as a failure. */
    void test(String name, Body body) {
        current = name;
        try {
            body.run();
        } catch (Throwable t) {
            fail("threw " + t);
        }
    }

    void check(String what, boolean ok) {
        if (ok) {
            passed++;
        } else {
            fail(what);
        }
    }

    void equal(String what, Object expected, Object actual) {
        boolean same = expected instanceof byte[] && actual instanceof byte[]
                ? Arrays.equals((byte[]) expected, (byte[]) actual)
                : Objects.equals(expected, actual);
        if (same) {
            passed++;
        } else {
            fail(what + ": expected <" + show(expected) + "> got <" + show(actual) + ">");
        }
    }

    // Byte helpers shared by the JVM tests.

    static String b64(byte[] b) {
        return Base64.getEncoder().encodeToString(b);
    }

    static String b64(String latin1) {
        return b64(latin1.getBytes(ISO_8859_1));
    }

    static byte[] unb64(String s) {
        return Base64.getDecoder().decode(s);
    }

    static byte[] hex(String h) {
        byte[] out = new byte[h.length() / 2];
        for (int i = 0; i < out.length; i++) {
            out[i] = (byte) Integer.parseInt(h.substring(2 * i, 2 * i + 2), 16);
        }
        return out;
    }

    // Secrets handed through the JVM, noted for the secrets scan (as the C++
    // tests do through testsupport/secrets): <scan dir>/secrets/<pid>.txt
    // holds a "cmd" line with this process's arguments, then "<kind> <hex>".

    /** A key given in hex: noted as bytes and in the Base64 form the natives take. */
    static byte[] key(String h) {
        byte[] k = hex(h);
        noteSecret("jni-key", k);
        noteSecret("jni-key", b64(k).getBytes(ISO_8859_1));
        return k;
    }

    /** A PEM private key: every line of its body is noted, so a part of it is found too. */
    static String privateKey(String pem) {
        for (String line : pem.split("\n")) {
            if (!line.startsWith("-----")) {
                noteSecret("jni-private-key", line.trim().getBytes(ISO_8859_1));
            }
        }
        return pem;
    }

    static synchronized void noteSecret(String kind, byte[] secret) {
        String dir = System.getenv("ORVO_SECRETS_SCAN_DIR");
        if (dir == null || dir.isEmpty() || secret.length < 4) {
            return;
        }
        try {
            Path folder = Path.of(dir, "secrets");
            Files.createDirectories(folder);
            Path file = folder.resolve(ProcessHandle.current().pid() + ".txt");
            StringBuilder text = new StringBuilder();
            if (!Files.exists(file)) {
                text.append("cmd");
                byte[] cmdline = Files.readAllBytes(Path.of("/proc/self/cmdline"));
                int start = 0;
                for (int i = 0; i < cmdline.length; i++) {
                    if (cmdline[i] == 0) {
                        text.append(' ').append(hexOf(Arrays.copyOfRange(cmdline, start, i)));
                        start = i + 1;
                    }
                }
                text.append('\n');
            }
            text.append(kind).append(' ').append(hexOf(secret)).append('\n');
            Files.write(file, text.toString().getBytes(StandardCharsets.US_ASCII),
                    StandardOpenOption.CREATE, StandardOpenOption.APPEND);
        } catch (IOException e) {
            System.out.println("cannot note a secret: " + e);
        }
    }

    private static String hexOf(byte[] b) {
        StringBuilder s = new StringBuilder();
        for (byte x : b) {
            s.append(String.format("%02x", x & 0xff));
        }
        return s.toString();
    }

    private static String show(Object o) {
        return o instanceof byte[] ? Arrays.toString((byte[]) o) : String.valueOf(o);
    }

    private void fail(String what) {
        failed++;
        System.out.println("FAIL [" + current + "] " + what);
    }

    /** Prints the summary and gives the process exit code. */
    int finish() {
        // Native failure prints have no line end; start the summary on its own line.
        System.out.println();
        System.out.println(passed + " passed, " + failed + " failed");
        System.out.flush();
        return failed == 0 && passed > 0 ? 0 : 1;
    }
}
