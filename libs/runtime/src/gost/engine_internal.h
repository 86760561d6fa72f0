// The engine's parts that other code of the library reaches directly.
#pragma once

namespace runtime::gost::engine {

// Clean-up at the end of a runtime thread: the random generator's per-thread state, then the
// calling thread's OpenSSL error queue. The engine's construction installs it as the threads'
// extra clean-up.
void thread_cleanup() noexcept;

}  // namespace runtime::gost::engine
