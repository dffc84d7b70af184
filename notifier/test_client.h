// A push client for tests: connects over loopback, sends a header and reads
// frames back, each wait bounded so a broken server fails the test instead
// of hanging it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace notify {

class PushClient {
 public:
  // rcvbuf > 0 shrinks the receive buffer (before connecting) so a client
  // that stops reading stalls the sender early.
  // connectNow false: only the socket is made; Connect() follows.
  explicit PushClient(int port, int rcvbuf = 0, bool connectNow = true) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    if (connectNow) Connect();
  }
  bool Connect() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }
  ~PushClient() { Close(); }
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Sends a header line by line ended by an empty line.
  bool Hello(const std::string& sessionLine) { return Send(sessionLine + "\n\n"); }

  // The next frame as its full text ("0010:001:hello"); empty on EOF, error
  // or time-out.
  std::string ReadFrame(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::string len;
    char c;
    while (len.size() < 12) {
      if (!ReadExact(&c, 1, wait)) return "";
      if (c == ':') break;
      len += c;
    }
    if (len.empty() || len.find_first_not_of("0123456789") != std::string::npos) return "";
    size_t n = std::stoul(len);  // counts the ':' after it
    if (n < 1) return "";
    std::string rest(n - 1, '\0');
    if (!ReadExact(rest.data(), rest.size(), wait)) return "";
    return len + ":" + rest;
  }

  // True when the server closes the connection (EOF or reset) before the
  // wait ends; any byte received first makes it false.
  bool ClosedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

  // Drops the connection with a reset, as a crashed client would.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool ReadExact(char* p, size_t n, std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (n > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pf{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  int port_;
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace notify
