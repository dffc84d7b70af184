/*
 * Decides whether a client process may use a path in the requested mode. orvoCheckProcess first
 * lets the agent program through, then reads the device's rules from the database and takes the
 * first one whose name, hash, folder, mode and active text all match. A refusal leaves warnings
 * that tell which check failed, and one event.
 */
#include "orvoserver/apps.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "orvoserver/server.h"

namespace orvo {

namespace {

// tolower is undefined for negative values, hence the unsigned char parameter.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

struct Rule {
  std::string app_path, hash, folder, mode, active;
};

std::vector<Rule> DeviceRules(session& s) {
  std::vector<Rule> rules;
  // The order by seq decides which rule wins when several match. A failed query gives an empty
  // list, so the process is refused.
  auto r = s.server().db->Query(
      "select oaa.device_seq, oaa.app_path, oaa.hash, oaa.folder, oaa.mode, oaa.active"
      " from orvo_allow_app oaa join device_info di on oaa.device_seq = di.seq"
      " where di.ip = ? and di.mac_address = ? order by oaa.seq",
      {s.clientHost(), s.macAddress});
  if (!r.ok()) {
    s.Error("Application does not exist");
    return rules;
  }
  while (r->Next())
    rules.push_back({(*r)["app_path"].String(), (*r)["hash"].String(), (*r)["folder"].String(),
                     (*r)["mode"].String(), (*r)["active"].String()});
  return rules;
}

bool IsAgent(const Server& server, const std::string& processName, const std::string& hash) {
  std::string base = processName.substr(processName.rfind('/') + 1);
  if (base != "tsorvo") return false;
  const std::string& configured = server.cfg.box_orvo.agent_hash;
  const std::string expected = configured.empty() ? DefaultAgentHash() : configured;
  // A configured hash replaces the built-in one instead of adding to it. The length test keeps an
  // empty or cut-off setting from matching an equally short hash. Unlike in the rules, case
  // matters here.
  return expected.size() == 64 && hash == expected;
}

}  // namespace

std::string FolderPart(const std::string& path) {
  // "a//b/./c/" becomes "a/b/c/", loses its last slash and yields "a/b".
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::pair<std::string, bool> orvoCheckProcess(session& s, const std::string& processName,
                                              const std::string& processHash,
                                              const std::string& filePath,
                                              const std::string& requestedMode) {
  Server& server = s.server();
  if (IsAgent(server, processName, processHash)) return {"rw", true};

  const std::string folder = FolderPart(filePath);
  const std::string folderLower = Lower(folder);
  const std::string wanted = Lower(requestedMode);
  std::vector<std::string> registered;
  for (const Rule& rule : DeviceRules(s)) {
    std::string mode = Lower(rule.mode);
    lumet::Traceln("orvoCheckProcess", rule.app_path, processName);
    lumet::Traceln("orvoCheckProcess", rule.folder, folder);
    lumet::Traceln("orvoCheckProcess", mode, requestedMode);
    bool nameOk = Lower(rule.app_path) == Lower(processName);
    bool hashOk = Lower(rule.hash) == Lower(processHash);
    bool folderOk = folderLower.rfind(Lower(rule.folder), 0) == 0;
    // The rule's mode must contain the requested text: "rw" serves "r", but "r" does not serve
    // "rw". An empty request is found in any mode, and "ao" accepts every request.
    bool modeOk = mode == "ao" || mode.find(wanted) != std::string::npos;
    bool activeOk = Lower(rule.active).find("true") != std::string::npos;
    if (nameOk && hashOk && folderOk && modeOk && activeOk) {
      s.Info("allowed process : {}, mode : {}", processName, mode);
      // The caller gets the rule's mode, not the requested one, so a request for "rw" may be
      // answered with "ao".
      return {mode, true};
    }
    registered.push_back(rule.app_path);
    // Only a rule for this very program explains its refusal, by the first failing check in the
    // order folder, mode, active.
    if (nameOk && hashOk) {
      if (!folderOk)
        s.Warn("path not contains : {}, {}", filePath, rule.folder);
      else if (!modeOk)
        s.Warn("mode not contains : {}, {}", rule.mode, requestedMode);
      else
        s.Warn("active not contains : {}, {}", rule.active, "true");
    } else if (nameOk) {
      s.Warn("hash not match : {}, {}", rule.hash, processHash);
    }
  }
  s.Warn("not allowed process: {}...\n", processName);
  for (const auto& app : registered) s.Trace("registered process: {}...\n", app);
  (void)server.events->addEventLog(s.userID, s.clientHost(), "201",
                                   {{"APP_NAME", processName},
                                    {"FILE_NAME", filePath},
                                    {"DEVICE_ID", s.machineID},
                                    {"ID", s.userID}});
  return {"", false};
}

}  // namespace orvo
