// Command lines with "@file" includes: the input, cut at NUL bytes, gives the include files
// "0" to "7" of a private directory; the command line is "@0". Names that leave the directory
// are not followed (the files a user names are the user's to choose).
#include <unistd.h>

#include <cstring>

#include "fuzz_support.h"
#include "runtime/cmdline/parser.h"
#include "temp_dir.h"

namespace {

const kst_testing::temp_dir_t& scratch() {
  static const kst_testing::temp_dir_t dir("kst-cmdline-fuzz");
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = kst_fuzz::text(data, size);
  if (input.find("@/") != std::string::npos || input.find("@.") != std::string::npos) return 0;
  static const bool in_scratch = ::chdir(scratch().path().c_str()) == 0;
  if (!in_scratch) __builtin_trap();
  std::size_t start = 0;
  for (int file = 0; file < 8; ++file) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    kst_testing::write_file(std::to_string(file), input.substr(start, end - start));
    start = std::min(end + 1, input.size());
  }
  int number = 0;
  std::string text;
  std::vector<std::string> list;
  bool flag = false;
  const runtime::cmdline::parser parser({runtime::cmdline::create("number", number, {}, ""),
                                         runtime::cmdline::create("text", text, {}, ""),
                                         runtime::cmdline::create("list", list, {}, ""),
                                         runtime::cmdline::create("flag", flag, {}, "")});
  const char* argv[] = {"program", "@0"};
  try {
    parser.parse(2, argv);
    std::string canonical;
    parser.store_parsed_switches(canonical);
  } catch (const runtime::cmdline::error&) {
  } catch (const kst_fuzz::library_error&) {
  }
  return 0;
}
