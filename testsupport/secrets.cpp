#include "testsupport/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace testsupport {

std::string SecretsScanDir() {
  const char* v = std::getenv("ORVO_SECRETS_SCAN_DIR");
  return v && *v ? std::string(v) : std::string();
}

void NoteSecret(std::string_view secret) {
  std::string dir = SecretsScanDir();
  if (dir.empty() || secret.size() < 4) return;
  std::error_code ec;
  std::filesystem::create_directories(dir + "/secrets", ec);
  static const char kHex[] = "0123456789abcdef";
  std::string line;
  for (unsigned char c : secret) {
    line += kHex[c >> 4];
    line += kHex[c & 15];
  }
  line += '\n';
  std::string path = dir + "/secrets/" + std::to_string(::getpid()) + ".txt";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write per line: lines of concurrent threads do not mix.
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

std::string ScanLogDir(const std::string& fallback) {
  std::string dir = SecretsScanDir();
  if (dir.empty()) return fallback;
  std::error_code ec;
  std::filesystem::create_directories(dir + "/logs", ec);
  return dir + "/logs/" + std::to_string(::getpid());
}

}  // namespace testsupport
