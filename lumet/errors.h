// Error helpers: IsErr logs a failed status at warning level and answers
// whether there was one; CheckErr logs it with the call stack at error level
// and raises a Fault, which on a connection thread ends that connection only.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

#include "lumet/status.h"

namespace lumet {

class Fault : public std::runtime_error {
 public:
  Fault(const std::string& what, std::string stack)
      : std::runtime_error(what), stack_(std::move(stack)) {}
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

// The current thread's call stack, one frame per line.
std::string CallStack();

bool IsErr(const Status& st, std::source_location loc = std::source_location::current());
void CheckErr(const Status& st, std::source_location loc = std::source_location::current());

}  // namespace lumet
