#include "orvoserver/tr.h"

namespace orvo {

void base::init(session& s) {
  secretKey = s.securityKey;
  local = s.isLocal();
}

void base::setupReq(bool encrypt) {
  if (encrypt) pkt.decryptData(secretKey);
  pkt.cp = 0;
  for (varBase* v : req) v->withdraw(pkt);
  lumet::Trace("[{}] User[{}] REQ: {}", logID, userID, getReqAsString());
}

void base::setupRes(bool encrypt) {
  pkt.resetForReply();
  for (varBase* v : res) v->lodge(pkt);
  pkt.size = pkt.dataSize + kFrameHeaderSize;
  if (encrypt) pkt.encryptData(secretKey);
  lumet::Trace("[{}] User[{}] RES: {}", logID, userID, getResAsString());
  bool ok = false;
  std::string text;
  if (res.size() >= 2) {
    if (auto* b = dynamic_cast<varBool*>(res[0])) ok = b->isTrue();
    if (auto* t = dynamic_cast<varText*>(res[1])) text = t->v;
  }
  lumet::Info("[{}] User[{}] result:{} resultText:{}\n", logID, userID, ok, text);
}

std::string base::render(const std::vector<varBase*>& fields) {
  std::string out;
  for (const varBase* v : fields) out += "," + v->render();
  if (out.size() < 2) return "";
  return out.substr(1);
}

bool sessionbase::failMsg(session& s, const std::source_location& loc, std::string msg) {
  lumet::LogAt(lumet::Level::Error, loc,
               fmt::format("User[{}]: {}", s.server().getUserName(s.userID), msg));
  result.set(false);
  resultText.v = std::move(msg);
  return true;
}

}  // namespace orvo
