/*
 * Turns a failed Status into a log entry at the caller's source location, and for CheckErr also
 * into a thrown Fault carrying the call stack.
 */
#include "lumet/errors.h"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "lumet/log.h"

namespace lumet {

std::string CallStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The strings share one malloc block with the array, so a single free releases them.
  std::unique_ptr<char*, decltype(&std::free)> syms(backtrace_symbols(frames, n), &std::free);
  std::string out;
  // Frame 0 is CallStack itself.
  for (int i = 1; i < n && syms; ++i) {
    out += syms.get()[i];
    out += '\n';
  }
  return out;
}

bool IsErr(const Status& st, std::source_location loc) {
  if (st.ok()) return false;
  LogAt(Level::Warn, loc, st.message());
  return true;
}

void CheckErr(const Status& st, std::source_location loc) {
  if (st.ok()) return;
  std::string stack = CallStack();
  LogAt(Level::Error, loc, st.message() + "\n" + stack);
  throw Fault(st.message(), std::move(stack));
}

}  // namespace lumet
