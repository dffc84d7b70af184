/*
 * Starts a child process with its standard output and error tied to two pipes, collects both
 * streams in memory, then reaps the child and folds its wait status into one number. The parent
 * must close its own write ends before reading, since a pipe reaches its end only when no writer
 * is left, and must wait only after reading, since a child blocked on a full pipe would not exit.
 * Two independent helpers prepare path arguments and environment lists for such a call.
 */
#include "util/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace util {

namespace {

struct Pipe {
  // -1 marks an end that is not open, so the destructor does not close again what closeEnd has
  // closed.
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void closeEnd(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

// The result borrows the strings' buffers: items must outlive it unchanged. The final null ends
// the array, as exec requires.
std::vector<char*> Pointers(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Reads both pipes until both reach their end, so a child that fills one
// while we wait on the other never blocks.
void Drain(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data comes as POLLHUP, not POLLIN, so any event leads to a read, which
      // then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors, so a finished stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

lumet::Result<RunResult> Run(const std::vector<std::string>& argv,
                             const std::vector<std::string>* env) {
  if (argv.empty()) return lumet::Status::Error("fail to run, no program");
  const std::string& prog = argv[0];
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    return lumet::Status::Errorf("fail to run {}, {}", prog, std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  // Sockets and files of other connections must not reach the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  // The child starts with default signal handling (the server ignores
  // SIGPIPE) and an empty mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp;
  if (env) envp = Pointers(*env);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, prog.c_str(), &fa, &attr, args.data(),
                          env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so errno is not consulted here.
  if (rc != 0) return lumet::Status::Errorf("fail to run {}, {}", prog, std::strerror(rc));

  out.closeEnd(1);
  err.closeEnd(1);
  RunResult r;
  Drain(out.fd[0], err.fd[0], r.out, r.err);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR)
      return lumet::Status::Errorf("fail to run {}, {}", prog, std::strerror(errno));
  }
  // Exit code 3 gives 3; death by signal 9 gives 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

std::string PathArg(const std::string& path) {
  return !path.empty() && path.front() == '-' ? "./" + path : path;
}

std::vector<std::string> EnvWith(const std::vector<std::string>& drop,
                                 const std::vector<std::string>& add) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) out.push_back(entry);
  }
  // drop does not filter add, so naming a variable in both replaces its value.
  out.insert(out.end(), add.begin(), add.end());
  return out;
}

}  // namespace util
