/*
 * Tests runtime::symbols::collection on symbol files written by write_layout: address lookups,
 * enumeration, duplicate module names, damaged or out-of-bounds content, reloading after a change,
 * and concurrent use. Each test writes a file in the scratch fixture's directory, opens a
 * collection on its path and checks results and error text. Lookups pass a fixed module base, so
 * the addresses in the layout are relative offsets.
 */
#include "runtime/symbols/collection.h"

#include <sys/time.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fs/fixture.h"
#include "symbols/layout_writer.h"

namespace {

using test_support::layout_t;
using test_support::set32;

// The text expected for a missing file, both at construction and after the file is deleted.
const std::string k_missing =
    "no such file or directory (errno=2) (Win32: the system cannot find the file specified (code=2))";

// Turns an integer address into the pointer type the collection's API takes.
const void* p(std::uintptr_t v) { return reinterpret_cast<const void*>(v); }

// Two modules: "kst.dll" with three lines and four symbols (two at one address), and
// "other.so" with one symbol.
layout_t sample() {
  // Records are listed in ascending address order, with ties at 0x1000 for lines and at 0x1100 for
  // symbols.
  layout_t layout;
  layout.modules.push_back({"kst.dll",
                            {{0x1000, "a.cpp", "/src", 10}, {0x1000, "a.h", "/inc", 3}, {0x1100, "b.cpp", "/src", 20}},
                            {{0x1000, "_ZN3kst4mainEv"}, {0x1100, "first_at_1100"}, {0x1100, "second_at_1100"}, {0x2000, "last"}}});
  layout.modules.push_back({"other.so", {}, {{0x10, "other_fn"}}});
  return layout;
}

class SymbolFiles : public kst_test::scratch {
 protected:
  std::string file() const { return at("kstlayout.sym"); }
  // Places the module at 0x400000 and queries base + relative, so `relative` is the offset stored
  // in the file; relative 0x1234 queries 0x401234.
  runtime::symbols::plocation_t locate(runtime::symbols::collection& c, std::uintptr_t relative, const char* module) {
    return c.locate(p(0x400000 + relative), module, p(0x400000));
  }
  // A null result gives an empty list, so the comparisons below need no separate null check.
  static std::vector<std::string> symbol_names(const runtime::symbols::plocation_t& l) {
    std::vector<std::string> out;
    if (l) for (const auto& s : l->symbols) out.push_back(s.name);
    return out;
  }
};

TEST_F(SymbolFiles, LooksUpSymbolsAndSourceLines) {
  ASSERT_TRUE(test_support::write_layout(file(), sample()));
  const std::string name = file();
  runtime::symbols::collection c(&name);
  EXPECT_EQ(c.path(), name);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.error(), "");
  EXPECT_EQ(c.modules(), 2u);
  // size() equals the byte size of the file as written.
  EXPECT_EQ(c.size(), static_cast<std::uint32_t>(kst_test::scratch::get(name).size()));

  // Exactly at a symbol and a line: both lines of that address, in file order.
  auto l = locate(c, 0x1000, "kst.dll");
  ASSERT_TRUE(l);
  EXPECT_EQ(symbol_names(l), std::vector<std::string>{"_ZN3kst4mainEv"});
  ASSERT_EQ(l->lines.size(), 2u);
  // Line paths join the directory and the file name with a slash.
  EXPECT_EQ(l->lines[0].path, "/src/a.cpp");
  EXPECT_EQ(l->lines[0].line, 10u);
  EXPECT_EQ(l->lines[1].path, "/inc/a.h");

  // Between records: the ones below; two symbols at one address both come back.
  l = locate(c, 0x1234, "kst.dll");
  ASSERT_TRUE(l);
  EXPECT_EQ(symbol_names(l), (std::vector<std::string>{"first_at_1100", "second_at_1100"}));
  EXPECT_EQ(l->symbols[0].address, 0x1100u);
  ASSERT_EQ(l->lines.size(), 0u) << "0x1100 is the last line record: nothing lies beyond it";

  // 0x1050 lies between the line records at 0x1000 and 0x1100, so both lines at 0x1000 come back.
  l = locate(c, 0x1050, "kst.dll");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->lines.size(), 2u);

  // Far beyond the last symbol: still the last symbol; below the first: nothing.
  EXPECT_EQ(symbol_names(locate(c, 0x7FFFFFFF, "kst.dll")), std::vector<std::string>{"last"});
  // 0xFFF is below the first symbol at 0x1000, so the result is null.
  EXPECT_FALSE(locate(c, 0xFFF, "kst.dll"));

  // Another module, then back (the current module switches each time).
  EXPECT_EQ(symbol_names(locate(c, 0x20, "other.so")), std::vector<std::string>{"other_fn"});
  EXPECT_EQ(symbol_names(locate(c, 0x1000, "kst.dll")), std::vector<std::string>{"_ZN3kst4mainEv"});

  // Names are compared byte for byte.
  EXPECT_FALSE(locate(c, 0x1000, "KST.DLL"));
  EXPECT_FALSE(locate(c, 0x1000, ""));
  // A null module name gives no result either.
  EXPECT_FALSE(c.locate(p(0x1000), nullptr, p(0)));
}

TEST_F(SymbolFiles, EnumeratesModulesLinesAndSymbols) {
  ASSERT_TRUE(test_support::write_layout(file(), sample()));
  const std::string name = file();
  runtime::symbols::collection c(&name);

  std::vector<std::string> modules;
  // The callback receives the line and symbol counts as its third and fifth arguments: 3 and 4 for
  // kst.dll, 0 and 1 for other.so.
  c.enum_modules([&](const std::string& m, std::uint32_t, std::uint32_t lines, std::uint32_t, std::uint32_t symbols) {
    modules.push_back(m + ":" + std::to_string(lines) + ":" + std::to_string(symbols));
  });
  EXPECT_EQ(modules, (std::vector<std::string>{"kst.dll:3:4", "other.so:0:1"}));

  std::vector<std::string> lines;
  c.enum_lines(
      [&](const void* a, const std::string& dir, const std::string& f, unsigned line, const std::string& m) {
        lines.push_back(m + " " + std::to_string(reinterpret_cast<std::uintptr_t>(a)) + " " + dir + "/" + f + ":" +
                        std::to_string(line));
      },
      nullptr);
  // Addresses come back relative and are printed in decimal, 0x1000 as 4096 and 0x1100 as 4352;
  // the nullptr filter covers every module.
  EXPECT_EQ(lines, (std::vector<std::string>{"kst.dll 4096 /src/a.cpp:10", "kst.dll 4096 /inc/a.h:3",
                                             "kst.dll 4352 /src/b.cpp:20"}));

  std::vector<std::string> symbols;
  auto collect = [&](const void*, const std::string& s, const std::string& m) { symbols.push_back(m + " " + s); };
  // A module name limits the enumeration to that module; nullptr covers all of them, 4 + 1 = 5
  // symbols.
  c.enum_symbols(collect, "other.so");
  EXPECT_EQ(symbols, std::vector<std::string>{"other.so other_fn"});
  symbols.clear();
  c.enum_symbols(collect, nullptr);
  EXPECT_EQ(symbols.size(), 5u);
}

TEST_F(SymbolFiles, TheFirstModuleOfANameWins) {
  layout_t layout = sample();
  // Renaming the second module to kst.dll leaves one module, and lookups reach the first one's
  // records.
  layout.modules[1].name = "kst.dll";
  ASSERT_TRUE(test_support::write_layout(file(), layout));
  const std::string name = file();
  runtime::symbols::collection c(&name);
  EXPECT_EQ(c.modules(), 1u);
  EXPECT_EQ(symbol_names(locate(c, 0x1000, "kst.dll")), std::vector<std::string>{"_ZN3kst4mainEv"});
}

TEST_F(SymbolFiles, DamagedFilesAreRejectedWithTheirReason) {
  // layout_body gives the unsealed bytes; write_sealed appends the digest.
  const std::string good = test_support::layout_body(sample());
  struct case_t {
    const char* what;
    std::string bytes;  // written as they stand (no digest added)
    bool seal;          // add the correct digest
    std::string error;
  };
  std::string flipped_content = good;
  flipped_content[10] ^= 1;
  std::string bad_marker = good;
  // Byte 3 alters the marker while a correct digest is still added, so the marker check itself is
  // what fails.
  bad_marker[3] = '2';
  // The 43 raw bytes are rejected by length before any digest check; the sealed header whose list
  // offset is 0 fails at the module count; an empty `bytes` without seal means the good body
  // sealed and then byte 10 flipped.
  std::vector<case_t> cases = {
      {"43 bytes", std::string("Sym1") + std::string(39, '\0'), false, "too short file"},
      {"44 bytes, list offset 0", std::string("Sym1") + std::string(8, '\0'), true, "invalid modules count"},
      {"marker", bad_marker, true, "invalid marker"},
      {"content changed after sealing", "", false, "invalid digest"},
  };
  // Every case reuses one path; each rejected file must leave no modules, and lookups must return
  // null.
  for (const auto& c : cases) {
    const std::string path = at("damaged.sym");
    if (c.seal) {
      ASSERT_TRUE(test_support::write_sealed(path, c.bytes));
    } else if (!c.bytes.empty()) {
      put(path, c.bytes);
    } else {
      ASSERT_TRUE(test_support::write_sealed(path, good));
      std::string sealed = get(path);
      // Byte 10 lies inside the sealed content, so the digest no longer matches it.
      sealed[10] ^= 1;
      put(path, sealed);
    }
    runtime::symbols::collection reader(&path);
    EXPECT_FALSE(reader.ok()) << c.what;
    EXPECT_EQ(reader.error(), c.error) << c.what;
    EXPECT_EQ(reader.modules(), 0u) << c.what;
    EXPECT_FALSE(reader.locate(p(0x1000), "kst.dll", p(0))) << c.what;
  }

  // A changed digest byte.
  const std::string path = at("digest.sym");
  ASSERT_TRUE(test_support::write_sealed(path, good));
  std::string sealed = get(path);
  // Flipping the top bit of the last byte changes the stored digest instead of the content, with
  // the same error.
  sealed.back() ^= 0x80;
  put(path, sealed);
  runtime::symbols::collection reader(&path);
  EXPECT_EQ(reader.error(), "invalid digest");
}

// Every count and offset that points outside the file is reported without reading or
// allocating beyond it.
TEST_F(SymbolFiles, CountsAndOffsetsOutsideTheFileAreReported) {
  test_support::layout_offsets_t where;
  const std::string good = test_support::layout_body(sample(), &where);
  // The sealed file's length as these cases take it: the body plus 32 bytes.
  const std::uint32_t length = static_cast<std::uint32_t>(good.size()) + 32;
  const std::string eof = " because of reached the end of the file (code=38)";
  struct case_t {
    std::size_t at;
    std::uint32_t value;
    std::string error;
  };
  // Each case overwrites one 32-bit field of a valid body and reseals it, so the digest passes and
  // only the bad value can fail. Values run from just short of the end (length - 2, where a 4-byte
  // read overruns) to huge counts such as 0xFFFFFFFF and 0x10000000, which must be reported at the
  // read; the expected offset is where that read starts.
  const std::vector<case_t> cases = {
      {good.size() - 4, length + 100, "unable to read modules list size (offset " + std::to_string(length + 100) + ")" + eof},
      {good.size() - 4, length - 2, "unable to read modules list size (offset " + std::to_string(length - 2) + ")" + eof},
      {where.list, 0xFFFFFFFFu, "unable to read modules list (offset " + std::to_string(where.list + 4) + ")" + eof},
      {where.list, 0x10000000u, "unable to read modules list (offset " + std::to_string(where.list + 4) + ")" + eof},
      {where.list + 4, 0xFFFFFFF0u, "unable to read module name length (offset 4294967280)" + eof},
      {where.names[0], 0xFFFFFFFFu, "unable to read module name (offset " + std::to_string(where.names[0] + 2) + ")" + eof},
      {where.list + 8, length, "unable to read module 'kst.dll' lines number (offset " + std::to_string(length) + ")" + eof},
      {where.list + 12, length - 1,
       "unable to read module 'kst.dll' symbols number (offset " + std::to_string(length - 1) + ")" + eof},
  };
  for (const auto& c : cases) {
    std::string body = good;
    // Each offset here leaves room for four bytes, so every case writes its value.
    if (c.at + 4 <= body.size()) set32(body, c.at, c.value);
    const std::string path = at("bounds.sym");
    ASSERT_TRUE(test_support::write_sealed(path, body));
    runtime::symbols::collection reader(&path);
    EXPECT_FALSE(reader.ok()) << c.error;
    EXPECT_EQ(reader.error(), c.error);
    // A file rejected on opening answers no lookups.
    EXPECT_FALSE(reader.locate(p(0x1000), "kst.dll", p(0)));
  }
}

TEST_F(SymbolFiles, BadRecordsLeaveTheModuleWithoutThemAndBadNamesCloseTheFile) {
  test_support::layout_offsets_t where;
  std::string body = test_support::layout_body(sample(), &where);
  // 0x40000000 line records of 16 bytes each would be 16 GiB.
  set32(body, where.line_blocks[0], 0x40000000u);  // 16 GiB of line records
  const std::string path = file();
  ASSERT_TRUE(test_support::write_sealed(path, body));
  runtime::symbols::collection c(&path);
  auto l = locate(c, 0x1000, "kst.dll");
  ASSERT_TRUE(l);
  // The module keeps its symbols while its unreadable lines are dropped; ok() stays true, but
  // error() records the failed read.
  EXPECT_EQ(l->lines.size(), 0u);
  EXPECT_EQ(symbol_names(l), std::vector<std::string>{"_ZN3kst4mainEv"});
  EXPECT_TRUE(c.ok());
  EXPECT_EQ(c.error(), "unable to read module kst.dll lines (offset " + std::to_string(where.line_blocks[0] + 4) +
                           ") because of reached the end of the file (code=38)");

  // A symbol whose name lies outside the file: the lookup reports it and closes the file,
  // which the next query loads again.
  body = test_support::layout_body(sample(), &where);
  const std::size_t first_symbol_record = where.symbol_blocks[0] + 4;
  // Moving the second 32-bit field of the first symbol record to 0x7FFFFFF0 puts its name far
  // outside the file.
  set32(body, first_symbol_record + 4, 0x7FFFFFF0u);
  ASSERT_TRUE(test_support::write_sealed(path, body));
  runtime::symbols::collection d(&path);
  // 0x1010 falls under the first symbol, whose name cannot be read: the lines still come back, the
  // symbols do not.
  l = locate(d, 0x1010, "kst.dll");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->lines.size(), 2u);
  EXPECT_EQ(l->symbols.size(), 0u);
  // The next query loads the file again, and the symbols at 0x1100, whose names are readable, come
  // back.
  EXPECT_EQ(symbol_names(locate(d, 0x1100, "kst.dll")), (std::vector<std::string>{"first_at_1100", "second_at_1100"}));
}

TEST_F(SymbolFiles, AChangedFileIsLoadedAgainAndAMissingOneReportsTheSystemError) {
  const std::string path = file();
  runtime::symbols::collection c(&path);
  // Opening a missing file does not throw; ok() is false and error() carries the system message.
  EXPECT_FALSE(c.ok());
  EXPECT_EQ(c.error(), k_missing);

  layout_t layout = sample();
  ASSERT_TRUE(test_support::write_layout(path, layout));
  // Once the file exists, the next lookup loads it.
  EXPECT_EQ(symbol_names(locate(c, 0x20, "other.so")), std::vector<std::string>{"other_fn"});

  layout.modules[1].symbols[0].name = "renamed_fn";
  ASSERT_TRUE(test_support::write_layout(path, layout));
  // Setting both times to 2000000000 seconds makes the rewritten file's modification time differ
  // even when both writes fall within one second.
  const timeval later[2] = {{2000000000, 0}, {2000000000, 0}};
  ASSERT_EQ(utimes(path.c_str(), later), 0);
  EXPECT_EQ(symbol_names(locate(c, 0x20, "other.so")), std::vector<std::string>{"renamed_fn"});

  ASSERT_EQ(unlink(path.c_str()), 0);
  // After the unlink, lookups fail and error() goes back to the missing-file text.
  EXPECT_FALSE(locate(c, 0x20, "other.so"));
  EXPECT_EQ(c.error(), k_missing);
}

TEST_F(SymbolFiles, ConcurrentLookupsAcrossModules) {
  ASSERT_TRUE(test_support::write_layout(file(), sample()));
  const std::string name = file();
  runtime::symbols::collection c(&name);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // Adding t puts neighbouring threads out of step, so the four threads keep switching the
        // collection between the two modules.
        const bool first = (i + t) % 2 == 0;
        auto l = first ? locate(c, 0x1000, "kst.dll") : locate(c, 0x10, "other.so");
        // A null result, a wrong count or a wrong name each count as one failure; all 2000 lookups
        // must succeed.
        if (!l || l->symbols.size() != 1 || l->symbols[0].name != (first ? "_ZN3kst4mainEv" : "other_fn")) ++wrong;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
