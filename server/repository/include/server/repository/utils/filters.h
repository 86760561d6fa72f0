// A product's pattern lists (".sync-only", ".sync-ignore", ".sync-always", ".state-only",
// ".state-ignore") matched against entries. The subject of every match is the entry's
// lower-case name; a pattern matches anywhere in it unless it anchors itself.
#pragma once

#include <memory>
#include <vector>

#include "runtime/text/lstr.h"
#include "server/repository/entries/entry.h"

namespace runtime {
class regexp_t;
}  // namespace runtime

namespace server::repository {

// Compiled patterns in the order of their file; shared, never copied.
using regexp_list_t = std::vector<std::shared_ptr<runtime::regexp_t>>;
using sh_regexp_list_t = std::shared_ptr<regexp_list_t>;

// The lists of a change set.
using entry_list_t = std::vector<sh_entry_t>;

namespace utils {

// Some pattern of the list matches; false for an empty list.
bool regexp_match(const sh_entry_t& entry, const regexp_list_t& list);
// Keeps, in order, the entries that match the list (exclude false) or that do not
// (exclude true), and every entry that `always` matches; the others are logged as ignored
// under the list's name. An empty list keeps everything.
void regexp_filter_list(entry_list_t& entries, const regexp_list_t& list, runtime::lstr_t list_name, bool exclude,
                        const regexp_list_t* always);

}  // namespace utils
}  // namespace server::repository
