/*
 * Exercises the scm wrappers against the live service control manager: opening missing services,
 * bounded waits for start and stop, starting through a deny rule, retrying while the database is
 * locked, reading the start type from the registry, and rebuilding a service's access list. Each
 * test gets its own demand-start service from the Scm fixture, and TearDown deletes it and puts
 * the locked-database retry count back. The helpers sid_of, entries_of and set_entries read and
 * write the service's discretionary access list so the tests can compare entries by type, mask and
 * SID. Tests that need a running service start a dispatcher on a thread through
 * kst_test::service_host_t.
 */
#include "runtime/win/scm.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text/error_text.h"

#include "runtime/exceptions/kinds.h"
#include "runtime/win/seams.h"
#include "service_fixture.h"
#include "win32/registry.h"

namespace {

using namespace win32;
using runtime::utils::sc_handle_res_t;
using exceptions_namespace::BUG_exception;
using exceptions_namespace::service_process_exception;

// One entry of a service's access list, as the tests compare them.
struct entry_t {
  // Header type of the entry, either ACCESS_ALLOWED_ACE_TYPE or ACCESS_DENIED_ACE_TYPE.
  int type;
  std::uint32_t mask;
  // True when the entry's SID is the interactive group; set_entries writes every other entry for
  // Everyone, so false means Everyone for lists the tests built.
  bool interactive;
  bool operator==(const entry_t&) const = default;
};

// Builds a one-subauthority SID and copies its bytes into a vector, so the system allocation can
// be released with FreeSid at once and the caller owns plain storage.
std::vector<BYTE> sid_of(const SID_IDENTIFIER_AUTHORITY& authority, DWORD rid) {
  PSID sid = nullptr;
  AllocateAndInitializeSid(&authority, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid);
  std::vector<BYTE> out(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  FreeSid(sid);
  return out;
}

// Reads the service's DACL and flattens each entry into an entry_t, keeping the list order. A
// service without a DACL yields an empty vector because the loop guard checks for a null list.
std::vector<entry_t> entries_of(SC_HANDLE service) {
  ACL* dacl = nullptr;
  void* sd = nullptr;
  // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
  // void. Zero is ERROR_SUCCESS.
  EXPECT_EQ(GetSecurityInfo(service, SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd), 0u);
  auto interactive = sid_of(SECURITY_NT_AUTHORITY, SECURITY_INTERACTIVE_RID);
  std::vector<entry_t> out;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* p = nullptr;
    GetAce(dacl, i, &p);
    // Allowed and denied entries share the same layout, so the allowed-entry cast reads Mask and
    // SidStart correctly for both kinds.
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
    out.push_back({ace->Header.AceType, ace->Mask, EqualSid(&ace->SidStart, interactive.data()) != 0});
  }
  // dacl points into the descriptor, so every entry must be copied out before this release.
  LocalFree(sd);
  return out;
}

// Replaces the service's list by the given entries (interactive or everyone).
void set_entries(SC_HANDLE service, const std::vector<entry_t>& entries, std::size_t size = 1024) {
  // size is the total byte size of the new list including its header; the capacity test passes
  // 8096 to make the list almost full.
  std::vector<BYTE> buffer(size);
  auto* acl = reinterpret_cast<ACL*>(buffer.data());
  // The ACL is built inside the vector's memory, so the vector must outlive the SetSecurityInfo
  // call at the end.
  ASSERT_TRUE(InitializeAcl(acl, static_cast<DWORD>(size), ACL_REVISION));
  auto interactive = sid_of(SECURITY_NT_AUTHORITY, SECURITY_INTERACTIVE_RID);
  auto everyone = sid_of(SECURITY_WORLD_SID_AUTHORITY, SECURITY_WORLD_RID);
  for (const auto& e : entries) {
    BYTE* sid = e.interactive ? interactive.data() : everyone.data();
    ASSERT_TRUE(e.type == ACCESS_DENIED_ACE_TYPE ? AddAccessDeniedAce(acl, ACL_REVISION, e.mask, sid)
                                                 : AddAccessAllowedAce(acl, ACL_REVISION, e.mask, sid));
  }
  // Zero is ERROR_SUCCESS; the list replaces the whole DACL, so entries not given here are gone
  // afterwards.
  ASSERT_EQ(SetSecurityInfo(service, SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr), 0u);
}

class Scm : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service name carries the test name, so each test works on its own service entry.
    name_ = std::string("kst-scm-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    manager_ = scm::open_scm();
    service_.reset(CreateServiceA(manager_.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true",
                                  nullptr, nullptr, nullptr, nullptr, nullptr));
    // Stops the test before any body runs when the service entry could not be created, for example
    // when one with the same name still exists.
    ASSERT_TRUE(service_);
  }
  void TearDown() override {
    // WaitLimits-style tests leave the retry count as they set it; restoring 120 here keeps
    // LockedDatabaseIsRetriedForABoundedTime's lowered value from reaching later tests, even when
    // that test stops on a failed assertion.
    win::seams::set_locked_database_retries(120);
    // Tests that delete and recreate the service reset service_ to the new handle, so this removes
    // the entry that exists now.
    DeleteService(service_.get());
  }

  std::string name_;
  sc_handle_res_t manager_;
  sc_handle_res_t service_;
};

TEST_F(Scm, MissingServices) {
  // With its last argument false a missing service gives an empty handle; with true it throws and
  // the message carries code 1060.
  EXPECT_FALSE(scm::open_service(manager_.get(), "kst-none", false));
  EXPECT_EQ(error_text<service_process_exception>([&] { scm::open_service(manager_.get(), "kst-none", true); }),
            "unable to open service [kst-none] because of The specified service does not exist as an installed "
            "service (code=1060)");
  // Stopping or waiting for a service that does not exist is not treated as an error.
  EXPECT_NO_THROW(scm::stop("kst-none", SERVICE_CONTROL_STOP, true, 5));
  EXPECT_NO_THROW(scm::wait_stop("kst-none", 5));
  // get_state reports the missing service as an invalid handle (code 6), not as code 1060.
  EXPECT_EQ(error_text<service_process_exception>([] { scm::get_state("kst-none"); }),
            "unable to query state of service [kst-none] because of The handle is invalid (code=6)");
  EXPECT_EQ(scm::get_state(name_.c_str()), SERVICE_STOPPED);
}

TEST_F(Scm, WaitLimits) {
  // A timeout of 0: wait_stop reads nothing (a read through a null handle would fail),
  // wait_start gives up at once.
  EXPECT_NO_THROW(scm::wait_stop(nullptr, "x", 0));
  // With a timeout of 1 the null handle is queried, and the query failure is wrapped in the start
  // error.
  EXPECT_EQ(error_text<service_process_exception>([] { scm::wait_start(nullptr, "x", 0); }),
            "unable to start service [x] because of conventional time was elapsed without any favorable reaction");
  EXPECT_EQ(error_text<service_process_exception>([] { scm::wait_start(nullptr, "x", 1); }),
            "unable to verify start of service [x] because of unable to query service status because of The handle "
            "is invalid (code=6)");
  // Status code #1 is SERVICE_STOPPED: a stopped service is an unexpected answer, so wait_start
  // fails without waiting out its timeout.
  EXPECT_EQ(error_text<service_process_exception>([&] { scm::wait_start(service_.get(), name_.c_str(), 1); }),
            "unable to start service [" + name_ + "] because of service reported unexpected status code #1");

  // Start pending without a service process: the start times out after two polls.
  ASSERT_TRUE(StartServiceA(service_.get(), 0, nullptr));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text<service_process_exception>([&] { scm::wait_start(service_.get(), name_.c_str(), 1); }),
            "unable to start service [" + name_ +
                "] because of conventional time was elapsed without any favorable reaction");
  // The lower bound shows the one-second limit was actually waited out before the error.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(900));
}

TEST_F(Scm, StartStopAndTheStatesBetween) {
  // service_host_t sets run_as_service and runs go on its own thread; test_service_t::main then
  // reports SERVICE_RUNNING, which wait_start waits for.
  runtime::service_process_t svc(name_.c_str(), false, false, true, false, false);
  kst_test::service_host_t host(svc);
  scm::start(manager_.get(), service_, name_.c_str(), false);
  scm::wait_start(service_.get(), name_.c_str(), 5);
  EXPECT_EQ(scm::get_state(name_.c_str()), SERVICE_RUNNING);
  // A second start of the running service surfaces the manager's code 1056.
  EXPECT_EQ(error_text<service_process_exception>([&] { scm::start(manager_.get(), service_, name_.c_str(), false); }),
            "unable to start service [" + name_ +
                "] because of An instance of the service is already running (code=1056)");

  // A service that stays stop-pending exhausts the wait: T seconds, the last state 3.
  kst_test::test_service_t::stop_slowly = true;
  // Code #3 is SERVICE_STOP_PENDING, the state the slow handler left behind when the one-second
  // limit ran out.
  EXPECT_EQ(error_text<service_process_exception>([&] { scm::stop(name_.c_str(), SERVICE_CONTROL_STOP, true, 1); }),
            "unable to stop service [" + name_ +
                "] because of conventional time was elapsed without any favorable reaction (code #3)");
  // Reporting stopped by hand lets the dispatcher in go return, so host.join yields 0.
  svc.report_status(SERVICE_STOPPED);
  EXPECT_EQ(host.join(), 0);
  EXPECT_NO_THROW(scm::wait_stop(service_.get(), name_.c_str(), 1));
  // The stop control is refused by a stopped service, and stop does not turn that refusal into an
  // exception.
  EXPECT_NO_THROW(scm::stop(service_.get(), name_.c_str(), SERVICE_CONTROL_STOP, true, 1)) << "refused: not reported";
}

TEST_F(Scm, StopWaitsForTheStoppedState) {
  runtime::service_process_t svc(name_.c_str(), false, false, true, false, false);
  kst_test::service_host_t host(svc);
  scm::start(manager_.get(), service_, name_.c_str(), false);
  scm::wait_start(service_.get(), name_.c_str(), 5);
  // With its wait flag true, stop returns only once the state is SERVICE_STOPPED; the handler
  // records the control it received.
  scm::stop(name_.c_str(), SERVICE_CONTROL_STOP, true, 2);
  EXPECT_EQ(scm::get_state(name_.c_str()), SERVICE_STOPPED);
  EXPECT_EQ(kst_test::test_service_t::last_control.load(), SERVICE_CONTROL_STOP);
  EXPECT_EQ(host.join(), 0);
}

TEST_F(Scm, StartLiftsTheDenyRuleAndPutsItBack) {
  // Adds a rule that denies the guarded right to interactive users, so a plain open cannot start
  // the service.
  scm::change_deny_service_security(service_.get(), name_.c_str(), scm::guarded_right, true);
  for (bool keep_lifted : {false, true}) {
    sc_handle_res_t denied = scm::open_service(manager_.get(), name_.c_str(), true);
    EXPECT_FALSE(StartServiceA(denied.get(), 0, nullptr));
    // scm::start lifts the deny rule to start the service; with keep_lifted false it puts the rule
    // back afterwards.
    scm::start(manager_.get(), denied, name_.c_str(), keep_lifted);
    // Nothing runs a dispatcher for this service, so it stays start-pending.
    EXPECT_EQ(kst_test::state_of(denied.get()), SERVICE_START_PENDING);
    const auto entries = entries_of(service_.get());
    ASSERT_FALSE(entries.empty());
    // The rule is at the front again only when keep_lifted was false.
    EXPECT_EQ(entries.front() == (entry_t{ACCESS_DENIED_ACE_TYPE, scm::guarded_right, true}), !keep_lifted);
    // Back to stopped for the next round: a start nobody takes up ends after its time limit,
    // so recreate the state by deleting and creating the entry.
    ASSERT_TRUE(DeleteService(service_.get()));
    service_.reset(CreateServiceA(manager_.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true",
                                  nullptr, nullptr, nullptr, nullptr, nullptr));
    // The recreated service has no deny rule, so it is added again before the next round.
    scm::change_deny_service_security(service_.get(), name_.c_str(), scm::guarded_right, true);
  }
}

TEST_F(Scm, LockedDatabaseIsRetriedForABoundedTime) {
  SC_LOCK lock = LockServiceDatabase(manager_.get());
  ASSERT_NE(lock, nullptr);
  // Releases the lock after 700 ms, while scm::start is still retrying the locked database.
  std::thread unlocker([lock] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    UnlockServiceDatabase(lock);
  });
  EXPECT_NO_THROW(scm::start(manager_.get(), service_, name_.c_str(), false));
  unlocker.join();
  // The retries outlasted the lock, so the start went through; no dispatcher runs, so the service
  // stays start-pending.
  EXPECT_EQ(kst_test::state_of(service_.get()), SERVICE_START_PENDING);

  // A start-pending service cannot be started again, so the entry is recreated to get a stopped
  // service back.
  ASSERT_TRUE(DeleteService(service_.get()));
  service_.reset(CreateServiceA(manager_.get(), name_.c_str(), name_.c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true",
                                nullptr, nullptr, nullptr, nullptr, nullptr));
  lock = LockServiceDatabase(manager_.get());
  // With only two retries the lock outlasts them all and the code 1055 error reaches the caller.
  win::seams::set_locked_database_retries(2);
  EXPECT_EQ(error_text<service_process_exception>([&] { scm::start(manager_.get(), service_, name_.c_str(), false); }),
            "unable to start service [" + name_ + "] because of The service database is locked (code=1055)");
  UnlockServiceDatabase(lock);
}

TEST_F(Scm, StartTypeFromTheRegistry) {
  // The fixture creates the service with SERVICE_DEMAND_START, which get_start_type reads back
  // from the registry as demand_start.
  EXPECT_EQ(scm::get_start_type(name_.c_str()), scm::demand_start);
  const std::string path = "SYSTEM\\CurrentControlSet\\Services\\" + name_;
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key), 0);
  const DWORD five = 5;
  // A DWORD value of 5 is rejected as corrupted, the same as a value of the wrong type below.
  RegSetValueExA(key, "Start", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&five), 4);
  const std::string prefix = "unable to retrieve [" + name_ + "] service start type because of ";
  EXPECT_EQ(error_text<service_process_exception>([&] { scm::get_start_type(name_.c_str()); }),
            prefix + "unable to query registry because of corrupted registry value");
  RegSetValueExA(key, "Start", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&five), 4);
  EXPECT_EQ(error_text<service_process_exception>([&] { scm::get_start_type(name_.c_str()); }),
            prefix + "unable to query registry because of corrupted registry value");
  // A missing Start value gives the registry's code 2 inside the query message.
  RegDeleteValueA(key, "Start");
  EXPECT_EQ(error_text<service_process_exception>([&] { scm::get_start_type(name_.c_str()); }),
            prefix + "unable to query registry because of The system cannot find the file specified (code=2)");
  RegCloseKey(key);
  // For a service without a registry key the failure comes earlier, at opening the key, and the
  // message says so.
  EXPECT_EQ(error_text<service_process_exception>([] { scm::get_start_type("kst-none"); }),
            "unable to retrieve [kst-none] service start type because of unable to open service registry because of "
            "The system cannot find the file specified (code=2)");
}

TEST_F(Scm, DenyRuleEntries) {
  constexpr int deny = ACCESS_DENIED_ACE_TYPE, allow = ACCESS_ALLOWED_ACE_TYPE;
  // Starting list: deny 0x10 interactive, allow Everyone, deny 0x0 interactive, deny 0x2
  // interactive, deny 0x10 Everyone, allow 0x10 interactive.
  set_entries(service_.get(), {{deny, 0x10, true},
                               {allow, 0x1FF, false},
                               {deny, 0x0, true},
                               {deny, 0x2, true},
                               {deny, 0x10, false},
                               {allow, 0x10, true}});
  // Adding does not merge with the existing deny 0x2 interactive entry: 6 entries plus the new one
  // give 7.
  scm::change_deny_service_security(service_.get(), name_.c_str(), 0x2, true);
  auto entries = entries_of(service_.get());
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0], (entry_t{deny, 0x2, true})) << "the new rule comes first";

  // Removing with 0x10 drops the interactive deny entries with masks 0x10 and 0x0 and keeps deny
  // 0x2 interactive, the Everyone deny and the allow entry, as the expected list shows.
  scm::change_deny_service_security(service_.get(), name_.c_str(), 0x10, false);
  EXPECT_EQ(entries_of(service_.get()), (std::vector<entry_t>{{deny, 0x2, true},
                                                              {allow, 0x1FF, false},
                                                              {deny, 0x2, true},
                                                              {deny, 0x10, false},
                                                              {allow, 0x10, true}}));

  // A null handle is a BUG_exception, not a service_process_exception.
  EXPECT_EQ(error_text<BUG_exception>([] { scm::change_deny_service_security(nullptr, "x", 1, true); }),
            "null service handle");
}

TEST_F(Scm, RebuiltListThatDoesNotFitIsAnError) {
  // 404 entries of 20 bytes fill 8088 of 8096 bytes: with the new rule in front the last one
  // no longer fits.
  std::vector<entry_t> many(404, entry_t{ACCESS_ALLOWED_ACE_TYPE, SERVICE_ALL_ACCESS, false});
  // 8 header bytes plus 404 × 20 give 8088 of 8096 bytes. Rebuilt with the new rule first, rules
  // #0 to #402 fill those 8088 bytes, and rule #403 would need 8108.
  set_entries(service_.get(), many, 8096);
  EXPECT_EQ(error_text<BUG_exception>(
                [&] { scm::change_deny_service_security(service_.get(), name_.c_str(), 0x10, true); }),
            "unable to copy rule #403 to copy of " + name_ +
                " service security descriptor ACL because of No more memory is available for security information "
                "updates (code=1344)");
  // The failure happens while the copy is being built, so the service's list stays unchanged.
  EXPECT_EQ(entries_of(service_.get()).size(), 404u) << "the list is left as it was";
  many.pop_back();
  // With 403 entries the rebuilt list is 8 + 404 × 20 = 8088 bytes and fits; 403 plus the new rule
  // give 404.
  set_entries(service_.get(), many, 8096);
  EXPECT_NO_THROW(scm::change_deny_service_security(service_.get(), name_.c_str(), 0x10, true));
  EXPECT_EQ(entries_of(service_.get()).size(), 404u);
}

TEST_F(Scm, ServiceWithoutListKeepsItsOpenness) {
  // A null DACL leaves the service open to everyone.
  ASSERT_EQ(SetSecurityInfo(service_.get(), SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr),
            0u);
  // Removing a rule from a service without a list does not throw.
  EXPECT_NO_THROW(scm::change_deny_service_security(service_.get(), name_.c_str(), 0x10, false));
  scm::change_deny_service_security(service_.get(), name_.c_str(), 0x10, true);
  // Adding to a null list writes the deny entry and then an Everyone entry with
  // SERVICE_ALL_ACCESS, so every other right stays open.
  EXPECT_EQ(entries_of(service_.get()),
            (std::vector<entry_t>{{ACCESS_DENIED_ACE_TYPE, 0x10, true},
                                  {ACCESS_ALLOWED_ACE_TYPE, SERVICE_ALL_ACCESS, false}}));
  sc_handle_res_t reopened = scm::open_service(manager_.get(), name_.c_str(), true);
  char text[] = "d";
  SERVICE_DESCRIPTIONA description{text};
  EXPECT_TRUE(ChangeServiceConfig2A(reopened.get(), SERVICE_CONFIG_DESCRIPTION, &description))
      << "everything but the denied right is still allowed";
  // Only the denied right is lost: the reconfiguration above succeeds while the start fails.
  EXPECT_FALSE(StartServiceA(reopened.get(), 0, nullptr));
}

}  // namespace
