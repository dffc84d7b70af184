/*
 * Decides whether a name fits a pattern, either as the same text ignoring case or as a shell
 * pattern with stars, question marks, classes and backslash escapes. MatchName tries the plain
 * comparison first and the pattern second; only the first ignores case. ShellMatch checks the
 * syntax of the whole pattern, then cuts it at the stars into chunks and fits them from left to
 * right, each at the earliest place that works. The helpers consume their string views from the
 * front, so what is left in a view is the state of the match.
 */
#include "orvoserver/namematch.h"

#include <locale.h>
#include <wctype.h>

namespace orvo {

namespace {

// This is also a real character, three bytes long in UTF-8, so only a length of 1 marks an invalid
// sequence.
constexpr char32_t kBadRune = 0xFFFD;

// One code point from the front of s: (rune, bytes used); an invalid
// sequence gives kBadRune and 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kBadRune, 0};
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) return {c, 1};
  // The lead byte tells the length; 0x80 to 0xBF only continue a sequence and give 0. For C3 A9, n
  // is 2, the mask leaves 3, and 3 << 6 | 0x29 is 0xE9.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || s.size() < n) return {kBadRune, 1};
  char32_t r = c & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    unsigned char k = static_cast<unsigned char>(s[i]);
    if ((k & 0xC0) != 0x80) return {kBadRune, 1};
    r = r << 6 | (k & 0x3F);
  }
  // Smallest value allowed for each length, which rejects overlong forms: C0 AF would decode to
  // 0x2F, a "/", but is below 0x80.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kBadRune, 1};
  return {r, n};
}

const lumet::Status kBadPattern = lumet::Status::Error("syntax error in pattern");

// The next rune of a class, with "\" escapes; "-" and "]" cannot start one,
// and a class must go on after it.
lumet::Status ClassRune(std::string_view& chunk, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return kBadPattern;
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return kBadPattern;
  }
  auto [rune, n] = DecodeRune(chunk);
  chunk.remove_prefix(n);
  // Success leaves at least one byte in chunk, which lets MatchChunk look at chunk[0] for "-"
  // without a check.
  if ((rune == kBadRune && n == 1) || chunk.empty()) return kBadPattern;
  r = rune;
  return lumet::Status::OK();
}

// Splits off a leading run of "*" and the chunk up to the next "*" outside
// a class.
std::string_view ScanChunk(std::string_view& pattern, bool& star) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  // Keeps a star inside a class in its chunk: "a*[*]b" splits into "a" and then, with star set,
  // "[*]b".
  bool inClass = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inClass = true;
    } else if (c == ']') {
      inClass = false;
    } else if (c == '*' && !inClass) {
      break;
    }
  }
  std::string_view chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
  return chunk;
}

// Matches a chunk (no "*") at the front of s. The whole chunk is always
// read, so a malformed chunk is reported even after a mismatch. On a match,
// rest is what follows in s.
lumet::Result<bool> MatchChunk(std::string_view chunk, std::string_view s,
                               std::string_view* rest) {
  bool failed = false;
  while (!chunk.empty()) {
    // Until failed is set, s is not empty past this point, so s[0] may be read below; afterwards s
    // is left alone and the chunk is only parsed.
    if (!failed && s.empty()) failed = true;
    char c = chunk[0];
    if (c == '[') {
      char32_t r = 0;
      if (!failed) {
        auto [rune, n] = DecodeRune(s);
        r = rune;
        s.remove_prefix(n);
      }
      chunk.remove_prefix(1);
      bool negated = !chunk.empty() && chunk[0] == '^';
      if (negated) chunk.remove_prefix(1);
      bool match = false;
      for (int ranges = 0;; ++ranges) {
        // "]" closes the class only after one entry, so "[]" reaches ClassRune and is a syntax
        // error.
        if (!chunk.empty() && chunk[0] == ']' && ranges > 0) {
          chunk.remove_prefix(1);
          break;
        }
        char32_t lo = 0, hi = 0;
        if (auto st = ClassRune(chunk, lo); !st.ok()) return st;
        // A single character is a range of one; "a-c" replaces hi with "c".
        hi = lo;
        if (chunk[0] == '-') {
          chunk.remove_prefix(1);
          if (auto st = ClassRune(chunk, hi); !st.ok()) return st;
        }
        if (lo <= r && r <= hi) match = true;
      }
      if (match == negated) failed = true;
      continue;
    }
    if (c == '?') {
      if (!failed) {
        if (s[0] == '/') failed = true;
        // Takes a whole character, so "?" covers a two-byte letter.
        s.remove_prefix(DecodeRune(s).second);
      }
      chunk.remove_prefix(1);
      continue;
    }
    // Drops the backslash and falls through to the literal comparison, so an escaped star matches
    // only a star.
    if (c == '\\') {
      chunk.remove_prefix(1);
      if (chunk.empty()) return kBadPattern;
    }
    if (!failed) {
      if (chunk[0] != s[0]) failed = true;
      s.remove_prefix(1);
    }
    chunk.remove_prefix(1);
  }
  if (failed) return false;
  *rest = s;
  return true;
}

// Matching against an empty name fails at once, which turns MatchChunk into a pure syntax check.
lumet::Status CheckPattern(std::string_view pattern) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk = ScanChunk(pattern, star);
    std::string_view rest;
    if (auto m = MatchChunk(chunk, "", &rest); !m.ok()) return m.status();
  }
  return lumet::Status::OK();
}

locale_t Utf8Locale() {
  // Made once and kept for the life of the process; when it cannot be made, SameRuneFolded folds
  // ASCII letters only.
  static locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool SameRuneFolded(char32_t a, char32_t b) {
  if (a == b) return true;
  locale_t loc = Utf8Locale();
  if (!loc) {
    auto lower = [](char32_t r) { return r >= 'A' && r <= 'Z' ? r + 32 : r; };
    return lower(a) == lower(b);
  }
  // Both directions are needed: the two small Greek sigmas differ in lower case but share one
  // capital.
  return ::towlower_l(static_cast<wint_t>(a), loc) == ::towlower_l(static_cast<wint_t>(b), loc) ||
         ::towupper_l(static_cast<wint_t>(a), loc) == ::towupper_l(static_cast<wint_t>(b), loc);
}

}  // namespace

lumet::Result<bool> ShellMatch(std::string_view pattern, std::string_view name) {
  if (auto st = CheckPattern(pattern); !st.ok()) return st;
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk = ScanChunk(pattern, star);
    // A trailing star takes all that is left, provided it holds no "/".
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    std::string_view rest;
    // The result is read without an ok() test because CheckPattern has already ruled out syntax
    // errors.
    auto m = MatchChunk(chunk, name, &rest);
    // The last chunk must use up the name.
    if (*m && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    bool found = false;
    if (star) {
      // Let the star take one more character, never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/' && !found; ++i) {
        // The star has now taken i + 1 bytes. For "*.c" and "a.c.c", i = 0 matches but leaves
        // ".c", which the last chunk may not do; i = 2 uses up the name.
        auto k = MatchChunk(chunk, name.substr(i + 1), &rest);
        if (*k && (!pattern.empty() || rest.empty())) {
          name = rest;
          found = true;
        }
      }
    }
    if (!found) return false;
  }
  return name.empty();
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    auto [ra, na] = DecodeRune(a);
    auto [rb, nb] = DecodeRune(b);
    if (ra == kBadRune || rb == kBadRune) {
      // Invalid text compares byte for byte.
      if (a.substr(0, na) != b.substr(0, nb)) return false;
    } else if (!SameRuneFolded(ra, rb)) {
      return false;
    }
    a.remove_prefix(na);
    b.remove_prefix(nb);
  }
  return a.empty() && b.empty();
}

// A name containing pattern characters still matches itself, even when it is malformed as a
// pattern, such as "a[b". Otherwise a malformed pattern counts as no match, not as an error.
bool MatchName(std::string_view pattern, std::string_view name) {
  if (EqualFold(pattern, name)) return true;
  auto m = ShellMatch(pattern, name);
  return m.ok() && *m;
}

}  // namespace orvo
