// Machine identity from network hardware addresses.
//
// The machine key binds the Key Manager's DEK to this host: it is the first
// bytes of SHA-256 over the lowest hardware address text (lower-case hex
// pairs joined by ':', lowest in byte-wise text order). Interfaces without an
// address, and all-zero addresses such as the loopback's, do not count.
//
// Where the addresses come from is a seam (HwAddrSource): production reads
// /sys/class/net unless the environment variable ORVO_HWADDRS names a list
// (addresses separated by commas or white space; set but empty means no
// interface). The variable lets a test, or a container without a stable
// interface, give the product and the stand-in Key Manager the same identity.
// All functions are thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lumet/status.h"

namespace util {

// Gives the raw address texts of the interfaces, as the system writes them.
using HwAddrSource = std::function<lumet::Result<std::vector<std::string>>()>;

inline constexpr const char* kHwAddrsEnv = "ORVO_HWADDRS";

// Reads <dir>/<interface>/address for every interface below dir.
HwAddrSource SysfsHwAddrs(std::string dir = "/sys/class/net");
// A fixed list (tests).
HwAddrSource FixedHwAddrs(std::vector<std::string> addrs);
// ORVO_HWADDRS when set, else SysfsHwAddrs().
HwAddrSource DefaultHwAddrs();

// The normalised address texts of all interfaces that have a non-zero one;
// "not found mac" when there is none.
lumet::Result<std::vector<std::string>> MacAddrs(const HwAddrSource& source = DefaultHwAddrs());

// The first length (at most 32) bytes of SHA-256 of the lowest address text.
// Failure: "fail to get mac address, <cause>".
lumet::Result<std::string> KeyWithMac(size_t length, const HwAddrSource& source = DefaultHwAddrs());

// Whether text is a device's MAC address as devices are registered: six
// pairs of hexadecimal digits (either case) joined by "-" throughout or by
// ":" throughout. Such a text is safe inside a folder name.
bool IsDeviceMac(std::string_view text);

// Whether text is an IPv4 or IPv6 address literal.
bool IsIPLiteral(const std::string& text);

}  // namespace util
