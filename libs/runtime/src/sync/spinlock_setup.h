// The choice of the spinlock operations, made once by the load-time set-up.
#pragma once

namespace runtime::syncers {

// spinning: busy-wait variants (owner-checking ones with `debug`); otherwise a mutex in
// place of every spinlock.
void select_spinlock_operations(bool spinning, bool debug) noexcept;

}  // namespace runtime::syncers
