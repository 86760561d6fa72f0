/*
 * Tests the XML configuration loader through a fixture that writes text to a file in a temporary
 * directory and loads it into one record that lives for the whole test. The record is never reset
 * between loads, so a test can load twice and see the second file overlay the first, or see what a
 * failed load left stored. The cases cover every setting read, values kept when absent or empty,
 * how server and proxy hosts are taken, the product list, the version and root checks, the exact
 * text of each refusal, unreadable files and declared entities.
 */
#include "loader/config.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "temp_dir.h"

namespace {

class ConfigXml : public ::testing::Test {
 protected:
  // Loads `text` as the configuration file into a fresh record.
  void load(const std::string& text) {
    // The file is rewritten at the same path each time, so every load and failure in a test reads
    // through path_.
    kst_testing::write_file(path_, text);
    config_.load_xml(path_);
  }
  // The error text of loading `text`.
  std::string failure(const std::string& text) {
    try {
      load(text);
    } catch (const std::exception& e) {
      return e.what();
    }
    // Accepted documents compare against this text, so one EXPECT_EQ checks both outcomes.
    return "no error";
  }

  // Declared before path_ because members are initialised in declaration order, and path_ is built
  // from this directory.
  kst_testing::temp_dir_t dir_;
  std::string path_ = dir_ / "derevoved.xml";
  // Shared by every load in a test, so what one load stored carries into the next.
  loader::config_t config_;
};

TEST_F(ConfigXml, EveryFieldOfTheFile) {
  load(R"(<?xml version="1.0" encoding="utf-8"?>
<derevoved version="10">
  <mode value="Mirror" path="/srv/m&#xE9;rror &amp; co" archive="YES"/>
  <log path="/var/log/d.log" verbosity="info" rotate="5,1m"/>
  <update version="11.00" url="/upd" proto="ftp" cdn="no" update-key="/keys">
    <servers><server>one.example</server><server><![CDATA[two.example]]></server></servers>
    <auth user="u" password="p:w"/>
    <proxy host="proxy.example" port="8080" user="pu" password="pp"/>
    <ssl cert-mode="custom" cert-file="/c.pem" cert-revoked="/c.clr"/>
    <ssh mode="pubkey" prikey="/id" pubkey="/id.pub"/>
  </update>
  <products>
    <product name="10-KstBases"/>
    <product name="20-kstagent" update="no"/>
  </products>
  <schedule id="sched-1">
    <job enabled="yes" period="weekly" day="fri" hour="3" min="15"/>
    <job enabled="no" period="hourly"/>
  </schedule>
  <lang codepage="1251"/>
</derevoved>)");

  // "Mirror" maps to mode 1 whatever its case; the path shows &#xE9; stored as the two UTF-8 bytes
  // C3 A9 and &amp; as a plain ampersand.
  EXPECT_EQ(config_.mode, 1);
  EXPECT_EQ(config_.download_path, "/srv/m\xC3\xA9rror & co");
  EXPECT_TRUE(config_.archive);
  EXPECT_EQ(config_.log_path, "/var/log/d.log");
  EXPECT_EQ(config_.verbosity, "info");
  EXPECT_EQ(config_.rotation, "5,1m");
  EXPECT_EQ(config_.update_version, "11.00");
  EXPECT_EQ(config_.update_url, "/upd");
  // Words become numbers: proto ftp is 2, cert-mode custom is 3, ssh mode pubkey is 1.
  EXPECT_EQ(config_.proto, 2);
  EXPECT_FALSE(config_.cdn);
  EXPECT_EQ(config_.update_key, "/keys");
  // A CDATA section is taken as the server's text like plain character data.
  EXPECT_EQ(config_.servers, (std::deque<std::string>{"one.example", "two.example"}));
  EXPECT_EQ(config_.auth_user, "u");
  EXPECT_EQ(config_.auth_password, "p:w");
  EXPECT_EQ(config_.proxy_host, "proxy.example");
  EXPECT_EQ(config_.proxy_port, 8080);
  EXPECT_EQ(config_.proxy_user, "pu");
  EXPECT_EQ(config_.proxy_password, "pp");
  EXPECT_EQ(config_.cert_mode, 3);
  EXPECT_EQ(config_.cert_file, "/c.pem");
  EXPECT_EQ(config_.cert_revoked, "/c.clr");
  EXPECT_EQ(config_.ssh_mode, 1);
  EXPECT_EQ(config_.ssh_prikey, "/id");
  EXPECT_EQ(config_.ssh_pubkey, "/id.pub");
  EXPECT_EQ(config_.products, (std::map<std::string, bool>{{"10-KstBases", true}, {"20-kstagent", false}}));
  ASSERT_EQ(config_.schedule.jobs.size(), 2u);
  const loader::job_t& first = config_.schedule.jobs[0];
  EXPECT_TRUE(first.enabled);
  // Weekly is period 3 and fri is day 4, counting mon as 0.
  EXPECT_EQ(first.period, 3);
  EXPECT_EQ(first.day, 4);
  EXPECT_EQ(first.hour, 3);
  EXPECT_EQ(first.minute, 15);
  const loader::job_t& second = config_.schedule.jobs[1];
  EXPECT_FALSE(second.enabled);
  // The second job names only its period (hourly, 1), so its day, hour and minute come out as 0, 0
  // and 30.
  EXPECT_EQ(second.period, 1);
  EXPECT_EQ(second.day, 0);
  EXPECT_EQ(second.hour, 0);
  EXPECT_EQ(second.minute, 30);
  EXPECT_EQ(config_.schedule.id, "sched-1");
  EXPECT_EQ(config_.codepage, 1251);
}

TEST_F(ConfigXml, AbsentAndEmptyValuesKeepWhatWasThere) {
  // Compared against because the expected mode is whatever construction gives.
  const loader::config_t defaults;
  load(R"(<derevoved version="10">
  <mode value="" path=""/>
  <update><servers/><proxy port="3129"/></update>
  <products><product name="" update="no"/></products>
</derevoved>)");
  // An empty mode value is not converted, so the mode keeps its constructed value instead of being
  // refused.
  EXPECT_EQ(config_.mode, defaults.mode);
  EXPECT_EQ(config_.download_path, "");
  // An empty servers element leaves the default server list in place.
  EXPECT_EQ(config_.servers, (std::deque<std::string>{loader::default_server}));
  EXPECT_EQ(config_.proxy_host, "");
  EXPECT_EQ(config_.proxy_port, 3129);
  // A product without a name is dropped, and the list it replaced is gone, leaving it empty.
  EXPECT_TRUE(config_.products.empty());
  EXPECT_EQ(config_.schedule.id.size(), 14u);  // the local time of construction

  // A second file overlays the first: only what it names changes.
  load(R"(<derevoved version="10"><update><proxy host="p"/></update></derevoved>)");
  // The port 3129 from the first file stays because this proxy element has no port attribute.
  EXPECT_EQ(config_.proxy_host, "p");
  EXPECT_EQ(config_.proxy_port, 3129);
}

// Hosts as users write them: a server's text without the white space around it, which a file
// written one element a line puts there, and a proxy's host with its scheme, as written.
TEST_F(ConfigXml, HostsAsUsersWriteThem) {
  load("<derevoved version=\"10\"><update>\n"
       "  <servers>\n"
       "    <server>\n"
       "      127.0.0.1:8080\n"
       "    </server>\n"
       "    <server>\t[::1]:8080 </server>\n"
       "    <server>&#13;&#10;http://upn.example/upd&#13;&#10;</server>\n"
       "    <server> upn.example: </server>\n"
       "    <server> </server>\n"
       "  </servers>\n"
       "</update></derevoved>\n");
  // Each server's text is trimmed, including CR and LF given as character references; a server of
  // blanks stays in the list as an empty string, and a trailing colon with no port is accepted
  // here.
  EXPECT_EQ(config_.servers,
            (std::deque<std::string>{"127.0.0.1:8080", "[::1]:8080", "http://upn.example/upd", "upn.example:", ""}));

  // The scheme, its letter case and a bracketed address with a zone index are kept in proxy_host
  // as written.
  for (const char* host : {"http://127.0.0.1", "HTTPS://proxy.example", "socks4://10.0.0.1", "socks4a://proxy.example",
                           "socks5://::1", "socks5h://[fe80::1%eth0]"}) {
    load(std::string(R"(<derevoved version="10"><update><proxy host=")") + host +
         R"(" port="3128"/></update></derevoved>)");
    EXPECT_EQ(config_.proxy_host, host);
    EXPECT_EQ(config_.proxy_port, 3128);
  }
}

TEST_F(ConfigXml, ProductsReplaceTheListAndKeepTheirFirstFlag) {
  // Seeded so the test shows the file replaces the list rather than merging into it: "old" is gone
  // afterwards.
  config_.products = {{"old", true}};
  load(R"(<derevoved version="10"><products>
    <product name="a" update="no"/><product name="a" update="yes"/><product name="B"/><product update="no"/>
  </products></derevoved>)");
  // The first "a" fixes its flag at false despite the later yes, the nameless product is skipped,
  // and "B" sorts before "a" because the map compares bytes: 'B' is 66, 'a' is 97.
  EXPECT_EQ(config_.products, (std::map<std::string, bool>{{"B", true}, {"a", false}}));
}

TEST_F(ConfigXml, VersionAndRoot) {
  // A wrong version and a missing one give the same refusal.
  EXPECT_EQ(failure(R"(<derevoved version="9"/>)"), "Unsupported XML configation version");
  EXPECT_EQ(failure(R"(<derevoved><mode path="/x"/></derevoved>)"), "Unsupported XML configation version");
  EXPECT_EQ(failure(R"(<derevoved version="10"/>)"), "no error");
  // Another root element is accepted and changes nothing.
  EXPECT_EQ(failure(R"(<config version="1"><mode path="/x"/></config>)"), "no error");
  // Stays empty because the mode element under the other root is never read.
  EXPECT_EQ(config_.download_path, "");
}

TEST_F(ConfigXml, FailuresKeepWhatWasStoredBeforeThem) {
  // Only words count as booleans, so "1" is refused, after the attributes before it were already
  // stored.
  EXPECT_EQ(failure(R"(<derevoved version="10"><mode value="mirror" path="/p" archive="1"/></derevoved>)"),
            "Invalid boolean value \"1\"");
  EXPECT_EQ(config_.mode, 1);
  EXPECT_EQ(config_.download_path, "/p");
  EXPECT_FALSE(config_.archive);

  // Each case pairs a document with the exact text of its refusal; port and host errors name the
  // attribute or element and its value. The codepage overflows int, so stoi's out_of_range message
  // reaches the caller unchanged, and a job without enabled fails on that before its period is
  // checked.
  const std::pair<const char*, const char*> cases[] = {
      {R"(<derevoved version="10"><update proto="gopher"/></derevoved>)", "Invalid update protocol \"gopher\""},
      {R"(<derevoved version="10"><update><ssl cert-mode="x"/></update></derevoved>)", "Invalid SSL mode \"x\""},
      {R"(<derevoved version="10"><update><ssh mode="key"/></update></derevoved>)", "Invalid SSH mode \"key\""},
      {R"(<derevoved version="10"><update><proxy port="http"/></update></derevoved>)",
       "Invalid value \"http\" of attribute 'port' of element 'proxy': invalid port number"},
      {R"(<derevoved version="10"><update><proxy host="ftp://px"/></update></derevoved>)",
       "Invalid value \"ftp://px\" of attribute 'host' of element 'proxy': unknown proxy scheme \"ftp\""},
      {R"(<derevoved version="10"><update><proxy host="http://zz::1"/></update></derevoved>)",
       "Invalid value \"http://zz::1\" of attribute 'host' of element 'proxy': invalid IPv6 address"},
      // An attribute is read as it stands.
      {R"(<derevoved version="10"><update><proxy host=" px"/></update></derevoved>)",
       "Invalid value \" px\" of attribute 'host' of element 'proxy': invalid host name"},
      {"<derevoved version=\"10\"><update><servers><server>\n 127.0.0.1:8080:\n</server></servers>"
       "</update></derevoved>",
       "Invalid value \"127.0.0.1:8080:\" of element 'server': invalid port number"},
      {"<derevoved version=\"10\"><update><servers><server>\t[::1]:8080:</server></servers></update></derevoved>",
       "Invalid value \"[::1]:8080:\" of element 'server': invalid port number"},
      {R"(<derevoved version="10"><lang codepage="99999999999"/></derevoved>)", "stoi argument out of range"},
      {R"(<derevoved version="10"><products><product name="a" update="maybe"/></products></derevoved>)",
       "Invalid boolean value \"maybe\""},
      {R"(<derevoved version="10"><schedule><job period="daily"/></schedule></derevoved>)",
       "Invalid boolean value \"\""},
      {R"(<derevoved version="10"><schedule><job enabled="yes"/></schedule></derevoved>)",
       "Invalid job period \"\""},
      {R"(<derevoved version="10"><schedule><job enabled="yes" period="daily" day="x"/></schedule></derevoved>)",
       "Invalid day of week \"x\""},
  };
  // The document is printed with a failed expectation so the failing case can be found.
  for (const auto& [xml, text] : cases) EXPECT_EQ(failure(xml), text) << xml;
}

TEST_F(ConfigXml, FilesThatAreNoXml) {
  // One message naming the path in backquotes covers an empty, unclosed or mismatched document and
  // text that is not XML.
  const std::string expected = "Unable to load XML from `" + path_ + "`";
  for (const char* text : {"", "<derevoved version=\"10\">", "<derevoved version=\"10\"><mode></derevoved>",
                           "not xml at all"})
    EXPECT_EQ(failure(text), expected) << text;

  try {
    // A file that does not exist is reported as std::runtime_error with the same wording.
    config_.load_xml("no-such.xml");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to load XML from `no-such.xml`");
  }
}

// Entities that a document type declares are never expanded: neither the nested ones that
// grow a small file into gigabytes nor those that name an outside file.
TEST_F(ConfigXml, DeclaredEntitiesStayUnexpanded) {
  load(R"(<?xml version="1.0"?>
<!DOCTYPE derevoved [
  <!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa">
  <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
  <!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;">
  <!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">
  <!ENTITY secret SYSTEM "file:///etc/passwd">
]>
<derevoved version="10">
  <mode path="&d;"/>
  <update url="&secret;"><servers><server>&secret;</server></servers></update>
</derevoved>)");
  // Each reference stays as its literal text, so the values are short strings, neither an
  // expansion nor another file's contents.
  EXPECT_EQ(config_.download_path, "&d;");
  EXPECT_EQ(config_.update_url, "&secret;");
  EXPECT_EQ(config_.servers, (std::deque<std::string>{"&secret;"}));
}

}  // namespace
