// Symbol layout files: the input is the file without its SHA-256 seal, which is added here so
// that the reader gets past it; every module, line and symbol is then read and a few
// addresses looked up.
#include "fuzz_support.h"
#include "runtime/hash/digest.h"
#include "runtime/symbols/collection.h"
#include "temp_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kst_testing::temp_dir_t dir("kst-symbols-fuzz");
  runtime::hash::sha256_t seal;
  seal.feed(kst_fuzz::view(data, size));
  seal.finalize();
  kst_testing::write_file(dir / "kstlayout.sym",
                          kst_fuzz::text(data, size) +
                              std::string(reinterpret_cast<const char*>(seal.raw_digest()), seal.digest_length()));
  const std::string name = dir / "kstlayout.sym";
  runtime::symbols::collection symbols(&name);
  if (!symbols.ok()) return 0;
  std::vector<std::string> modules;
  symbols.enum_modules([&](const std::string& module, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
    modules.push_back(module);
  });
  symbols.enum_lines([](const void*, const std::string&, const std::string&, unsigned, const std::string&) {}, nullptr);
  symbols.enum_symbols([](const void*, const std::string&, const std::string&) {}, nullptr);
  static const char base[0x10000] = {};
  for (const std::string& module : modules)
    for (const std::size_t at : {0x0, 0x10, 0x1000, 0xFFFF}) symbols.locate(base + at, module.c_str(), base);
  return 0;
}
