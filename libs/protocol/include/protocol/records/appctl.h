// Parameters of the application-control database generation, carried by the command
// "APPCONTROL".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/text/lstr.h"

namespace network::proto::appctl {

struct db_generate_params_t {
  // Four parameters: flags, file masks, the hash bits (bit 0, 1 and 2) and the text;
  // text_protocol_error for a wrong count or a number that does not convert.
  void deserialize(const runtime::lstr_t& params);
  void deserialize(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last);
  std::string serialize() const;

  std::uint32_t flags = 0;
  std::uint32_t file_masks = 0;
  bool use_hashes0 = false;
  bool use_hashes1 = false;
  bool use_hashes2 = false;
  std::string text;
};

}  // namespace network::proto::appctl
