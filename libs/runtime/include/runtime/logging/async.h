// Asynchronous logging: records go into a bounded queue and one thread of the group "log"
// writes them to the loggers. Off unless a process switches it on; the library stops it when
// it unloads.
#pragma once

namespace runtime::logging {

// Switches the mode on with room for `capacity` waiting records (100 when below 1). Raises
// logger_create_exception when it is on already, lwp_exception when no thread can start.
void start_async(int capacity);
// Switches the mode off; returns the number of records that were waiting (0 when it was off,
// and for every caller but the one whose call stopped it). Any number of threads may call it at
// once: the mode stops once, and each call returns when it has stopped. The waiting records are
// written by the logging thread, waited for at most 30 seconds; records handed over once the
// stop began are written by their callers. Only a logging thread still busy after those 30
// seconds leaves records unwritten, until it ends.
unsigned stop_async();

}  // namespace runtime::logging
