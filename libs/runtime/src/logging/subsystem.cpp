/*
 * Subsystems form a tree of numeric ids. Each supervisor constructor calls register_subsystem,
 * which reuses the id of a name already known, or assigns the next id. It then stores the name, a
 * lookup from a view of that stored name to the id, and the parent link. register_subsystems
 * builds the fixed tree under an unnamed root, which is shown as "all". The utils functions read
 * the registry without a lock: a name by id, an id by an exact or unique case-insensitive prefix,
 * and each subsystem's chain of ancestors. While g_subsystems is null, they all give empty, 0 or
 * false.
 */
#include "runtime/logging/subsystem.h"

#include "logging/registry.h"
#include "runtime/exceptions/kinds.h"

namespace runtime::logging {

// These globals receive their ids only when register_subsystems runs.
constinit subsystem_supervisor_t SS_ALL;
constinit subsystem_supervisor_t SS_LOGGER;
constinit subsystem_supervisor_t SS_CORE;
constinit subsystem_supervisor_t SS_DynaLIB;
constinit subsystem_supervisor_t SS_FILESYS;
constinit subsystem_supervisor_t SS_CACHE;
constinit subsystem_supervisor_t SS_REGEXP;
constinit subsystem_supervisor_t SS_PROC;
constinit subsystem_supervisor_t SS_SVC;
constinit subsystem_supervisor_t SS_ZLib;
constinit subsystem_supervisor_t SS_ZIP;
constinit subsystem_supervisor_t SS_UNZIP;
constinit subsystem_supervisor_t SS_KstArFS;
constinit subsystem_supervisor_t SS_GOST;
constinit subsystem_supervisor_t SS_BROTLI;
constinit subsystem_supervisor_t SS_ENVIRON;

namespace {

const lstr_t k_root_name("all");

subsystem_t register_subsystem(subsystem_t parent, const lstr_t& name) {
  impl::subsystem_registry_t* registry = impl::g_subsystems;
  // Before the registry exists, every subsystem gets id 0.
  if (registry == nullptr) return 0;
  subsystem_t id;
  if (auto found = registry->ids.find(name); found != registry->ids.end()) {
    id = found->second;
  } else {
    // Ids run from 1 to max_subsystems; asking for one more raises.
    if (registry->last_id >= max_subsystems) exceptions_namespace::BUG_exception::raise("too many subsystems");
    id = registry->last_id + 1;
    auto stored = registry->names.emplace(id, name.to_string()).first;
    // The key views the string held in names, which stays put because std::map nodes do not move.
    registry->ids.emplace(lstr_t(stored->second), id);
    registry->last_id = id;
  }
  // The root, registered with parent 0, gets no entry, so parent_of answers 0 for it.
  if (parent != 0) registry->parents.emplace(id, parent);
  return id;
}

// The root is registered with an empty name, so it is shown as "all".
lstr_t shown_name(const std::string& name) { return name.empty() ? k_root_name : lstr_t(name); }

// The registered name as a view into the registry; the root's and an unknown one's read "all"
// and empty.
lstr_t registered_name(const impl::subsystem_registry_t& registry, subsystem_t id) {
  auto found = registry.names.find(id);
  return found != registry.names.end() ? shown_name(found->second) : lstr_t();
}

}  // namespace

subsystem_supervisor_t::subsystem_supervisor_t(const subsystem_supervisor_t& parent, const lstr_t& name)
    : id(register_subsystem(parent.id, name)) {}

subsystem_supervisor_t::subsystem_supervisor_t(subsystem_t parent, const lstr_t& name)
    : id(register_subsystem(parent, name)) {}

namespace impl {

subsystem_t parent_of(subsystem_t id) noexcept {
  const subsystem_registry_t* registry = g_subsystems;
  if (registry == nullptr) return 0;
  auto found = registry->parents.find(id);
  return found != registry->parents.end() ? found->second : 0;
}

void register_subsystems() {
  // Parents must be registered before their children. On a fresh registry the root gets id 1,
  // Logger 2, Runtime 3, and so on in this order.
  SS_ALL = subsystem_supervisor_t(subsystem_t(0), "");
  SS_LOGGER = subsystem_supervisor_t(SS_ALL, "Logger");
  SS_CORE = subsystem_supervisor_t(SS_ALL, "Runtime");
  SS_DynaLIB = subsystem_supervisor_t(SS_CORE, "DynaLIB");
  SS_FILESYS = subsystem_supervisor_t(SS_CORE, "FileSys");
  SS_CACHE = subsystem_supervisor_t(SS_CORE, "Cache");
  SS_REGEXP = subsystem_supervisor_t(SS_CORE, "RegExp");
  SS_PROC = subsystem_supervisor_t(SS_CORE, "Process");
  SS_SVC = subsystem_supervisor_t(SS_PROC, "Service");
  SS_ZLib = subsystem_supervisor_t(SS_CORE, "ZLib");
  SS_ZIP = subsystem_supervisor_t(SS_ZLib, "Zip");
  SS_UNZIP = subsystem_supervisor_t(SS_ZLib, "UnZip");
  SS_KstArFS = subsystem_supervisor_t(SS_CORE, "KARFS");
  SS_GOST = subsystem_supervisor_t(SS_CORE, "GOST");
  SS_BROTLI = subsystem_supervisor_t(SS_CORE, "Brotli");
  SS_ENVIRON = subsystem_supervisor_t(SS_CORE, "Environ");
}

}  // namespace impl

namespace utils {

std::string subsystem(subsystem_t id) {
  const impl::subsystem_registry_t* registry = impl::g_subsystems;
  if (registry == nullptr) return {};
  auto found = registry->names.find(id);
  return found != registry->names.end() ? found->second : std::string();
}

bool subsystem(const lstr_t& name, subsystem_t& out) {
  const impl::subsystem_registry_t* registry = impl::g_subsystems;
  if (registry == nullptr) return false;
  subsystem_t candidate = 0;
  unsigned candidates = 0;
  for (const auto& [id, registered] : registry->names) {
    const lstr_t shown = shown_name(registered);
    // An exact case-insensitive match wins at once, even when prefix candidates came before it.
    if (shown.ic_eq(name)) {
      out = id;
      return true;
    }
    if (shown.starts_ic(name)) {
      candidate = id;
      ++candidates;
    }
  }
  // A prefix must match exactly one name. "Zi" matches only "Zip", but "Z" matches both "ZLib" and
  // "Zip" and gives false.
  if (candidates != 1) return false;
  out = candidate;
  return true;
}

void show_subsys(const std::function<void(subsystem_t, const lstr_t&, const lstr_t&)>& f) {
  const impl::subsystem_registry_t* registry = impl::g_subsystems;
  if (registry == nullptr) return;
  for (const auto& [id, name] : registry->names) {
    std::string ancestors;
    // The tree has at most 511 nodes: a longer walk can only be a cycle, which registration
    // cannot make, but the bound keeps a dump from spinning.
    unsigned steps = 0;
    // Ancestors are listed nearest first. For "Service" the chain is "Process -> Runtime -> all".
    for (subsystem_t p = impl::parent_of(id); p != 0 && steps < max_subsystems; p = impl::parent_of(p), ++steps) {
      if (!ancestors.empty()) ancestors += " -> ";
      const lstr_t parent_name = registered_name(*registry, p);
      ancestors.append(parent_name.data, parent_name.length);
    }
    // The ancestor view points into a local string and is valid only during the call.
    f(id, shown_name(name), lstr_t(ancestors));
  }
}

}  // namespace utils

}  // namespace runtime::logging
