// Library-internal state of the time code that the load-time set-up prepares.
#pragma once

namespace runtime::time_detail {

// The character between year, month and day in readable dates ("-" unless
// KSTCSD_DATE_DELIMITER says otherwise).
extern char date_delimiter;

// Probes the monotonic clock once; timers::steady() gives 0 for ever when there is none.
void init_steady_clock() noexcept;

// Builds the process-wide state of the local-offset computation (its spinlock).
void init_local_offset();

}  // namespace runtime::time_detail
