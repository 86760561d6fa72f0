// The connection options of an update request, read from the repository's settings files.
#pragma once

#include <cstdint>
#include <string>

#include "internet/http/settings.h"

namespace server::repository {

struct connopts_t {
  network::net_proto proto = network::net_proto::https;
  bool cdn = true;
  std::int32_t max_retry = 3;
  network::cert_mode_t cert_mode = network::cert_mode_t::kestrel;
  std::string cert_file;
  std::string cert_revoked;
  network::ssh_mode_t ssh_mode = network::ssh_mode_t::pwd;
  std::string ssh_pubkey;
  std::string ssh_prikey;

  // Whether a transfer client set up for one must be set up again for the other: every field
  // but max_retry counts.
  friend bool operator==(const connopts_t& a, const connopts_t& b) {
    return a.proto == b.proto && a.cdn == b.cdn && a.cert_mode == b.cert_mode && a.ssh_mode == b.ssh_mode &&
           a.cert_file == b.cert_file && a.cert_revoked == b.cert_revoked && a.ssh_pubkey == b.ssh_pubkey &&
           a.ssh_prikey == b.ssh_prikey;
  }
  friend bool operator!=(const connopts_t& a, const connopts_t& b) { return !(a == b); }
};

}  // namespace server::repository
