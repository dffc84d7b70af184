// The file system: every FUSE operation mapped onto the server's file
// transactions through a connection pool.
//
// A write that continues the handle's last one returns once its bytes are
// held; they go out in the background in requests of one chunk and land
// before anything else touches the file. A refusal of held bytes answers
// the next write, flush (close) or fsync of the handle.
#pragma once

#include <string>
#include <vector>

#include "orvofs/pool.h"

namespace orvo::fs {

struct MountOptions {
  std::string mountpoint;
  bool foreground = false;
  std::vector<std::string> fuseOptions;  // extra -o values
  int threads = 8;                       // half the threads serving the kernel's requests
  std::string revisions = ".revisions";  // the revisions view's folder; empty: none
};

// Mounts, serves until unmounted (fusermount3 -u or a signal), closes every
// handle still open on the server and ends the sessions. Answers the exit
// status.
int Serve(Pool& pool, const MountOptions& o);

}  // namespace orvo::fs
