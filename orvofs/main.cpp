// orvofs: mounts the user's device folder of an orvoserver as a local
// folder.
//
//   orvofs -server HOST:PORT -user ID -mac MAC [-tls -ca FILE]
//          [-process NAME -process-hash HEX] [-pw-file FILE] [-totp]
//          [-from ADDRESS] [-connections N] [-revisions NAME] [-log DIR] [-f]
//          [-o OPT] MOUNTPOINT
//
// The password is the first line of -pw-file, or of standard input; with
// -totp the next line of standard input is the passcode. Unmount with
// fusermount3 -u MOUNTPOINT.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <set>

#include "lumet/alloc.h"
#include "lumet/log.h"
#include "orvofs/mount.h"
#include "orvofs/pool.h"

#ifndef ORVO_AGENT_HASH
#define ORVO_AGENT_HASH ""
#endif

namespace {

using lumet::Result;
using lumet::Status;

constexpr const char* kUsage =
    "Usage: orvofs -server HOST:PORT -user ID -mac MAC [flags] MOUNTPOINT\n"
    "  -tls -ca FILE          TLS, the server verified against FILE\n"
    "  -process NAME          calling program reported to the server (default tsorvo)\n"
    "  -process-hash HEX      its program hash (default: the genuine agent's)\n"
    "  -pw-file FILE          read the password from FILE instead of standard input\n"
    "  -totp                  prove the second factor (passcode on standard input)\n"
    "  -from ADDRESS          local address to connect from\n"
    "  -connections N         connections to the server (default 4)\n"
    "  -revisions NAME        folder of the read-only revisions view at the top of the\n"
    "                         mount (default .revisions; \"\" for none)\n"
    "  -log DIR               write the log to DIR instead of standard output\n"
    "  -level warn|info|trace log level (default info)\n"
    "  -f                     stay in the foreground\n"
    "  -o OPT                 a FUSE mount option (may repeat)\n";

const std::set<std::string> kValued = {"server", "user", "mac", "ca", "process", "process-hash",
                                       "pw-file", "from", "connections", "revisions", "log", "level",
                                       "o"};
const std::set<std::string> kSwitches = {"tls", "totp", "f"};

struct Args {
  std::map<std::string, std::string> v;
  std::vector<std::string> fuseOptions;
  std::vector<std::string> rest;
  std::string Get(const std::string& k, const std::string& dflt = "") const {
    auto it = v.find(k);
    return it == v.end() ? dflt : it->second;
  }
  bool Has(const std::string& k) const { return v.count(k) != 0; }
};

Result<Args> Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s.size() > 1 && s[0] == '-') {
      std::string k = s.substr(s[1] == '-' ? 2 : 1);
      if (kSwitches.count(k)) {
        a.v[k] = "1";
      } else if (kValued.count(k)) {
        if (i + 1 >= argc) return Status::Errorf("-{} needs a value", k);
        if (k == "o")
          a.fuseOptions.push_back(argv[++i]);
        else
          a.v[k] = argv[++i];
      } else {
        return Status::Errorf("unknown flag {}", s);
      }
    } else {
      a.rest.push_back(s);
    }
  }
  return a;
}

Result<orvo::client::Options> Endpoint(const std::string& server) {
  orvo::client::Options o;
  size_t colon = server.rfind(':');
  if (colon == std::string::npos) return Status::Errorf("bad server address {}, give HOST:PORT", server);
  std::string host = server.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(server.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 1 || port > 65535)
    return Status::Errorf("bad server address {}, the port must be 1 to 65535", server);
  o.port = static_cast<int>(port);
  o.serverName = host;
  in_addr ip{};
  if (inet_pton(AF_INET, host.c_str(), &ip) == 1) {
    o.host = host;
    return o;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || !res)
    return Status::Errorf("fail to resolve {}, {}", host, ::gai_strerror(rc));
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  o.host = text;
  return o;
}

std::string Line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

std::string MachineName() {
  char buf[256] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? buf : "orvofs";
}

int Usage(const std::string& why) {
  std::cerr << "orvofs: " << why << "\n" << kUsage;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  lumet::KeepLargeBuffersInHeap();  // 1 MiB requests and replies, as orvo does
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "-help" || s == "--help" || s == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  auto a = Parse(argc, argv);
  if (!a.ok()) return Usage(a.message());
  if (a->rest.size() != 1) return Usage("give exactly one MOUNTPOINT");
  if (!a->Has("server") || !a->Has("user") || !a->Has("mac"))
    return Usage("-server, -user and -mac are needed");

  orvo::fs::Identity id;
  auto ep = Endpoint(a->Get("server"));
  if (!ep.ok()) return Usage(ep.message());
  id.connect = *ep;
  id.connect.bindAddress = a->Get("from");
  if (a->Has("tls")) {
    if (!a->Has("ca")) return Usage("-tls needs -ca FILE to verify the server");
    id.connect.tls = true;
    id.connect.caFile = a->Get("ca");
  }
  id.login.user = a->Get("user");
  id.login.mac = a->Get("mac");
  id.login.machineName = MachineName();
  id.login.deviceType = 3;
  id.process = {a->Get("process", "tsorvo"), a->Get("process-hash", ORVO_AGENT_HASH)};

  if (a->Has("pw-file")) {
    std::ifstream pw(a->Get("pw-file"));
    if (!pw) return Usage("cannot read " + a->Get("pw-file"));
    id.login.password = Line(pw);
  } else {
    id.login.password = Line(std::cin);
  }
  if (id.login.password.empty()) return Usage("no password given");
  if (a->Has("totp")) {
    id.passcode = Line(std::cin);
    if (id.passcode.empty()) return Usage("no passcode given");
  }
  int conns = std::atoi(a->Get("connections", "4").c_str());
  if (conns < 1 || conns > 64) return Usage("-connections must be 1 to 64");

  const std::string revisions = a->Get("revisions", ".revisions");
  if (revisions.find('/') != std::string::npos || revisions == "." || revisions == "..")
    return Usage("-revisions takes one folder name");

  // Without -log, lines go to standard output.
  if (a->Has("log"))
    lumet::InitLog(a->Get("log"), lumet::LevelFlagsFor(a->Get("level", "info")) & ~lumet::kLogEchoBit,
                   0, false);

  orvo::fs::Pool pool(std::move(id), conns, std::chrono::seconds(60));
  if (auto st = pool.Start(); !st.ok()) {
    std::cerr << "orvofs: fail to log in as " << a->Get("user") << ", " << st.message() << "\n";
    return 1;
  }
  orvo::fs::MountOptions mo;
  mo.mountpoint = a->rest[0];
  mo.foreground = a->Has("f");
  mo.fuseOptions = a->fuseOptions;
  mo.threads = conns * 2;
  mo.revisions = revisions;
  return orvo::fs::Serve(pool, mo);
}
