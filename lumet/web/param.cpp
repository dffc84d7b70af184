#include "lumet/web/param.h"

#include "lumet/log.h"

namespace lumet::web {

std::string Param::GetParam(const std::string& name) const {
  if (Request.method == "GET") {
    // lower_bound: the first of equal keys, which keep their query order.
    auto it = Request.params.lower_bound(name);
    return it == Request.params.end() || it->first != name ? std::string() : it->second;
  }
  for (const auto& [k, v] : form_) {
    if (k == name) return v;
  }
  return {};
}

std::string EncodeDoc(const nlohmann::json& doc) {
  // Texts from request parameters may hold broken UTF-8; they are written
  // with U+FFFD instead of failing the reply.
  std::string raw = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  // Outside strings the encoder never writes these characters, so escaping
  // them everywhere only touches string contents.
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

bool Param::SendDoc() {
  if (!allowOrigin.empty()) {
    Writer.set_header("Access-Control-Allow-Origin", allowOrigin);
    if (allowCredentials) Writer.set_header("Access-Control-Allow-Credentials", "true");
  }
  Writer.status = 200;
  Writer.set_content(EncodeDoc(Ret) + "\n", "application/json");
  return true;
}

bool Param::Fail(const std::string& message, std::source_location loc) {
  Ret["result"] = false;
  Ret["message"] = message;
  if (!message.empty()) LogAt(Level::Warn, loc, message);
  return SendDoc();
}

}  // namespace lumet::web
