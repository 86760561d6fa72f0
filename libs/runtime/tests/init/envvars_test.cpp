#include "runtime/init/envvars.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "init/envvars_internal.h"
#include "init/probe_runner.h"

namespace {

namespace envvars = runtime::envvars;

std::optional<std::string> env(const char* name) {
  const char* v = envvars::get(name, nullptr);
  return v != nullptr ? std::optional<std::string>(v) : std::nullopt;
}

// A variables file in a private temporary directory, removed with the fixture.
class VariablesFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kst-envvars-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/envvars.conf";
  }
  void TearDown() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    unsetenv("KSTCSD_ENVVAR_FILE");
  }
  void write(const std::string& content, mode_t mode = 0600) {
    FILE* f = std::fopen(path_.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
    chmod(path_.c_str(), mode);
  }

  std::string dir_;
  std::string path_;
};

TEST(EnvvarsLine, Rules) {
  const struct {
    const char* line;
    const char* name;
    const char* value;  // null: unset
  } cases[] = {
      {"  KSTCSD_T_CPUS   =   4  ", "KSTCSD_T_CPUS", "4"},
      {"T_NAME=a=b", "T_NAME", "a=b"},
      {"T_COMMENTED=x #comment", "T_COMMENTED", "x"},
      {"T_QUOTED=\"quoted value\"", "T_QUOTED", "\"quoted value\""},
      {"T_INNER = a b\tc ", "T_INNER", "a b\tc"},
      {"\tT_TAB=1", "\tT_TAB", "1"},
  };
  for (const auto& c : cases) {
    unsetenv(c.name);
    envvars::parse_line(c.line);
    EXPECT_EQ(env(c.name), c.value != nullptr ? std::optional<std::string>(c.value) : std::nullopt) << c.line;
    unsetenv(c.name);
  }

  // An empty value removes the variable.
  for (const char* line : {"T_EMPTY=#x", "T_EMPTY=", "T_EMPTY =   "}) {
    setenv("T_EMPTY", "before", 1);
    envvars::parse_line(line);
    EXPECT_EQ(env("T_EMPTY"), std::nullopt) << line;
  }

  // Lines that change nothing.
  char** before = envvars::pointer();
  std::vector<std::string> snapshot;
  for (char** e = before; *e != nullptr; ++e) snapshot.push_back(*e);
  for (const char* line : {"#T_X=1", "=T_X", "T_X", "     ", "", " # T_X=1"}) envvars::parse_line(line);
  std::vector<std::string> after;
  for (char** e = envvars::pointer(); *e != nullptr; ++e) after.push_back(*e);
  EXPECT_EQ(after, snapshot);
}

TEST_F(VariablesFile, AppliesEveryValidLine) {
  write("T_F_A=1\r\nT_F_B = two\r\n# comment\r\nbroken line\r\nT_F_C=3\rT_F_D=4\nT_F_A=again\nT_F_LAST=no end");
  setenv("KSTCSD_ENVVAR_FILE", path_.c_str(), 1);
  EXPECT_EQ(envvars::file_name(), path_);
  EXPECT_TRUE(envvars::set_from_file());
  EXPECT_EQ(env("T_F_A"), "again");
  EXPECT_EQ(env("T_F_B"), "two");
  EXPECT_EQ(env("T_F_C"), "3");
  EXPECT_EQ(env("T_F_D"), "4");
  EXPECT_EQ(env("T_F_LAST"), "no end");
  for (const char* n : {"T_F_A", "T_F_B", "T_F_C", "T_F_D", "T_F_LAST"}) unsetenv(n);

  write("");
  EXPECT_TRUE(envvars::set_from_file());
}

TEST_F(VariablesFile, RefusesWhatOthersCanWrite) {
  setenv("KSTCSD_ENVVAR_FILE", path_.c_str(), 1);
  for (mode_t mode : {0620, 0602, 0666}) {
    write("T_F_REFUSED=1\n", mode);
    EXPECT_FALSE(envvars::set_from_file()) << std::oct << mode;
    EXPECT_EQ(env("T_F_REFUSED"), std::nullopt);
    EXPECT_NE(envvars::detail::refusal().find("writable by"), std::string::npos) << envvars::detail::refusal();
  }
  if (geteuid() == 0) {
    write("T_F_REFUSED=1\n", 0600);
    ASSERT_EQ(chown(path_.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(envvars::set_from_file());
    EXPECT_EQ(envvars::detail::refusal(), "it is owned by user 12345, neither by this user (0) nor by root");
    unlink(path_.c_str());
  }
  write("T_F_ACCEPTED=1\n", 0644);
  EXPECT_TRUE(envvars::set_from_file());
  EXPECT_EQ(env("T_F_ACCEPTED"), "1");
  EXPECT_EQ(envvars::detail::refusal(), "");
  unsetenv("T_F_ACCEPTED");

  // A directory or a FIFO is no variables file, and a FIFO never stalls the reader.
  setenv("KSTCSD_ENVVAR_FILE", dir_.c_str(), 1);
  EXPECT_FALSE(envvars::set_from_file());
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  setenv("KSTCSD_ENVVAR_FILE", fifo.c_str(), 1);
  EXPECT_FALSE(envvars::set_from_file());
  unlink(fifo.c_str());

  setenv("KSTCSD_ENVVAR_FILE", (dir_ + "/missing").c_str(), 1);
  EXPECT_FALSE(envvars::set_from_file());
}

TEST(EnvvarsFileName, BesideTheProgram) {
  unsetenv("KSTCSD_ENVVAR_FILE");
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string dir(exe, static_cast<std::size_t>(n));
  dir.erase(dir.find_last_of('/'));
  dir.erase(dir.find_last_of('/'));
  EXPECT_EQ(envvars::file_name(), dir + "/etc/envvars.conf");
  setenv("KSTCSD_ENVVAR_FILE", "relative/name.conf", 1);
  EXPECT_EQ(envvars::file_name(), "relative/name.conf");
  unsetenv("KSTCSD_ENVVAR_FILE");
}

TEST(EnvvarsReport, ValuesOnlyWhereTheyHoldNoSecret) {
  EXPECT_TRUE(envvars::detail::value_is_shown("KSTCSD_CPUs=4"));
  EXPECT_TRUE(envvars::detail::value_is_shown("PATH=/usr/bin"));
  EXPECT_TRUE(envvars::detail::value_is_shown("LC_ALL=C"));
  EXPECT_FALSE(envvars::detail::value_is_shown("PATHS=x"));
  EXPECT_FALSE(envvars::detail::value_is_shown("https_proxy=http://user:password@proxy:3128"));
  EXPECT_FALSE(envvars::detail::value_is_shown("DB_PASSWORD=secret"));

  const probe_result one = run_probe({"KSTCSD_ENVVAR_FILE=/nonexistent/envvars.conf"}, "report");
  EXPECT_EQ(one.out,
            "Environment variables file /nonexistent/envvars.conf does not exist\n"
            "Total 1 environment variable found\n"
            "  KSTCSD_ENVVAR_FILE=/nonexistent/envvars.conf\n");

  const probe_result two = run_probe({"KSTCSD_ENVVAR_FILE=/", "API_TOKEN=abc123"}, "report");
  EXPECT_EQ(two.out,
            "Environment variables file / is not readable\n"
            "Total 2 environment variables found\n"
            "  KSTCSD_ENVVAR_FILE=/\n"
            "  API_TOKEN=(not shown)\n");
}

TEST_F(VariablesFile, AppliedAtLoadBeforeEveryTunable) {
  write("  KSTCSD_CPUs   =   4  \nKSTCSD_PROBE_NUMBER=0x2A\nPROBE_A=a=b\nPROBE_B=x #c\nPROBE_C=#x\n\tPROBE_TAB=t\n"
        "PROBE_QUOTED=\"q\"\nKSTCSD_DATE_DELIMITER=.\nPROBE_LAST=last");
  const probe_result r = run_probe({"KSTCSD_ENVVAR_FILE=" + path_, "PROBE_C=inherited", "KSTCSD_CPUs=2"});
  EXPECT_EQ(r.value("vars_set"), "1");
  EXPECT_EQ(r.value("cpu_found"), "4");
  EXPECT_EQ(r.value("env KSTCSD_CPUs"), "4");
  EXPECT_EQ(r.value("env PROBE_A"), "a=b");
  EXPECT_EQ(r.value("env PROBE_B"), "x");
  EXPECT_EQ(r.value("env PROBE_C"), "(unset)");
  EXPECT_EQ(r.value("env \tPROBE_TAB"), "t");
  EXPECT_EQ(r.value("env PROBE_QUOTED"), "\"q\"");
  EXPECT_EQ(r.value("env PROBE_LAST"), "last");
  EXPECT_EQ(r.value("readable"), "2021.03.31 12:34:56");
  // Seen by the program's own load-time code too.
  EXPECT_EQ(r.value("probe_number"), "42");

  const probe_result report = run_probe({"KSTCSD_ENVVAR_FILE=" + path_}, "report");
  EXPECT_EQ(report.out.substr(0, report.out.find('\n')), "Environment variables were read from file " + path_);

  const probe_result missing = run_probe({"KSTCSD_ENVVAR_FILE=" + dir_ + "/missing"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.value("vars_set"), "0");
}

TEST_F(VariablesFile, ARefusedFileIsReportedAtLoadAndInTheReport) {
  write("KSTCSD_CPUs=4\n", 0666);
  const probe_result r = run_probe({"KSTCSD_ENVVAR_FILE=" + path_, "KSTCSD_CPUs=2"});
  EXPECT_EQ(r.value("vars_set"), "0");
  EXPECT_EQ(r.value("cpu_found"), "2");
  EXPECT_EQ(r.err, "Environment variables file " + path_ + " is refused because of it is writable by everybody (mode 0666)\n");
  const probe_result report = run_probe({"KSTCSD_ENVVAR_FILE=" + path_}, "report");
  EXPECT_EQ(report.out.substr(0, report.out.find('\n')),
            "Environment variables file " + path_ + " is refused because of it is writable by everybody (mode 0666)");
}

}  // namespace
