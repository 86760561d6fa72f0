/*
 * Wraps the Windows registry calls for both character types. api<C> picks the A or W entry point,
 * check and raise_for turn a nonzero result into a regkey exception chosen by the error code, and
 * with_view adds the 32-bit view on 64-bit Windows unless a view is requested. regkey_tpl_t<F>
 * holds an open key in hkey, and F decides whether that handle is closed on destruction and on
 * store. Typed queries read a value's type and size through check_type before its data, and the
 * _def variants return a default on any exception.
 */
#include "runtime/win/regkey.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "runtime/exceptions/kinds.h"
#include "runtime/text/format.h"
#include "runtime/text/number.h"
#include "runtime/win/seams.h"
#include "unicode/unicode.h"
#include "win32/last_error.h"
#include "win32/process.h"

namespace win {
namespace {

using win32::DWORD;
using win32::HKEY;
using win32::LONG;
using win32::REGSAM;

// Size, in characters, of the class-name buffer that query_info passes.
constexpr std::size_t k_class_buffer = 32761;
// Size of the buffer that format_win_error fills with the system's message.
constexpr std::size_t k_error_buffer = 1024;

// The registry entry points of one character type.
template <class C>
struct api;

// Narrow entry points. delete_ex_t is the type of RegDeleteKeyExA, which delete_ex_entries fetches
// at run time instead of naming here.
template <>
struct api<char> {
  static constexpr auto create = &win32::RegCreateKeyExA;
  static constexpr auto open = &win32::RegOpenKeyExA;
  static constexpr auto delete_key = &win32::RegDeleteKeyA;
  static constexpr auto delete_value = &win32::RegDeleteValueA;
  static constexpr auto query_value = &win32::RegQueryValueExA;
  static constexpr auto set_value = &win32::RegSetValueExA;
  static constexpr auto query_info = &win32::RegQueryInfoKeyA;
  static constexpr auto enum_key = &win32::RegEnumKeyExA;
  static constexpr auto enum_value = &win32::RegEnumValueA;
  static constexpr auto save = &win32::RegSaveKeyExA;
  static constexpr auto restore = &win32::RegRestoreKeyA;
  using delete_ex_t = LONG (*)(HKEY, const char*, REGSAM, DWORD);
};

// Wide entry points, matching the narrow table member for member.
template <>
struct api<wchar_t> {
  static constexpr auto create = &win32::RegCreateKeyExW;
  static constexpr auto open = &win32::RegOpenKeyExW;
  static constexpr auto delete_key = &win32::RegDeleteKeyW;
  static constexpr auto delete_value = &win32::RegDeleteValueW;
  static constexpr auto query_value = &win32::RegQueryValueExW;
  static constexpr auto set_value = &win32::RegSetValueExW;
  static constexpr auto query_info = &win32::RegQueryInfoKeyW;
  static constexpr auto enum_key = &win32::RegEnumKeyExW;
  static constexpr auto enum_value = &win32::RegEnumValueW;
  static constexpr auto save = &win32::RegSaveKeyExW;
  static constexpr auto restore = &win32::RegRestoreKeyW;
  using delete_ex_t = LONG (*)(HKEY, const wchar_t*, REGSAM, DWORD);
};

// Names for error messages; a null name gives an empty text.
std::string name_text(const char* name) { return name != nullptr ? std::string(name) : std::string(); }
// A wide name is converted by unicode::from_unicode_to_ansi so it fits into the narrow message.
std::string name_text(const wchar_t* name) {
  return name != nullptr ? unicode::from_unicode_to_ansi(std::wstring(name)) : std::string();
}

// Gets the system's message for a code through format_win_error into a fixed buffer.
std::string system_text(DWORD code) {
  char buffer[k_error_buffer];
  format_win_error(buffer, sizeof(buffer), code);
  return buffer;
}

// File-not-found and path-not-found raise regkey_not_exists_exception, access denied raises
// regkey_access_denied_exception, and any other code raises regkey_exception. The function is
// [[noreturn]], so each raise must not return.
[[noreturn]] void raise_for(LONG code, const std::string& message) {
  switch (code) {
    case win32::ERROR_FILE_NOT_FOUND_CODE:
    case win32::ERROR_PATH_NOT_FOUND_CODE:
      exceptions_namespace::regkey_not_exists_exception::raise("%s", message.c_str());
    case win32::ERROR_ACCESS_DENIED_CODE:
      exceptions_namespace::regkey_access_denied_exception::raise("%s", message.c_str());
    default:
      exceptions_namespace::regkey_exception::raise("%s", message.c_str());
  }
}

// The result check: the name, ":", a blank and the system's text of the code.
template <class C>
void check(LONG code, const C* name) {
  // 0 is ERROR_SUCCESS. Otherwise, a missing value "Port" gives the message "Port: " followed by
  // the system's text.
  if (code == 0) return;
  std::string message = name_text(name) + ":";
  message += " ";
  message += system_text(static_cast<DWORD>(code));
  raise_for(code, message);
}

// The result check of the calls that are about no name: the system's text alone.
void check_unnamed(LONG code) {
  if (code != 0) raise_for(code, system_text(static_cast<DWORD>(code)));
}

// Takes bits 24 to 30 of the seams' platform flags as the family and bits 20 to 23 as the
// architecture. Only family 2 with architecture 1 or 2 counts as 64-bit Windows.
bool is_64bit_windows() {
  const std::uint32_t flags = seams::platform_flags();
  const std::uint32_t family = (flags >> 24) & 0x7F;
  const std::uint32_t architecture = (flags >> 20) & 0xF;
  return family == 2 && (architecture == 1 || architecture == 2);
}

// The default view rule.
REGSAM with_view(REGSAM sam) {
  // When neither WOW64 flag is set, the 32-bit view is forced on 64-bit Windows, so a caller that
  // wants the 64-bit view must request KEY_WOW64_64KEY.
  if ((sam & (win32::KEY_WOW64_32KEY | win32::KEY_WOW64_64KEY)) == 0 && is_64bit_windows())
    sam |= win32::KEY_WOW64_32KEY;
  return sam;
}

// Reads a value's type and size and checks the type against the requested one.
template <class C>
void check_type(HKEY key, const C* name, DWORD requested, DWORD& type, DWORD& size) {
  // A query with null data returns only the type and size. A REG_SZ request also accepts
  // REG_EXPAND_SZ and REG_MULTI_SZ, which lets query_multistring_value reuse query_string_value.
  type = 0;
  size = 0;
  check(api<C>::query_value(key, name, nullptr, &type, nullptr, &size), name);
  if (type == requested) return;
  if (requested == win32::REG_SZ && (type == win32::REG_EXPAND_SZ || type == win32::REG_MULTI_SZ)) return;
  exceptions_namespace::regkey_wrong_type_exception::raise("requested (%d) registry type does not match (%d)",
                                                           static_cast<int>(requested), static_cast<int>(type));
}

template <class C>
std::basic_string<C> up_to_nul(const std::vector<C>& buffer) {
  // Cuts at the first NUL; a buffer without one is taken whole.
  const auto end = std::find(buffer.begin(), buffer.end(), C(0));
  return std::basic_string<C>(buffer.begin(), end);
}

// RegDeleteKeyEx of both character types, looked up once per key class instance.
struct delete_ex_entries_t {
  // Each pointer stays null when Advapi32.dll is not loaded or lacks that entry.
  api<char>::delete_ex_t narrow = nullptr;
  api<wchar_t>::delete_ex_t wide = nullptr;
  // Holds the last error left by the lookups, which delete_key reports when an entry is missing.
  DWORD error = 0;
};

template <bool F>
const delete_ex_entries_t& delete_ex_entries() {
  // The function-local static runs its lookup once per F instantiation. The last error is cleared
  // first, so a code left afterwards comes from these lookups.
  static const delete_ex_entries_t entries = [] {
    delete_ex_entries_t e;
    win32::set_last_error(0);
    // GetModuleHandleA does not load the library; it only finds it if the process already has it.
    if (win32::HMODULE advapi = win32::GetModuleHandleA("Advapi32.dll"); advapi != nullptr) {
      e.narrow = reinterpret_cast<api<char>::delete_ex_t>(win32::GetProcAddress(advapi, "RegDeleteKeyExA"));
      e.wide = reinterpret_cast<api<wchar_t>::delete_ex_t>(win32::GetProcAddress(advapi, "RegDeleteKeyExW"));
    }
    e.error = win32::get_last_error();
    return e;
  }();
  return entries;
}

template <class C>
typename api<C>::delete_ex_t pick(const delete_ex_entries_t& e) {
  // The choice is made at compile time, so each character type returns its own pointer type.
  if constexpr (std::is_same_v<C, char>) {
    return e.narrow;
  } else {
    return e.wide;
  }
}

// The names of the entries 0 .. count - 1 of a key, as Getter::get reads them, swapped into
// `names`.
template <class Getter, class C>
void names_by_index(HKEY key, std::uint32_t count, std::vector<std::basic_string<C>>& names) {
  // The names are collected in a local list and swapped in, so names stays unchanged if a
  // Getter::get throws part way. Each get call queries the key's info again to size its buffers.
  std::vector<std::basic_string<C>> list;
  list.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) list.push_back(Getter::get(key, i).name);
  names.swap(list);
}

}  // namespace

// Only the owning variant (F true) closes the handle, and both variants leave hkey null.
template <bool F>
regkey_tpl_t<F>::~regkey_tpl_t() {
  if constexpr (F) {
    if (hkey != nullptr) win32::RegCloseKey(hkey);
  }
  hkey = nullptr;
}

template <bool F>
void regkey_tpl_t<F>::store(HKEY key) noexcept {
  if constexpr (F) {
    // A different handle held before is closed (when F is true) before the new one is taken;
    // storing the same handle again does not close it.
    if (hkey != nullptr && hkey != key) win32::RegCloseKey(hkey);
  }
  hkey = key;
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::create(HKEY parent, const C* subkey, REGSAM sam, DWORD options, C* class_name,
                             win32::SECURITY_ATTRIBUTES* security, DWORD* disposition) {
  // The handle is stored only after check passes, so a failed create leaves the held key
  // untouched.
  HKEY key = nullptr;
  check(api<C>::create(parent, subkey, 0, class_name, options, with_view(sam), security, &key, disposition), subkey);
  store(key);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::open(HKEY parent, const C* subkey, REGSAM sam) {
  HKEY key = nullptr;
  // As with create, a failed open raises before store, so the held key is kept.
  check(api<C>::open(parent, subkey, 0, with_view(sam), &key), subkey);
  store(key);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::open_64_or_32(HKEY parent, const C* subkey, REGSAM sam) {
  // Delegates to open; the view comes from with_view there.
  open(parent, subkey, sam);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::delete_key(HKEY parent, const C* subkey, REGSAM sam) {
  LONG code = 0;
  // On 64-bit Windows the view flags must reach RegDeleteKeyEx, which is looked up at run time. If
  // either entry is missing, the saved lookup error is raised, even for the character type whose
  // entry was found.
  if (is_64bit_windows()) {
    const delete_ex_entries_t& entries = delete_ex_entries<F>();
    if (entries.narrow == nullptr || entries.wide == nullptr)
      exceptions_namespace::regkey_exception::raise("%s", system_text(entries.error).c_str());
    // pick<C> selects the A or W entry; the reserved argument is 0.
    code = pick<C>(entries)(parent, subkey, with_view(sam), 0);
  } else {
    // Elsewhere RegDeleteKey is used, and it takes no access mask, so sam has no effect.
    code = api<C>::delete_key(parent, subkey);
  }
  check(code, subkey);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::delete_tree(HKEY parent, const C* subkey, REGSAM sam) {
  // The view is fixed once, so every level of the recursion uses the same one.
  sam = with_view(sam);
  std::vector<std::basic_string<C>> names;
  {
    // The child key is opened in its own scope, so it is closed before delete_key removes it. It
    // is opened with DELETE, query and enumerate rights.
    regkey_tpl_t<true> key;
    key.open(parent, subkey, sam | win32::DELETE | win32::KEY_QUERY_VALUE | win32::KEY_ENUMERATE_SUB_KEYS);
    key.subkeys_names(names);
    // Subkeys are deleted depth-first because delete_key fails on a key that still has subkeys.
    // Each child is named relative to the open key.
    for (const auto& name : names) delete_tree(key.hkey, name.c_str(), sam);
  }
  delete_key(parent, subkey, sam);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::delete_value(const C* name) {
  check(api<C>::delete_value(hkey, name), name);
}

template <bool F>
template <class C>
bool regkey_tpl_t<F>::is_key_exists(HKEY parent, const C* subkey, REGSAM sam) {
  HKEY key = nullptr;
  // KEY_READ is added and the handle is closed at once. Only ERROR_FILE_NOT_FOUND means absent;
  // path-not-found, access denied and other failures raise through check.
  const LONG code = api<C>::open(parent, subkey, 0, with_view(sam) | win32::KEY_READ, &key);
  if (code == 0) {
    win32::RegCloseKey(key);
    return true;
  }
  if (code == win32::ERROR_FILE_NOT_FOUND_CODE) return false;
  check(code, subkey);
  return false;
}

template <bool F>
template <class C>
bool regkey_tpl_t<F>::is_value_exists(const C* name) {
  // Null type, data and size ask only whether the value can be queried.
  const LONG code = api<C>::query_value(hkey, name, nullptr, nullptr, nullptr, nullptr);
  if (code == 0) return true;
  if (code == win32::ERROR_FILE_NOT_FOUND_CODE) return false;
  check(code, name);
  return false;
}

template <bool F>
template <class C>
bool regkey_tpl_t<F>::is_value_exists(HKEY parent, const C* subkey, const C* name) {
  // With F true the destructor of key closes the handle. With F false closer_t does it, and
  // closer_t is destroyed first because it is declared later.
  regkey_tpl_t<F> key;
  key.open(parent, subkey, win32::KEY_READ);
  struct closer_t {
    HKEY& key;
    ~closer_t() {
      if constexpr (!F) {
        if (key != nullptr) win32::RegCloseKey(key);
        key = nullptr;
      }
    }
  } closer{key.hkey};
  return key.is_value_exists(name);
}

template <bool F>
template <class C>
win32::DWORD regkey_tpl_t<F>::query_value_type(const C* name) {
  DWORD type = 0;
  check(api<C>::query_value(hkey, name, nullptr, &type, nullptr, nullptr), name);
  return type;
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::query_data_and_type(const C* name, std::vector<unsigned char>& data, DWORD& type) {
  DWORD size = 0;
  // The first call learns the type and size. The second fills the buffer, which is then cut to the
  // size the second call reports.
  check(api<C>::query_value(hkey, name, nullptr, &type, nullptr, &size), name);
  std::vector<unsigned char> bytes(size);
  if (size != 0) {
    check(api<C>::query_value(hkey, name, nullptr, &type, bytes.data(), &size), name);
    bytes.resize(size);
  }
  // Swapping at the end leaves data unchanged when a query raises; an empty value yields empty
  // data with its type.
  data.swap(bytes);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::query_binary_value(const C* name, std::vector<unsigned char>& data) {
  DWORD type = 0, size = 0;
  check_type(hkey, name, win32::REG_BINARY, type, size);
  // The buffer is sized from check_type's reading and cut again to the size the second query
  // returns.
  data.resize(size);
  if (size == 0) return;
  check(api<C>::query_value(hkey, name, nullptr, nullptr, data.data(), &size), name);
  data.resize(size);
}

template <bool F>
template <class C>
win32::DWORD regkey_tpl_t<F>::query_dword_value(const C* name) {
  DWORD type = 0, size = 0;
  check_type(hkey, name, win32::REG_DWORD, type, size);
  DWORD value = 0;
  // size carries the buffer size into the call; check_type has already required REG_DWORD.
  size = sizeof(value);
  check(api<C>::query_value(hkey, name, nullptr, nullptr, reinterpret_cast<win32::BYTE*>(&value), &size), name);
  return value;
}

template <bool F>
template <class C>
unsigned long long regkey_tpl_t<F>::query_qword_value(const C* name) {
  DWORD type = 0, size = 0;
  check_type(hkey, name, win32::REG_QWORD, type, size);
  // An 8-byte buffer receives the REG_QWORD data that check_type required.
  std::uint64_t value = 0;
  size = sizeof(value);
  check(api<C>::query_value(hkey, name, nullptr, nullptr, reinterpret_cast<win32::BYTE*>(&value), &size), name);
  return value;
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::query_string_value(const C* name, std::basic_string<C>& text, DWORD* type) {
  DWORD actual = 0, size = 0;
  check_type(hkey, name, win32::REG_SZ, actual, size);
  // size is in bytes and the string is sized in characters. For example, a wide "ab" with its
  // terminator is 6 bytes, or 3 characters.
  std::basic_string<C> result(size / sizeof(C), C(0));
  if (!result.empty()) {
    size = static_cast<DWORD>(result.size() * sizeof(C));
    check(api<C>::query_value(hkey, name, nullptr, nullptr, reinterpret_cast<win32::BYTE*>(result.data()), &size),
          name);
    result.resize(size / sizeof(C));
  }
  // Reports which of REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ check_type found.
  if (type != nullptr) *type = actual;
  // Only one trailing NUL is dropped. A REG_MULTI_SZ "a\0b\0\0" therefore keeps "a\0b\0" for
  // query_multistring_value to split.
  if (!result.empty() && result.back() == C(0)) result.pop_back();
  text = std::move(result);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::query_multistring_value(const C* name, std::vector<std::basic_string<C>>& strings) {
  std::basic_string<C> text;
  query_string_value(name, text);
  std::vector<std::basic_string<C>> list;
  while (!text.empty()) {
    // Each NUL ends one piece, and empty pieces inside are kept, so "a\0\0b\0" gives "a", "" and
    // "b".
    const std::size_t end = std::min(text.find(C(0)), text.size());
    list.push_back(text.substr(0, end));
    text.erase(0, std::min(end + 1, text.size()));
  }
  // Swapped in at the end, so strings changes only on success.
  strings.swap(list);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::query_binary_value_def(const C* name, std::vector<unsigned char>& data,
                                             const std::vector<unsigned char>& def) {
  // Any exception, such as a missing value, a wrong type or denied access, yields the default.
  try {
    query_binary_value(name, data);
  } catch (...) {
    data = def;
  }
}

template <bool F>
template <class C>
win32::DWORD regkey_tpl_t<F>::query_dword_value_def(const C* name, DWORD def) {
  try {
    return query_dword_value(name);
  } catch (...) {
    return def;
  }
}

template <bool F>
template <class C>
unsigned long long regkey_tpl_t<F>::query_qword_value_def(const C* name, unsigned long long def) {
  try {
    return query_qword_value(name);
  } catch (...) {
    return def;
  }
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::query_string_value_def(const C* name, std::basic_string<C>& text,
                                             const std::basic_string<C>& def, DWORD* type) {
  try {
    query_string_value(name, text, type);
  } catch (...) {
    text = def;
  }
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::set_binary_value(const C* name, const unsigned char* data, DWORD size) {
  check(api<C>::set_value(hkey, name, 0, win32::REG_BINARY, data, size), name);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::set_dword_value(const C* name, DWORD value) {
  // The DWORD is written as its 4 bytes in memory order.
  check(api<C>::set_value(hkey, name, 0, win32::REG_DWORD, reinterpret_cast<const win32::BYTE*>(&value), 4), name);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::set_qword_value(const C* name, unsigned long long value) {
  // std::uint64_t pins the write to exactly 8 bytes.
  const std::uint64_t v = value;
  check(api<C>::set_value(hkey, name, 0, win32::REG_QWORD, reinterpret_cast<const win32::BYTE*>(&v), 8), name);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::set_string_value(const C* name, const std::basic_string<C>& text, DWORD type) {
  // Only the three string types may be written through this path.
  if (type != win32::REG_SZ && type != win32::REG_EXPAND_SZ && type != win32::REG_MULTI_SZ)
    exceptions_namespace::BUG_exception::raise("wrong type for regkey_tpl_t<FreeHKEYOnReset>::set_string_value");
  // The size counts the terminator, so a wide "ab" is written as 6 bytes.
  const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(C));
  check(api<C>::set_value(hkey, name, 0, type, reinterpret_cast<const win32::BYTE*>(text.c_str()), bytes), name);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::set_multistring_value(const C* name, const std::vector<std::basic_string<C>>& strings) {
  // Each string is ended by a NUL, and set_string_value adds the final one, so {"a","b"} is stored
  // as "a\0b\0\0" and an empty list as a single NUL.
  std::basic_string<C> joined;
  for (const auto& s : strings) {
    joined += s;
    joined.push_back(C(0));
  }
  set_string_value(name, joined, win32::REG_MULTI_SZ);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::save(const C* file, win32::SECURITY_ATTRIBUTES* security, DWORD flags) {
  // Errors of save and restore are reported under the file's name.
  check(api<C>::save(hkey, file, security, flags), file);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::restore(const C* file, DWORD flags) {
  check(api<C>::restore(hkey, file, flags), file);
}

// ---- enumeration --------------------------------------------------------------------------

template <bool F>
template <class C>
typename regkey_tpl_t<F>::template key_info_t<C> regkey_tpl_t<F>::query_info(HKEY key) {
  // Reads the counts and maximum lengths of subkeys and values. The class name is read into
  // k_class_buffer characters and cut at its first NUL.
  key_info_t<C> info;
  std::vector<C> class_name(k_class_buffer, C(0));
  DWORD class_length = static_cast<DWORD>(class_name.size());
  DWORD subkeys = 0, max_subkey = 0, max_class = 0, values = 0, max_value_name = 0, max_value = 0, sd = 0;
  check_unnamed(api<C>::query_info(key, class_name.data(), &class_length, nullptr, &subkeys, &max_subkey, &max_class,
                                   &values, &max_value_name, &max_value, &sd, &info.last_write_time));
  info.class_name = up_to_nul(class_name);
  info.subkeys = subkeys;
  info.max_subkey_len = max_subkey;
  info.max_class_len = max_class;
  info.values = values;
  info.max_value_name_len = max_value_name;
  info.max_value_len = max_value;
  info.security_descriptor_len = sd;
  return info;
}

template <bool F>
template <class C>
typename regkey_tpl_t<F>::template subkey_description_t<C> regkey_tpl_t<F>::subkey_get_t<C>::get(
    HKEY key, std::uint32_t index) {
  // The key's info is queried again for every index to size the buffers. The +1 leaves room for
  // the terminator, which the maximum lengths exclude.
  const auto info = regkey_tpl_t<F>::query_info<C>(key);
  std::vector<C> name(info.max_subkey_len + 1, C(0));
  std::vector<C> class_name(info.max_class_len + 1, C(0));
  DWORD name_length = static_cast<DWORD>(name.size());
  DWORD class_length = static_cast<DWORD>(class_name.size());
  subkey_description_t<C> d;
  check_unnamed(api<C>::enum_key(key, index, name.data(), &name_length, nullptr, class_name.data(), &class_length,
                                 &d.last_write_time));
  d.name = up_to_nul(name);
  d.class_name = up_to_nul(class_name);
  return d;
}

template <bool F>
template <class C>
typename regkey_tpl_t<F>::template value_description_t<C> regkey_tpl_t<F>::value_get_t<C>::get(HKEY key,
                                                                                               std::uint32_t index) {
  const auto info = regkey_tpl_t<F>::query_info<C>(key);
  std::vector<C> name(info.max_value_name_len + 1, C(0));
  DWORD name_length = static_cast<DWORD>(name.size());
  value_description_t<C> d;
  // max_value_len bytes are enough for the largest value. With 0, a null data pointer is passed,
  // and data is afterwards cut to the size that was read.
  d.data.assign(info.max_value_len, 0);
  DWORD size = info.max_value_len;
  DWORD type = 0;
  check_unnamed(api<C>::enum_value(key, index, name.data(), &name_length, nullptr, &type,
                                   info.max_value_len == 0 ? nullptr : d.data.data(), &size));
  d.name = up_to_nul(name);
  d.type = type;
  d.data.resize(size);
  return d;
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::subkeys_names(std::vector<std::basic_string<C>>& names) {
  // The count is read once, before the indices 0 to count - 1 are walked.
  names_by_index<subkey_get_t<C>>(hkey, query_info<C>(hkey).subkeys, names);
}

template <bool F>
template <class C>
void regkey_tpl_t<F>::values_names(std::vector<std::basic_string<C>>& names) {
  names_by_index<value_get_t<C>>(hkey, query_info<C>(hkey).values, names);
}

template <bool F>
template <class C>
std::string regkey_tpl_t<F>::value_description_t<C>::val2string() const
  requires std::is_same_v<C, char>
{
  // Only for narrow values. REG_SZ is read up to its first NUL or the data's end, REG_BINARY is
  // each byte in runtime::hex text, and REG_DWORD is decimal. Any other type raises
  // regkey_exception.
  switch (type) {
    case win32::REG_SZ: {
      if (data.empty()) return std::string();
      const char* text = reinterpret_cast<const char*>(data.data());
      return std::string(text, strnlen(text, data.size()));
    }
    case win32::REG_BINARY: {
      std::string out;
      out.reserve(data.size() * 8);
      for (unsigned char byte : data) out += runtime::hex::to_string(static_cast<std::uint32_t>(byte), false, false);
      return out;
    }
    case win32::REG_DWORD: {
      std::uint32_t value = 0;
      // Up to 4 bytes are copied into a zeroed value, so shorter data leaves the remaining bytes
      // zero.
      if (!data.empty()) std::memcpy(&value, data.data(), std::min<std::size_t>(data.size(), sizeof(value)));
      return std::to_string(value);
    }
    default:
      exceptions_namespace::regkey_exception::raise("unknown value type #%lu", static_cast<unsigned long>(type));
  }
}

// ---- the exported instances ---------------------------------------------------------------

#define KST_REGKEY_MEMBERS(F, C)                                                                                   \
  template void regkey_tpl_t<F>::create<C>(HKEY, const C*, REGSAM, DWORD, C*, win32::SECURITY_ATTRIBUTES*, DWORD*); \
  template void regkey_tpl_t<F>::open<C>(HKEY, const C*, REGSAM);                                                  \
  template void regkey_tpl_t<F>::open_64_or_32<C>(HKEY, const C*, REGSAM);                                         \
  template void regkey_tpl_t<F>::delete_key<C>(HKEY, const C*, REGSAM);                                            \
  template void regkey_tpl_t<F>::delete_tree<C>(HKEY, const C*, REGSAM);                                           \
  template void regkey_tpl_t<F>::delete_value<C>(const C*);                                                        \
  template bool regkey_tpl_t<F>::is_key_exists<C>(HKEY, const C*, REGSAM);                                         \
  template bool regkey_tpl_t<F>::is_value_exists<C>(const C*);                                                     \
  template bool regkey_tpl_t<F>::is_value_exists<C>(HKEY, const C*, const C*);                                     \
  template DWORD regkey_tpl_t<F>::query_value_type<C>(const C*);                                                   \
  template void regkey_tpl_t<F>::query_data_and_type<C>(const C*, std::vector<unsigned char>&, DWORD&);            \
  template void regkey_tpl_t<F>::query_binary_value<C>(const C*, std::vector<unsigned char>&);                     \
  template DWORD regkey_tpl_t<F>::query_dword_value<C>(const C*);                                                  \
  template unsigned long long regkey_tpl_t<F>::query_qword_value<C>(const C*);                                     \
  template void regkey_tpl_t<F>::query_string_value<C>(const C*, std::basic_string<C>&, DWORD*);                   \
  template void regkey_tpl_t<F>::query_multistring_value<C>(const C*, std::vector<std::basic_string<C>>&);         \
  template void regkey_tpl_t<F>::query_binary_value_def<C>(const C*, std::vector<unsigned char>&,                  \
                                                           const std::vector<unsigned char>&);                     \
  template DWORD regkey_tpl_t<F>::query_dword_value_def<C>(const C*, DWORD);                                       \
  template unsigned long long regkey_tpl_t<F>::query_qword_value_def<C>(const C*, unsigned long long);             \
  template void regkey_tpl_t<F>::query_string_value_def<C>(const C*, std::basic_string<C>&,                        \
                                                           const std::basic_string<C>&, DWORD*);                   \
  template void regkey_tpl_t<F>::set_binary_value<C>(const C*, const unsigned char*, DWORD);                       \
  template void regkey_tpl_t<F>::set_dword_value<C>(const C*, DWORD);                                              \
  template void regkey_tpl_t<F>::set_qword_value<C>(const C*, unsigned long long);                                 \
  template void regkey_tpl_t<F>::set_string_value<C>(const C*, const std::basic_string<C>&, DWORD);                \
  template void regkey_tpl_t<F>::set_multistring_value<C>(const C*, const std::vector<std::basic_string<C>>&);     \
  template void regkey_tpl_t<F>::save<C>(const C*, win32::SECURITY_ATTRIBUTES*, DWORD);                            \
  template void regkey_tpl_t<F>::restore<C>(const C*, DWORD);                                                      \
  template void regkey_tpl_t<F>::subkeys_names<C>(std::vector<std::basic_string<C>>&);                             \
  template void regkey_tpl_t<F>::values_names<C>(std::vector<std::basic_string<C>>&);                              \
  template struct regkey_tpl_t<F>::subkey_get_t<C>;                                                                \
  template struct regkey_tpl_t<F>::value_get_t<C>;                                                                 \
  template struct regkey_tpl_t<F>::value_description_t<C>;

// The class and, through the macro, every member template are instantiated for both F and both
// character types, so the definitions in this file serve other translation units.
template class regkey_tpl_t<true>;
template class regkey_tpl_t<false>;
KST_REGKEY_MEMBERS(true, char)
KST_REGKEY_MEMBERS(true, wchar_t)
KST_REGKEY_MEMBERS(false, char)
KST_REGKEY_MEMBERS(false, wchar_t)

#undef KST_REGKEY_MEMBERS

}  // namespace win
