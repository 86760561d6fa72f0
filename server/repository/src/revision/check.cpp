/*
 * Checks a loaded revision against the state listing kept in its directory. read_state prefers
 * `.state-http`, which is signed and needs GOST keys, over `.state-kscp`, which carries an MD5
 * trailer. state_agrees streams the file once, verifying the trailer and matching the listed
 * entries against the revision's as it goes. It may reuse a listing_proof_t whose thread already
 * verified the same file. When that quick path fails, the listing is parsed and compared entry by
 * entry. check() logs extra, missing and corrupted files; on any failure it clears the revision,
 * flags it and writes a `.delete-later` marker.
 */
#include <algorithm>
#include <optional>

#include "runtime/exceptions/exception.h"
#include "runtime/fs/file_io.h"
#include "runtime/hash/digest.h"
#include "runtime/text/number.h"
#include "runtime/time/timers.h"
#include "revision/listing_file.h"
#include "revision/listing_proof.h"
#include "revision/revision_impl.h"
#include "state/packed_note.h"
#include "utils/raw_files.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/state/compare.h"
#include "server/repository/sign/verify_sign.h"
#include "server/repository/state/state_listing.h"

namespace server::repository {
namespace {

using exceptions_namespace::module_init_exception;
using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;

// Decimal with an apostrophe between groups of three digits, left-padded to `width`.
std::string grouped(std::uint64_t value, unsigned width) {
  // For example, 1234567 with width 11 gives "  1'234'567": nine characters padded by two spaces.
  return runtime::numbers::produce_grouping(runtime::lstr_t(std::to_string(value)), width, 3, '\'', ' ');
}

}  // namespace

bool revision_t::impl_t::state_agrees(const std::string& file, const gost_keys_t* keys, revnum_t& listed,
                                      std::string* listing, listing_proof_t* proof) const {
  try {
    const utils::read_only_file_t opened(file);
    if (!opened.is_open()) return false;
    const int fd = opened.fd();
    const std::optional<file_digests::identity_t> identity = file_digests::identity_t::of_open(fd);
    if (!identity) return false;
    const auto size = static_cast<std::size_t>(identity->size);
    // With keys, the trailer is the 192-byte signature and shorter files are rejected. Without
    // keys, the MD5 trailer is capped at the file's size, so a 20-byte file is all trailer with an
    // empty body.
    const std::size_t trailer_size = keys != nullptr ? k_signature_trailer : std::min(size, k_md5_trailer);
    if (size < trailer_size) return false;
    // The signature, and the digest of the whole file, as the thread that read this very file
    // found them.
    bool proven = false;
    bool signature = false;
    std::string proven_whole;
    // A proof counts only for the same file identity; a proven file whose signature failed is
    // rejected without reading it.
    if (keys != nullptr && proof != nullptr) proven = proof->take(*identity, signature, proven_whole);
    if (proven && !signature) return false;

    runtime::hash::gost_t gost;
    runtime::hash::md5_t md5;
    runtime::hash::sha256_t whole;
    utils::listing_check_t check(entries_);
    std::string trailer;
    const auto each = [&](runtime::lstr_t piece, runtime::lstr_t body) {
      // The whole-file SHA-256 is fed only when the caller wants a listing digest and no proof
      // supplies it. GOST is fed only when unproven. The entry check always runs, since the proof
      // does not cover entries.
      if (listing != nullptr && !proven) whole.feed(piece);
      if (keys == nullptr) {
        md5.feed(body);
      } else if (!proven) {
        gost.feed(body);
      }
      check.feed(body);
    };
    if (!read_listing_file(fd, size, trailer_size, each, trailer)) return false;
    if (proven) {
      // The bytes just read against the entries are the ones the thread read: the file kept
      // its identity all along.
      const std::optional<file_digests::identity_t> now = file_digests::identity_t::of_open(fd);
      // The identity is read again after the pass: if the file changed meanwhile, the proof no
      // longer speaks for the bytes just checked.
      if (!now || !proof->same_file(*now)) return false;
    } else if (keys != nullptr) {
      unsigned digest[8];
      gost.finalize();
      gost.copy_to(digest);
      // A refused signature throws, and the catch below turns that into false.
      utils::verify_sign_digest(digest, trailer.data(), *keys);
    } else if (!runtime::lstr_t(md5.finalize().hex_digest()).ic_eq(runtime::lstr_t(trailer))) {
      return false;
    }
    // Even a valid signature or digest fails when the listed entries differ from the revision's.
    if (!check.matched(listed)) return false;
    if (listing != nullptr) *listing = proven ? std::move(proven_whole) : whole.finalize().hex_digest();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool revision_t::impl_t::read_state(const std::string& path, entry_set_t& state, bool& matched, std::string& listing,
                                    listing_proof_t* proof) {
  static const char* const k_http = ".state-http";
  static const char* const k_kscp = ".state-kscp";
  const runtime::file_t http{runtime::lstr_t(k_http), runtime::lstr_t(path)};
  const runtime::file_t kscp{runtime::lstr_t(k_kscp), runtime::lstr_t(path)};
  const char* name = nullptr;
  // The listing's own entries are made only when they differ from the revision's, or are to be
  // shown.
  const bool whole = entries_debug_code() != 0;
  // matched stays false on every path that parses the listing, so check() then compares the parsed
  // entries.
  matched = false;
  revnum_t listed;
  std::string text;
  if (http.exists()) {
    name = k_http;
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG2, "Checking product \"%s\" revision \"%s\" against \"%s\" file",
                    description_.c_str(), text_.c_str(), name);
    // The reading thread is done with the keys before they are used here.
    if (proof != nullptr) proof->wait();
    // Taking the proof's keys means the quick check and the proof verify with the same keys.
    const gost_keys_t keys =
        proof != nullptr ? proof->keys() : utils::load_gost_keys(etc_dir_ ? *etc_dir_ : std::string());
    if (keys.empty()) {
      // Missing keys say nothing of the revision: it stays as loaded rather than be deleted
      // for a fault of the configuration.
      utils::log_line(SS_REPOSITORY, msgclass::WARNING,
                      "Checking product \"%s\" revision \"%s\" is impossible because of no GOST keys",
                      description_.c_str(), text_.c_str());
      return false;
    }
    std::string digest;
    if (!whole && state_agrees(http.full_path(), &keys, listed, &digest, proof)) {
      matched = true;
      // The digest is kept only when the listing names this very revision; otherwise the revision
      // is matched but `listing` stays empty.
      if (listed == revnum_) listing = std::move(digest);
      return true;
    }
    // Slow path: the whole file is read into `text` and parsed into `state`.
    runtime::file_io_t::restore(http.full_path().c_str(), text, false);
    utils::upn_state_2_entries(text, listed, state, keys, false);
    if (listed == revnum_) listing = utils::listing_digest(text);
  } else if (kscp.exists()) {
    name = k_kscp;
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG2, "Checking product \"%s\" revision \"%s\" against \"%s\" file",
                    description_.c_str(), text_.c_str(), name);
    // The inter-server form gives no listing digest, so `listing` stays empty and check() reads no
    // packed note.
    if (!whole && state_agrees(kscp.full_path(), nullptr, listed, nullptr, nullptr)) {
      matched = true;
      return true;
    }
    runtime::file_io_t::restore(kscp.full_path().c_str(), text, false);
    utils::intsrv_state_2_entries(runtime::lstr_t(text), listed, state, false);
  } else {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Checking product \"%s\" revision \"%s\" is impossible",
                    description_.c_str(), text_.c_str());
    // Having no listing is not an error: check() returns and the revision stays as loaded.
    return false;
  }
  // A listing that yields no entries raises, so check() marks the revision for deletion.
  if (state.empty()) module_init_exception::raise("empty state file \"%s\"", name);
  return true;
}

void revision_t::impl_t::check(const std::string& path, listing_proof_t* proof) {
  try {
    entry_set_t state;
    std::string listing;
    bool matched = false;
    // False means there is nothing to check against (no listing, or no keys), and the revision is
    // kept unchanged.
    if (!read_state(path, state, matched, listing, proof)) return;
    if (!matched) {
      if (const unsigned code = entries_debug_code()) {
        utils::dump_entry_set(state, runtime::d_format("%s/%s state", product_.c_str(), revnum_.text.c_str()).c_str(),
                              code);
        utils::dump_entry_set(entries_,
                              runtime::d_format("%s/%s exist", product_.c_str(), revnum_.text.c_str()).c_str(), code);
      }
      change_set_t changes =
          utils::compare_entries(state, entries_, sync_always_.get(), sync_only_.get(), sync_ignore_.get());
      // For example, 2 extra, 1 missing and 0 corrupted files make 3 differences, reported in the
      // raised message.
      const std::size_t differences = changes.to_add.size() + changes.to_delete.size() + changes.to_replace.size();
      if (differences != 0) {
        for (entry_list_t* list : {&changes.to_add, &changes.to_delete, &changes.to_replace}) {
          // Sorted by name, so each logged list comes out in name order.
          std::sort(list->begin(), list->end(), sh_entry_name_cmp_t());
        }
        if (!changes.to_add.empty()) report(changes.to_add, "extra");
        if (!changes.to_delete.empty()) report(changes.to_delete, "missing");
        if (!changes.to_replace.empty()) report(changes.to_replace, "corrupted");
        module_init_exception::raise("%s invalid revision file%s found", std::to_string(differences).c_str(),
                                     plural(differences));
      }
      // The comparison found no differences, so the parsed state is freed and the revision stands.
      state = entry_set_t();
    }

    // Every file of the revision is on disk with the size its entry holds: the entries are the
    // scan's, made moments ago (under the destination's lock) from the directory listings that
    // found each file with its size, its digest taken from its bytes or from the record of
    // that very identity. Asking for every file's status once more would only read those
    // records again.
    checked_listing_ = std::move(listing);
    // A packed note is read only with a listing digest, which comes only from a `.state-http`
    // listing naming this revision.
    if (!checked_listing_.empty()) checked_packed_ = utils::read_packed_note(path, checked_listing_);
  } catch (const std::exception& e) {
    utils::log_line(SS_REPOSITORY, msgclass::ERROR, "Invalid product \"%s\" revision \"%s\" because of %s",
                    description_.c_str(), text_.c_str(), exceptions::impl::what(e).c_str());
    // On any failure the revision is emptied and flagged; the marker records the mark on disk,
    // written once with the current system time.
    clear();
    flags_ |= delete_later;
    const runtime::file_t marker(runtime::lstr_t(".delete-later"), runtime::lstr_t(path));
    if (!marker.exists()) {
      const std::string stamp = static_cast<std::string>(
          runtime::timestamp_t::from_ticks(static_cast<std::int64_t>(runtime::timers::system())));
      if (!marker.create(stamp)) {
        // The error is saved first so that logging does not overwrite it; the in-memory flag
        // stands either way.
        const runtime::error_saver_t saver;
        utils::log_line(SS_REPOSITORY, msgclass::ERROR, "Unable to create file \"%s\" because of %s",
                        marker.full_path().c_str(), get_last_error(saver).c_str());
      }
    }
  }
}

void revision_t::impl_t::report(const entry_list_t& list, const char* label) const {
  utils::log_line(SS_REPOSITORY, msgclass::ERROR, "Checking product \"%s\" revision \"%s\" detected %lu %s file%s",
                  description_.c_str(), text_.c_str(), static_cast<unsigned long>(list.size()), label,
                  plural(list.size()));
  for (const sh_entry_t& entry : list) {
    // Each file is logged with its MD5, its size grouped and padded to 11 columns, and its name.
    utils::log_line(SS_REPOSITORY, msgclass::ERROR, "  %s %s %s", entry->md5().c_str(),
                    grouped(entry->size(), 11).c_str(), entry->name().c_str());
  }
}

void revision_t::impl_t::clear() {
  entries_.clear();
  checked_listing_.clear();
  checked_packed_.clear();
  platforms_.clear();
  script_.clear();
  script_entry_.reset();
  files_ = dirs_ = size_ = memory_ = 0;
  if (const unsigned code = entries_debug_code()) {
    runtime::logging::log(code, "Debug: %s/%s: clear", product_.c_str(), revnum_.text.c_str());
  }
}

}  // namespace server::repository
