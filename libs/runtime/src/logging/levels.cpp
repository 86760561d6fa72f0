/*
 * Maps message classes to level names and severity tags, resolves level names case-insensitively,
 * in full or by a prefix only one name has, and parses a level specification into a
 * subsystem-to-level map. parse_levels splits the text at commas, then each pair at ':' into a
 * subsystem and a level. A pair without a subsystem sets the root. check_levels runs the same
 * parse into a map it throws away, so a faulty specification raises without changing any logger.
 */
#include "logging/levels.h"

#include "runtime/exceptions/kinds.h"
#include "runtime/logging/levels.h"

namespace runtime::logging {

namespace {

struct class_name {
  lstr_t level;
  lstr_t severity;
};

// Indexed by the class's low four bits: class 21 gives 21 & 15 = 5, INFO/"inf". Slots 0, 14 and 15
// read DISABLED.
constexpr class_name k_classes[16] = {
    {"DISABLED", "unk"}, {"CRIT", "FTL"},   {"ERROR", "ERR"},  {"WARNING", "wrn"},  {"NOTICE", "ntc"},  {"INFO", "inf"},
    {"TRACE", "tr0"},    {"TRACE1", "tr1"}, {"TRACE2", "tr2"}, {"TRACE3", "tr3"},   {"DEBUG", "db0"},   {"DEBUG1", "db1"},
    {"DEBUG2", "db2"},   {"DEBUG3", "db3"}, {"DISABLED", "unk"}, {"DISABLED", "unk"},
};

struct named_level {
  lstr_t name;
  msgclass_t value;
};

// The order of the lookup: an exact match wins at once, else the only name with that prefix.
constexpr named_level k_lookup[] = {
    {"ALL", msgclass::DEBUG3},    {"DEBUG3", msgclass::DEBUG3}, {"DEBUG2", msgclass::DEBUG2},
    {"DEBUG1", msgclass::DEBUG1}, {"DEBUG", msgclass::DEBUG},   {"TRACE3", msgclass::TRACE3},
    {"TRACE2", msgclass::TRACE2}, {"TRACE1", msgclass::TRACE1}, {"TRACE", msgclass::TRACE},
    {"INFO", msgclass::INFO},     {"NOTICE", msgclass::NOTICE}, {"WARNING", msgclass::WARNING},
    {"ERROR", msgclass::ERROR},   {"CRIT", msgclass::CRIT},
};

[[noreturn]] void invalid(const char* kind, const lstr_t& part, const lstr_t& pair, const char* specification) {
  exceptions_namespace::logger_create_exception::raise("invalid %s '%.*s' in pair '%.*s' in specification '%s'", kind,
                                                       static_cast<int>(part.length), part.data,
                                                       static_cast<int>(pair.length), pair.data, specification);
}

}  // namespace

namespace utils {

lstr_t level(msgclass_t cls) { return k_classes[cls & 15].level; }

lstr_t severity(msgclass_t cls) { return k_classes[cls & 15].severity; }

// An exact match returns at once. "debug" finds DEBUG even though DEBUG3 to DEBUG1 also start with
// it. "DEB" alone matches four entries and fails, while "NOT" picks NOTICE.
bool level(const lstr_t& name, msgclass_t& out) {
  const named_level* candidate = nullptr;
  unsigned candidates = 0;
  for (const named_level& entry : k_lookup) {
    if (entry.name.ic_eq(name)) {
      out = entry.value;
      return true;
    }
    if (entry.name.starts_ic(name)) {
      candidate = &entry;
      ++candidates;
    }
  }
  // No candidate or several leave `out` unchanged.
  if (candidates != 1) return false;
  out = candidate->value;
  return true;
}

}  // namespace utils

namespace impl {

void parse_levels(const char* specification, std::map<subsystem_t, std::uint8_t>& levels) {
  lstr_t rest(specification);
  if (rest.length == 0) {
    levels.emplace(k_root, k_default_level);
    return;
  }
  while (rest.length != 0) {
    const lstr_t pair = rest.word(',', false);
    // Skips the empty pairs that ",," leaves; `word` has already consumed them from `rest`.
    if (pair.length == 0) continue;
    lstr_t level_part = pair;
    const lstr_t before = level_part.word(':', true);
    msgclass_t level = 0;
    subsystem_t subsystem = k_root;
    // With nothing after the colon, the text before it is read as a level for the root.
    if (before.data != nullptr && level_part.length != 0) {
      if (!utils::level(level_part, level)) invalid("log level", level_part, pair, specification);
      if (!utils::subsystem(before, subsystem)) invalid("subsystem", before, pair, specification);
    } else {
      const lstr_t name = before.data != nullptr ? before : pair;
      if (!utils::level(name, level)) invalid("log level", name, pair, specification);
    }
    // emplace keeps an existing entry, so the first pair for a subsystem wins.
    levels.emplace(subsystem, static_cast<std::uint8_t>(level));
  }
}

}  // namespace impl

void check_levels(const char* specification) {
  std::map<subsystem_t, std::uint8_t> levels;
  impl::parse_levels(specification, levels);
}

}  // namespace runtime::logging
