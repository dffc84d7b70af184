// Process figures the benchmarks print, read from /proc, and the open-file
// limit they raise before holding many connections.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>

namespace bench {

// Lifts the soft open-file limit to the hard one; answers the limit now in
// force.
rlim_t RaiseFileLimit();

struct ProcFigures {
  int64_t rssKiB = -1;  // VmRSS
  int64_t hwmKiB = -1;  // VmHWM, the highest RSS so far
  int threads = -1;
  int fds = -1;  // entries of /proc/<pid>/fd
  bool ok() const { return rssKiB >= 0; }
};

// The figures of pid (0: this process); -1 where they cannot be read.
ProcFigures ReadProcFigures(pid_t pid = 0);

// The process holding the IPv4 TCP socket that listens on port, found
// through /proc/net/tcp and the descriptors under /proc; -1 when none is
// visible to this user.
pid_t ListeningPid(int port);

}  // namespace bench
