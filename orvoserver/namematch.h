// Matching directory entry names against a client's pattern, for the
// directory listings and the revision listings.
//
// A name matches when it equals the pattern ignoring letter case, or when it
// matches the pattern as a shell pattern compared case-sensitively: "*" is
// any run of characters other than "/", "?" one such character, "[...]" one
// character of a class ("^" after "[" negates it, "a-z" is a range), and "\"
// makes the next character literal. A malformed pattern matches nothing by
// the shell rule. Characters are UTF-8 code points. Pure functions.
#pragma once

#include <string_view>

#include "lumet/status.h"

namespace orvo {

// Whether name matches pattern by either rule.
bool MatchName(std::string_view pattern, std::string_view name);

// The shell rule alone; "syntax error in pattern" for a malformed pattern
// (whether or not the name would have matched).
lumet::Result<bool> ShellMatch(std::string_view pattern, std::string_view name);

// Equality ignoring letter case (simple case folding of UTF-8 text).
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace orvo
