// Started by the tests with a prepared environment: prints the logging state the library set
// up while it loaded, then logs a few lines through the initial standard error logger.
#include <cstdio>

#include "logging/registry.h"
#include <cstring>

#include "runtime/logging/async.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"

int main(int argc, char** argv) {
  namespace lg = runtime::logging;
  // Asynchronous logging left running at exit: the library stops it while it unloads.
  if (argc > 1 && std::strcmp(argv[1], "async") == 0) {
    lg::start_async(10);
    for (int i = 0; i < 20; ++i) lg::log(lg::is_logged(lg::SS_CORE, lg::msgclass::INFO), "queued %d", i);
    return 0;
  }
  std::printf("collapse=%d\n", lg::last_repeat_avail());
  std::printf("verbose=%d\n", lg::impl::g_registry->verbose_repeats.load());
  lg::utils::show_logs([](const runtime::lstr_t& description, const runtime::lstr_t& levels, unsigned, std::uint64_t) {
    std::printf("logger=%.*s %.*s\n", static_cast<int>(description.length), description.data,
                static_cast<int>(levels.length), levels.data);
  });
  std::fflush(stdout);
  const unsigned code = lg::is_logged(lg::SS_ENVIRON, lg::msgclass::DEBUG);
  for (int i = 0; i < 3; ++i) lg::log(code, "same");
  lg::log(code, "other");
  return 0;
}
