// The comparison of two entry sets: the files to add, to delete and to replace when a
// revision becomes another, and the debug dumps of sets and changes.
#pragma once

#include "server/repository/entries/entry.h"
#include "server/repository/utils/filters.h"

namespace server::repository {

struct change_set_t {
  entry_list_t to_add;      // entries of the new set whose file the old one lacks
  entry_list_t to_delete;   // entries of the old set whose file the new one lacks
  entry_list_t to_replace;  // entries of the new set whose file has other content in the old one

  bool empty() const noexcept { return to_add.empty() && to_delete.empty() && to_replace.empty(); }
};

namespace utils {

// Files are the same when their lower-case names are; contents when name, size and digest
// are. The lists are then thinned by the product's lists, each optional: `ignore` drops what
// it matches, `only` keeps only what it matches, and what `always` matches stays in any case.
change_set_t compare_entries(const entry_set_t& old_entries, const entry_set_t& new_entries,
                             const regexp_list_t* always, const regexp_list_t* only, const regexp_list_t* ignore);

// "Debug: %s: %u entries to compare" and a line per entry, under the log code.
void dump_entry_set(const entry_set_t& entries, const char* title, unsigned code);
void dump_entry_list(const entry_list_t& entries, const char* title, unsigned code);
// "Debug: %s: nothing changed", or the three lists.
void dump_change_set(const change_set_t& changes, const char* title, unsigned code);

}  // namespace utils
}  // namespace server::repository
