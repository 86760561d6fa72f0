/*
 * Loads shared libraries with dlopen and keeps released ones in a process-wide cache keyed by
 * path, so a later object that names the same path reuses the loaded handle instead of opening the
 * library again. Each dynamic_library_t holds a shared pointer to an impl that carries the path
 * and the handle. On a cache miss, init loads the library under one of five mutexes and then
 * stores it; on a hit it takes the stored impl. Releasing an object puts its module back into the
 * storage, and the library stays loaded while the storage holds it. The cache functions enable,
 * disable or flush the storage, and each removal destroys the dropped modules only after the
 * spinlock is released, because ~impl takes that same lock through shown_locked.
 */
#include "runtime/system/dynamic_library.h"

#include <dlfcn.h>

#include <cstdarg>
#include <set>
#include <vector>

#include "init/tunables_internal.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/init/tunables.h"
#include "runtime/logging/log.h"
#include "runtime/path/path.h"
#include "runtime/sync/guards.h"
#include "runtime/time/timestamp.h"
#include "runtime/text/format.h"
#include "runtime/text/lstr.h"
#include "system/dynalib_state.h"

namespace runtime {

namespace dynalib {
const char* const library_place = "bin";
}  // namespace dynalib

namespace {


using guard_t = syncers::xlock_guard<syncers::spinlock>;
using load_guard_t = syncers::xlock_guard<syncers::mutex>;

const char* const k_suffix = ".so";

// The module state shared by the cache and the objects.
struct state_t;
state_t& state();

void debug(const char* format, ...) KST_PRINTF(1, 2);
// Writes only when dynalib::DEBUG is set and the DynaLIB subsystem logs the ERROR class, so the
// formatting cost is skipped in every other case.
void debug(const char* format, ...) {
  if (!dynalib::DEBUG) return;
  const unsigned code = logging::is_logged(logging::SS_DynaLIB, logging::msgclass::ERROR);
  if (code == 0) return;
  va_list args;
  va_start(args, format);
  const std::string text = d_format_va(format, args);
  va_end(args);
  logging::log(0, code, "%s", text.c_str());
}

// Always passes all three strings to the log call, and formats that use fewer placeholders ignore
// the extra ones; unused arguments default to null.
void trace1(const char* format, const char* a, const char* b = nullptr, const char* c = nullptr) {
  if (const unsigned code = logging::is_logged(logging::SS_DynaLIB, logging::msgclass::TRACE1); code != 0)
    logging::log(0, code, format, a, b, c);
}

}  // namespace

// One loaded (or about to be loaded) library, shared between every dynamic_library_t that names
// its path and the cache storage.
class dynamic_library_t::impl {
 public:
  impl(std::string p, bool keep) : path(std::move(p)), last_use(timestamp_t::now()), created(last_use), keep_loaded(keep) {}
  ~impl();
  impl(const impl&) = delete;
  impl& operator=(const impl&) = delete;

  void load();

  // Const, because it is the key by_path orders the storage by; changing it inside the set would
  // break the ordering.
  const std::string path;
  void* handle = nullptr;
  // Refreshed under the cache lock when the module is found or stored, and compared by
  // flush_if_need against the time-to-live limit.
  timestamp_t last_use;
  const timestamp_t created;
  // When true, the destructor logs but skips dlclose, so the library stays mapped for the rest of
  // the process.
  const bool keep_loaded;
};

namespace {

// The transparent tag lets storage->find take a plain path string, so a lookup needs no temporary
// impl.
struct by_path {
  using is_transparent = void;
  bool operator()(const std::shared_ptr<dynamic_library_t::impl>& a,
                  const std::shared_ptr<dynamic_library_t::impl>& b) const {
    return a->path < b->path;
  }
  bool operator()(const std::shared_ptr<dynamic_library_t::impl>& a, const std::string& b) const { return a->path < b; }
  bool operator()(const std::string& a, const std::shared_ptr<dynamic_library_t::impl>& b) const { return a < b->path; }
};

// Held through a shared_ptr in state_t so that drop_storage can swap the whole set out under the
// lock and destroy it afterwards.
struct storage_t : std::set<std::shared_ptr<dynamic_library_t::impl>, by_path> {
  storage_t() = default;
  storage_t(const storage_t&) = delete;
  ~storage_t() { debug("Debug: Storage destroying @%p", static_cast<void*>(this)); }
};

struct state_t {
  syncers::spinlock lock;              // the cache handle, the storage and the library directory
  std::shared_ptr<storage_t> storage;  // empty: the cache is disabled
  std::string libdir;
  syncers::mutex loads[5];             // serialise loads of names with the same hash modulo 5
};

// A function-local static, constructed on first call; construct_state calls this at load time so
// the locks exist before any library is loaded.
state_t& state() {
  static state_t s;
  return s;
}

// The path as debug lines show it: without the library directory it begins with.
// Called with the cache lock held.
std::string shown(const std::string& path) {
  const std::string& dir = state().libdir;
  if (!dir.empty() && path.compare(0, dir.size(), dir) == 0) return path.substr(dir.size());
  return path;
}

// Takes the cache lock itself because libdir may change concurrently; use shown directly when the
// lock is already held, as entry_line and store do.
std::string shown_locked(const std::string& path) {
  guard_t g(state().lock);
  return shown(path);
}

// Uses shown without locking, so callers must already hold the cache lock. A use count of 1 means
// the storage is the only holder.
void entry_line(const char* word, const std::shared_ptr<dynamic_library_t::impl>& m) {
  debug("Debug: %s library (use=%u this=%p handle=%p last=%s) \"%s\"", word, static_cast<unsigned>(m.use_count()),
        static_cast<void*>(m.get()), m->handle, std::string(m->last_use).c_str(), shown(m->path).c_str());
}

// Puts a released or freshly loaded module into the storage unless one of its path is there.
// Called with the cache lock held.
void store(const std::shared_ptr<dynamic_library_t::impl>& m) {
  state_t& s = state();
  if (!s.storage) {
    debug("Debug: Store not enabled, library \"%s\"", shown(m->path).c_str());
    return;
  }
  // On a duplicate path the existing entry stays and m is not inserted, yet the entry's last use
  // is refreshed either way.
  auto [at, inserted] = s.storage->insert(m);
  (*at)->last_use = timestamp_t::now();
  debug("Debug: %s impl (use=%u this=%p handle=%p last=%s) \"%s\"", inserted ? "Stored" : "Duplicate",
        static_cast<unsigned>(at->use_count()), static_cast<void*>(at->get()), (*at)->handle,
        std::string((*at)->last_use).c_str(), shown((*at)->path).c_str());
}

// For example, name "foo", directory "/opt/lib" and options 0 give "/opt/lib/foo.so" before
// standartize. A name with a dot, such as "foo.so.1", gets no suffix, and neither does any name
// when option bit 4 is set.
std::string compose_path(const char* name, const char* directory, unsigned options) {
  std::string path;
  if (directory != nullptr && directory[0] != '\0') {
    path = directory;
    path += '/';
  }
  const std::string n = name != nullptr ? name : "";
  path += n;
  if ((options & 4) == 0 && n.find('.') == std::string::npos) path += k_suffix;
  file::standartize(path);
  return path;
}

}  // namespace

// Runs when the last shared holder lets go, which the cache arranges to happen outside its lock;
// shown_locked would otherwise contend with the caller's own guard.
dynamic_library_t::impl::~impl() {
  if (handle == nullptr) {
    debug("Debug: Not loaded library impl (this=%p \"%s\")", static_cast<void*>(this), shown_locked(path).c_str());
    return;
  }
  const std::string p = shown_locked(path);
  if (dynalib::DEBUG) {
    debug("Debug: %s library impl (this=%p handle=%p \"%s\")", keep_loaded ? "Keep" : "Destroy",
          static_cast<void*>(this), handle, p.c_str());
  } else {
    trace1("%s library \"%s\"", keep_loaded ? "Kept forever" : "Unloading", p.c_str());
  }
  // On a failed dlclose it returns after tracing the error, so the final "Destroyed" line is
  // written only for a successful unload or a kept library.
  if (!keep_loaded && ::dlclose(handle) != 0) {
    const char* why = ::dlerror();
    trace1("Unable to unload library \"%s\" because of %s", p.c_str(), why != nullptr ? why : "unknown error");
    return;
  }
  debug("Debug: %s library (use=%u this=%p handle=%p last=%s) \"%s\"", keep_loaded ? "Kept" : "Destroyed", 0u,
        static_cast<void*>(this), handle, std::string(last_use).c_str(), p.c_str());
}

void dynamic_library_t::impl::load() {
  const std::string p = shown_locked(path);
  if (dynalib::DEBUG) {
    debug("Debug: Loading library impl (this=%p \"%s\")", static_cast<void*>(this), p.c_str());
  } else if (const unsigned code = logging::is_logged(logging::SS_DynaLIB, logging::msgclass::DEBUG3); code != 0) {
    logging::log(0, code, "Loading library \"%s\"", p.c_str());
  }
  ::dlerror();
  // The dlerror call just above clears any earlier error, so the dlerror after a null result
  // reports this dlopen. RTLD_NOW resolves every symbol here, so missing symbols fail the load
  // rather than a later call.
  handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  debug("Debug: Loaded library impl (this=%p handle=%p \"%s\")", static_cast<void*>(this), handle, p.c_str());
  if (handle != nullptr) return;
  const char* why = ::dlerror();
  const std::string text =
      "load library \"" + path + "\" failed because of " + (why != nullptr && why[0] != '\0' ? why : "unknown error");
  debug("Debug: Loaded library impl (this=%p \"%s\") throw \"%s\"", static_cast<void*>(this), p.c_str(), text.c_str());
  // Throws with handle still null; the owning dynamic_library_t keeps this unloaded impl, which
  // was never stored.
  exceptions_namespace::library_load_exception::raise("%s", text.c_str());
}

dynamic_library_t::dynamic_library_t() { debug("Debug: Create @%p library", static_cast<void*>(this)); }

dynamic_library_t::dynamic_library_t(const char* name, const char* directory, unsigned options) {
  debug("Debug: Create library (this=%p)", static_cast<void*>(this));
  init(name, directory, options);
}

dynamic_library_t::dynamic_library_t(const file_t& file, unsigned options) {
  debug("Debug: Create library (this=%p)", static_cast<void*>(this));
  // Forces option bit 4, so a file's name is used as given, with no suffix appended.
  init(file.get_name().c_str(), file.get_path().c_str(), options | 4);
}

dynamic_library_t::~dynamic_library_t() {
  release();
  debug("Debug: Destroy library (this=%p)", static_cast<void*>(this));
}

// With option bit 2 clear, a loaded module goes back into the storage under the lock before this
// object's reference is dropped, so it stays loaded for reuse. With the bit set, the reset may be
// the last reference and unloads it.
void dynamic_library_t::release() noexcept {
  if (impl_ && impl_->handle != nullptr) {
    debug("Debug: Free loaded library (this=%p \"%s\")", static_cast<void*>(this), shown_locked(impl_->path).c_str());
    if ((options_ & 2) == 0) {
      guard_t g(state().lock);
      store(impl_);
    }
  } else {
    debug("Debug: Reset not loaded library (this=%p)", static_cast<void*>(this));
  }
  impl_.reset();
}

void dynamic_library_t::init(const char* name, const char* directory, unsigned options) {
  debug("Debug: Init library (this=%p lib=\"%s\" path=\"%s\", opts=%03x, unload=%s)", static_cast<void*>(this),
        name != nullptr ? name : "not specified", directory != nullptr ? directory : "not specified", options,
        (options & 16) != 0 ? "no" : "yes");
  // Option bit 16 becomes keep_loaded. The fresh impl is built before the old one is released, so
  // a throw from compose_path leaves the current library untouched.
  auto fresh = std::make_shared<impl>(compose_path(name, directory, options), (options & 16) != 0);
  debug("Debug: Create impl (this=%p \"%s\")", static_cast<void*>(fresh.get()), shown_locked(fresh->path).c_str());
  // Releasing here stores the previous module (unless bit 2 was set) before impl_ is replaced.
  if (impl_) release();
  impl_ = fresh;
  options_ = options;

  state_t& s = state();
  bool found = false;
  {
    // The lookup and the switch to the stored impl happen under one lock, so a concurrent flush
    // cannot remove the entry in between.
    guard_t g(s.lock);
    if (s.storage) {
      const auto at = s.storage->find(fresh->path);
      if (at != s.storage->end()) {
        entry_line("Found", *at);
        (*at)->last_use = fresh->created;
        // fresh still holds the unused impl, so that impl is not destroyed here under the lock;
        // its destructor takes this same lock.
        impl_ = *at;
        found = true;
      } else {
        debug("Debug: Not found library \"%s\"", shown(fresh->path).c_str());
      }
    } else {
      debug("Debug: Locate not enabled, library \"%s\"", shown(fresh->path).c_str());
    }
  }
  // On a hit no dlopen happens at all; the stored module's handle is shared.
  if (found) {
    fresh.reset();  // the module object that was never loaded
  } else {
    const std::string key = name != nullptr ? name : "";
    // Loads are serialised per hash of the name as passed, not the composed path, so two different
    // names that share a residue still wait for each other. The lock is held during dlopen only,
    // not during the lookup above.
    const unsigned index = static_cast<unsigned>(lstr_t(key).calc_hash64() % 5);
    debug("Debug: Locking DSO index=%u \"%s\"", index, key.c_str());
    {
      load_guard_t g(s.loads[index]);
      // Two objects that miss the cache at the same time both load and both store; store keeps the
      // first entry, and the second impl lives only as long as its object.
      impl_->load();
    }
    // With bit 2 clear, the module is stored right after loading, so later objects find it even
    // while this one still holds it.
    if ((options & 2) == 0) {
      guard_t g(s.lock);
      store(impl_);
    }
  }
  // Unless option bit 1 is set, an exported "signature" symbol is called as a function taking
  // nothing and returning a string, and its text is traced.
  if ((options & 1) == 0) {
    if (void* sym = get_symbol("signature", true)) {
      const char* text = reinterpret_cast<const char* (*)()>(sym)();
      trace1("%s", text != nullptr ? text : "");
    }
  }
}

std::string dynamic_library_t::get_name() const { return impl_ ? impl_->path : std::string(); }

// dlsym may return null for a symbol whose value is null, so dlerror is cleared first and
// consulted afterwards; either way the caller gets nullptr and sees no difference.
void* dynamic_library_t::get_symbol(const char* name, bool report) const {
  if (!impl_ || impl_->handle == nullptr) return nullptr;
  ::dlerror();
  void* sym = ::dlsym(impl_->handle, name);
  if (sym != nullptr) return sym;
  const char* why = ::dlerror();
  if (report && why != nullptr && why[0] != '\0') {
    trace1("Unable to find symbol `%s' in library `%s' because of %s", name, impl_->path.c_str(), why);
  }
  return nullptr;
}

namespace dynalib {

// Only forces the static state into existence; see the header.
void construct_state() { state(); }

namespace cache {
namespace {

// Takes the storage out of the cache, which is then disabled. The storage is released after
// the lock, so that libraries unloaded on the way never run under the cache lock.
void drop_storage(bool disabling) {
  // Declared before the guard so it is destroyed after the guard unlocks; the impls it may free
  // then unload outside the lock.
  std::shared_ptr<storage_t> dropped;
  guard_t g(state().lock);
  if (!state().storage) {
    debug("Debug: %s", disabling ? "Already disabled" : "Flush (all now) not enabled");
    return;
  }
  if (disabling) {
    debug("Debug: %s", "Set mode to disabled");
  } else {
    debug("Debug: Flush (all now) started (%u here)", static_cast<unsigned>(state().storage->size()));
  }
  // After the swap the cache is disabled (null storage), and init and store then skip it until
  // set_enabled.
  dropped.swap(state().storage);
}

}  // namespace

void set_enabled() {
  state_t& s = state();
  guard_t g(s.lock);
  if (s.storage) {
    debug("Debug: %s", "Already enabled");
    return;
  }
  debug("Debug: %s", "Set mode to enabled");
  // A fresh empty storage, so enabling after a disable starts with no cached libraries.
  s.storage = std::make_shared<storage_t>();
  debug("Debug: Storage created @%p", static_cast<void*>(s.storage.get()));
}

void set_disabled() { drop_storage(true); }

void flush_all_now() { drop_storage(false); }

void flush_by_name(const runtime::lstr_t& name) {
  // Declared before the guard for the same reason as in drop_storage: dropped modules unload only
  // after the lock is released.
  std::vector<std::shared_ptr<dynamic_library_t::impl>> dropped;  // released after the lock
  guard_t g(state().lock);
  storage_t* storage = state().storage.get();
  if (storage == nullptr) {
    debug("Debug: Flush (by name '%.*s') not available", static_cast<int>(name.length), name.data);
    return;
  }
  debug("Debug: Flush (by name '%.*s') started (%u here)", static_cast<int>(name.length), name.data,
        static_cast<unsigned>(storage->size()));
  for (auto it = storage->begin(); it != storage->end();) {
    const std::string& path = (*it)->path;
    // Matches on the file name after the last slash or backslash, e.g. "/opt/lib/foo.so" is
    // compared as "foo.so", so the name must include any suffix.
    const std::size_t cut = path.find_last_of("/\\");
    const lstr_t file = cut == std::string::npos ? lstr_t(path) : lstr_t(path.data() + cut + 1,
                                                                         static_cast<uint32_t>(path.size() - cut - 1));
    if (file.ic_eq(name)) {
      entry_line("Drop", *it);
      dropped.push_back(*it);
      it = storage->erase(it);
    } else {
      entry_line("Keep", *it);
      ++it;
    }
  }
}

void flush_if_need() {
  std::vector<std::shared_ptr<dynamic_library_t::impl>> dropped;
  guard_t g(state().lock);
  storage_t* storage = state().storage.get();
  // Entries last used at or before this moment are candidates for dropping.
  const timestamp_t limit = timestamp_t::now() - tunables::dynalib_ttl;
  if (storage == nullptr) {
    debug("Debug: Flush (if older %s) not available", std::string(limit).c_str());
    return;
  }
  debug("Debug: Flush (if older %s) started (%u here)", std::string(limit).c_str(), static_cast<unsigned>(storage->size()));
  for (auto it = storage->begin(); it != storage->end();) {
    // A use count above 1 means some dynamic_library_t still shares the module, so it stays even
    // if it is old.
    if ((*it)->last_use > limit || it->use_count() > 1) {
      entry_line("Keep", *it);
      ++it;
    } else {
      entry_line("Drop", *it);
      dropped.push_back(*it);
      it = storage->erase(it);
    }
  }
}

void set_libdir(const std::string& dir) {
  guard_t g(state().lock);
  debug("Debug: Set libdir to \"%s\"", dir.c_str());
  // For example "C:\libs" becomes "C:/libs/", so shown strips the directory together with its
  // separator.
  std::string d = dir;
  for (char& c : d) {
    if (c == '\\') c = '/';
  }
  if (!d.empty() && d.back() != '/') d += '/';
  state().libdir = std::move(d);
}

}  // namespace cache
}  // namespace dynalib
}  // namespace runtime
