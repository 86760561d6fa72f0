/*
 * Decides, for each logging code, whether records of that code are written, and keeps each answer
 * in one byte per code so later calls skip the lookup. A code holds a subsystem in its high bits
 * and a message class in its low four bits; the level set for the subsystem, or for its nearest
 * ancestor that has one, bounds the class. Each change of the levels happens under the map lock
 * and resets the cache, so codes are decided again.
 */
#include <string>

#include "logging/levels.h"
#include "logging/registry.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/logger.h"
#include "runtime/sync/guards.h"

namespace runtime::logging::impl {

namespace {
// The cache byte of a code with no answer yet; cached also returns it for codes at or past
// code_limit.
constexpr std::uint8_t k_undecided = 0xFF;
}  // namespace

control::control(const char* levels, bool writes_stderr) : writes_stderr_(writes_stderr) {
  fill_cache(cache_);
  parse_levels(levels, levels_);
}

control::~control() = default;

void control::reset_cache() noexcept { fill_cache(cache_); }

std::uint8_t control::cached(unsigned code) const noexcept {
  return code < code_limit ? cache_[code].load(std::memory_order_relaxed) : k_undecided;
}

unsigned control::cached_count() const noexcept {
  unsigned count = 0;
  for (const auto& byte : cache_) count += byte.load(std::memory_order_relaxed) != k_undecided ? 1 : 0;
  return count;
}

// Example: code 0x35 gives subsystem 3 and class 5, admitted when 5 is at most the first level
// found from subsystem 3 upward. A subsystem or class of 0 is never admitted.
unsigned control::decide(unsigned code) {
  if (code >= code_limit) return 0;
  const std::uint8_t byte = cache_[code].load(std::memory_order_acquire);
  if (byte != k_undecided) return byte != 0 ? code : 0;
  const subsystem_t subsystem = code >> 4;
  const msgclass_t cls = code & 15;
  syncers::xlock_guard guard(map_lock_);
  bool admitted = false;
  if (subsystem != 0 && cls != 0) {
    subsystem_t s = subsystem;
    // A walk longer than the number of subsystems could only go round in a circle.
    for (unsigned steps = 0;; ++steps) {
      if (auto found = levels_.find(s); found != levels_.end()) {
        admitted = cls <= found->second;
        break;
      }
      // The root has no parent; a walk that finds no level uses k_default_level.
      const subsystem_t parent = s != k_root ? parent_of(s) : 0;
      if (parent == 0 || steps > max_subsystems) {
        admitted = cls <= k_default_level;
        break;
      }
      s = parent;
    }
  }
  // Stored under the map lock: a reset that follows a change of the levels wipes it.
  cache_[code].store(admitted ? 1 : 0, std::memory_order_release);
  return admitted ? code : 0;
}

void control::set_level(subsystem_t subsystem, msgclass_t level) {
  syncers::xlock_guard guard(map_lock_);
  levels_[subsystem] = static_cast<std::uint8_t>(level);
  reset_cache();
}

void control::reset_levels(const char* specification) {
  syncers::xlock_guard guard(map_lock_);
  levels_.clear();
  // Resets the cache even if parse_levels throws after levels_ was cleared.
  struct reset_on_exit {
    control* self;
    ~reset_on_exit() { self->reset_cache(); }
  } reset{this};
  parse_levels(specification, levels_);
}

std::string control::levels_text() {
  // Copied under the lock so the text is built without holding it.
  std::map<subsystem_t, std::uint8_t> copy;
  {
    syncers::xlock_guard guard(map_lock_);
    copy = levels_;
  }
  if (copy.empty()) return "NONE";
  std::string text;
  for (const auto& [subsystem, level] : copy) {
    if (!text.empty()) text += ',';
    if (subsystem == k_root) {
      text += "all";
    } else {
      text += utils::subsystem(subsystem);
    }
    const lstr_t name = utils::level(level);
    text += ':';
    text.append(name.data, name.length);
  }
  return text;
}

}  // namespace runtime::logging::impl
