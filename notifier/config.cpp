/*
 * Turns the configuration file into a notifierInfo and builds cleaned paths. LoadXML lets the
 * shared XML loader find the named element and passes it to decodeNotifierInfo, whose errors
 * travel back through that loader and are then reworded by their prefix.
 */
#include "notifier/config.h"

#include "xml/xml.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace notify {

namespace {

// Drops a namespace prefix, so "x:server" is matched as "server". The result points into the
// argument's text and must not outlive it.
std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string Quote(std::string_view s) {
  std::string q = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

// Integer attribute: trimmed, empty means 0.
lumet::Status ParseInt(const pugi::xml_node& node, const char* attr, int64_t& out) {
  // pugixml gives "" for a missing attribute, so missing and empty both end up as 0. On failure
  // out keeps its old value.
  std::string v = node.attribute(attr).value();
  size_t b = v.find_first_not_of(" \t\r\n");
  size_t e = v.find_last_not_of(" \t\r\n");
  // For " 10088 " b is 1 and e is 5, so five characters are kept; a value of blanks only becomes
  // empty.
  std::string t = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  if (t.empty()) {
    out = 0;
    return lumet::Status::OK();
  }
  // strtoll would read "12abc" as 12, so everything after one optional sign must be a digit. A
  // lone sign is refused by the size test.
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size() || t.find_first_not_of("0123456789", i) != std::string::npos) {
    return lumet::Status::Errorf("strconv.ParseInt: parsing {}: invalid syntax", Quote(t));
  }
  // strtoll sets errno only on failure; an ERANGE left from an earlier call would reject a good
  // number.
  errno = 0;
  long long n = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return lumet::Status::Errorf("strconv.ParseInt: parsing {}: value out of range", Quote(t));
  }
  out = n;
  return lumet::Status::OK();
}

}  // namespace

lumet::Status decodeNotifierInfo(const pugi::xml_node& element, notifierInfo& info) {
  // Fields are filled in document order: a bad number leaves the earlier ones set, and a repeated
  // element overwrites the one before it.
  for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = LocalName(child.name());
    if (name == "server") {
      serverInfo& s = info.ServerInfo;
      s.LocalAddress = child.attribute("local_address").value();
      s.AccessToken = child.attribute("access_token").value();
      if (auto st = ParseInt(child, "port", s.Port); !st.ok()) return st;
      if (auto st = ParseInt(child, "push_port", s.PushPort); !st.ok()) return st;
    } else if (name == "log") {
      info.LogInfo.Path = child.attribute("path").value();
      if (auto st = ParseInt(child, "keep_days", info.LogInfo.KeepDays); !st.ok()) return st;
    }
  }
  return lumet::Status::OK();
}

lumet::Status LoadXML(const std::string& file, const std::string& elementName,
                      notifierInfo& info) {
  lumet::Status st = xml::LoadXML(
      file, elementName, [&info](const pugi::xml_node& e) { return decodeNotifierInfo(e, info); },
      nullptr);
  if (st.ok()) return st;
  // The shared loader words its failures for orvoserver; the notifier has its
  // own texts for the same three cases.
  const std::string& m = st.message();
  // These prefixes must match the shared loader's wording exactly; a message that matches none is
  // returned unchanged at the end.
  const std::string readPrefix = "fail to read xml file, ";
  const std::string decodePrefix = fmt::format("fail to decode element, file={}, ", file);
  if (m.rfind(readPrefix, 0) == 0) return lumet::Status::Error(m.substr(readPrefix.size()));
  if (m.rfind(decodePrefix, 0) == 0) {
    return lumet::Status::Errorf("The {} has somethine wrong. {}", file,
                                 m.substr(decodePrefix.size()));
  }
  if (m.rfind("fail to find the element", 0) == 0) {
    return lumet::Status::Errorf("Can't find the element '{}' in the configuration file '{}'",
                                 elementName, file);
  }
  return st;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  fs::path p = (!name.empty() && name[0] == '/') ? fs::path(name) : fs::path(dir) / name;
  // This works on the text alone and resolves no symbolic links. "conf" with "./logs/" becomes
  // "conf/logs/", and the loop then drops the last slash but keeps a lone "/".
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

}  // namespace notify
