// Secrets the tests use, noted for the secrets scan.
//
// `scripts/test --secrets-scan` sets ORVO_SECRETS_SCAN_DIR and runs every
// test at log level trace; tests (and the helpers that make accounts, keys
// and servers) note each password, passcode, TOTP secret, session key and
// data key they use, and scripts/secrets-scan afterwards searches every log,
// trace and program output for them. Outside a scan NoteSecret does nothing.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// The scan folder, or empty when no scan runs.
std::string SecretsScanDir();
inline bool ScanningSecrets() { return !SecretsScanDir().empty(); }
// Records a secret (as hex, one per line, in <scan dir>/secrets/<pid>.txt).
// Secrets shorter than four bytes are too common to search for and are
// skipped.
void NoteSecret(std::string_view secret);
// Where a test process keeps its logs: under the scan folder during a scan,
// else `fallback`.
std::string ScanLogDir(const std::string& fallback);

}  // namespace testsupport
