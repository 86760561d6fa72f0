// Backups of the repository directory: one dated zip file per backup in a backup directory.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>

#include "runtime/codecs/zip.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/exceptions/callstack.h"
#include "runtime/fs/directory.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/logging/log.h"
#include "runtime/path/path.h"
#include "runtime/text/format.h"
#include "runtime/time/timestamp.h"
#include "server/repository/module/globals.h"
#include "server/repository/repository/repository.h"
#include "server/repository/utils/remove_path.h"
#include "utils/log_format.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;

// A backup's name: the 17 digits of the time it was made, then ".zip".
constexpr std::size_t k_stamp_digits = 17;

// Accepts only names of exactly 21 characters whose first 17 are digits and whose last four are
// ".zip". For example, "backup.zip" fails on length, and a 21-character name with a letter among
// its first 17 fails the digit loop. The temporary file that backup() writes has six more
// characters after ".zip", so it is never counted as a copy.
bool is_backup_name(const std::string& name) {
  // The length is checked first, so compare() at position 17 always reads inside the string.
  if (name.size() != k_stamp_digits + 4 || name.compare(k_stamp_digits, 4, ".zip") != 0) return false;
  for (std::size_t i = 0; i < k_stamp_digits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// Callers call this right after the failing call and keep the text in a local before they log or
// raise.
std::string system_error() {
  const runtime::error_saver_t saver;
  return get_last_error(saver);
}

// Product-level files that hold no settings: left out of a settings-only backup.
bool is_product_state_file(const std::string& name) {
  // Names are matched exactly. This is consulted only for backup_settings, which moves these four
  // dot files to the excluded list.
  return name == ".cache" || name == ".state-http" || name == ".state-diff" || name == ".state-kscp";
}

// Both lists hold full paths. Only included is packed, while excluded is just logged. select() may
// move one path from excluded to included.
struct selection_t {
  std::deque<std::string> included;
  std::deque<std::string> excluded;
};

// The revision directories, control files and settings files a backup takes.
void select(const std::string& location, const strings_t& products, repository_t::backup_area_t area,
            selection_t& out) {
  // A listing error raises read_io_error_exception, which backup() catches, logs and turns into a
  // false result.
  const runtime::directory_t top{runtime::lstr_t(location)};
  if (!top.error.empty()) exceptions_namespace::read_io_error_exception::raise("%s", top.error.c_str());
  for (const runtime::file_t* item : top.files) {
    const std::string& name = item->get_name();
    if (item->is_file()) {
      // Top-level regular files go into neither list unless their name starts with a dot, so they
      // are neither packed nor logged.
      if (name.front() == '.') out.included.push_back(item->full_path());
      continue;
    }
    // Entries that are neither files nor directories are skipped without a log line.
    if (!item->is_dir()) continue;
    // An empty product list takes every product directory. Otherwise an unlisted directory is
    // excluded as a whole and its contents are never listed.
    if (!products.empty() && std::find(products.begin(), products.end(), name) == products.end()) {
      out.excluded.push_back(item->full_path());
      continue;
    }
    const runtime::directory_t product{runtime::lstr_t(item->full_path())};
    if (!product.error.empty()) exceptions_namespace::read_io_error_exception::raise("%s", product.error.c_str());
    bool revision_taken = false;
    const runtime::file_t* last_revision = nullptr;
    for (const runtime::file_t* entry : product.files) {
      if (entry->is_file()) {
        // Files without a leading dot are always excluded. Dot files are taken unless the area is
        // backup_settings and the name is one of the four state files.
        const bool settings = entry->get_name().front() == '.' &&
                              !(area == repository_t::backup_settings && is_product_state_file(entry->get_name()));
        (settings ? out.included : out.excluded).push_back(entry->full_path());
      } else if (entry->is_dir()) {
        // Holds the last subdirectory in listing order, which is the fallback when no revision is
        // marked.
        last_revision = entry;
        // Only backup_all starts take at true, and only backup_current changes it afterwards. So
        // under backup_settings, or any other area, every revision directory is excluded.
        bool take = area == repository_t::backup_all;
        if (area == repository_t::backup_current) {
          // A revision counts as current when it holds a ".current" or a ".stable" file.
          take = runtime::file_t(runtime::lstr_t(".current"), runtime::lstr_t(entry->full_path())).exists() ||
                 runtime::file_t(runtime::lstr_t(".stable"), runtime::lstr_t(entry->full_path())).exists();
          revision_taken = revision_taken || take;
        }
        (take ? out.included : out.excluded).push_back(entry->full_path());
      }
    }
    // Every product keeps at least one revision: the last one listed when none is current or
    // stable.
    if (area == repository_t::backup_current && !revision_taken && last_revision != nullptr) {
      // In this case the last revision was pushed to excluded just above, so find() locates it.
      // For example, with unmarked revisions r1 and r2, both are first excluded, and then r2 is
      // moved to included.
      out.excluded.erase(std::find(out.excluded.begin(), out.excluded.end(), last_revision->full_path()));
      out.included.push_back(last_revision->full_path());
    }
  }
}

// Adds files to the archive under names relative to the repository location. prefix_ is the number
// of leading characters stripped from each path.
class packer_t {
 public:
  // prefix_ is the location's length plus one for the separator, unless the location already ends
  // in '/' or '\'. For example, "/repo" and "/repo/" both give 6, so "/repo/p/r/f" becomes
  // "p/r/f".
  packer_t(runtime::zip::file& zip, const std::string& location)
      : zip_(zip), prefix_(location.size() + (location.empty() || (location.back() != '/' && location.back() != '\\'))) {}

  void add_file(const std::string& path) {
    // Every path given here comes from a listing rooted at the location, so its first prefix_
    // characters are the location and its separator.
    std::string name = path.substr(prefix_);
    // Entry names always use '/', even for paths built with backslashes.
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Adding file \"%s\" to backup as \"%s\"", path.c_str(),
                    name.c_str());
    // A non-zero result raises zip_exception with the library's text for the code. That aborts the
    // whole backup, and the guard in backup() then removes the partial file.
    if (const int rc = zip_.add_file(path.c_str(), name.c_str(), nullptr, 9, 8); rc != 0) {
      exceptions_namespace::zip_exception::raise("unable to add file \"%s\" to backup because of %s", path.c_str(),
                                                 runtime::zip::file::error(rc).c_str());
    }
  }

  // Recurses through subdirectories. Only regular files produce entries, so empty directories
  // leave no trace in the archive and other entry types are skipped.
  void add_directory(const std::string& path) {
    const runtime::directory_t listing{runtime::lstr_t(path)};
    if (!listing.error.empty()) exceptions_namespace::read_io_error_exception::raise("%s", listing.error.c_str());
    for (const runtime::file_t* item : listing.files) {
      if (item->is_file()) {
        add_file(item->full_path());
      } else if (item->is_dir()) {
        utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Adding directory \"%s\" to backup",
                        item->full_path().c_str());
        add_directory(item->full_path());
      }
    }
  }

 private:
  runtime::zip::file& zip_;
  std::size_t prefix_;
};

// Removes the oldest backups until `keep` are left; the one just written is never removed.
bool clean_old_copies(const std::string& directory, unsigned keep, const std::string& written) {
  // A listing failure is logged as critical and gives false, but the new backup stays in place.
  const runtime::directory_t listing{runtime::lstr_t(directory)};
  if (!listing.error.empty()) {
    utils::log_line(SS_REPOSITORY, msgclass::CRIT, "Unable to clean old copies because of %s", listing.error.c_str());
    return false;
  }
  // Only regular files with backup names are counted, so the temporary file and any other files
  // are never removed.
  std::deque<const runtime::file_t*> copies;
  for (const runtime::file_t* item : listing.files) {
    if (item->is_file() && is_backup_name(item->get_name())) copies.push_back(item);
  }
  // backup() has just written a copy, so an empty list means the new file was not in the listing.
  if (copies.empty()) {
    utils::log_line(SS_REPOSITORY, msgclass::CRIT,
                    "Unable to clean old copies because of no one copy has been found");
    return false;
  }
  // The listing is in name order, which is the order of the times the copies were made.
  bool result = true;
  // The loop walks from the oldest copy and stops once remaining reaches keep. For example, with 5
  // copies, keep 2 and the newest just written, the first three are removed and remaining goes 5,
  // 4, 3, 2.
  std::size_t remaining = copies.size();
  for (const runtime::file_t* copy : copies) {
    if (remaining <= keep) break;
    // Skipping the written copy does not lower remaining, so that copy still counts toward keep.
    if (copy->get_name() == written) continue;
    // A copy whose removal fails is still counted as gone, so no later copy is removed in its
    // place, and the result becomes false.
    --remaining;
    if (!copy->remove()) {
      const std::string reason = system_error();
      utils::log_line(SS_REPOSITORY, msgclass::CRIT,
                      "Unable to clean old copies because of unable to remove file \"%s\" because of %s",
                      copy->full_path().c_str(), reason.c_str());
      result = false;
    }
  }
  return result;
}

}  // namespace

// Returns true only when the archive was renamed into place and, when keep is non-zero, old copies
// were cleaned without error. Any exception is logged as critical, and the function then returns
// false.
bool repository_t::backup(const std::string& directory, unsigned keep, const strings_t& products,
                          backup_area_t area) {
  try {
    // The bare name is also given to clean_old_copies, which matches it against entry names to
    // skip the new copy.
    const std::string name = static_cast<std::string>(runtime::timestamp_t::now()) + ".zip";
    const std::string path = runtime::file::get_absolute_path(directory + "/" + name);
    utils::log_line(SS_REPOSITORY, msgclass::TRACE, "Starting backup into file \"%.*s\"",
                    static_cast<int>(path.size()), path.data());
    // Creates any missing directories of the backup path with mode 0755. A non-zero result raises
    // io_error_exception, whose message names the requested directory.
    if (runtime::file::create_path_to_file(runtime::lstr_t(path), 0755) != 0) {
      const std::string reason = system_error();
      exceptions_namespace::io_error_exception::raise("unable to create path to backup file \"%s\" because of %s",
                                                      directory.c_str(), reason.c_str());
    }

    // Listings give paths in this form: the entry names are the rest of them.
    const std::string root = runtime::fs::path(runtime::lstr_t(location())).full_path().str();
    selection_t selection;
    // Any listing error raises here, before any file is created.
    select(root, products, area, selection);
    for (const std::string& excluded : selection.excluded) {
      utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Entry \"%.*s\" excluded from repository backup",
                      static_cast<int>(excluded.size()), excluded.data());
    }
    for (const std::string& included : selection.included) {
      utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Entry \"%.*s\" included into repository backup",
                      static_cast<int>(included.size()), included.data());
    }

    // Written under a name of its own and renamed once complete: a name of the dated form is
    // always a whole backup. The file stays private: the settings files hold credentials.
    std::string temp = path + ".XXXXXX";
    // mkostemp replaces the six X characters so the name is unique, and creates the file with
    // owner-only permissions. The descriptor is closed at once because the zip code reopens the
    // file by name.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      const std::string reason = system_error();
      exceptions_namespace::io_error_exception::raise("unable to create ZIP file \"%s\" (system error is \"%s\")",
                                                      path.c_str(), reason.c_str());
    }
    ::close(fd);
    // Until guard.armed is cleared, leaving this scope by any raise removes the temporary file.
    utils::scoped_remove_path_t guard(temp);
    {
      // The zip object lives only in this block, so the archive is closed and destroyed before the
      // rename.
      runtime::zip::file zip(temp.c_str(), runtime::zip::file::create);
      if (!zip.is_opened()) {
        const std::string reason = system_error();
        exceptions_namespace::io_error_exception::raise("unable to create ZIP file \"%s\" (system error is \"%s\")",
                                                        path.c_str(), reason.c_str());
      }
      packer_t packer(zip, root);
      for (const std::string& included : selection.included) {
        if (runtime::file_t(runtime::lstr_t(included)).is_dir()) {
          packer.add_directory(included);
        } else {
          packer.add_file(included);
        }
      }
      // Closing writes out the archive. A non-zero code raises, and the guard then removes the
      // temporary file.
      if (const int rc = zip.close(nullptr); rc != 0) {
        exceptions_namespace::zip_exception::raise("unable to create ZIP file \"%s\" because of %s", path.c_str(),
                                                   runtime::zip::file::error(rc).c_str());
      }
    }
    runtime::file::rename(temp, path);
    // The guard is disarmed only after rename() returns. If rename() raises, the temporary file is
    // still removed.
    guard.armed = false;

    // keep == 0 turns off cleanup, and the backup then succeeds as soon as the rename is done.
    return keep == 0 || clean_old_copies(directory, keep, name);
  } catch (const std::exception& e) {
    // The critical message is built only when is_logged gives a non-zero code for this subsystem.
    if (const unsigned code = runtime::logging::is_logged(SS_REPOSITORY, msgclass::CRIT)) {
      exceptions::pretty_print(nullptr, 0, 0, code, "Unable to backup repository because of %s",
                               exceptions::impl::what(e).c_str(), &e);
    }
  } catch (...) {
    if (const unsigned code = runtime::logging::is_logged(SS_REPOSITORY, msgclass::CRIT)) {
      // With no exception object to describe, the current call stack and the loaded modules are
      // printed instead.
      const exceptions::callstack_t::uptr stack = exceptions::callstack_t::create(0);
      exceptions::pretty_print(stack.get(), 0, 0, code, "Unable to backup repository because of %s",
                               exceptions::EX_general_error, nullptr);
      exceptions::print_loaded_modules(0, code);
    }
  }
  // Reached only after one of the handlers above has run.
  return false;
}

}  // namespace server::repository
