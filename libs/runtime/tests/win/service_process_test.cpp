/*
 * Tests service_process_t against the live service manager and registry: argument quoting, running
 * main directly or through the dispatcher, installing over new and existing registry keys,
 * building a quoted image path, starting, stopping, killing and removing from outside, status
 * reports and abort, behaviour without administrator rights, and failure actions. The fixture
 * names each service after its test; TearDown restores the process token, removes the service
 * while ignoring errors and deletes any key left behind, so tests do not see each other's entries.
 * text and number read values straight from the service's registry key, separate from what the
 * manager reports.
 */
#include "runtime/win/service_process.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/error_text.h"

#include "runtime/exceptions/kinds.h"
#include "runtime/win/regkey.h"
#include "runtime/win/scm.h"
#include "service_fixture.h"
#include "win32/process.h"
#include "win32/registry.h"
#include "win32/security.h"

namespace {

using namespace win32;
using runtime::service_process_t;
using runtime::utils::sc_handle_res_t;
using key_t = win::regkey_tpl_t<true>;

class ServiceProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = std::string("kst-svc-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    path_ = "System\\CurrentControlSet\\services\\" + name_;
  }
  void TearDown() override {
    // Tests may lower the token (not administrator, or not interactive); the cleanup below needs
    // it restored.
    set_process_token(true, true);
    service_process_t cleanup(name_.c_str(), false, false, true, true, false);
    // Removing a service that was never installed must not fail the cleanup.
    cleanup.ignore_errors = true;
    cleanup.remove_nt();
    // Some tests leave a registry key without a service entry, which remove_nt does not delete.
    if (key_t::is_key_exists(HKEY_LOCAL_MACHINE, path_.c_str(), 0)) key_t::delete_tree(HKEY_LOCAL_MACHINE, path_.c_str(), 0);
  }

  bool service_exists() {
    sc_handle_res_t manager = scm::open_scm();
    return static_cast<bool>(scm::open_service(manager.get(), name_.c_str(), false));
  }
  std::string text(const char* value) {
    key_t key;
    key.open(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_READ);
    std::string out;
    key.query_string_value(value, out);
    return out;
  }
  DWORD number(const char* value) {
    key_t key;
    key.open(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_READ);
    return key.query_dword_value(value);
  }

  std::string name_;
  std::string path_;
};

TEST(ServiceArguments, QuotedAndEscapedForTheCommandLineRules) {
  struct case_t {
    const char* in;
    bool always;
    const char* out;
  };
  // Case: no blank means no quotes unless always is set; blanks, tabs and the empty string are
  // quoted; an inner quote gets a backslash; trailing backslashes are doubled before the closing
  // quote; two backslashes before a quote become four plus the one that escapes it, as in the
  // a\\"b case.
  const case_t cases[] = {
      {"-x", false, "-x"},
      {"C:\\dir\\prog", false, "C:\\dir\\prog"},
      {"a b", false, "\"a b\""},
      {"tab\there", false, "\"tab\there\""},
      {"", false, "\"\""},
      {"-x", true, "\"-x\""},
      {"say \"hi\"", false, "\"say \\\"hi\\\"\""},
      {"q\"", false, "\"q\\\"\""},
      {"dir with blank\\", false, "\"dir with blank\\\\\""},
      {"a\\\\\"b", false, "\"a\\\\\\\\\\\"b\""},
      {"; rm -rf /", false, "\"; rm -rf /\""},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::quote_service_argument(c.in, c.always), c.out) << c.in;
}

TEST_F(ServiceProcess, GoWithoutTheServiceManagerRunsMainDirectly) {
  static std::uint32_t seen = 0;
  service_process_t svc(name_.c_str(), false, false, true, false, false);
  char arg0[] = "prog";
  char* argv[] = {arg0, nullptr};
  // Without run_as_service, go calls main on this thread with the given argc and returns 0.
  EXPECT_EQ(svc.go([](std::uint32_t argc, char**) { seen = argc; }, 1, argv), 0);
  EXPECT_EQ(seen, 1u);
  DWORD level = 0, flags = 0;
  // go also sets the process shutdown level and the no-retry flag, read back here.
  GetProcessShutdownParameters(&level, &flags);
  EXPECT_EQ(level, 0x3FFu);
  EXPECT_EQ(flags, SHUTDOWN_NORETRY);

  svc.run_as_service = true;  // not a service known to the manager
  // With run_as_service set, the dispatcher cannot connect for a service the manager does not
  // know, and go returns 1.
  EXPECT_EQ(svc.go([](std::uint32_t, char**) {}, 0, nullptr), 1);
  EXPECT_FALSE(svc.report_status(SERVICE_RUNNING)) << "no status handle";
}

TEST_F(ServiceProcess, InstallNtCreatesProtectsAndWritesValues) {
  service_process_t svc(name_.c_str(), true, false, true, false, false);
  svc.install_nt("Display", "Describes", "\"/opt/kst/bin/server\" -s", nullptr, true, nullptr, "pw", false);
  EXPECT_TRUE(service_exists());
  // number and text read the registry directly, so these checks do not depend on scm's own
  // reading, except for the get_start_type cross-check.
  EXPECT_EQ(number("Type"), 16u);
  EXPECT_EQ(number("Start"), 2u);
  EXPECT_EQ(scm::get_start_type(name_.c_str()), scm::auto_start);
  EXPECT_EQ(number("ErrorControl"), 1u);
  EXPECT_EQ(text("ImagePath"), "\"/opt/kst/bin/server\" -s");
  EXPECT_EQ(text("DisplayName"), "Display");
  EXPECT_EQ(text("ObjectName"), "LocalSystem");
  EXPECT_EQ(text("Description"), "Describes");
  key_t key;
  key.open(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_READ);
  // ImagePath is stored as REG_EXPAND_SZ, not as a plain string.
  EXPECT_EQ(key.query_value_type("ImagePath"), REG_EXPAND_SZ);

  // Interactive users may neither start nor reconfigure it.
  sc_handle_res_t manager = scm::open_scm();
  // Start and configuration are refused to this interactive token while stop is still granted.
  EXPECT_FALSE(OpenServiceA(manager.get(), name_.c_str(), SERVICE_START));
  EXPECT_FALSE(OpenServiceA(manager.get(), name_.c_str(), SERVICE_CHANGE_CONFIG));
  EXPECT_TRUE(sc_handle_res_t(OpenServiceA(manager.get(), name_.c_str(), SERVICE_STOP)));
}

TEST_F(ServiceProcess, InstallNtOverAnExistingKeyOnlyRewritesTheValues) {
  key_t key;
  key.create(HKEY_LOCAL_MACHINE, path_.c_str(), KEY_ALL_ACCESS);
  key.set_dword_value("Start", 4);
  service_process_t svc(name_.c_str(), false, false, true, false, false);
  svc.install_nt("D", "E", "/bin/prog", nullptr, false, "user", nullptr, false);
  // With the registry key already present, install_nt only rewrites its values and creates no
  // service entry.
  EXPECT_FALSE(service_exists()) << "no new service entry";
  // The old Start value of 4 is replaced by 3, since the automatic-start argument is false.
  EXPECT_EQ(number("Start"), 3u);
  EXPECT_EQ(text("ObjectName"), "user");
  std::vector<std::string> names;
  key.values_names(names);
  // Start keeps its first place because it already existed; the other values follow in the order
  // install_nt writes them.
  EXPECT_EQ(names, (std::vector<std::string>{"Start", "Type", "ErrorControl", "ImagePath", "DisplayName", "ObjectName",
                                             "Description"}));

  // recreate_service is true both when a key exists without a service entry and when there is no
  // key at all; only a real service entry makes it false.
  EXPECT_TRUE(svc.recreate_service()) << "key present, service entry gone";
  svc.drop_orphan_key();
  EXPECT_FALSE(key_t::is_key_exists(HKEY_LOCAL_MACHINE, path_.c_str(), 0));
  EXPECT_TRUE(svc.recreate_service()) << "no key";
  svc.install_nt("D", "E", "/bin/prog", nullptr, false, nullptr, nullptr, false);
  EXPECT_FALSE(svc.recreate_service());
  // A null display name is a BUG_exception::shell.
  EXPECT_THROW(svc.install_nt(nullptr, "E", "/bin/prog", nullptr, false, nullptr, nullptr, false),
               exceptions_namespace::BUG_exception::shell);
}

TEST_F(ServiceProcess, InstallBuildsAQuotedImagePath) {
  service_process_t svc(name_.c_str(), false, false, true, false, false);
  const char* with_program[] = {"/opt/my tools/server", "-x", "two words", nullptr};
  svc.install("D", "E", with_program, nullptr, false, nullptr, nullptr, true);
  // Each element containing a blank is quoted by quote_service_argument; the others are copied as
  // they are.
  EXPECT_EQ(text("ImagePath"), "\"/opt/my tools/server\" -x \"two words\"");
  std::string line;
  svc.get_cmdline(line);
  EXPECT_EQ(line, "\"/opt/my tools/server\" -x \"two words\"");

  svc.remove_nt();
  EXPECT_FALSE(service_exists());
  const char* options[] = {"-d", nullptr};
  // With the last argument false the list holds only options, and the path of the running module
  // is put in front, quoted unconditionally.
  svc.install("D", "E", options, nullptr, false, nullptr, nullptr, false);
  char self[4096];
  const DWORD n = GetModuleFileNameA(nullptr, self, sizeof(self));
  EXPECT_EQ(text("ImagePath"), runtime::quote_service_argument(std::string(self, n), true) + " -d");
}

TEST_F(ServiceProcess, LifecycleFromOutside) {
  service_process_t svc(name_.c_str(), true, true, true, false, true);
  svc.install_nt("D", "E", "/bin/prog", nullptr, false, nullptr, nullptr, false);
  {
    kst_test::service_host_t host(svc);
    // svc.start reopens the service with the deny rule lifted, starts it, and restores the rule.
    svc.start(5);  // lifts the start rule for the start and puts it back
    EXPECT_EQ(scm::get_state(name_.c_str()), SERVICE_RUNNING);
    sc_handle_res_t manager = scm::open_scm();
    EXPECT_FALSE(OpenServiceA(manager.get(), name_.c_str(), SERVICE_START)) << "the rule is back";
    SERVICE_STATUS status{};
    sc_handle_res_t service = scm::open_service(manager.get(), name_.c_str(), true);
    QueryServiceStatus(service.get(), &status);
    EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    // The running report carries these controls and a 3000 ms wait hint.
    EXPECT_EQ(status.dwWaitHint, 3000u);
    svc.send_async_command(200);
    // Code 200 reaches test_service_t::handler, which records it as the last control.
    EXPECT_EQ(kst_test::test_service_t::last_control.load(), 200u);
    svc.stop(5);
    EXPECT_EQ(scm::get_state(name_.c_str()), SERVICE_STOPPED);
    QueryServiceStatus(service.get(), &status);
    // The handler reports stop-pending and then stopped; the 120000 ms hint of the stop-pending
    // report is still visible afterwards.
    EXPECT_EQ(status.dwWaitHint, 120000u) << "set by the stop-pending report";
    EXPECT_EQ(host.join(), 0);
  }
  {
    kst_test::service_host_t host(svc);
    svc.start(5);
    // kill sends kill_control, on which the handler reports SERVICE_STOPPED directly.
    svc.kill(5);
    EXPECT_EQ(kst_test::test_service_t::last_control.load(), service_process_t::kill_control);
    EXPECT_EQ(host.join(), 0);
  }
  {
    kst_test::service_host_t host(svc);
    svc.start(5);
    svc.remove();  // sends the kill code, waits, deletes
    EXPECT_EQ(host.join(), 0);
  }
  EXPECT_FALSE(service_exists());
  EXPECT_FALSE(key_t::is_key_exists(HKEY_LOCAL_MACHINE, path_.c_str(), 0));
  // remove_nt on an already removed service does not throw.
  EXPECT_NO_THROW(svc.remove_nt()) << "a missing service is no error";
}

TEST_F(ServiceProcess, StatusReportsAndAbort) {
  service_process_t svc(name_.c_str(), false, false, true, false, true);
  svc.install_nt("D", "E", "/bin/prog", nullptr, false, nullptr, nullptr, false);
  kst_test::service_host_t host(svc);
  svc.start(5);
  sc_handle_res_t manager = scm::open_scm();
  sc_handle_res_t service = scm::open_service(manager.get(), name_.c_str(), true);
  SERVICE_STATUS status{};
  ASSERT_TRUE(svc.report_status(SERVICE_START_PENDING));
  QueryServiceStatus(service.get(), &status);
  // A start-pending report accepts no controls.
  EXPECT_EQ(status.dwControlsAccepted, 0u);
  svc.accept_stop = false;
  ASSERT_TRUE(svc.report_status(SERVICE_RUNNING));
  QueryServiceStatus(service.get(), &status);
  // With accept_stop false a running report accepts only shutdown.
  EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_SHUTDOWN);
  svc.abort();
  QueryServiceStatus(service.get(), &status);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // abort reports stopped with this exit code and the service-specific code checked below.
  EXPECT_EQ(status.dwWin32ExitCode, 1066u);
  EXPECT_EQ(status.dwServiceSpecificExitCode, 0xDEADBEEFu);
  EXPECT_EQ(host.join(), 0);
}

TEST_F(ServiceProcess, QuietOperationsAndTheManagerThatCannotBeOpened) {
  // The manager refuses full access to this token, so every call that opens it fails with code 5.
  set_process_token(true, false);  // no administrator: the manager refuses full access
  service_process_t svc(name_.c_str(), false, false, true, false, false);
  const std::string expected = "unable to open service manager because of Access is denied (code=5)";
  EXPECT_EQ(error_text<exceptions_namespace::service_process_exception>([&] { svc.start(1); }), expected);
  EXPECT_EQ(error_text<exceptions_namespace::service_process_exception>([&] { svc.stop(1); }), expected);
  EXPECT_EQ(error_text<exceptions_namespace::service_process_exception>([&] { svc.recreate_service(); }),
            "(no error)") << "no key: the manager is not needed";
  svc.ignore_errors = true;
  // With ignore_errors set the same failures are swallowed.
  EXPECT_NO_THROW(svc.start(1));
  EXPECT_NO_THROW(svc.restart(1));
  EXPECT_NO_THROW(svc.install_nt("D", "E", "/bin/prog", nullptr, false, nullptr, nullptr, false));
}

TEST_F(ServiceProcess, RunsAsServiceWhenTheTokenIsNotInteractive) {
  // The test process runs under an interactive token, so it is not taken for a service; a
  // non-interactive token changes the answer.
  EXPECT_FALSE(service_process_t::runned_as_nt_service());
  set_process_token(false, true);
  EXPECT_TRUE(service_process_t::runned_as_nt_service());
}

TEST_F(ServiceProcess, DescriptionAndRecoveryActions) {
  service_process_t svc(name_.c_str(), true, true, true, false, false);
  svc.install_nt("D", "E", "/bin/prog", nullptr, false, nullptr, nullptr, false);
  sc_handle_res_t manager = scm::open_scm();
  sc_handle_res_t service = scm::open_service(manager.get(), name_.c_str(), true);
  // Without the start right the restart actions are refused; the description is still set.
  EXPECT_NE(service_process_t::change_service_description(service.get(), "first"), 0);
  // 64 elements of 8 bytes give the 512 bytes passed below, aligned for the returned structures.
  std::vector<std::uint64_t> buffer(64);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(buffer.data()),
                                   512, &needed));
  EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONA*>(buffer.data())->lpDescription, "first");
  ASSERT_TRUE(QueryServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                   reinterpret_cast<BYTE*>(buffer.data()), 512, &needed));
  EXPECT_EQ(reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer.data())->cActions, 0u);

  scm::change_deny_service_security(service.get(), name_.c_str(), scm::guarded_right, false);
  // Access is checked when a service is opened, so a new handle is needed to use the lifted rule.
  service = scm::open_service(manager.get(), name_.c_str(), true);
  EXPECT_NE(service_process_t::change_service_description(service.get(), "second"), 0);
  ASSERT_TRUE(QueryServiceConfig2A(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                   reinterpret_cast<BYTE*>(buffer.data()), 512, &needed));
  const auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSA*>(buffer.data());
  // With the rule lifted the actions are written: a 120 s reset period, two restarts, then no
  // action with a 2000 ms delay.
  EXPECT_EQ(actions->dwResetPeriod, 120u);
  ASSERT_EQ(actions->cActions, 3u);
  EXPECT_EQ(actions->lpsaActions[0].Type, SC_ACTION_RESTART);
  EXPECT_EQ(actions->lpsaActions[1].Type, SC_ACTION_RESTART);
  EXPECT_EQ(actions->lpsaActions[2].Type, SC_ACTION_NONE);
  EXPECT_EQ(actions->lpsaActions[2].Delay, 2000u);
  // A null handle makes change_service_description return 0 instead of throwing.
  EXPECT_EQ(service_process_t::change_service_description(nullptr, "x"), 0);
}

}  // namespace
