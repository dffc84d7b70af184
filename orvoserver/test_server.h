// Test helpers: an in-process listener on a free port, logging into a
// scratch folder, and reading back what was logged.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/client.h"
#include "lumet/log.h"
#include "orvoserver/listener.h"
#include "testsupport/files.h"
#include "testsupport/secrets.h"

namespace orvo::testing {

// Logging for the whole test process into a scratch folder (each test case
// runs in its own process under CTest).
inline std::filesystem::path TestLogDir() {
  static std::filesystem::path dir = [] {
    std::filesystem::path d = testsupport::ScanLogDir(
        (std::filesystem::temp_directory_path() / ("orvotest_log_" + std::to_string(::getpid())))
            .string());
    std::filesystem::remove_all(d);
    lumet::InitLog(d.string(), 7, 0, true);
    return d;
  }();
  return dir;
}

// Everything logged so far, all day files together.
inline std::string LoggedText() {
  TestLogDir();
  lumet::FlushLog();
  return testsupport::ReadTree(TestLogDir());
}

// Waits (polling) until the log holds the text; a line may be written just
// after the client saw its effect.
inline bool LogEventually(const std::string& text) {
  for (int i = 0; i < 500; ++i) {
    if (LoggedText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class TestListener {
 public:
  explicit TestListener(Server& server, ListenerOptions opts = {}) {
    TestLogDir();
    opts.port = 0;
    opts.address = "0.0.0.0";
    // Tests move a FakeClock and wait for the timer to notice.
    opts.housekeepingPeriod = std::chrono::milliseconds(20);
    listener_ = std::make_unique<Listener>(server, std::move(opts));
    auto st = listener_->Open();
    EXPECT_TRUE(st.ok()) << st.message();
    thread_ = std::thread([this] { listener_->Serve(); });
  }
  ~TestListener() {
    listener_->Stop();
    thread_.join();
  }
  int port() const { return listener_->boundPort(); }

  // A client from 127.0.0.1 (local) or from another loopback address
  // (remote: encrypted bodies, no local privileges).
  std::unique_ptr<client::Client> Connect(bool remote = false, bool tls = false) {
    client::Options o;
    o.port = port();
    o.tls = tls;
    o.timeout = std::chrono::seconds(20);
    if (remote) o.bindAddress = "127.0.0.2";
    auto c = client::Client::Connect(o);
    EXPECT_TRUE(c.ok()) << c.message();
    return c.ok() ? std::move(c.value()) : nullptr;
  }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread thread_;
};

// A frame with the given declared size and code, and body.
inline std::string Frame(uint32_t size, std::string_view code, std::string_view body = {}) {
  std::string f;
  putU32(f, size);
  f.append(code);
  f.append(body);
  return f;
}

}  // namespace orvo::testing
