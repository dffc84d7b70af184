#pragma once
#include <string>
#include <string_view>

namespace lumet {

inline constexpr std::string_view kWhitespace = " \t\r\n\v\f";

// s without leading and trailing characters of `set`.
inline std::string Trim(std::string_view s, std::string_view set = kWhitespace) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(set) - b + 1));
}

}  // namespace lumet
