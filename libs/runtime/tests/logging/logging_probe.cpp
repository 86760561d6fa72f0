// Started by the tests with a prepared environment: prints the logging state the library set
// up while it loaded, then logs a few lines through the initial standard error logger. Other
// modes try what only a whole process shows: its exit, or its being killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "logging/registry.h"
#include "runtime/logging/async.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"

namespace lg = runtime::logging;

namespace {

// A stop of the asynchronous mode under way on another thread while the process exits, so that
// the unload stops the mode too: the logging thread is held in a write until the unload has
// begun, and a little longer, so that the unload's stop finds the other one still waiting.
int stop_at_exit() {
  lg::create::callback(nullptr, [](unsigned, const runtime::lstr_t&, const runtime::lstr_t&, const runtime::lstr_t&,
                                   const runtime::lstr_t&, const runtime::localtime_t&, unsigned long, unsigned long) {
    static bool held = false;
    if (held) return;
    held = true;
    while (lg::impl::is_available()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  });
  lg::start_async(100);  // room for every record while the first is held
  for (int i = 0; i < 20; ++i) lg::log(lg::is_logged(lg::SS_CORE, lg::msgclass::INFO), "queued %d", i);
  std::thread([] { lg::stop_async(); }).detach();
  // Until that stop has taken the logging thread over.
  for (;;) {
    {
      runtime::syncers::xlock_guard guard(lg::impl::g_registry->mutex);
      if (!lg::impl::g_registry->logging_thread) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}

// Logs 4500 numbered lines "L <tag> <n> ..." into the file logger of `path` ("5,1m": one
// rotation), then ends, or says "rotated" and waits to be killed.
int rotate(const char* path, const char* tag, bool wait) {
  lg::drop_all_loggers();
  lg::last_repeat_avail(false);
  lg::create::file(nullptr, path, "5,1m", nullptr);
  const std::string filler(200, 'f');
  const unsigned code = lg::make_code(3, lg::msgclass::INFO);
  for (int i = 0; i < 4500; ++i) lg::log(code, "L %s %d %s", tag, i, filler.c_str());
  if (!wait) return 0;
  std::printf("rotated\n");
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Asynchronous logging left running at exit: the library stops it while it unloads.
  if (argc > 1 && std::strcmp(argv[1], "async") == 0) {
    lg::start_async(10);
    for (int i = 0; i < 20; ++i) lg::log(lg::is_logged(lg::SS_CORE, lg::msgclass::INFO), "queued %d", i);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "stop-at-exit") == 0) return stop_at_exit();
  if (argc > 4 && std::strcmp(argv[1], "rotate") == 0) return rotate(argv[2], argv[3], std::strcmp(argv[4], "wait") == 0);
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
