// The load-time set-up of the internet library: one object, constructed ahead of every other
// static object of the library (and after the set-up of the runtime and the network core),
// reads the switches, sets up the transfer library and the registry of its share handles and
// hands nghttp2 its debug output. Its destruction, the last of the library's, releases the
// share handles and the transfer library.
//
// The client version text is made when it is first asked for, not at load: the transfer
// library's version text names the LDAP library's version, and asking for that sets up the
// LDAP library, which loads every SASL plug-in of the system (a millisecond or two of every
// start of a program that never asks).
#include <curl/curl.h>
#include <nghttp2/nghttp2.h>

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "internet/module/tunables.h"
#include "module/setup_internal.h"
#include "network/setup/subsystems.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/init/tunables.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"
#include "runtime/sync/mutex.h"
#include "runtime/sync/rwlock.h"

namespace network {

namespace http::debug {
bool g_debug_flag = false;
bool g_debug_x509_flag = false;
bool g_show_secure_headers = false;
}  // namespace http::debug

namespace http {
bool use_compression = true;
}

namespace debug {
bool CURL_WRT = false;
}

namespace ssh {
bool DEBUG = false;
bool DEBUG_DEEP = false;
}  // namespace ssh

namespace detail {

std::uint32_t default_timeout = 30;

namespace {

using runtime::check_if_set;

// One share handle (TLS sessions only) with one reader/writer lock for each kind of data it
// may guard.
struct share_t {
  CURLSH* handle = nullptr;
  runtime::syncers::rwlock locks[CURL_LOCK_DATA_LAST];
};
// The share handles by certificate policy, each made when its first client asks for it.
struct shares_t {
  runtime::syncers::mutex lock;
  std::map<std::string, std::unique_ptr<share_t>> by_policy;
};
// Plain pointers: no destructor of their own may run before the sequence's.
shares_t* g_shares = nullptr;
bool g_initialised = false;

void read_switches() {
  http::debug::g_debug_flag = check_if_set("KSTCSD_DEBUG_HTTP");
  http::debug::g_debug_x509_flag = check_if_set("KSTCSD_DEBUG_HTTP_x509");
  http::debug::g_show_secure_headers = check_if_set("KSTCSD_SHOW_SECURE_HEADERS");
  // Only the low 32 bits count.
  default_timeout = static_cast<std::uint32_t>(env_get_number("KSTCSD_HTTP_TIMEOUT", 30, 0, UINT64_MAX));
  http::use_compression = !check_if_set("KSTCSD_HTTP_NOCOMP");
  debug::CURL_WRT = check_if_set("KSTCSD_CURL_WRITER_DEBUG");
  ssh::DEBUG = check_if_set("KSTCSD_SSH_DEBUG");
  ssh::DEBUG_DEEP = check_if_set("KSTCSD_SSH_DEBUG_DEEP");
}

void check_kind(curl_lock_data data) {
  if (static_cast<unsigned>(data) >= CURL_LOCK_DATA_LAST) {
    exceptions_namespace::BUG_exception::raise("_data(==%u) >= CURL_LOCK_DATA_LAST", static_cast<unsigned>(data));
  }
}

void lock_share(CURL*, curl_lock_data data, curl_lock_access access, void* user) {
  try {
    check_kind(data);
    auto* share = static_cast<share_t*>(user);
    if (access == CURL_LOCK_ACCESS_SHARED) share->locks[data].slock();
    else if (access == CURL_LOCK_ACCESS_SINGLE) share->locks[data].xlock();
    else exceptions_namespace::BUG_exception::raise("unknown access value #%u", static_cast<unsigned>(access));
  } catch (const std::exception& e) {
    const unsigned code = runtime::logging::is_logged(runtime::logging::SS_CURL, runtime::logging::msgclass::ERROR);
    if (code == 0) return;
    std::string text = runtime::d_format("Unable to lock data #%u of type #%u", static_cast<unsigned>(data),
                                         static_cast<unsigned>(access));
    const bool ours = dynamic_cast<const exceptions::impl::exception::shell*>(&e) != nullptr;
    exceptions::exception_push_because_and_reason(text, ours ? e.what() : exceptions::EX_general_error);
    exceptions::pretty_print(nullptr, 0, 0, code, "%s", text.c_str(), ours ? &e : nullptr);
  }
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  try {
    check_kind(data);
    static_cast<share_t*>(user)->locks[data].unlock();
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_CURL, "Unable to unlock data #%u because of %s",
                          static_cast<unsigned>(data), &e);
  }
}

// Null when the library gives no share handle.
std::unique_ptr<share_t> make_share() {
  CURLSH* handle = curl_share_init();
  if (handle == nullptr) return nullptr;
  auto share = std::make_unique<share_t>();
  share->handle = handle;
  // TLS sessions only: a shared cookie store would switch on a cookie engine the clients never
  // had.
  curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(handle, CURLSHOPT_USERDATA, share.get());
  curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock_share);
  return share;
}

void set_up_transfer_library() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  g_shares = new shares_t;
  g_initialised = true;
}

void nghttp2_debug(const char* format, va_list args) {
  const unsigned code = runtime::logging::is_logged(runtime::logging::SS_NGHTTP2, runtime::logging::msgclass::DEBUG3);
  if (code == 0) return;
  std::string trimmed(format);
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' ' ||
                              trimmed.back() == '\t')) {
    trimmed.pop_back();
  }
  runtime::logging::impl::log(0, code, trimmed.c_str(), args);
}

void register_nghttp2_debug() { nghttp2_set_debug_vprintf_callback(nghttp2_debug); }

// Runs one step. A step that fails is reported on standard error and the load goes on with
// that step's defaults.
template <class Step>
void run(const char* name, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kstnetwork-internet: load step \"%s\" failed because of %s\n", name,
                 exceptions::impl::what(e).c_str());
  } catch (...) {
    std::fprintf(stderr, "kstnetwork-internet: load step \"%s\" failed because of general error\n", name);
  }
}

struct load_sequence {
  load_sequence() noexcept {
    run("switches", read_switches);
    run("transfer library", set_up_transfer_library);
    run("nghttp2 debug output", register_nghttp2_debug);
  }
  ~load_sequence() {
    if (!g_initialised) return;
    if (g_shares != nullptr) {
      for (const auto& [policy, share] : g_shares->by_policy) curl_share_cleanup(share->handle);
    }
    curl_global_cleanup();
    delete g_shares;
    g_shares = nullptr;
  }
};

}  // namespace

const std::string& client_version() {
  static const std::string text = [] {
    std::string version = curl_version();
    version += " (";
    for (const char* const* protocol = curl_version_info(CURLVERSION_NOW)->protocols; *protocol != nullptr;
         ++protocol) {
      version += *protocol;
      version += ' ';
    }
    version.back() = ')';
    return version;
  }();
  return text;
}

CURLSH* curl_share(const std::string& policy) noexcept {
  if (g_shares == nullptr) return nullptr;
  try {
    const runtime::syncers::xlock_guard<runtime::syncers::mutex> guard(g_shares->lock);
    std::unique_ptr<share_t>& share = g_shares->by_policy[policy];
    if (share == nullptr) share = make_share();
    return share != nullptr ? share->handle : nullptr;
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_CURL, "Unable to share TLS sessions because of %s", &e);
  }
  return nullptr;
}

}  // namespace detail
}  // namespace network

namespace network::detail {
namespace {
// Priority 101 puts this object ahead of every static object of the library with the default
// priority, and makes its destruction the last.
__attribute__((init_priority(101))) load_sequence g_load_sequence;
}  // namespace
}  // namespace network::detail
