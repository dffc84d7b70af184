// Param: one HTTP request of the lumet web layer and the JSON reply being
// built for it.
//
// GetParam reads request parameters by the rules the product's HTTP clients
// rely on: a "GET" reads the URL query; a "POST" reads its parsed form (body
// values and URL query, in the order the handler parsed them); any other
// method reads nothing. SendDoc writes Ret as one JSON object with sorted
// keys, "<", ">" and "&" escaped as \u003c, \u003e, \u0026, and a trailing
// newline. A Param belongs to the request's thread.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <source_location>
#include <string>
#include <utility>
#include <vector>

namespace lumet::web {

// Parsed form values in lookup order.
using FormValues = std::vector<std::pair<std::string, std::string>>;

class Param {
 public:
  Param(const httplib::Request& request, httplib::Response& writer, FormValues form)
      : Writer(writer), Request(request), form_(std::move(form)) {}

  httplib::Response& Writer;
  const httplib::Request& Request;
  nlohmann::json Ret = nlohmann::json::object();
  std::string allowOrigin;
  bool allowCredentials = false;

  // The first value of `name`; empty if absent.
  std::string GetParam(const std::string& name) const;
  bool SendDoc();
  // "result" false and "message" set; a non-empty message is logged at
  // warning level against the caller's source line.
  bool Fail(const std::string& message,
            std::source_location loc = std::source_location::current());

 private:
  FormValues form_;
};

// The JSON text SendDoc writes for a value (without the trailing newline).
std::string EncodeDoc(const nlohmann::json& doc);

}  // namespace lumet::web
