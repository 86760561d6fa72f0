// Diagnostic dumps of the subsystem tree, the decision caches and the loggers' levels.
#include <string>
#include <vector>

#include "logging/registry.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"

namespace runtime::logging::utils {

namespace {

// Copies the registry's logger list under its mutex, so callers iterate without holding the lock.
// Returns an empty list while no registry exists.
std::vector<sh_logger> copy_loggers() {
  impl::registry_t* r = impl::g_registry;
  if (r == nullptr) return {};
  syncers::xlock_guard guard(r->mutex);
  return r->loggers;
}

unsigned decided_global_codes() {
  unsigned count = 0;
  // Counts the cache bytes other than 0xFF, the undecided value. Relaxed loads give a count that
  // may mix older and newer entries.
  for (const auto& byte : impl::g_global_cache) count += byte.load(std::memory_order_relaxed) != 0xFF ? 1 : 0;
  return count;
}

}  // namespace

// Calls `f` once for each decided cache entry of each logger, over subsystem ids 0 through
// max_subsystems inclusive and classes CRIT to DEBUG3. A byte of 0xFF is undecided and skipped;
// the last argument is true for any other nonzero byte.
void show_cache(
    const std::function<void(const lstr_t&, subsystem_t, const lstr_t&, msgclass_t, const lstr_t&, bool)>& f) {
  for (const sh_logger& l : copy_loggers()) {
    const std::string description = l->describe();
    for (subsystem_t id = 0; id <= max_subsystems; ++id) {
      const std::string name = subsystem(id);
      for (msgclass_t cls = msgclass::CRIT; cls <= msgclass::DEBUG3; ++cls) {
        const std::uint8_t byte = l->cached(make_code(id, cls));
        if (byte != 0xFF) f(description, id, name, cls, severity(cls), byte != 0);
      }
    }
  }
}

void show_logs(const std::function<void(const lstr_t&, const lstr_t&, unsigned, std::uint64_t)>& f) {
  const std::vector<sh_logger> loggers = copy_loggers();
  // The global cache comes first, with "*" as its levels and 0 lines, then one call per copied
  // logger.
  f("controller://", "*", decided_global_codes(), 0);
  for (const sh_logger& l : loggers) f(l->describe(), l->levels_text(), l->cached_count(), l->lines.load());
}

void show_logs(unsigned code) {
  // A code of 0 logs nothing.
  if (code == 0) return;
  show_logs([code](const lstr_t& description, const lstr_t& levels, unsigned cached, std::uint64_t lines) {
    log(code, "Log %.*s level is %.*s (%s cached, %s message%s)", static_cast<int>(description.length),
        description.data, static_cast<int>(levels.length), levels.data, std::to_string(cached).c_str(),
        std::to_string(lines).c_str(), lines == 1 ? "" : "s");
  });
  // The subsystem tree is logged only when DEBUG2 is enabled for `code >> 4`, under the code that
  // check returns.
  const unsigned tree_code = is_logged(code >> 4, msgclass::DEBUG2);
  if (tree_code == 0) return;
  const impl::subsystem_registry_t* registry = impl::g_subsystems;
  if (registry == nullptr) return;
  const auto quoted = [](subsystem_t id) {
    const std::string name = subsystem(id);
    return "\"" + (name.empty() ? std::string("all") : name) + "\"";
  };
  // Lines are gathered first so that the count can be logged before them.
  std::vector<std::string> lines;
  for (const auto& entry : registry->names) {
    std::string line = quoted(entry.first);
    subsystem_t parent = impl::parent_of(entry.first);
    if (parent == 0) line += " is top level";
    // Stopping after max_subsystems steps ends the walk even if the parent chain loops.
    for (unsigned steps = 0; parent != 0 && steps < max_subsystems; parent = impl::parent_of(parent), ++steps) {
      line += steps == 0 ? ", parent is " : " -> ";
      line += quoted(parent);
    }
    lines.push_back(std::move(line));
  }
  log(tree_code, "There are %s logging subsystems", std::to_string(lines.size()).c_str());
  for (const std::string& line : lines) log(tree_code, "  Subsystem %s", line.c_str());
}

}  // namespace runtime::logging::utils
