/*
 * Filters entry lists by regular expressions matched against each entry's namelc(). Kept entries
 * stay in their order, and dropped ones are logged at DEBUG3.
 */
#include "server/repository/utils/filters.h"

#include "runtime/logging/log.h"
#include "runtime/regex/regexp.h"
#include "server/repository/module/globals.h"

namespace server::repository::utils {

// Returns true on the first pattern that matches; an empty list gives false.
bool regexp_match(const sh_entry_t& entry, const regexp_list_t& list) {
  const std::string& subject = entry->namelc();
  for (const auto& pattern : list) {
    if (pattern->match(subject.c_str(), static_cast<int>(subject.size()), 0)) return true;
  }
  return false;
}

void regexp_filter_list(entry_list_t& entries, const regexp_list_t& list, runtime::lstr_t list_name, bool exclude,
                        const regexp_list_t* always) {
  // An empty list leaves every entry in place, whatever exclude says.
  if (list.empty()) return;
  const unsigned code = runtime::logging::is_logged(runtime::logging::SS_REPOSITORY, runtime::logging::msgclass::DEBUG3);
  entry_list_t kept;
  kept.reserve(entries.size());
  for (sh_entry_t& entry : entries) {
    // An entry stays when it matches always, or when its match against list differs from exclude.
    // With exclude true, matching entries go; with false, only matching ones stay.
    if ((always != nullptr && regexp_match(entry, *always)) || regexp_match(entry, list) != exclude) {
      kept.push_back(std::move(entry));
    } else if (code != 0) {
      runtime::logging::log(code, "File \"%s\" is ignored in accordance with the list \"%.*s\"", entry->name().c_str(),
                            static_cast<int>(list_name.length), list_name.data);
    }
  }
  // The kept entries were moved out, so the swap replaces the whole list with them.
  entries.swap(kept);
}

}  // namespace server::repository::utils
