/*
 * Keeps a map from numeric rights to values and moves it through a text form and a binary form.
 * load reads a count and then that many right and value pairs through get_number, merging them
 * with emplace; a repeated right with a new value is logged and overwrites the old one. store
 * writes the same text form, and binary writes the count and pairs as little-endian words. Names
 * from a fixed table of 128 entries are used only for logging and by find_name.
 */
#include "protocol/rights/rights.h"

#include <iterator>

#include "protocol/records/serialize.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/text/number.h"

namespace rights {
namespace {

namespace logging = runtime::logging;

// Rights 1 to 128 in order.
constexpr const char* k_names[] = {
    "run_scanner",
    "run_warden_nt",
    "run_warden_9x",
    "change_scanner_par",
    "change_warden_nt_par",
    "change_warden_9x_par",
    "run_warden_mail",
    "change_warden_mail_par",
    "stop_warden_nt",
    "stop_warden_mail",
    "create_local_schedule",
    "change_local_policy",
    "change_agent_settings",
    "stop_ui",
    "mobility",
    "run_warden_srv",
    "change_warden_srv_par",
    "stop_warden_srv",
    "start_warden_gate",
    "stop_warden_gate",
    "change_warden_gate_par",
    "start_qvprotection",
    "stop_qvprotection",
    "change_qvprotection_par",
    "disable_network",
    "run_antispam",
    "pause_qvprotection",
    "start_outlook",
    "stop_outlook",
    "change_outlook_par",
    "change_lotus_par",
    "run_nwscan",
    "change_nwscan_par",
    "run_nwotf",
    "change_nwotf_par",
    "stop_nwotf",
    "run_macos_scan",
    "change_macos_scan_par",
    "stop_macos_scan",
    "run_macos_mon",
    "change_macos_mon_par",
    "stop_macos_mon",
    "change_exchange_par",
    "change_sysprotection",
    "stop_wince",
    "change_wince_par",
    "run_linux_scan",
    "change_linux_scan_par",
    "stop_linux_scan",
    "run_linux_warden",
    "change_linux_warden_par",
    "stop_linux_warden",
    "uninstall",
    "linux_standalone_mode",
    "macos_standalone_mode",
    "run_macos_srv_scan",
    "change_macos_srv_scan_par",
    "stop_macos_srv_scan",
    "run_macos_srv_mon",
    "change_macos_srv_mon_par",
    "stop_macos_srv_mon",
    "macos_srv_standalone_mode",
    "linux_maild_local_wmi",
    "linux_icapd_local_wmi",
    "linux_samba_local_wmi",
    "freebsd_maild_local_wmi",
    "freebsd_icapd_local_wmi",
    "freebsd_samba_local_wmi",
    "solaris_maild_local_wmi",
    "solaris_icapd_local_wmi",
    "solaris_samba_local_wmi",
    "android_change_scanner_par",
    "android_change_warden_par",
    "android_stop_warden",
    "android_change_antispam_par",
    "android_change_antitheft_par",
    "android_change_appfilter_par",
    "android_change_general_par",
    "wince_mobility",
    "android_mobility",
    "change_msisa_par",
    "android_change_cloud_par",
    "run_exchange",
    "change_agent_repository_par",
    "uninstall_scanner",
    "uninstall_mail",
    "uninstall_gate",
    "uninstall_qvprotection",
    "uninstall_antispam",
    "uninstall_outlook",
    "uninstall_firewall",
    "uninstall_warden",
    "run_kerio_control",
    "run_kerio_connect",
    "run_lotusserver",
    "start_sysprotection",
    "stop_sysprotection",
    "mac_change_warden_gate_par",
    "mac_start_warden_gate",
    "mac_stop_warden_gate",
    "linux_change_warden_gate_par",
    "linux_start_warden_gate",
    "linux_stop_warden_gate",
    "android_start",
    "run_lotus_antispam",
    "mac_srv_change_warden_gate_par",
    "mac_srv_start_warden_gate",
    "mac_srv_stop_warden_gate",
    "android_stop",
    "linux_run_icap",
    "freebsd_run_icap",
    "solaris_run_icap",
    "linux_run_smb",
    "freebsd_run_smb",
    "solaris_run_smb",
    "linux_run_nss",
    "linux_run_maild",
    "freebsd_run_maild",
    "solaris_run_maild",
    "freebsd_standalone_mode",
    "solaris_standalone_mode",
    "run_sharepoint",
    "run_msisa",
    "change_firewall_par",
    "change_netfilter_par",
    "run_firewall",
    "stop_firewall",
    "run_appcontrol",
};
// Holds the table at 128 entries, which find_name's bound relies on.
static_assert(std::size(k_names) == 128);

// Width of the name column in the load log; mac_srv_change_warden_gate_par is 30 characters long.
constexpr unsigned k_max_name_length = 30;

// Appends a number as a little-endian word of `size` bytes.
void put_le(std::string& out, unsigned long long value, unsigned size) {
  // Byte i holds bits 8*i to 8*i+7, so 1 with size 4 gives the bytes 01 00 00 00.
  for (unsigned i = 0; i < size; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The name of a right read from a text, where numbers are 64-bit.
std::string name_of(unsigned long long right) {
  // A right beyond 32 bits would be truncated by find_name's unsigned argument, so it is written
  // directly as "#" followed by the number.
  return right <= UINT32_MAX ? rights_t::find_name(static_cast<unsigned>(right))
                             : "#" + runtime::number_to_string(right);
}

}  // namespace

void rights_t::emplace(unsigned long long right, unsigned long long value) {
  // try_emplace leaves an existing entry unchanged, so the value is compared and overwritten
  // below.
  const auto [it, inserted] = entries_.try_emplace(right, value);
  // A new right, or a repeat with the same value, is accepted silently.
  if (inserted || it->second == value) return;
  // The three numbers are printed as their low 32 bits.
  if (const unsigned code = logging::is_logged(logging::SS_CORE, logging::msgclass::WARNING))
    logging::log(code, "Something went wrong because of duplicate right #%lu, now it is #%lu but was #%lu",
                 static_cast<unsigned long>(static_cast<std::uint32_t>(right)),
                 static_cast<unsigned long>(static_cast<std::uint32_t>(value)),
                 static_cast<unsigned long>(static_cast<std::uint32_t>(it->second)));
  // The later value wins.
  it->second = value;
}

bool rights_t::value_of(unsigned long long right, unsigned long long& value) const {
  const auto it = entries_.find(right);
  // An absent right returns false and leaves value untouched.
  if (it == entries_.end()) return false;
  value = it->second;
  return true;
}

void rights_t::load(const std::string& text) {
  // The text is a count followed by that many right and value pairs; for example, "2 1 1 5 0"
  // gives right 1 ON and right 5 OFF. Every number except the count may be 64-bit.
  unsigned pos = 0;
  const unsigned long long number = network::proto::serialize::get_number(text, pos);
  if (number > UINT32_MAX)
    ::exceptions_namespace::parse_exception::raise("rights number %llu out of the range of 32 bits", number);
  const auto count = static_cast<std::uint32_t>(number);
  // The logging level is checked once, and the line for each entry follows the same decision as
  // the count line.
  const unsigned code = logging::is_logged(logging::SS_CORE, logging::msgclass::DEBUG2);
  if (code != 0) logging::log(code, "Serialized rights number is %u", count);
  // Loaded entries are merged into what the map already holds, and entries read before a parse
  // error stay in it.
  for (std::uint32_t i = 0; i < count; ++i) {
    const unsigned long long right = network::proto::serialize::get_number(text, pos);
    const unsigned long long value = network::proto::serialize::get_number(text, pos);
    emplace(right, value);
    if (code != 0)
      logging::log(code, "  right %-*s -> %s", static_cast<int>(k_max_name_length), name_of(right).c_str(),
                   value != 0 ? "ON" : "OFF");
  }
  // Any token after the last pair raises, so the count must match the number of pairs given.
  if (pos != text.size()) ::exceptions_namespace::parse_exception::raise("not at EOS after all");
}

void rights_t::store(std::string& out) const {
  // Writes the same layout that load reads, with the count written as 32 bits.
  runtime::add_number_to_string(static_cast<std::uint32_t>(entries_.size()), out);
  for (const auto& [right, value] : entries_) {
    out += ' ';
    runtime::add_number_to_string(right, out);
    out += ' ';
    runtime::add_number_to_string(value, out);
  }
}

void rights_t::binary(std::string& out) const {
  // The layout is a 4-byte count, then for each entry an 8-byte right and an 8-byte value, all
  // little-endian.
  put_le(out, entries_.size(), 4);
  for (const auto& [right, value] : entries_) {
    put_le(out, right, 8);
    put_le(out, value, 8);
  }
}

std::string rights_t::find_name(unsigned right) {
  // Right 1 maps to the first name; 0 and anything above 128 come out as "#" followed by the
  // number, as in "#129".
  if (right >= 1 && right <= std::size(k_names)) return k_names[right - 1];
  return "#" + runtime::number_to_string(right);
}

unsigned rights_t::max_name_length() { return k_max_name_length; }

}  // namespace rights
