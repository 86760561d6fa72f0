// GOST key files and signed files: the first byte chooses the reader (0 public key, 1 private
// key, 2 signed file). Signed files are checked with the key that signed the seed "signed".
#include "fuzz_support.h"
#include "runtime/security/gost_signature.h"

namespace {

const char k_public_key[] =
    "; Kestrel (R) Public key file\n; Do not edit!\n"
    "6e1707c0-f7f4-11f1-4e02-bc6095b12854\n"
    "70393EB355F8D7206F7114C0AABFA6C63EC455C11F895A7A6C8248B455DA9F99\n"
    "BDAF177B3E36DEAE2C834ADB231F5F71DB896D4C2965AC41CE16A2C021348C7B"
    "\n; ***EOF***\n";

runtime::security::gost_signature_t& checker() {
  static runtime::security::gost_signature_t key;
  static const bool loaded = (key.load_pub_buf(runtime::lstr_t(k_public_key)), true);
  static_cast<void>(loaded);
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const runtime::lstr_t rest = kst_fuzz::view(data + 1, size - 1);
  try {
    switch (data[0] % 3) {
      case 0: {
        runtime::security::gost_signature_t key;
        key.load_pub_buf(rest);
        break;
      }
      case 1: {
        runtime::security::gost_signature_t key;
        key.load_pri_buf(rest);
        break;
      }
      default:
        checker().check_file(rest.data, rest.length);
        break;
    }
  } catch (const kst_fuzz::library_error&) {
  }
  return 0;
}
