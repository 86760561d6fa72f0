// Symbol layout files ("kstlayout.sym"): for each module of the system, the functions and
// source lines at addresses relative to the module's base, written by the build and read
// here to name the frames of call stacks.
//
// File layout (integers unsigned little-endian, 32 bits unless said otherwise; offsets from
// the start of the file; L is the file's length, at least 44):
//   0       "Sym1"
//   L - 36  M, offset of the module list (never 0)
//   L - 32  SHA-256 of the first L - 32 bytes
//   module list at M: count N, then N entries (name string, line block, symbol block offsets)
//   string: 16-bit length n, then n bytes
//   line block: count, then records of (relative address, file name string, directory name
//               string, line number), ascending by address
//   symbol block: count, then records of (relative address, name string), ascending
// Every count and offset is checked against the file's length before it is used; a damaged
// file is rejected with a text that says why, and nothing here throws for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace runtime::symbols {

struct location_t {
  struct line_t {
    std::string path;           // directory, "/", file name
    std::uint32_t address = 0;  // relative to the module's base
    unsigned line = 0;
  };
  struct symbol_t {
    std::string name;  // as stored (possibly in the compiler's decorated form)
    std::uint32_t address = 0;
  };
  std::vector<line_t> lines;
  std::vector<symbol_t> symbols;
};

// Empty when nothing was found.
using plocation_t = std::unique_ptr<location_t>;

class collection {
 public:
  class impl;

  using module_fn = std::function<void(const std::string& name, std::uint32_t first_line, std::uint32_t lines,
                                       std::uint32_t first_symbol, std::uint32_t symbols)>;
  using line_fn = std::function<void(const void* address, const std::string& directory, const std::string& file,
                                     unsigned line, const std::string& module)>;
  using symbol_fn = std::function<void(const void* address, const std::string& name, const std::string& module)>;

  // Stores the file name (none for null: "kstlayout.sym" beside the executable); nothing is
  // opened until the first query.
  explicit constexpr collection(const std::string* file_name)
      : name_(file_name != nullptr ? new std::string(*file_name) : nullptr) {}
  ~collection();
  collection(const collection&) = delete;
  collection& operator=(const collection&) = delete;

  // The function and source lines at `address` inside the module of that (lower-case file)
  // name whose image starts at `base`.
  plocation_t locate(const void* address, const char* module, const void* base);
  // The file is open and passed every check.
  bool ok();
  // The last load or read error ("still not opened" before the first load).
  std::string error();
  unsigned modules();
  // The file's length (low 32 bits).
  std::uint32_t size();
  // The file's full path.
  const std::string& path();

  void enum_modules(const module_fn& fn);
  // Every line record (or symbol record) of every module, or of the named module only.
  void enum_lines(const line_fn& fn, const char* module);
  void enum_symbols(const symbol_fn& fn, const char* module);

 private:
  impl& get();

  std::atomic<impl*> impl_{nullptr};
  const std::string* name_;  // owned; null when none was given
};

// The process-wide reader of "kstlayout.sym" beside the executable.
extern collection g_symbols;

}  // namespace runtime::symbols
