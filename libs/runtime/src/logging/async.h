// The asynchronous mode as the dispatch sees it.
#pragma once

#include "logging/dispatch.h"

namespace runtime::logging::impl {

// True when the record went into the queue (which then owns it). Waits for a free place in
// steps of 10 seconds; gives the record back (false) when the mode is off or stopping (also
// while it waits), or the caller is the logging thread. A record dropped because the library became unavailable
// counts as taken.
bool async_hand_over(record_ptr& record);
// Appends an internal error line without waiting: into a free place, or else beyond the
// capacity, up to as many records again; false when there is no queue, the mode is stopping,
// the caller is the logging thread (which keeps it for the end of its write) or no room is
// left, and the caller writes the record itself.
bool async_append(record_ptr& record);

}  // namespace runtime::logging::impl
