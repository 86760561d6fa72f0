// The settings files at the top of a repository directory (".url", ".version", ".servers",
// ".auth", ".proto", ".max-retry", ".cdn-mode", ".cert-mode", ".cert-file", ".ssh-mode",
// ".ssh-pubkey", ".ssh-prikey") and how their options reach an update request.
//
// A file is read whole and trimmed; it is cut into lines at runs of CR and LF; on each line a
// '#' starts a comment, the rest is trimmed, and a line that is then empty is skipped. A value
// that does not convert is logged and the target keeps what it held; only a file that cannot
// be read throws. No message shows a password.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "server/repository/settings/connopts.h"

namespace runtime {
class file_t;
}  // namespace runtime

namespace server::repository {

struct update_req_t;

// The credentials of the update servers (".auth").
struct auth_settings_t {
  std::shared_ptr<const std::string> user;      // none until a file sets it
  std::shared_ptr<const std::string> password;
  unsigned long mode = 0;                       // network::auth_mode bits; 0: none
};

namespace utils {

// The one value of a one-value file; empty when the file holds none. A second value line is
// logged as extra data and ignored.
std::string read_setting_value(const runtime::file_t& file, const char* label);
// Sets the target when the file holds a value (".url": "URL", ".version": "version").
void load_setting_file(const runtime::file_t& file, const char* label, std::string& target);

void load_connopts_proto(const runtime::file_t& file, connopts_t& options);      // "HTTP" ... "SMBS"
void load_connopts_max_retry(const runtime::file_t& file, connopts_t& options);  // decimal, 0x.., 0..
void load_connopts_cdn(const runtime::file_t& file, connopts_t& options);        // "yes", "1", "on"
void load_connopts_cert_mode(const runtime::file_t& file, connopts_t& options);  // "any" ... "custom"
void load_connopts_ssh_mode(const runtime::file_t& file, connopts_t& options);   // "pwd", "pubkey"
void load_connopts_cert_file(const runtime::file_t& file, connopts_t& options);
void load_connopts_ssh_pubkey(const runtime::file_t& file, connopts_t& options);
void load_connopts_ssh_prikey(const runtime::file_t& file, connopts_t& options);

// Appends one server per line, in file order.
void load_servers_file(const runtime::file_t& file, std::deque<std::string>& servers);
// A mode line (network::auth_mode words), a user line, then the password: everything after the
// user's line as it stands, but for the line ends around it. A mode that does not convert, or
// no user line, sets the mode to 0.
void load_auth_file(const runtime::file_t& file, auth_settings_t& auth);

// Gives the request the options; the certificate bundle follows the certificate mode (the
// host's root bundle for "valid", the update servers' own for "kestrel"), the revocation list
// is always the host's.
void set_req_connopts(update_req_t& request, const connopts_t& options);

}  // namespace utils
}  // namespace server::repository
