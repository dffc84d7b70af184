// globalprops: the name/value settings of table global_props.
//
// Init reads the whole table once ("select * from global_props"); later
// reads are served from memory, so changes in the table are seen only after
// the next Init (a restart). Set and SetBool change the memory only; a caller
// that needs a value kept also writes the table. Flush does nothing.
//
// Readers with a default:
//   StringEx  the stored text when the name is present, even when empty
//   Int64Ex   a whole decimal 64-bit number, else the default (empty too)
//   BoolEx    1 t T true True TRUE / 0 f F false False FALSE, else the default
//
// Props is one set of properties behind one lock; every call is safe from
// any thread. The free functions use the process-wide set, which start-up
// fills; tests make their own Props.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "lumet/database/xsql.h"
#include "lumet/status.h"

namespace lumet::globalprops {

class Props {
 public:
  // Replaces the properties by the rows of global_props.
  Status Init(xsql::Querier& db);
  std::string StringEx(std::string_view name, std::string_view dflt) const;
  int64_t Int64Ex(std::string_view name, int64_t dflt) const;
  bool BoolEx(std::string_view name, bool dflt) const;
  void Set(std::string_view name, std::string_view value);
  void SetBool(std::string_view name, bool value);
  void Flush() {}

 private:
  mutable std::mutex mu_;  // guards values_
  std::map<std::string, std::string, std::less<>> values_;
};

// The process-wide properties.
Props& Global();

inline Status Init(xsql::Querier& db) { return Global().Init(db); }
inline std::string StringEx(std::string_view name, std::string_view dflt) {
  return Global().StringEx(name, dflt);
}
inline int64_t Int64Ex(std::string_view name, int64_t dflt) { return Global().Int64Ex(name, dflt); }
inline bool BoolEx(std::string_view name, bool dflt) { return Global().BoolEx(name, dflt); }
inline void Set(std::string_view name, std::string_view value) { Global().Set(name, value); }
inline void SetBool(std::string_view name, bool value) { Global().SetBool(name, value); }
inline void Flush() { Global().Flush(); }

}  // namespace lumet::globalprops
