// The process locale, over the outside library's locale set-up: a locale that was set
// rebuilds the case tables of runtime::lstr_t for the new code page.
#pragma once

#include <string>

namespace runtime::locale {

// The locale from the environment; true on success. The program calls it first thing.
bool setup();
// The locale `name`; true on success.
bool set(const char* name);
std::string name();
std::string charset();

}  // namespace runtime::locale
