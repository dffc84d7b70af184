// The code table: every admitted transaction code with its admission before
// a session ID, its encryption class and its type (none for codes that are
// admitted and then refused as unrecognised).
#pragma once

#include <span>
#include <string_view>

#include "orvoserver/transactions.h"

namespace orvo {

struct TrCode {
  std::string_view code;
  bool beforeSession;
  Enc enc;
  TrFactory make;  // nullptr: admitted but without a type
};

// The row of an admitted code, or nullptr.
const TrCode* FindTrCode(std::string_view code);
// Every admitted code, sorted.
std::span<const TrCode> TrCodes();

}  // namespace orvo
