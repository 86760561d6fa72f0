/*
 * Builds the repository's in-memory content from its directory. reload() uses lock-protected flags
 * to refuse a second concurrent reload and to defer one during an update, and it always signals
 * reload_idle when done. load() then either rebuilds one product inside the current content or
 * builds a fresh metainfo_t and publishes it with set_content. load_directory() reads top-level
 * dot files as settings and subdirectories as products, logging rather than raising on failure,
 * and always leaves at least one server and a base path. A product that fails to construct is
 * logged and dropped without stopping the load.
 */
#include <algorithm>
#include <utility>

#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/sync/guards.h"
#include "runtime/time/time_texts.h"
#include "server/repository/module/globals.h"
#include "repository/repository_impl.h"
#include "utils/log_format.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;
using guard_t = runtime::syncers::xlock_guard<runtime::syncers::spinlock>;

// Gives "" only for exactly one, so zero products read "0 products".
const char* plural(std::size_t count) { return count == 1 ? "" : "s"; }

// Called right after the failing remove(), before any logging can change the error.
std::string last_error() {
  const runtime::error_saver_t saver;
  return get_last_error(saver);
}

// Logs a failure as "<before><text><after>", the error's text in place of the (last) %s; a
// null error is one of no known type.
void log_failure(const char* before, const std::string& text, const char* after, const std::exception* e) {
  exceptions::impl::log(0, SS_REPOSITORY, utils::format_around(before, text, after).c_str(), e);
}

std::string product_path(const std::string& location, const std::string& name) {
  return runtime::file_t(runtime::lstr_t(name), runtime::lstr_t(location)).full_path();
}

// The connection options each settings file sets.
using connopts_loader_t = void (*)(const runtime::file_t&, connopts_t&);
// load_setting() tries these entries in order after its four fixed names. Because select() in the
// backup code takes every dot-named top-level file, a file added here is backed up with no change
// there.
const struct {
  const char* name;
  connopts_loader_t load;
} k_connopts_files[] = {
    {".proto", utils::load_connopts_proto},         {".max-retry", utils::load_connopts_max_retry},
    {".cdn-mode", utils::load_connopts_cdn},        {".cert-mode", utils::load_connopts_cert_mode},
    {".ssh-mode", utils::load_connopts_ssh_mode},   {".ssh-pubkey", utils::load_connopts_ssh_pubkey},
    {".ssh-prikey", utils::load_connopts_ssh_prikey}, {".cert-file", utils::load_connopts_cert_file},
};

}  // namespace

void repository_t::impl_t::reload(bool force, const std::string& product, bool cleanup, bool lazy) {
  {
    // The flags, the maintenance flag and the event change only under the lock, which is released
    // before any logging.
    guard_t guard(lock);
    // A reload requested while another runs is dropped, not queued, even when force is set.
    if (reloading) {
      guard.release();
      utils::log_line(SS_REPOSITORY, msgclass::DEBUG1, "Repository reload is already in progress");
      return;
    }
    if (!force && updating) {
      // The product name is copied while the lock is held, because current may change once the
      // lock is released.
      const std::string name = current;
      // Without force, a reload during an update only leaves reload_pending set and loads nothing
      // now.
      reload_pending = true;
      guard.release();
      utils::log_line(SS_REPOSITORY, msgclass::TRACE, "Repository is updating product \"%s\", will reload later",
                      name.c_str());
      return;
    }
    // The mark and the event change together, so that deactivate() never sees one without
    // the other.
    reloading = true;
    maintenance_flag->store(false);
    reload_idle.reset();
  }
  // The destructor signals reload_idle however load() ends, including by exception. load()'s own
  // ended_t has cleared reloading first, so a waiter woken by the event sees reloading false.
  struct idle_t {
    runtime::syncers::event& idle;
    ~idle_t() { idle.signal(); }
  } signal_idle{reload_idle};
  load(product, cleanup, lazy);
}

void repository_t::impl_t::load(const std::string& product, bool cleanup, bool lazy) {
  // An empty product name means the whole repository.
  if (product.empty()) {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Load repository content");
  } else {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Load repository product \"%s\"", product.c_str());
  }
  const runtime::timestamp_t start = runtime::timestamp_t::now();
  // On every exit, including an exception, the load counter is raised and reloading is cleared
  // under the lock.
  struct ended_t {
    impl_t& self;
    ~ended_t() {
      load_count.fetch_add(1);
      const guard_t guard(self.lock);
      self.reloading = false;
    }
  } ended{*this};

  std::shared_ptr<metainfo_t> existing = get_content();
  // A single-product load only patches existing content. With no content yet, it falls through to
  // a full load of every product.
  if (!product.empty() && existing) {
    // The product is rebuilt within the existing object, which is then published again.
    existing->reload_product(product, existing->revs);
    set_content(std::move(existing));
    utils::log_line(SS_REPOSITORY, msgclass::TRACE1, "Load repository product \"%s\" time is %s", product.c_str(),
                    runtime::elapsed_time(start).c_str());
    return;
  }
  // The previous content is passed in so that each new product can be built with its previous
  // version found by name.
  auto next = std::make_shared<metainfo_t>(location, etc_dir, file_cache, interrupted);
  next->load_directory(cleanup, lazy, existing.get());
  existing.reset();
  set_content(std::move(next));
  utils::log_line(SS_REPOSITORY, msgclass::TRACE1, "Load repository content time is %s",
                  runtime::elapsed_time(start).c_str());
}

// url and version are filled from the ".url" and ".version" files. complete is set only when the
// whole listing was walked, so report() runs only for a full load, while the default server and
// the base path are set either way.
void metainfo_t::load_directory(bool cleanup, bool lazy, const metainfo_t* previous) {
  std::string url;
  std::string version;
  bool complete = false;
  try {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG1, "Loading from \"%s\"", location.c_str());
    ensure_meta_directory();
    const runtime::directory_t listing{runtime::lstr_t(location)};
    if (!listing.error.empty()) exceptions_namespace::read_io_error_exception::raise("%s", listing.error.c_str());
    for (const runtime::file_t* item : listing.files) {
      const std::string& name = item->get_name();
      // Empty names are dropped here, so load_setting() and load_product() can always read
      // name[0].
      if (name.empty()) {
        utils::log_line(SS_REPOSITORY, msgclass::WARNING, "Object \"%s\" skipped because of %s", name.c_str(),
                        "name is empty");
      } else if (item->is_file()) {
        load_setting(*item, url, version);
      } else if (item->is_dir()) {
        // In a lazy load, product directories are not read at all and only the settings are
        // loaded.
        if (!lazy) load_product(name, cleanup, previous);
      } else {
        utils::log_line(SS_REPOSITORY, msgclass::WARNING, "Object \"%s\" skipped because of %s", name.c_str(),
                        "unknown type");
      }
    }
    complete = true;
  } catch (const std::exception& e) {
    log_failure("Unable to load from \"", location, "\" because of %s", &e);
  } catch (...) {
    log_failure("Unable to load from \"", location, "\" because of %s", nullptr);
  }
  // A content cut short still names a server and a base path: the update code relies on both.
  if (servers.empty()) servers.push_back(default_update_server);
  build_base(url, version);
  if (complete) report();
}

// If a non-directory has the meta product's name, it is removed and a directory is created in its
// place. A failed removal is logged, and creation is still tried, with its failure logged as well.
// Nothing here raises.
void metainfo_t::ensure_meta_directory() const {
  const runtime::file_t dir{runtime::lstr_t(product::id::id_kstmeta), runtime::lstr_t(location)};
  const std::string& path = dir.full_path();
  const int id_length = static_cast<int>(product::id::id_kstmeta.size());
  const char* id = product::id::id_kstmeta.data();
  if (dir.exists()) {
    if (dir.is_dir()) return;
    utils::log_line(SS_REPOSITORY, msgclass::WARNING,
                    "Meta information product '%.*s' directory \"%s\" is not the directory", id_length, id,
                    path.c_str());
    if (dir.remove()) {
      utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "File \"%s\" removed", path.c_str());
    } else {
      const std::string reason = last_error();
      utils::log_line(SS_REPOSITORY, msgclass::ERROR, "Unable to remove file \"%s\" because of %s", path.c_str(),
                      reason.c_str());
    }
  }
  utils::log_line(SS_REPOSITORY, msgclass::WARNING, "Creating product '%.*s' directory \"%s\"", id_length, id,
                  path.c_str());
  try {
    runtime::directory_t::create(path.c_str(), false, false);
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Directory \"%s\" created", path.c_str());
  } catch (const std::exception& e) {
    log_failure("Unable to create directory \"", path, "\" because of %s", &e);
  }
}

// The four fixed names come first, then the connection option table. Any other dot file is logged
// at debug level, and any other file as a warning.
void metainfo_t::load_setting(const runtime::file_t& file, std::string& url, std::string& version) {
  const std::string& name = file.get_name();
  if (name == ".url") return utils::load_setting_file(file, "URL", url);
  if (name == ".version") return utils::load_setting_file(file, "version", version);
  if (name == ".servers") return utils::load_servers_file(file, servers);
  if (name == ".auth") return utils::load_auth_file(file, auth);
  for (const auto& setting : k_connopts_files) {
    if (name == setting.name) return setting.load(file, connopts);
  }
  if (name[0] == '.') {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Object \"%s\" skipped because of %s", name.c_str(),
                    "name starts with dot");
  } else {
    utils::log_line(SS_REPOSITORY, msgclass::WARNING, "Object \"%s\" skipped because of %s", name.c_str(),
                    "top level file");
  }
}

void metainfo_t::load_product(const std::string& name, bool cleanup, const metainfo_t* previous) {
  // Directories whose names start with a dot are never loaded as products.
  if (name[0] == '.') {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Object \"%s\" skipped because of %s", name.c_str(),
                    "name starts with dot");
    return;
  }
  // The previous product is looked up only when there is previous content. A null result means
  // construction raised and was logged.
  const sh_product_t product = make_product(name, cleanup, revs, previous != nullptr ? previous->find(name) : nullptr);
  if (!product) {
    utils::log_line(SS_REPOSITORY, msgclass::WARNING, "Erronous product \"%.*s\" was ignored",
                    static_cast<int>(name.size()), name.data());
    return;
  }
  // A product is kept if it is meta, deleted or on demand, or if it has any files in either of the
  // two counts. Any other product counts as empty and is left out.
  if (product->is_meta() || product->deleted() || product->is_on_demand() || product->total_files(false) != 0 ||
      product->total_files(true) != 0) {
    insert(product, false);
  } else {
    const std::string& description = product->description();
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Empty product \"%.*s\" was ignored",
                    static_cast<int>(description.size()), description.data());
  }
}

// Unlike load_product(), there is no emptiness test: any product that constructs is shown and
// inserted, with cleanup off.
void metainfo_t::reload_product(const std::string& name, const utils::product_revs_t& product_revs) {
  const sh_product_t product = make_product(name, false, product_revs, find(name));
  if (!product) {
    utils::log_line(SS_REPOSITORY, msgclass::WARNING, "Erroneous product \"%s\" was ignored", name.c_str());
    return;
  }
  product->show();
  insert(product, true);
}

// Every exception from the product constructor is caught and logged here, and the caller gets
// nullptr instead.
sh_product_t metainfo_t::make_product(const std::string& name, bool cleanup, const utils::product_revs_t& product_revs,
                                      const sh_product_t& previous) const {
  try {
    return std::make_shared<product_t>(name, product_path(location, name), etc_dir, file_cache, cleanup, interrupted,
                                       product_revs, previous.get());
  } catch (const std::exception& e) {
    log_failure("Unable to load product \"", name, "\" because of %s", &e);
  } catch (...) {
    log_failure("Unable to load product \"", name, "\" because of %s", nullptr);
  }
  return nullptr;
}

// Builds the update path from the URL, defaulting to "/update/", followed by the version,
// defaulting to "12.00", and a final '/'. Backslashes become '/'. For example, an empty URL with
// version "\\x\\" gives "/update/x/".
void metainfo_t::build_base(const std::string& url, const std::string& version) {
  std::string path;
  if (url.empty()) {
    path = "/update/";
  } else {
    path = url;
    std::replace(path.begin(), path.end(), '\\', '/');
    // Adds the separator only when the URL does not already end in one, so "a/b" and "a/b/" both
    // give "a/b/".
    if (path.back() != '/') path += '/';
  }
  if (version.empty()) {
    path += "12.00";
  } else {
    std::string part = version;
    std::replace(part.begin(), part.end(), '\\', '/');
    const std::size_t first = part.find_first_not_of('/');
    // Keeps the text between the first and last non-slash characters. For "//x//", first is 2 and
    // the last is 2, so one character, "x", is kept.
    if (first != std::string::npos) path += part.substr(first, part.find_last_not_of('/') - first + 1);
  }
  path += '/';
  base = runtime::sh_string_t(std::move(path));
}

// Logs the base path, each server, the user, and every loaded product through show().
void metainfo_t::report() const {
  utils::log_line(SS_REPOSITORY, msgclass::TRACE2, "Update URL is \"%s\" (%s update server%s known)", base->c_str(),
                  std::to_string(servers.size()).c_str(), plural(servers.size()));
  for (const std::string& server : servers) {
    utils::log_line(SS_REPOSITORY, msgclass::TRACE3, "  \"%s\"", server.c_str());
  }
  // The password text is never logged, only whether a non-empty one is set.
  if (auth.user && !auth.user->empty()) {
    utils::log_line(SS_REPOSITORY, msgclass::TRACE2, "Update user name \"%s\" (%s password)", auth.user->c_str(),
                    auth.password && !auth.password->empty() ? "with" : "without");
  } else {
    utils::log_line(SS_REPOSITORY, msgclass::TRACE2, "Update user name was not specified");
  }
  // Works on a snapshot, so the count and the listed products always agree.
  const std::vector<sh_product_t> loaded = snapshot();
  utils::log_line(SS_REPOSITORY, msgclass::TRACE2, "Total %s product%s loaded", std::to_string(loaded.size()).c_str(),
                  plural(loaded.size()));
  for (const sh_product_t& product : loaded) product->show();
}

}  // namespace server::repository
