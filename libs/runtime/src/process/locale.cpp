/*
 * Thin locale layer over unicode::locale: setup and set rebuild the lstr_t case tables only after
 * the locale change succeeds, and name and charset pass the underlying values through.
 */
#include "runtime/process/locale.h"

#include "runtime/text/lstr.h"
#include "unicode/unicode.h"

namespace runtime::locale {

bool setup() {
  const bool done = unicode::locale::setup();
  if (done) lstr_t::build_case_tables();
  return done;
}

bool set(const char* name) {
  const bool done = unicode::locale::set(name);
  if (done) lstr_t::build_case_tables();
  return done;
}

std::string name() { return unicode::locale::name(); }

std::string charset() { return unicode::locale::charset(); }

}  // namespace runtime::locale
