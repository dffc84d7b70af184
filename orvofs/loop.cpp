#include "orvofs/loop.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace orvo::fs {

namespace {

thread_local fuse_buf* tRequest = nullptr;

// Wakes a worker blocked in its read once the session ends.
void Nudge(int) {}

struct Loop {
  fuse_session* se = nullptr;
  std::mutex mu;  // guards ended and error
  std::condition_variable changed;
  int ended = 0;
  int error = 0;
};

void Work(Loop& loop) {
  fuse_buf buf{};
  while (!fuse_session_exited(loop.se)) {
    int res = fuse_session_receive_buf(loop.se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res <= 0) {  // 0: unmounted
      if (res < 0) {
        std::lock_guard lock(loop.mu);
        if (loop.error == 0) loop.error = res;
      }
      break;
    }
    tRequest = &buf;
    fuse_session_process_buf(loop.se, &buf);
    tRequest = nullptr;
  }
  std::free(buf.mem);
  fuse_session_exit(loop.se);
  {
    std::lock_guard lock(loop.mu);
    ++loop.ended;
  }
  loop.changed.notify_all();
}

}  // namespace

OwnedBytes TakeRequestBuffer(const char* data, size_t size) {
  fuse_buf* b = tRequest;
  if (!b || !b->mem || (b->flags & FUSE_BUF_IS_FD)) return OwnedBytes(nullptr, std::free);
  char* mem = static_cast<char*>(b->mem);
  if (data < mem || data + size > mem + b->size) return OwnedBytes(nullptr, std::free);
  b->mem = nullptr;  // fuse_session_receive_buf allocates the next one
  return OwnedBytes(mem, std::free);
}

int ServeRequests(fuse_session* se, int threads) {
  struct sigaction sa {};
  sa.sa_handler = Nudge;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: the read returns EINTR
  struct sigaction old {};
  sigaction(SIGUSR1, &sa, &old);

  Loop loop;
  loop.se = se;
  std::vector<std::thread> workers;
  {
    // The workers take no signal but the nudge; the ones that end the mount
    // reach this thread, whose handlers mark the session as exited.
    sigset_t all, keep;
    sigfillset(&all);
    sigdelset(&all, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &all, &keep);
    for (int i = 0; i < std::max(threads, 1); ++i) workers.emplace_back([&loop] { Work(loop); });
    pthread_sigmask(SIG_SETMASK, &keep, nullptr);
  }
  {
    std::unique_lock lock(loop.mu);
    while (loop.ended == 0 && !fuse_session_exited(se))
      loop.changed.wait_for(lock, std::chrono::milliseconds(200));
  }
  fuse_session_exit(se);
  for (;;) {
    {
      std::unique_lock lock(loop.mu);
      if (loop.changed.wait_for(lock, std::chrono::milliseconds(50),
                                [&] { return loop.ended == static_cast<int>(workers.size()); }))
        break;
    }
    for (auto& w : workers) pthread_kill(w.native_handle(), SIGUSR1);
  }
  for (auto& w : workers) w.join();
  sigaction(SIGUSR1, &old, nullptr);
  return loop.error;
}

}  // namespace orvo::fs
