// Housekeeping: a timer thread that keeps the tables clients grow in check
// between their requests. Every period of real time it reads the server's
// clock and drops the listings of open connections that are older than a
// minute and the client sessions no connection has carried for an hour.
// Tests pass a short period and move a FakeClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace orvo {

struct Server;

class Housekeeper {
 public:
  Housekeeper(Server& server, std::chrono::milliseconds period);
  // Stops the timer and waits for it.
  ~Housekeeper();
  Housekeeper(const Housekeeper&) = delete;
  Housekeeper& operator=(const Housekeeper&) = delete;

  // One sweep, as the timer runs it.
  void RunOnce();

 private:
  void Loop();

  Server& server_;
  std::chrono::milliseconds period_;
  std::mutex mu_;  // guards stop_
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvo
