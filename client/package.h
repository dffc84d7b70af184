// Client package download for the client library: what the server offers
// for this client's platform and version (PF01), and the package's bytes
// through a package handle (PF02, PF03, PF04), on a registered session.
//
// Refusals come back as errors whose message is the server's text; a failed
// exchange gives "fail to call <code>, <cause>". Used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "client/client.h"
#include "lumet/status.h"

namespace orvo::client {

struct PackageInfo {
  std::string hash;      // the package's hash text as registered
  std::string filename;  // the name to save it under
  int64_t size = 0;
};

// PF01; "already up-to-date version" when the client runs the package's
// version.
lumet::Result<PackageInfo> GetPackageInfo(Client& c, const std::string& sessionID);
lumet::Result<int64_t> OpenPackage(Client& c, const std::string& sessionID);  // PF02
// PF03: up to count bytes at offset; empty at the end.
lumet::Result<std::string> ReadPackage(Client& c, const std::string& sessionID, int64_t handle,
                                       int64_t offset, int32_t count);
lumet::Status ClosePackage(Client& c, const std::string& sessionID, int64_t handle);  // PF04

// Opens the package, writes all of it to fd in 1 MiB reads and closes the
// handle; answers the bytes written. progress (optional) gets done and the
// expected size.
lumet::Result<int64_t> DownloadPackage(Client& c, const std::string& sessionID, int fd,
                                       int64_t expectedSize,
                                       const std::function<void(int64_t, int64_t)>& progress = {});

}  // namespace orvo::client
