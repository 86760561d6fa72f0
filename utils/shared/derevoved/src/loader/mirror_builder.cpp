/*
 * Keeps a local mirror of the update server's products in step with that server. Each product has
 * its own directory, and inside it each revision is a directory named by 17 digits. On
 * construction, impl_t indexes what the mirror already holds: it checks each listed file found on
 * disk against its revision's state.z0 listing and records the sound ones by content. update
 * fetches the product list once, then the current revision and its listing. It builds a new
 * revision in the fetcher's work directory from files already held, from bsdiff patches against
 * the old revision, or from whole downloads, and swaps the result in. An unchanged revision only
 * gets its missing files put back, and the verified product list is saved when impl_t is
 * destroyed.
 */
#include "loader/mirror_builder.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <map>
#include <optional>

#include "loader/converters.h"
#include "loader/directories.h"
#include "loader/products.h"
#include "loader/subsystems.h"
#include "mirror_fetcher.h"
#include "runtime/codecs/bsdiff.h"
#include "runtime/codecs/lzma.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_io.h"
#include "runtime/fs/file_ops.h"
#include "runtime/logging/levels.h"
#include "runtime/logging/log.h"
#include "runtime/text/format.h"
#include "server/repository/errors/result_codes.h"
#include "server/repository/sign/verify_sign.h"
#include "server/repository/state/state_listing.h"
#include "server/repository/update/remote_layout.h"

namespace loader {

namespace {

namespace repo = server::repository;
using runtime::logging::msgclass::ERROR;
using framework_error = exceptions::impl::exception::shell;

// Entries of the same content: packed flag, size, then MD5 text byte-wise.
struct content_cmp_t {
  // Unpacked entries sort before packed ones. Two entries compare equal only when packed flag,
  // size and digest all match, so a lookup in a content map finds a file with the same bytes held
  // under any name or in any revision.
  bool operator()(const repo::sh_entry_t& a, const repo::sh_entry_t& b) const noexcept {
    if (a->z0() != b->z0()) return !a->z0();
    if (a->size() != b->size()) return a->size() < b->size();
    return a->digest() < b->digest();
  }
};

// Entries of the same file: packed flag, then lower-case name byte-wise.
struct name_cmp_t {
  // Since the name is compared in lower case, entries differing only in case count as one, and an
  // entry of a diff listing finds the state entry of the same file.
  bool operator()(const repo::sh_entry_t& a, const repo::sh_entry_t& b) const noexcept {
    if (a->z0() != b->z0()) return !a->z0();
    return a->namelc() < b->namelc();
  }
};

using to_fetch_t = std::set<repo::sh_entry_t, name_cmp_t>;

// The sum of the sizes still to fetch.
void report_size(const repo::sh_update_cb_t& callback, const std::string& product, const to_fetch_t& to_fetch) {
  // Without a callback nothing is summed. Otherwise the sizes of all entries left to fetch are
  // reported as one number, for example 10 and 32 as 42.
  if (!callback) return;
  std::uint64_t total = 0;
  for (const repo::sh_entry_t& entry : to_fetch) total += entry->size();
  callback->product_size(product, total);
}

// A listing entry of size 0 with MD5 text "0" stands for a directory, which is created rather than
// fetched.
bool is_directory_entry(const repo::entry_t& entry) { return entry.size() == 0 && entry.md5() == "0"; }

// One component that stays where it is put: a product directory or a revision name.
bool is_plain_name(const std::string& name) {
  // Applied to the product directory and to the revision read from current, both of which become
  // path components under the mirror and the work directory; any name holding '/' is refused.
  return repo::is_confined_name(runtime::lstr_t(name)) && name.find('/') == std::string::npos;
}

bool is_revision_name(const std::string& name) {
  // Exactly 17 decimal digits; any other entry of a product directory is not indexed as a
  // revision.
  return name.size() == 17 && name.find_first_not_of("0123456789") == std::string::npos;
}

// Reads from offset 0 up to ~0u bytes, which takes the whole of any file shorter than that.
std::string read_whole(const std::string& path) { return runtime::file_t(runtime::lstr_t(path)).read(0, ~0u); }

void link_or_copy(const std::string& from, const std::string& to) {
  // The target gets the source's content through runtime::file::copy with fixed flags; used
  // wherever a file already held can stand in for a fetch.
  runtime::file::copy(from, to, false, true, true, false, false);
}

}  // namespace

// What the mirror held for one product when it was indexed: the revision named current, and, for
// each distinct content by content_cmp_t, the path of one file holding it, drawn from any revision
// that passed.
struct mirror_builder_t::mirrored_product_t {
  using content_map_t = std::map<repo::sh_entry_t, std::string, content_cmp_t>;

  std::string current_revision;
  content_map_t contents;
};

struct mirror_builder_t::impl_t {
  impl_t(server_t& host, std::string location);
  impl_t(const impl_t&) = delete;
  impl_t& operator=(const impl_t&) = delete;
  ~impl_t();

  int update(const std::string& product, const repo::sh_update_cb_t& callback);

  server_t* host;
  std::string location;
  // Built from this->location, so it must stay declared after location: by then the constructor
  // parameter has been moved from.
  fetcher_t fetcher;
  // Keyed by the product directory's name as found on disk; mirror_product looks it up by
  // product_directory's result.
  std::map<std::string, mirrored_product_t> products_index;
  // Empty until the product list is fetched, which then happens at most once per builder; the
  // destructor saves it only when products_verified is true.
  std::string products_text;
  bool products_verified = false;

 private:
  using content_map_t = mirrored_product_t::content_map_t;

  void index_mirror();
  bool index_revision(const runtime::file_t& revision, content_map_t& contents);
  std::optional<std::string> load_current(const std::string& product_dir);
  std::pair<std::string, std::uint32_t> local_digest(const repo::entry_t& entry, const std::string& path);

  int mirror_product(const std::string& product, const repo::sh_update_cb_t& callback);
  int patch_file(const repo::sh_update_cb_t& callback, const std::string& dir, const std::string& from,
                 const std::string& to, const repo::entry_t& entry);
  int repair_revision(const repo::sh_update_cb_t& callback, const std::string& product, const std::string& dir,
                      const std::string& revision, const content_map_t& contents);
  void move_into_place(const std::string& built, const std::string& product_dir, const std::string& dir);
};

mirror_builder_t::impl_t::impl_t(server_t& host, std::string location)
    : host(&host), location(std::move(location)), fetcher(host, this->location) {
  // Indexing runs before any update, so mirror_product can reuse held files and repair_revision
  // finds the files index_revision deleted missing.
  index_mirror();
}

mirror_builder_t::impl_t::~impl_t() {
  // A product list whose signature failed never replaces the one the mirror holds.
  if (products_text.empty() || !products_verified) return;
  try {
    const std::string products = join_path(location, "products");
    // What a killed run left of its own saving goes first: no other run writes here.
    runtime::file::remove_unfinished_writes(products);
    runtime::file_io_t::save(products.c_str(), runtime::lstr_t(products_text), runtime::file_io_t::SAVE_MAKE_PATH);
  } catch (const std::exception& e) {
    // A failed save is only logged, since an exception leaving a destructor would terminate the
    // program.
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to save products information: %s", &e);
  }
}

// Only directories whose names match a short name in product_table, ignoring case, are indexed. A
// product enters products_index only when at least one of its revisions passed, and the contents
// of all passed revisions go into one map.
void mirror_builder_t::impl_t::index_mirror() {
  const runtime::directory_t listing{runtime::lstr_t(location)};
  for (const runtime::file_t* dir : listing.files) {
    if (!dir->is_dir()) continue;
    bool known = false;
    for (const product_row_t& row : product_table) known = known || equal_ic(dir->get_name(), row.short_name);
    if (!known) continue;

    std::set<std::string> passed;
    content_map_t contents;
    const runtime::directory_t revisions(*dir);
    for (const runtime::file_t* revision : revisions.files)
      if (index_revision(*revision, contents)) passed.insert(revision->get_name());
    if (passed.empty()) continue;

    mirrored_product_t& product = products_index[dir->get_name()];
    product.current_revision = load_current(dir->full_path()).value_or(std::string());
    // Without a readable, signed current file, the lowest revision name that passed is taken; for
    // names of 17 digits that is the smallest number.
    if (product.current_revision.empty()) product.current_revision = *passed.begin();
    product.contents = std::move(contents);
  }
}

// A revision passes when its state.z0 unpacks and parses, whatever its files look like. A listed
// file with a wrong size or hash is deleted, so that a later repair_revision fetches it again.
// Files missing from disk are skipped without a message, and any exception makes the revision
// fail.
bool mirror_builder_t::impl_t::index_revision(const runtime::file_t& revision, content_map_t& contents) {
  if (!revision.is_dir() || !is_revision_name(revision.get_name())) return false;
  const runtime::file_t state{runtime::lstr_t("state.z0"), runtime::lstr_t(revision.full_path())};
  if (!state.is_file()) return false;
  try {
    std::string text = read_whole(state.full_path());
    runtime::lzma::decompress(text, repo::utils::k_max_listing_size);
    repo::revnum_t number;
    repo::entry_set_t entries;
    repo::utils::upn_state_2_entries(text, number, entries, fetcher.keys(), false);
    for (const repo::sh_entry_t& entry : entries) {
      const std::string name = remote_name(*entry);
      const runtime::file_t file{runtime::lstr_t(name), runtime::lstr_t(revision.full_path())};
      if (!file.is_file()) continue;
      const auto [md5, size] = local_digest(*entry, file.full_path());
      if (size != entry->size()) {
        if (const unsigned code = runtime::logging::is_logged(SS_UPN_MIRROR, ERROR))
          runtime::logging::log(code, "%s: invalid size (expected: %zu, on disk: %zu)", name.c_str(),
                                std::size_t{entry->size()}, std::size_t{size});
        runtime::file::remove(file.full_path(), true);
      } else if (md5 != entry->md5()) {
        if (const unsigned code = runtime::logging::is_logged(SS_UPN_MIRROR, ERROR))
          runtime::logging::log(code, "%s: invalid hash (expected: %s, on disk: %s)", name.c_str(),
                                entry->md5().c_str(), md5.c_str());
        runtime::file::remove(file.full_path(), true);
      } else {
        // emplace keeps the first path recorded for a content; later files with the same bytes are
        // not added.
        contents.emplace(entry, file.full_path());
      }
    }
    return true;
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to load revision information: %s", &e);
    return false;
  }
}

// Gives MD5 text and size as the listing states them. For a packed entry these are of the unpacked
// content, so a 1000-byte file that unpacks to 4096 bytes is compared by 4096. For any other entry
// they are of the file on disk.
std::pair<std::string, std::uint32_t> mirror_builder_t::impl_t::local_digest(const repo::entry_t& entry,
                                                                             const std::string& path) {
  if (entry.z0()) {
    std::string content = read_whole(path);
    runtime::lzma::decompress(content);
    return {md5_of(content), static_cast<std::uint32_t>(content.size())};
  }
  const runtime::file_t file{runtime::lstr_t(path)};
  const auto size = static_cast<std::uint32_t>(file.size());
  return {file.md5(), size};
}

// Returns nullopt when the file is missing or reading or signature checking fails; otherwise the
// first whitespace-separated word of the trimmed text.
std::optional<std::string> mirror_builder_t::impl_t::load_current(const std::string& product_dir) {
  const runtime::file_t current{runtime::lstr_t("current"), runtime::lstr_t(product_dir)};
  if (!current.exists()) return std::nullopt;
  try {
    std::string text = read_whole(current.full_path());
    repo::utils::verify_sign(text, fetcher.keys());
    runtime::lstr_t words(text);
    return words.trim().word(runtime::lstr_t(" \t\r\n\f\v"), false).to_string();
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to load current revision information: %s", &e);
    return std::nullopt;
  }
}

// product_begin and product_end bracket every outcome of mirror_product, early failures included,
// and product_end gets the same code that is returned.
int mirror_builder_t::impl_t::update(const std::string& product, const repo::sh_update_cb_t& callback) {
  if (callback) callback->product_begin(product, std::string());
  const int code = mirror_product(product, callback);
  if (callback) callback->product_end(product, std::string(), code);
  return code;
}

int mirror_builder_t::impl_t::mirror_product(const std::string& product, const repo::sh_update_cb_t& callback) {
  const std::string dir = product_directory(product);
  // The directory is the part of the product name after its first '-', and it must be one plain
  // component.
  if (!is_plain_name(dir)) {
    if (const unsigned code = runtime::logging::is_logged(SS_UPN_MIRROR, ERROR))
      runtime::logging::log(code, "Invalid product name \"%s\"", product.c_str());
    return repo::rc_invalid_product;
  }
  // Fetched only to fill products_text for the destructor; the names it yields are dropped.
  if (products_text.empty()) {
    std::set<std::string> scratch;
    if (const int code = fetcher.fetch_products(callback, scratch, products_text, products_verified)) return code;
  }
  const auto recorded = products_index.find(dir);
  // A product the mirror does not hold counts as one with no revision and no contents, so no file
  // can be reused and no diff is asked for.
  static const mirrored_product_t none;
  const mirrored_product_t& mirrored = recorded == products_index.end() ? none : recorded->second;
  const std::string& old_revision = mirrored.current_revision;

  std::string new_revision;
  if (const int code = fetcher.fetch_current(callback, dir, new_revision)) return code;
  if (!is_plain_name(new_revision)) {
    if (const unsigned code = runtime::logging::is_logged(SS_UPN_MIRROR, ERROR))
      runtime::logging::log(code, "Invalid current revision \"%s\" of %s", new_revision.c_str(), product.c_str());
    return repo::rc_invalid_product;
  }
  // An unchanged revision is repaired in place in the mirror rather than rebuilt.
  if (new_revision == old_revision)
    return repair_revision(callback, product, dir, old_revision, mirrored.contents);

  repo::entry_set_t entries;
  if (const int code = fetcher.fetch_state(callback, dir, new_revision, entries)) return code;
  // fetch_current and fetch_state have already saved current and state.z0 under work_dir/dir, so
  // together with the files placed below, built becomes a whole product directory.
  const std::string built = join_path(fetcher.work_dir(), dir);
  const std::string built_revision = join_path(built, new_revision);
  to_fetch_t to_fetch;
  for (const repo::sh_entry_t& entry : entries) {
    const std::string target = join_path(built_revision, remote_name(*entry));
    if (is_directory_entry(*entry)) {
      runtime::file::create_path(target, 0755);
    } else if (const auto held = mirrored.contents.find(entry); held != mirrored.contents.end()) {
      link_or_copy(held->second, target);
    } else {
      to_fetch.insert(entry);
    }
  }
  // With an old revision, the diff listing turns downloads into patches: an act_patch entry
  // replaces the to_fetch entry with the same name key. The erase comes first because inserting a
  // key a set already holds leaves the old element in place. A failed diff fetch leaves every file
  // to be fetched whole.
  if (!old_revision.empty()) {
    repo::entry_set_t differences;
    if (fetcher.fetch_diff_state(callback, dir, old_revision, new_revision, differences) == 0) {
      for (const repo::sh_entry_t& difference : differences) {
        if (difference->action() != repo::entry_t::act_patch) continue;
        if (const auto member = to_fetch.find(difference); member != to_fetch.end()) {
          to_fetch.erase(member);
          to_fetch.insert(difference);
        }
      }
    }
  }
  report_size(callback, product, to_fetch);
  // A patch that fails for any reason falls back to a whole download. Only a failed download ends
  // the update with its code, before the mirror's product directory is touched.
  for (const repo::sh_entry_t& entry : to_fetch) {
    if (entry->action() == repo::entry_t::act_patch &&
        patch_file(callback, dir, old_revision, new_revision, *entry) == 0)
      continue;
    if (const int code = fetcher.fetch_file(callback, dir, new_revision, *entry)) return code;
  }
  move_into_place(built, join_path(location, dir), dir);
  return repo::rc_updated;
}

// Rebuilds one file of revision to from the same file of revision from in the mirror plus a bsdiff
// patch. Packed content (z0 or .lzma) is unpacked before patching and packed again after. Any
// nonzero return makes mirror_product download the file whole, so a missing old file or a bad
// patch costs only a download.
int mirror_builder_t::impl_t::patch_file(const repo::sh_update_cb_t& callback, const std::string& dir,
                                         const std::string& from, const std::string& to,
                                         const repo::entry_t& entry) {
  const std::string name = remote_name(entry);
  const runtime::file_t old_file{runtime::lstr_t(name), runtime::lstr_t(join_path(join_path(location, dir), from))};
  if (!old_file.is_file()) return repo::rc_error;
  const bool compressed = is_compressed(entry);
  std::string content;
  try {
    content = read_whole(old_file.full_path());
    if (compressed) runtime::lzma::decompress(content);
  } catch (const framework_error& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to load file contents: %s", &e);
    return repo::rc_error;
  }
  std::string patch;
  if (const int code = fetcher.fetch_patch(callback, dir, from, to, entry, patch)) return code;
  std::string patched, kept;
  try {
    runtime::bsdiff::apply_patch(runtime::lstr_t(content), runtime::lstr_t(patch), patched);
    kept = patched;
    if (compressed) runtime::lzma::compress(kept);
  } catch (const framework_error& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to patch file: %s", &e);
    return repo::rc_error;
  }
  // A packed entry is listed by its unpacked content, any other by the bytes kept.
  const std::string& listed = entry.z0() ? patched : kept;
  // Checked before saving, so patched bytes that do not match the listing never reach the built
  // revision.
  if (listed.size() != entry.size() || md5_of(listed) != entry.md5()) {
    if (const unsigned code = runtime::logging::is_logged(SS_UPN_MIRROR, ERROR))
      runtime::logging::log(code, "Patched file %s does not match its listing", name.c_str());
    return repo::rc_error;
  }
  try {
    // The same place fetch_file would write the file inside the built revision.
    const std::string target = join_path(join_path(join_path(fetcher.work_dir(), dir), to), name);
    runtime::file_io_t::save(target.c_str(), runtime::lstr_t(kept), runtime::file_io_t::SAVE_MAKE_PATH);
  } catch (const framework_error& e) {
    exceptions::impl::log(0, SS_UPN_MIRROR, "Unable to store patched file: %s", &e);
    return repo::rc_error;
  }
  return 0;
}

// Brings a held revision back in line with its listing, in place. Only entries whose target is
// missing from the mirror are handled, which includes files index_revision deleted. Returns
// rc_up_to_date when nothing was missing, rc_updated when something was placed, or the code of the
// first failed fetch; files placed before a failure stay.
int mirror_builder_t::impl_t::repair_revision(const repo::sh_update_cb_t& callback, const std::string& product,
                                              const std::string& dir, const std::string& revision,
                                              const content_map_t& contents) {
  repo::entry_set_t entries;
  if (const int code = fetcher.fetch_state(callback, dir, revision, entries)) return code;
  const std::string held_revision = join_path(join_path(location, dir), revision);
  bool placed = false;
  to_fetch_t to_fetch;
  for (const repo::sh_entry_t& entry : entries) {
    const std::string target = join_path(held_revision, remote_name(*entry));
    if (runtime::file_t(runtime::lstr_t(target)).exists()) continue;
    placed = true;
    if (is_directory_entry(*entry)) {
      runtime::file::create_path(target, 0755);
    } else if (const auto held = contents.find(entry); held != contents.end()) {
      // Another file of the revision has this content.
      link_or_copy(held->second, target);
    } else {
      to_fetch.insert(entry);
    }
  }
  if (to_fetch.empty()) return placed ? repo::rc_updated : repo::rc_up_to_date;
  report_size(callback, product, to_fetch);
  // Downloads land in the work directory first and are linked or copied into the mirror only after
  // fetch_file succeeds, so a download cut short leaves no partial file there.
  const std::string fetched_revision = join_path(join_path(fetcher.work_dir(), dir), revision);
  for (const repo::sh_entry_t& entry : to_fetch) {
    if (const int code = fetcher.fetch_file(callback, dir, revision, *entry)) return code;
    const std::string name = remote_name(*entry);
    link_or_copy(join_path(fetched_revision, name), join_path(held_revision, name));
  }
  return repo::rc_updated;
}

// The built product directory takes the place of the mirror's in one exchange, so that the
// mirror holds the old product or the new one, complete, at every moment; the old one is
// removed afterwards.
void mirror_builder_t::impl_t::move_into_place(const std::string& built, const std::string& product_dir,
                                               const std::string& dir) {
  // A product new to the mirror needs no exchange.
  if (!runtime::file_t(runtime::lstr_t(product_dir)).exists()) {
    runtime::file::rename(built, product_dir);
    return;
  }
  // RENAME_EXCHANGE swaps the two paths. On success built holds the old product, which is then
  // deleted.
  if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, product_dir.c_str(), RENAME_EXCHANGE) == 0) {
    runtime::file::remove(built, true);
    return;
  }
  // Only EINVAL and ENOSYS, which mean the exchange is not supported, lead to the fallback; any
  // other failure raises io_error_exception with nothing moved.
  if (errno != EINVAL && errno != ENOSYS) {
    const runtime::error_saver_t error;
    exceptions_namespace::io_error_exception::raise("unable to rename \"%s\" to \"%s\" because of %s", built.c_str(),
                                                    product_dir.c_str(), get_last_error(error).c_str());
  }
  // A file system that cannot exchange: the old directory steps aside and comes back when
  // the new one cannot take its place.
  const std::string removed = join_path(fetcher.work_dir(), ".remove-" + dir);
  // The old directory is set aside inside the work directory, which the work_dir_t destructor
  // hands to discard_work_directory.
  runtime::file::rename(product_dir, removed);
  try {
    runtime::file::rename(built, product_dir);
  } catch (...) {
    runtime::file::rename(removed, product_dir);
    throw;
  }
}

// Construction indexes the mirror and prepares the work directory; the bool argument is not used.
mirror_builder_t::mirror_builder_t(server_t& host, const std::string& location, bool)
    : impl_(std::make_unique<impl_t>(host, location)) {}

mirror_builder_t::~mirror_builder_t() = default;

// Keeps the fetched text and its verification in impl_, so mirror_product does not fetch the list
// again and a verified list is saved when the builder is destroyed.
int mirror_builder_t::list(std::set<std::string>& products) {
  return impl_->fetcher.fetch_products(nullptr, products, impl_->products_text, impl_->products_verified);
}

int mirror_builder_t::update(const std::string& product, const repo::sh_update_cb_t& callback) {
  return impl_->update(product, callback);
}

std::string mirror_builder_t::product_directory(const std::string& product) {
  // For example, "abc-def-x" gives "def-x"; a name without '-' is its own directory.
  const std::size_t dash = product.find('-');
  return dash == std::string::npos ? product : product.substr(dash + 1);
}

std::string mirror_builder_t::remote_name(const repo::entry_t& entry) {
  // A packed entry is stored and served under its name with ".z0" appended.
  return entry.z0() ? entry.name() + ".z0" : entry.name();
}

bool mirror_builder_t::is_compressed(const repo::entry_t& entry) {
  // Also true for names ending ".lzma" in any case, so patch_file and fetch_patch unpack and
  // repack those though the listing does not mark them packed.
  return entry.z0() || runtime::lstr_t(entry.name()).ends_ic(runtime::lstr_t(".lzma"));
}

}  // namespace loader
