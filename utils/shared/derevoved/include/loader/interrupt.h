// Console interruption: INT, TERM, HUP and QUIT do not end the process. A thread that waits
// for them raises the interrupted flag, which the repository library, the mirror builder and
// the transfers poll through is_interrupted, and then holds on until the run has wound down
// (run_finished), so that the current update stops cleanly before the process ends.
#pragma once

namespace loader {

// Blocks the console signals in the calling thread and so in every thread it starts later.
// Called first thing, before any thread exists; until install_console_handler they stay
// pending. Also ignores SIGPIPE: a reader of standard output that went away must not end the
// run in the middle of an update.
void prepare_signals();
// Starts the thread that takes the console signals; false when it cannot be started (the
// reason goes to the log).
bool install_console_handler();
// What that thread does with a signal: raises the flag, then waits for run_finished. The
// signal number is not looked at; returns true (the event is handled).
bool console_handler(int signal);
bool is_interrupted();
// The run has ended: lets a waiting handler go. Once only.
void run_finished();

}  // namespace loader
