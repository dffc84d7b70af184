#pragma once
// libcurl set-up and owning handles, shared by the HTTP and SMTP clients.
#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace rest {

// curl_global_init once per process, before the first handle.
inline void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using CurlEasy = std::unique_ptr<CURL, EasyFree>;
using CurlList = std::unique_ptr<curl_slist, ListFree>;
using CurlUrl = std::unique_ptr<CURLU, UrlFree>;

}  // namespace rest
