/*
 * Checks win::regkey_tpl_t, a wrapper over a registry key handle, against the registry calls. The
 * fixture creates a fresh key under HKEY_CURRENT_USER named after the test, and each test writes
 * and reads values below it. put_raw writes bytes of any type directly, and raw reads the bytes
 * back through the wrapper. Failures raise an exception whose kind follows the system error code
 * and whose text gives the key or value name, the system message and the code. TearDown restores
 * the platform flags that one test changes through win::seams.
 */
#include "runtime/win/regkey.h"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text/error_text.h"

#include "runtime/exceptions/kinds.h"
#include "runtime/platform/platform.h"
#include "runtime/win/seams.h"
#include "win32/last_error.h"

namespace {

using namespace win32;
using key_t = win::regkey_tpl_t<true>;
using strings = std::vector<std::string>;
using bytes = std::vector<unsigned char>;

// Each test works below its own key of HKEY_CURRENT_USER\Software\kst-tests.
class RegKey : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::string("Software\\kst-tests\\") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // key_ holds the test's own key, with full access, for the rest of the test.
    key_.create(HKEY_CURRENT_USER, path_.c_str(), KEY_ALL_ACCESS);
  }
  void TearDown() override { win::seams::reset_platform_flags(); }

  // Writes raw bytes of any type, as another program could.
  void put_raw(const char* name, DWORD type, const std::string& data) {
    // The size is passed exactly as given, so strings get no terminating NUL added.
    ASSERT_EQ(RegSetValueExA(key_.hkey, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              0);
  }
  std::string raw(const char* name) {
    std::vector<unsigned char> data;
    DWORD type = 0;
    // The type is read but dropped; only the bytes are returned.
    key_.query_data_and_type(name, data, type);
    return std::string(data.begin(), data.end());
  }

  std::string path_;
  key_t key_;
};

using exceptions_namespace::regkey_access_denied_exception;
using exceptions_namespace::regkey_exception;
using exceptions_namespace::regkey_not_exists_exception;
using exceptions_namespace::regkey_wrong_type_exception;

TEST_F(RegKey, FailuresNameTheKeyOrValueAndChooseTheKindByCode) {
  key_t k;
  // Codes 2 and 3 (missing value or key) raise regkey_not_exists_exception, and code 5 raises
  // regkey_access_denied_exception. Other codes raise a plain regkey_exception.
  EXPECT_EQ(error_text<regkey_not_exists_exception>([&] { k.open(key_.hkey, "missing\\leaf", KEY_READ); }),
            "missing\\leaf: The system cannot find the path specified (code=3)");
  EXPECT_EQ(k.hkey, nullptr) << "a failed open leaves the object as it was";
  EXPECT_EQ(error_text<regkey_not_exists_exception>([&] { key_.query_dword_value("nothing"); }),
            "nothing: The system cannot find the file specified (code=2)");
  // A null name stands for the default value, which leaves the name part of the message empty.
  EXPECT_EQ(error_text<regkey_not_exists_exception>([&] { key_.delete_value<char>(nullptr); }),
            ": The system cannot find the file specified (code=2)");

  // is_key_exists returns false for a missing key but raises when a key on the way to it is
  // missing.
  EXPECT_FALSE(key_t::is_key_exists(key_.hkey, "missing", KEY_READ));
  EXPECT_EQ(error_text<regkey_not_exists_exception>([&] { key_t::is_key_exists(key_.hkey, "missing\\leaf", 0); }),
            "missing\\leaf: The system cannot find the path specified (code=3)");

  key_t reader;
  reader.open(HKEY_CURRENT_USER, path_.c_str(), KEY_READ);
  // A key opened only for reading refuses writes with code 5.
  EXPECT_EQ(error_text<regkey_access_denied_exception>([&] { reader.set_dword_value("x", 1); }),
            "x: Access is denied (code=5)");

  put_raw("eight", REG_DWORD, std::string(8, '\1'));
  // A REG_DWORD of eight bytes does not fit the four-byte read, giving code 234.
  EXPECT_EQ(error_text<regkey_exception>([&] { key_.query_dword_value("eight"); }),
            "eight: More data is available (code=234)");

  // Wide names are written in the local code page.
  EXPECT_EQ(error_text<regkey_not_exists_exception>([&] { key_.query_value_type(L"n\u00e4me"); }),
            "n\xc3\xa4me: The system cannot find the file specified (code=2)");
}

TEST_F(RegKey, TypeCheckOfQueries) {
  key_.set_string_value<char>("text", "1", REG_SZ);
  // Typed queries compare the stored type first; in these messages 4 is REG_DWORD, 1 is REG_SZ and
  // 11 is REG_QWORD.
  EXPECT_EQ(error_text<regkey_wrong_type_exception>([&] { key_.query_dword_value("text"); }),
            "requested (4) registry type does not match (1)");
  key_.set_dword_value("n", 1);
  EXPECT_EQ(error_text<regkey_wrong_type_exception>([&] { key_.query_qword_value("n"); }),
            "requested (11) registry type does not match (4)");

  key_.set_string_value<char>("path", "%TEMP%\\x", REG_EXPAND_SZ);
  std::string text;
  DWORD type = 0;
  // The third argument, when given, receives the stored type.
  key_.query_string_value("path", text, &type);
  EXPECT_EQ(text, "%TEMP%\\x") << "no environment expansion";
  EXPECT_EQ(type, REG_EXPAND_SZ);

  key_.set_qword_value("big", 0x1122334455667788ull);
  EXPECT_EQ(key_.query_qword_value("big"), 0x1122334455667788ull);
  EXPECT_EQ(key_.query_dword_value("n"), 1u);
  EXPECT_EQ(key_.query_value_type("big"), REG_QWORD);
}

TEST_F(RegKey, StringAndMultiStringEdges) {
  put_raw("bare", REG_SZ, "abc");  // no terminating NUL
  std::string text;
  // With no stored NUL, the string ends at the end of the data.
  key_.query_string_value("bare", text);
  EXPECT_EQ(text, "abc");

  struct case_t {
    const char* data;
    std::size_t size;
    DWORD type;
    strings expected;
  };
  const case_t cases[] = {
      {"a\0b\0", 5, REG_MULTI_SZ, {"a", "b"}},
      {"abc", 4, REG_SZ, {"abc"}},
      {"a\0\0b\0", 6, REG_MULTI_SZ, {"a", "", "b"}},
      {"a\0b", 3, REG_MULTI_SZ, {"a", "b"}},  // no final NULs at all
      {"", 1, REG_MULTI_SZ, {}},
      {"", 0, REG_MULTI_SZ, {}},
  };
  // Each case overwrites the same value, and got starts with a stale entry to show that the list
  // is replaced. Strings end at each NUL, and an empty string between two others is kept. A list
  // that stops without its NULs still keeps its last string. Empty data or a lone NUL give no
  // strings, and a REG_SZ reads as one string.
  for (const auto& c : cases) {
    put_raw("multi", c.type, std::string(c.data, c.size));
    strings got{"stale"};
    key_.query_multistring_value("multi", got);
    EXPECT_EQ(got, c.expected) << "data of " << c.size << " bytes";
  }

  // A multi-string read as a string keeps its inner NULs.
  put_raw("multi", REG_MULTI_SZ, std::string("a\0b\0\0", 5));
  key_.query_string_value("multi", text);
  // Only the final NUL is dropped; the inner ones stay.
  EXPECT_EQ(text, std::string("a\0b\0", 4));

  key_.set_multistring_value<char>("list", {});
  // An empty list is written as one NUL. A full list is written as each string with its NUL plus
  // one more NUL at the end, 9 bytes for one and two.
  EXPECT_EQ(raw("list"), std::string(1, '\0'));
  key_.set_multistring_value<char>("list", {"one", "two"});
  EXPECT_EQ(raw("list"), std::string("one\0two\0\0", 9));
  EXPECT_EQ(key_.query_value_type("list"), REG_MULTI_SZ);

  // Only string types are accepted; any other raises a BUG_exception before anything is written.
  EXPECT_THROW(key_.set_string_value<char>("wrong", "x", REG_DWORD), exceptions_namespace::BUG_exception::shell);
  EXPECT_FALSE(key_.is_value_exists("wrong"));
  // 3 is REG_BINARY.
  EXPECT_EQ(error_text<exceptions_namespace::BUG_exception>([&] { key_.set_string_value<char>("w", "", 3); }),
            "wrong type for regkey_tpl_t<FreeHKEYOnReset>::set_string_value");
}

TEST_F(RegKey, BinaryValuesAndDefaults) {
  // Zero bytes from a null pointer store an empty value, and the query replaces the three bytes
  // already in data.
  key_.set_binary_value<char>("empty", nullptr, 0);
  bytes data{1, 2, 3};
  key_.query_binary_value("empty", data);
  EXPECT_TRUE(data.empty());
  const unsigned char blob[] = {0, 10, 255};
  key_.set_binary_value("blob", blob, 3);
  key_.query_binary_value("blob", data);
  EXPECT_EQ(data, bytes({0, 10, 255}));

  EXPECT_EQ(key_.query_dword_value_def("missing", 77u), 77u);
  // The _def queries give the default when the value is missing, when it has another type, or when
  // the object holds no key.
  EXPECT_EQ(key_.query_qword_value_def("blob", 5ull), 5ull) << "a wrong type also gives the default";
  key_.query_binary_value_def("missing", data, bytes{9});
  EXPECT_EQ(data, bytes{9});
  std::string text = "old";
  DWORD type = 1234;
  key_.query_string_value_def("missing", text, std::string("def"), &type);
  EXPECT_EQ(text, "def");
  EXPECT_EQ(type, 1234u) << "the type out is left as it was";
  key_t empty;
  EXPECT_EQ(empty.query_dword_value_def("x", 3u), 3u) << "even without a key";
}

TEST_F(RegKey, WideFormsRoundTripThroughTheStore) {
  key_t w;
  w.create(key_.hkey, L"w\u00fcde", KEY_ALL_ACCESS);
  w.set_string_value<wchar_t>(L"t", L"gr\u00fc\u00df", REG_SZ);
  w.set_multistring_value<wchar_t>(L"m", {L"x", L"\u00e9"});
  std::wstring text;
  // Value names match in any case, so T reads t.
  w.query_string_value(L"T", text);
  EXPECT_EQ(text, L"gr\u00fc\u00df");
  std::vector<std::wstring> list;
  w.query_multistring_value(L"m", list);
  EXPECT_EQ(list, (std::vector<std::wstring>{L"x", L"\u00e9"}));

  key_t narrow;
  // Wide names and data are stored so that narrow reads see them in the local code page.
  narrow.open(key_.hkey, "w\xc3\xbc" "de", KEY_READ);
  std::string local;
  narrow.query_string_value("t", local);
  EXPECT_EQ(local, "gr\xc3\xbc\xc3\x9f");
  strings names;
  key_.subkeys_names(names);
  EXPECT_EQ(names, strings{"w\xc3\xbc" "de"});
}

TEST_F(RegKey, HandleOwnershipFollowsThePolicy) {
  HKEY kept = nullptr;
  {
    // regkey_tpl_t<false> does not close its handle when destroyed, so the test closes it.
    win::regkey_tpl_t<false> borrowed;
    borrowed.create(key_.hkey, "sub", KEY_ALL_ACCESS);
    kept = borrowed.hkey;
  }
  EXPECT_EQ(RegQueryInfoKeyA(kept, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            0)
      << "the non-owning object left the handle open";
  EXPECT_EQ(RegCloseKey(kept), 0);

  key_t owner;
  owner.open(key_.hkey, "sub", KEY_READ);
  const HKEY first = owner.hkey;
  // Opening again on an owning object closes the handle it held before, so closing that handle a
  // second time fails.
  owner.open(key_.hkey, "sub", KEY_READ);
  EXPECT_EQ(RegCloseKey(first), static_cast<LONG>(ERROR_INVALID_HANDLE_CODE)) << "reopening closed the old handle";

  // The static is_value_exists opens the path itself. A null name asks for the default value,
  // which is not set yet.
  EXPECT_FALSE(key_t::is_value_exists(HKEY_CURRENT_USER, path_.c_str(), static_cast<const char*>(nullptr)));
  key_.set_dword_value("v", 1);
  EXPECT_TRUE(win::regkey_tpl_t<false>::is_value_exists(HKEY_CURRENT_USER, path_.c_str(), "v"));
}

TEST_F(RegKey, DeleteTreeRemovesLeavesFirst) {
  key_t k;
  k.create(key_.hkey, "top\\mid\\leaf", KEY_ALL_ACCESS);
  k.set_dword_value("v", 1);
  k.create(key_.hkey, "top\\mid2", KEY_ALL_ACCESS);
  // delete_key refuses, with code 5, a key that has subkeys, while delete_tree removes the subkeys
  // first and then the key.
  EXPECT_THROW(key_t::delete_key(key_.hkey, "top", 0), regkey_access_denied_exception::shell);
  key_t::delete_tree(key_.hkey, "top", 0);
  EXPECT_FALSE(key_t::is_key_exists(key_.hkey, "top", 0));
  // Deleting a tree that no longer exists raises regkey_not_exists_exception.
  EXPECT_THROW(key_t::delete_tree(key_.hkey, "top", 0), regkey_not_exists_exception::shell);
}

TEST_F(RegKey, SixtyFourBitWindowsDefaultsToTheThirtyTwoBitView) {
  // With this platform code, which the test name describes as 64-bit Windows, keys made without a
  // view flag land in the 32-bit view. The 64-bit view shows them under WOW6432Node.
  win::seams::set_platform_flags((2u << 24) | (2u << 20) | (3u << 16));
  key_t k;
  k.create(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view-rule", KEY_ALL_ACCESS);
  k.set_dword_value("v", 32);
  EXPECT_TRUE(key_t::is_key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\kst-view-rule", KEY_WOW64_64KEY));
  EXPECT_FALSE(key_t::is_key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view-rule", KEY_WOW64_64KEY));
  key_t::delete_key(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view-rule", 0);  // through RegDeleteKeyEx, 32-bit view
  EXPECT_FALSE(key_t::is_key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view-rule", 0));

  win::seams::set_platform_flags((2u << 24) | (0u << 20));  // 32-bit Windows: no flag added
  // The same path now lands where the 64-bit view finds it directly.
  k.create(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view-rule", KEY_ALL_ACCESS);
  EXPECT_TRUE(key_t::is_key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view-rule", KEY_WOW64_64KEY));
  key_t::delete_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view-rule", 0);

  // Without a code of the test's the process's platform description decides: no Windows here.
  win::seams::reset_platform_flags();
  // After the reset the seam reports the process's own platform code.
  EXPECT_EQ(win::seams::platform_flags(), runtime::platform_t::code());
  k.create(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view-rule", KEY_ALL_ACCESS);
  EXPECT_TRUE(key_t::is_key_exists(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view-rule", KEY_WOW64_64KEY));
  key_t::delete_tree(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view-rule", 0);
}

TEST_F(RegKey, EnumerationAndDescriptions) {
  strings names{"stale"};
  key_.subkeys_names(names);
  // subkeys_names replaces the list, so the stale entry is gone and no subkeys are listed.
  EXPECT_TRUE(names.empty());
  key_.set_string_value<char>(nullptr, "default", REG_SZ);
  key_.set_binary_value<char>("nodata", nullptr, 0);
  key_.values_names(names);
  // values_names lists the default value under an empty name.
  EXPECT_EQ(names, (strings{"", "nodata"}));

  // value_get_t::get reads the name, type and data of the value at an index; index 1 here is
  // nodata.
  const auto empty = key_t::value_get_t<char>::get(key_.hkey, 1);
  EXPECT_EQ(empty.name, "nodata");
  EXPECT_EQ(empty.type, REG_BINARY);
  EXPECT_TRUE(empty.data.empty());

  key_t sub;
  sub.create<char>(key_.hkey, "child", KEY_ALL_ACCESS, 0, const_cast<char*>("klass"));
  // subkey_get_t also gives the class name passed to create.
  const auto child = key_t::subkey_get_t<char>::get(key_.hkey, 0);
  EXPECT_EQ(child.name, "child");
  EXPECT_EQ(child.class_name, "klass");
  // Past the last index the enumeration ends with code 259, raised as a plain regkey_exception.
  EXPECT_EQ(error_text<regkey_exception>([&] { key_t::subkey_get_t<char>::get(key_.hkey, 1); }),
            "No more data is available (code=259)");
  EXPECT_EQ(error_text<regkey_exception>([&] { key_t::value_get_t<wchar_t>::get(key_.hkey, 2); }),
            "No more data is available (code=259)");

  using desc = key_t::value_description_t<char>;
  // val2string prints each byte of binary data as 8 hex digits. A DWORD prints as the decimal of
  // its little-endian bytes, even when fewer than four are stored. A string prints up to its first
  // NUL or the end of the data.
  EXPECT_EQ((desc{"b", REG_BINARY, {10, 255}}.val2string()), "0000000A000000FF");
  EXPECT_EQ((desc{"d", REG_DWORD, {0xE8, 0x03, 0, 0}}.val2string()), "1000");
  EXPECT_EQ((desc{"s", REG_SZ, {'h', 'i', 0, 'x'}}.val2string()), "hi");
  EXPECT_EQ((desc{"s", REG_SZ, {'h', 'i'}}.val2string()), "hi") << "stays within the data";
  EXPECT_EQ((desc{"d", REG_DWORD, {7}}.val2string()), "7");
  // 2 is REG_EXPAND_SZ, a type that val2string does not take.
  EXPECT_EQ(error_text<regkey_exception>([] { desc{"e", REG_EXPAND_SZ, {}}.val2string(); }), "unknown value type #2");
}

TEST_F(RegKey, SaveAndRestoreNameTheFile) {
  key_t src;
  src.create(key_.hkey, "src\\deep", KEY_ALL_ACCESS);
  src.set_dword_value("v", 5);
  src.open(key_.hkey, "src", KEY_ALL_ACCESS);
  char dir[] = "/tmp/kst-regkey-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/saved";
  // save writes the key and its subkeys to a new file; a second save to the same file fails with
  // code 183 and names the file.
  src.save(file.c_str(), nullptr, 0);
  EXPECT_EQ(error_text<regkey_exception>([&] { src.save(file.c_str(), nullptr, 0); }),
            file + ": Cannot create a file when that file already exists (code=183)");
  key_t dst;
  dst.create(key_.hkey, "dst", KEY_ALL_ACCESS);
  // restore loads the saved tree below dst, so deep and its value come back.
  dst.restore(file.c_str(), 0);
  key_t deep;
  deep.open(dst.hkey, "deep", KEY_READ);
  EXPECT_EQ(deep.query_dword_value("v"), 5u);
  // A missing file raises regkey_not_exists_exception with the file name.
  EXPECT_EQ(error_text<regkey_not_exists_exception>([&] { dst.restore((file + ".none").c_str(), 0); }),
            file + ".none: The system cannot find the file specified (code=2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
