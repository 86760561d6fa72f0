/*
 * Gives every notification of update_cb_t an empty default body, so a callback overrides only the
 * notifications it needs; the destructor is defined here, out of line.
 */
#include "server/repository/update/update_cb.h"

namespace server::repository {

update_cb_t::~update_cb_t() = default;

void update_cb_t::download_ip(const std::string&) {}
void update_cb_t::end(int, const std::string&) {}
void update_cb_t::get_upn_products() {}
void update_cb_t::product_begin(const std::string&, const std::string&) {}
void update_cb_t::product_size(const std::string&, std::uint64_t) {}
void update_cb_t::product_end(const std::string&, const std::string&, int) {}
void update_cb_t::download_start(const std::string&) {}
void update_cb_t::download_stop(const std::string&, int, const std::string&) {}
void update_cb_t::file_deleted(const std::string&) {}
void update_cb_t::file_added(const std::string&) {}
void update_cb_t::file_patched(const std::string&) {}
// These three take no arguments and are reached through notify_cb, which skips an absent callback.
void update_cb_t::start_diff() {}
void update_cb_t::start_full() {}
void update_cb_t::reload_revision() {}
void update_cb_t::new_revisions(const std::string&, const std::string&) {}
void update_cb_t::begin() {}
void update_cb_t::repository_reload() {}
void update_cb_t::percent(std::uint32_t) {}
void update_cb_t::execute_update_script(const std::string&) {}

}  // namespace server::repository
