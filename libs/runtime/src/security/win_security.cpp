#include "runtime/security/win_security.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

#include "runtime/system/ad.h"
#include "runtime/system/process.h"

namespace win::security {

namespace {

constexpr unsigned k_max_sub_authorities = 15;

// The name of a user or group from its database, else the number.
template <class Entry, class Lookup>
std::string account_name(unsigned id, Lookup lookup, char* Entry::*field) {
  std::vector<char> buffer(1024);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int rc = lookup(id, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc == 0 && found != nullptr && found->*field != nullptr) return found->*field;
    return std::to_string(id);
  }
}

std::string user_name(uid_t uid) { return account_name<passwd>(uid, &getpwuid_r, &passwd::pw_name); }
std::string group_name(gid_t gid) { return account_name<group>(gid, &getgrgid_r, &group::gr_name); }

// The pair text: the first name, ":" and the second when both are there.
std::string pair_text(const std::string& first, const std::string& second) {
  std::string out = first;
  if (!out.empty() && !second.empty()) out += ":";
  return out + second;
}

bool is_current_process(void* handle) { return handle == current_process(); }

// The effective user and group of the process behind a handle: the calling process for its
// pseudo handle, else a process started by runtime's start_process.
bool process_identity(void* handle, uid_t& uid, gid_t& gid) {
  if (is_current_process(handle)) {
    uid = geteuid();
    gid = getegid();
    return true;
  }
  const unsigned long pid = handle != nullptr ? runtime::process::id(handle) : 0;
  if (pid == 0) return false;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  bool have_uid = false, have_gid = false;
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    unsigned long real = 0, effective = 0;
    if (!(fields >> key >> real >> effective)) continue;
    if (key == "Uid:") {
      uid = static_cast<uid_t>(effective);
      have_uid = true;
    } else if (key == "Gid:") {
      gid = static_cast<gid_t>(effective);
      have_gid = true;
    }
  }
  return have_uid && have_gid;
}

}  // namespace

void* current_process() noexcept { return reinterpret_cast<void*>(static_cast<std::intptr_t>(-1)); }

// Processes hold no privileges that need enabling here.
void enable_priviledge(const char*) {}
void enable_priviledge_wide(const wchar_t*) {}
void enable_token_priviledge_wide(void*, const wchar_t*) {}

std::string get_owner(void* handle, int process_flag) {
  if (process_flag != 0) {
    uid_t uid = 0;
    gid_t gid = 0;
    if (!process_identity(handle, uid, gid)) return std::string();
    return pair_text(user_name(uid), group_name(gid));
  }
  struct stat st {};
  if (fstat(static_cast<int>(reinterpret_cast<std::intptr_t>(handle)), &st) != 0) return std::string();
  return pair_text(user_name(st.st_uid), group_name(st.st_gid));
}

// No account database knows SIDs here: an account is named by its SID text.
std::string format_SID_pair(void* first, void* second) {
  return pair_text(first != nullptr ? runtime::windows::ad::decode_sid(first) : std::string(),
                   second != nullptr ? runtime::windows::ad::decode_sid(second) : std::string());
}

std::string sid_to_str(void* sid) {
  const auto* p = static_cast<const unsigned char*>(sid);
  if (p == nullptr || p[0] != 1 || p[1] > k_max_sub_authorities) return std::string();
  return runtime::windows::ad::decode_sid(sid);
}

bool process_has_admin_rights(void* process) {
  uid_t uid = 0;
  gid_t gid = 0;
  return process_identity(process, uid, gid) && uid == 0;
}

// A token stands for the identity of a process; the calling process's is the only one that
// can be named here.
bool token_has_admin_rights(void* token) { return is_current_process(token) && geteuid() == 0; }

}  // namespace win::security
