// Web client: one HTTP request whose reply is a JSON document.
//
// Request sends method + url with the given headers (set under their
// canonical names) and body, and on status 200 decodes the whole reply body
// as JSON. Every failure names the method and address at its end:
//   "fail to build new request, <cause>, GET <url>"
//   "fail to request, <cause>, GET <url>"          (no reply)
//   "fail to read result, <cause>, GET <url>"      (reply cut short)
//   "fail to parse result, <cause>, GET <url>"     (body is not JSON; the
//                                                   cause never quotes it)
//   "bad result, status code[<code>] msg=<body>, GET <url>"
//   "bad result, status code[<code>], <cause>, GET <url>" (body unreadable)
// No time limit is set. Redirects are not followed, only http and https are
// spoken, and loopback addresses never go through a proxy. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "lumet/status.h"

namespace rest {

using Headers = std::map<std::string, std::string>;

lumet::Result<nlohmann::json> Request(std::string_view method, const std::string& url,
                                      const Headers& headers = {}, std::string_view body = {});

// The same exchange, answering the reply body undecoded (status 200 only).
lumet::Result<std::string> RequestText(std::string_view method, const std::string& url,
                                       const Headers& headers = {}, std::string_view body = {});

// Decodes a JSON text. The error names what is wrong and where, never the
// text itself (a reply may carry secrets).
lumet::Result<nlohmann::json> ParseJSON(std::string_view text);

// "content-type" -> "Content-Type": the first letter and every letter after
// '-' upper case, the rest lower case. A key with characters that are not
// allowed in a header name is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

}  // namespace rest
