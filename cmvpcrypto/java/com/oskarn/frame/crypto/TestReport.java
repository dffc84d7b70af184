package com.oskarn.frame.crypto;

import static java.nio.charset.StandardCharsets.ISO_8859_1;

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
