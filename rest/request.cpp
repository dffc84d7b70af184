/*
 * Performs one blocking HTTP exchange through libcurl and answers the reply as text or as decoded
 * JSON. Request runs RequestText and hands its body to ParseJSON. RequestText checks the method
 * and address before it opens a connection, then lets the header and body callbacks fill an
 * Exchange on its own stack. The failure text is chosen from three things together: the curl
 * result, the status code and whether the reply's headers had ended. Calls share nothing but the
 * one-time libcurl set-up.
 */
#include "rest/request.h"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "rest/curl_handles.h"

namespace rest {

using lumet::Result;
using lumet::Status;

namespace {

// Bodies larger than this are refused while reading rather than held.
constexpr size_t kMaxBody = 16u << 20;

struct Exchange {
  std::string body;
  bool headersDone = false;  // the reply's header block has ended
  // Set when OnBody refuses a chunk, since curl by itself reports that only as a failed write.
  bool tooLarge = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  // An empty line ends a header block; interim 1xx replies have their own.
  if (line == "\r\n" || line == "\n") ex->headersDone = true;
  // Any count other than the one received makes libcurl abort the transfer.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->headersDone = true;
  // Tested before appending, so the body held never exceeds 16777216 bytes; a reply of exactly
  // that size still passes.
  if (ex->body.size() + size * n > kMaxBody) {
    ex->tooLarge = true;
    return 0;
  }
  ex->body.append(data, size * n);
  return size * n;
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

Status CheckUrl(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u) return Status::Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Status::Errorf("parse {:?}: {}", url, curl_url_strerror(rc));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return Status::Errorf("parse {:?}: no scheme", url);
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return Status::Errorf("unsupported protocol scheme {:?}", s);
  return Status::OK();
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  if (!IsToken(key)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The character after a '-' is raised: "X-LOUD-name" becomes "X-Loud-Name".
    upper = c == '-';
  }
  return out;
}

Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The library's text ends with the input it stopped in.
    std::string what = e.what();
    if (size_t cut = what.find("; last read:"); cut != std::string::npos) what.resize(cut);
    return Status::Errorf("{} (reply of {} bytes)", what, text.size());
  }
}

Result<nlohmann::json> Request(std::string_view method, const std::string& url,
                               const Headers& headers, std::string_view body) {
  auto text = RequestText(method, url, headers, body);
  // Passed on as it is, because RequestText has already put the method and address at the end.
  if (!text.ok()) return text.status();
  auto doc = ParseJSON(*text);
  if (!doc.ok()) return Status::Errorf("fail to parse result, {}, {} {}", doc.message(), method, url);
  return doc;
}

Result<std::string> RequestText(std::string_view method, const std::string& url,
                                const Headers& headers, std::string_view body) {
  auto fail = [&](std::string_view what, const std::string& cause) {
    return Status::Errorf("{}, {}, {} {}", what, cause, method, url);
  };
  CurlGlobalInit();
  if (!IsToken(method))
    return fail("fail to build new request", fmt::format("invalid method {:?}", method));
  if (auto st = CheckUrl(url); !st.ok()) return fail("fail to build new request", st.message());
  CurlEasy curl(curl_easy_init());
  if (!curl) return fail("fail to build new request", "curl_easy_init failed");

  CurlList list;
  for (const auto& [k, v] : headers) {
    std::string line = CanonicalHeaderKey(k) + ": " + v;
    // The text is copied, so line may go out of scope. On null the old list is untouched and still
    // owned by list.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (!next) return fail("fail to build new request", "out of memory");
    (void)list.release();  // next is the same list, grown (or a new one)
    list.reset(next);
  }

  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {0};
  // A string_view need not end in NUL, but CURLOPT_CUSTOMREQUEST takes a C string.
  std::string methodText(method);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  // Keeps libcurl from using signals, which act on the whole process and do not suit several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // https peers prove their name with a certificate from a trusted issuer,
  // loopback or not.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  // A GET that carries a body takes the last branch: it is set up like a POST and then renamed.
  if (methodText == "GET" && body.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (methodText == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (!body.empty() || methodText == "POST" || methodText == "PUT" || methodText == "PATCH") {
      // libcurl keeps this pointer without copying, so body must stay valid until
      // curl_easy_perform returns. The explicit size allows NUL bytes in it.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  std::string cause;
  if (rc != CURLE_OK) {
    cause = ex.tooLarge ? fmt::format("body larger than {} bytes", kMaxBody)
                        : (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
    // No complete header block or no status means there was no reply; otherwise the status below
    // decides first.
    if (!ex.headersDone || status == 0) return fail("fail to request", cause);
  }
  // Anything but 200 fails, a 204 or an unfollowed 302 included. A 503 whose body breaks off is
  // reported by its status plus the read error, not as "fail to read result".
  if (status != 200) {
    if (rc != CURLE_OK)
      return fail(fmt::format("bad result, status code[{}]", status), cause);
    return Status::Errorf("bad result, status code[{}] msg={}, {} {}", status, ex.body, method,
                          url);
  }
  if (rc != CURLE_OK) return fail("fail to read result", cause);
  // The body is a member of ex, so without the move it would be copied.
  return std::move(ex.body);
}

}  // namespace rest
