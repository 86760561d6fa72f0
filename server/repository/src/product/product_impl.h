// The state of a product (product.cpp: construction and loading; config_files.cpp: the control
// file readers and the uses of the lists; queries.cpp: queries, file access and the report).
// The product update works on it directly.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "runtime/fs/file.h"
#include "runtime/logging/log.h"
#include "runtime/sync/mutex.h"
#include "runtime/sync/spinlock.h"
#include "server/repository/product/product.h"
#include "utils/log_format.h"

namespace runtime {
class directory_t;
}  // namespace runtime

namespace server::repository::utils {
class listing_aside_t;
}  // namespace server::repository::utils

namespace server::repository {

class product_t::impl_t {
 public:
  // The defaults: nothing loaded yet.
  impl_t(const std::string& name, const std::string& location, const runtime::sh_string_t& etc_dir,
         const server::sh_file_cache_t& file_cache, const is_interrupted& interrupted, product_t* owner);
  // The copy a copied product starts from (see product_t's copy constructor).
  impl_t(const impl_t& other, product_t* owner);
  impl_t(const impl_t&) = delete;
  impl_t& operator=(const impl_t&) = delete;

  // Control files and revisions of the directory; `previous` (may be null) lends its
  // revisions (see product_t's constructor).
  void load(bool cleanup, const impl_t* previous);
  // Takes the first item of the listing whose name is `name` without regard to case out of it;
  // null when there is none.
  static std::shared_ptr<runtime::file_t> take_control_file(runtime::directory_t& listing, const char* name);

  // Readers of the control files.
  void load_description(const runtime::file_t& file);
  void load_delay_config(const runtime::file_t& file);
  void load_regexp_list(const runtime::file_t& file, sh_regexp_list_t& slot, const char* kind);
  void load_revisions_to_keep(const runtime::file_t& file);

  // The product update (update/product_update.cpp, update/diff_update.cpp,
  // update/full_update.cpp, update/revision_commit.cpp): the attempt proper, which throws its
  // failures; the differential update from the actual revision and the full update to revision
  // h; the new revision put in place from the update directory `directory` (which holds it
  // under h's name), whose listing `listing` has set aside there.
  int run_update(const sh_update_cb_t& cb, utils::downloader_t& downloader);
  int update_diff(const sh_update_cb_t& cb, utils::downloader_t& downloader, const revnum_t& h);
  int update_full(const sh_update_cb_t& cb, utils::downloader_t& downloader, const revnum_t& h);
  int commit_revision(const sh_update_cb_t& cb, update_req_t& request, const std::string& directory,
                      const revnum_t& h, bool freeze, utils::listing_aside_t& listing);
  // Removes the update directories that earlier updates left in the product directory.
  void remove_update_leftovers() const;

  // The revision chosen by `actual`.
  const sh_revision_t& revision(bool actual) const noexcept { return actual ? actual_ : current_; }

  runtime::file_t location;
  std::string name;
  std::string description;
  runtime::sh_string_t etc_dir;
  server::sh_file_cache_t file_cache;
  sh_revision_t current_;
  sh_revision_t actual_;
  std::string frozen_revision = "0";
  std::string pre_frozen;
  std::set<revnum_t> revisions;
  std::uint32_t revisions_to_keep = 3;
  bool lua_product = false;
  bool lzma_twins = false;
  bool meta = false;
  bool deleted = false;
  bool no_is_sync_in = false;
  bool no_is_sync_out = false;
  runtime::syncers::spinlock state_lock;
  runtime::sh_string_t state_text[2];  // the inter-server listings of the current [0] and actual [1] revision
  sh_regexp_list_t delay_only;
  std::uint32_t delay_time = 0;  // hours; 0 off; 0xFFFFFFFF until approved
  bool delay_by_list = false;
  sh_regexp_list_t sync_always;
  sh_regexp_list_t sync_only;
  sh_regexp_list_t sync_ignore;
  sh_regexp_list_t state_only;
  sh_regexp_list_t state_ignore;
  sh_regexp_list_t notify_only;
  sh_regexp_list_t notify_ignore;
  bool sync_off = false;
  bool on_demand = false;
  is_interrupted interrupted;
  product_t* owner;
  runtime::syncers::mutex revisions_lock;
  std::deque<sh_revision_t> loaded_revisions;

 private:
  void apply_flag_files(runtime::directory_t& listing);
  void load_lists(runtime::directory_t& listing);
  std::list<revision_rec_t> find_revisions(runtime::directory_t& listing, bool cleanup, bool& synthetic);
  void choose_revisions(const std::list<revision_rec_t>& records, bool cleanup, bool synthetic,
                        const impl_t* previous);
  // The revision of `previous` to take over, else one read from disk.
  sh_revision_t open_revision(bool cleanup, const revnum_t& number, bool synthetic, const impl_t* previous);
  // Its revisions would be read as this product reads them.
  bool reads_revisions_as(const impl_t& other) const;
};

}  // namespace server::repository
