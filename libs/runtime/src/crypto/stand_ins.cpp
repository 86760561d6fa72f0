/*
 * Gives the host name cut at its first dot, with white space turned into underscores, or an empty
 * string when gethostname fails.
 */
#include "crypto/stand_ins.h"

#include <unistd.h>

#include <cctype>

namespace runtime::security::crypto_stand_in {

std::string machine_name() {
  char buf[256] = {};
  // The buffer is zeroed and one byte is held back, so a truncated name still ends in a
  // terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
  std::string name(buf);
  name = name.substr(0, name.find('.'));
  for (char& c : name)
    if (std::isspace(static_cast<unsigned char>(c)) != 0) c = '_';
  return name;
}

}  // namespace runtime::security::crypto_stand_in
