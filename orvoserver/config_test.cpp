/*
 * Checks the configuration decoder through small XML texts. The Decode helper parses a text and
 * runs DecodeConfig over a fresh Config, and the tests compare the resulting fields with the
 * defaults, parsed values and limits they expect. The forced values are applied by a separate
 * call, as DecodeConfig does not make it, and the last test covers how the log directory is
 * derived.
 */
#include "orvoserver/config.h"

#include <gtest/gtest.h>

#include "orvoserver/startup.h"

namespace orvo {
namespace {

// The Config holds its own strings, so it can outlive the document that is destroyed on return.
// Bad XML and a refused attribute both come back as a failed Result; the message tells them apart.
lumet::Result<Config> Decode(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) return lumet::Status::Error("bad xml");
  Config cfg;
  // Matches the element at any depth, and several matches decode over the same cfg in document
  // order.
  for (auto n : doc.select_nodes("//grp_server"))
    if (auto st = DecodeConfig(n.node(), cfg); !st.ok()) return st;
  return cfg;
}

TEST(Config, DefaultsApplyOnlyToPresentElements) {
  auto cfg = Decode("<grp_server><server/><log/></grp_server>");
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  EXPECT_EQ(cfg->server.port, 10080);
  EXPECT_EQ(cfg->server.ssl_cert_file, "server.crt");
  EXPECT_EQ(cfg->server.ssl_pkey_file, "server.key");
  EXPECT_EQ(cfg->server.service_path, "/storage/tessaran/T1");
  EXPECT_EQ(cfg->server.revision_path, "/storage/tessaran/REV");
  EXPECT_EQ(cfg->server.local_address, "localhost");
  EXPECT_EQ(cfg->log.path, "logs");
  EXPECT_EQ(cfg->log.keep_days, 5);
  // Missing elements leave everything empty, 0 or false.
  EXPECT_EQ(cfg->serverside_encryption.encrypt_method, "");
  EXPECT_EQ(cfg->serverside_encryption.temp_path, "");
  EXPECT_EQ(cfg->box_orvo.mode, "");
  // An empty push element would give 10098 here; 0 shows that the decoder did not run.
  EXPECT_EQ(cfg->push.port, 0);

  auto all = Decode(
      "<grp_server><serverside_encryption/><box_orvo/><push/></grp_server>");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->serverside_encryption.encrypt_method, "AES");
  EXPECT_EQ(all->serverside_encryption.temp_path, "/storage/temp");
  EXPECT_EQ(all->box_orvo.mode, "standard");
  EXPECT_EQ(all->box_orvo.read_mode, "real");
  EXPECT_TRUE(all->push.enable);
  EXPECT_EQ(all->push.push_port, 10099);
  EXPECT_EQ(all->push.domain, "BOX");
}

TEST(Config, AttributeValues) {
  struct Case {
    std::string attrs;
    bool ok;
    int64_t port;
    bool ssl;
  };
  // The blanks in " +42 " are trimmed before the plus is dropped. An empty port gives 0, while the
  // cases without a port get 10080. "TRUe" fails because the spellings are compared exactly, not
  // without regard to case.
  const Case cases[] = {
      {"port=\"2000\" ssl=\"true\"", true, 2000, true},
      {"port=\" +42 \" ssl=\" T \"", true, 42, true},
      {"port=\"-1\" ssl=\"False\"", true, -1, false},
      {"port=\"\" ssl=\"\"", true, 0, false},
      {"ssl=\"1\"", true, 10080, true},
      {"ssl=\"f\"", true, 10080, false},
      {"ssl=\"yes\"", false, 0, false},
      {"ssl=\"TRUe\"", false, 0, false},
      {"port=\"12ab\"", false, 0, false},
      {"port=\"1.5\"", false, 0, false},
      {"port=\"+\"", false, 0, false},
  };
  for (const auto& c : cases) {
    auto cfg = Decode("<grp_server><server " + c.attrs + "/></grp_server>");
    EXPECT_EQ(cfg.ok(), c.ok) << c.attrs;
    // A refused case has no fields to compare; its port and ssl columns are just fillers.
    if (!cfg.ok() || !c.ok) continue;
    EXPECT_EQ(cfg->server.port, c.port) << c.attrs;
    EXPECT_EQ(cfg->server.ssl, c.ssl) << c.attrs;
  }
}

TEST(Config, ConnectionLimits) {
  struct Case {
    std::string xml;
    int64_t total, perAddress;
  };
  // The first case takes its limits from the initialisers in ServerConfig, the second from
  // DecodeServer, so the two sets of numbers must be kept equal. In the last one both "0" and an
  // empty text give 0, which turns the limits off.
  const Case cases[] = {
      {"<grp_server/>", 10000, 256},
      {"<grp_server><server/></grp_server>", 10000, 256},
      {"<grp_server><server max_connections=\"50\" max_connections_per_address=\"5\"/>"
       "</grp_server>",
       50, 5},
      {"<grp_server><server max_connections=\"0\" max_connections_per_address=\"\"/>"
       "</grp_server>",
       0, 0},
  };
  for (const auto& c : cases) {
    auto cfg = Decode(c.xml);
    ASSERT_TRUE(cfg.ok()) << c.xml;
    EXPECT_EQ(cfg->server.max_connections, c.total) << c.xml;
    EXPECT_EQ(cfg->server.max_connections_per_address, c.perAddress) << c.xml;
  }
  EXPECT_FALSE(Decode("<grp_server><server max_connections=\"many\"/></grp_server>").ok());
}

TEST(Config, LaterElementWinsAndUnknownsAreIgnored) {
  // The root sits below another element here. The second port replaces the first, and secure_mode
  // passes because no decoder asks for it.
  auto cfg = Decode(
      "<doc><grp_server><server port=\"1\"/><server port=\"2\" secure_mode=\"x\"/>"
      "<statistic a=\"b\"/><lcd/></grp_server></doc>");
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  EXPECT_EQ(cfg->server.port, 2);
}

TEST(Config, ForcedValuesWin) {
  auto cfg = Decode(
      "<grp_server><box_orvo mode=\"standard\" totp_enabled=\"false\"/>"
      "<server box_orvo_mode=\"false\"/><grp_hq inproc=\"false\"/><log path=\"\"/>"
      "</grp_server>");
  ASSERT_TRUE(cfg.ok());
  // Must follow the decode: the file sets the opposite of the forced values, and path="" needs the
  // fallback.
  setDefaultCommonValue(*cfg);
  EXPECT_EQ(cfg->box_orvo.mode, "secu");
  EXPECT_TRUE(cfg->box_orvo.totp_enabled);
  EXPECT_TRUE(cfg->server.box_orvo_mode);
  EXPECT_TRUE(cfg->grp_hq.inproc);
  EXPECT_EQ(cfg->log.path, "logs");
}

TEST(Config, LogDirectory) {
  // A relative path goes below the configuration directory, an empty one counts as "logs", and an
  // absolute one stands alone.
  EXPECT_EQ(LogDirectory("/etc/orvo", "logs"), "/etc/orvo/logs");
  EXPECT_EQ(LogDirectory("/etc/orvo", ""), "/etc/orvo/logs");
  EXPECT_EQ(LogDirectory(".", "/var/log/orvo"), "/var/log/orvo");
}

}  // namespace
}  // namespace orvo
