// One revision of a product: the directory named by its revision number (full form) inside
// the product directory, with the product's files and subdirectories at any depth, marker
// files at its top (".frozen", ".current", ".stable", ".delete-later", ".refused") and the
// state listing it was made from (".state-http" as the update network signed it, or
// ".state-kscp" in the inter-server form). Other top-level names beginning with '.' are not
// part of the revision.
//
// revision_t is a handle of a shared implementation. A revision read from disk is scanned into
// entries (reading and digesting every file) and checked against its kept state listing: a
// revision that differs from it is emptied and marked for late deletion, and its directory is
// removed when the last handle goes (unless it is also marked current or stable).
//
// Agents take the files of their platform: the top-level directories ("common", "win",
// "win-x86" ...) are platforms, a platform inherits the files of its parent ("win-x86" of
// "win", "win" of "common") that it does not replace, and each has a meta text listing its
// files for agents. Platforms, file lists, meta texts and the virus base list are built on
// first request and kept.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>

#include "runtime/time/timestamp.h"
#include "runtime/utils/sh_string.h"
#include "server/repository/entries/entry.h"
#include "server/repository/revision/revnum.h"
#include "server/repository/utils/filters.h"

namespace kestrel32 {
struct virus_base_info_t;
}  // namespace kestrel32

namespace server::repository {

class platform_t {
 public:
  platform_t() = default;
  platform_t(const platform_t&) = delete;
  platform_t& operator=(const platform_t&) = delete;
  virtual ~platform_t();

  virtual const std::string& name() const = 0;
  // The name begins with "win" in any letter case.
  virtual bool is_windows() const = 0;
  // "\n<index>\n", the "script.rexx" line (Windows platforms), then "size md5 name\n" per
  // file for agents; for the agent product also ":products-xml:" <products.xml> ":products-xml:".
  virtual runtime::sh_string_t meta() = 0;
  // A second text for the bases product: never built, always empty.
  virtual runtime::sh_string_t bases_meta() = 0;
  // Its own files, then the inherited ones. Complete once returned, and never changed again.
  virtual std::deque<sh_entry_t>& files() = 0;
  // Byte order of the names, a proper prefix first.
  virtual bool less(const platform_t& other) const = 0;
};

using sh_platform_t = std::shared_ptr<platform_t>;
// Sorted by name; a platform's index is its position.
using platform_list_t = std::deque<sh_platform_t>;
// The virus bases of a revision, by date, header value, format version and name.
using vdb_info_lst_t = std::list<std::shared_ptr<kestrel32::virus_base_info_t>>;

namespace utils {
// The platform of exactly this name in the list; empty when none.
sh_platform_t find_platform(const platform_list_t& platforms, const std::string& name);
}  // namespace utils

class revision_t {
 public:
  // One bit per marker file.
  enum rev_flags_t : int {
    frozen = 1,        // ".frozen": held back by the update delay until approved
    current = 2,       // ".current": the revision served; keeps it from late deletion
    stable = 4,        // ".stable": kept available; keeps it from late deletion
    delete_later = 8,  // ".delete-later": removed with the last handle
    refused = 16,      // ".refused"
  };

  // Opens, scans and checks the revision directory of `revnum` under the product directory
  // `base`. Never throws for an unreadable or invalid revision: the first is logged and left
  // empty with `location` the product directory, the second is emptied and marked for late
  // deletion. The lists are the product's (any may be empty): ".state-only" and ".state-ignore"
  // choose the files for agents, the ".sync-*" lists the files the check looks at.
  // `known` may give entries that belong to no revision yet (those of the listing a new revision
  // was made from): a file whose entry, made from its bytes, equals one of them in every field
  // is held by that entry, which takes the revision's location, instead of by a copy of it.
  revision_t(const revnum_t& revnum, const std::string& base, const std::string& product,
             const std::string& description, const runtime::sh_string_t& etc_dir, sh_regexp_list_t state_only,
             sh_regexp_list_t state_ignore, sh_regexp_list_t sync_always, sh_regexp_list_t sync_only,
             sh_regexp_list_t sync_ignore, const entry_set_t* known = nullptr);
  // The product's form: the meta flag and the product's clean-up flag are not read by the
  // revision.
  revision_t(bool meta, bool cleanup, const revnum_t& revnum, const std::string& base, const std::string& product,
             const std::string& description, const runtime::sh_string_t& etc_dir, sh_regexp_list_t state_only,
             sh_regexp_list_t state_ignore, sh_regexp_list_t sync_always, sh_regexp_list_t sync_only,
             sh_regexp_list_t sync_ignore, const entry_set_t* known = nullptr);
  // A revision of an on-demand product that is not read from disk: no entries.
  revision_t(const revnum_t& revnum, const std::string& base, const std::string& product,
             const std::string& description, const runtime::sh_string_t& etc_dir);

  revnum_t revnum() const;
  // The revision directory.
  const std::string& location() const;
  // The entries themselves, for the product's update code to change.
  entry_set_t& get_entries();
  // The first entry whose lower-case name is `name`; empty when none.
  sh_entry_t get_entry(const std::string& name) const;
  // Entries (files and directories), and the sum of their sizes modulo 2^32.
  unsigned total_files() const;
  unsigned total_size() const;
  int get_flags() const;
  // Read from its directory, which is still the one it was read from: not renamed or replaced,
  // no marker file or state listing made, removed or written since. Files changed in place
  // below the top are not seen. False for revisions made otherwise (clones, synthetic ones).
  bool unchanged_on_disk() const;
  // Found at its load in this process to hold what `listing` says: the signed state listing kept
  // in its directory was this very text, byte for byte, its signature held and it named this
  // revision, and the files were what it lists.
  bool checked_against(const std::string& listing) const;
  // The digest (listing_digest) of the packed body, as the update network served it, that
  // unpacked to the listing the revision was checked against: kept beside that listing by the
  // update that made the revision. Empty when not known.
  const std::string& packed_listing() const noexcept;
  bool is_frozen() const;
  // Creates the flag's marker file (when missing) and sets its bit. BUG_exception "unknown
  // revision flag: %d", io_error_exception "Unable to create file \"%s\" because of %s".
  void set_flag(int flag);
  // Removes ".frozen" (a failure is ignored); the flags read at load stay as they were.
  void approved();
  // Makes `path` (its parent must exist) a copy of the revision: files hard-linked, copied
  // where a link fails; marker files and state listings stay behind. With `reload` the new
  // revision scans its directory, else it takes copies of these entries. io_error_exception
  // "unable to clone revision because of %s" and the runtime's errors.
  std::shared_ptr<revision_t> clone(const revnum_t& revnum, const std::string& path, bool reload) const;
  // Renames the directory; the entries follow. io_error_exception "unable to rename directory
  // \"%s\" to \"%s\" because of %s".
  void move(const std::string& path);
  // Takes the place of what is at `path` in one step: the two exchange their names, so that
  // `path` names either the one or the other at every moment; the entries follow, and what was
  // at `path` is then at the revision's old location. Where the file system cannot exchange
  // names, the other is moved aside first and then to the old location.
  // io_error_exception "unable to exchange directory \"%s\" with \"%s\" because of %s".
  void exchange(const std::string& path);
  // The report lines under a log code.
  void show(unsigned log_code) const;
  // Loads every file's content into the content cache.
  void cache_all_files();
  // Adds the revision's files, bytes (of files held in the content cache only, when
  // `cached_only`) and memory to the counters.
  void cache_calc(unsigned& files, unsigned& bytes, unsigned& memory, bool cached_only) const;
  // Nothing to do: the revision holds no cached data of its own.
  void clear_cached_data(runtime::timestamp_t limit);

  platform_list_t& get_platforms();
  // The platform of exactly this name; null when none.
  platform_t* get_platform(const std::string& name);
  // The top-level "script.rexx" entry, found when the platforms were built.
  sh_entry_t script_entry() const;
  // The virus bases among the files (".vdb", ".vdb.lzma"). The first call reads their headers,
  // appends them to the list, sorts it and keeps a copy; later calls replace the list's
  // content by that copy.
  void get_vdb_info(vdb_info_lst_t& list);

  class impl_t;

 private:
  explicit revision_t(std::shared_ptr<impl_t> impl) noexcept : impl_(std::move(impl)) {}

  std::shared_ptr<impl_t> impl_;
};

using sh_revision_t = std::shared_ptr<revision_t>;

}  // namespace server::repository
