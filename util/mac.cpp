/*
 * Reads hardware addresses, brings them to one spelling and derives key bytes from the lowest; two
 * separate checks of address text stand at the end. An HwAddrSource lists raw texts when it is
 * called; MacAddrs runs it and filters the result through Normalise, and KeyWithMac hashes the
 * lowest text that MacAddrs returns. An error from the source passes through MacAddrs unchanged,
 * and KeyWithMac then wraps it.
 */
#include "util/mac.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "crypto/aes.h"

namespace util {

using lumet::Result;
using lumet::Status;

namespace {

// Lower-case hex pairs joined by ':'; empty when the text is not an address
// or the address is all zeros (the loopback's).
std::string Normalise(std::string_view raw) {
  std::string out;
  bool nonZero = false;
  size_t i = 0;
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  while (i < raw.size() && std::isspace(static_cast<unsigned char>(raw[i]))) ++i;
  size_t end = raw.size();
  while (end > i && std::isspace(static_cast<unsigned char>(raw[end - 1]))) --end;
  raw = raw.substr(i, end - i);
  if (raw.empty()) return {};
  // Each turn takes one pair and the separator after it, with no limit on the number of pairs, so
  // 20-byte addresses pass too. A trailing separator fails on the next turn, where no pair is
  // left. "0A-00" becomes "0a:00".
  for (size_t p = 0;; p += 3) {
    if (p + 2 > raw.size() || !hex(raw[p]) || !hex(raw[p + 1])) return {};
    if (!out.empty()) out += ':';
    for (int k = 0; k < 2; ++k) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(raw[p + k])));
      if (c != '0') nonZero = true;
      out += c;
    }
    if (p + 2 == raw.size()) break;
    if (raw[p + 2] != ':' && raw[p + 2] != '-') return {};
  }
  return nonZero ? out : std::string();
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      // Runs of separators add no empty entries: "a, b" gives two.
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

HwAddrSource SysfsHwAddrs(std::string dir) {
  return [dir = std::move(dir)]() -> Result<std::vector<std::string>> {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Status::Errorf("fail to list interfaces, {}, {}", dir, ec.message());
    std::vector<std::string> out;
    for (const auto& entry : it) {
      std::ifstream in(entry.path() / "address");
      std::string line;
      // An interface with a missing or empty address file is skipped, not treated as an error.
      if (in && std::getline(in, line)) out.push_back(line);
    }
    return out;
  };
}

HwAddrSource FixedHwAddrs(std::vector<std::string> addrs) {
  return [addrs = std::move(addrs)]() -> Result<std::vector<std::string>> { return addrs; };
}

HwAddrSource DefaultHwAddrs() {
  // The variable is read here, once, while the folder is listed again each time the returned
  // source is called.
  if (const char* v = std::getenv(kHwAddrsEnv)) return FixedHwAddrs(SplitList(v));
  return SysfsHwAddrs();
}

Result<std::vector<std::string>> MacAddrs(const HwAddrSource& source) {
  auto raw = source();
  if (!raw.ok()) return raw.status();
  std::vector<std::string> out;
  for (const auto& r : *raw) {
    std::string a = Normalise(r);
    if (!a.empty()) out.push_back(std::move(a));
  }
  if (out.empty()) return Status::Error("not found mac");
  return out;
}

Result<std::string> KeyWithMac(size_t length, const HwAddrSource& source) {
  if (length > SHA256_DIGEST_LENGTH)
    return Status::Errorf("fail to make key with mac, length {} is over {}", length,
                          SHA256_DIGEST_LENGTH);
  auto addrs = MacAddrs(source);
  if (!addrs.ok()) return addrs.status().Wrap("fail to get mac address");
  // MacAddrs never succeeds with an empty list, so min_element has an entry to point at. Digits
  // sort before letters in ASCII, so a text starting "08" is lower than one starting "0a".
  const std::string& lowest = *std::min_element(addrs->begin(), addrs->end());
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(lowest.data()), lowest.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  std::string key = digest.substr(0, length);
  crypto::ClearKey(digest);
  return key;
}

bool IsDeviceMac(std::string_view text) {
  // Six pairs and five separators make 17 characters; checking this first keeps text[2] in range.
  // The separators sit at 2, 5, 8, 11 and 14, where i % 3 is 2.
  if (text.size() != 17) return false;
  const char sep = text[2];
  if (sep != '-' && sep != ':') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool ok = i % 3 == 2 ? text[i] == sep : std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
    if (!ok) return false;
  }
  return true;
}

bool IsIPLiteral(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace util
