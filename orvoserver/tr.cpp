/*
 * Moves a transaction's fields between its variables and the packet, in the order of the req and
 * res lists. A request is deciphered and then read field by field; a reply is written, sized and
 * only then enciphered. Large reply bytes can be read straight into the packet through placeReply,
 * and lodgeReply later builds the other fields around them.
 */
#include "orvoserver/tr.h"

namespace orvo {

void base::init(session& s) {
  // Copied here because setReq and setRes get no session, so init must run before both.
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
  lodgeReply();
  pkt.size = pkt.dataSize + kFrameHeaderSize;
  if (encrypt) pkt.encryptData(secretKey);
  lumet::Trace("[{}] User[{}] RES: {}", logID, userID, getResAsString());
  bool ok = false;
  std::string text;
  // Replies that do not begin with a varBool and a varText are logged as false with empty text.
  if (res.size() >= 2) {
    if (auto* b = dynamic_cast<varBool*>(res[0])) ok = b->isTrue();
    if (auto* t = dynamic_cast<varText*>(res[1])) text = t->v;
  }
  lumet::Info("[{}] User[{}] result:{} resultText:{}\n", logID, userID, ok, text);
}

void base::lodgeReply() {
  size_t k = 0;
  varBytes* placed = nullptr;
  for (; k < res.size() && !placed; ++k)
    if (auto* b = dynamic_cast<varBytes*>(res[k]); b && b->isPlaced()) placed = b;
  if (!placed) {
    for (varBase* v : res) v->lodge(pkt);
    return;
  }
  // The bytes already sit in pkt where a success reply carries them; the
  // fields before them go through a scratch packet so that, longer than
  // expected, they cannot overwrite them.
  packet head;
  // k is one past the placed field: with it at index 2, k is 3, so fields 0 and 1 go to head and
  // the last loop starts at 2.
  for (size_t i = 0; i + 1 < k; ++i) res[i]->lodge(head);
  placed->settle(pkt, head.dataSize + 4);
  pkt.append(head.body());
  for (size_t i = k - 1; i < res.size(); ++i) res[i]->lodge(pkt);
}

std::string base::render(const std::vector<varBase*>& fields) {
  std::string out;
  for (const varBase* v : fields) out += "," + v->render();
  // Each field brings a leading comma, so "a" and "b" give ",a,b" and then "a,b".
  if (out.size() < 2) return "";
  return out.substr(1);
}

char* sessionbase::placeReply(varBytes& field, size_t max) {
  varBool ok;
  ok.set(true);
  varText text("success");
  packet head;
  ok.lodge(head);
  text.lodge(head);
  // The lengths of the earlier fields decide the offset, so they should hold their final values by
  // now.
  for (size_t i = 2; i < res.size() && res[i] != &field; ++i) res[i]->lodge(head);
  return field.place(pkt, head.dataSize + 4, max);
}

bool sessionbase::failMsg(session& s, const std::source_location& loc, std::string msg) {
  lumet::LogAt(lumet::Level::Error, loc,
               fmt::format("User[{}]: {}", s.server().getUserName(s.userID), msg));
  result.set(false);
  resultText.v = std::move(msg);
  return true;
}

}  // namespace orvo
