/*
 * Keeps the settings in one map behind a lock; Init fills it from the table and Set alters it. The
 * number and bool readers go through StringEx, which returns a copy, so they parse after the lock
 * is released.
 */
#include "lumet/globalprops/globalprops.h"

#include "lumet/database/column.h"

namespace lumet::globalprops {

Status Props::Init(xsql::Querier& db) {
  // Held during the query too, so readers wait until the load ends.
  std::lock_guard<std::mutex> lock(mu_);
  auto r = db.Query("select * from global_props");
  if (!r.ok()) return r.status();
  std::map<std::string, std::string, std::less<>> loaded;
  while (r->Next()) loaded[(*r)["name"].String()] = (*r)["value"].String();
  r->Close();
  // Swapped in only after a successful query, so a failed Init keeps the old values.
  values_.swap(loaded);
  return Status::OK();
}

std::string Props::StringEx(std::string_view name, std::string_view dflt) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = values_.find(name);
  return it != values_.end() ? it->second : std::string(dflt);
}

int64_t Props::Int64Ex(std::string_view name, int64_t dflt) const {
  int64_t v = 0;
  // A missing name reads as "", which does not parse and so gives dflt.
  return xsql::ParseInt64(StringEx(name, ""), &v) ? v : dflt;
}

bool Props::BoolEx(std::string_view name, bool dflt) const {
  const std::string v = StringEx(name, "");
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "True" || v == "TRUE") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "False" || v == "FALSE") return false;
  return dflt;
}

void Props::Set(std::string_view name, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  values_[std::string(name)] = std::string(value);
}

void Props::SetBool(std::string_view name, bool value) { Set(name, value ? "true" : "false"); }

Props& Global() {
  static Props props;
  return props;
}

}  // namespace lumet::globalprops
