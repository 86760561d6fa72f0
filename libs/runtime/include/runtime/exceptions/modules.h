// The process's loaded modules, and the resolution of a code address to its module and the
// nearest exported function.
//
// A snapshot (runtime::win32::modules::loaded) lists every module with its image range and
// full path, and holds a load reference on each module that can be unloaded, so that its
// image stays mapped while addresses are resolved against it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace runtime::win32::modules {

// A load reference on one module.
class keeper {
 public:
  keeper() noexcept = default;
  // Takes a reference on the loaded module of that name (its path as the loader knows it);
  // a module that is not loaded, or cannot be unloaded anyway, gives an empty keeper.
  explicit keeper(const char* name) noexcept;
  keeper(keeper&& other) noexcept;
  keeper& operator=(keeper&& other) noexcept;
  keeper(const keeper&) = delete;
  keeper& operator=(const keeper&) = delete;
  ~keeper();

  // Releases its own reference and takes the other's.
  void assign(keeper&& other) noexcept;
  void clear() noexcept;
  bool empty() const noexcept { return handle_ == nullptr; }
  // The loader's handle of the module; null when empty.
  void* handle() const noexcept { return handle_; }

 private:
  void* handle_ = nullptr;
};

// One module of a snapshot.
struct module_t {
  std::uintptr_t base = 0;       // start of the image (its lowest mapped address)
  std::size_t size = 0;          // extent of the image from `base`
  std::string path;              // full path, in lower case
  std::size_t name_offset = 0;   // where the file name starts in `path`
  // Address arithmetic of the image format: addresses inside the image are relative to the
  // load bias; the program headers describe the mapped segments.
  std::uintptr_t bias = 0;
  const void* headers = nullptr;
  unsigned header_count = 0;

  const char* name() const noexcept { return path.c_str() + name_offset; }
  bool contains(std::uintptr_t address) const noexcept { return address >= base && address - base < size; }
};

class loaded {
 public:
  // Takes the snapshot.
  loaded();
  // Releases every keeper and the list.
  ~loaded();
  loaded(const loaded&) = delete;
  loaded& operator=(const loaded&) = delete;

  bool ok() const noexcept { return status_ == 0; }
  // 0 when the snapshot succeeded, else the failing call's status.
  unsigned status() const noexcept { return status_; }
  const std::vector<module_t>& list() const noexcept { return modules_; }

 private:
  std::vector<module_t> modules_;
  std::vector<keeper> keepers_;
  unsigned status_ = 0;
};

}  // namespace runtime::win32::modules

namespace runtime::symbols {

// The resolution of one address; all fields null when it is not resolved.
struct info_t {
  char* module = nullptr;             // the module's file name, in lower case (C heap)
  char* path = nullptr;               // the module's full path, as the snapshot gives it (C heap)
  const void* base = nullptr;         // the module's base address
  char* symbol = nullptr;             // nearest exported function at or below the address (C heap)
  const void* symbol_address = nullptr;

  info_t() noexcept = default;
  info_t(const info_t&) = delete;
  info_t& operator=(const info_t&) = delete;
  ~info_t();

  // Resolves the address against the snapshot; true when an exported function was found.
  // Module and path are set whenever a module of the snapshot holds the address.
  bool fill(const void* address, const win32::modules::loaded& snapshot);
  void clear() noexcept;
};

}  // namespace runtime::symbols
