// Asynchronous logging: records go into a bounded queue and one thread of the group "log"
// writes them to the loggers. Off unless a process switches it on; the library stops it when
// it unloads.
#pragma once

namespace runtime::logging {

// Switches the mode on with room for `capacity` waiting records (100 when below 1). Raises
// logger_create_exception when it is on already, lwp_exception when no thread can start.
void start_async(int capacity);
// Switches the mode off; returns the number of records that were waiting (0 when it was
// off). Records still waiting when the logging thread has ended are not written.
unsigned stop_async();

}  // namespace runtime::logging
