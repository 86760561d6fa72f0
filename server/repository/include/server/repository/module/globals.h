// Process-wide objects of the repository library, built once while the program loads (in the
// order of src/module/globals.cpp) and never re-read: the words of the loader's option
// converters, the built-in product identifiers, the debug switches and tunables, and the
// logging subsystems of the server family the library belongs to.
//
// The shared singletons are declared with their types: repo_cache in cache/content_cache.h,
// twin_cache in cache/lzma_twin.h, empty_entry_set in entries/entry.h, build_revnum in
// revision/revnum.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/logging/subsystem.h"
#include "runtime/text/lstr.h"
#include "runtime/time/timegap.h"

namespace runtime {
class regexp_t;
}  // namespace runtime

namespace network {
class pool;
}  // namespace network

namespace runtime::logging {
extern subsystem_supervisor_t SS_SERVER;         // "Server"
extern subsystem_supervisor_t SS_REPOSITORY;     // "Repository": loading, entries, revisions, products
extern subsystem_supervisor_t SS_REPOUPDATE;     // "Repo/Update": update batches, downloads
extern subsystem_supervisor_t SS_REPOCACHE;      // "Repo/File/Cache": the content cache
extern subsystem_supervisor_t SS_LzmaTwinCache;  // "Repo/Lzma/Cache": the lzma twin cache
extern subsystem_supervisor_t SS_FILECACHE;      // "Srv/FileCache": the file cache
}  // namespace runtime::logging

namespace server::repository {

// The words of the loader's option converters; a value is the index of its word.
namespace keywords {
extern const std::string yes;  // true
extern const std::string no;   // false
extern const std::string job_periods[4];  // "every_n_min", "hourly", "daily", "weekly"
extern const std::string week_days[7];    // "mon" ... "sun"
extern const std::string modes[2];        // "repository", "mirror"
extern const std::string protocols[9];    // "http" ... "smbs", in network::net_proto order
extern const std::string ssh_modes[2];    // "pwd", "pubkey"
extern const std::string cert_modes[4];   // "any", "valid", "kestrel", "custom"
}  // namespace keywords

// The directory names of the built-in products, in the repository and on the update network.
namespace product::id {
extern const std::string id_kstmeta;     // "05-kstmeta"
extern const std::string id_kstbases;    // "10-kstbases"
extern const std::string id_kstgatedb;   // "10-kstgatedb"
extern const std::string id_kstspamdb;   // "10-kstspamdb"
extern const std::string id_kstupgrade;  // "10-kstupgrade"
extern const std::string id_kstappcntl;  // "15-kstappcntrl"
extern const std::string id_ksthashdb;   // "15-ksthashdb"
extern const std::string id_kstagent;    // "20-kstagent"
extern const std::string id_kstandroid;  // "20-kstandroid11"
extern const std::string id_kstcs;       // "20-kstcs"
extern const std::string id_kstproxy;    // "40-kstproxy"
extern const std::string id_kstextra;    // "70-kstextra"
extern const std::string id_kstutils;    // "70-kstutils"
extern const std::string id_kstnews;     // "80-kstnews"
}  // namespace product::id

// A view of the text of product::id::id_kstmeta.
extern const runtime::lstr_t meta_product_id;

// The update-network server of a repository without a ".servers" file (a setting of the
// build: KST_DEREVOVED_DEFAULT_SERVER).
extern const std::string default_update_server;

// Loads of repository content ended since the last deactivation.
extern std::atomic<std::uint32_t> load_count;

// "^fleet-.*\.lua$": joins the default file lists of a product.
extern const std::shared_ptr<runtime::regexp_t> lua_product_regexp;

// The worker pool that scans revisions: empty, so their jobs run on the scanning thread, until
// a host sets it.
extern std::shared_ptr<network::pool> worker_pool;

// Presence switches.
namespace debug {
extern bool CACHE;    // KSTCSD_DEBUG_REPO_CACHE: content cache traces
extern bool ENTRIES;  // KSTCSD_DEBUG_REPO_ENTRIES: entries built and dropped, cache passes, set dumps
}  // namespace debug
extern bool SHOW_GENERATED_META;  // KSTCSD_REPO_SHOW_GENERATED_META

// Numeric tunables (no value is clamped; counts keep the low 32 bits).
namespace tunables {
// KSTCSD_REPO_REUPDATE_RETRY_NUM (3): re-update retries of a batch.
extern unsigned reupdate_retry_num;
// Read for the hosts of the server family; nothing in this program reads them.
extern runtime::timegap_t ondemand_retry_sec;  // KSTCSD_REPO_ONDEMAND_RETRY_SEC (5), in seconds
extern unsigned ondemand_retry_num;            // KSTCSD_REPO_ONDEMAND_RETRY_NUM (3)
extern unsigned twin_revalidate;               // KSTCSD_REPO_TWIN_REVALIDATE (10)
}  // namespace tunables

}  // namespace server::repository

// "host:port", an IPv6 literal in brackets ("[::1]:3128" of "::1" and of "[::1]"), a proxy's
// scheme kept in front ("http://127.0.0.1:3128"), or an empty text when the host is empty. A
// host that network::parse_proxy_host refuses raises its reason.
std::string make_host_port(const std::string& host, int port);
