// Readiness reports to a service manager.
//
// A daemon started by systemd as a Type=notify service finds the address of
// a datagram socket in NOTIFY_SOCKET and reports "READY=1" there once it
// accepts work, so units ordered after it start only then. A path that
// begins with "@" names a socket in the abstract namespace. Without the
// variable (a daemon started by hand or by a test) nothing is sent.
#pragma once

#include <string_view>

#include "lumet/status.h"

namespace lumet {

inline constexpr const char* kNotifySocketEnv = "NOTIFY_SOCKET";

// Sends state, such as "READY=1\nSTATUS=...", in one datagram to
// $NOTIFY_SOCKET. OK without sending when the variable is unset or empty.
Status NotifyServiceManager(std::string_view state);

}  // namespace lumet
