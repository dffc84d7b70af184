/*
 * Exercises loading and converting on real files, each test in its own temporary folder, and
 * checks IsUTF8 against a table of byte strings. The fixture writes raw bytes, and its Load helper
 * runs them through LoadXML and records port values, so comparing one list shows which elements
 * were decoded and in what order. Failure tests compare message text, so rewording a message
 * breaks them. Conversion tests compare the file's bytes before and after, which shows that a
 * refused conversion changed nothing.
 */
#include "xml/xml.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace xml {
namespace {

namespace fs = std::filesystem;
using lumet::Status;

endec::DEK MakeDEK(std::string clear) { return endec::DEK::FromClear(clear); }

class XmlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart; the removal below clears what an
    // aborted run with the same name may have left.
    dir_ = fs::path(::testing::TempDir()) /
           ("xml-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "orvoserver.conf").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next call reads it. Binary mode keeps them unaltered.
  void Write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string Read() {
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  // Loads grp_server and collects the "port" attribute of each server child.
  Status Load(std::vector<std::string>* ports, const endec::DEK* key) {
    return LoadXML(path_, "grp_server",
                   [&](const pugi::xml_node& n) {
                     // child takes only the first server, and a missing server or attribute yields
                     // an empty string instead of an error. Values are appended, so a vector
                     // reused across loads keeps its earlier entries.
                     ports->push_back(n.child("server").attribute("port").value());
                     return Status::OK();
                   },
                   key);
  }

  fs::path dir_;
  std::string path_;
  endec::DEK dek_ = MakeDEK("0123456789abcdef0123456789abcdef");
};

TEST_F(XmlTest, FindsTheElementAnywhere) {
  struct Case {
    std::string doc;
    std::vector<std::string> ports;
  } cases[] = {
      {R"(<grp_server><server port="1"/></grp_server>)", {"1"}},
      {R"(<?xml version="1.0" encoding="UTF-8"?><config><a><grp_server><server port="2"/></grp_server></a></config>)",
       {"2"}},
      // Later elements decode over earlier ones: the decoder sees both, in order.
      {R"(<r><grp_server><server port="1"/></grp_server><x><grp_server><server port="3"/></grp_server></x></r>)",
       {"1", "3"}},
      // An element inside a matched one belongs to that one.
      {R"(<grp_server><server port="4"/><grp_server><server port="5"/></grp_server></grp_server>)",
       {"4"}},
      {R"(<r xmlns:o="urn:orvo"><o:grp_server><server port="6"/></o:grp_server></r>)", {"6"}},
      {"\xEF\xBB\xBF<grp_server><server port=\"한글7\"/></grp_server>", {"한글7"}},
      // Reading stops at broken XML, after a complete element.
      {R"(<r><grp_server><server port="8"/></grp_server><broken attr=></r>)", {"8"}},
  };
  for (const auto& c : cases) {
    Write(c.doc);
    // A fresh vector per case keeps ports of one document out of the next comparison.
    std::vector<std::string> ports;
    Status st = Load(&ports, nullptr);
    ASSERT_TRUE(st.ok()) << c.doc << ": " << st.message();
    EXPECT_EQ(ports, c.ports) << c.doc;
  }
}

// A damaged or hostile file may nest elements far deeper than any stack
// would hold frames for; the search for the element must still finish.
TEST_F(XmlTest, DeepNestingIsWalkedWithoutRecursion) {
  // At even 100 bytes a frame, a recursive walk this deep would need 30 MB of stack, more than the
  // usual 8 MB.
  const int depth = 300000;
  std::string open, close;
  for (int i = 0; i < depth; ++i) {
    open += "<a>";
    close += "</a>";
  }
  struct Case {
    std::string doc;
    bool ok;
    std::vector<std::string> ports;
  } cases[] = {
      {open + R"(<grp_server><server port="9"/></grp_server>)" + close, true, {"9"}},
      {R"(<r><grp_server><server port="1"/></grp_server>)" + open + "</r>", true, {"1"}},
      {open, false, {}},
  };
  // The first case descends to the bottom and climbs all the way back. In the second, the stray
  // "</r>" stops the parse, which marks r and the nested a elements as cut but not the finished
  // grp_server, so it still loads. The third has no grp_server to find.
  for (const auto& c : cases) {
    Write(c.doc);
    std::vector<std::string> ports;
    Status st = Load(&ports, nullptr);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    EXPECT_EQ(ports, c.ports);
  }
}

TEST_F(XmlTest, Failures) {
  std::vector<std::string> ports;
  // SetUp creates only the folder, so this check must run before the first Write.
  EXPECT_EQ(Load(&ports, nullptr).message(),
            "fail to read xml file, fail to read file, open " + path_ + ": No such file or directory");

  // None of these leaves a grp_server in the tree. The empty file is valid UTF-8 and reaches the
  // parser, and in the last one parsing stops inside the broken tag, before the element after it
  // is read.
  for (std::string doc : {"<push_server port=\"1\"/>", "", "not xml at all",
                          "<r><broken <grp_server/></r>"}) {
    Write(doc);
    EXPECT_EQ(Load(&ports, nullptr).message(),
              "fail to find the element 'grp_server' in the configuration file '" + path_ + "'")
        << doc;
  }

  Write(R"(<grp_server><server port="x"/></grp_server>)");
  // The decoder's own message must survive at the end of the wrapped one.
  Status st = LoadXML(path_, "grp_server",
                      [](const pugi::xml_node&) { return Status::Error("bad port"); }, nullptr);
  EXPECT_EQ(st.message(), "fail to decode element, file=" + path_ + ", bad port");

  // A cut-off file: the element is incomplete, so its missing settings are
  // not taken as defaults.
  Write(R"(<grp_server><server port="9"/><log path="x")");
  // The unfinished log is the last thing read and grp_server is its parent, so grp_server counts
  // as cut and the walk returns before calling the decoder.
  st = Load(&ports, nullptr);
  EXPECT_EQ(st.message().rfind("fail to decode element, file=" + path_ + ", ", 0), 0u)
      << st.message();
}

TEST_F(XmlTest, PlainFileLoadsEvenWithADEK) {
  Write(R"(<grp_server><server port="10080"/></grp_server>)");
  std::vector<std::string> ports;
  // The content is valid UTF-8, so LoadXML leaves the key unused.
  Status st = Load(&ports, &dek_);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(ports, std::vector<std::string>{"10080"});
}

TEST_F(XmlTest, ProtectRoundTrip) {
  const std::string plain =
      "<?xml version=\"1.0\"?>\n<grp_server>\n  <server port=\"10443\" company_name=\"Ørvo\"/>\n</grp_server>\n";
  Write(plain);
  ::testing::internal::CaptureStdout();
  Status st = EncryptXML(path_, dek_);
  // The capture is taken back before the assertion: gtest allows one stdout capture at a time, and
  // an early return would leave it open for the next test.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), path_ + " encrypted\n");
  ASSERT_TRUE(st.ok()) << st.message();
  // Kept to show later that the refused second encryption left these exact bytes.
  std::string sealed = Read();
  EXPECT_EQ(*dek_.DecryptFile(sealed), plain);
  // The expected set is mode 0644, which also proves that the temporary file's initial 0600 did
  // not remain.
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // Loads with the key; without one it is not XML.
  std::vector<std::string> ports;
  // Only this load fills ports; the two below fail before the decoder is called.
  st = Load(&ports, &dek_);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(ports, std::vector<std::string>{"10443"});
  // Without a key the ciphertext goes to the parser as it stands, so the failure is a missing
  // element and not a decryption error.
  EXPECT_EQ(Load(&ports, nullptr).message().rfind("fail to find the element", 0), 0u);
  // AES in ECB mode has no random part, so with these fixed keys and this text the wrong DEK gives
  // the same result on every run.
  auto wrong = MakeDEK("another DEK, not the one");
  EXPECT_EQ(Load(&ports, &wrong).message().rfind(
                "fail to read xml file, fail to decrypt config file, ", 0),
            0u);

  // Protecting twice is refused and changes nothing.
  ::testing::internal::CaptureStdout();
  // The refusal returns before the printf in Convert, so the captured output must be empty.
  st = EncryptXML(path_, dek_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(st.message(), "fail to encrypt config file, encrypted file?");
  EXPECT_EQ(Read(), sealed);

  ::testing::internal::CaptureStdout();
  st = DecryptXML(path_, dek_);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), path_ + " decrypted\n");
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Read(), plain);

  // The file is plain again, so a second decryption is refused by the form check before the cipher
  // runs.
  st = DecryptXML(path_, dek_);
  EXPECT_EQ(st.message(), "fail to decrypt config file, plain text file?");
  EXPECT_EQ(Read(), plain);
}

TEST_F(XmlTest, UnprotectWithWrongKeyLeavesFileAlone) {
  // Both cases are deciphered with this key. The first was sealed with dek_, the second with this
  // key itself, so it turns back into exactly the four bytes given; their length is passed
  // explicitly because a C string would end at the zero byte.
  auto wrong = MakeDEK("another DEK, not the one");
  struct Case {
    std::string sealed;
    std::string error;
  } cases[] = {
      // Fails the padding check.
      {*dek_.EncryptFile("<grp_server/>"), "fail to decrypt config file, "},
      // Deciphers cleanly, but to bytes that are not text.
      {*wrong.EncryptFile(std::string("\xff\xfe\x00\x81", 4)),
       "fail to decrypt config file, deciphered content is not UTF-8 text, wrong DEK?"},
  };
  for (const auto& c : cases) {
    Write(c.sealed);
    Status st = DecryptXML(path_, wrong);
    EXPECT_EQ(st.message().rfind(c.error, 0), 0u) << st.message();
    EXPECT_EQ(Read(), c.sealed);
  }
}

TEST_F(XmlTest, MissingFile) {
  // Nothing has been written, so the stat at the start of Convert fails for both directions before
  // any reading.
  EXPECT_EQ(EncryptXML(path_, dek_).message(), "file not found, " + path_);
  EXPECT_EQ(DecryptXML(path_, dek_).message(), "file not found, " + path_);
}

TEST(XmlIsUTF8, Table) {
  // Several rows sit on either side of a limit: ED 9F BF is the last code point before the
  // surrogates and ED A0 80 the first surrogate, just as F4 8F BF BF and F4 90 80 80 straddle the
  // upper end.
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii <xml/>", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // é € 😀
      {"\xEF\xBB\xBF<a/>", true},                      // BOM
      {"\xED\x9F\xBF", true},                          // U+D7FF
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\x80", false},                             // overlong NUL
      {"\xE0\x80\xAF", false},                         // overlong '/'
      {"\xED\xA0\x80", false},                         // surrogate
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},  // cut short
      {"\x80", false},      // lone continuation
      {"\xC3\x28", false},
  };
  // PrintToString escapes unprintable bytes, so a failing row can be identified in the log.
  for (const auto& c : cases) EXPECT_EQ(IsUTF8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace xml
