// The orvo command's second-factor and package commands: TOTP enrolment
// (totp-setup, totp-confirm), login with a passcode (-totp) and the client
// package download (update). cli.cpp parses the flags and calls these.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/client.h"
#include "client/files.h"
#include "client/login.h"
#include "client/orvo/cli.h"
#include "lumet/status.h"

namespace orvo::cli {

// The passcode line of standard input (prompted for on a terminal).
lumet::Result<std::string> ReadPasscode(Io& io);

// GSK1, L100, TA01 with the passcode, then L901; the session ID. After a
// refused passcode the connection logs out again.
lumet::Result<std::string> LoginWithPasscode(client::Client& c, const client::LoginOptions& lo,
                                             const std::string& passcode);

// MSMM for the user: prints the secret and the QR code, saves the PNG when
// pngPath is given.
int RunTotpSetup(const client::Options& o, const std::string& user, const std::string& password,
                 const std::string& pngPath, Io& io);
// SCMM for the user.
int RunTotpConfirm(const client::Options& o, const std::string& user,
                   const std::string& password, Io& io);

// S001: the server checks its installed files; the outcome is in its log.
int RunIntegrityCheck(const client::Options& o, Io& io);

struct UpdateOutcome {
  bool upToDate = false;  // the server has nothing newer
  std::string path;       // where the package went
  int64_t bytes = 0;
  bool verified = false;  // its SHA-256 matched the server's hash
};
// PF01, then the package into dir under the name the server gives, checked
// against its size and, when the hash is a SHA-256, its digest. A package
// that fails a check is removed.
lumet::Result<UpdateOutcome> DownloadUpdate(client::Files& f, const std::string& dir,
                                            const std::function<void(int64_t, int64_t)>& progress);

}  // namespace orvo::cli
