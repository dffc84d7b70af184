// The server's configuration file, "orvoserver.conf" (root element
// grp_server), plain or protected with the DEK.
//
// Each setting is an attribute of a child element of the root. The defaults
// apply to the attributes of an element that is present; an element missing
// altogether leaves its settings empty, 0 or false. Unknown elements and
// attributes are ignored. Booleans take 1 t T TRUE true True / 0 f F FALSE
// false False, integers decimal digits with an optional sign, both with white
// space around ignored and empty meaning false or 0; anything else fails the
// load. Loaded once at start and read-only afterwards.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>

#include "lumet/status.h"

namespace orvo {

struct ServerConfig {
  int64_t port = 0;
  bool ssl = false;
  std::string ssl_cert_file;
  std::string ssl_pkey_file;
  std::string ssl_pkey_password;  // hex of the DEK-enciphered password
  std::string service_path;
  std::string revision_path;
  std::string company_name;
  bool box_orvo_mode = false;
  bool two_factor_authentication = false;
  std::string client_version;
  std::string local_address;
  // Open client connections in all and from one address; 0 or less turns a
  // limit off. These defaults hold even without a server element.
  int64_t max_connections = 10000;
  int64_t max_connections_per_address = 256;
};

struct ServersideEncryptionConfig {
  bool use_serverside_encryption = false;
  std::string encrypt_method;
  std::string temp_path;
};

struct LogConfig {
  std::string path;
  int64_t keep_days = 0;
};

struct BoxOrvoConfig {
  bool totp_enabled = false;
  std::string mode;
  std::string read_mode;
  // SHA-256 (64 lower-case hex digits) of the genuine client agent "tsorvo";
  // empty means the build's default.
  std::string agent_hash;
};

struct PushConfig {
  bool enable = false;
  std::string server_address;
  int64_t port = 0;
  int64_t push_port = 0;
  std::string domain;
};

struct GrpHqConfig {
  bool inproc = false;
  std::string server_address;
  int64_t port = 0;
  int64_t max_connections = 0;
};

struct CollectConfig {
  bool enable = false;
};

struct MailConfig {
  // SMTP host used when the global property smtp_server_host is missing or
  // empty.
  std::string default_smtp_host = "localhost";
};

struct Config {
  ServerConfig server;
  ServersideEncryptionConfig serverside_encryption;
  LogConfig log;
  BoxOrvoConfig box_orvo;
  PushConfig push;
  GrpHqConfig grp_hq;
  CollectConfig collect;
  MailConfig mail;
};

// Decodes one grp_server element over cfg (a later element decodes over an
// earlier one, as the loader hands them in document order).
lumet::Status DecodeConfig(const pugi::xml_node& root, Config& cfg);

// The values this server always runs with, whatever the file says.
void setDefaultCommonValue(Config& cfg);

}  // namespace orvo
