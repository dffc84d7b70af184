/*
 * Collects what a test process leaves for the secrets scan: the secrets it used, its logs and the
 * output it captured, in files or folders named by process id. Every function asks for the scan
 * folder again, and an unset or empty variable turns recording off and leaves log paths as the
 * caller gave them. Failures to create a folder or open a file are ignored, so recording does not
 * fail a test.
 */
#include "testsupport/secrets.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// One write per call: lines of concurrent threads do not mix.
void Append(const std::string& path, const std::string& text) {
  // O_APPEND makes each write land at the current end of the file, mode 0600 keeps noted secrets
  // from other users, and O_CLOEXEC keeps the descriptor out of programs the test starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

std::string Hex(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a negative char would index before the table. Byte 0xAF gives "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The command line as hex arguments separated by spaces: the scan matches it
// with the test's section of CTest's log.
std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  std::string out;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    // Arguments end in a NUL byte, and a last one without it runs to the end. "ls", "-l" become
    // "6c73 2d6c".
    if (end == std::string::npos) end = all.size();
    if (!out.empty()) out += ' ';
    out += Hex(std::string_view(all).substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string ProcessLogDir() {
  return SecretsScanDir() + "/logs/" + std::to_string(::getpid());
}

}  // namespace

std::string SecretsScanDir() {
  const char* v = std::getenv("ORVO_SECRETS_SCAN_DIR");
  return v && *v ? std::string(v) : std::string();
}

void NoteSecret(std::string_view secret, std::string_view kind) {
  std::string dir = SecretsScanDir();
  if (dir.empty() || secret.size() < 4) return;
  std::error_code ec;
  fs::create_directories(dir + "/secrets", ec);
  std::string path = dir + "/secrets/" + std::to_string(::getpid()) + ".txt";
  {
    // The first line of each process's file (a forked child gets its own).
    static std::mutex mu;
    static pid_t headerFor = 0;
    // Held until the header is written, so no other thread's secret can come before it.
    std::lock_guard<std::mutex> lock(mu);
    if (headerFor != ::getpid()) {
      headerFor = ::getpid();
      Append(path, "cmd " + CommandLine() + "\n");
    }
  }
  Append(path, std::string(kind) + " " + Hex(secret) + "\n");
}

std::string ScanLogDir(const std::string& fallback) {
  if (!ScanningSecrets()) return fallback;
  std::error_code ec;
  fs::create_directories(ProcessLogDir(), ec);
  // A fallback ending in a slash has an empty filename and becomes "log".
  std::string name = fs::path(fallback).filename().string();
  return ProcessLogDir() + "/" + (name.empty() ? "log" : name);
}

void RemoveUnlessScanned(const std::string& dir) {
  std::string scan = SecretsScanDir();
  // The added slash keeps a sibling such as /scan2 from passing as part of /scan.
  if (!scan.empty() && dir.rfind(scan + "/", 0) == 0) return;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void KeepOutput(std::string_view name, std::string_view text) {
  if (!ScanningSecrets()) return;
  static std::atomic<int> n{0};
  std::error_code ec;
  fs::create_directories(ProcessLogDir(), ec);
  Append(ProcessLogDir() + "/" + std::string(name) + "-" + std::to_string(++n) + ".out",
         std::string(text));
}

}  // namespace testsupport
