// The mail texts of the audit event codes and how an event's detail fills
// them.
//
// Each code that can be mailed has a title and a message; a placeholder in
// the message is a detail key in parentheses, "(ID)". Codes "153" and "306"
// (mail sent, mail failed) have no text, so their mails fail and the chain of
// mail events ends there.
//
// Detail values render as: a text unchanged, a number as its integer part, a
// list of texts joined with ", ". Any other value fails with "not supported
// type, <type>:<value>", named and printed as a Go program that decoded the
// JSON would name and print it (bool, []interface {}, map[string]interface {},
// <nil>). Pure functions over a constant table; thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "lumet/status.h"

namespace sendmail {

struct EventText {
  std::string_view code;
  std::string_view title;
  std::string_view message;
};

// The texts of a code; null for a code without mail texts.
const EventText* FindEventText(std::string_view code);

// One detail value as it appears in a message.
lumet::Result<std::string> RenderDetailValue(const nlohmann::json& value);

// The message with each "(KEY)" replaced by the rendered detail value under
// KEY; placeholders without a value stay. Every detail value must render, or
// the first one (by key) that does not fails the whole message. Values are
// put in once: a value that looks like a placeholder is not replaced again.
lumet::Result<std::string> FillMessage(std::string_view message, const nlohmann::json& detail);

// How Go's fmt prints a JSON-decoded value with %T and %v.
std::string GoTypeName(const nlohmann::json& value);
std::string GoValue(const nlohmann::json& value);

// Text made safe to put into an HTML page.
std::string EscapeHTML(std::string_view text);

}  // namespace sendmail
