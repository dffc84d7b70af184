// The web layer as the notifier runs it: requests over a real loopback
// connection to a lumet HTTP server whose handler is the notifier's route
// table, so the query, form-encoded and multipart parameters go through the
// whole path a client's request takes.
//
// Byte 0 picks the shape: the raw request, or a POST with a multipart or a
// form-encoded body, or a GET whose query is the input; byte 1 the route.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "lumet/web/web.h"
#include "notifier/registry.h"
#include "notifier/web_doc.h"

namespace {

int ServerPort() {
  static int port = [] {
    std::signal(SIGPIPE, SIG_IGN);
    fuzz::QuietLog();
    static notify::notifier registry(notify::notifier::Options{});
    static notify::webDoc docs(registry, "token");
    auto web = lumet::web::NewWeb(
        0,
        [](const std::string& path, lumet::web::Param& p, lumet::web::Session& s) {
          docs.docHandler(path, p, s);
        },
        [] { return std::make_shared<notify::session>(); });
    web->maxMemory = 1 << 16;
    auto bound = web->Listen();
    if (!bound.ok()) std::abort();
    std::thread([web] { (void)web->Serve(); }).detach();
    return *bound;
  }();
  return port;
}

// Sends the request on a fresh connection, half-closes it and reads the
// reply to the end.
void Exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    size_t off = 0;
    while (off < request.size()) {
      ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  }
  ::close(fd);
}

const char* const kRoutes[] = {"/auth",      "/push",    "/pushAsync",  "/pushMultiUser",
                               "/broadcast", "/isAlive", "/rejectUser", "/elsewhere"};

std::string Post(const std::string& route, const std::string& contentType,
                 const std::string& body) {
  return "POST " + route + "?domain=d&userId=u HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
         contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = ServerPort();
  if (size < 2) return 0;
  const std::string route = kRoutes[data[1] % 8];
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string request;
  switch (data[0] % 4) {
    case 0: request = rest; break;
    case 1: request = Post(route, "multipart/form-data; boundary=xyz", rest); break;
    case 2: request = Post(route, "application/x-www-form-urlencoded", rest); break;
    case 3:
      request = "GET " + route + "?" + rest.substr(0, rest.find_first_of("\r\n ")) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      break;
  }
  Exchange(port, request);
  return 0;
}
