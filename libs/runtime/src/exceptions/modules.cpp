// Module snapshots over the dynamic loader's list of loaded objects, and the resolution of an
// address to the nearest exported function through the module's dynamic symbol table.
//
// Every read of a module image is checked against the module's readable segments first, so
// that a damaged or unusual image leaves the address unresolved instead of faulting.
#include "runtime/exceptions/modules.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/executable.h"
#include "runtime/text/lstr.h"

namespace runtime::win32::modules {

keeper::keeper(const char* name) noexcept {
  if (name == nullptr || *name == '\0') return;
  // RTLD_NOLOAD only takes a reference on a module that is already loaded.
  handle_ = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
}

keeper::keeper(keeper&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }

keeper& keeper::operator=(keeper&& other) noexcept {
  assign(static_cast<keeper&&>(other));
  return *this;
}

keeper::~keeper() { clear(); }

void keeper::assign(keeper&& other) noexcept {
  if (this == &other) return;
  clear();
  handle_ = other.handle_;
  other.handle_ = nullptr;
}

void keeper::clear() noexcept {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

namespace {

int collect(dl_phdr_info* info, std::size_t, void* data) {
  auto& out = *static_cast<std::vector<module_t>*>(data);
  module_t m;
  m.bias = static_cast<std::uintptr_t>(info->dlpi_addr);
  m.headers = info->dlpi_phdr;
  m.header_count = info->dlpi_phnum;
  std::uintptr_t low = UINTPTR_MAX, high = 0;
  for (unsigned i = 0; i < m.header_count; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    low = std::min<std::uintptr_t>(low, ph.p_vaddr);
    high = std::max<std::uintptr_t>(high, ph.p_vaddr + ph.p_memsz);
  }
  if (low < high) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    m.base = (m.bias + low) & ~(page - 1);
    m.size = m.bias + high - m.base;
  }
  m.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  out.push_back(std::move(m));
  return 0;
}

}  // namespace

loaded::loaded() {
  dl_iterate_phdr(&collect, &modules_);
  keepers_.resize(modules_.size());
  for (std::size_t i = 0; i < modules_.size(); ++i) {
    module_t& m = modules_[i];
    if (i == 0 && m.path.empty()) {
      // The program itself: it is never unloaded, and the loader does not name it.
      m.path = platform_impl::executable_path();
    } else if (m.path.find('/') != std::string::npos) {
      keeper k(m.path.c_str());
      link_map* map = nullptr;
      if (k.empty() || dlinfo(k.handle(), RTLD_DI_LINKMAP, &map) != 0 || map == nullptr ||
          static_cast<std::uintptr_t>(map->l_addr) != m.bias) {
        // Unloaded since the list was taken (or replaced by another image): nothing may be
        // read from its range any more.
        m.size = 0;
        m.headers = nullptr;
        m.header_count = 0;
      }
      keepers_[i].assign(static_cast<keeper&&>(k));
    }
    // Modules named without a path (the kernel's virtual shared object) stay mapped for the
    // life of the process.
    const std::size_t slash = m.path.rfind('/');
    m.name_offset = slash == std::string::npos ? 0 : slash + 1;
    for (char& c : m.path) c = lstr_t::lc(c);
  }
}

loaded::~loaded() = default;

}  // namespace runtime::win32::modules

namespace runtime::symbols {

namespace {

using runtime::win32::modules::module_t;

#if __ELF_NATIVE_CLASS == 64
constexpr unsigned char k_native_class = ELFCLASS64;
#else
constexpr unsigned char k_native_class = ELFCLASS32;
#endif

// The readable segments of one image, for bounds checks before every read.
class image_t {
 public:
  explicit image_t(const module_t& m) : m_(m) {}

  bool readable(std::uintptr_t address, std::size_t length) const noexcept {
    if (m_.headers == nullptr) return false;
    const auto* ph = static_cast<const ElfW(Phdr)*>(m_.headers);
    for (unsigned i = 0; i < m_.header_count; ++i) {
      if (ph[i].p_type != PT_LOAD || (ph[i].p_flags & PF_R) == 0) continue;
      const std::uintptr_t start = m_.bias + ph[i].p_vaddr;
      if (address >= start && address - start <= ph[i].p_memsz && length <= ph[i].p_memsz - (address - start))
        return true;
    }
    return false;
  }

  template <class T>
  const T* at(std::uintptr_t address, std::size_t count = 1) const noexcept {
    if (count > SIZE_MAX / sizeof(T) || address % alignof(T) != 0 || !readable(address, count * sizeof(T)))
      return nullptr;
    return reinterpret_cast<const T*>(address);
  }

  // A dynamic-section address: the loader relocates most of them in place, but not all
  // (nor on every system); a value inside the image is taken as it is, a smaller one as
  // relative to the load bias.
  std::uintptr_t dynamic_address(std::uintptr_t value) const noexcept {
    if (m_.contains(value)) return value;
    return value < m_.size ? m_.bias + value : 0;
  }

  // The image starts with an ELF header of this process's class and machine.
  bool valid() const noexcept {
    const auto* ph = static_cast<const ElfW(Phdr)*>(m_.headers);
    if (ph == nullptr) return false;
    for (unsigned i = 0; i < m_.header_count; ++i) {
      if (ph[i].p_type != PT_LOAD || ph[i].p_offset != 0) continue;
      const auto* eh = at<ElfW(Ehdr)>(m_.bias + ph[i].p_vaddr);
      if (eh == nullptr) return false;
      return std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == k_native_class &&
             eh->e_ident[EI_DATA] == host_data();
    }
    return false;
  }

  const ElfW(Dyn)* dynamic(std::size_t& count) const noexcept {
    const auto* ph = static_cast<const ElfW(Phdr)*>(m_.headers);
    for (unsigned i = 0; i < m_.header_count; ++i) {
      if (ph[i].p_type != PT_DYNAMIC) continue;
      count = ph[i].p_memsz / sizeof(ElfW(Dyn));
      return at<ElfW(Dyn)>(m_.bias + ph[i].p_vaddr, count);
    }
    return nullptr;
  }

 private:
  static unsigned char host_data() noexcept {
    const std::uint16_t probe = 1;
    return *reinterpret_cast<const unsigned char*>(&probe) == 1 ? ELFDATA2LSB : ELFDATA2MSB;
  }

  const module_t& m_;
};

// The number of entries of the dynamic symbol table, from the SysV or the GNU hash table.
std::size_t symbol_count(const image_t& image, std::uintptr_t sysv_hash, std::uintptr_t gnu_hash) {
  if (sysv_hash != 0) {
    const auto* h = image.at<std::uint32_t>(sysv_hash, 2);
    return h != nullptr ? h[1] : 0;
  }
  if (gnu_hash == 0) return 0;
  const auto* h = image.at<std::uint32_t>(gnu_hash, 4);
  if (h == nullptr) return 0;
  const std::uint32_t buckets = h[0], offset = h[1], bloom = h[2];
  const std::uintptr_t bucket_address = gnu_hash + 16 + std::uintptr_t(bloom) * sizeof(ElfW(Addr));
  const auto* bucket = image.at<std::uint32_t>(bucket_address, buckets);
  if (bucket == nullptr) return 0;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < buckets; ++i) last = std::max(last, bucket[i]);
  if (last < offset) return offset;
  const std::uintptr_t chain = bucket_address + std::uintptr_t(buckets) * 4;
  for (std::uint32_t index = last;; ++index) {
    const auto* entry = image.at<std::uint32_t>(chain + std::uintptr_t(index - offset) * 4);
    if (entry == nullptr) return 0;
    if ((*entry & 1u) != 0) return std::size_t(index) + 1;
  }
}

bool exported_function(const ElfW(Sym)& s) noexcept {
  const unsigned type = ELF64_ST_TYPE(s.st_info), bind = ELF64_ST_BIND(s.st_info);
  const unsigned visibility = ELF64_ST_VISIBILITY(s.st_other);
  return (type == STT_FUNC || type == STT_GNU_IFUNC) && s.st_shndx != SHN_UNDEF && s.st_value != 0 &&
         (bind == STB_GLOBAL || bind == STB_WEAK || bind == STB_GNU_UNIQUE) &&
         (visibility == STV_DEFAULT || visibility == STV_PROTECTED);
}

char* heap_copy(const char* text, std::size_t length) {
  char* out = static_cast<char*>(std::malloc(length + 1));
  if (out == nullptr) throw std::bad_alloc();
  std::memcpy(out, text, length);
  out[length] = '\0';
  return out;
}

// Finds the exported function nearest at or below `address`: its address and name (or
// "@" and its index in the symbol table when it has none).
bool nearest_export(const image_t& image, std::uintptr_t bias, std::uintptr_t address, const void*& found,
                    char*& name) {
  std::size_t dyn_count = 0;
  const ElfW(Dyn)* dyn = image.dynamic(dyn_count);
  if (dyn == nullptr) return false;
  std::uintptr_t symtab = 0, strtab = 0, sysv_hash = 0, gnu_hash = 0;
  std::size_t strsz = 0, syment = sizeof(ElfW(Sym));
  for (std::size_t i = 0; i < dyn_count && dyn[i].d_tag != DT_NULL; ++i) {
    const auto value = static_cast<std::uintptr_t>(dyn[i].d_un.d_ptr);
    switch (dyn[i].d_tag) {
      case DT_SYMTAB: symtab = image.dynamic_address(value); break;
      case DT_STRTAB: strtab = image.dynamic_address(value); break;
      case DT_HASH: sysv_hash = image.dynamic_address(value); break;
      case DT_GNU_HASH: gnu_hash = image.dynamic_address(value); break;
      case DT_STRSZ: strsz = dyn[i].d_un.d_val; break;
      case DT_SYMENT: syment = dyn[i].d_un.d_val; break;
      default: break;
    }
  }
  if (symtab == 0 || strtab == 0 || syment < sizeof(ElfW(Sym)) || image.at<char>(strtab, strsz) == nullptr) return false;
  const std::size_t count = symbol_count(image, sysv_hash, gnu_hash);

  std::size_t best = 0;
  std::uintptr_t best_distance = UINTPTR_MAX;
  for (std::size_t i = 1; i < count; ++i) {
    const auto* s = image.at<ElfW(Sym)>(symtab + i * syment);
    if (s == nullptr) break;
    if (!exported_function(*s)) continue;
    const std::uintptr_t at = bias + s->st_value;
    if (at > address || address - at >= best_distance) continue;
    best = i;
    best_distance = address - at;
    if (best_distance == 0) break;
  }
  if (best == 0) return false;

  const auto* s = image.at<ElfW(Sym)>(symtab + best * syment);
  found = reinterpret_cast<const void*>(bias + s->st_value);
  const char* strings = reinterpret_cast<const char*>(strtab);
  const char* end = s->st_name < strsz ? static_cast<const char*>(std::memchr(strings + s->st_name, '\0', strsz - s->st_name))
                                       : nullptr;
  if (end != nullptr && end != strings + s->st_name) {
    name = heap_copy(strings + s->st_name, static_cast<std::size_t>(end - (strings + s->st_name)));
  } else {
    char buffer[32];
    const int n = std::snprintf(buffer, sizeof(buffer), "@%lu", static_cast<unsigned long>(best));
    name = heap_copy(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

info_t::~info_t() { clear(); }

void info_t::clear() noexcept {
  std::free(module);
  std::free(path);
  std::free(symbol);
  module = path = symbol = nullptr;
  base = symbol_address = nullptr;
}

bool info_t::fill(const void* address, const win32::modules::loaded& snapshot) {
  clear();
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  for (const module_t& m : snapshot.list()) {
    if (!m.contains(target)) continue;
    const image_t image(m);
    if (!image.valid()) continue;
    base = reinterpret_cast<const void*>(m.base);
    const std::string name = m.name();
    module = heap_copy(name.c_str(), name.size());
    for (char* c = module; *c != '\0'; ++c) *c = lstr_t::lc(*c);
    path = heap_copy(m.path.c_str(), m.path.size());
    const void* found = nullptr;
    char* text = nullptr;
    if (nearest_export(image, m.bias, target, found, text)) {
      symbol_address = found;
      symbol = text;
    }
    break;
  }
  return symbol_address != nullptr;
}

}  // namespace runtime::symbols
