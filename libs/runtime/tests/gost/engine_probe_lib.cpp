// The engine probe's view of the runtime library: what a GOST user gets from the engine.
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

#include "runtime/gost/crypto.h"
#include "runtime/gost/engine.h"
#include "runtime/hash/digest.h"

namespace {

// Returns what() of any std::exception thrown by f, or "(nothing)" if f returns.
std::string outcome(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing)";
}

}  // namespace

// The probe finds this by name with dlsym. A nonzero `unload` destroys the singleton and prints
// what asking for it again raises. Otherwise it prints the engine's error text, the three method
// pointers as 0/1 digits, and the outcome of building a cipher and a digest.
extern "C" __attribute__((visibility("default"))) void kst_gost_probe_report(int unload) {
  using runtime::gost::engine_t;
  if (unload != 0) {
    engine_t::destroy_instance();
    std::printf("instance=%s\n", outcome([] { engine_t::instance(); }).c_str());
    return;
  }
  engine_t& e = engine_t::instance();
  std::printf("error=%s\n", e.error().c_str());
  std::printf("methods=%d%d%d\n", e.md() != nullptr, e.mac() != nullptr, e.cipher() != nullptr);
  std::printf("crypto=%s\n", outcome([] {
                runtime::security::gost::crypto_t c;
                c.init("key", 3, 1, 2);
              }).c_str());
  std::printf("digest=%s\n", outcome([] { runtime::hash::gost_t digest; }).c_str());
  // Flushes stdout so the report is written out before control returns to the probe.
  std::fflush(stdout);
}
