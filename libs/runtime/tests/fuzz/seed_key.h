// The GOST key pair that encrypted the seeds of the message and key exchange targets. It was
// made for them and protects nothing else.
#pragma once

#include <memory>

#include "runtime/security/gost_signature.h"
#include "runtime/text/lstr.h"

namespace kst_fuzz {

inline runtime::security::sh_gost_signature_t seed_key_pair() {
  static const char k_private_key[] =
      "; Kestrel (R) Private key file\n; Do not edit!\n"
      "093170b0-f83b-11f1-74aa-0641db96eace\n"
      "4A6631AEAEF603C65E35FFECBEAD65BDBA22FF00EAA7C505BEFFBE2987B31796\n"
      "D12F59AB9277F8471BC77942147FCD4F84248EE67EAC3FFED2DF7A547276A5A6\n"
      "A229CAF536E83A41B5C6E9E078B8745FAC54FE898447A35E46EFD3FAF8F3EEF0"
      "\n; ***EOF***\n";
  auto key = std::make_shared<runtime::security::gost_signature_t>();
  key->load_pri_buf(runtime::lstr_t(k_private_key));
  return key;
}

}  // namespace kst_fuzz
