/*
 * Tests the security and service-control emulation: building and editing an ACL within a fixed
 * buffer, token group queries and switching the process token, a service's create, start, control
 * and delete cycle with its registry key, a dispatcher whose service main cannot get a thread, and
 * access checks against a service's DACL and the token. The service main and control handler run
 * on threads the dispatcher starts and share state through g_controls and g_status. Tests that
 * call set_process_token restore it with (true, true) before they end.
 */
#include "win32/scm.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "faults.h"
#include "win32/last_error.h"
#include "win32/registry.h"
#include "win32/security.h"

namespace {

using namespace win32;

// Copies the interactive SID (NT authority, one sub-authority) into a vector, so the bytes outlive
// FreeSid and the caller owns them.
std::vector<BYTE> interactive_sid() {
  PSID sid = nullptr;
  AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
  std::vector<BYTE> out(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  FreeSid(sid);
  return out;
}

TEST(Win32Acl, EntriesAreInsertedDeletedAndBounded) {
  // A 64-byte ACL: the 8-byte header plus two 20-byte entries uses 48 bytes, leaving 16, too few
  // for a third entry.
  std::vector<BYTE> buffer(64);
  auto* acl = reinterpret_cast<ACL*>(buffer.data());
  ASSERT_TRUE(InitializeAcl(acl, 64, ACL_REVISION));
  auto sid = interactive_sid();  // 12 bytes: an entry is 20
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x1, sid.data()));
  ASSERT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x2, sid.data()));
  EXPECT_FALSE(AddAccessDeniedAce(acl, ACL_REVISION, 0x3, sid.data())) << "8 + 3 * 20 bytes do not fit into 64";
  EXPECT_EQ(get_last_error(), static_cast<std::uint32_t>(ERROR_ALLOTTED_SPACE_EXCEEDED_CODE));

  // Copies the second entry (mask 0x2) before deleting the first. Deleting shifts the entries, so
  // the copy is taken while it is still at index 1.
  void* second = nullptr;
  ASSERT_TRUE(GetAce(acl, 1, &second));
  std::vector<BYTE> copy(static_cast<BYTE*>(second), static_cast<BYTE*>(second) + 20);
  // After the delete, the 0x2 entry sits at index 0. Adding the copy at 0 gives two 0x2 entries: 8
  // + 2 × 20 = 48 bytes used and 16 free.
  ASSERT_TRUE(DeleteAce(acl, 0));
  ASSERT_TRUE(AddAce(acl, ACL_REVISION, 0, copy.data(), 20));  // in front
  ACL_SIZE_INFORMATION info{};
  ASSERT_TRUE(GetAclInformation(acl, &info, sizeof(info), AclSizeInformation));
  EXPECT_EQ(info.AceCount, 2u);
  EXPECT_EQ(info.AclBytesInUse, 48u);
  EXPECT_EQ(info.AclBytesFree, 16u);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(acl, 0, &ace));
  EXPECT_EQ(static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask, 0x2u);
  // Index 2 is past the two entries, so GetAce fails.
  EXPECT_FALSE(GetAce(acl, 2, &ace));
}

TEST(Win32Token, GroupsFollowTheChosenToken) {
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD needed = 0;
  BYTE small[16];
  // A 16-byte buffer is too small; the call fails and reports the size it needs in needed.
  EXPECT_FALSE(GetTokenInformation(token, TokenGroups, small, sizeof(small), &needed));
  EXPECT_EQ(get_last_error(), static_cast<std::uint32_t>(ERROR_INSUFFICIENT_BUFFER_CODE));
  std::vector<BYTE> buffer(needed);
  ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buffer.data(), needed, &needed));
  EXPECT_EQ(reinterpret_cast<TOKEN_GROUPS*>(buffer.data())->GroupCount, 3u);
  auto sid = interactive_sid();
  EXPECT_TRUE(token_has_group(sid.data()));
  // With false as the first argument, token_has_group no longer finds the interactive SID. The
  // next call restores the token for later tests.
  set_process_token(false, true);
  EXPECT_FALSE(token_has_group(sid.data()));
  set_process_token(true, true);
  EXPECT_TRUE(CloseHandle(token));
  // A second close of the same handle fails.
  EXPECT_FALSE(CloseHandle(token));
}

// Counts every control that reaches on_control, stop included. The lifecycle test expects 2.
std::atomic<int> g_controls{0};
// Set by service_main on the dispatcher's thread, then read by report when the handler runs.
SERVICE_STATUS_HANDLE g_status = nullptr;

// Reports only the state and the accepted controls; all the other counters are zero.
void report(DWORD state, DWORD accepted) {
  SERVICE_STATUS s{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
  SetServiceStatus(g_status, &s);
}

// On stop it reports SERVICE_STOPPED, which ControlService hands back to the caller in st.
void on_control(DWORD code) {
  ++g_controls;
  if (code == SERVICE_CONTROL_STOP) report(SERVICE_STOPPED, 0);
}

// argv[0] is the service name and the rest are StartServiceA's arguments, so argc is 2 with "-x".
// Reporting SERVICE_RUNNING ends the test's polling loop.
void service_main(DWORD argc, char** argv) {
  EXPECT_EQ(argc, 2u);
  EXPECT_STREQ(argv[1], "-x");
  g_status = RegisterServiceCtrlHandlerA(argv[0], on_control);
  ASSERT_NE(g_status, nullptr);
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
}

DWORD state_of(SC_HANDLE s) {
  SERVICE_STATUS st{};
  EXPECT_TRUE(QueryServiceStatus(s, &st));
  return st.dwCurrentState;
}

TEST(Win32Scm, CreateStartControlAndDelete) {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, nullptr);
  SC_HANDLE s = CreateServiceA(m, "kst-plat", "Platform test", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true -x", nullptr, nullptr, nullptr,
                               nullptr, "secret");
  ASSERT_NE(s, nullptr);
  // The same name in different case counts as a duplicate, so creation fails with the exists code.
  EXPECT_EQ(CreateServiceA(m, "KST-PLAT", "again", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                           SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(get_last_error(), static_cast<std::uint32_t>(ERROR_SERVICE_EXISTS_CODE));

  HKEY key = nullptr;
  // Creating the service writes Services\<name> with a Start value equal to the start type.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\kst-plat", 0, KEY_READ, &key), 0);
  DWORD start = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(key, "Start", nullptr, nullptr, reinterpret_cast<BYTE*>(&start), &size), 0);
  EXPECT_EQ(start, SERVICE_DEMAND_START);
  RegCloseKey(key);

  SERVICE_STATUS st{};
  // A service that has not been started cannot be stopped.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(get_last_error(), static_cast<std::uint32_t>(ERROR_SERVICE_NOT_ACTIVE_CODE));

  // While the database is locked, StartServiceA fails with the locked code. It succeeds again once
  // the lock is released.
  SC_LOCK lock = LockServiceDatabase(m);
  ASSERT_NE(lock, nullptr);
  const char* args[] = {"-x"};
  EXPECT_FALSE(StartServiceA(s, 1, args));
  EXPECT_EQ(get_last_error(), static_cast<std::uint32_t>(ERROR_SERVICE_DATABASE_LOCKED_CODE));
  ASSERT_TRUE(UnlockServiceDatabase(lock));

  ASSERT_TRUE(StartServiceA(s, 1, args));
  // The service stays start-pending until its main function reports running through the
  // dispatcher.
  EXPECT_EQ(state_of(s), SERVICE_START_PENDING);
  EXPECT_FALSE(StartServiceA(s, 0, nullptr));
  EXPECT_EQ(get_last_error(), static_cast<std::uint32_t>(ERROR_SERVICE_ALREADY_RUNNING_CODE));

  std::string name = "kst-plat";
  // The table ends with a null entry, and name.data() supplies the non-const name the entry needs.
  SERVICE_TABLE_ENTRYA table[] = {{name.data(), service_main}, {nullptr, nullptr}};
  BOOL dispatched = 0;
  // The dispatcher runs on its own thread, standing in for the service process, and returns once
  // the service has stopped.
  std::thread process([&] { dispatched = StartServiceCtrlDispatcherA(table); });
  // Polls for at most 200 × 10 ms = 2 s for the main function to report running.
  for (int i = 0; i < 200 && state_of(s) != SERVICE_RUNNING; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state_of(s), SERVICE_RUNNING);
  EXPECT_TRUE(ControlService(s, 200, &st)) << "user-defined codes reach the handler";
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  // on_control reported SERVICE_STOPPED while handling the stop, so the returned status already
  // shows it.
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  process.join();
  EXPECT_TRUE(dispatched);
  // Two controls arrived: the user-defined 200 and the stop.
  EXPECT_EQ(g_controls.load(), 2);

  ASSERT_TRUE(DeleteService(s));
  EXPECT_EQ(OpenServiceA(m, "kst-plat", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(get_last_error(), static_cast<std::uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST_CODE));
  // Deleting the service also removes its registry key.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\kst-plat", 0, KEY_READ, &key), 2);
  EXPECT_TRUE(CloseServiceHandle(s));
  EXPECT_TRUE(CloseServiceHandle(m));
}

void never_main(DWORD, char**) { ADD_FAILURE() << "a main function ran without a thread"; }

// A service whose main function gets no thread ends stopped with exit code 8 (as a thread that
// CreateThread cannot make); the dispatcher, which started no main function, fails with it.
TEST(Win32Scm, AMainFunctionWithoutAThreadStopsItsService) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = CreateServiceA(m, "kst-threadless", "No thread", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartServiceA(s, 0, nullptr));
  std::string name = "kst-threadless";
  SERVICE_TABLE_ENTRYA table[] = {{name.data(), never_main}, {nullptr, nullptr}};
  // dispatched starts at 1, so a false value afterwards shows that the dispatcher returned
  // failure.
  BOOL dispatched = 1;
  std::uint32_t error = 0;
  // Takes a snapshot of the injected-fault count, so the test can check that exactly one fault
  // fired.
  const unsigned long injected = faults::injected();
  // The dispatcher's own thread starts; the one of the service's main function does not.
  faults::set_thread_starts_fail_from(2);
  std::thread process([&] {
    dispatched = StartServiceCtrlDispatcherA(table);
    error = get_last_error();
  });
  // Joining needs no polling: the dispatcher returns by itself once no main function could start.
  process.join();
  faults::clear();
  EXPECT_EQ(faults::injected(), injected + 1);
  EXPECT_FALSE(dispatched);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_NOT_ENOUGH_MEMORY_CODE));
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY_CODE));

  EXPECT_TRUE(DeleteService(s));
  EXPECT_TRUE(CloseServiceHandle(s));
  EXPECT_TRUE(CloseServiceHandle(m));
}

TEST(Win32Scm, AccessFollowsTheListAndTheToken) {
  SC_HANDLE m = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = CreateServiceA(m, "kst-acl", "ACL test", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/bin/true", nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  ACL* dacl = nullptr;
  void* sd = nullptr;
  // Reads the current DACL. sd is freed only after its entries have been copied.
  ASSERT_EQ(GetSecurityInfo(s, SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd), 0u);
  std::vector<BYTE> buffer(512);
  auto* acl = reinterpret_cast<ACL*>(buffer.data());
  // Builds a new DACL with a deny-start entry for the interactive SID first. The old entries are
  // appended at MAXDWORD, the end, so the deny is checked before any allow.
  InitializeAcl(acl, 512, ACL_REVISION);
  auto sid = interactive_sid();
  AddAccessDeniedAce(acl, ACL_REVISION, SERVICE_START, sid.data());
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    AddAce(acl, ACL_REVISION, MAXDWORD, ace, static_cast<ACE_HEADER*>(ace)->AceSize);
  }
  LocalFree(sd);
  ASSERT_EQ(SetSecurityInfo(s, SE_SERVICE, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr), 0u);
  // MAXIMUM_ALLOWED opens the service with whatever rights are left, so the open succeeds but
  // starting is denied.
  SC_HANDLE again = OpenServiceA(m, "kst-acl", MAXIMUM_ALLOWED);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(StartServiceA(again, 0, nullptr));
  EXPECT_EQ(get_last_error(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED_CODE));
  // Asking for SERVICE_START explicitly is refused at open time.
  EXPECT_EQ(OpenServiceA(m, "kst-acl", SERVICE_START), nullptr);

  // With the second argument false, full manager access is denied while SERVICE_MANAGER_CONNECT is
  // still granted.
  set_process_token(true, false);
  EXPECT_EQ(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
  EXPECT_EQ(get_last_error(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED_CODE));
  SC_HANDLE connect = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  EXPECT_NE(connect, nullptr);
  CloseServiceHandle(connect);
  set_process_token(true, true);

  DeleteService(s);
  CloseServiceHandle(again);
  CloseServiceHandle(s);
  CloseServiceHandle(m);
}

}  // namespace
