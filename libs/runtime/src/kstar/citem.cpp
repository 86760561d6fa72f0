/*
 * Keeps cached items whose bytes come from a file on disk. buf_t takes a file's size up front and
 * its bytes either at once or on first use. citem_t holds such a buffer, records its size in the
 * owning cache's statistics, and on flush writes itself back or deletes its file. if_citem_cache_t
 * carries the statistics and the spinlock that guards every change to them; its lookup and storage
 * methods here only raise a pure-virtual error, so a derived cache must supply them.
 */
#include "runtime/kstar/citem.h"

#include "kstar/trace.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_io.h"
#include "runtime/init/tunables.h"
#include "runtime/logging/log.h"
#include "runtime/sync/guards.h"
#include "runtime/text/format.h"
#include "runtime/text/number.h"
#include "runtime/time/time_texts.h"
#include "runtime/time/timestamp.h"

namespace runtime {

namespace if_cache {
// Byte threshold for type_file items: smaller files are read when the buffer is built, larger ones
// on first access; other item types ignore it.
unsigned long max_preloaded_item_size = 262144;
}  // namespace if_cache

namespace {

using exceptions_namespace::BUG_exception;
using exceptions_namespace::open_io_error_exception;
using spin_guard = syncers::xlock_guard<syncers::spinlock>;

// Traces go to "Cache" at ERROR whatever they say, while the switch is on.
#define CITEM_TRACE(...)                                                                                               \
  do {                                                                                                                 \
    if (::runtime::if_cache::DEBUG)                                                                                    \
      ::runtime::kstar::detail::trace(::runtime::logging::SS_CACHE, ::runtime::logging::msgclass::ERROR, __VA_ARGS__); \
  } while (0)

// Gives -1 for an empty pointer, so traces tell a missing buffer apart from one with no other
// owner.
int use_count(const std::shared_ptr<std::string>& data) { return data ? static_cast<int>(data.use_count()) : -1; }

void trace_buf(const char* what, const citem_t::buf_t& buf) {
  CITEM_TRACE("%p: buf_t::%s sz=%lu loaded=%u use=%d <%s>", static_cast<const void*>(&buf), what,
              static_cast<unsigned long>(buf.size), buf.loaded ? 1u : 0u, use_count(buf.data),
              buf.path ? buf.path->c_str() : "");
}

// Adds `added` and takes `taken` off one counter of the statistics, raising its peak.
void account(if_citem_cache_t& cache, std::uint64_t if_citem_cache_t::statistics_t::*counter,
             std::uint64_t if_citem_cache_t::statistics_t::*peak, std::uint64_t added, std::uint64_t taken) {
  const spin_guard hold(cache.lock);
  auto& value = cache.stat.*counter;
  // A first load of 1000 bytes passes added 1000 and taken 0; a reload to 1500 bytes passes 1500
  // and 1000, a net rise of 500.
  value = value + added - taken;
  // The peak only ever rises.
  if (value > cache.stat.*peak) cache.stat.*peak = value;
}

}  // namespace

errorinfo_t::~errorinfo_t() = default;

// ---- buffers ---------------------------------------------------------------------------------

citem_t::buf_t::buf_t() {
  CITEM_TRACE("%p: buf_t::ctor sz=%lu loaded=%u use=%d", static_cast<const void*>(this), 0ul, 0u, -1);
}

citem_t::buf_t::buf_t(sh_string_t&& file_path, type_t type) : path(std::move(file_path)) {
  from_file(type, "ctor string&&");
}

citem_t::buf_t::buf_t(const sh_string_t& file_path, type_t type) : path(file_path) { from_file(type, "ctor string&"); }

void citem_t::buf_t::from_file(type_t type, const char* what) {
  const file_t file{lstr_t(*path)};
  if (!file.exists())
    open_io_error_exception::raise("unable to open cache item \"%s\" because of file not exists", path->c_str());
  // The size is taken now so late_load can detect a change before reading.
  size = static_cast<std::uint32_t>(file.size());
  trace_buf(what, *this);
  // With the default threshold a 100000-byte script or file is read at once, while a 300000-byte
  // file stays unread until get, append or skip_bytes.
  if (type != type_file || size < if_cache::max_preloaded_item_size) late_load();
}

// The moved-from buffer keeps its size and loaded flag but loses its data and path.
citem_t::buf_t::buf_t(buf_t&& other) noexcept
    : data(std::move(other.data)), path(std::move(other.path)), size(other.size), loaded(other.loaded) {
  trace_buf("ctor buf_t&&", *this);
}

citem_t::buf_t::buf_t(const buf_t& other) : data(other.data), path(other.path), size(other.size), loaded(other.loaded) {
  trace_buf("ctor buf_t&", *this);
}

citem_t::buf_t& citem_t::buf_t::assign(buf_t&& other) noexcept {
  data = std::move(other.data);
  path = std::move(other.path);
  size = other.size;
  loaded = other.loaded;
  return *this;
}

citem_t::buf_t& citem_t::buf_t::assign(const buf_t& other) {
  data = other.data;
  path = other.path;
  size = other.size;
  loaded = other.loaded;
  return *this;
}

citem_t::buf_t::~buf_t() { trace_buf("dtor", *this); }

// A file that vanished, or whose size differs from the one recorded at construction, raises
// open_io_error_exception instead of loading; a loaded buffer returns at once.
void citem_t::buf_t::late_load() {
  if (loaded) return;
  trace_buf("late_load", *this);
  if (!path || path->empty()) BUG_exception::raise("invalid buf_t because of missed file path");
  const file_t file{lstr_t(*path)};
  if (!file.exists())
    open_io_error_exception::raise("unable to load cached item \"%s\" because of file was removed", path->c_str());
  if (file.size() != size)
    open_io_error_exception::raise("unable to load cached item \"%s\" because of file size has been changed",
                                   path->c_str());
  auto bytes = std::make_shared<std::string>();
  file_io_t::restore(path->c_str(), *bytes, false);
  data = std::move(bytes);
  loaded = true;
}

sh_string_t citem_t::buf_t::get() {
  late_load();
  trace_buf("get", *this);
  return sh_string_t(data);
}

// append and skip_bytes load first so they act on the file's bytes; neither changes size.
void citem_t::buf_t::append(const lstr_t& bytes) {
  late_load();
  data->append(bytes.data, bytes.length);
}

void citem_t::buf_t::skip_bytes(unsigned n) {
  late_load();
  // Skipping exactly all bytes is allowed and leaves an empty string.
  if (!data || n > data->size()) BUG_exception::raise("unable to skip more bytes that exist");
  data->erase(0, n);
}

// Keeps path, and marks the buffer loaded so late_load never reads the file over these bytes.
void citem_t::buf_t::set_data(const lstr_t& bytes) {
  data = std::make_shared<std::string>(bytes.data, bytes.length);
  loaded = true;
  size = bytes.length;
  trace_buf("set_data", *this);
}

// ---- items -----------------------------------------------------------------------------------

sh_citem_t citem_t::create(const std::string& path, long mtime, type_t type, if_citem_cache_t& cache) {
  // Builds through make_shared, passing a token_t as the constructor's first argument.
  return std::make_shared<citem_t>(token_t(), path, mtime, type, cache);
}

citem_t::citem_t(token_t, const std::string& file_path, long file_mtime, type_t kind, if_citem_cache_t& owner)
    : path(file_path), mtime(file_mtime), type(kind), cache(&owner) {
  CITEM_TRACE("%p: citem_t ctor data.use=%d code.use=%d", static_cast<const void*>(this), use_count(data.data),
              use_count(code.data));
}

citem_t::~citem_t() {
  CITEM_TRACE("%p: citem_t dtor data.use=%d code.use=%d", static_cast<const void*>(this), use_count(data.data),
              use_count(code.data));
  // Takes back from maximum and memory what the last load counted; items never loaded touch no
  // statistics.
  if (accounted == 0) return;
  const spin_guard hold(cache->lock);
  cache->stat.maximum -= accounted;
  cache->stat.memory -= accounted;
}

// Returns false with the exception text in error when the file is missing or unreadable; data and
// accounting then stay as they were, since both change only after the new buffer is built.
bool citem_t::load() {
  error.clear();
  try {
    buf_t loaded_buffer(path, type);
    data.assign(std::move(loaded_buffer));
    // A second load replaces what the first one counted.
    const std::uint32_t counted_before = accounted;
    accounted = data.size;
    account(*cache, &if_citem_cache_t::statistics_t::maximum, &if_citem_cache_t::statistics_t::maximum_peak, accounted,
            counted_before);
    account(*cache, &if_citem_cache_t::statistics_t::memory, &if_citem_cache_t::statistics_t::memory_peak, accounted,
            counted_before);
  } catch (const std::exception& e) {
    error = exceptions::impl::what(e);
  }
  return error.empty();
}

void citem_t::flush() noexcept {
  // The flag is cleared first and set again by failed, so a failed write leaves the item dirty for
  // a later flush; a clean item returns at once.
  if (!dirty.exchange(false)) return;
  const char* kind = type_name(type);
  // Count of shared owners of this item, used only in log lines.
  const int users = static_cast<int>(weak_from_this().use_count());
  const auto failed = [&](const std::string& reason) {
    dirty = true;
    if (const unsigned code = logging::is_logged(logging::SS_CACHE, logging::msgclass::ERROR))
      logging::log(code, "%s \"%s\" cannot be written to disk because of %s", kind, path->c_str(), reason.c_str());
  };
  try {
    const file_t file{lstr_t(*path)};
    // A pending removal takes the place of a write: the file is deleted, nothing is saved, and
    // remove is cleared only on success.
    if (remove) {
      if (!file.remove()) {
        const error_saver_t saved;
        failed(d_format("unable to remove file \"%s\":%d because of %s", path->c_str(), users,
                        get_last_error(saved).c_str()));
        return;
      }
      remove = false;
      if (const unsigned code = logging::is_logged(logging::SS_CACHE, logging::msgclass::DEBUG2))
        logging::log(code, "%s \"%s\":%d has been removed from disk", kind, path->c_str(), users);
      return;
    }
    // get reads the buffer from disk first if it was never loaded.
    const sh_string_t bytes = data.get();
    file_io_t::save(path->c_str(), lstr_t(*bytes), file_io_t::SAVE_MAKE_PATH);
    // mtime is read back from the written file, so it matches the disk rather than the time of the
    // call.
    mtime = file_t(lstr_t(*path)).mtime();
    if (const unsigned code = logging::is_logged(logging::SS_CACHE, logging::msgclass::DEBUG2))
      logging::log(code, "%s \"%s\":%d has been written to disk", kind, path->c_str(), users);
  } catch (const std::exception& e) {
    failed(exceptions::impl::what(e));
  } catch (...) {
    // Exceptions not derived from std::exception report the generic error text.
    failed(exceptions::EX_general_error);
  }
}

// Any value outside the four named types gives "Unknown".
const char* citem_t::type_name(type_t type) {
  switch (type) {
    case type_file: return "File";
    case type_script: return "Script";
    case type_web_session: return "Web-session";
    case type_object: return "Object";
  }
  return "Unknown";
}

// ---- caches ----------------------------------------------------------------------------------

if_citem_cache_t::if_citem_cache_t() : created(timestamp_t::now().unixtime()) {
  CITEM_TRACE("%p: if_citem_cache_t ctor", static_cast<const void*>(this));
}

if_citem_cache_t::~if_citem_cache_t() { CITEM_TRACE("%p: if_citem_cache_t dtor", static_cast<const void*>(this)); }

// start, stop, get, store_file, remove_file and enumerate only raise the pure-virtual error naming
// themselves here.
void if_citem_cache_t::start(asio::io_context&) {
  pure::virtual_call::exception("virtual void runtime::if_citem_cache_t::start(asio::io_context&)");
}

void if_citem_cache_t::stop() { pure::virtual_call::exception("virtual void runtime::if_citem_cache_t::stop()"); }

sh_citem_t if_citem_cache_t::get(const file_t&, citem_t::type_t) {
  pure::virtual_call::exception(
      "virtual runtime::sh_citem_t runtime::if_citem_cache_t::get(const runtime::file_t&, runtime::citem_t::type_t)");
}

void if_citem_cache_t::store_file(const std::string&, const lstr_t&) {
  pure::virtual_call::exception(
      "virtual void runtime::if_citem_cache_t::store_file(const string&, const runtime::lstr_t&)");
}

void if_citem_cache_t::remove_file(const std::string&) {
  pure::virtual_call::exception("virtual void runtime::if_citem_cache_t::remove_file(const string&)");
}

void if_citem_cache_t::enumerate(const std::function<void(const sh_citem_t&)>&, regexp_t*) {
  pure::virtual_call::exception(
      "virtual void runtime::if_citem_cache_t::enumerate(const std::function<void(const runtime::sh_citem_t&)>&, "
      "runtime::regexp_t*)");
}

void if_citem_cache_t::display() {
  // Copies the statistics under the spinlock and formats after releasing it, so logging never runs
  // with the lock held.
  statistics_t copy;
  {
    const spin_guard hold(lock);
    copy = stat;
  }
  const unsigned code = logging::is_logged(logging::SS_CACHE, logging::msgclass::NOTICE);
  if (code == 0) return;
  logging::log(code, "Usage: hint: %s, missed: %s, invalid: %s, errors: %s", number_to_string(copy.hint).c_str(),
               number_to_string(copy.missed).c_str(), number_to_string(copy.invalid).c_str(),
               number_to_string(copy.errors).c_str());
  // Saved 250 of 1000 requested gives 25; with nothing requested the percent is 0, avoiding a
  // division by zero.
  const std::uint64_t percent = copy.requested == 0 ? 0 : copy.saved * 100 / copy.requested;
  logging::log(code, "Memory: items: %s, maximum: %s, requested: %s, saved: %s (%s%%)",
               number_to_string(copy.items).c_str(), kilobytes(copy.maximum, true).c_str(),
               kilobytes(copy.requested, true).c_str(), kilobytes(copy.saved, true).c_str(),
               number_to_string(percent).c_str());
}

}  // namespace runtime
