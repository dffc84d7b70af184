/*
 * Runs the daemon's start-up as one long sequence in Main, where each step relies on what earlier
 * ones left in a single Server object. The DEK comes first, because it opens the dbinfo file and
 * is handed to the configuration loader. The configuration then directs logging, and the opened
 * database supplies the global properties that the file encryption steps read and may add to. The
 * event log and the accounts live on Main's stack, and the Server holds only their addresses.
 * Failures the server can't run without end Main with a status, while lesser ones are logged and
 * passed over.
 */
#include "orvoserver/startup.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "dbinfo/dbinfo.h"
#include "endec/key/genkey.h"
#include "endec/key/keymanager.h"
#include "lumet/alloc.h"
#include "lumet/database/xsql.h"
#include "lumet/log.h"
#include "orvoserver/endecfile.h"
#include "orvoserver/endecswitch.h"
#include "orvoserver/listener.h"
#include "orvoserver/services.h"
#include "orvoserver/users.h"
#include "util/hex.h"
#include "xml/xml.h"

namespace orvo {

using lumet::Status;

namespace {

// The DEK as the listener's key source.
class DekKeys : public KeySource {
 public:
  explicit DekKeys(const endec::DEK& dek) : dek_(dek) {}
  lumet::Result<std::string> Decrypt(std::string_view c) override { return dek_.Decrypt(c); }

 private:
  const endec::DEK& dek_;
};

void displayHelp() {
  std::printf(
      "Display Usage.\nUsage: OrvoServer [options]\noptions:\n  -version\n"
      "  Display the version information\n\n  -config <configuration file directory>\n"
      "  Set the directory of the configuration file\n\n  -dbinfo <dbinfo.cfg filepath>\n"
      "  Set the filepath of the dbinfo.cfg\n\n");
}

// True when neither -help nor --help is given; otherwise prints the usage.
bool optionProcess(const lumet::CmdLine& cl) {
  if (cl.Has("-help") || cl.Has("--help")) {
    displayHelp();
    return false;
  }
  return true;
}

// Blocks until the key manager hands over a DEK, pausing five seconds after each failure with no
// limit on attempts, so the caller needs no error path. The URL is read once, before the loop, so
// each attempt goes to the same address.
endec::DEK FetchDEK() {
  std::string url = endec::KeyManagerURL();
  for (;;) {
    auto dek = endec::NewDEKWithKeyManager(url);
    if (dek.ok()) return std::move(dek.value());
    // Goes to stdout because the log is opened only after the configuration is loaded, and loading
    // comes after this key has arrived.
    std::printf("fail to get DEK with Key Manager, url=%s, err=%s\n", url.c_str(),
                dek.message().c_str());
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

void setLog(const lumet::CmdLine& cl, const std::string& configDir, const Config& cfg) {
  int flags = lumet::LevelFlagsFor(cl.Get("-level"));
  std::string dir = LogDirectory(configDir, cfg.log.path);
  lumet::InitLog(dir, flags, static_cast<int>(cfg.log.keep_days), cfg.server.box_orvo_mode);
  lumet::FlushLogOnStopSignals();
  // Echoes the level as LevelFlagsFor understood it, not the text that was given: the start-up
  // tests see -level error come out as info (14) and TRACE as trace (15).
  std::printf("logLevel=%s (%d) path=%s keepDays=%lld\n", lumet::LevelNameFor(flags).c_str(),
              flags, dir.c_str(), static_cast<long long>(cfg.log.keep_days));
}

// Every connection holds a descriptor: let the process open as many as the
// system allows it, so that max_connections rather than the soft limit
// decides.
void raiseDescriptorLimit() {
  rlimit rl{};
  // Nothing to do when the limits can't be read or the soft one already equals the hard one.
  // Otherwise only the soft limit moves, which needs no privilege: soft 1024 with hard 4096
  // becomes 4096 for both.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0)
    lumet::Warn("fail to raise the open file limit, {}", std::strerror(errno));
}

}  // namespace

std::string LogDirectory(const std::string& configDir, const std::string& logPath) {
  // The default also keeps front() below from being called on an empty string. With configDir
  // /etc/orvo and no log path the result is /etc/orvo/logs.
  std::string path = logPath.empty() ? "logs" : logPath;
  if (path.front() == '/') return path;
  return (std::filesystem::path(configDir) / path).string();
}

Status MakeDirs(const std::string& path) {
  std::string cur;
  // Goes down the path one component at a time: /data/a/b tries /, /data, /data/a and /data/a/b.
  // EEXIST counts as success, so existing parents and repeated starts pass. The first other error
  // ends the walk and leaves the directories made so far. An empty path has no components and
  // gives OK.
  for (const auto& part : std::filesystem::path(path)) {
    cur = (std::filesystem::path(cur) / part).string();
    if (::mkdir(cur.c_str(), 0766) != 0 && errno != EEXIST)
      return Status::Errorf("mkdir {}: {}", cur, std::strerror(errno));
  }
  return Status::OK();
}

void displayConfig(Server& server) {
  Config& c = server.cfg;
  if (c.server.two_factor_authentication)
    lumet::Traceln("\tThe user have to login with use the two factor authentication");
  lumet::Infoln("The server running as Box Orvo 2.0 mode");
  // More than a listing: c refers to the live settings, so push and collect are switched off here
  // for whatever reads them later, whatever the configuration file said.
  c.push.enable = false;
  c.collect.enable = false;
  const ServerConfig& s = c.server;
  lumet::Traceln("Server:");
  lumet::Traceln("\tService local address =", s.local_address);
  lumet::Traceln("\tService port =", s.port);
  lumet::Traceln("\tService SSL =", s.ssl);
  lumet::Traceln("\tService SSL Cert File =", s.ssl_cert_file);
  lumet::Traceln("\tService SSL PKey File =", s.ssl_pkey_file);
  lumet::Traceln("\tService SSL PKey Password =", s.ssl_pkey_password);
  lumet::Traceln("\tService path =", s.service_path);
  lumet::Traceln("\tAccept lowest client version =", server.lowestClientVersion);
  lumet::Traceln("\tRevision path =", s.revision_path);
  lumet::Traceln("\tMax connections =", s.max_connections);
  lumet::Traceln("\tMax connections per address =", s.max_connections_per_address);
  if (!s.company_name.empty()) lumet::Traceln("\tCompany name =", s.company_name);
  lumet::Traceln("Push service:");
  lumet::Traceln("\tEnabled:", false);
  lumet::Traceln("Box Orvo:");
  lumet::Traceln("\tTOTP Enabled:", c.box_orvo.totp_enabled);
  lumet::Traceln("\tMode:", c.box_orvo.mode);
  lumet::Traceln("\tReadMode:", c.box_orvo.read_mode);
  const auto& e = c.serverside_encryption;
  lumet::Traceln("Server side encryption:");
  lumet::Traceln("\tEnabled:", e.use_serverside_encryption);
  if (e.use_serverside_encryption) {
    // The comparison is exact and decides only what is logged. Another method name gets the error
    // line, but start-up isn't stopped at this point.
    if (e.encrypt_method == "AES256" || e.encrypt_method == "AES" || e.encrypt_method == "SEED") {
      lumet::Traceln("\tEncrypt method =", e.encrypt_method);
      lumet::Traceln("\tTemporary file for en/decrypting =", e.temp_path);
    } else {
      lumet::Errorln("An encrypt method of serverside_encryption required set one of 'AES' or "
                     "'SEED'");
    }
  }
}

bool makeFileEncryptionKey(Server& server) {
  if (!server.cfg.serverside_encryption.use_serverside_encryption) return true;
  // A stored key is kept as it is, because files encrypted in earlier runs can be read only with
  // that key.
  if (!server.props->StringEx("file_encryption_key", "").empty()) return true;
  lumet::Info("The server running as Server side encryption with File encryption.");
  lumet::Info("The server requires the file encryption key, so we will generate it now");
  // 32 bytes turn into 64 hexadecimal characters, which is the form kept in global_props.
  crypto::Bytes key(32, '\0');
  if (auto st = endec::GenKey(key); !st.ok()) {
    lumet::Error("fail to make file encryption key, {}", st.message());
    return false;
  }
  std::string hex = util::HexEncode(key);
  crypto::ClearKey(key);
  // The properties object is updated as well as the table, because setUpFileEncryption reads the
  // key from server.props later in this same start.
  server.props->Set("file_encryption_key", hex);
  auto r = server.db->Exec("update global_props set value = ? where name = ?",
                           {hex, "file_encryption_key"});
  if (!r.ok()) {
    lumet::Error("fail to update {}, {}", "file_encryption_key", r.message());
    return false;
  }
  // An UPDATE that matches no row still succeeds, so only the row count shows that the key wasn't
  // stored. Going on would encrypt files with a key that is gone at the next start.
  if (r->rowsAffected == 0) {
    lumet::Error("fail to update {}, no rows", "file_encryption_key");
    return false;
  }
  return true;
}

// Needs makeFileEncryptionKey to have run, since on a first start that is what puts a key into
// server.props. Only a missing key makes this return false; trouble with temp_path is logged and
// start-up goes on.
bool setUpFileEncryption(Server& server) {
  const auto& e = server.cfg.serverside_encryption;
  if (!e.use_serverside_encryption) return true;
  FileCipher fc = makeFileCipher(server.cfg, *server.props);
  if (fc.keyMissing) {
    // Padding an empty key would encrypt every file with a key anyone knows.
    lumet::Error("fail to make file encryption key, {}",
                 "file_encryption_key holds no hexadecimal key");
    return false;
  }
  server.fileCipher = fc.cipher;
  // The cipher is already in place here, so a server without temp_path still starts and lacks only
  // the switching between the two forms.
  if (e.temp_path.empty()) {
    lumet::Warn("no temp_path is set: files can't be switched between plain and encrypted form");
    return true;
  }
  if (auto st = MakeDirs(e.temp_path); !st.ok()) lumet::Error("{}", st.message());
  // Runs before the listener exists, so no client of this process can have a switch under way, and
  // what is found comes from an earlier run.
  if (auto gone = removeSwitchLeftovers(e.temp_path); !gone.ok()) {
    lumet::Warn("fail to clear the temporary files in '{}', {}", e.temp_path, gone.message());
  } else {
    for (const std::string& name : *gone)
      lumet::Info("Removed the temporary file '{}' of an unfinished en/decrypting", name);
  }
  struct stat temp {}, root {};
  // rename fails between file systems, so different st_dev values mean that a switch can't finish.
  // When either stat fails there is nothing to compare, and no warning is given.
  if (::stat(e.temp_path.c_str(), &temp) == 0 &&
      ::stat(server.cfg.server.service_path.c_str(), &root) == 0 && temp.st_dev != root.st_dev)
    lumet::Warn("The temporary path '{}' is not on the file system of the service path '{}': "
                "files can't be switched between plain and encrypted form",
                e.temp_path, server.cfg.server.service_path);
  return true;
}

int Main(int argc, char** argv) {
  // Line buffering sends each finished line out at once. Without it, stdout going to a pipe or
  // file would be held back in a large buffer.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  lumet::KeepLargeBuffersInHeap();
  auto server = std::make_unique<Server>();
  auto cl = lumet::NewCmdLine(argc, argv);
  // Answered before the DEK is fetched, so neither this nor the message about -dbinfo waits for a
  // key manager.
  if (cl.Has("-version")) {
    std::printf("Version: %s\n", ServerVersion());
    return 0;
  }
  std::string configDir = cl.Get("-config");
  if (!cl.Has("-dbinfo")) {
    std::printf("set dbinfo parameter\n");
    return 0;
  }

  endec::DEK dek = FetchDEK();
  auto info = dbinfo::DecryptWithDEK(cl.Get("-dbinfo"), dek);
  if (!info.ok()) {
    std::printf("%s\n", info.message().c_str());
    return 1;
  }
  // With no -config, the working directory is used both for orvoserver.conf and for a relative log
  // path.
  if (configDir.empty()) configDir = ".";
  server->configDir = configDir;
  // The DEK lets the loader read a configuration file that is stored enciphered. Errors are
  // printed rather than logged, since setLog needs the settings loaded here.
  Status loaded = xml::LoadXML(
      (std::filesystem::path(configDir) / "orvoserver.conf").string(), "grp_server",
      [&](const pugi::xml_node& n) { return DecodeConfig(n, server->cfg); }, &dek);
  dek.Clear();
  if (!loaded.ok()) {
    std::printf("%s\n", loaded.message().c_str());
    return 1;
  }
  setDefaultCommonValue(server->cfg);
  setLog(cl, configDir, server->cfg);

  lumet::xsql::ConnInfo conn{info->ID, info->PW, info->DB, info->IP, info->Port};
  crypto::ClearKey(info->PW);
  if (!lumet::xsql::setDB(conn).ok()) return 0;
  crypto::ClearKey(conn.PW);
  // Closes the shared database on each of the returns below. It is declared after the database is
  // opened, so a failed setDB doesn't reach it, and before the event log and the accounts, so
  // those are destroyed while the database is still open.
  struct CloseDB {
    ~CloseDB() { lumet::xsql::CloseDB(); }
  } closeDB;
  server->db = &lumet::xsql::SharedDB();
  DekKeys keys(dek);
  server->keys = &keys;
  EventLog events(*server);
  server->events = &events;
  Accounts accounts(*server->db, *server->events, *server->clock);
  server->accounts = &accounts;
  server->getUserName = [&accounts](const std::string& id) { return accounts.getUserName(id); };

  // Missing user names are only logged, but missing global properties stop start-up, because the
  // session timeout and the file encryption key are read from them below.
  if (auto st = loadUserNames(*server); !st.ok()) lumet::Error("{}", st.message());
  if (auto st = server->props->Init(*server->db); !st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 0;
  }
  if (cl.Has("-copy")) {
    std::string src = cl.Get("-src"), dst = cl.Get("-dst");
    std::printf("copy started, src=%s dst=%s\n", src.c_str(), dst.c_str());
    if (auto st = runCopyTool(*server, src, dst); !st.ok())
      std::printf("%s\n", st.message().c_str());
    else
      std::printf("copy done, src=%s dst=%s\n", src.c_str(), dst.c_str());
    return 0;
  }
  server->tr_session_timeout = server->props->Int64Ex("tr_session_timeout", 0);
  applyAccountSettings(*server);
  if (!optionProcess(cl)) return 0;
  // Must come before displayConfig, which lists the lowest client version.
  if (!server->cfg.server.client_version.empty())
    server->lowestClientVersion = server->cfg.server.client_version;
  displayConfig(*server);

  if (!makeFileEncryptionKey(*server)) return 0;
  // The directories must exist before the next two steps: setUpFileEncryption compares the file
  // system of the service path with that of temp_path, and startDiskMonitor fails on a missing
  // directory.
  for (const std::string& p : {server->cfg.server.service_path, server->cfg.server.revision_path})
    if (auto st = MakeDirs(p); !st.ok()) lumet::Error("{}", st.message());
  if (!setUpFileEncryption(*server)) return 0;
  if (auto st = startDiskMonitor(*server); !st.ok()) {
    lumet::Error("fail to run disk mon, {}", st.message());
    return 0;
  }
  startRevisionTask(*server);

  std::printf("OrvoServer. Tessaran Server Core Engine.\n");
  std::printf("Version %s, listening on port %lld%s\n", ServerVersion(),
              static_cast<long long>(server->cfg.server.port),
              server->cfg.server.ssl ? " (TLS)" : "");
  lumet::Info("UTC Build Time: {} Version: {}", BuildTime(), ServerVersion());

  ListenerOptions lo;
  lo.port = static_cast<int>(server->cfg.server.port);
  lo.ssl = server->cfg.server.ssl;
  lo.ssl_cert_file = server->cfg.server.ssl_cert_file;
  lo.ssl_pkey_file = server->cfg.server.ssl_pkey_file;
  lo.ssl_pkey_password = server->cfg.server.ssl_pkey_password;
  lo.keySource = &keys;
  lo.maxConnections = server->cfg.server.max_connections;
  lo.maxConnectionsPerAddress = server->cfg.server.max_connections_per_address;
  // Done before the listener is made, so the higher limit already holds for the first connection.
  raiseDescriptorLimit();
  Listener listener(*server, lo);
  // Run never returns, so no status follows it, and the locals that the server points to stay
  // alive as long as connections are served.
  listener.Run();
}

}  // namespace orvo
