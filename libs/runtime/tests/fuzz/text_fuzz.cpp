// Base64, percent quoting and quoted-printable texts: every decoder on the input, and every
// encoder's text decoding back to the input.
#include "fuzz_support.h"
#include "runtime/text/base64.h"
#include "runtime/text/quote.h"

// Each encoder's output must decode back to the exact input bytes, or the run traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const runtime::lstr_t input = kst_fuzz::view(data, size);
  std::string out;
  try {
    runtime::add_b64_decoded(input, out);
  } catch (const kst_fuzz::library_error&) {
  }
  try {
    runtime::dequote_string(input, out);
  } catch (const kst_fuzz::library_error&) {
  }
  // These two run outside any try, so any exception they raise ends the run.
  runtime::dequote_spaces(input);
  runtime::d_decode_qp(input);

  std::string encoded, decoded;
  runtime::add_b64_encoded(input, encoded);
  runtime::add_b64_decoded(runtime::lstr_t(encoded), decoded);
  if (decoded != kst_fuzz::text(data, size)) __builtin_trap();
  // Cleared so quote_string starts from an empty string, not the Base64 text.
  encoded.clear();
  runtime::quote_string(input.data, input.length, encoded);
  // decoded still holds the Base64 result, so the check below passes only if dequote_string
  // replaces its output.
  runtime::dequote_string(runtime::lstr_t(encoded), decoded);
  if (decoded != kst_fuzz::text(data, size)) __builtin_trap();
  // quote_spaces and dequote_spaces must round-trip too.
  if (runtime::dequote_spaces(runtime::lstr_t(runtime::quote_spaces(input))) != kst_fuzz::text(data, size)) __builtin_trap();
  return 0;
}
