// Log levels: the names of the message classes, level specifications and the levels of the
// existing loggers, and the diagnostic dumps of the decision caches.
//
// A level specification is a comma-separated list of pairs "Subsystem:LEVEL"; a pair without a
// subsystem sets the root ("DEBUG", "INFO:"). The first pair for a subsystem wins; a null or
// empty specification sets the root to TRACE. Subsystems without a level of their own take
// their nearest ancestor's, and TRACE when no ancestor has one. Names are looked up
// case-insensitively and may be abbreviated to a unique prefix ("warn", "a" for ALL = DEBUG3).
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/logging/subsystem.h"
#include "runtime/stats/atomic.h"
#include "runtime/text/lstr.h"

namespace runtime::logging {

// In every existing logger: set the level of one subsystem. A logger added later takes only
// the specification given at its creation.
void set_level(subsystem_t subsystem, msgclass_t level);
// In every existing logger: replace its levels by the specification. A faulty specification
// raises logger_create_exception from the first logger, which keeps the pairs before the
// fault; the loggers after it keep their old levels.
void reset_levels(const char* specification);
// Raises the logger_create_exception that a logger made with the specification would raise;
// touches no logger.
void check_levels(const char* specification);

namespace stat {
extern atomic::value64u_t is_logged;  // calls of is_logged
extern atomic::value64u_t log;        // messages formatted for the loggers
}  // namespace stat

namespace utils {

// "CRIT" ... "DEBUG3"; "DISABLED" for 0, 14 and 15.
lstr_t level(msgclass_t cls);
// Level name lookup; "ALL" means DEBUG3.
bool level(const lstr_t& name, msgclass_t& out);
// "FTL", "ERR", "wrn", "ntc", "inf", "tr0" ... "tr3", "db0" ... "db3"; "unk" otherwise.
lstr_t severity(msgclass_t cls);

// For every logger, identifier and class whose decision that logger has cached:
// f(description, identifier, name, class, severity, admitted).
void show_cache(
    const std::function<void(const lstr_t&, subsystem_t, const lstr_t&, msgclass_t, const lstr_t&, bool)>& f);
// f("controller://", "*", decided global codes, 0), then for every logger
// f(description, levels text, decided codes, lines written).
void show_logs(const std::function<void(const lstr_t&, const lstr_t&, unsigned, std::uint64_t)>& f);
// The same as log lines under `code`; with DEBUG2 of that subsystem also the subsystem tree.
void show_logs(unsigned code);

}  // namespace utils

}  // namespace runtime::logging
