// Takes the console signals as kstderevoved does: prints "ready" once the handler is in place,
// waits (at most a minute) until a signal has raised the interrupted flag, ends the run and
// exits with 2. Killed by the signal, it would exit with no code at all.
#include <unistd.h>

#include <cstdio>

#include "loader/interrupt.h"

int main() {
  loader::prepare_signals();
  if (!loader::install_console_handler()) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  for (int i = 0; i < 60000 && !loader::is_interrupted(); ++i) usleep(1000);
  if (!loader::is_interrupted()) return 3;
  loader::run_finished();
  return 2;
}
