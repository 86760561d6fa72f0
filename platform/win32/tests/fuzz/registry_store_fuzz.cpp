// The registry store's files from outside: the first byte chooses the file (bit 0: the store
// file "registry.dat" of a directory, else a key file restored below a key). What loads is read
// whole, key by key and value by value, through both character forms; a restored key file is
// saved, restored again and reads the same. The functions report faults by their return codes,
// never by exceptions.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "win32/registry.h"

namespace {

using namespace win32;

const kst_testing::temp_dir_t& scratch() {
  static const kst_testing::temp_dir_t dir("kst-registry-fuzz");
  return dir;
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

std::string bytes_of(const void* data, std::size_t size) { return std::string(static_cast<const char*>(data), size); }

// Everything below `key` but the write times, as one text, read through the wide forms; the
// narrow forms are read too. Keys are opened by name: a name that does not lead back to its
// key (an inner NUL or backslash) is left out.
void describe(HKEY key, unsigned depth, std::string& out) {
  DWORD subkeys = 0, max_subkey = 0, max_class = 0, values = 0, max_name = 0, max_value = 0;
  if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &max_subkey, &max_class, &values, &max_name,
                       &max_value, nullptr, nullptr) != 0)
    return;
  std::vector<wchar_t> name(max_name + max_subkey + 1);
  std::vector<BYTE> data(max_value + sizeof(wchar_t));
  std::vector<char> narrow(4 * (max_name + max_subkey) + 1);
  for (DWORD i = 0; i < values; ++i) {
    DWORD name_length = static_cast<DWORD>(name.size()), type = 0, size = static_cast<DWORD>(data.size());
    check(RegEnumValueW(key, i, name.data(), &name_length, nullptr, &type, data.data(), &size) == 0);
    out += bytes_of(name.data(), name_length * sizeof(wchar_t)) + '=' + std::to_string(type) + ':' +
           bytes_of(data.data(), size) + '\n';
    DWORD narrow_length = static_cast<DWORD>(narrow.size()), narrow_size = 0;
    RegEnumValueA(key, i, narrow.data(), &narrow_length, nullptr, nullptr, nullptr, &narrow_size);
  }
  for (DWORD i = 0; i < subkeys; ++i) {
    DWORD name_length = static_cast<DWORD>(name.size());
    check(RegEnumKeyExW(key, i, name.data(), &name_length, nullptr, nullptr, nullptr, nullptr) == 0);
    const std::wstring child_name(name.data(), name_length);
    out += '[' + bytes_of(child_name.data(), child_name.size() * sizeof(wchar_t)) + "]\n";
    HKEY child = nullptr;
    if (depth < 600 && RegOpenKeyExW(key, child_name.c_str(), 0, KEY_READ, &child) == 0) {
      describe(child, depth + 1, out);
      RegCloseKey(child);
    }
    out += "[..]\n";
  }
}

// Restores the key file into the key; the text of what it holds afterwards, or empty.
std::string restored(HKEY key, const std::string& file, LONG& rc) {
  rc = RegRestoreKeyA(key, file.c_str(), 0);
  std::string text;
  if (rc == 0) describe(key, 0, text);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const bool in_memory = registry_store_open(std::string()) == 0;
  check(in_memory);
  const std::string content = bytes_of(data + 1, size - 1);
  if ((data[0] & 1) != 0) {
    const std::string directory = scratch() / "store";
    kst_testing::write_file(scratch() / "store-file", content);
    ::mkdir(directory.c_str(), 0700);
    ::rename((scratch() / "store-file").c_str(), (directory + "/registry.dat").c_str());
    registry_store_open(directory);
    std::string text;
    for (HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) describe(root, 0, text);
    check(registry_store_open(std::string()) == 0);
    return 0;
  }

  HKEY key = nullptr;
  check(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\kst-fuzz", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) == 0);
  kst_testing::write_file(scratch() / "key", content);
  LONG rc = 0;
  const std::string first = restored(key, scratch() / "key", rc);
  if (rc == 0) {
    const std::string saved = scratch() / "saved";
    ::unlink(saved.c_str());
    check(RegSaveKeyExA(key, saved.c_str(), nullptr, 0) == 0);
    check(restored(key, saved, rc) == first && rc == 0);
  }
  RegCloseKey(key);
  return 0;
}
