/*
 * Checks the in-memory string tables behind load_string and load_string_w, keyed by module handle.
 * Identifiers live in blocks of 16, block 2 holding 16 to 31, and a block is registered either
 * from id and text pairs or raw as UTF-16 entries each prefixed by its length. The handles used
 * are plain numbers, not loaded modules, and TearDown unregisters them and the null handle.
 */
#include "runtime/system/string_resource.h"

#include <gtest/gtest.h>

namespace {

namespace res = runtime::resources;

win32::HINSTANCE module_a() { return reinterpret_cast<win32::HINSTANCE>(0x1000); }
win32::HINSTANCE module_b() { return reinterpret_cast<win32::HINSTANCE>(0x2000); }

class StringResource : public ::testing::Test {
 protected:
  void TearDown() override {
    for (win32::HINSTANCE m : {module_a(), module_b(), win32::HINSTANCE{}}) res::unregister_string_tables(m);
  }
};

TEST_F(StringResource, TablesBuiltFromStrings) {
  // An empty text reads back as the default, like unregistered id 16 in the same block and ids 0
  // and 32 in other blocks.
  res::register_string_table(module_a(), {{1, L"one"}, {17, L"seventeen"}, {18, L""}, {31, L"last of block 2"}});
  res::register_string_table(module_a(), {{30, L"thirty"}});  // adds to the existing block
  const struct {
    unsigned id;
    const wchar_t* text;
  } cases[] = {
      {1, L"one"}, {17, L"seventeen"}, {30, L"thirty"}, {31, L"last of block 2"},
      {0, L"dflt"},  {16, L"dflt"},     {18, L"dflt"},   {32, L"dflt"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::load_string_w(c.id, module_a(), L"dflt"), c.text) << c.id;
  EXPECT_EQ(runtime::load_string_w(1, module_b(), L"dflt"), L"dflt");
  EXPECT_EQ(runtime::load_string_w(1, nullptr, L"dflt"), L"dflt");

  // The null handle has tables of its own, read by the narrow load_string too.
  res::register_string_table(nullptr, {{1, L"program's own"}});
  EXPECT_EQ(runtime::load_string(1, nullptr, "dflt"), "program's own");
  EXPECT_EQ(runtime::load_string(2, nullptr, "dflt"), "dflt");

  res::unregister_string_tables(module_a());
  EXPECT_EQ(runtime::load_string_w(1, module_a(), L"dflt"), L"dflt");
}

TEST_F(StringResource, CharactersBeyondTheBasicPlane) {
  // U+1F600 takes a surrogate pair in UTF-16, so storing and loading must convert it both ways.
  const std::wstring text = L"G\u00fc\U0001F600!";
  res::register_string_table(module_a(), {{5, text}});
  EXPECT_EQ(runtime::load_string_w(5, module_a(), L""), text);
}

TEST_F(StringResource, RawBlocksAreNeverReadPastTheirEnd) {
  // Block 2 holds the identifiers 16 to 31: entry 0 "ab", entry 1 "xyz", then the block ends.
  res::register_string_block(module_b(), 2, std::u16string{2, u'a', u'b', 3, u'x', u'y', u'z'});
  EXPECT_EQ(runtime::load_string_w(16, module_b(), L"d"), L"ab");
  EXPECT_EQ(runtime::load_string_w(17, module_b(), L"d"), L"xyz");
  EXPECT_EQ(runtime::load_string_w(18, module_b(), L"d"), L"d");
  EXPECT_EQ(runtime::load_string_w(31, module_b(), L"d"), L"d");

  // An entry whose length runs past the block, and a skip that jumps past it.
  res::register_string_block(module_b(), 2, std::u16string{2, u'a', u'b', 9, u'x'});
  // Entry 1 claims 9 units with 1 left, so it and every later id read as the default.
  EXPECT_EQ(runtime::load_string_w(17, module_b(), L"d"), L"d");
  EXPECT_EQ(runtime::load_string_w(18, module_b(), L"d"), L"d");
  res::register_string_block(module_b(), 2, std::u16string{});
  EXPECT_EQ(runtime::load_string_w(16, module_b(), L"d"), L"d");

  // A table added later rebuilds the block from the entries that can be read.
  res::register_string_block(module_b(), 2, std::u16string{2, u'a', u'b', 9, u'x'});
  res::register_string_table(module_b(), {{18, L"new"}});
  // Only entry 0 survives the rebuild; entry 1 was unreadable.
  EXPECT_EQ(runtime::load_string_w(16, module_b(), L"d"), L"ab");
  EXPECT_EQ(runtime::load_string_w(17, module_b(), L"d"), L"d");
  EXPECT_EQ(runtime::load_string_w(18, module_b(), L"d"), L"new");
}

}  // namespace
