// The built program run as a user runs it: switches, the XML file, what it prints, what it
// logs and its exit codes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "child_process.h"
#include "temp_dir.h"

// Passed to posix_spawn so the child inherits the test's environment.
extern char** environ;

namespace {

struct run_t {
  int status = -1;  // the exit code; -1 when the program did not exit by itself
  // Standard output only; standard error goes to err.
  std::string out;
  std::string err;
};

// Runs kstderevoved with `args` in `cwd`; standard output and error are kept apart.
run_t run(const std::vector<std::string>& args, const std::string& cwd) {
  kst_testing::temp_dir_t io("kst-derevoved-io");
  // posix_spawn takes its argument vector as char*, hence the casts. The strings stay owned by
  // `args` and by the program-path literal.
  std::vector<char*> argv{const_cast<char*>(KST_DEREVOVED_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // posix_spawn needs the argument vector to end with a null pointer.
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the program can never wait on a terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output and error go to separate files so each test can check which stream a message went to.
  posix_spawn_file_actions_addopen(&actions, 1, (io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (io / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child changes to `cwd` before it executes, so relative paths such as --config=missing.xml
  // or --log=run.log resolve in the test's directory. This call is a non-portable extension.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  // argv[0] is used as the path itself, with no PATH search.
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The file actions are released whether the spawn worked or not.
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno, so only rc is checked.
  if (rc != 0) throw std::runtime_error("unable to start " + std::string(argv[0]));

  int status = 0;
  // waitpid is retried while a signal interrupts it; any other failure ends the loop.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run_t result;
  // A child killed by a signal gets -1, the same as in program_run_t.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = kst_testing::read_file(io / "out");
  result.err = kst_testing::read_file(io / "err");
  return result;
}

// The help exactly as the program prints it: names are sorted and padded to a 16-character column.
// The value notes ("no value", "value: no", "no values") show the defaults, not the values given
// on the command line.
const std::string help_text =
    "Switches:\n"
    "--archive       Create archive (value: no)\n"
    "--auth          Server auth information (user[:password]) (no value)\n"
    "--cert-file     Path to certificate bundle used for SSL auth (no value)\n"
    "--cert-mode     Accept HTTPS certificates: any|valid|kestrel|custom (no value)\n"
    "--config        Path to config (no value)\n"
    "--cwd           Current working directory (no value)\n"
    "--help          Read this message (value: no)\n"
    "--ipc           Use IPC with UI (value: no)\n"
    "--log           Path to log file (no value)\n"
    "--mode          Working mode (repository - download repository, mirror - create UPN mirror) (no value)\n"
    "--only-bases    Download virus bases only (overrides --product switch) (value: no)\n"
    "--path          Download repository to a specified path (no value)\n"
    "--product       Update specific products (by default whole repository will be downloaded) (no values)\n"
    "--prohibit-cdn  Prohibit using CDN (value: no)\n"
    "--proto         Update proto: http/https/ftp/ftps/sftp/scp/file (no value)\n"
    "--proxy-auth    Proxy auth information (user[:password]) (no value)\n"
    "--proxy-host    Proxy host (server[:port]) (no value)\n"
    "--rotate        Log file rotation parameters (no value)\n"
    "--server        UPN server name (default is recommended) (no values)\n"
    "--show-products Only show products list on UPN (value: no)\n"
    "--ssh-auth      Auth mode for SCP/SFTP: pwd - password, pubkey - public key (no value)\n"
    "--ssh-prikey    Path to SSH private key (no value)\n"
    "--ssh-pubkey    Path to SSH public key (no value)\n"
    "--strict        Do not continue download if there is an error occurred (value: no)\n"
    "--update-key    Path to update key file or directory containing it (no value)\n"
    "--update-url    UPN update url (default is recommended) (no value)\n"
    "--verbosity     Logging verbosity level (no value)\n"
    "--version       Version to download (default is recommended) (no value)\n";

// The "Parameter ..." and "Command line: ..." texts of a log, in order, without the line heads
// and line ends.
std::vector<std::string> parameter_lines(const std::string& log) {
  // Walks the log one line at a time. A line holding a head is cut from that head onward, so log
  // prefixes before it drop out. A line holding both heads adds two entries.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line with no '\n' is still read.
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(start, end - start);
    // Logs written with CRLF compare like LF logs.
    if (line.ends_with('\r')) line.pop_back();
    for (const char* head : {"Parameter ", "Command line: "})
      if (const std::size_t at = line.find(head); at != std::string::npos) lines.push_back(line.substr(at));
    start = end + 1;
  }
  return lines;
}

class Program : public ::testing::Test {
 protected:
  // Every test gets its own directory, which also serves as the program's working directory.
  kst_testing::temp_dir_t dir_{"kst-derevoved"};
};

TEST_F(Program, HelpIsPrintedWithoutTouchingAnything) {
  // --help wins over everything else: the missing config is never read, and no log or download
  // directory is made.
  const run_t r = run({"--help", "--config=missing.xml", "--log=run.log", "--path=dl"}, dir_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, help_text + "\n");
  EXPECT_EQ(r.err, "");
  // An empty directory shows that neither run.log nor dl was created.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(Program, StartUpFailuresPrintTheErrorAndTheHelp) {
  // Three unusable files: one with an unclosed mode element, one with version 9, and one with a
  // mode value the program does not know.
  kst_testing::write_file(dir_ / "broken.xml", "<derevoved version=\"10\"><mode></derevoved>");
  kst_testing::write_file(dir_ / "old.xml", "<derevoved version=\"9\"/>");
  kst_testing::write_file(dir_ / "bad-mode.xml", "<derevoved version=\"10\"><mode value=\"x\"/></derevoved>");
  // Every start-up failure exits with 1 and prints the message followed by the help on standard
  // output, leaving standard error empty. A bad --verbosity is reported there even when --log
  // names a file.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "error \"unknown switch\" detected while parsing string \"--bogus\""},
      {{"--help", "word"}, "Positional parameters are not allowed"},
      {{"--path=dl", "--show-products"}, "Command line switch 'show-products' without 'ipc' is a nonsense"},
      {{}, "Download path is not specified"},
      {{"--ipc", "--show-products"}, "Download path is not specified"},
      {{"--path=dl", "--mode=bogus"}, "Invalid update mode \"bogus\""},
      {{"--path=dl", "--config=missing.xml"}, "Unable to load XML from `missing.xml`"},
      {{"--path=dl", "--config=broken.xml"}, "Unable to load XML from `broken.xml`"},
      {{"--path=dl", "--config=old.xml"}, "Unsupported XML configation version"},
      {{"--path=dl", "--config=bad-mode.xml"}, "Invalid update mode \"x\""},
      {{"--path=dl", "--verbosity=zzz", "--log=run.log"},
       "Invalid value \"zzz\" of command line switch 'verbosity': invalid log level 'zzz' in pair 'zzz' in "
       "specification 'zzz'"},
      {{"--path=dl", "--server=no such host"},
       "Invalid value \"no such host\" of command line switch 'server': invalid host name"},
  };
  for (const auto& [args, message] : cases) {
    const run_t r = run(args, dir_.path());
    EXPECT_EQ(r.status, 1) << message;
    EXPECT_EQ(r.out, message + "\n" + help_text + "\n");
    EXPECT_EQ(r.err, "");
  }

  // A working directory that cannot be entered is reported alone, with no help after it.
  const run_t r = run({"--cwd=no-such-dir", "--path=dl"}, dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Unable change working directory\n");
}

// Hosts and ports that name nothing are refused by the switch or the attribute that holds them,
// before anything is looked up or fetched.
TEST_F(Program, MalformedHostsAndPortsAreRefusedAtOnce) {
  // Each snippet gets a file of its own so no case overwrites another. The first call writes
  // update-1.xml and returns "--config=update-1.xml".
  int written = 0;
  const auto in_file = [&](const std::string& update) {
    const std::string name = "update-" + std::to_string(++written) + ".xml";
    kst_testing::write_file(dir_ / name, "<derevoved version=\"10\"><update>" + update + "</update></derevoved>");
    return "--config=" + name;
  };
  const auto switch_text = [](const std::string& name, const std::string& value, const std::string& reason) {
    return "Invalid value \"" + value + "\" of command line switch '" + name + "': " + reason;
  };
  const auto attribute_text = [](const std::string& name, const std::string& value, const std::string& reason) {
    return "Invalid value \"" + value + "\" of attribute '" + name + "' of element 'proxy': " + reason;
  };
  std::vector<std::pair<std::string, std::string>> cases;
  // Both switches must refuse the same values with the same reasons.
  for (const char* name : {"server", "proxy-host"}) {
    const std::pair<const char*, const char*> refused[] = {
        {"[zz::1]", "invalid IPv6 address"},
        {"[]", "invalid IPv6 address"},
        {"[]:80", "invalid IPv6 address"},
        {"[:::1]", "invalid IPv6 address"},
        {"[127.0.0.1]", "invalid IPv6 address"},
        {"[::1%]", "invalid IPv6 scope"},
        {"[fe80::1%4294967296]:80", "invalid IPv6 scope"},
        {"[fe80::1%e$0]", "invalid IPv6 scope"},
        {"2001:470::1", "IPv6 address must be put in brackets"},
        {"fd12:3456::1", "IPv6 address must be put in brackets"},
        {"[::1]:8888x", "invalid port number"},
        {"[::1]:8888:80", "invalid port number"},
        {"[::1]:0", "invalid port number"},
        {"127.0.0.1:3128x", "invalid port number"},
        {"upn.example:65536", "invalid port number"},
        {"127.0.0.1:8080:", "invalid port number"},
        {"[::1]:8080:", "invalid port number"},
    };
    for (const auto& [value, reason] : refused)
      cases.emplace_back("--" + std::string(name) + "=" + value, switch_text(name, value, reason));
  }
  // In the file, the proxy host attribute takes no port: "[::1]:3128" is refused, and the port has
  // its own attribute. The text of a server element is trimmed before it is checked, as the quoted
  // value in the message shows.
  const std::pair<const char*, std::string> files[] = {
      {R"(<proxy host="zz::1"/>)", attribute_text("host", "zz::1", "invalid IPv6 address")},
      {R"(<proxy host="[::1]:3128"/>)", attribute_text("host", "[::1]:3128", "wrong characters after IPv6 address")},
      {R"(<proxy host="fe80::1%"/>)", attribute_text("host", "fe80::1%", "invalid IPv6 scope")},
      {R"(<proxy host="px" port="0"/>)", attribute_text("port", "0", "invalid port number")},
      {R"(<proxy host="px" port="3128x"/>)", attribute_text("port", "3128x", "invalid port number")},
      {R"(<proxy host="px" port="70000"/>)", attribute_text("port", "70000", "invalid port number")},
      {R"(<proxy host="px" port="99999999999"/>)", attribute_text("port", "99999999999", "invalid port number")},
      {R"(<servers><server>[fe80::1%]:80</server></servers>)",
       "Invalid value \"[fe80::1%]:80\" of element 'server': invalid IPv6 scope"},
      {R"(<servers><server>upn.example</server><server>2001:470::1</server></servers>)",
       "Invalid value \"2001:470::1\" of element 'server': IPv6 address must be put in brackets"},
      {"<servers><server>\n  127.0.0.1:8080:\n</server></servers>",
       "Invalid value \"127.0.0.1:8080:\" of element 'server': invalid port number"},
      {R"(<proxy host="ftp://127.0.0.1"/>)", attribute_text("host", "ftp://127.0.0.1", "unknown proxy scheme \"ftp\"")},
  };
  for (const auto& [update, message] : files) cases.emplace_back(in_file(update), message);
  for (const auto& [argument, message] : cases) {
    const run_t r = run({"--path=dl", argument}, dir_.path());
    EXPECT_EQ(r.status, 1) << argument;
    EXPECT_EQ(r.out, message + "\n" + help_text + "\n") << argument;
    EXPECT_EQ(r.err, "") << argument;
  }
  // No case gets far enough to create the download directory.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "dl"));
}

// The XML file under the command line, as the parameter log shows them; no password and no
// private key path reaches the log or the output.
TEST_F(Program, SettingsFromTheFileAndTheCommandLineAreLoggedWithoutSecrets) {
  // The config and the log sit under work, which --cwd makes the working directory, so cfg.xml and
  // run.log are found relative to it.
  std::filesystem::create_directory(dir_ / "work");
  kst_testing::write_file(dir_ / "work/cfg.xml", R"(<?xml version="1.0"?>
<derevoved version="10">
  <mode value="mirror" path="/srv/upn" archive="yes"/>
  <log path="run.log" verbosity="info" rotate="2,1m"/>
  <update version="11.00" url="/upd" proto="sftp" cdn="no" update-key="/keys">
    <servers><server>one.example</server><server>two.example</server></servers>
    <auth user="xml-user" password="xml-secret"/>
    <proxy host="px.example" port="8080" user="xml-proxy-user" password="xml-proxy-secret"/>
    <ssl cert-mode="valid" cert-file="/c.pem" cert-revoked="/c.clr"/>
    <ssh mode="pubkey" prikey="/xml-private-key" pubkey="/id.pub"/>
  </update>
  <products><product name="10-kstbases"/><product name="20-kstagent" update="no"/></products>
</derevoved>)");
  // "--ssh-pr" is a prefix of --ssh-prikey, and its value is masked all the same.
  const run_t r = run({"--cwd", "work", "--config=cfg.xml", "--proxy-auth", "cli-user:cli-secret", "--server=three",
                       "--prohibit-cdn", "--ssh-pr=/cli-private-key"},
                      dir_.path());
  const std::string log = kst_testing::read_file(dir_ / "work/run.log");
  const std::string p = "Parameter ";
  // The command line comes first, then the parameters. --server=three replaces both servers from
  // the file, and the proxy user from --proxy-auth replaces the file's user. The auth password,
  // the proxy password and the private key path are never logged, while the file's auth user still
  // is.
  const std::vector<std::string> expected = {
      "Command line: \"" KST_DEREVOVED_PROGRAM
      "\" --cwd work --config=cfg.xml --proxy-auth cli-user:******** --server=three --prohibit-cdn "
      "--ssh-pr=********",
      p + "mode set to 'mirror'",
      p + "path set to '/srv/upn'",
      p + "archive set to 'yes'",
      p + "update:proto set to 'sftp'",
      p + "update:url set to '/upd'",
      p + "update:version set to '11.00'",
      p + "update:cdn set to 'no'",
      p + "update:auth:user set to 'xml-user'",
      p + "update:server set to 'three'",
      p + "update:ssl:cert-mode set to 'valid'",
      p + "update:ssl:cert-file set to '/c.pem'",
      p + "update:ssl:cert-revoked set to '/c.clr'",
      p + "update:ssh:auth-mode set to 'pubkey'",
      p + "update:ssh:pubkey set to '/id.pub'",
      p + "update:proxy:host set to 'px.example'",
      p + "update:proxy:port set to '8080'",
      p + "update:proxy:user set to 'cli-user'",
      p + "product set to '10-kstbases (update: yes)'",
      p + "product set to '20-kstagent (update: no)'",
      p + "log:path set to 'run.log'",
      p + "log:verbosity set to 'info'",
      p + "log:rotate set to '2,1m'",
  };
  EXPECT_EQ(parameter_lines(log), expected) << log;
  // Checks standard output, standard error and the log file for any trace of the secrets.
  for (const std::string& text : {r.out, r.err, log})
    for (const char* secret : {"secret", "private-key"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// The command line is logged as the parser took it: a password that follows an empty argument
// or an include file that ends with its switch is hidden all the same.
TEST_F(Program, PasswordsAreHiddenWhereverTheParserFoundThem) {
  // The args file ends with --auth, so its value is the next argument on the real command line.
  kst_testing::write_file(dir_ / "update.upub", "key");
  kst_testing::write_file(dir_ / "args", "--proto=http\n--auth\n");
  // A free port is likely to have no listener, so the run fails only after it has logged its
  // parameters.
  const std::string server = "--server=127.0.0.1:" + std::to_string(kst_testing::free_tcp_port());
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--path", "dl", "--log", "-", "--proto=http", "--auth", "", "user:s3cretpw"},
       " --path dl --log - --proto=http --auth user:********"},
      {{"--path=dl", "--log=-", "@args", "user:s3cretpw"}, " --path=dl --log=- --proto=http --auth user:********"},
  };
  for (const auto& [args, shown] : cases) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--update-key=update.upub", server});
    const run_t r = run(all, dir_.path());
    // "--log -" and "--log=-" send the log to standard error, where the command line is read from.
    const std::vector<std::string> lines = parameter_lines(r.err);
    ASSERT_FALSE(lines.empty()) << r.err;
    // The two switches appended to every case come after the shown part, in the order they were
    // added.
    EXPECT_EQ(lines[0], "Command line: \"" KST_DEREVOVED_PROGRAM "\"" + shown + " --update-key=update.upub " + server);
    EXPECT_EQ(r.err.find("s3cretpw"), std::string::npos) << r.err;
  }
}

TEST_F(Program, LogToStandardErrorOrNowhere) {
  // A run that reaches its driver and finds no update server.
  kst_testing::write_file(dir_ / "update.upub", "key");
  // With nothing listening on the free port, the program logs its parameters and then fails to
  // reach a server.
  const std::vector<std::string> args = {"--path=dl", "--update-key=update.upub", "--proto=http",
                                         "--server=127.0.0.1:" + std::to_string(kst_testing::free_tcp_port())};
  const auto with = [&args](const std::string& more) {
    std::vector<std::string> all = args;
    all.push_back(more);
    return all;
  };
  const run_t to_stderr = run(with("--log=-"), dir_.path());
  EXPECT_EQ(to_stderr.out, "");
  EXPECT_NE(to_stderr.err.find("Parameter path set to 'dl'"), std::string::npos) << to_stderr.err;

  // Without --log nothing is printed to either stream.
  const run_t silent = run(args, dir_.path());
  EXPECT_EQ(silent.out, "");
  EXPECT_EQ(silent.err, "");

  // A log that cannot be made is reported and the run goes on as it would without one.
  kst_testing::write_file(dir_ / "file", "");
  const std::string log = dir_ / "file/run.log";
  const run_t failed = run(with("--log=" + log), dir_.path());
  EXPECT_EQ(failed.out.rfind("Failed to create log `" + log + "`: ", 0), 0u) << failed.out;
  EXPECT_TRUE(failed.out.ends_with("\nLogging will be disabled\n")) << failed.out;
  // A log that cannot be created does not change the exit code.
  EXPECT_EQ(failed.status, silent.status);

  // So is a rotation the logger cannot hold or schedule.
  for (const char* rotation : {"4294967297,1m", "17179869184g", "8000408000i", "47000w", "330000d", "8000000h"}) {
    // Each rotation is given together with a log file. The program must report it, disable logging
    // and leave rotated.log uncreated.
    std::vector<std::string> all = with("--log=rotated.log");
    all.push_back(std::string("--rotate=") + rotation);
    const run_t refused = run(all, dir_.path());
    EXPECT_EQ(refused.out.rfind("Failed to create log `rotated.log`: ", 0), 0u) << refused.out;
    EXPECT_TRUE(refused.out.ends_with("\nLogging will be disabled\n")) << refused.out;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "rotated.log")) << rotation;
    EXPECT_EQ(refused.status, silent.status);
  }
}

}  // namespace
