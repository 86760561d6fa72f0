// A registry key: one key handle with typed reads and writes, key creation, deletion and
// enumeration, for char (local code page) and wchar_t names.
//
// Every failure is an exception of the regkey family (runtime/exceptions/kinds.h) whose message
// is the key path, value name or file, ":", a blank and the system's error text:
//   codes 2 and 3  regkey_not_exists_exception
//   code 5         regkey_access_denied_exception
//   other codes    regkey_exception
// and a value of another type than the one asked for gives regkey_wrong_type_exception
// "requested (4) registry type does not match (1)". A REG_SZ request also accepts
// REG_EXPAND_SZ (not expanded) and REG_MULTI_SZ values.
//
// regkey_tpl_t<true> owns its handle (closes it when replaced and on destruction);
// regkey_tpl_t<false> never closes one. Create, open, delete_key, delete_tree and
// is_key_exists add KEY_WOW64_32KEY to an access mask without a view flag on 64-bit Windows.
// A null value name is the key's default value. An object is used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "win32/registry.h"

namespace win {

template <bool FreeHKEYOnReset>
class regkey_tpl_t {
 public:
  using HKEY = ::win32::HKEY;
  using REGSAM = ::win32::REGSAM;
  using DWORD = ::win32::DWORD;

  // What RegQueryInfoKey tells about a key; lengths in characters, value lengths in bytes.
  template <class C>
  struct key_info_t {
    std::basic_string<C> class_name;
    std::uint32_t subkeys = 0;
    std::uint32_t max_subkey_len = 0;
    std::uint32_t max_class_len = 0;
    std::uint32_t values = 0;
    std::uint32_t max_value_name_len = 0;
    std::uint32_t max_value_len = 0;
    std::uint32_t security_descriptor_len = 0;
    ::win32::FILETIME last_write_time{};
  };

  template <class C>
  struct subkey_description_t {
    std::basic_string<C> name;
    std::basic_string<C> class_name;
    ::win32::FILETIME last_write_time{};
  };

  template <class C>
  struct value_description_t {
    std::basic_string<C> name;
    std::uint32_t type = 0;
    std::vector<unsigned char> data;

    // REG_SZ: the text up to its NUL; REG_BINARY: eight upper-case hexadecimal digits per
    // byte; REG_DWORD: the decimal number. Other types throw regkey_exception.
    std::string val2string() const
      requires std::is_same_v<C, char>;
  };

  // The subkey or value at an index of an open key (RegEnumKeyEx / RegEnumValue).
  template <class C>
  struct subkey_get_t {
    static subkey_description_t<C> get(HKEY key, std::uint32_t index);
  };
  template <class C>
  struct value_get_t {
    static value_description_t<C> get(HKEY key, std::uint32_t index);
  };

  HKEY hkey = nullptr;

  regkey_tpl_t() noexcept = default;
  regkey_tpl_t(const regkey_tpl_t&) = delete;
  regkey_tpl_t& operator=(const regkey_tpl_t&) = delete;
  ~regkey_tpl_t();

  template <class C>
  void create(HKEY parent, const C* subkey, REGSAM sam, DWORD options = 0, C* class_name = nullptr,
              ::win32::SECURITY_ATTRIBUTES* security = nullptr, DWORD* disposition = nullptr);
  template <class C>
  void open(HKEY parent, const C* subkey, REGSAM sam);
  template <class C>
  void open_64_or_32(HKEY parent, const C* subkey, REGSAM sam);

  // Deletes one key without subkeys; delete_tree deletes a key and everything below it,
  // leaves first. What was deleted before a failure stays deleted.
  template <class C>
  static void delete_key(HKEY parent, const C* subkey, REGSAM sam);
  template <class C>
  static void delete_tree(HKEY parent, const C* subkey, REGSAM sam);
  template <class C>
  void delete_value(const C* name);

  // False only for error code 2; every other failure throws (a missing parent key is code 3).
  template <class C>
  static bool is_key_exists(HKEY parent, const C* subkey, REGSAM sam);
  template <class C>
  bool is_value_exists(const C* name);
  template <class C>
  static bool is_value_exists(HKEY parent, const C* subkey, const C* name);

  template <class C>
  DWORD query_value_type(const C* name);
  template <class C>
  void query_data_and_type(const C* name, std::vector<unsigned char>& data, DWORD& type);
  template <class C>
  void query_binary_value(const C* name, std::vector<unsigned char>& data);
  template <class C>
  DWORD query_dword_value(const C* name);
  template <class C>
  unsigned long long query_qword_value(const C* name);
  // The text without one final NUL; a REG_MULTI_SZ value keeps its inner NULs.
  template <class C>
  void query_string_value(const C* name, std::basic_string<C>& text, DWORD* type = nullptr);
  // The strings between NULs; an empty string between two NULs is an empty element.
  template <class C>
  void query_multistring_value(const C* name, std::vector<std::basic_string<C>>& strings);

  // The plain query, or the default when it fails in any way.
  template <class C>
  void query_binary_value_def(const C* name, std::vector<unsigned char>& data, const std::vector<unsigned char>& def);
  template <class C>
  DWORD query_dword_value_def(const C* name, DWORD def);
  template <class C>
  unsigned long long query_qword_value_def(const C* name, unsigned long long def);
  template <class C>
  void query_string_value_def(const C* name, std::basic_string<C>& text, const std::basic_string<C>& def,
                              DWORD* type = nullptr);

  template <class C>
  void set_binary_value(const C* name, const unsigned char* data, DWORD size);
  template <class C>
  void set_dword_value(const C* name, DWORD value);
  template <class C>
  void set_qword_value(const C* name, unsigned long long value);
  // `type` is REG_SZ, REG_EXPAND_SZ or REG_MULTI_SZ (else BUG_exception); the text is written
  // with its terminating NUL.
  template <class C>
  void set_string_value(const C* name, const std::basic_string<C>& text, DWORD type);
  // Each string followed by a NUL, and a final NUL; an empty list writes one NUL.
  template <class C>
  void set_multistring_value(const C* name, const std::vector<std::basic_string<C>>& strings);

  template <class C>
  void save(const C* file, ::win32::SECURITY_ATTRIBUTES* security, DWORD flags);
  template <class C>
  void restore(const C* file, DWORD flags);

  // The names of all subkeys / values of the held key, in enumeration order.
  template <class C>
  void subkeys_names(std::vector<std::basic_string<C>>& names);
  template <class C>
  void values_names(std::vector<std::basic_string<C>>& names);

 private:
  template <class C>
  static key_info_t<C> query_info(HKEY key);
  void store(HKEY key) noexcept;
};

extern template class regkey_tpl_t<true>;
extern template class regkey_tpl_t<false>;

}  // namespace win
