// Time-based UUIDs (the version 1 layout): the time in 100-ns units since 1582-10-15, a
// clock sequence, and a node value made from the process identifier and random numbers
// when the library loads.
#pragma once

#include <string>

#include "runtime/stats/atomic.h"

namespace runtime {

// A new UUID as 36 characters, 8-4-4-4-12 lower-case hexadecimal digits. Times never repeat
// within the process: a clock that stands still or goes back still gives increasing times.
std::string get_uuid();

namespace uuid {
// The KSTCSD_INTERNAL_UUID switch; the generator above is used either way.
bool is_internal_generator() noexcept;
}  // namespace uuid

namespace guid::stat {
extern atomic::value64u_t calls;
extern atomic::value64u_t time;
}  // namespace guid::stat

}  // namespace runtime
