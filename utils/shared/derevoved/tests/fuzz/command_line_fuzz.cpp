// The program's command line and the text it is logged as. The first byte tells how many of
// the pieces of the rest, cut at NUL bytes, are arguments (at most 15); the pieces after them
// are the include files "0" to "3" of a private directory. Names that leave the directory are
// not followed, and each file is named once at most, so that every byte of the input is taken
// once at most. Whatever the loader accepts, no password it took shows in the text: neither
// what follows the first ':' of the "auth" and "proxy-auth" values nor the "ssh-prikey" value.
// A secret that came in more than once, or that the text holds by itself (the program name,
// the asterisks, the blanks between arguments), is not looked for.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "loader/options.h"
#include "runtime/exceptions/kinds.h"
#include "temp_dir.h"

namespace {

const kst_testing::temp_dir_t& scratch() {
  static const kst_testing::temp_dir_t dir("kst-command-line-fuzz");
  return dir;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Whether `secret`, which came in once among `pieces`, shows in `text`.
bool shows(const std::string& text, const std::string& secret, const std::vector<std::string>& pieces) {
  if (secret.empty() || secret.find_first_of(" \t\n\v\f\r\"*") != std::string::npos) return false;
  if (std::string("kstderevoved").find(secret) != std::string::npos) return false;
  std::size_t seen = 0;
  for (const std::string& piece : pieces) seen += occurrences(piece, secret);
  return seen == 1 && text.find(secret) != std::string::npos;
}

std::string password(const std::string& value) {
  const std::size_t colon = value.find(':');
  return colon == std::string::npos ? std::string() : value.substr(colon + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (input.find("@/") != std::string::npos || input.find("@.") != std::string::npos) return 0;
  for (const char* name : {"@0", "@1", "@2", "@3"})
    if (occurrences(input, name) > 1) return 0;
  static const bool in_scratch = ::chdir(scratch().path().c_str()) == 0;
  if (!in_scratch) __builtin_trap();

  std::vector<std::string> pieces;
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    pieces.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  const std::size_t arguments = std::min<std::size_t>(data[0] % 16, pieces.size());
  std::vector<const char*> argv{"kstderevoved"};
  for (std::size_t i = 0; i < arguments; ++i) argv.push_back(pieces[i].c_str());
  for (int file = 0; file < 4; ++file) {
    const std::size_t piece = arguments + static_cast<std::size_t>(file);
    kst_testing::write_file(std::to_string(file), piece < pieces.size() ? pieces[piece] : std::string());
  }

  loader::options_t options;
  std::string help;
  try {
    options.parse(static_cast<int>(argv.size()), argv.data(), help);
  } catch (const runtime::cmdline::error&) {
    return 0;
  } catch (const exceptions_namespace::BUG_exception::shell&) {
    return 0;
  }
  const std::string& text = options.command_line;
  if (text.rfind("\"kstderevoved\"", 0) != 0) __builtin_trap();
  for (const std::string& secret : {password(options.auth), password(options.proxy_auth), options.ssh_prikey})
    if (shows(text, secret, pieces)) __builtin_trap();
  return 0;
}
