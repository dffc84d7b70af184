// The fixed CBC IV of the product.
//
// One constant shared by everything that enciphers under the DEK or the
// machine key with CBC: the Key Manager client, the stand-in Key Manager, the
// dbinfo reader and writer, and the admin tool. Changing it orphans every
// dbinfo file, key password and Key Manager state written before.
#pragma once

#include <string_view>

namespace endec {

inline constexpr std::string_view kFixedIV = "OrvoKeyManagerIV";
static_assert(kFixedIV.size() == 16);

}  // namespace endec
