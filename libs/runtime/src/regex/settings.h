// Load-time settings of the regular expressions.
#pragma once

namespace runtime::regex_settings {

// Every later compilation also JIT-compiles its pattern (KSTCSD_PCRE_JIT present).
extern bool jit;

// Reads KSTCSD_REGEXP_DEBUG into runtime::regexp_debug and KSTCSD_PCRE_JIT into `jit`; part
// of the library's load-time set-up.
void read_environment();

}  // namespace runtime::regex_settings
