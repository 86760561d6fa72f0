// Logging subsystems and message classes: what a message is about and how important it is.
//
// A subsystem is a named node in one process-wide tree. Each library and the program register
// theirs at load through static subsystem_supervisor_t objects; identifiers are handed out as
// 1, 2, 3 ... in the order of registration (at most 511), and a name registered twice keeps
// its first identifier and its first parent. The root (identifier 1) has the empty name,
// shown as "all" in lookups and dumps.
//
// A log code is (subsystem << 4) | class: every code of a registered subsystem is below 8192,
// and code 0 means "nothing is logged".
#pragma once

#include <functional>
#include <string>

#include "runtime/text/lstr.h"

namespace runtime::logging {

using subsystem_t = unsigned;
using msgclass_t = unsigned;

// Message classes: a lower value is more important. A logger admits class c for a subsystem
// whose level is L when c <= L.
namespace msgclass {
inline constexpr msgclass_t CRIT = 1;
inline constexpr msgclass_t ERROR = 2;
inline constexpr msgclass_t WARNING = 3;
inline constexpr msgclass_t NOTICE = 4;
inline constexpr msgclass_t INFO = 5;
inline constexpr msgclass_t TRACE = 6;
inline constexpr msgclass_t TRACE1 = 7;
inline constexpr msgclass_t TRACE2 = 8;
inline constexpr msgclass_t TRACE3 = 9;
inline constexpr msgclass_t DEBUG = 10;
inline constexpr msgclass_t DEBUG1 = 11;
inline constexpr msgclass_t DEBUG2 = 12;
inline constexpr msgclass_t DEBUG3 = 13;
}  // namespace msgclass

inline constexpr subsystem_t max_subsystems = 511;
// Codes of registered subsystems are below this; the decision caches have one byte per code.
inline constexpr unsigned code_limit = 8192;

constexpr unsigned make_code(subsystem_t subsystem, msgclass_t cls) noexcept { return (cls & 15u) | (subsystem << 4); }

// Registers a subsystem and keeps its identifier; reads as that identifier.
class subsystem_supervisor_t {
 public:
  // Not registered (identifier 0): the library's own objects, registered while it loads.
  constexpr subsystem_supervisor_t() noexcept = default;
  // Registers `name` under the parent (its identifier is read now); BUG_exception
  // "too many subsystems" for a 512th name.
  subsystem_supervisor_t(const subsystem_supervisor_t& parent, const lstr_t& name);
  subsystem_supervisor_t(subsystem_t parent, const lstr_t& name);

  constexpr operator subsystem_t() const noexcept { return id; }  // NOLINT: used as its identifier

  subsystem_t id = 0;
};

// The subsystems of this library, identifiers 1 to 16 in this order in every process.
extern subsystem_supervisor_t SS_ALL;      // the root: empty name
extern subsystem_supervisor_t SS_LOGGER;   // "Logger": the logging library about itself
extern subsystem_supervisor_t SS_CORE;     // "Runtime"
extern subsystem_supervisor_t SS_DynaLIB;  // "DynaLIB"
extern subsystem_supervisor_t SS_FILESYS;  // "FileSys"
extern subsystem_supervisor_t SS_CACHE;    // "Cache"
extern subsystem_supervisor_t SS_REGEXP;   // "RegExp"
extern subsystem_supervisor_t SS_PROC;     // "Process"
extern subsystem_supervisor_t SS_SVC;      // "Service"
extern subsystem_supervisor_t SS_ZLib;     // "ZLib"
extern subsystem_supervisor_t SS_ZIP;      // "Zip"
extern subsystem_supervisor_t SS_UNZIP;    // "UnZip"
extern subsystem_supervisor_t SS_KstArFS;  // "KARFS"
extern subsystem_supervisor_t SS_GOST;     // "GOST"
extern subsystem_supervisor_t SS_BROTLI;   // "Brotli"
extern subsystem_supervisor_t SS_ENVIRON;  // "Environ"

namespace utils {

// The registered name; empty for the root and for an identifier that is not registered.
std::string subsystem(subsystem_t id);
// Case-insensitive lookup with the root named "all": an exact match, else the only name that
// starts with `name`; false for none or several.
bool subsystem(const lstr_t& name, subsystem_t& out);

// Calls f(identifier, name, ancestors) for every subsystem in identifier order; the root
// reads "all", ancestors are the parent names from the nearest up joined by " -> ".
void show_subsys(const std::function<void(subsystem_t, const lstr_t&, const lstr_t&)>& f);

}  // namespace utils

}  // namespace runtime::logging
