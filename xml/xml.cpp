/*
 * Loads chosen elements from a configuration file and converts such a file in place between plain
 * and enciphered form. IsUTF8 decides which form a file has, for loading and converting alike.
 * Loading deciphers if needed, parses, keeps the readable part even after a parse error, and walks
 * it to hand matching elements to the decoder. Converting checks the form, runs the cipher in
 * memory and only then replaces the file.
 */
#include "xml/xml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "lumet/file.h"

namespace xml {

using lumet::Result;
using lumet::Status;

namespace {

// Replaces the file with content through a temporary file in the same
// folder, so a crash leaves either the old or the new file.
Status ReplaceFile(const std::string& path, std::string_view content) {
  struct stat old {};
  bool haveOld = ::stat(path.c_str(), &old) == 0;
  // The name differs per process, not per thread, so two threads must not replace the same path at
  // once.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Errorf("open {}: {}", tmp, std::strerror(errno));
  // fsync comes before the rename so that the new name does not reach the disk ahead of its
  // content. fchmod sets 0644 regardless of the umask.
  bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
            ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // Saved here because close and unlink may overwrite errno.
  int err = errno;
  if (ok && haveOld && ::geteuid() == 0) (void)::fchown(fd, old.st_uid, old.st_gid);
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return Status::Errorf("write {}: {}", path, std::strerror(err));
  }
  return Status::OK();
}

// "o:grp_server" gives "grp_server"; the prefix is dropped without looking up its namespace.
std::string_view LocalName(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

struct Scan {
  std::string_view rootName;
  // decode and cut are references, so both must outlive the scan.
  const Decoder& decode;
  const std::set<pugi::xml_node_struct*>& cut;  // elements open where reading stopped
  std::string parseError;
  bool found = false;

  // Document order without recursion: however deeply a damaged file nests
  // its elements, the walk takes no stack for it.
  Status Walk(const pugi::xml_node& top) {
    pugi::xml_node n = top.first_child();
    while (n) {
      bool descend = false;
      if (n.type() == pugi::node_element) {
        if (LocalName(n.name()) != rootName) {
          descend = true;
        } else {
          found = true;
          // Tested before decode runs, so the decoder does not see an incomplete element.
          if (cut.count(n.internal_object())) return Status::Error(parseError);
          if (auto st = decode(n); !st.ok()) return st;
        }
      }
      // A matched element leaves descend false, so the walk passes over its children and goes on
      // to what follows it.
      if (descend && n.first_child()) {
        n = n.first_child();
        continue;
      }
      while (n != top && !n.next_sibling()) n = n.parent();
      if (n == top) break;
      n = n.next_sibling();
    }
    return Status::OK();
  }
};

}  // namespace

Status LoadXML(const std::string& path, std::string_view rootName, const Decoder& decode,
               const endec::DEK* key) {
  auto content = lumet::ReadWholeFile(path);
  if (!content.ok())
    return Status::Errorf("fail to read xml file, fail to read file, {}", content.message());
  bool plain = IsUTF8(*content);
  if (key && !plain) {
    auto clear = key->DecryptFile(*content);
    if (!clear.ok())
      return Status::Errorf("fail to read xml file, fail to decrypt config file, {}",
                            clear.message());
    *content = std::move(*clear);
  }

  pugi::xml_document doc;
  pugi::xml_parse_result parsed =
      doc.load_buffer(content->data(), content->size(), pugi::parse_default,
                      plain ? pugi::encoding_utf8 : pugi::encoding_auto);
  // pugixml keeps what it read before an error; the elements still open at
  // that point are incomplete.
  std::set<pugi::xml_node_struct*> cut;
  if (!parsed) {
    // Follows the last child down to the deepest node, then marks the elements from there up to
    // the root. For "<r><a/><b><c>" this marks c, b and r but not a, so a can still be decoded.
    pugi::xml_node last = doc;
    while (last.last_child()) last = last.last_child();
    for (pugi::xml_node n = last; n && n != doc; n = n.parent())
      if (n.type() == pugi::node_element) cut.insert(n.internal_object());
  }
  // The error text is built even after a clean parse, but Walk uses it only for elements in cut,
  // which is then empty.
  Scan scan{rootName, decode, cut,
            fmt::format("{} at offset {}", parsed.description(), parsed.offset)};
  if (auto st = scan.Walk(doc); !st.ok())
    return Status::Errorf("fail to decode element, file={}, {}", path, st.message());
  if (!scan.found)
    return Status::Errorf("fail to find the element '{}' in the configuration file '{}'",
                          rootName, path);
  return Status::OK();
}

namespace {

enum class Direction { kEncrypt, kDecrypt };

// The checks and the cipher all finish before ReplaceFile, so a failure in them leaves the file as
// it was.
Status Convert(const std::string& path, const endec::DEK& key, Direction dir) {
  bool enc = dir == Direction::kEncrypt;
  const char* prefix = enc ? "fail to encrypt config file" : "fail to decrypt config file";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::Errorf("file not found, {}", path);
  auto content = lumet::ReadWholeFile(path);
  if (!content.ok()) return content.status().Wrap(prefix);
  bool plain = IsUTF8(*content);
  // Without this check, encrypting twice would wrap ciphertext in a second layer.
  if (enc && !plain) return Status::Errorf("{}, encrypted file?", prefix);
  if (!enc && plain) return Status::Errorf("{}, plain text file?", prefix);

  auto out = enc ? key.EncryptFile(*content) : key.DecryptFile(*content);
  if (!out.ok()) return out.status().Wrap(prefix);
  // A wrong DEK passes the padding check now and then; its output is noise
  // that would replace the only copy of the configuration.
  if (!enc && !IsUTF8(*out))
    return Status::Errorf("{}, deciphered content is not UTF-8 text, wrong DEK?", prefix);
  if (auto w = ReplaceFile(path, *out); !w.ok()) return w.Wrap(prefix);
  std::printf("%s %s\n", path.c_str(), enc ? "encrypted" : "decrypted");
  std::fflush(stdout);
  return Status::OK();
}

}  // namespace

Status EncryptXML(const std::string& path, const endec::DEK& key) {
  return Convert(path, key, Direction::kEncrypt);
}

Status DecryptXML(const std::string& path, const endec::DEK& key) {
  return Convert(path, key, Direction::kDecrypt);
}

}  // namespace xml
