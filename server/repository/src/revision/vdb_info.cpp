/*
 * Builds, once per revision, the list of virus base descriptions from entries named .vdb or
 * .vdb.lzma and caches it under vdb_lock_. Later calls copy the cache into the caller's list. Each
 * base is read through its lzma twin when it has one, and entries that fail to read are logged
 * without ending the loop. The finished list is sorted with vdb_before before it is cached.
 */
#include "network/requests/request_queue.h"
#include "protocol/vdb/virus_base.h"
#include "runtime/exceptions/exception.h"
#include "runtime/sync/guards.h"
#include "revision/revision_impl.h"
#include "server/repository/cache/lzma_twin.h"
#include "utils/log_format.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOSITORY;
// Takes the lower-case name, so no case folding is done here.
bool is_virus_base_name(runtime::lstr_t namelc) { return namelc.ends(".vdb.lzma") || namelc.ends(".vdb"); }

// By date and time, header value, format version, then name ignoring case.
bool vdb_before(const std::shared_ptr<kestrel32::virus_base_info_t>& a,
                const std::shared_ptr<kestrel32::virus_base_info_t>& b) {
  if (a->datetime != b->datetime) return a->datetime < b->datetime;
  if (a->dword60 != b->dword60) return a->dword60 < b->dword60;
  if (a->version != b->version) return a->version < b->version;
  return runtime::lstr_t(a->name).ic_lt(runtime::lstr_t(b->name));
}

}  // namespace

void revision_t::get_vdb_info(vdb_info_lst_t& list) { impl_->get_vdb_info(list); }

void revision_t::impl_t::get_vdb_info(vdb_info_lst_t& list) {
  const runtime::syncers::xlock_guard<runtime::syncers::mutex> guard(vdb_lock_);
  if (vdb_cache_) {
    // When the caller passes the cache itself, the copy onto itself is skipped.
    if (&list != vdb_cache_.get()) list = *vdb_cache_;
    return;
  }
  for (const sh_entry_t& entry : entries_) {
    if (!is_virus_base_name(entry->namelc())) continue;
    try {
      auto info = std::make_shared<kestrel32::virus_base_info_t>();
      network::sh_request_queue content;
      // With a twin, both the content and the digest come from the twin rather than from the
      // entry.
      if (const sh_lzma_twin_t twin = entry->lzma_twin()) {
        content = twin->get_file(*path_, entry);
        info->md5 = twin->unpacked_md5();
      } else {
        content = entry->get_file(0);
        info->md5 = entry->md5();
      }
      std::string name = entry->name();
      // The name handed to the parser loses ".lzma", so "base.vdb.lzma" becomes "base.vdb".
      if (runtime::lstr_t(name).ends_ic(".lzma")) name.resize(name.size() - 5);
      // A missing or empty file is skipped without a log line.
      if (!content || content->data_size() == 0) continue;
      // Only the first buffer of the queue is parsed.
      const auto bytes = content->front()->const_buffer();
      const runtime::lstr_t data(static_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()));
      // Only bases that the parser accepts are listed; a rejected one is dropped silently.
      if (kestrel32::virus_base_info_c(data, name.c_str(), *info)) list.push_back(std::move(info));
    } catch (const std::exception& e) {
      const std::string format = utils::format_around("Unable to get file \"", entry->full_path(), "\" because of %s");
      exceptions::impl::log(0, SS_REPOSITORY, format.c_str(), &e);
    } catch (...) {
      const std::string format = utils::format_around("Unable to get file \"", entry->full_path(), "\" because of %s");
      exceptions::impl::log(0, SS_REPOSITORY, format.c_str(), nullptr);
    }
  }
  list.sort(vdb_before);
  // The cache holds its own copy, so later changes to the caller's list do not reach it.
  vdb_cache_ = std::make_unique<vdb_info_lst_t>(list);
}

}  // namespace server::repository
