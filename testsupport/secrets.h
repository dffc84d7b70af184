// Secrets the tests use, noted for the secrets scan.
//
// `scripts/test --secrets-scan` sets ORVO_SECRETS_SCAN_DIR and runs every
// test at log level trace; tests (and the helpers that make accounts, keys
// and servers) note each password, passcode, TOTP secret, session key, data
// key and token they use, and scripts/secrets-scan afterwards searches every
// log, trace and program output for them. Outside a scan NoteSecret does
// nothing.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// The scan folder, or empty when no scan runs.
std::string SecretsScanDir();
inline bool ScanningSecrets() { return !SecretsScanDir().empty(); }
// Records a secret and its kind ("password", "passcode", "session-key", ...)
// in <scan dir>/secrets/<pid>.txt: a first line naming the process's command
// line, then "<kind> <hex>" per secret. Secrets shorter than four bytes are
// too common to search for and are skipped.
void NoteSecret(std::string_view secret, std::string_view kind);
// Where a test process keeps its logs or a program's output: during a scan
// <scan dir>/logs/<pid>/<last part of fallback> (the scan reads it
// afterwards), else `fallback` itself. A fallback ending in XXXXXX stays a
// mkdtemp template; its parent folder exists.
std::string ScanLogDir(const std::string& fallback);
// Removes a folder a test is done with, unless it lies in the scan folder.
void RemoveUnlessScanned(const std::string& dir);
// Keeps what a program printed (captured by a test, never written to a file)
// for the scan, as <scan dir>/logs/<pid>/<name>-<n>.out.
void KeepOutput(std::string_view name, std::string_view text);

}  // namespace testsupport
