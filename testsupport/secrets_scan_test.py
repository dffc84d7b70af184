#!/usr/bin/env python3
"""Runs scripts/secrets-scan over small scan folders made here and checks what
it finds: each case plants secrets and outputs and names the hits expected.

usage: secrets_scan_test.py SCANNER
"""
import os
import subprocess
import sys
import tempfile

SCANNER = sys.argv[1]

CMD_A = ("/bin/alpha_test", "--gtest_filter=Suite.A", "--gtest_also_run_disabled_tests")
CMD_B = ("/bin/alpha_test", "--gtest_filter=Suite.B", "--gtest_also_run_disabled_tests")


def secrets_file(cmd, *secrets):
    lines = ["cmd " + " ".join(a.encode().hex() for a in cmd)]
    lines += [f"{kind} {value.encode().hex()}" for kind, value in secrets]
    return "\n".join(lines) + "\n"


def ctest_log(*sections):
    out = "Start testing: Dec 15 03:30 UTC\n" + "-" * 58 + "\n"
    for i, (cmd, output) in enumerate(sections, 1):
        name = cmd[1].split("=", 1)[1]
        quoted = " ".join(f'"{a}"' for a in cmd)
        out += (f"{i}/{len(sections)} Testing: {name}\n{i}/{len(sections)} Test: {name}\n"
                f"Command: {quoted}\nDirectory: /b\nOutput:\n" + "-" * 58 + "\n"
                f"{output}\n<end of output>\nTest Passed.\n" + "-" * 58 + "\n\n")
    return out + "End testing: Dec 15 03:31 UTC\n"


PASSWORD = ("password", "hunter2-horse-battery")
KEY = ("session-key", "\x01\x02key-bytes\x7f\x10")
CODE_A = ("passcode", "492817")
TOKEN = ("access-token", "tok-9")

BASE = {
    "scan/secrets/100.txt": secrets_file(CMD_A, PASSWORD, CODE_A, TOKEN),
    "scan/secrets/200.txt": secrets_file(CMD_B, KEY),
    "scan/logs/100/x/202612/15.log": "INFO: login of alice\n",
    "build/Testing/Temporary/LastTest.log": ctest_log((CMD_A, "[ OK ] A"), (CMD_B, "[ OK ] B")),
}

# (name, files added to or replacing BASE, hits expected)
CASES = [
    ("clean run", {}, 0),
    ("password in a test's log", {"scan/logs/100/x/202612/15.log": "TRAC: pw=hunter2-horse-battery\n"}, 1),
    ("password as hex in a daemon's output",
     {"build/testsupport/state/srv_100/stdout.txt": "REQ: " + PASSWORD[1].encode().hex().upper()}, 1),
    ("key bytes in a captured output", {"scan/logs/200/orvoadmin-1.out": "x\x01\x02key-bytes\x7f\x10y"}, 1),
    ("password in a test's own standard output",
     {"build/Testing/Temporary/LastTest.log": ctest_log((CMD_A, "[ OK ] A"), (CMD_B, "got hunter2-horse-battery"))}, 1),
    ("passcode in its own test's log", {"scan/logs/100/x/202612/15.log": "TRAC: TEXT:492817,\n"}, 1),
    ("passcode in its own test's section", {"build/Testing/Temporary/LastTest.log": ctest_log((CMD_A, "code 492817"), (CMD_B, ""))}, 1),
    ("passcode in its own daemon's output", {"build/testsupport/state/srv_100/stdout.txt": "code=492817\n"}, 1),
    ("same digits in another test's log", {"scan/logs/200/x/202612/15.log": "size 492817 bytes\n"}, 0),
    ("same digits in another test's section", {"build/Testing/Temporary/LastTest.log": ctest_log((CMD_A, ""), (CMD_B, "492817"))}, 0),
    ("same digits inside a longer number", {"scan/logs/100/x/202612/15.log": "at 1765492817123\n"}, 0),
    ("short token as a word", {"scan/logs/100/o.out": "token tok-9 given\n"}, 1),
    ("short token inside a word", {"scan/logs/100/o.out": "tok-90 tok-9a\n"}, 0),
    ("stored settings are not output", {"scan/logs/100/notifier.conf": "access_token=\"hunter2-horse-battery\""}, 0),
    ("users' files are not output", {"build/testsupport/state/srv_100/T1/a.log": "hunter2-horse-battery"}, 0),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="latin-1") as f:
                f.write(text)
        r = subprocess.run([SCANNER, os.path.join(root, "scan"), os.path.join(root, "build")],
                           capture_output=True, text=True)
        hits = [l for l in r.stdout.splitlines() if l.startswith("secret in clear:")]
        return r.returncode, hits, r.stdout


def main():
    failed = 0
    for name, extra, want in CASES:
        files = dict(BASE)
        files.update(extra)
        code, hits, out = run(files)
        secret_shown = any(s[1] in out for s in (PASSWORD, CODE_A, TOKEN))
        if len(hits) != want or code != (1 if want else 0) or secret_shown:
            failed += 1
            print(f"FAIL {name}: {len(hits)} hits (want {want}), exit {code}, "
                  f"secret shown: {secret_shown}\n{out}")
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
