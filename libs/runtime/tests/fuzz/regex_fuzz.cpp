// Regular expressions written as "qr{pattern}flags" (the first line) run over a subject (the
// rest): matches, global matches, splits and replacements.
#include "fuzz_support.h"
#include "runtime/regex/regexp.h"

// Lines are typed so the pattern text (ending at the first newline) and the subject can both come
// from one input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = kst_fuzz::text(data, size);
  // If there is no newline, find gives npos, which the min turns into the input size, so the whole
  // input is the pattern line.
  const std::size_t line_end = std::min(input.find('\n'), input.size());
  // With no newline, line_end + 1 would point past the end; the min clamps it so the subject is
  // empty.
  const std::string subject = input.substr(std::min(line_end + 1, input.size()));
  std::string pattern, flags;
  int options = 0;
  // A first line that is not a valid qr{} expression ends the input before any regex is built.
  if (!runtime::regexp_t::parse_qr_expr(runtime::lstr_t(input.data(), static_cast<std::uint32_t>(line_end)), pattern,
                                        options, flags, false))
    return 0;
  try {
    const runtime::regexp_t re(runtime::lstr_t(pattern), options);
    runtime::regexp_t::captures_t captures;
    std::string out;
    std::vector<std::string> pieces;
    // substr runs only on captures from a successful match.
    if (re.match(captures, subject.data(), static_cast<int>(subject.size()), 0))
      runtime::regexp_t::substr(pieces, subject.data(), captures);
    // Cleared so gmatch gets an empty vector, not what match left in it.
    captures.clear();
    re.gmatch(captures, subject.data(), static_cast<unsigned>(subject.size()), 0);
    re.split(pieces, subject.c_str(), true, 0);
    // "<\\0\\1>" is six characters: <, backslash, 0, backslash, 1, >.
    re.replace(out, subject.data(), static_cast<int>(subject.size()), "<\\0\\1>", 6);
    re.replace_by(subject.data(), static_cast<int>(subject.size()), "-", 1);
  } catch (const kst_fuzz::library_error&) {
  }
  return 0;
}
