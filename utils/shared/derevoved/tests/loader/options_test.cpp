/*
 * Tests of loader::options_t, which turns command-line arguments into settings. Each test builds
 * an argv with the program name first, then calls parse, which fills the help text and the logged
 * command line. Where a test needs the settings, apply then lays the parsed values over the
 * process-wide loader::config. Refused input arrives as a std::exception whose text the tests
 * compare word for word. The fixture resets loader::config around each test, because apply writes
 * into that shared object.
 */
#include "loader/options.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "loader/config.h"
#include "temp_dir.h"

namespace {

// The returned pointers point into the strings of `args`, so `args` must outlive the vector. For
// example, {"--ipc"} gives {"kstderevoved", "--ipc"}.
std::vector<const char*> make_argv(const std::vector<std::string>& args) {
  // Index 0 holds the program name, which parse puts in double quotes at the head of command_line.
  std::vector<const char*> argv{"kstderevoved"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return argv;
}

// apply writes into the global loader::config, so it is reset before and after every test;
// otherwise one test's values would leak into the next.
class Options : public ::testing::Test {
 protected:
  void SetUp() override { loader::config = loader::config_t(); }
  void TearDown() override { loader::config = loader::config_t(); }

  // Parses the arguments and lays them over loader::config.
  void apply(const std::vector<std::string>& args) {
    const std::vector<const char*> argv = make_argv(args);
    loader::options_t options;
    std::string help;
    // parse must come before apply: apply only copies over what parse took. The help text filled
    // here is not checked in this fixture.
    options.parse(static_cast<int>(argv.size()), argv.data(), help);
    options.apply();
  }
  // Turns a thrown std::exception into its message so the Errors table can compare texts with
  // EXPECT_EQ; "no error" makes a case that is accepted show up as a mismatch.
  std::string failure(const std::vector<std::string>& args) {
    try {
      apply(args);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }

  // A reference to the global, so setting config_ in a test changes loader::config itself, just as
  // values read from a configuration file would.
  loader::config_t& config_ = loader::config;
};

TEST_F(Options, EverySwitchReachesItsSetting) {
  // Each switch appears once, some in the "--name value" form and some as "--name=value".
  // --product values are lowercased ("20-KSTAGENT" becomes "20-kstagent"). Repeated and
  // comma-separated --server values join in order. --auth splits at the first ':', so the password
  // keeps any later colons.
  apply({"--mode=mirror", "--path", "/dl", "--archive", "--update-key=/k", "--product=20-KSTAGENT",
         "--product", "10-kstbases", "--update-url=/u", "--version=11.00", "--proto=FTPS", "--server=a",
         "--server", "b,c", "--prohibit-cdn", "--auth=user:pa:ss", "--proxy-host=px:81", "--proxy-auth", "pu:pp",
         "--cert-mode=valid", "--cert-file=/c.pem", "--ssh-auth=pubkey", "--ssh-pubkey=/id.pub",
         "--ssh-prikey=/id", "--strict", "--log=/l.log", "--verbosity=warn", "--rotate=3,1m", "--ipc",
         "--show-products", "--cwd=."});
  EXPECT_EQ(config_.mode, 1);
  EXPECT_EQ(config_.download_path, "/dl");
  EXPECT_TRUE(config_.archive);
  EXPECT_EQ(config_.update_key, "/k");
  EXPECT_EQ(config_.products, (std::map<std::string, bool>{{"10-kstbases", true}, {"20-kstagent", true}}));
  EXPECT_EQ(config_.update_url, "/u");
  EXPECT_EQ(config_.update_version, "11.00");
  EXPECT_EQ(config_.proto, 3);
  EXPECT_EQ(config_.servers, (std::deque<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(config_.cdn);
  EXPECT_EQ(config_.auth_user, "user");
  EXPECT_EQ(config_.auth_password, "pa:ss");
  EXPECT_EQ(config_.proxy_host, "px");
  EXPECT_EQ(config_.proxy_port, 81);
  EXPECT_EQ(config_.proxy_user, "pu");
  EXPECT_EQ(config_.proxy_password, "pp");
  EXPECT_EQ(config_.cert_mode, 1);
  EXPECT_EQ(config_.cert_file, "/c.pem");
  EXPECT_EQ(config_.ssh_mode, 1);
  EXPECT_EQ(config_.ssh_pubkey, "/id.pub");
  EXPECT_EQ(config_.ssh_prikey, "/id");
  EXPECT_TRUE(config_.strict);
  EXPECT_EQ(config_.log_path, "/l.log");
  EXPECT_EQ(config_.verbosity, "warn");
  EXPECT_EQ(config_.rotation, "3,1m");
  EXPECT_TRUE(config_.ipc);
  EXPECT_TRUE(config_.show_products);
}

TEST_F(Options, CommandLineOverTheConfiguredValues) {
  // These values stand in the configuration before any switch is applied, the way the XML file
  // would leave them.
  config_.proxy_host = "cfg";
  config_.proxy_port = 8080;
  config_.auth_user = "cfg-user";
  config_.auth_password = "cfg-password";
  config_.cdn = false;
  config_.strict = true;
  config_.archive = true;
  config_.products = {{"05-KstMeta", true}, {"20-kstagent", false}};
  config_.servers = {"cfg.example"};

  apply({"--path=/dl", "--proxy-host=px", "--auth=u", "--no-archive"});
  EXPECT_EQ(config_.proxy_host, "px");
  EXPECT_EQ(config_.proxy_port, 3128);  // a host without a port takes the default port
  EXPECT_EQ(config_.auth_user, "u");
  EXPECT_EQ(config_.auth_password, "");  // a user without ':' clears the password
  EXPECT_FALSE(config_.cdn);             // no switch turns the CDN back on
  EXPECT_FALSE(config_.strict);          // strict comes from the command line alone
  EXPECT_TRUE(config_.archive);          // the switch can only turn archiving on
  // The configured products and servers stay because no --product or --server switch was given.
  EXPECT_EQ(config_.products.size(), 2u);
  EXPECT_EQ(config_.servers, (std::deque<std::string>{"cfg.example"}));

  // This second apply starts from the result of the first. --only-bases wins over the --product
  // switch given with it and replaces every configured product with 10-kstbases alone.
  apply({"--path=/dl", "--only-bases", "--product=20-kstagent"});
  EXPECT_EQ(config_.products, (std::map<std::string, bool>{{"10-kstbases", true}}));
}

// A prefix is enough when it matches a single switch. For example, "--pa" selects path, and
// "--proxy-h" selects proxy-host rather than proxy-auth.
TEST_F(Options, UnambiguousPrefixesSelectSwitches) {
  apply({"--pa=/dl", "--proxy-h=px:1", "--proxy-a=u:p", "--ssh-pr=/k"});
  EXPECT_EQ(config_.download_path, "/dl");
  EXPECT_EQ(config_.proxy_host, "px");
  EXPECT_EQ(config_.proxy_user, "u");
  EXPECT_EQ(config_.ssh_prikey, "/k");
}

TEST_F(Options, Errors) {
  // Positional words are refused even next to --help, and everything after "--" counts as
  // positional. The show-products check comes before the missing-path check. Port numbers past
  // 65535 are refused, including those beyond 32 bits. "--p" is ambiguous because several switches
  // start with it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--path=/dl", "word"}, "Positional parameters are not allowed"},
      {{"--help", "word"}, "Positional parameters are not allowed"},
      {{"--path=/dl", "--", "--ipc"}, "Positional parameters are not allowed"},
      {{"--path=/dl", "--show-products"}, "Command line switch 'show-products' without 'ipc' is a nonsense"},
      {{"--ipc", "--show-products"}, "Download path is not specified"},
      {{}, "Download path is not specified"},
      {{"--path=/dl", "--mode=repos"}, "Invalid update mode \"repos\""},
      {{"--path=/dl", "--proto=ssh"}, "Invalid update protocol \"ssh\""},
      {{"--path=/dl", "--cert-mode=all"}, "Invalid SSL mode \"all\""},
      {{"--path=/dl", "--ssh-auth=key"}, "Invalid SSH mode \"key\""},
      // Values a switch cannot take name the switch and the value.
      {{"--path=/dl", "--proxy-host=px:port"},
       "Invalid value \"px:port\" of command line switch 'proxy-host': invalid port number"},
      {{"--path=/dl", "--proxy-host=px:4294967296"},
       "Invalid value \"px:4294967296\" of command line switch 'proxy-host': invalid port number"},
      {{"--path=/dl", "--proxy-host=px:70000"},
       "Invalid value \"px:70000\" of command line switch 'proxy-host': invalid port number"},
      {{"--path=/dl", "--proxy-host=:8080"}, "Invalid value \":8080\" of command line switch 'proxy-host': no host"},
      {{"--path=/dl", "--proxy-host=[::1"},
       "Invalid value \"[::1\" of command line switch 'proxy-host': IPv6 closing bracket missed"},
      {{"--path=/dl", "--proxy-host=[::1]8080"},
       "Invalid value \"[::1]8080\" of command line switch 'proxy-host': wrong characters after IPv6 address"},
      {{"--path=/dl", "--verbosity=zzz"},
       "Invalid value \"zzz\" of command line switch 'verbosity': invalid log level 'zzz' in pair 'zzz' in "
       "specification 'zzz'"},
      {{"--path=/dl", "--server=a.example", "--server=a b"},
       "Invalid value \"a b\" of command line switch 'server': invalid host name"},
      {{"--path=/dl", "--server=[::1"},
       "Invalid value \"[::1\" of command line switch 'server': IPv6 closing bracket missed"},
      {{"--path=/dl", "--server=a.example:99999"},
       "Invalid value \"a.example:99999\" of command line switch 'server': invalid port number"},
      {{"--bogus"}, "error \"unknown switch\" detected while parsing string \"--bogus\""},
      {{"--p=/dl"}, "error \"ambiguous switch\" detected while parsing string \"--p=/dl\""},
      {{"--path"}, "error \"no value\" detected while parsing string \"--path\""},
  };
  // Each case needs a fresh configuration, but the fixture runs SetUp only once per TEST_F, so the
  // loop calls it itself.
  for (const auto& [args, text] : cases) {
    SetUp();
    EXPECT_EQ(failure(args), text) << ::testing::PrintToString(args);
  }
}

TEST(OptionsHelp, ListsEverySwitchSortedByName) {
  // No apply follows parse here, so loader::config is left alone and no fixture is needed.
  loader::options_t options;
  std::string help;
  const char* argv[] = {"kstderevoved", "--path=/x", "--server=s"};
  options.parse(3, argv, help);

  // rfind with position 0 tests for a prefix: the help must begin with "Switches:\n".
  ASSERT_EQ(help.rfind("Switches:\n", 0), 0u) << help;
  std::vector<std::string> names;
  // at is the '\n' before "--", so a name starts at at + 3 and ends at the next space. For
  // example, "\n--archive       Create" yields "archive".
  for (std::size_t at = help.find("\n--"); at != std::string::npos; at = help.find("\n--", at + 1))
    names.push_back(help.substr(at + 3, help.find(' ', at) - at - 3));
  // 28 is the number of switches the program's help lists.
  EXPECT_EQ(names.size(), 28u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << help;
  // Made before the arguments are parsed: it shows the values the switches started with.
  EXPECT_NE(help.find("--path          Download repository to a specified path (no value)\n"), std::string::npos)
      << help;
  // --server was given as "s", yet the help still says "no values".
  EXPECT_NE(help.find("--server        UPN server name (default is recommended) (no values)\n"), std::string::npos)
      << help;
}

// The text is made of what the parser took: a password is hidden wherever the parser found it,
// after an empty argument, in an include file or after one.
TEST(CommandLineText, HidesPasswordsAndThePrivateKey) {
  // Include files are read from this directory. It holds one file that ends with a bare --auth
  // switch and one that has leading spaces and a CRLF line end.
  const kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "ends-with-auth", "--path=/dl\n--auth\n");
  kst_testing::write_file(dir / "holds-auth", "--proxy-auth\n  pu:in-file\r\n--auth=u:in-file\n");
  // An argument starting with '@' names an include file whose lines become arguments.
  const std::string ends_with_auth = "@" + dir / "ends-with-auth", holds_auth = "@" + dir / "holds-auth";
  // A masked password is always eight asterisks whatever its length. The user part up to the first
  // ':' is kept, while an --ssh-prikey value is masked whole. A single-dash "-auth" is not treated
  // as the switch and is shown as typed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--path=/dl"}, "\"kstderevoved\" --path=/dl"},
      {{"--auth=user:secret"}, "\"kstderevoved\" --auth=user:********"},
      {{"--auth", "user:sec:ret"}, "\"kstderevoved\" --auth user:********"},
      {{"-auth", "user"}, "\"kstderevoved\" -auth user"},
      {{"--proxy-auth=u:secret", "--ipc"}, "\"kstderevoved\" --proxy-auth=u:******** --ipc"},
      {{"--proxy-a", ":secret"}, "\"kstderevoved\" --proxy-a :********"},
      {{"--au=u:secret"}, "\"kstderevoved\" --au=u:********"},
      {{"---auth=a=b:c"}, "\"kstderevoved\" ---auth=a=b:********"},
      {{"--ssh-prikey=/home/u/.ssh/id"}, "\"kstderevoved\" --ssh-prikey=********"},
      {{"--ssh-pri", "/id", "--ssh-pubkey", "/id.pub"}, "\"kstderevoved\" --ssh-pri ******** --ssh-pubkey /id.pub"},
      // A switch's value is the next argument even when it looks like a switch.
      {{"--path", "--auth=u:x", "--ipc"}, "\"kstderevoved\" --path --auth=u:x --ipc"},
      // A flag takes no value: the next argument is a switch of its own.
      {{"--archive", "--auth", "u:x"}, "\"kstderevoved\" --archive --auth u:********"},
      {{"--auth="}, "\"kstderevoved\" --auth="},
      // Empty arguments are dropped: the value is the next one that is not empty.
      {{"--path", "/dl", "--auth", "", "user:s3cretpw"}, "\"kstderevoved\" --path /dl --auth user:********"},
      {{"--auth", "", "", "u:pw", "--path", "", "/dl"}, "\"kstderevoved\" --auth u:******** --path /dl"},
      // Include files are shown expanded.
      {{ends_with_auth, "user:pw"}, "\"kstderevoved\" --path=/dl --auth user:********"},
      {{"--path=/dl", holds_auth}, "\"kstderevoved\" --path=/dl --proxy-auth pu:******** --auth=u:********"},
      {{"--path", ends_with_auth, "u:pw"}, "\"kstderevoved\" --path --path=/dl --auth u:********"},
  };
  // Only parse runs here; command_line is filled by parse alone, so these cases need no download
  // path.
  for (const auto& [args, text] : cases) {
    const std::vector<const char*> argv = make_argv(args);
    loader::options_t options;
    std::string help;
    options.parse(static_cast<int>(argv.size()), argv.data(), help);
    // command_line is the quoted program name followed by the arguments as parsed, joined by
    // single spaces, with include files expanded and empty arguments dropped.
    EXPECT_EQ(options.command_line, text);
  }
}

}  // namespace
