/*
 * Builds a product's state from its directory. The constructor checks the name, creates impl_t
 * with the product as owner and calls load. load lists the directory and reads the description,
 * flag files and regexp lists, taking each control file out of the listing, then scans the
 * remaining entries for revision directories and their marker files. choose_revisions walks those
 * records from newest to oldest. It picks the current, actual, pre-frozen and frozen directories
 * and the set of kept revision numbers, then opens the actual and current revisions, reusing a
 * previous product's copy when it would be read the same way and is unchanged on disk. Meta
 * products skip flags, lists and markers.
 */
#include <utility>

#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/directory.h"
#include "runtime/regex/regexp.h"
#include "product/product_impl.h"
#include "revision/revision_tree.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/module/globals.h"
#include "server/repository/utils/classification.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;

constexpr std::uint64_t k_directory_version_base = 10000000000000000ull;  // 100 x 10^14
// Name and number of the one revision given to an on-demand product whose directory holds no
// revisions.
const char* const k_synthetic_revision = "10020020501000000";

// Text of the most recent error, read through an error_saver_t; callers invoke it right after the
// failing file call, before any other call can replace that error.
std::string last_error() {
  const runtime::error_saver_t saver;
  return get_last_error(saver);
}

// A fresh list holding only lua_product_regexp, given to sync_always and state_ignore when their
// control files are absent.
sh_regexp_list_t default_list() { return std::make_shared<regexp_list_t>(regexp_list_t{lua_product_regexp}); }

// The same patterns with the same options, in the same order; no list is an empty one.
bool same_list(const sh_regexp_list_t& a, const sh_regexp_list_t& b) {
  // A null list counts as size 0, so a null list and an empty list compare equal, and the loop
  // below dereferences only when both sizes are non-zero.
  const std::size_t size = a ? a->size() : 0;
  if (size != (b ? b->size() : 0)) return false;
  for (std::size_t i = 0; i < size; ++i) {
    // Patterns are compared by position, so the same patterns in another order count as a
    // different list.
    const runtime::regexp_t& x = *(*a)[i];
    const runtime::regexp_t& y = *(*b)[i];
    if (x.pattern() != y.pattern() || x.options() != y.options()) return false;
  }
  return true;
}

// Maps a null shared string to a static empty one, so etc_dir values compare without null checks;
// null and "" compare equal.
const std::string& text_of(const runtime::sh_string_t& text) {
  static const std::string empty;
  return text ? *text : empty;
}

}  // namespace

// Only lua_product, lzma_twins and meta are derived here, all from the name; everything else keeps
// its default until load runs.
product_t::impl_t::impl_t(const std::string& name, const std::string& location, const runtime::sh_string_t& etc_dir,
                          const server::sh_file_cache_t& file_cache, const is_interrupted& interrupted,
                          product_t* owner)
    : location(runtime::lstr_t(location)), name(name), etc_dir(etc_dir), file_cache(file_cache),
      lua_product(utils::is_lua_product(name)), lzma_twins(name == product::id::id_kstbases),
      meta(runtime::lstr_t(name).eq(meta_product_id)), interrupted(interrupted), owner(owner) {}

// Takes over the loaded state and shares other's revision objects through their shared pointers.
// state_text, loaded_revisions and both locks are not listed, so the copy starts with no cached
// state text, no extra loaded revisions and fresh locks; owner points at the new product.
product_t::impl_t::impl_t(const impl_t& other, product_t* owner)
    : location(other.location), name(other.name), description(other.description), etc_dir(other.etc_dir),
      file_cache(other.file_cache), current_(other.current_), actual_(other.actual_),
      frozen_revision(other.frozen_revision), pre_frozen(other.pre_frozen), revisions(other.revisions),
      revisions_to_keep(other.revisions_to_keep), lua_product(other.lua_product), lzma_twins(other.lzma_twins),
      meta(runtime::lstr_t(other.name).eq(meta_product_id)), deleted(other.deleted), no_is_sync_in(other.no_is_sync_in),
      no_is_sync_out(other.no_is_sync_out), delay_only(other.delay_only), delay_time(other.delay_time),
      delay_by_list(other.delay_by_list), sync_always(other.sync_always), sync_only(other.sync_only),
      sync_ignore(other.sync_ignore), state_only(other.state_only), state_ignore(other.state_ignore),
      notify_only(other.notify_only), notify_ignore(other.notify_ignore), sync_off(other.sync_off),
      on_demand(other.on_demand), interrupted(other.interrupted), owner(owner) {}

std::shared_ptr<runtime::file_t> product_t::impl_t::take_control_file(runtime::directory_t& listing, const char* name) {
  for (auto it = listing.files.begin(); it != listing.files.end(); ++it) {
    // The match ignores case and only the first match is taken. release takes the item out of the
    // listing and hands it to the returned pointer, so later passes over the listing no longer see
    // it.
    if (runtime::lstr_t((*it)->get_name()).ic_eq(name)) return std::shared_ptr<runtime::file_t>(listing.release(it));
  }
  return nullptr;
}

// Only the presence of each file matters; its content is not read. ".deleted" also turns on
// sync_off.
void product_t::impl_t::apply_flag_files(runtime::directory_t& listing) {
  const struct {
    const char* file;
    bool* first;
    bool* second;
  } flags[] = {{".sync-off", &sync_off, nullptr},
               {".on-demand", &on_demand, nullptr},
               {".deleted", &deleted, &sync_off},
               {".is-sync-off-in", &no_is_sync_in, nullptr},
               {".is-sync-off-out", &no_is_sync_out, nullptr}};
  for (const auto& flag : flags) {
    if (!take_control_file(listing, flag.file)) continue;
    *flag.first = true;
    if (flag.second != nullptr) *flag.second = true;
    // Prints the file name without its leading dot: for ".sync-off" the length is 9, so 8
    // characters from the second one give "sync-off".
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG2, "Product \"%s\" set to \"%.*s\" state", name.c_str(),
                    static_cast<int>(runtime::lstr_t::s_len(flag.file) - 1), flag.file + 1);
  }
}

void product_t::impl_t::load_lists(runtime::directory_t& listing) {
  if (const auto file = take_control_file(listing, ".delay-config")) load_delay_config(*file);
  const struct {
    const char* file;
    sh_regexp_list_t* slot;
    const char* kind;
    bool has_default;
  } lists[] = {{".delay-only", &delay_only, "delay only", false},
               {".sync-always", &sync_always, "UPN synchronization always", true},
               {".sync-only", &sync_only, "UPN synchronization only", false},
               {".sync-ignore", &sync_ignore, "UPN synchronization ignore", false},
               {".state-only", &state_only, "client distribution only", false},
               {".state-ignore", &state_ignore, "client distribution ignore", true},
               {".notify-only", &notify_only, "notify only", false},
               {".notify-ignore", &notify_ignore, "notify ignore", false}};
  for (const auto& list : lists) {
    // A present file is read into its slot. A missing file sets the default only where has_default
    // is true; other slots keep their value, null for a new impl. A missing ".sync-always" gives
    // [lua_product_regexp], while a missing ".sync-only" stays null.
    if (const auto file = take_control_file(listing, list.file)) {
      load_regexp_list(*file, *list.slot, list.kind);
    } else if (list.has_default) {
      *list.slot = default_list();
    }
  }
  // Without ".rev-to-keep", revisions_to_keep stays at its default of 3.
  if (const auto file = take_control_file(listing, ".rev-to-keep")) load_revisions_to_keep(*file);
}

std::list<revision_rec_t> product_t::impl_t::find_revisions(runtime::directory_t& listing, bool cleanup,
                                                            bool& synthetic) {
  // Only the listing entries left after the control files were taken out are classified. Nothing
  // is removed here: the cleanup flag only changes what is logged. An entry becomes a record only
  // if its name passes revnum_t::good and it is a directory.
  std::list<revision_rec_t> records;
  for (const runtime::file_t* item : listing.files) {
    const std::string& entry = item->get_name();
    const runtime::lstr_t view(entry);
    // Tested first because the dot test below reads entry[0], which an empty name does not have.
    if (entry.empty()) {
      utils::log_line(SS_REPOSITORY, msgclass::WARNING, "Object \"%s\" skipped because of %s", entry.c_str(),
                      "name is empty");
    } else if (view.starts_ic(".update-")) {
      if (cleanup)
        utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Update cache \"%s\" will be removed", entry.c_str());
    } else if (entry == ".kscp-sync") {
      if (cleanup) {
        utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Inter-server update cache \"%s\" will be removed",
                        entry.c_str());
      }
    } else if (entry[0] == '.') {
      utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Object \"%s\" skipped because of %s", entry.c_str(),
                      "name starts with dot");
    } else if (!revnum_t::good(entry)) {
      if (cleanup) {
        utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Unknown directory \"%s\" will be removed", entry.c_str());
      } else {
        utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Object \"%s\" skipped because of %s", entry.c_str(),
                        "name has incorrect revision format");
      }
    } else if (!item->is_dir()) {
      // A file named like a revision holds no revision.
      utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Object \"%s\" skipped because of %s", entry.c_str(),
                      "not a directory");
    } else {
      const std::string& dir = item->full_path();
      const auto marker = [&](const char* file) {
        return runtime::file_t(runtime::lstr_t(file), runtime::lstr_t(dir));
      };
      // A deleted product records no revisions at all, and a directory holding ".delete-later" is
      // left out without a message.
      if (deleted || marker(".delete-later").exists()) continue;
      int flags = 0;
      // A meta product reads no marker files, so its records all carry flags 0.
      if (!meta) {
        const runtime::file_t frozen = marker(".frozen");
        if (frozen.exists()) {
          // With the delay off (delay_time 0) a frozen marker is removed and the revision counts
          // as approved. If the removal fails, the error is logged and the revision is still not
          // flagged frozen on this load.
          if (delay_time != 0) {
            flags |= revision_t::frozen;
          } else {
            utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Approve frozen \"%s\" due to disabled delay",
                            entry.c_str());
            if (!frozen.remove()) {
              const std::string reason = last_error();
              utils::log_line(SS_REPOSITORY, msgclass::ERROR, "Unable to delete \"%s/%.*s\" because of %s",
                              entry.c_str(), 7, ".frozen", reason.c_str());
            }
          }
        }
        if (marker(".current").exists()) flags |= revision_t::current;
        if (marker(".stable").exists()) flags |= revision_t::stable;
        if (marker(".refused").exists()) flags |= revision_t::refused;
      }
      // The number is parsed with k_directory_version_base, the same base as the synthetic record
      // below, so sorting compares like with like.
      records.push_back({revnum_t(view, k_directory_version_base), entry, flags});
    }
  }
  // Newest last, whatever the forms of the names.
  records.sort([](const revision_rec_t& a, const revision_rec_t& b) { return a.number < b.number; });
  synthetic = false;
  // Only an on-demand product with no usable revision gets the synthetic record, marked current;
  // the synthetic flag makes choose_revisions open it through the synthetic path and share it as
  // both current and actual.
  if (records.empty() && on_demand) {
    records.push_back({revnum_t(runtime::lstr_t(k_synthetic_revision), k_directory_version_base), k_synthetic_revision,
                       revision_t::current});
    synthetic = true;
  }
  return records;
}

void product_t::impl_t::choose_revisions(const std::list<revision_rec_t>& records, bool cleanup, bool synthetic,
                                         const impl_t* previous) {
  if (runtime::logging::is_logged(SS_REPOSITORY, msgclass::DEBUG3) != 0) {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Product \"%s\" contains %s revision%s", description.c_str(),
                    std::to_string(records.size()).c_str(), records.size() == 1 ? "" : "s");
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "  directory '%s' with '%s' revision and 0x%02x flag ",
                      it->dir.c_str(), it->number.as_string(revnum_t::fmt_full).c_str(), it->flags);
    }
  }

  std::string current, actual, frozen, last;
  pre_frozen.clear();
  // Newest to oldest. Refused records, records both frozen and current, and any frozen record
  // older than the first frozen one are skipped; the last of these also gets a ".refused" marker
  // on disk, so later loads refuse it. actual is the newest accepted record, frozen or not.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const int flags = it->flags;
    const std::string& dir = it->dir;
    if ((flags & revision_t::refused) != 0) {
      utils::log_line(SS_REPOSITORY, msgclass::WARNING, "Product \"%s\" revision %s refused, ignored",
                      description.c_str(), dir.c_str());
      continue;
    }
    if ((flags & revision_t::frozen) != 0 && (flags & revision_t::current) != 0) {
      utils::log_line(SS_REPOSITORY, msgclass::WARNING,
                      "Product \"%s\" revision %s is invalid, it has both '.current' and '.frozen' flags set",
                      description.c_str(), dir.c_str());
      continue;
    }
    if ((flags & revision_t::frozen) != 0 && !frozen.empty()) {
      utils::log_line(SS_REPOSITORY, msgclass::WARNING,
                      "Product \"%s\" revision %s has several frozen revisions, ignored", description.c_str(),
                      dir.c_str());
      const runtime::file_t refused{runtime::lstr_t(".refused"), runtime::lstr_t(location.full_path() + "/" + dir)};
      if (!refused.create(std::string())) {
        const std::string reason = last_error();
        utils::log_line(SS_REPOSITORY, msgclass::ERROR, "Unable to create file \"%s\" because of %s",
                        refused.full_path().c_str(), reason.c_str());
      }
      continue;
    }
    if ((flags & revision_t::frozen) != 0) frozen = dir;
    // pre_frozen ends as the record just newer than the frozen one, or as the oldest accepted
    // record when none is frozen. With A (newest), B, C frozen, D, it becomes A, then B, and C
    // stops it: pre_frozen is B.
    if (frozen.empty()) pre_frozen = dir;
    if (actual.empty()) actual = dir;
    if ((flags & revision_t::current) != 0) {
      // With several current markers the newest one wins, since it is met first.
      if (!current.empty()) {
        utils::log_line(
            SS_REPOSITORY, msgclass::WARNING,
            "Product \"%s\" revision %s is incorrect, it more than one revisions marked as current (%s and %s), "
            "will use recent one",
            description.c_str(), dir.c_str(), current.c_str(), dir.c_str());
      } else {
        current = dir;
      }
    } else if ((flags & revision_t::frozen) == 0 && last.empty()) {
      last = dir;
    }
  }
  // Without any current marker, current falls back to the newest record that is neither current
  // nor frozen.
  if (current.empty()) current = last;
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG3,
                  "Product \"%s\" revisions are '%s' current, '%s' actual, '%s' pre-frozen, '%s' frozen, '%s' last",
                  description.c_str(), current.c_str(), actual.c_str(), pre_frozen.c_str(), frozen.c_str(),
                  last.c_str());

  revisions.clear();
  const revnum_t actual_number = actual.empty() ? revnum_t() : revnum_t(runtime::lstr_t(actual), 0);
  std::uint32_t counted = 0;
  // Records flagged current or stable, the actual and current directories, and refused records not
  // older than actual are always kept. The rest are counted newest first and only the first
  // revisions_to_keep enter the set: with the default 3 and five plain older records, the newest
  // three of them stay.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if ((it->flags & (revision_t::current | revision_t::stable)) != 0 || it->dir == actual || it->dir == current ||
        ((it->flags & revision_t::refused) != 0 && !(it->number < actual_number))) {
      revisions.insert(it->number);
    } else if (++counted <= revisions_to_keep) {
      revisions.insert(it->number);
    }
  }

  // Both names are needed to open anything. A failed open is logged and leaves the pointer as it
  // was, null for a freshly built impl.
  if (!actual.empty() && !current.empty()) {
    try {
      actual_ = open_revision(cleanup, revnum_t(runtime::lstr_t(actual), 0), synthetic, previous);
    } catch (const std::exception& e) {
      const std::string format = "Unable to load revision " + actual + " as 'actual' because of %s";
      exceptions::impl::log(0, SS_REPOSITORY, format.c_str(), &e);
    }
    // When current and actual name the same directory, or for the synthetic revision, one object
    // serves both.
    if (current == actual || synthetic) {
      current_ = actual_;
    } else {
      try {
        current_ = open_revision(cleanup, revnum_t(runtime::lstr_t(current), 0), false, previous);
      } catch (const std::exception& e) {
        const std::string format = "Unable to load revision " + current + " as 'current' because of %s";
        exceptions::impl::log(0, SS_REPOSITORY, format.c_str(), &e);
      }
    }
  } else if (deleted) {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG, "Product \"%s\" marked as deleted", description.c_str());
  } else {
    utils::log_line(SS_REPOSITORY, msgclass::WARNING, "Product \"%s\" do not have any revisions", description.c_str());
  }
  // "0" stands for no frozen revision; otherwise the frozen directory's number in full format.
  frozen_revision = frozen.empty() ? "0" : revnum_t(runtime::lstr_t(frozen), 0).as_string(revnum_t::fmt_full);
}

bool product_t::impl_t::reads_revisions_as(const impl_t& other) const {
  // Compares exactly what load_revision passes to the revision_t constructor (meta, location,
  // name, description, etc_dir and the five lists it uses). The delay and notify lists are not
  // part of it, so changes to them never force a reload.
  return name == other.name && location.full_path() == other.location.full_path() && meta == other.meta &&
         description == other.description && text_of(etc_dir) == text_of(other.etc_dir) &&
         same_list(state_only, other.state_only) && same_list(state_ignore, other.state_ignore) &&
         same_list(sync_always, other.sync_always) && same_list(sync_only, other.sync_only) &&
         same_list(sync_ignore, other.sync_ignore);
}

sh_revision_t product_t::impl_t::open_revision(bool cleanup, const revnum_t& number, bool synthetic,
                                               const impl_t* previous) {
  // A revision is taken over only for a non-synthetic open when settings match and the held
  // revision has the same number, sits at the same path and reports itself unchanged on disk;
  // previous's actual_ is tried before its current_.
  if (previous != nullptr && !synthetic && reads_revisions_as(*previous)) {
    const std::string path =
        runtime::file_t(runtime::lstr_t(number.as_string(revnum_t::fmt_full)), runtime::lstr_t(location.full_path()))
            .full_path();
    for (const sh_revision_t* held : {&previous->actual_, &previous->current_}) {
      const sh_revision_t& revision = *held;
      if (revision && revision->revnum() == number && revision->location() == path && revision->unchanged_on_disk()) {
        utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Product \"%s\" revision \"%s\" unchanged, kept as loaded",
                        description.c_str(), number.as_string(revnum_t::fmt_full).c_str());
        return revision;
      }
    }
  }
  // Reads the revision from the product's location (empty path). The result is null when the
  // revision carries the late-deletion flag.
  return owner->load_revision(cleanup, number, std::string(), synthetic);
}

void product_t::impl_t::load(bool cleanup, const impl_t* previous) {
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG2, "Loading product \"%s\" from \"%s\"", name.c_str(),
                  location.full_path().c_str());
  runtime::directory_t listing(location);
  // A listing error aborts the load with a read_io_error exception before any state is changed.
  if (!listing.error.empty()) exceptions_namespace::read_io_error_exception::raise("%s", listing.error.c_str());

  if (const auto file = take_control_file(listing, ".description")) {
    load_description(*file);
  } else {
    // The description must be set before choose_revisions, whose messages print it.
    description = name;
  }
  if (!meta) {
    apply_flag_files(listing);
    load_lists(listing);
  }
  bool synthetic = false;
  const std::list<revision_rec_t> records = find_revisions(listing, cleanup, synthetic);
  choose_revisions(records, cleanup, synthetic, previous);
}

product_t::product_t(const std::string& name, const std::string& location, const runtime::sh_string_t& etc_dir,
                     const server::sh_file_cache_t& file_cache, bool cleanup, const is_interrupted& interrupted,
                     const utils::product_revs_t&, const product_t* previous) {
  if (!utils::is_product_word(name)) {
    exceptions_namespace::repository_exception::raise("incorrect product name \"%s\"", name.c_str());
  }
  // impl_ is made before load because opening revisions calls back into owner->load_revision
  // through the pointer passed here.
  impl_ = std::make_shared<impl_t>(name, location, etc_dir, file_cache, interrupted, this);
  // previous lends its impl only for the duration of load; nothing keeps a reference to it
  // afterwards.
  impl_->load(cleanup, previous != nullptr ? previous->impl_.get() : nullptr);
}

product_t::product_t(const product_t& other)
    : std::enable_shared_from_this<product_t>(), impl_(std::make_shared<impl_t>(*other.impl_, this)) {}

product_t::~product_t() = default;

// Creates the revision's directory tree under path from the given entries.
void product_t::create_revision_directories(const std::string& path, const entry_list_t& entries) {
  create_revision_tree(path, entries);
}

}  // namespace server::repository
