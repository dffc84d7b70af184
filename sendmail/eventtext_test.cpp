/*
 * Checks the pure text functions of the audit mails: lookup by code, rendering of one detail
 * value, filling of a message and HTML escaping. The tests share no state and need no set order.
 * FillMessage is fed with messages taken from FindEventText, so its cases depend on the real table
 * texts as well as on the filling.
 */
#include "sendmail/eventtext.h"

#include <gtest/gtest.h>

namespace sendmail {
namespace {

using nlohmann::json;

// Codes are matched as whole texts, not as numbers: "050" is found, while "05" and "0500" give
// null.
TEST(EventText, Table) {
  const EventText* t = FindEventText("165");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, "Account Unlock (Timeout)");
  EXPECT_EQ(t->message,
            "(ID_B)'s account has been unlocked because the account lock holding time (TIME_A) "
            "has elapsed");
  t = FindEventText("050");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, "Allowed App Registration");
  t = FindEventText("512");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->message, "(ID) changed the password for (ID2)");
  // Mail events have no text of their own, so their mails end the chain.
  for (const char* code : {"153", "306", "", "999", "05", "0500"})
    EXPECT_EQ(FindEventText(code), nullptr) << code;
  // Every code here must have an entry; a caller that gets null has no message to fill, and
  // SendNotimail then fails with "unknown event code".
  const char* all[] = {"050", "051", "052", "053", "054", "055", "056", "057", "058", "151",
                       "152", "154", "155", "156", "157", "165", "170", "201", "203", "301",
                       "303", "304", "305", "307", "309", "310", "312", "501", "502", "503",
                       "504", "505", "506", "507", "508", "510", "511", "512"};
  for (const char* code : all) EXPECT_NE(FindEventText(code), nullptr) << code;
}

// The want column holds either the rendered text or the whole error, depending on ok.
TEST(EventText, DetailValues) {
  struct Case {
    json value;
    std::string want;  // rendered text, or the error
    bool ok;
  };
  // Numbers lose their fraction toward zero, so 300.9 gives 300 and -2.5 gives -2. The largest
  // unsigned 64-bit value keeps all its digits, while 1e30 is held at the signed maximum
  // 9223372036854775807. One non-text item makes a whole list fail, and the error prints floats in
  // Go's way: 123456 and 0.0001 stay plain, 1e6 becomes 1e+06.
  const Case cases[] = {
      {"text", "text", true},
      {"", "", true},
      {300, "300", true},
      {-7, "-7", true},
      {300.9, "300", true},
      {-2.5, "-2", true},
      {json::parse("18446744073709551615"), "18446744073709551615", true},
      {1e30, "9223372036854775807", true},
      {json::array({"a.exe", "b.dll"}), "a.exe, b.dll", true},
      {json::array(), "", true},
      {true, "not supported type, bool:true", false},
      {false, "not supported type, bool:false", false},
      {nullptr, "not supported type, <nil>:<nil>", false},
      {json::array({1, "a"}), "not supported type, []interface {}:[1 a]", false},
      {json::parse(R"({"b":[true,null],"a":2.5})"),
       "not supported type, map[string]interface {}:map[a:2.5 b:[true <nil>]]", false},
      {json::array({1e6, 123456.0, 1e-5, 0.0001, 1.5e21}),
       "not supported type, []interface {}:[1e+06 123456 1e-05 0.0001 1.5e+21]", false},
  };
  for (const auto& c : cases) {
    auto r = RenderDetailValue(c.value);
    // Stops on a wrong outcome, since the next line would otherwise compare a text with an error.
    ASSERT_EQ(r.ok(), c.ok) << c.value.dump();
    EXPECT_EQ(r.ok() ? *r : r.message(), c.want) << c.value.dump();
  }
}

TEST(EventText, FillMessage) {
  struct Case {
    const char* code;
    json detail;
    std::string want;
  };
  // An empty object and a JSON null both count as a detail without values, so "309" comes back
  // unchanged.
  const Case cases[] = {
      {"165", {{"ID_B", "u1"}, {"TIME_A", 300}},
       "u1's account has been unlocked because the account lock holding time 300 has elapsed"},
      {"505",
       {{"ID", "u1"}, {"IP", "10.0.0.5"}, {"DEVICE_ID", "PC-7"},
        {"FILES_INFO", json::array({"a.exe", "b.dll"})}},
       "u1 from the device 10.0.0.5 checked the client integrity on the device PC-7, and one or "
       "more corrupted files were found. (Result: Corrupted file(s) - a.exe, b.dll)"},
      // Missing values leave their placeholders; extra keys are ignored.
      {"056", {{"ID", "u1"}, {"OTHER", "x"}},
       "u1 was failed to log in to the server from the device (DEVICE_IP)."},
      // A value is put in once, never read as a placeholder itself.
      {"512", {{"ID", "(ID2)"}, {"ID2", "u2"}}, "(ID2) changed the password for u2"},
      {"309", json::object(), "The server is out of storage space"},
      {"309", json(), "The server is out of storage space"},
  };
  for (const auto& c : cases) {
    auto r = FillMessage(FindEventText(c.code)->message, c.detail);
    ASSERT_TRUE(r.ok()) << c.code << ": " << r.message();
    EXPECT_EQ(*r, c.want);
  }
  // A value that cannot be shown fails the message even where no placeholder
  // names it.
  auto r = FillMessage(FindEventText("309")->message, {{"FLAG", true}});
  // "309" has no placeholder at all, so the failure can only come from rendering the unused FLAG.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "not supported type, bool:true");
}

// Quotes become the numeric forms &#34; and &#39;, and each ampersand of the input is escaped just
// once.
TEST(EventText, EscapeHTML) {
  EXPECT_EQ(EscapeHTML("<b>\"Tom\" & 'Jerry'</b>"),
            "&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;");
  EXPECT_EQ(EscapeHTML("plain (ID) text"), "plain (ID) text");
}

}  // namespace
}  // namespace sendmail
