// The setting words of the transfer client: protocols, server certificate policies, SSH
// authentication and the authentication modes of servers and proxies. The numbers of the
// enumerations are stored in settings files; the words are what the files and log lines show.
#pragma once

#include <string>

#include "runtime/text/lstr.h"

namespace network {

enum class net_proto : int {
  http = 0,
  https = 1,
  ftp = 2,
  ftps = 3,
  sftp = 4,
  scp = 5,
  file = 6,
  smb = 7,
  smbs = 8,
};

enum class cert_mode_t : int {
  any = 0,      // every server certificate is accepted
  valid = 1,    // the chain must verify against the CA bundle (and the revocation list)
  kestrel = 2,  // the server certificate must be one of the certificates of the CA bundle
  custom = 3,   // checked as valid, against a bundle the user supplies
};

enum class ssh_mode_t : int {
  pwd = 0,     // password authentication with the server credentials
  pubkey = 1,  // public key authentication with the key files
};

// "HTTP" ... "SMBS"; "PROTO/#<n>" for a value outside the enumeration.
std::string proto_name(net_proto proto);
// The protocol of a name word, in any case; parse_exception "unknown proto name \"...\"".
net_proto proto_name(const runtime::lstr_t& name);

// "any", "valid", "kestrel", "custom"; "CERTMODE/#<n>" otherwise.
std::string cert_mode(cert_mode_t mode);
// parse_exception "unknown cert mode \"...\"" for another word.
cert_mode_t cert_mode(const runtime::lstr_t& word);

// "pwd", "pubkey"; "SSHMODE/#<n>" otherwise.
std::string ssh_mode(ssh_mode_t mode);
// parse_exception "unknown ssh mode \"...\"" for another word.
ssh_mode_t ssh_mode(const runtime::lstr_t& word);

// Authentication mode bits: none 0, any 1, safe 2, basic 0x10, digest 0x20, negotiate 0x40,
// ntlm 0x80, digestie 0x100, ntlmwb 0x200, only 0x8000. The text is a blank-separated list of
// those words in any case; "none", "any" and "safe" stand only alone. A text that breaks the
// rules raises parse_exception "unknown http authorization mode \"...\"".
unsigned long auth_mode(const runtime::lstr_t& text);
// "none", "any", "safe", or the words of the bits separated by blanks.
std::string auth_mode(unsigned long bits);

// The protocols that take certificate or key settings: https, ftps, sftp, scp, smbs.
bool is_ssl_proto(net_proto proto);

}  // namespace network
