// The asynchronous mode as the dispatch sees it.
#pragma once

#include "logging/dispatch.h"

namespace runtime::logging::impl {

// True when the record went into the queue (which then owns it). Waits for a free place in
// steps of 10 seconds; gives the record back (false) when the mode is off or stopping, or
// the caller is the logging thread. A record dropped because the library became unavailable
// counts as taken.
bool async_hand_over(record_ptr& record);
// Appends without waiting for a free place (stop record, internal error lines); false when
// there is no queue or the mode is stopping.
bool async_append(record_ptr& record);

}  // namespace runtime::logging::impl
