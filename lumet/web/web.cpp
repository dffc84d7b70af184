#include "lumet/web/web.h"

#include <ctime>
#include <map>
#include <mutex>

#include "lumet/log.h"
#include "lumet/strings.h"

namespace lumet::web {

namespace {

// HTTP optional white space.
std::string TrimOWS(std::string_view s) { return Trim(s, " \t"); }

constexpr const char* kCookieName = "lumetsessionID";
// Form-encoded bodies beyond this are not parsed (their URL query still is).
constexpr size_t kMaxFormBody = 10 << 20;
// Request tasks; keep-alive connections each hold one while open.
constexpr size_t kRequestThreads = 64;

// Servers by port. `serversMu` guards the map.
std::mutex serversMu;
// Callers hold serversMu. The map is never destroyed, so request threads can still use it while
// the process exits.
std::map<int, std::shared_ptr<HTTPServer>>& Servers() {
  static auto* m = new std::map<int, std::shared_ptr<HTTPServer>>();
  return *m;
}

// Returns the first match, without surrounding quotes: `a=1; lumetsessionID="x"` gives x. An
// absent cookie and an empty one look the same to the caller.
std::string CookieValue(const httplib::Request& req, const std::string& name) {
  size_t n = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < n; ++i) {
    std::string line = req.get_header_value("Cookie", i);
    size_t pos = 0;
    while (pos <= line.size()) {
      size_t semi = line.find(';', pos);
      if (semi == std::string::npos) semi = line.size();
      std::string part = TrimOWS(std::string_view(line).substr(pos, semi - pos));
      // After the last part semi is line.size(), so pos becomes size + 1 and ends the loop.
      pos = semi + 1;
      size_t eq = part.find('=');
      if (eq == std::string::npos || TrimOWS(part.substr(0, eq)) != name) continue;
      std::string value = TrimOWS(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return value;
    }
  }
  return {};
}

// "host:8080" gives 8080. "[::1]" leaves "1]" after its last colon, which is not a number, so the
// default port applies.
int HostPort(const httplib::Request& req) {
  std::string host = req.get_header_value("Host");
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    std::string digits = host.substr(colon + 1);
    // Nine digits at most fit an int, so stoi cannot throw.
    if (!digits.empty() && digits.size() <= 9 &&
        digits.find_first_not_of("0123456789") == std::string::npos) {
      return std::stoi(digits);
    }
  }
  return req.version.rfind("HTTP/2", 0) == 0 ? 443 : 80;
}

// An unknown port falls back to the server with the lowest port; null means that none is
// registered. The returned pointer keeps the server alive for the request even if Stop removes it
// meanwhile.
std::shared_ptr<HTTPServer> ServerFor(const httplib::Request& req) {
  std::lock_guard lk(serversMu);
  auto& m = Servers();
  auto it = m.find(HostPort(req));
  if (it != m.end()) return it->second;
  return m.empty() ? nullptr : m.begin()->second;
}

bool IsFormEncoded(const httplib::Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  // Cuts off parameters such as "; charset=utf-8" before comparing; without a semicolon the whole
  // value stays.
  ct = TrimOWS(ct.substr(0, ct.find(';')));
  for (auto& c : ct) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ct == "application/x-www-form-urlencoded";
}

void AppendQuery(const httplib::Request& req, FormValues& form) {
  // httplib keeps the query in a multimap whose equal keys stay in order, so
  // a second query value never overtakes the first.
  for (const auto& [k, v] : req.params) form.emplace_back(k, v);
}

// Reads a multipart body: value parts become form values; file parts are
// read and dropped, since no handler of the product takes uploads. Value
// parts beyond maxMemory fail the parse.
bool ReadMultipart(const httplib::ContentReader& reader, int64_t maxMemory, FormValues& form) {
  struct Part {
    std::string name;
    bool isFile = false;
    std::string value;
  };
  // Collected apart from form, so a parse that fails adds nothing to it.
  std::vector<Part> parts;
  int64_t kept = 0;
  bool ok = reader(
      [&](const httplib::MultipartFormData& header) {
        parts.push_back({header.name, !header.filename.empty(), {}});
        return true;
      },
      [&](const char* data, size_t n) {
        if (parts.empty()) return false;
        Part& p = parts.back();
        if (p.isFile) return true;
        // The limit covers all value parts together: with a limit of 10, parts of 6 and 5 bytes
        // fail. File parts do not count.
        kept += static_cast<int64_t>(n);
        if (kept > maxMemory) return false;
        p.value.append(data, n);
        return true;
      });
  if (!ok) return false;
  for (auto& p : parts) {
    if (!p.isFile) form.emplace_back(std::move(p.name), std::move(p.value));
  }
  return true;
}

void ReadFormBody(const httplib::ContentReader& reader, const httplib::Request& req,
                  FormValues& form) {
  std::string body;
  bool tooLarge = false;
  reader([&](const char* data, size_t n) {
    // Once set, tooLarge stays set, so a later small chunk is not appended after a gap.
    if (body.size() + n > kMaxFormBody) tooLarge = true;
    if (!tooLarge) body.append(data, n);
    return true;  // keep reading so the connection stays usable
  });
  if (!tooLarge && IsFormEncoded(req)) {
    httplib::Params values;
    httplib::detail::parse_query_text(body, values);
    // parse_query_text sorts by key; order within a key is the body's.
    for (auto& [k, v] : values) form.emplace_back(k, v);
  }
}

// Reads and discards a body that no handler will see, so it is not taken for the next request on a
// keep-alive connection. Multipart bodies need the reader's two-callback form.
void Drain(const httplib::ContentReader& reader, const httplib::Request& req) {
  if (req.is_multipart_form_data()) {
    reader([](const httplib::MultipartFormData&) { return true; },
           [](const char*, size_t) { return true; });
  } else {
    reader([](const char*, size_t) { return true; });
  }
}

void Handle(const httplib::Request& req, httplib::Response& res,
            const httplib::ContentReader* reader) {
  SessionTable& table = Sessions();
  std::shared_ptr<Session> session;
  if (std::string id = CookieValue(req, kCookieName); !id.empty()) session = table.Renew(id);

  auto srv = ServerFor(req);
  if (!srv) {
    res.status = 503;
    return;
  }
  // Reached without a cookie, or with one whose session is unknown or already swept. The cookie is
  // sent only here, so renewing a session does not move the cookie's own expiry.
  if (!session) {
    session = table.Create(srv->newCustomSession ? srv->newCustomSession() : nullptr);
    res.set_header("Set-Cookie",
                   SessionCookie(session->SessionID, table.clock().Now(), srv->sameSite,
                                 srv->secure));
  }

  FormValues form;
  if (req.method == "POST" && reader) {
    // The order decides which value GetParam finds first. For a POST to "/p?a=1" whose body has
    // a=2, a multipart form yields 1 and a URL-encoded one yields 2.
    if (req.is_multipart_form_data()) {
      AppendQuery(req, form);
      if (!ReadMultipart(*reader, srv->maxMemory, form)) {
        res.status = 400;
        res.set_content("FILE_TOO_BIG - Bad Request", "text/plain; charset=utf-8");
        return;
      }
    } else {
      ReadFormBody(*reader, req, form);
      AppendQuery(req, form);
    }
  } else if (reader) {
    Drain(*reader, req);
  }

  Param param(req, res, std::move(form));
  // The local shared pointer keeps the session alive even if the sweeper drops it during the call.
  // Requests with the same cookie may run at once on one session.
  srv->docHandler(req.path, param, *session);
}

}  // namespace

// Expires is 24 hours after now, in GMT: a clock at Unix time 0 gives "Fri, 02 Jan 1970 00:00:00
// GMT". SameSite::Default adds no attribute and leaves the choice to the browser.
std::string SessionCookie(const std::string& id, Clock::time_point now, web::SameSite mode,
                          bool secure) {
  std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::hours(24));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  std::string c = fmt::format("{}={}; Path=/; Expires={}", kCookieName, id, when);
  if (secure) c += "; Secure";
  switch (mode) {
    case web::SameSite::Lax: c += "; SameSite=Lax"; break;
    case web::SameSite::Strict: c += "; SameSite=Strict"; break;
    case web::SameSite::None: c += "; SameSite=None"; break;
    case web::SameSite::Default: break;
  }
  return c;
}

HTTPServer::HTTPServer(int port, DocHandler handler, CustomSessionMaker maker)
    : docHandler(std::move(handler)),
      newCustomSession(std::move(maker)),
      port_(port),
      server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  s.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  s.set_keep_alive_max_count(1000000);
  // Replies go out as header and body writes; without this the body of a
  // keep-alive reply waits for the client's delayed ACK.
  s.set_tcp_nodelay(true);
  const std::string all = ".*";
  auto plain = [](const httplib::Request& req, httplib::Response& res) {
    Handle(req, res, nullptr);
  };
  // With a content reader httplib leaves the body to the handler, so Handle has to consume it.
  auto withBody = [](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { Handle(req, res, &reader); };
  s.Get(all, plain);
  s.Options(all, plain);
  s.Post(all, withBody);
  s.Put(all, withBody);
  s.Patch(all, withBody);
  s.Delete(all, withBody);
  s.set_exception_handler([](const httplib::Request& req, httplib::Response& res,
                             std::exception_ptr ep) {
    std::string what = "unknown";
    // Rethrowing is the way to get at the text of an exception_ptr; anything not derived from
    // std::exception stays "unknown".
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    Error("fail to handle request {} {}, {}", req.method, req.path, what);
    res.status = 500;
  });
}

HTTPServer::~HTTPServer() = default;

// Returns the port really bound. maxMemory is applied here, so it must be set before this call.
Result<int> HTTPServer::Listen() {
  if (port_ < 0 || port_ > 65535) return Status::Errorf("invalid port {}", port_);
  server_->set_payload_max_length(static_cast<size_t>(maxMemory));
  int bound = port_;
  if (port_ == 0) {
    bound = server_->bind_to_any_port("0.0.0.0");
    if (bound < 0) return Status::Error("fail to listen, no free port");
  } else if (!server_->bind_to_port("0.0.0.0", port_)) {
    return Status::Errorf("fail to listen, port {}", port_);
  }
  // Only port 0 gets here. If the system picks 41873, the entry moves from 0 to 41873, where a
  // lookup by Host port finds it.
  if (bound != port_) {
    std::lock_guard lk(serversMu);
    auto& m = Servers();
    auto it = m.find(port_);
    // Another server made with port 0 may have taken the entry since; that one is left alone.
    if (it != m.end() && it->second.get() == this) {
      // This copy keeps the server alive between the erase and the new entry.
      auto self = it->second;
      m.erase(it);
      m[bound] = self;
    }
    port_ = bound;
  }
  return bound;
}

Status HTTPServer::Serve() {
  {
    std::lock_guard lk(serveMu_);
    if (stopped_) return Status::OK();
    serving_ = true;
  }
  const bool served = server_->listen_after_bind();
  {
    std::lock_guard lk(serveMu_);
    serving_ = false;
  }
  serveCv_.notify_all();
  if (!served) return Status::Errorf("fail to serve, port {}", port_);
  return Status::OK();
}

Status HTTPServer::ListenAndServe() {
  auto bound = Listen();
  if (!bound.ok()) return bound.status();
  return Serve();
}

void HTTPServer::Stop() {
  {
    std::unique_lock lk(serveMu_);
    stopped_ = true;
    // Between Serve's start and the library's loop a stop would be lost.
    while (serving_ && !server_->is_running())
      serveCv_.wait_for(lk, std::chrono::milliseconds(1));
  }
  server_->stop();
  std::lock_guard lk(serversMu);
  auto& m = Servers();
  auto it = m.find(port_);
  if (it != m.end() && it->second.get() == this) m.erase(it);
}

std::shared_ptr<HTTPServer> NewWeb(int port, DocHandler docHandler,
                                   CustomSessionMaker newCustomSession) {
  static std::once_flag sessionsStarted;
  // One sweeper serves the whole process, however many servers are made.
  std::call_once(sessionsStarted, [] { Sessions().StartSweeper(std::chrono::seconds(60)); });
  auto srv = std::make_shared<HTTPServer>(port, std::move(docHandler), std::move(newCustomSession));
  std::lock_guard lk(serversMu);
  // Replaces an earlier server entered under the same port.
  Servers()[port] = srv;
  return srv;
}

}  // namespace lumet::web
