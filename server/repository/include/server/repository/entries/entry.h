// One file or directory of a product revision, and ordered sets of them.
//
// An entry is named by its path relative to the revision directory ("/" between components,
// never a ".z0" suffix) and carries the MD5 digest text and size of its content; it is always
// owned through sh_entry_t. While it lives it is registered with the process-wide content
// cache under (size, md5), so that entries of the same content share one record there.
// A revision holds an entry per file: an entry keeps its digest in 16 bytes (digest_text_t), its
// lower-case name only where that differs from the name, and works out its base name when asked.
// Every entry registers with the one content cache (repo_cache), which stays for as long as
// the process runs; the unpacked twins of ".lzma" entries are kept beside the entries, by entry.
//
// Names come from the update network's listings: a name that is empty, absolute,
// drive-prefixed, or holds a ".." component, a backslash or a NUL is refused when the entry
// is made (repository_exception), since it becomes a path under a revision directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/text/lstr.h"
#include "runtime/utils/sh_string.h"
#include "server/repository/entries/digest_text.h"

namespace runtime {
class file_t;
}  // namespace runtime

namespace network {
class request_queue;
using sh_request_queue = std::shared_ptr<request_queue>;
}  // namespace network

namespace server::repository {

namespace internals {
class repo_cache_t;
}  // namespace internals

class lzma_twin_t;

// Whether a relative name stays inside the directory it is put under.
bool is_confined_name(runtime::lstr_t name) noexcept;

class entry_t {
 public:
  // The action of a differential state listing; act_none for every other entry.
  enum action_t : std::uint8_t { act_add = 0, act_delete = 1, act_patch = 2, act_none = 3 };

  // From a state listing line: a name ending in ".z0" (any case) loses the suffix and sets z0.
  entry_t(const runtime::sh_string_t& root, std::string&& name, std::string&& md5, std::uint32_t size, bool z0,
          action_t action);
  entry_t(const runtime::sh_string_t& root, const std::string& name, const std::string& md5, std::uint32_t size, bool z0,
          action_t action);
  // Every field given; name and namelc are stored as they are.
  entry_t(const runtime::sh_string_t& root, std::string name, std::string md5, std::uint32_t size, bool z0, action_t action,
          std::string namelc, bool lzma, bool in_state);
  // From disk: an empty name is the file's own name. A ".z0" file is read and decompressed for
  // its digest and size; a directory has the digest "0" and size 0; a missing file an empty
  // digest and size 0. Reading or decompressing errors propagate and nothing is registered.
  // A plain file whose bytes this process has digested already, and which has not changed
  // since, is not read again.
  entry_t(const runtime::sh_string_t& root, const runtime::file_t& file, std::string&& name);
  // A copy of another entry under another root.
  entry_t(const entry_t& other, const runtime::sh_string_t& root);
  entry_t(const entry_t&) = delete;
  entry_t& operator=(const entry_t&) = delete;
  ~entry_t();

  const std::string& namelc() const noexcept { return namelc_ ? *namelc_ : name_; }
  // The digest text (a copy); digest() is the text itself.
  std::string md5() const { return md5_.str(); }
  const digest_text_t& digest() const noexcept { return md5_; }
  const std::string& name() const noexcept { return name_; }
  // The part of the name after its last '/' (all of it without one).
  runtime::lstr_t basename() const noexcept;
  runtime::sh_string_t root() const { return root_; }
  // The entry's file moved with its revision directory.
  void set_root(const runtime::sh_string_t& root) { root_ = root; }
  std::uint32_t size() const noexcept { return size_; }
  action_t action() const noexcept { return action_; }
  // Stored as name + ".z0": LZMA-alone data on the update network.
  bool z0() const noexcept { return z0_; }
  // The name ends with ".lzma": the compressed form of a file, with an unpacked twin.
  bool lzma() const noexcept { return lzma_; }
  // A directory: size 0 and the digest text "0".
  bool is_dir() const noexcept { return size_ == 0 && md5_ == std::string_view("0"); }
  // Listed in the state listings the repository writes for agents.
  bool in_state() const noexcept { return in_state_; }
  // Only while the entry is being built into a revision, before it is shared.
  void set_in_state(bool value) noexcept { in_state_ = value; }

  // root + "/" + name; the name alone without a root.
  std::string full_path() const;
  // The content from `offset` on, served by the content cache. BUG_exception for an entry
  // without a location, repository_exception when the cache has nothing to send, and the
  // cache's errors for a file that is gone or changed.
  network::sh_request_queue get_file(unsigned offset) const;
  // The unpacked twin of an LZMA-flagged entry (the twin cache's, kept here once asked); empty
  // for any other entry. BUG_exception "unable to load unlzma'ed file %s" when the cache gives
  // none, and the cache's errors.
  std::shared_ptr<lzma_twin_t> lzma_twin();
  // An estimate of the memory the entry holds (its twin's too, once asked).
  std::uint32_t obj_size() const noexcept;
  // Appends "size md5 name\n" (size_first) or "md5 size name\n".
  void store_meta_info(std::string& out, bool size_first) const;

 private:
  void normalise_listing_name();
  // Keeps `lower` as the lower-case name where it is not the name itself.
  void set_namelc(std::string&& lower);
  void registered(const char* how);

  runtime::sh_string_t root_;
  std::string name_;
  // Empty where the name is its own lower-case form.
  std::unique_ptr<const std::string> namelc_;
  digest_text_t md5_;
  std::uint32_t size_ = 0;
  action_t action_ = act_none;
  bool z0_ = false;
  bool lzma_ = false;
  bool in_state_ = true;
};

using sh_entry_t = std::shared_ptr<entry_t>;

// Lower-case name byte by byte (a proper prefix first), then size, then digest text: entries
// equal in all three are one in a set.
struct sh_entry_cmp_t {
  bool operator()(const sh_entry_t& a, const sh_entry_t& b) const noexcept;
};

// Lower-case name only: matches entries by name across revisions.
struct sh_entry_name_cmp_t {
  bool operator()(const sh_entry_t& a, const sh_entry_t& b) const noexcept;
};

// Entries ordered by sh_entry_cmp_t, each equivalence class once, as a set is; held as a sorted
// array of handles. Entries added in their order go to the end at no cost; a set of entries in
// any order is best made at once (the constructors from a range or a vector).
class entry_set_t {
 public:
  using value_type = sh_entry_t;
  using key_type = sh_entry_t;
  using key_compare = sh_entry_cmp_t;
  using size_type = std::size_t;
  using const_iterator = std::vector<sh_entry_t>::const_iterator;
  using iterator = const_iterator;

  entry_set_t() = default;
  // From entries in any order: of entries that are equivalent, the first stays.
  explicit entry_set_t(std::vector<sh_entry_t>&& entries);
  template <class Iterator>
  entry_set_t(Iterator first, Iterator last) : entry_set_t(std::vector<sh_entry_t>(first, last)) {}
  entry_set_t(std::initializer_list<sh_entry_t> entries) : entry_set_t(std::vector<sh_entry_t>(entries)) {}

  const_iterator begin() const noexcept { return entries_.begin(); }
  const_iterator end() const noexcept { return entries_.end(); }
  const_iterator cbegin() const noexcept { return entries_.begin(); }
  const_iterator cend() const noexcept { return entries_.end(); }
  size_type size() const noexcept { return entries_.size(); }
  // The entry at this place in the order.
  const sh_entry_t& operator[](size_type at) const noexcept { return entries_[at]; }
  bool empty() const noexcept { return entries_.empty(); }
  void clear() noexcept { entries_.clear(); }

  // Adds the entry unless an equivalent one is there: its place and whether it went in.
  std::pair<iterator, bool> insert(sh_entry_t entry);
  // The same; `hint` is where the entry is thought to go (end() for a set built in order).
  iterator insert(const_iterator hint, sh_entry_t entry);
  iterator find(const sh_entry_t& entry) const;
  size_type count(const sh_entry_t& entry) const { return find(entry) != end() ? 1 : 0; }
  iterator erase(const_iterator at) { return entries_.erase(at); }
  size_type erase(const sh_entry_t& entry);

 private:
  std::vector<sh_entry_t> entries_;
};

// The entries of a product that has no actual revision.
extern const entry_set_t empty_entry_set;

}  // namespace server::repository
