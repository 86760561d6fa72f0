/*
 * Maps product names, revisions and entries to paths on the update network, and bounds the memory
 * a patch body may take; the functions share only the revision's full text form.
 */
#include "server/repository/update/remote_layout.h"

#include <algorithm>

namespace server::repository::utils {

const char* const k_current_file = "current";

std::string remote_dir(const std::string& product) {
  // Leading dashes are skipped, then the part after the next dash is the directory: "--abc-def-x"
  // gives "def-x", "abc" gives "abc", "---" gives an empty string.
  const std::size_t start = product.find_first_not_of('-');
  if (start == std::string::npos) return std::string();
  const std::size_t dash = product.find('-', start);
  return dash == std::string::npos ? product.substr(start) : product.substr(dash + 1);
}

std::string revision_name(const revnum_t& revision) { return revision.as_string(revnum_t::fmt_full); }

std::string state_path(const revnum_t& revision) { return revision_name(revision) + "/state.z0"; }

std::string remote_file_path(const std::string& prefix, const sh_entry_t& entry) {
  return prefix + "/" + entry->name() + (entry->z0() ? ".z0" : "");
}

std::uint64_t patch_bound(const entry_t& entry) {
  if (entry.lzma()) return k_max_memory_body;
  // A non-LZMA body of size 100 is bounded by 40 + 24 * 101 + 100 = 2564 bytes; any bound is
  // capped at k_max_memory_body.
  return std::min(40 + 24 * (std::uint64_t(entry.size()) + 1) + entry.size(), k_max_memory_body);
}

}  // namespace server::repository::utils
