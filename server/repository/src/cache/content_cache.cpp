/*
 * Caches the file contents of repository entries, keyed by size and MD5 digest so that entries
 * with equal contents share one record. add_ref and release count the entries using a record.
 * get_file loads and verifies a content on first use, then hands out request queues that share it.
 * Each queue's completion callback gives back its part of the statistics and its in-flight count.
 * clear_cached_data drops loaded contents that have been idle past a limit, keep_cached_data marks
 * all records as used forever, and clear_all forgets everything. One recursive mutex guards
 * records and statistics, so callbacks such as the cache_enum function may reenter.
 */
#include "server/repository/cache/content_cache.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include "network/requests/request_queue.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_io.h"
#include "runtime/fs/file_ops.h"
#include "runtime/hash/digest.h"
#include "runtime/logging/log.h"
#include "runtime/text/number.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timers.h"
#include "cache/content_cache_impl.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/module/globals.h"

namespace server::repository::internals {

namespace repo_cache {

// rsize counts the bytes of loaded contents. vsize counts those bytes plus the bytes handed to
// requests. saved is how many percent vsize exceeds rsize: rsize 100 and vsize 250 give 150. It is
// 0 when rsize is 0 or vsize is not larger. The m-fields keep the highest values seen.
void stat_t::calculate_statistics() noexcept {
  mrsize = std::max(mrsize, rsize);
  mvsize = std::max(mvsize, vsize);
  saved = vsize > rsize && rsize != 0 ? static_cast<std::uint32_t>((vsize - rsize) * 100 / rsize) : 0;
  msaved = std::max(msaved, saved);
}

std::string stat_t::statistics() const {
  std::string out = "hits: " + std::to_string(hits) + ", calls: " + std::to_string(calls);
  out += ", vsize: " + runtime::kilobytes(vsize, true);
  out += ", rsize: " + runtime::kilobytes(rsize, true);
  out += ", mvsize: " + runtime::kilobytes(mvsize, true);
  out += ", mrsize: " + runtime::kilobytes(mrsize, true);
  out += ", saved: " + std::to_string(saved) + "%";
  out += ", msaved: " + std::to_string(msaved) + "%";
  return out;
}

}  // namespace repo_cache

repo_cache_t::~repo_cache_t() = default;

// Each cache made here is owned by a shared_ptr, which req_t and make_queue need for
// shared_from_this.
std::shared_ptr<repo_cache_t> repo_cache_t::create() { return std::make_shared<content_cache_t>(); }

namespace {

using runtime::logging::SS_REPOCACHE;
using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;

// Both return the logging code to use, or 0 when the debug switch is off or that level is not
// logged. Callers test for 0 before building any trace text.
unsigned cache_trace_code() { return debug::CACHE ? runtime::logging::is_logged(SS_REPOCACHE, msgclass::TRACE) : 0; }

unsigned entries_trace_code() {
  return debug::ENTRIES ? runtime::logging::is_logged(SS_REPOSITORY, msgclass::DEBUG3) : 0;
}

// Statistics drop back to 0 at most: clear_all zeroes them while requests may still hold
// contents that leave them later.
void take_away(std::uint64_t& value, std::uint64_t amount) { value = value > amount ? value - amount : 0; }

std::string ticks_text(std::uint64_t ticks) {
  return std::string(runtime::timestamp_t::from_ticks(static_cast<std::int64_t>(ticks)));
}

std::string limit_text(runtime::timestamp_t limit) {
  // A limit equal to k_forever means clear_cached_data does not check the time at all.
  if (limit.ticks() == static_cast<std::int64_t>(repo_cache_t::k_forever)) return "ignoring TTL";
  return "used before " + limit.toReadableString(true);
}

// A loaded content; its end is traced when the cache traces are on.
std::shared_ptr<const std::string> make_content(std::string&& data, const std::string& path, const std::string& self) {
  auto* content = new std::string(std::move(data));
  // The trace switch is read here and again at destruction, so a content made while tracing logs
  // its end only if tracing is still on then.
  if (cache_trace_code() == 0) return std::shared_ptr<const std::string>(content);
  return std::shared_ptr<const std::string>(content, [path, self](const std::string* gone) {
    if (const unsigned code = cache_trace_code()) {
      runtime::logging::log(code, "%s: destroyed content \"%s\"", self.c_str(), path.c_str());
    }
    delete gone;
  });
}

}  // namespace

// Holds one loaded content while the record or any request buffer keeps it; its bytes count once
// in rsize and once in vsize. It is built in get_file under the cache lock, so it takes no lock
// itself.
content_cache_t::req_t::req_t(content_cache_t& cache, std::shared_ptr<const std::string> content)
    : owner(std::static_pointer_cast<content_cache_t>(cache.shared_from_this())), content(std::move(content)) {
  cache.stat_.rsize += this->content->size();
  cache.stat_.vsize += this->content->size();
  cache.stat_.calculate_statistics();
}

// The cache is held weakly, so a content outliving its cache changes nothing; otherwise its bytes
// leave both statistics under the lock.
content_cache_t::req_t::~req_t() {
  if (const std::shared_ptr<content_cache_t> cache = owner.lock()) {
    std::lock_guard<std::recursive_mutex> guard(cache->lock_);
    take_away(cache->stat_.rsize, content->size());
    take_away(cache->stat_.vsize, content->size());
    cache->stat_.calculate_statistics();
  }
}

// last_use values are kept in these ticks and compared with the ticks of the clearing limit.
std::uint64_t content_cache_t::now() noexcept { return runtime::timers::system(); }

// bits_ holds either the address of the entry that made the record, or, with k_copy in its lowest
// bit, the address of a heap copy of that entry's root and name, owned here.
content_cache_t::origin_t::~origin_t() {
  if ((bits_ & k_copy) != 0) delete copy();
}

runtime::sh_string_t content_cache_t::origin_t::root() const {
  if ((bits_ & k_copy) != 0) return copy()->root;
  return reinterpret_cast<const entry_t*>(bits_)->root();
}

const std::string& content_cache_t::origin_t::name() const noexcept {
  if ((bits_ & k_copy) != 0) return copy()->name;
  return reinterpret_cast<const entry_t*>(bits_)->name();
}

// Runs when an entry drops its reference while others remain. If the record still points at that
// entry, its root and name are copied, so later logging and enumeration never read the departing
// entry.
void content_cache_t::origin_t::leaving(const entry_t& entry) {
  if (bits_ != reinterpret_cast<std::uintptr_t>(&entry)) return;
  // An object on the heap is aligned beyond its lowest bit.
  bits_ = reinterpret_cast<std::uintptr_t>(new copy_t{entry.root(), entry.name()}) | k_copy;
}

// Sorted by size, then digest, so logs and enumerations come out in a fixed order.
std::vector<content_cache_t::records_t::iterator> content_cache_t::in_order() {
  std::vector<records_t::iterator> order;
  order.reserve(records_.size());
  for (auto it = records_.begin(); it != records_.end(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(), [](const records_t::iterator& a, const records_t::iterator& b) {
    return a->first.size != b->first.size ? a->first.size < b->first.size : a->first.md5 < b->first.md5;
  });
  return order;
}

content_cache_t::record_t* content_cache_t::find(const entry_t& entry) {
  // Lookups go by size and digest only; the id in the stored key tells apart successive records of
  // one content.
  const auto it = records_.find(key_view_t{entry.size(), &entry.digest()});
  return it != records_.end() ? &it->second : nullptr;
}

void content_cache_t::add_ref(const entry_t& entry) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const unsigned code = cache_trace_code();
  // A further reference only counts up and refreshes last_use, where std::max keeps a later or
  // forever value. A new record starts unloaded, with one reference and a fresh id.
  if (record_t* record = find(entry)) {
    record->usage.refs += 1;
    record->usage.last_use = std::max(record->usage.last_use, now());
    if (code != 0) {
      runtime::logging::log(code, "Increase refcounter sz=%s md5=%s nm=%s, now %s", std::to_string(entry.size()).c_str(),
                            entry.md5().c_str(), entry.namelc().c_str(), std::to_string(record->usage.refs).c_str());
    }
    return;
  }
  record_t record{usage_t{now(), 1, 0}, nullptr, origin_t(entry)};
  records_.emplace(key_t{entry.size(), ++next_id_, entry.digest()}, std::move(record));
  if (code != 0) {
    runtime::logging::log(code, "Increased first sz=%s md5=%s nm=%s", std::to_string(entry.size()).c_str(),
                          entry.md5().c_str(), entry.namelc().c_str());
  }
}

void content_cache_t::release(const entry_t& entry) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const auto it = records_.find(key_view_t{entry.size(), &entry.digest()});
  if (it == records_.end()) return;
  const unsigned code = cache_trace_code();
  usage_t& usage = it->second.usage;
  // The last reference erases the record and its loaded content, though requests in flight keep
  // their buffers until they finish. An entry without a record is ignored.
  if (usage.refs <= 1) {
    records_.erase(it);
    if (code != 0) {
      runtime::logging::log(code, "Released last sz=%s md5=%s nm=%s", std::to_string(entry.size()).c_str(),
                            entry.md5().c_str(), entry.namelc().c_str());
    }
    return;
  }
  usage.refs -= 1;
  it->second.origin.leaving(entry);
  if (code != 0) {
    runtime::logging::log(code, "Release refcounter sz=%s md5=%s nm=%s, now %s", std::to_string(entry.size()).c_str(),
                          entry.md5().c_str(), entry.namelc().c_str(), std::to_string(usage.refs).c_str());
  }
}

void content_cache_t::keep_cached_data() {
  if (const unsigned code = runtime::logging::is_logged(SS_REPOCACHE, msgclass::NOTICE)) {
    runtime::logging::log(code, "Keep all loaded files ignoring TTL");
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const unsigned code = entries_trace_code();
  // Every record, loaded or not, gets k_forever, the same value that as a limit means ignoring the
  // time. Later uses change last_use only through std::max.
  for (const records_t::iterator& it : in_order()) {
    record_t& record = it->second;
    record.usage.last_use = k_forever;
    if (code != 0) {
      const runtime::sh_string_t root = record.origin.root();
      runtime::logging::log(code, "Keep in memory forever \"%s/%s\"", root ? root->c_str() : "",
                            record.origin.name().c_str());
    }
  }
}

void content_cache_t::clear_cached_data(runtime::timestamp_t limit) {
  const std::string limit_description = limit_text(limit);
  const unsigned code = entries_trace_code();
  if (code != 0) runtime::logging::log(code, "Clearing cached files %s", limit_description.c_str());
  const bool ignore_time = limit.ticks() == static_cast<std::int64_t>(k_forever);
  const auto limit_ticks = static_cast<std::uint64_t>(limit.ticks());
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::string now_text = code != 0 ? ticks_text(now()) : std::string();
    for (const records_t::iterator& it : in_order()) {
      const key_t& key = it->first;
      record_t& record = it->second;
      usage_t& usage = record.usage;
      // A record stays when nothing is loaded, or when requests still use its content (cnt).
      // Unless the limit is k_forever, it also stays when used after the limit. With the k_forever
      // limit every idle loaded content goes.
      const bool keep = !record.loaded || usage.cnt != 0 || (!ignore_time && usage.last_use > limit_ticks);
      if (keep) {
        if (code != 0) {
          runtime::logging::log(code, "Entry %s:%s kept (%s bytes, refs %u, cnt %u, used %s, limit %s, now %s)",
                                key.md5.str().c_str(), std::to_string(key.size).c_str(),
                                record.loaded ? std::to_string(record.loaded->holder->content->size()).c_str() : "no",
                                usage.refs, usage.cnt, ticks_text(usage.last_use).c_str(),
                                std::string(limit).c_str(), now_text.c_str());
        }
        continue;
      }
      // Resetting loaded frees the content once no request buffer holds it. last_use goes to 0,
      // while the record and its references stay.
      const std::size_t length = record.loaded->holder->content->size();
      const std::uint64_t last_use = usage.last_use;
      record.loaded.reset();
      usage.last_use = 0;
      bytes += length;
      files += 1;
      if (code != 0) {
        runtime::logging::log(code, "Entry %s:%s dropped (%s bytes, refs %u, cnt 0, used %s, limit %s, now %s)",
                              key.md5.str().c_str(), std::to_string(key.size).c_str(), std::to_string(length).c_str(),
                              usage.refs, ticks_text(last_use).c_str(), std::string(limit).c_str(),
                              now_text.c_str());
      }
    }
  }
  if (files != 0) {
    if (const unsigned total = runtime::logging::is_logged(SS_REPOSITORY, msgclass::DEBUG3)) {
      runtime::logging::log(total, "Total %s byte%s in %s file%s dropped (%s)", std::to_string(bytes).c_str(),
                            bytes == 1 ? "" : "s", std::to_string(files).c_str(), files == 1 ? "" : "s",
                            limit_description.c_str());
    }
  } else if (code != 0) {
    runtime::logging::log(code, "No one entry has beed dropped");
  }
}

void content_cache_t::clear_all() {
  if (const unsigned code = entries_trace_code()) runtime::logging::log(code, "Clear all");
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Outstanding contents and requests still subtract their bytes later; take_away keeps the zeroed
  // statistics from wrapping.
  records_.clear();
  stat_ = repo_cache::stat_t();
}

bool content_cache_t::is_cached(const entry_t& entry) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  const record_t* record = find(entry);
  return record != nullptr && record->loaded != nullptr;
}

void content_cache_t::cache_enum(const cache_enum_func& func) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // The function may come back to the cache and change its records: each is looked up again.
  std::vector<key_t> keys;
  keys.reserve(records_.size());
  for (const records_t::iterator& it : in_order()) keys.push_back(it->first);
  for (const key_t& key : keys) {
    const auto it = records_.find(key_view_t{key.size, &key.md5});
    // A key that is gone, or whose content now sits in a newer record with another id, is skipped.
    if (it == records_.end() || it->first.id != key.id) continue;
    const record_t& record = it->second;
    func(key.md5.str(), key.size, record.loaded != nullptr, record.usage.refs, record.usage.last_use,
         record.origin.root(), runtime::sh_string_t(record.origin.name()));
  }
}

network::sh_request_queue content_cache_t::make_queue(const key_t& key, record_t& record, unsigned offset) {
  const std::shared_ptr<const std::string>& content = record.loaded->holder->content;
  // An offset at or past the end gives no queue. Offset 0 always gives one, even for an empty
  // content.
  if (offset != 0 && offset >= content->size()) return nullptr;
  // Only the bytes from the offset count: a 1000-byte content sent from offset 200 adds 800 to
  // vsize, and the callback takes back the same 800.
  const std::uint64_t bytes = content->size() - offset;
  stat_.vsize += bytes;
  stat_.calculate_statistics();
  // cnt counts requests in flight; while it is not 0, clear_cached_data keeps the content.
  record.usage.cnt += 1;
  // The buffer keeps the loaded content (and its place in the statistics) alive while the
  // request lives, also after the record dropped it.
  std::shared_ptr<const std::string> buffer(record.loaded->holder, content.get());
  // The request finds its record again by the content and the record's id: a record of the
  // same content made after this one went is not its own.
  auto done = [cache = std::weak_ptr<content_cache_t>(std::static_pointer_cast<content_cache_t>(shared_from_this())),
               bytes, size = key.size, md5 = key.md5, id = key.id](bool) {
    const std::shared_ptr<content_cache_t> owner = cache.lock();
    if (!owner) return;
    std::lock_guard<std::recursive_mutex> guard(owner->lock_);
    take_away(owner->stat_.vsize, bytes);
    owner->stat_.calculate_statistics();
    const auto it = owner->records_.find(key_view_t{size, &md5});
    if (it != owner->records_.end() && it->first.id == id) {
      it->second.usage.cnt -= 1;
      // A finished request counts as a use, so idle time runs from its end.
      it->second.usage.last_use = std::max(it->second.usage.last_use, now());
    }
  };
  using request = network::request_queue::request;
  return std::make_shared<network::request_queue>(offset == 0 ? request::create_sptr(std::move(buffer), std::move(done))
                                                              : request::create_sptr(std::move(buffer), offset,
                                                                                     std::move(done)));
}

network::sh_request_queue content_cache_t::get_file(const entry_t& entry, unsigned offset, const std::string& name,
                                                    const std::string& root) {
  const std::string path = root + "/" + name;
  // The file must still exist before any lookup, so a removed file throws even when its content is
  // cached.
  if (!runtime::file::exists(path.c_str())) {
    exceptions_namespace::io_error_exception::raise("file \"%s\" has been unexpectedly removed from repository",
                                                    path.c_str());
  }
  const unsigned code = cache_trace_code();
  std::string self;
  if (code != 0) runtime::add_number_to_string(this, self, false, false);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    stat_.calls += 1;
    const auto it = records_.find(key_view_t{entry.size(), &entry.digest()});
    // An entry that was never given add_ref has no record, so it gets no queue and nothing is
    // loaded. calls counts every request, and hits counts those whose record exists, loaded or
    // not.
    if (it == records_.end()) return nullptr;
    record_t* record = &it->second;
    record->usage.last_use = std::max(record->usage.last_use, now());
    stat_.hits += 1;
    if (record->loaded) {
      network::sh_request_queue answer = make_queue(it->first, *record, offset);
      if (answer && code != 0) {
        runtime::logging::log(code, "%s: old file sz=%s md5=%s nm=%s", self.c_str(), std::to_string(entry.size()).c_str(),
                              entry.md5().c_str(), entry.namelc().c_str());
      }
      if (answer) return answer;
    }
  }

  // Read and checked outside the lock: two callers may load one content at once, the first
  // back under the lock installs its copy.
  std::string data;
  runtime::file_io_t::restore(path.c_str(), data, false);
  if (data.size() < 32768 || data.size() > 131072) data.shrink_to_fit();
  // The content read must match the entry's size, and its hex digest must begin with the entry's
  // listed MD5; otherwise the call throws.
  if (data.size() != entry.size()) {
    exceptions_namespace::repository_exception::raise(
        "file \"%s\" has been modified in repository by someone, expected size: %s, actual size: %s", path.c_str(),
        std::to_string(entry.size()).c_str(), std::to_string(data.size()).c_str());
  }
  runtime::hash::md5_t digest;
  digest.feed(data);
  const std::string actual = digest.finalize().hex_digest();
  const std::string listed = entry.md5();
  if (actual.compare(0, listed.size(), listed) != 0) {
    exceptions_namespace::repository_exception::raise(
        "file \"%s\" has been modified in repository by someone, expected hash: %s, actual hash: %s", path.c_str(),
        entry.md5().c_str(), actual.c_str());
  }
  std::shared_ptr<const std::string> content = make_content(std::move(data), path, self);
  if (code != 0) runtime::logging::log(code, "%s: created content \"%s\"", self.c_str(), path.c_str());

  network::sh_request_queue answer;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const auto it = records_.find(key_view_t{entry.size(), &entry.digest()});
    // The record may have been released while the file was read, and then null is returned. If
    // another caller installed a copy meanwhile, that copy is served and this one is dropped.
    if (it != records_.end()) {
      record_t& record = it->second;
      if (!record.loaded) {
        record.loaded = std::make_unique<loaded_t>(loaded_t{std::make_shared<req_t>(*this, std::move(content))});
      }
      answer = make_queue(it->first, record, offset);
    }
  }
  if (code != 0) {
    runtime::logging::log(code, "%s: new file sz=%s md5=%s nm=%s%s", self.c_str(), std::to_string(entry.size()).c_str(),
                          entry.md5().c_str(), entry.namelc().c_str(), answer ? "" : " (not found)");
  }
  return answer;
}

// The statistics are copied whole under the lock, so the values agree with one another.
void content_cache_t::get_stat(repo_cache::stat_t& out) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  out = stat_;
}

}  // namespace server::repository::internals
