/*
 * Reads Linux /proc text and directory listings, keeping no state between calls. ReadProcFigures
 * and ListeningPid answer -1 for what they cannot find instead of stopping the benchmark. The port
 * lookup takes two steps: the port gives a socket inode, and the inode gives the process with a
 * descriptor linked to it.
 */
#include "bench/common/proc.h"

#include <dirent.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {

rlim_t RaiseFileLimit() {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  // Only the soft limit moves. Reading it back below means a refused change still answers the
  // limit really in force.
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  ::getrlimit(RLIMIT_NOFILE, &r);
  return r.rlim_cur;
}

ProcFigures ReadProcFigures(pid_t pid) {
  const std::string dir = pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid);
  ProcFigures f;
  std::ifstream in(dir + "/status");
  for (std::string line; std::getline(in, line);) {
    // stoll skips the padding and stops at the unit, so "VmRSS:   1234 kB" cut at 6 gives 1234.
    auto value = [&](size_t at) { return std::stoll(line.substr(at)); };
    if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = value(6);
    else if (line.rfind("VmHWM:", 0) == 0) f.hwmKiB = value(6);
    else if (line.rfind("Threads:", 0) == 0) f.threads = static_cast<int>(value(8));
  }
  if (DIR* d = ::opendir((dir + "/fd").c_str())) {
    // Counting starts only once the directory opens, so -1 stays distinct from no descriptors.
    f.fds = 0;
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++f.fds;
    ::closedir(d);
    if (pid == 0) --f.fds;  // the listing's own descriptor
  }
  return f;
}

pid_t ListeningPid(int port) {
  // Lines: "sl local_address rem_address st ... uid timeout inode"; the
  // port is hex after the colon, state 0A is LISTEN.
  std::ifstream tcp("/proc/net/tcp");
  std::string line, inode;
  std::getline(tcp, line);
  while (inode.empty() && std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, node;
    in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> node;
    const auto colon = local.find(':');
    // For example, 0100007F:1F90 in state 0A matches port 8080.
    if (state == "0A" && colon != std::string::npos &&
        std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
      inode = node;
  }
  if (inode.empty()) return -1;
  const std::string want = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return -1;
  pid_t found = -1;
  // The break below leaves only the inner loop; testing found here ends the outer one.
  while (dirent* p = found < 0 ? ::readdir(proc) : nullptr) {
    char* end = nullptr;
    const long pid = std::strtol(p->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    // Processes that have ended or belong to another user are passed over.
    if (!fds) continue;
    while (dirent* e = ::readdir(fds)) {
      char target[PATH_MAX];
      const std::string link = fdDir + "/" + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      // readlink adds no terminator, so n bounds the text.
      if (n > 0 && want == std::string(target, static_cast<size_t>(n))) {
        found = static_cast<pid_t>(pid);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return found;
}

}  // namespace bench
