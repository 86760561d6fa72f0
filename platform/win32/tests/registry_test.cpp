/*
 * Exercises the registry emulation through its Win32 entry points: return codes of open, create
 * and delete, handle rights, value sizes and narrow/wide string conversion, enumeration order,
 * 32-bit view redirection, saving and restoring a subtree through a hive file, and persisting the
 * whole store to a file. Each fixture test works under its own key below HKEY_CURRENT_USER, named
 * after the running test, so one test's keys never collide with another's.
 */
#include "win32/registry.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "win32/last_error.h"

namespace {

using namespace win32;

class Win32Registry : public ::testing::Test {
 protected:
  // Creates or opens the per-test key with full access. A failing ASSERT here is fatal in SetUp,
  // so gtest skips the test body.
  void SetUp() override {
    const std::string path = std::string("Software\\kst-platform\\") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                              nullptr),
              0);
  }
  // Only closes the handle. The key and anything the test made below it stay in the store.
  void TearDown() override { RegCloseKey(key_); }

  // The size is passed on as given, so callers count the trailing NUL themselves: "d" is written
  // with size 2.
  void set_text(const char* name, DWORD type, const char* text, std::size_t size) {
    ASSERT_EQ(RegSetValueExA(key_, name, 0, type, reinterpret_cast<const BYTE*>(text), static_cast<DWORD>(size)), 0);
  }

  HKEY key_ = nullptr;
};

TEST_F(Win32Registry, OpenCodesDistinguishMissingKeyFromMissingParent) {
  HKEY k = nullptr;
  // A missing final component gives 2 and a missing intermediate component gives 3. A name with a
  // leading backslash is refused outright with 161.
  EXPECT_EQ(RegOpenKeyExA(key_, "absent", 0, KEY_READ, &k), 2);
  EXPECT_EQ(RegOpenKeyExA(key_, "absent\\child", 0, KEY_READ, &k), 3);
  EXPECT_EQ(RegOpenKeyExA(key_, "\\lead", 0, KEY_READ, &k), 161);
  DWORD disposition = 0;
  // Both levels are created by one call, and the disposition reports that the key is new.
  ASSERT_EQ(RegCreateKeyExA(key_, "a\\b", 0, nullptr, 0, KEY_READ, nullptr, &k, &disposition), 0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(k);
  ASSERT_EQ(RegOpenKeyExA(key_, "A\\B", 0, KEY_READ, &k), 0) << "names compare without case";
  RegCloseKey(k);
  EXPECT_EQ(RegDeleteKeyA(key_, "a"), 5) << "a key with subkeys is not deleted";
  // The child has to go first; only then can the parent "a" be deleted.
  EXPECT_EQ(RegDeleteKeyA(key_, "a\\b"), 0);
  EXPECT_EQ(RegDeleteKeyA(key_, "a"), 0);
  // k was already closed after the open above, so this second close reports an invalid handle.
  EXPECT_EQ(RegCloseKey(k), static_cast<LONG>(ERROR_INVALID_HANDLE_CODE)) << "closed twice";
}

TEST_F(Win32Registry, HandleRightsAndDeletedKeys) {
  HKEY reader = nullptr;
  ASSERT_EQ(RegCreateKeyExA(key_, "r", 0, nullptr, 0, KEY_READ, nullptr, &reader, nullptr), 0);
  const DWORD v = 7;
  // The handle was opened with KEY_READ only, so writing a value through it is refused with 5.
  EXPECT_EQ(RegSetValueExA(reader, "x", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 5);
  HKEY child = nullptr;
  // Creating a subkey also needs rights that KEY_READ lacks.
  EXPECT_EQ(RegCreateKeyExA(reader, "c", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr), 5);
  // The key can be deleted through its parent while the reader handle is still open.
  ASSERT_EQ(RegDeleteKeyA(key_, "r"), 0);
  DWORD n = 0;
  // Queries through a handle to a deleted key fail with 1018 instead of reading the removed data.
  EXPECT_EQ(RegQueryInfoKeyA(reader, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            1018);
  RegCloseKey(reader);
}

TEST_F(Win32Registry, ValuesQuerySizesAndConvertStrings) {
  set_text("Text", REG_SZ, "h\xc3\xa9llo", 7);  // UTF-8 local code page: 5 characters and NUL
  DWORD type = 0, size = 0;
  // The value name matches "Text" regardless of case. A null data pointer asks only for the type
  // and the byte size.
  ASSERT_EQ(RegQueryValueExA(key_, "text", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 7u);
  char small[3];
  size = sizeof(small);
  // A 3-byte buffer is too small, so the call returns 234 and sets size to the 7 bytes it needs.
  EXPECT_EQ(RegQueryValueExA(key_, "Text", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), 234);
  EXPECT_EQ(size, 7u);
  wchar_t wide[8] = {};
  size = sizeof(wide);
  // The wide query converts the UTF-8 bytes: the two-byte é becomes one wchar_t, so 7 bytes become
  // 5 characters plus NUL, which is 6 wchar_t.
  ASSERT_EQ(RegQueryValueExW(key_, L"TEXT", nullptr, &type, reinterpret_cast<BYTE*>(wide), &size), 0);
  EXPECT_EQ(size, 6 * sizeof(wchar_t));
  EXPECT_EQ(std::wstring(wide), L"h\u00e9llo");
  // A missing value gives 2, both when queried and when deleted.
  EXPECT_EQ(RegQueryValueExA(key_, "absent", nullptr, &type, nullptr, &size), 2);
  EXPECT_EQ(RegDeleteValueA(key_, "absent"), 2);
  // The default value has a null or empty name.
  set_text(nullptr, REG_SZ, "d", 2);
  // The default value was written with a null name and is read back with "". Its size is 2: "d"
  // plus NUL.
  ASSERT_EQ(RegQueryValueExA(key_, "", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(size, 2u);
}

TEST_F(Win32Registry, EnumerationOrderAndEnd) {
  // The keys are created out of alphabetical order, so the check below shows that enumeration
  // sorts them.
  for (const char* name : {"zeta", "Alpha", "mid"}) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(key_, name, 0, nullptr, 0, KEY_READ, nullptr, &k, nullptr), 0);
    RegCloseKey(k);
  }
  // "second" is written before "first" so that value order can be told apart from name order.
  set_text("second", REG_SZ, "2", 2);
  set_text("first", REG_BINARY, "\x01\x02\x03", 3);
  char name[16];
  std::string order;
  // Enumerates until a nonzero code, which has to be 259 at the end. length comes back as the
  // name's length without its NUL.
  for (DWORD i = 0;; ++i) {
    DWORD length = sizeof(name);
    const LONG rc = RegEnumKeyExA(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) {
      EXPECT_EQ(rc, 259);
      break;
    }
    order += std::string(name, length) + ",";
  }
  EXPECT_EQ(order, "Alpha,mid,zeta,");
  // A length of 3 cannot hold "Alpha", which needs 5 characters plus NUL.
  DWORD length = 3;
  EXPECT_EQ(RegEnumKeyExA(key_, 0, name, &length, nullptr, nullptr, nullptr, nullptr), 234) << "no room for the NUL";
  BYTE data[8];
  // Both lengths are reset before every call because each call overwrites them with the actual
  // sizes.
  DWORD type = 0, size = sizeof(data);
  length = sizeof(name);
  ASSERT_EQ(RegEnumValueA(key_, 0, name, &length, nullptr, &type, data, &size), 0);
  EXPECT_EQ(std::string(name), "second") << "values come in the order they were written";
  length = sizeof(name);
  size = sizeof(data);
  ASSERT_EQ(RegEnumValueA(key_, 1, name, &length, nullptr, &type, data, &size), 0);
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(size, 3u);
  length = sizeof(name);
  // Index 2 is past the two values, so it reports the same end code as key enumeration.
  EXPECT_EQ(RegEnumValueA(key_, 2, name, &length, nullptr, &type, data, &size), 259);
}

TEST_F(Win32Registry, ThirtyTwoBitViewIsRedirectedBelowSoftware) {
  HKEY k = nullptr;
  // KEY_WOW64_32KEY selects the 32-bit view, so the key is created below SOFTWARE\WOW6432Node.
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view", 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                            nullptr, &k, nullptr),
            0);
  RegCloseKey(k);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\kst-view", 0, KEY_READ, &k), 0);
  RegCloseKey(k);
  // The 64-bit view of the same name does not see the redirected key.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-view", 0, KEY_READ | KEY_WOW64_64KEY, &k), 2);
  // Deleting works through the 32-bit view even with a differently cased "Software".
  EXPECT_EQ(RegDeleteKeyExA(HKEY_LOCAL_MACHINE, "Software\\kst-view", KEY_WOW64_32KEY, 0), 0);
}

TEST_F(Win32Registry, SaveAndRestoreTree) {
  HKEY sub = nullptr;
  // One call creates both src and src\inner. inner gets the value that the restore must carry
  // over.
  ASSERT_EQ(RegCreateKeyExA(key_, "src\\inner", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr), 0);
  const DWORD v = 42;
  ASSERT_EQ(RegSetValueExA(sub, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4), 0);
  RegCloseKey(sub);
  HKEY src = nullptr, dst = nullptr;
  ASSERT_EQ(RegOpenKeyExA(key_, "src", 0, KEY_ALL_ACCESS, &src), 0);
  // dst starts with a child "old", which lets the test check that restore replaces the existing
  // subkeys.
  ASSERT_EQ(RegCreateKeyExA(key_, "dst\\old", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &dst, nullptr), 0);
  RegCloseKey(dst);
  ASSERT_EQ(RegOpenKeyExA(key_, "dst", 0, KEY_ALL_ACCESS, &dst), 0);

  // mkdtemp fills in the XXXXXX and creates the directory, so the hive file goes into a fresh,
  // unique place.
  char dir[] = "/tmp/kst-hive-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/tree.hiv";
  ASSERT_EQ(RegSaveKeyExA(src, file.c_str(), nullptr, REG_LATEST_FORMAT), 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(RegSaveKeyExA(src, file.c_str(), nullptr, 0), 183) << "an existing file is not replaced";
  // Loads src's tree into dst: inner appears directly under dst.
  ASSERT_EQ(RegRestoreKeyA(dst, file.c_str(), 0), 0);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExA(dst, "old", 0, KEY_READ, &k), 2) << "restore replaces the subkeys";
  ASSERT_EQ(RegOpenKeyExA(dst, "inner", 0, KEY_READ, &k), 0);
  DWORD got = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "n", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size), 0);
  EXPECT_EQ(got, 42u);
  RegCloseKey(k);

  // A damaged file is refused and changes nothing.
  {
    FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 8, SEEK_SET);  // the length of the first name
    // Overwrites 4 bytes at that offset with 0x7F to make the file unreadable.
    for (int i = 0; i < 4; ++i) std::fputc(0x7F, f);
    std::fclose(f);
  }
  // The damaged file is refused with 1015. The check after it shows that dst still holds inner
  // from the first restore.
  EXPECT_EQ(RegRestoreKeyA(dst, file.c_str(), 0), 1015);
  EXPECT_EQ(RegOpenKeyExA(dst, "inner", 0, KEY_READ, &k), 0);
  RegCloseKey(k);
  RegCloseKey(src);
  RegCloseKey(dst);
  std::filesystem::remove_all(dir);
}

// Runs last in this file: switches the process's store to a file and back to memory.
TEST(Win32RegistryStore, PersistsEveryChangeByReplacingTheFile) {
  char dir[] = "/tmp/kst-store-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string store = std::string(dir) + "/reg";
  // Opening a directory path switches the process's store to a file, registry.dat, inside it.
  ASSERT_EQ(registry_store_open(store), 0);
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\kst-persist", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                            nullptr),
            0);
  HKEY vol = nullptr;
  // A volatile subkey is created so the test can show it is not persisted after the reload.
  ASSERT_EQ(RegCreateKeyExA(k, "volatile", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &vol, nullptr),
            0);
  RegCloseKey(vol);
  const char text[] = "kept";
  ASSERT_EQ(RegSetValueExA(k, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof(text)), 0);
  struct stat st {};
  // The file already exists right after the value write. Every change is written out at once, with
  // mode 0600.
  ASSERT_EQ(::stat((store + "/registry.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t files = 0;
  // Counts only regular files: exactly one means the replacement left no temporary file in the
  // directory.
  for (const auto& e : std::filesystem::directory_iterator(store)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u) << "no temporary file is left behind";

  // Reopening reads the file back; handles of the old store are stale.
  ASSERT_EQ(registry_store_open(store), 0);
  DWORD size = 0;
  // k belongs to the replaced store, so it reports an invalid handle. It is still closed on the
  // next line.
  EXPECT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, nullptr, &size), static_cast<LONG>(ERROR_INVALID_HANDLE_CODE));
  RegCloseKey(k);
  // After the reload the key is found under a name with different case.
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\KST-PERSIST", 0, KEY_READ, &k), 0);
  char buffer[8] = {};
  size = sizeof(buffer);
  ASSERT_EQ(RegQueryValueExA(k, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size), 0);
  EXPECT_STREQ(buffer, "kept");
  EXPECT_EQ(RegOpenKeyExA(k, "volatile", 0, KEY_READ, &vol), 2) << "volatile keys are not written";
  RegCloseKey(k);

  // A damaged file is reported and left alone; the store runs in memory.
  {
    // Appending "junk" after the valid content damages the file.
    FILE* f = std::fopen((store + "/registry.dat").c_str(), "ab");
    std::fputs("junk", f);
    std::fclose(f);
  }
  // Records the file's size so the test can show later that the file is never rewritten.
  const auto before = std::filesystem::file_size(store + "/registry.dat");
  EXPECT_EQ(registry_store_open(store), 1015);
  // After the failed open, changes still succeed but stay in memory; the file's size is unchanged.
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
  RegCloseKey(k);
  EXPECT_EQ(std::filesystem::file_size(store + "/registry.dat"), before);

  // An empty path returns the process to the in-memory store, which tests run later rely on.
  ASSERT_EQ(registry_store_open(""), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
