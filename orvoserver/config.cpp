/*
 * Turns one root element of the configuration into a Config. DecodeConfig walks the child elements
 * and picks a section decoder by element name; the decoder pulls its attributes through an Attrs
 * wrapper. The first attribute that does not parse ends the decode with its error, and the fields
 * written until then stay in cfg. setDefaultCommonValue has to run after decoding, because it
 * overwrites settings the file may have given.
 */
#include "orvoserver/config.h"

#include <charconv>

#include "lumet/strings.h"

namespace orvo {

using lumet::Status;

namespace {

// Reads one element's attributes; each reader keeps the default when the
// attribute is absent.
class Attrs {
 public:
  explicit Attrs(const pugi::xml_node& n) : n_(n) {}

  // An attribute that is present but empty yields "" rather than the default, and the text is not
  // trimmed. This reader cannot fail; it answers a Status so that it fits a TRY or a return like
  // the other two.
  Status Text(const char* name, std::string& out, const char* dflt) {
    pugi::xml_attribute a = n_.attribute(name);
    out = a ? a.value() : dflt;
    return Status::OK();
  }
  Status Bool(const char* name, bool& out, bool dflt) {
    // Set first, so that a value that does not parse leaves the default behind.
    out = dflt;
    pugi::xml_attribute a = n_.attribute(name);
    if (!a) return Status::OK();
    std::string v = lumet::Trim(a.value());
    if (v.empty() || v == "0" || v == "f" || v == "F" || v == "FALSE" || v == "false" ||
        v == "False") {
      out = false;
    } else if (v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True") {
      out = true;
    } else {
      return Bad(name, v, "bool");
    }
    return Status::OK();
  }
  Status Int(const char* name, int64_t& out, int64_t dflt) {
    out = dflt;
    pugi::xml_attribute a = n_.attribute(name);
    if (!a) return Status::OK();
    std::string v = lumet::Trim(a.value());
    if (v.empty()) {
      // So port="" gives 0, while a missing port gives the default 10080.
      out = 0;
      return Status::OK();
    }
    std::string_view digits = v;
    // from_chars takes a minus sign but no plus, so "+42" is handed over as "42".
    if (digits.front() == '+') digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // The whole text must be used up: "12ab" stops at the a and "1.5" at the point, and both are
    // refused. A number too large for int64_t is reported in ec, and a lone "+" leaves nothing to
    // parse.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
      return Bad(name, v, "int");
    return Status::OK();
  }

 private:
  Status Bad(const char* name, const std::string& v, const char* kind) {
    return Status::Errorf("invalid {} value '{}' for attribute {} of element {}", kind, v, name,
                          n_.name());
  }
  pugi::xml_node n_;
};

// The do/while makes the macro one statement, and st_ lives just inside its if, so several can
// follow each other in a function.
#define TRY(expr)                  \
  do {                             \
    if (Status st_ = (expr); !st_) \
      return st_;                  \
  } while (0)

// An absent attribute is written with its default, so a repeated element replaces the earlier one
// whole: after port="1", a second server element without a port sets 10080 again.
Status DecodeServer(Attrs a, ServerConfig& c) {
  TRY(a.Int("port", c.port, 10080));
  TRY(a.Bool("ssl", c.ssl, false));
  TRY(a.Text("ssl_cert_file", c.ssl_cert_file, "server.crt"));
  TRY(a.Text("ssl_pkey_file", c.ssl_pkey_file, "server.key"));
  TRY(a.Text("ssl_pkey_password", c.ssl_pkey_password, ""));
  TRY(a.Text("service_path", c.service_path, "/storage/tessaran/T1"));
  TRY(a.Text("revision_path", c.revision_path, "/storage/tessaran/REV"));
  TRY(a.Text("company_name", c.company_name, ""));
  TRY(a.Bool("box_orvo_mode", c.box_orvo_mode, false));
  TRY(a.Bool("two_factor_authentication", c.two_factor_authentication, false));
  TRY(a.Text("client_version", c.client_version, ""));
  TRY(a.Int("max_connections", c.max_connections, 10000));
  TRY(a.Int("max_connections_per_address", c.max_connections_per_address, 256));
  return a.Text("local_address", c.local_address, "localhost");
}

Status DecodeEncryption(Attrs a, ServersideEncryptionConfig& c) {
  TRY(a.Bool("use_serverside_encryption", c.use_serverside_encryption, false));
  TRY(a.Text("encrypt_method", c.encrypt_method, "AES"));
  return a.Text("temp_path", c.temp_path, "/storage/temp");
}

Status DecodeLog(Attrs a, LogConfig& c) {
  TRY(a.Text("path", c.path, "logs"));
  return a.Int("keep_days", c.keep_days, 5);
}

Status DecodeBoxOrvo(Attrs a, BoxOrvoConfig& c) {
  TRY(a.Bool("totp_enabled", c.totp_enabled, false));
  TRY(a.Text("mode", c.mode, "standard"));
  TRY(a.Text("read_mode", c.read_mode, "real"));
  return a.Text("agent_hash", c.agent_hash, "");
}

Status DecodePush(Attrs a, PushConfig& c) {
  // Push is on as soon as the element exists, even an empty one; without the element PushConfig
  // keeps it off.
  TRY(a.Bool("enable", c.enable, true));
  TRY(a.Text("server_address", c.server_address, "localhost"));
  TRY(a.Int("port", c.port, 10098));
  TRY(a.Int("push_port", c.push_port, 10099));
  return a.Text("domain", c.domain, "BOX");
}

Status DecodeGrpHq(Attrs a, GrpHqConfig& c) {
  TRY(a.Bool("inproc", c.inproc, false));
  TRY(a.Text("server_address", c.server_address, ""));
  TRY(a.Int("port", c.port, 0));
  return a.Int("max_connections", c.max_connections, 0);
}

Status DecodeCollect(Attrs a, CollectConfig& c) { return a.Bool("enable", c.enable, false); }

Status DecodeMail(Attrs a, MailConfig& c) {
  return a.Text("default_smtp_host", c.default_smtp_host, "localhost");
}

}  // namespace

Status DecodeConfig(const pugi::xml_node& root, Config& cfg) {
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
    if (n.type() != pugi::node_element) continue;
    std::string_view name = n.name();
    // Drops a namespace prefix, so "x:server" is matched as "server".
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    Status st;
    if (name == "server") st = DecodeServer(Attrs(n), cfg.server);
    else if (name == "serverside_encryption") st = DecodeEncryption(Attrs(n), cfg.serverside_encryption);
    else if (name == "log") st = DecodeLog(Attrs(n), cfg.log);
    else if (name == "box_orvo") st = DecodeBoxOrvo(Attrs(n), cfg.box_orvo);
    else if (name == "push") st = DecodePush(Attrs(n), cfg.push);
    else if (name == "grp_hq") st = DecodeGrpHq(Attrs(n), cfg.grp_hq);
    else if (name == "collect") st = DecodeCollect(Attrs(n), cfg.collect);
    else if (name == "mail") st = DecodeMail(Attrs(n), cfg.mail);
    // A name that matched no branch leaves st as constructed, which passes here, and the loop goes
    // on.
    if (!st.ok()) return st;
  }
  return Status::OK();
}

void setDefaultCommonValue(Config& cfg) {
  cfg.box_orvo.mode = "secu";
  cfg.box_orvo.totp_enabled = true;
  cfg.server.box_orvo_mode = true;
  cfg.grp_hq.inproc = true;
  // The path is empty both when the log element is missing and when it says path="".
  if (cfg.log.path.empty()) cfg.log.path = "logs";
}

}  // namespace orvo
