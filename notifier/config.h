// notifier.conf: the notifier's configuration, root element "push_server".
//
//   <push_server>
//     <server local_address="" port="10088" push_port="10089" access_token="..."/>
//     <log path="logs" keep_days="5"/>
//   </push_server>
//
// No attribute has a default: a missing one is empty or 0. `access_token` is
// what /auth hands out; no route checks it. The file is read as plain XML
// only; `-enc` turns it into a form this loader does not read.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <string>

#include "lumet/status.h"

namespace notify {

struct serverInfo {
  std::string LocalAddress;  // kept; both listeners bind to all interfaces
  int64_t Port = 0;          // HTTP API
  int64_t PushPort = 0;      // push listener
  std::string AccessToken;
};

struct logInfo {
  std::string Path;
  int64_t KeepDays = 0;
};

struct notifierInfo {
  serverInfo ServerInfo;
  logInfo LogInfo;
};

// Decodes a "push_server" element; fails on a number attribute that is not
// a number.
lumet::Status decodeNotifierInfo(const pugi::xml_node& element, notifierInfo& info);

// Loads "push_server" from a plain notifier.conf (no key: a protected file
// is not deciphered and so holds no such element). Failures:
//   "fail to read file, <cause>"
//   "The <file> has somethine wrong. <cause>"
//   "Can't find the element '<elementName>' in the configuration file '<file>'"
lumet::Status LoadXML(const std::string& file, const std::string& elementName,
                      notifierInfo& info);

// dir joined with name and cleaned ("." and "notifier.conf" give
// "notifier.conf"); a name starting with "/" is taken as it is.
std::string JoinPath(const std::string& dir, const std::string& name);

}  // namespace notify
