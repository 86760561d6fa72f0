/*
 * Models one repository file as an entry: a name relative to an optional root, a digest, a size,
 * and flags for ".z0" and ".lzma" names. An entry is built from a listing line, from a file on
 * disk or as a copy under another root. Every constructor checks the name and ends in
 * registered(), which adds a reference in the process-wide content cache; the destructor releases
 * it, so each live entry holds one reference. Unpacked twins of ".lzma" entries sit in a locked
 * map keyed by entry address, filled lazily by lzma_twin() and shared by copies. entry_set_t keeps
 * entries in a sorted vector ordered by lower-case name, then size, then digest.
 */
#include "server/repository/entries/entry.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "cache/file_digests.h"
#include "runtime/codecs/lzma.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_io.h"
#include "runtime/hash/digest.h"
#include "runtime/logging/log.h"
#include "server/repository/cache/content_cache.h"
#include "server/repository/cache/lzma_twin.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/module/globals.h"
#include "unicode/unicode.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;

const runtime::lstr_t k_z0_suffix(".z0");
const runtime::lstr_t k_lzma_suffix(".lzma");

// Removes a ".z0" suffix (any case); true when there was one.
bool strip_z0(std::string& name) {
  // Matches in any case, so "data.Z0" is also cut back to "data".
  if (!runtime::lstr_t(name).ends_ic(k_z0_suffix)) return false;
  name.resize(name.size() - k_z0_suffix.length);
  return true;
}

unsigned entries_trace_code() {
  // Gives a log code only while debug::ENTRIES is set and the repository logs at DEBUG3; 0 turns
  // the traces off.
  return debug::ENTRIES ? runtime::logging::is_logged(SS_REPOSITORY, msgclass::DEBUG3) : 0;
}

// The content cache every entry registers with. Entries may be dropped at the process's exit
// after the module's handle of it: this handle keeps it for as long as the process runs.
internals::repo_cache_t& content_cache() {
  // This copy is never deleted, so it outlives the module's own handle during exit.
  static const internals::sh_repo_cache_t* const kept = new internals::sh_repo_cache_t(repo_cache);
  return **kept;
}

// The unpacked twins of the entries that have one (".lzma" entries only), by entry. A twin is
// stored and loaded under the lock; the last one stored is kept. Kept for as long as the
// process runs, as the content cache is.
class twins_t {
 public:
  std::shared_ptr<lzma_twin_t> load(const entry_t* entry) {
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = twins_.find(entry);
    return found != twins_.end() ? found->second : nullptr;
  }
  void store(const entry_t* entry, std::shared_ptr<lzma_twin_t> twin) {
    std::shared_ptr<lzma_twin_t> replaced;  // goes after the lock is released
    const std::lock_guard<std::mutex> guard(lock_);
    std::shared_ptr<lzma_twin_t>& slot = twins_[entry];
    // The old twin moves into replaced, which was declared before the guard and so is destroyed
    // after the lock is let go.
    replaced = std::exchange(slot, std::move(twin));
  }
  void drop(const entry_t* entry) {
    std::shared_ptr<lzma_twin_t> dropped;
    const std::lock_guard<std::mutex> guard(lock_);
    const auto found = twins_.find(entry);
    if (found == twins_.end()) return;
    // As in store, the twin leaves the map under the lock but is destroyed once the guard is gone.
    dropped = std::move(found->second);
    twins_.erase(found);
  }

 private:
  std::mutex lock_;
  std::unordered_map<const entry_t*, std::shared_ptr<lzma_twin_t>> twins_;
};

twins_t& twins() {
  // Never deleted, like the content cache handle, so entries dropped at exit still find it.
  static twins_t* const kept = new twins_t;
  return *kept;
}

}  // namespace

bool is_confined_name(runtime::lstr_t name) noexcept {
  // Empty names and names starting with '/' are refused.
  if (name.length == 0 || name.data[0] == '/') return false;
  if (name.contain('\\') || name.contain('\0')) return false;
  const auto first = static_cast<unsigned char>(name.data[0]);
  // Or-ing 0x20 folds ASCII capitals to lower case, so both "C:x" and "c:x" are refused as drive
  // paths.
  if (name.length >= 2 && name.data[1] == ':' && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z')) return false;
  while (name.length != 0) {
    // word() cuts the next component off name, so the loop ends once name is used up; "a/../b"
    // fails on its middle part.
    const runtime::lstr_t component = name.word('/', false);
    if (component.eq(runtime::path::lstr_dotdot)) return false;
  }
  return true;
}

entry_t::entry_t(const runtime::sh_string_t& root, std::string&& name, std::string&& md5, std::uint32_t size, bool z0,
                 action_t action)
    : root_(root), name_(std::move(name)), md5_(md5), size_(size), action_(action), z0_(z0) {
  // Any ".z0" suffix is taken off here, so name_ holds the unpacked name.
  normalise_listing_name();
  registered("from listing");
}

entry_t::entry_t(const runtime::sh_string_t& root, const std::string& name, const std::string& md5, std::uint32_t size,
                 bool z0, action_t action)
    : root_(root), name_(name), md5_(md5), size_(size), action_(action), z0_(z0) {
  normalise_listing_name();
  registered("from listing copy");
}

entry_t::entry_t(const runtime::sh_string_t& root, std::string name, std::string md5, std::uint32_t size, bool z0,
                 action_t action, std::string namelc, bool lzma, bool in_state)
    : root_(root), name_(std::move(name)), md5_(md5), size_(size), action_(action), z0_(z0),
      lzma_(lzma), in_state_(in_state) {
  // This constructor takes namelc and the lzma flag as given and checks only the name.
  if (!is_confined_name(name_)) {
    exceptions_namespace::repository_exception::raise("incorrect entry name \"%s\"", name_.c_str());
  }
  set_namelc(std::move(namelc));
  registered("with all fields");
}

entry_t::entry_t(const runtime::sh_string_t& root, const runtime::file_t& file, std::string&& name)
    : root_(root), name_(std::move(name)) {
  // An empty name falls back to the file's own name.
  if (name_.empty()) name_ = file.get_name();
  // The lzma check runs before the ".z0" strip, so "x.lzma.z0" is not flagged as lzma.
  lzma_ = runtime::lstr_t(name_).ends_ic(k_lzma_suffix);
  z0_ = strip_z0(name_);
  if (!is_confined_name(name_)) {
    exceptions_namespace::repository_exception::raise("incorrect entry name \"%s\"", name_.c_str());
  }
  set_namelc(unicode::lower_string(name_));
  if (file.exists()) {
    if (file.is_dir()) {
      // Directories get the digest text "0" and no size.
      md5_ = digest_text_t("0");
    } else if (z0_) {
      const char* path = file.full_path().c_str();
      const unsigned code = runtime::logging::is_logged(SS_REPOSITORY, msgclass::DEBUG3);
      if (code != 0) runtime::logging::log(code, "Decompressing \"%s\" content", path);
      std::string content;
      // Packed files are read whole and unpacked in memory, so the digest and size describe the
      // unpacked content.
      runtime::file_io_t::restore(path, content, false);
      runtime::lzma::decompress(content);
      if (code != 0) runtime::logging::log(code, "Decompressing \"%s\" content done", path);
      runtime::hash::md5_t digest;
      digest.feed(content);
      md5_ = digest_text_t(digest.finalize().hex_digest());
      size_ = static_cast<std::uint32_t>(content.size());
    } else {
      // A listed file comes with the identity its listing read: its digest record is found by
      // that, without asking for the file's status again.
      runtime::fs::stat_t status;
      const std::optional<file_digests::identity_t> listed =
          file.get_stat(status) ? file_digests::identity_t::of(status) : std::nullopt;
      // Without a status, the digest is looked up by path alone.
      md5_ = digest_text_t(listed ? file_digests::md5_of(file.full_path(), *listed)
                                  : file_digests::md5_of(file.full_path()));
      size_ = static_cast<std::uint32_t>(file.size());
    }
  }
  registered("from disk");
}

entry_t::entry_t(const entry_t& other, const runtime::sh_string_t& root)
    : root_(root),
      name_(other.name_), namelc_(other.namelc_ ? std::make_unique<const std::string>(*other.namelc_) : nullptr),
      md5_(other.md5_), size_(other.size_), action_(other.action_), z0_(other.z0_), lzma_(other.lzma_),
      in_state_(other.in_state_) {
  if (lzma_) {
    // The copy shares the source's loaded twin, so the file is not unpacked again.
    if (std::shared_ptr<lzma_twin_t> twin = twins().load(&other)) twins().store(this, std::move(twin));
  }
  registered("copy");
}

entry_t::~entry_t() {
  if (const unsigned code = entries_trace_code()) {
    runtime::logging::log(code, "Entry %08lu %-32s '%s' dropped", static_cast<unsigned long>(size_),
                          md5_.str().c_str(), name_.c_str());
  }
  // Pairs with the add_ref in registered(), which every constructor calls.
  content_cache().release(*this);
  if (lzma_) twins().drop(this);
}

void entry_t::normalise_listing_name() {
  // The flag stays set if the caller passed it, even when the name had no suffix.
  z0_ = strip_z0(name_) || z0_;
  if (!is_confined_name(name_)) {
    exceptions_namespace::repository_exception::raise("incorrect entry name \"%s\"", name_.c_str());
  }
  set_namelc(unicode::lower_string(name_));
}

void entry_t::set_namelc(std::string&& lower) {
  // namelc_ stays null when lower-casing changes nothing, saving a second copy of the name.
  if (lower != name_) namelc_ = std::make_unique<const std::string>(std::move(lower));
}

runtime::lstr_t entry_t::basename() const noexcept {
  runtime::lstr_t whole(name_);
  return whole.r_word('/', false);
}

void entry_t::registered(const char* how) {
  if (const unsigned code = entries_trace_code()) {
    runtime::logging::log(code, "Entry %08lu %-32s '%s' %s", static_cast<unsigned long>(size_), md5_.str().c_str(),
                          name_.c_str(), how);
  }
  content_cache().add_ref(*this);
}

std::string entry_t::full_path() const {
  // Without a root, the name alone is the path.
  if (!root_) return name_;
  std::string path = *root_;
  path += '/';
  path += name_;
  return path;
}

network::sh_request_queue entry_t::get_file(unsigned offset) const {
  if (!root_) exceptions_namespace::BUG_exception::raise("file \"%s\" has empty location field", name_.c_str());
  // Served by the content cache from offset onwards; a null result means the cache had no such
  // file.
  network::sh_request_queue content = content_cache().get_file(*this, offset, name_, *root_);
  if (!content) {
    exceptions_namespace::repository_exception::raise("unable to find file \"%s\" in repository cache", name_.c_str());
  }
  return content;
}

std::shared_ptr<lzma_twin_t> entry_t::lzma_twin() {
  if (!lzma_) return nullptr;
  // A twin already stored for this entry is reused; otherwise it is loaded from twin_cache and
  // stored.
  if (std::shared_ptr<lzma_twin_t> twin = twins().load(this)) return twin;
  std::shared_ptr<lzma_twin_t> twin = twin_cache.get(root_ ? *root_ : std::string(), *this);
  // Only ".lzma" entries reach this point, so a missing twin is raised as a bug rather than
  // returned.
  if (!twin) exceptions_namespace::BUG_exception::raise("unable to load unlzma'ed file %s", name_.c_str());
  twins().store(this, twin);
  return twin;
}

std::uint32_t entry_t::obj_size() const noexcept {
  // Counts the twin only when one is already loaded; this call does not load it.
  const std::shared_ptr<lzma_twin_t> twin = lzma_ ? twins().load(this) : nullptr;
  return static_cast<std::uint32_t>(sizeof(entry_t) + (twin ? twin->obj_size() : 0) + (root_ ? root_->size() : 0) +
                                    name_.size() + md5_.size() + namelc().size());
}

void entry_t::store_meta_info(std::string& out, bool size_first) const {
  // With size first, a line reads "1024 <digest> dir/name\n"; otherwise the digest comes first.
  if (size_first) {
    out += std::to_string(size_);
    out += ' ';
    md5_.append_to(out);
  } else {
    md5_.append_to(out);
    out += ' ';
    out += std::to_string(size_);
  }
  out += ' ';
  out += name_;
  out += '\n';
}

bool sh_entry_cmp_t::operator()(const sh_entry_t& a, const sh_entry_t& b) const noexcept {
  // The same pointer is never less than itself, which skips the name comparison.
  if (a == b) return false;
  const int by_name = runtime::lstr_t(a->namelc()).cmp(runtime::lstr_t(b->namelc()));
  if (by_name != 0) return by_name < 0;
  if (a->size() != b->size()) return a->size() < b->size();
  // Entries with equal lower-case names and sizes are told apart by digest, so two versions of a
  // file can sit in one set.
  return compare(a->digest(), b->digest()) < 0;
}

bool sh_entry_name_cmp_t::operator()(const sh_entry_t& a, const sh_entry_t& b) const noexcept {
  // Orders by name alone, so entries that differ only in size or digest count as equal here.
  return runtime::lstr_t(a->namelc()).lt(runtime::lstr_t(b->namelc()));
}

entry_set_t::entry_set_t(std::vector<sh_entry_t>&& entries) : entries_(std::move(entries)) {
  const sh_entry_cmp_t less;
  // The sort is skipped for input that is already sorted; stable_sort keeps the input order among
  // equivalents, so the first one survives unique.
  if (!std::is_sorted(entries_.begin(), entries_.end(), less)) {
    std::stable_sort(entries_.begin(), entries_.end(), less);
  }
  // Of equivalent entries the first stays.
  const auto equivalent = [&less](const sh_entry_t& a, const sh_entry_t& b) { return !less(a, b) && !less(b, a); };
  // unique needs equivalent entries to sit next to each other, which the sort ensures.
  entries_.erase(std::unique(entries_.begin(), entries_.end(), equivalent), entries_.end());
  entries_.shrink_to_fit();
}

std::pair<entry_set_t::iterator, bool> entry_set_t::insert(sh_entry_t entry) {
  const sh_entry_cmp_t less;
  // Appending after the current last entry needs no search, which is the case for input that
  // arrives sorted.
  if (entries_.empty() || less(entries_.back(), entry)) {
    entries_.push_back(std::move(entry));
    return {std::prev(entries_.end()), true};
  }
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), entry, less);
  // An equivalent entry already present wins; the iterator points at it and false is returned.
  if (at != entries_.end() && !less(entry, *at)) return {at, false};
  return {entries_.insert(at, std::move(entry)), true};
}

entry_set_t::iterator entry_set_t::insert(const_iterator hint, sh_entry_t entry) {
  const sh_entry_cmp_t less;
  // Right before the hint: between its neighbours.
  if ((hint == entries_.begin() || less(*std::prev(hint), entry)) && (hint == entries_.end() || less(entry, *hint))) {
    return entries_.insert(hint, std::move(entry));
  }
  return insert(std::move(entry)).first;
}

entry_set_t::iterator entry_set_t::find(const sh_entry_t& entry) const {
  const sh_entry_cmp_t less;
  const auto at = std::lower_bound(entries_.begin(), entries_.end(), entry, less);
  // lower_bound finds the first entry not less than the key, and it counts as a match only if the
  // key is not less than it either.
  return at != entries_.end() && !less(entry, *at) ? at : entries_.end();
}

entry_set_t::size_type entry_set_t::erase(const sh_entry_t& entry) {
  const auto at = find(entry);
  if (at == entries_.end()) return 0;
  entries_.erase(at);
  // At most one entry can match, since the set holds no equivalents.
  return 1;
}

}  // namespace server::repository
