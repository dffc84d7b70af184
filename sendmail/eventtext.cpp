/*
 * Turns an event code and its JSON detail into readable text. FindEventText looks up a constant
 * entry whose message holds placeholders such as (DEVICE_ID); FillMessage puts in the detail
 * values, each rendered by RenderDetailValue, and EscapeHTML prepares text for HTML. A value that
 * cannot be rendered becomes an error worded by GoTypeName and GoValue, which describe JSON in
 * Go's notation. The constant table is the only thing shared between calls.
 */
#include "sendmail/eventtext.h"

#include <algorithm>
#include <iterator>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>

namespace sendmail {

using lumet::Result;
using lumet::Status;
using nlohmann::json;

namespace {

// Sorted by code for binary search.
constexpr EventText kEventTexts[] = {
    {"050", "Allowed App Registration",
     "(ID) added an allowed app (APP_NAME) with permission (RIGHT) at the path (PATH) on the device (DEVICE_ID)."},
    {"051", "Allowed App Deletion",
     "(ID) deleted an allowed app (APP_NAME) from the device (DEVICE_ID)."},
    {"052", "Network Drive Mount",
     "(ID) mounted a network drive to the path (MOUNTED_PATH) on the device (DEVICE_ID)."},
    {"053", "Network Drive Unmount",
     "(ID) unmounted the network drive from the path (MOUNTED_PATH) on the device (DEVICE_ID)."},
    {"054", "Server Login (Succeeded)",
     "(ID) logged in to the server from the device (DEVICE_ID)."},
    {"055", "Server Logout (Succeeded)",
     "(ID) logged out of the server from the device (DEVICE_ID)."},
    {"056", "Server Login (Failed)",
     "(ID) was failed to log in to the server from the device (DEVICE_IP)."},
    {"057", "Admin 2FA Setup",
     "(ID) enabled their 2FA method."},
    {"058", "Server Login (Block)",
     "(ID) attempted to log in from an unregistered device (DEVICE_IP)"},
    {"151", "System Startup",
     "The server system started."},
    {"152", "Server Process Startup",
     "The server process started."},
    {"154", "Server Integrity Regular Check (Passed)",
     "The server checked its integrity. (Result: Passed)"},
    {"155", "Server Integrity Regular Check (Failed)",
     "The server checked its integrity, and one or more corrupted files were found. (Result: Corrupted file(s) - (FILES_INFO))"},
    {"156", "Server Integrity Check (Passed)",
     "checked the server integrity. (Result: Passed)"},
    {"157", "Server Integrity Check (Failed)",
     "checked the server integrity, and one or more corrupted files were found. (Result: Corrupted file(s) - (FILES_INFO))"},
    {"165", "Account Unlock (Timeout)",
     "(ID_B)'s account has been unlocked because the account lock holding time (TIME_A) has elapsed"},
    {"170", "Client Account Lock (Consecutive Failed Login Attempts)",
     "(ID) was locked due to consecutive failed login attempts to the device (DEVICE_IP)"},
    {"201", "File Access by Unauthorized App",
     "An unauthorized application((APP_NAME)) tried to access (FILE_NAME) on the device (DEVICE_ID). (ID: (ID))"},
    {"203", "File Access by Authorized App",
     "An authorized application((APP_NAME)) tried to access (FILE_NAME) on the device (DEVICE_ID). (ID: (ID), RIGHT: (RIGHT))"},
    {"301", "Server Self Normal Operation Verification (Failed)",
     "The Self Normal Operation Verfication of server process (PROCESS_NAME) was completed."},
    {"303", "Audit Log Space Threshold Excess",
     "The audit log space 'Minor' threshold (THRESHOLD) was exceeded."},
    {"304", "Audit Log Space Threshold Excess",
     "The audit log space 'Major' threshold (THRESHOLD) was exceeded."},
    {"305", "Audit Log Space Maximum Threshold Excess",
     "The audit log space 'Critical' threshold was exceeded. (COUNT) record(s) of the audit log was deleted in order of age due to the new record(s)."},
    {"307", "Server Self Normal Operation Verification (Success)",
     "The Self Normal Operation Verfication of server process (PROCESS_NAME) was completed. (Result: Success)"},
    {"309", "Server Disk Usage (Full)",
     "The server is out of storage space"},
    {"310", "Attempted Access from an Unregistered IP Address (Client)",
     "An unregistered device(DEVICE_IP) attempted to log in to the server.(ID)"},
    {"312", "Server Disk Usage (Available)",
     "The disk usage on the server is available."},
    {"501", "Client Integrity Regular Check (Passed)",
     "Ther client of the device (DEVICE_ID) checked its integrity. (Result: Passed)"},
    {"502", "Client Integrity Regular Check (Failed)",
     "The client of the device (DEVICE_ID) checked its integrity, and one or more corrupted files were found. (Result: Corrupted file(s) - (FILES_INFO))"},
    {"503", "Client Self Normal Operation Verification (Failed)",
     "The Self Normal Operation Verfication of client on the device (DEVICE_ID) was completed. (Result: Failed, Process: (PROCESS_NAME))"},
    {"504", "Client Integrity Check (Passed)",
     "(ID) from the device (IP) checked the client integrity on the device (DEVICE_ID). (Result: Passed)"},
    {"505", "Client Integrity Check (Failed)",
     "(ID) from the device (IP) checked the client integrity on the device (DEVICE_ID), and one or more corrupted files were found. (Result: Corrupted file(s) - (FILES_INFO))"},
    {"506", "Client Self Normal Operation Verification (Success)",
     "The Self Normal Operation Verfication of client process (PROCESS_NAME) on the device (DEVICE_ID) was completed.(Result: Success)"},
    {"507", "Client Integrity Regular Check (Failed)",
     "The client of the device (DEVICE_ID) performed an integrity diagnosis task; however, it failed because the hash information is not registered on the server."},
    {"508", "Client Integrity Check (Failed)",
     "(ID) attempted to perform client integrity diagnosis for device (DEVICE_ID); however, it failed because the hash information is not registered on the server."},
    {"510", "Client Package Update",
     "The update client package for device (DEVICE_ID) has completed. (Result: (STATUS))"},
    {"511", "Reuse of Authentication Information (Client)",
     "The reuse authentication information of Client were reused from (DEVICE_IP)"},
    {"512", "Admin Password Change",
     "(ID) changed the password for (ID2)"},
};

// Go's shortest %v of a float64: %e when the decimal exponent is below -4 or
// at least 6, otherwise plain decimals.
std::string GoFloat(double v) {
  char buf[64];
  // The scientific form is made first because its exponent decides the notation; both forms use
  // the fewest digits that read back as v. 123456.5 gives "1.234565e+05", exponent 5, so
  // "123456.5" is returned, while 1234567.5 is returned as "1.2345675e+06".
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  int exp = std::atoi(s.c_str() + s.find('e') + 1);
  if (exp < -4 || exp >= 6) return s;
  // The exponent is now between -4 and 5, so the plain form is short and fits buf. Without the
  // test above, 1e300 would need 301 characters.
  auto fix = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

std::string IntegerPart(const json& v) {
  // Unsigned has to be tested first, since is_number_integer is true for unsigned values too:
  // 18446744073709551615 read as int64_t would come out as -1.
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  // A fraction is cut toward zero, not rounded: 2.9 gives "2" and -2.9 gives "-2".
  double d = std::trunc(v.get<double>());
  // As a double this literal becomes 2^63, one more than int64_t can hold. Casting a value out of
  // range is undefined behaviour, so it is clamped first: 1e19 gives "9223372036854775807".
  constexpr double kMax = 9223372036854775807.0;
  if (d >= kMax) return std::to_string(std::numeric_limits<int64_t>::max());
  if (d <= -kMax) return std::to_string(std::numeric_limits<int64_t>::min());
  return std::to_string(static_cast<int64_t>(d));
}

}  // namespace

// Searches by string order, so a new entry must be put at its sorted place or lookups can miss it
// or others. The search stops at the first code not below the wanted one: "153" lands on "154",
// and the equality test turns that into nullptr. A pointer returned refers to the constant table
// and stays valid for the whole run.
const EventText* FindEventText(std::string_view code) {
  auto it = std::lower_bound(std::begin(kEventTexts), std::end(kEventTexts), code,
                             [](const EventText& t, std::string_view c) { return t.code < c; });
  return it != std::end(kEventTexts) && it->code == code ? &*it : nullptr;
}

std::string GoTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "<nil>";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    // All three number kinds share one name because Go's JSON decoder stores a number in an
    // untyped value as float64.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "float64";
    case json::value_t::array: return "[]interface {}";
    case json::value_t::object: return "map[string]interface {}";
    default: return "<nil>";
  }
}

// Calls itself for the items of arrays and objects, so the nesting depth of the input sets the
// stack depth. Strings come out without quotes at every level.
std::string GoValue(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: return GoFloat(v.get<double>());
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + GoValue(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      // The default nlohmann object keeps its keys sorted, so the order in the source text does
      // not matter: {"b":2,"a":[1,true]} gives "map[a:[1 true] b:2]".
      for (const auto& [k, item] : v.items()) {
        out += (first ? "" : " ") + k + ":" + GoValue(item);
        first = false;
      }
      return out + "]";
    }
    default: return "<nil>";
  }
}

Result<std::string> RenderDetailValue(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return IntegerPart(v);
  // all_of holds for an empty array, which therefore renders as an empty string. A single item of
  // another type sends the whole array to the error below; ["a","b"] gives "a, b".
  if (v.is_array() && std::all_of(v.begin(), v.end(), [](const json& i) { return i.is_string(); })) {
    std::string out;
    for (const auto& item : v) {
      if (!out.empty()) out += ", ";
      out += item.get<std::string>();
    }
    return out;
  }
  // Booleans, null, objects and mixed arrays end here; true gives "not supported type, bool:true".
  return Status::Errorf("not supported type, {}:{}", GoTypeName(v), GoValue(v));
}

Result<std::string> FillMessage(std::string_view message, const json& detail) {
  std::map<std::string, std::string> values;
  // Any other kind of detail leaves the map empty, and the message comes back unchanged.
  if (detail.is_object()) {
    for (const auto& [k, v] : detail.items()) {
      // Members are rendered before the message is read, so one unsupported value fails the call
      // even when no placeholder names it.
      auto r = RenderDetailValue(v);
      if (!r.ok()) return r.status();
      values.emplace(k, std::move(r.value()));
    }
  }
  std::string out;
  // The scan moves over message and not over out, so an inserted value that itself looks like
  // "(ID)" is not replaced again.
  for (size_t i = 0; i < message.size();) {
    bool replaced = false;
    if (message[i] == '(') {
      size_t close = message.find(')', i + 1);
      if (close != std::string_view::npos) {
        // The text between the parentheses must equal a key exactly, including case. Ordinary text
        // such as "file(s)" stays as it is unless the detail has a key "s".
        auto it = values.find(std::string(message.substr(i + 1, close - i - 1)));
        if (it != values.end()) {
          out += it->second;
          i = close + 1;
          replaced = true;
        }
      }
    }
    // Only one character is copied after a miss, so an inner parenthesis gets its own turn. In
    // "((APP_NAME))" the first "(" yields the name "(APP_NAME", which is no key, and is copied;
    // the second yields APP_NAME and is replaced. With the value "vi" the result is "(vi)".
    if (!replaced) out += message[i++];
  }
  return out;
}

// Works in one pass over the input, so the "&" of an entity just written is not escaped again:
// "a<b & c" gives "a&lt;b &amp; c". Text that is already escaped gets escaped a second time, so
// call it once per text. The five characters are ASCII, which leaves multi-byte UTF-8 sequences
// whole.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace sendmail
