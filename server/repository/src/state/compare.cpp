/*
 * Works out how a set of file entries changed between two states, and logs entry sets and change
 * sets for debugging. Added and deleted entries are set differences by name; replaced ones are
 * names found in both content differences. The ignore and only pattern lists then prune all three
 * lists.
 */
#include "server/repository/state/compare.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "runtime/logging/log.h"

namespace server::repository::utils {
namespace {

// Serves any container of sh_entry_t: a count line, then one line per entry with the size
// zero-padded to eight digits and the digest left-justified in 32 columns.
template <class Entries>
void dump(const Entries& entries, const char* title, unsigned code) {
  runtime::logging::log(code, "Debug: %s: %u entries to compare", title, static_cast<unsigned>(entries.size()));
  for (const sh_entry_t& e : entries) {
    runtime::logging::log(code, "Debug: %s:   %08lu %-32s '%s'", title, static_cast<unsigned long>(e->size()),
                          e->md5().c_str(), e->name().c_str());
  }
}

}  // namespace

change_set_t compare_entries(const entry_set_t& old_entries, const entry_set_t& new_entries,
                             const regexp_list_t* always, const regexp_list_t* only, const regexp_list_t* ignore) {
  // Both sets are ordered by name first, so the comparisons by name walk them side by side.
  const sh_entry_cmp_t by_content;
  const sh_entry_name_cmp_t by_name;
  entry_list_t new_content, old_content;
  // Entries with no equal under by_content on the other side: a file whose content changed lands
  // in both lists, one only added or deleted in just one.
  std::set_difference(new_entries.begin(), new_entries.end(), old_entries.begin(), old_entries.end(),
                      std::back_inserter(new_content), by_content);
  std::set_difference(old_entries.begin(), old_entries.end(), new_entries.begin(), new_entries.end(),
                      std::back_inserter(old_content), by_content);

  change_set_t changes;
  std::set_difference(new_entries.begin(), new_entries.end(), old_entries.begin(), old_entries.end(),
                      std::back_inserter(changes.to_add), by_name);
  std::set_difference(old_entries.begin(), old_entries.end(), new_entries.begin(), new_entries.end(),
                      std::back_inserter(changes.to_delete), by_name);
  // set_intersection copies from its first range, so to_replace holds the new entries; a name that
  // differs under by_content is in both differences and is replaced, one only in the new set goes
  // to to_add alone.
  std::set_intersection(new_content.begin(), new_content.end(), old_content.begin(), old_content.end(),
                        std::back_inserter(changes.to_replace), by_name);

  if (ignore != nullptr && !ignore->empty()) {
    for (entry_list_t* list : {&changes.to_add, &changes.to_replace, &changes.to_delete}) {
      regexp_filter_list(*list, *ignore, ".sync-ignore", true, always);
    }
  }
  // Runs after the ignore filter, on what it left.
  if (only != nullptr && !only->empty()) {
    for (entry_list_t* list : {&changes.to_add, &changes.to_replace, &changes.to_delete}) {
      regexp_filter_list(*list, *only, ".sync-only", false, always);
    }
  }
  // The lists live as long as the update: no room beyond their entries.
  for (entry_list_t* list : {&changes.to_add, &changes.to_replace, &changes.to_delete}) list->shrink_to_fit();
  return changes;
}

void dump_entry_set(const entry_set_t& entries, const char* title, unsigned code) { dump(entries, title, code); }

void dump_entry_list(const entry_list_t& entries, const char* title, unsigned code) { dump(entries, title, code); }

void dump_change_set(const change_set_t& changes, const char* title, unsigned code) {
  if (changes.empty()) {
    runtime::logging::log(code, "Debug: %s: nothing changed", title);
    return;
  }
  // Each suffix is eleven characters long so the three titles line up.
  const std::string prefix = title;
  dump(changes.to_add, (prefix + " to add    ").c_str(), code);
  dump(changes.to_delete, (prefix + " to delete ").c_str(), code);
  dump(changes.to_replace, (prefix + " to replace").c_str(), code);
}

}  // namespace server::repository::utils
