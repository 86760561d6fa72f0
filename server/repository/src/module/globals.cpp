// The load-time objects of the repository library, in the order they are built (static
// objects of one file are built in the order of their definitions and destroyed in reverse).
// The runtime library is loaded before the program, so its readers and its logging
// subsystems are in place.
#include "server/repository/module/globals.h"

#include "network/address/host_port.h"
#include "runtime/init/tunables.h"
#include "runtime/regex/regexp.h"
#include "server/repository/cache/content_cache.h"
#include "server/repository/cache/lzma_twin.h"
#include "server/repository/entries/entry.h"
#include "server/repository/revision/revnum.h"

namespace server::repository {

// 1. The words of the option converters.
namespace keywords {
const std::string yes = "yes";
const std::string no = "no";
const std::string job_periods[4] = {"every_n_min", "hourly", "daily", "weekly"};
const std::string week_days[7] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
const std::string modes[2] = {"repository", "mirror"};
const std::string protocols[9] = {"http", "https", "ftp", "ftps", "sftp", "scp", "file", "smb", "smbs"};
const std::string ssh_modes[2] = {"pwd", "pubkey"};
const std::string cert_modes[4] = {"any", "valid", "kestrel", "custom"};
}  // namespace keywords

// 2. The product identifiers, then the tunables.
namespace product::id {
const std::string id_kstmeta = "05-kstmeta";
const std::string id_kstbases = "10-kstbases";
const std::string id_kstgatedb = "10-kstgatedb";
const std::string id_kstspamdb = "10-kstspamdb";
const std::string id_kstupgrade = "10-kstupgrade";
const std::string id_kstappcntl = "15-kstappcntrl";
const std::string id_ksthashdb = "15-ksthashdb";
const std::string id_kstagent = "20-kstagent";
const std::string id_kstandroid = "20-kstandroid11";
const std::string id_kstcs = "20-kstcs";
const std::string id_kstproxy = "40-kstproxy";
const std::string id_kstextra = "70-kstextra";
const std::string id_kstutils = "70-kstutils";
const std::string id_kstnews = "80-kstnews";
}  // namespace product::id

#ifndef KST_REPOSITORY_DEFAULT_SERVER
#error "KST_REPOSITORY_DEFAULT_SERVER must be defined by the build"
#endif
const std::string default_update_server = KST_REPOSITORY_DEFAULT_SERVER;

namespace tunables {
// A number of seconds beyond the tick range wraps, as every timegap_t product does.
runtime::timegap_t ondemand_retry_sec(
    static_cast<std::int64_t>(env_get_number("KSTCSD_REPO_ONDEMAND_RETRY_SEC", 5, 0, UINT64_MAX)), 0);
unsigned ondemand_retry_num =
    static_cast<unsigned>(env_get_number("KSTCSD_REPO_ONDEMAND_RETRY_NUM", 3, 0, UINT64_MAX));
unsigned reupdate_retry_num =
    static_cast<unsigned>(env_get_number("KSTCSD_REPO_REUPDATE_RETRY_NUM", 3, 0, UINT64_MAX));
}  // namespace tunables

// 3. Switches and the shared singletons (rev_100 and rev_max are built by revision/revnum.cpp).
lzma_twin_cache_t twin_cache;
bool SHOW_GENERATED_META = runtime::check_if_set("KSTCSD_REPO_SHOW_GENERATED_META");
const runtime::lstr_t meta_product_id(product::id::id_kstmeta);
unsigned tunables::twin_revalidate =
    static_cast<unsigned>(env_get_number("KSTCSD_REPO_TWIN_REVALIDATE", 10, 0, UINT64_MAX));
const entry_set_t empty_entry_set;
const revnum_t build_revnum(runtime::lstr_t("20210331000000"), 0);
const internals::sh_repo_cache_t repo_cache = internals::repo_cache_t::create();
const std::shared_ptr<runtime::regexp_t> lua_product_regexp =
    std::make_shared<runtime::regexp_t>("^fleet-.*\\.lua$", 0);
namespace debug {
bool CACHE = runtime::check_if_set("KSTCSD_DEBUG_REPO_CACHE");
bool ENTRIES = runtime::check_if_set("KSTCSD_DEBUG_REPO_ENTRIES");
}  // namespace debug
std::shared_ptr<network::pool> worker_pool;
std::atomic<std::uint32_t> load_count{0};

}  // namespace server::repository

// 4. The logging subsystems, every parent before its children.
namespace runtime::logging {
subsystem_supervisor_t SS_SERVER(SS_ALL, "Server");
subsystem_supervisor_t SS_FILECACHE(SS_SERVER, "Srv/FileCache");
subsystem_supervisor_t SS_REPOSITORY(SS_SERVER, "Repository");
subsystem_supervisor_t SS_LzmaTwinCache(SS_REPOSITORY, "Repo/Lzma/Cache");
subsystem_supervisor_t SS_REPOCACHE(SS_REPOSITORY, "Repo/File/Cache");
subsystem_supervisor_t SS_REPOUPDATE(SS_REPOSITORY, "Repo/Update");
}  // namespace runtime::logging

std::string make_host_port(const std::string& host, int port) {
  if (host.empty()) return std::string();
  // The port follows an IPv6 literal's closing bracket, never one of its own colons; a proxy's
  // scheme stays in front.
  const network::host_port_t parsed = network::parse_proxy_host(runtime::lstr_t(host));
  return parsed.scheme + parsed.host + ":" + std::to_string(port);
}
