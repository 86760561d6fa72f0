/*
 * Keeps an in-memory tree of registry keys behind the Reg* calls, optionally mirrored to one file
 * in a directory. Each operation locks the store and resolves its handle: either one of four
 * predefined root values, or an hkey_object the store handed out and still lists. It then checks
 * the rights recorded on the handle and walks or edits children indexed by upper-cased name;
 * persistent changes rewrite the whole file. Char and wchar_t entry points share one template per
 * operation, and text is kept wide and converted at the boundary.
 */
#include "win32/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "store_file.h"
#include "time_now.h"
#include "unicode/unicode.h"
#include "win32/last_error.h"

namespace win32 {

// One named value of a key; the name keeps its original case, and find_value matches it
// case-insensitively.
struct value_t {
  std::wstring name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;  // string types as wchar_t units
};

// A key in the tree. `parent` is a raw back pointer to the node whose map owns this one, and it is
// null for the roots. `deleted` is set when the key is removed or replaced, so handles still
// holding it get k_key_deleted. Volatile keys are left out when the store is written.
struct node_t {
  std::wstring name;
  std::wstring class_name;
  std::uint64_t write_time = 0;
  bool volatile_key = false;
  bool deleted = false;
  node_t* parent = nullptr;
  std::map<std::wstring, std::shared_ptr<node_t>> subkeys;  // by folded name
  std::vector<value_t> values;
};

// What a non-predefined HKEY points at: the key it opened, the rights granted at opening, and the
// store generation it belongs to.
struct hkey_object {
  std::shared_ptr<node_t> node;
  REGSAM access = 0;
  unsigned generation = 0;
};

namespace {

// Result codes with text in the error table; for example, 161 is "The specified path is invalid.".
constexpr LONG k_bad_pathname = 161;
constexpr LONG k_already_exists = 183;
constexpr LONG k_registry_corrupt = 1015;
constexpr LONG k_registry_io_failed = 1016;
constexpr LONG k_key_deleted = 1018;
// The deepest nesting reader_t accepts; reading a more deeply nested file stops as corrupt instead
// of recursing further.
constexpr unsigned k_max_depth = 512;
constexpr char k_store_magic[] = "KSTREG1\n";
constexpr char k_hive_magic[] = "KSTHIVE1";
constexpr const char* k_store_file = "registry.dat";
// Environment variable that names the store directory; when it is unset, the store lives in memory
// only.
constexpr const char* k_store_env = "KST_WIN32_REGISTRY_DIR";

// Upper-cases each wide character with towupper under the current C locale. The result is the map
// key and the comparison form, so "Software" and "SOFTWARE" name the same key.
std::wstring fold(const std::wstring& s) {
  std::wstring out(s);
  for (auto& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// ---- the store ----------------------------------------------------------------------------

struct store_t {
  // Every operation holds this for its whole length, including persist's rewrite of the store
  // file.
  std::mutex lock;
  // The roots are HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and HKEY_USERS, in that
  // order, as ensure_defaults names them; resolve maps the predefined handle 0x80000000 + i to
  // roots[i].
  std::shared_ptr<node_t> roots[4];
  // Every handle handed out and not yet closed; resolve rejects any pointer that is not in this
  // set.
  std::unordered_set<hkey_object*> handles;
  // Bumped on each load, so handles made before the load resolve as invalid.
  unsigned generation = 1;
  std::string directory;  // empty: memory only
};

// New keys take the current time as their last write time.
std::shared_ptr<node_t> make_node(const std::wstring& name, node_t* parent) {
  auto n = std::make_shared<node_t>();
  n->name = name;
  n->parent = parent;
  n->write_time = filetime_now();
  return n;
}

// Returns the existing child with this name, in any case, or creates it. Keys that were already
// loaded are therefore kept.
node_t* ensure_child(node_t* parent, const std::wstring& name) {
  auto& slot = parent->subkeys[fold(name)];
  if (!slot) slot = make_node(name, parent);
  return slot.get();
}

// Recreates missing roots and the fixed keys under them; keys already present keep their values.
void ensure_defaults(store_t& s) {
  static const wchar_t* const root_names[4] = {L"HKEY_CLASSES_ROOT", L"HKEY_CURRENT_USER", L"HKEY_LOCAL_MACHINE",
                                               L"HKEY_USERS"};
  for (int i = 0; i < 4; ++i)
    if (!s.roots[i]) s.roots[i] = make_node(root_names[i], nullptr);
  node_t* software = ensure_child(s.roots[2].get(), L"SOFTWARE");
  ensure_child(software, L"WOW6432Node");
  ensure_child(ensure_child(ensure_child(s.roots[2].get(), L"SYSTEM"), L"CurrentControlSet"), L"Services");
  ensure_child(s.roots[1].get(), L"Software");
}

// Flags a whole subtree, so handles into it report k_key_deleted from then on.
void mark_deleted(node_t* n) {
  n->deleted = true;
  for (auto& [k, child] : n->subkeys) mark_deleted(child.get());
}

// ---- serialisation ------------------------------------------------------------------------

void put32(std::string& out, std::uint32_t v) {
  // Little-endian: 0x01020304 is written as the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

// Writes a count of characters, then each wchar_t as its own 32-bit word, so the layout does not
// depend on the size of wchar_t.
void put_text(std::string& out, const std::wstring& s) {
  put32(out, static_cast<std::uint32_t>(s.size()));
  for (wchar_t c : s) put32(out, static_cast<std::uint32_t>(c));
}

// Writes the name, class, write time and values with their raw bytes, then the non-volatile
// children recursively. A volatile child is skipped with its whole subtree, so the subkey count
// covers kept children only.
void put_node(std::string& out, const node_t& n) {
  put_text(out, n.name);
  put_text(out, n.class_name);
  put64(out, n.write_time);
  put32(out, static_cast<std::uint32_t>(n.values.size()));
  for (const auto& v : n.values) {
    put_text(out, v.name);
    put32(out, v.type);
    put32(out, static_cast<std::uint32_t>(v.data.size()));
    if (!v.data.empty()) out.append(reinterpret_cast<const char*>(v.data.data()), v.data.size());
  }
  std::uint32_t kept = 0;
  for (const auto& [k, child] : n.subkeys) kept += child->volatile_key ? 0 : 1;
  put32(out, kept);
  for (const auto& [k, child] : n.subkeys)
    if (!child->volatile_key) put_node(out, *child);
}

// Reads what put_node wrote; every count is checked against the bytes that remain.
class reader_t {
 public:
  // Only a reference to `bytes` is kept, so the string must outlive the reader.
  explicit reader_t(const std::string& bytes, std::size_t start) : bytes_(bytes), pos_(start) {}

  bool get32(std::uint32_t& v) {
    // Compares the remaining bytes instead of pos_ + 4, so the check cannot overflow.
    if (bytes_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool get64(std::uint64_t& v) {
    std::uint32_t lo = 0, hi = 0;
    if (!get32(lo) || !get32(hi)) return false;
    v = (static_cast<std::uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool get_text(std::wstring& s) {
    std::uint32_t n = 0;
    // A count larger than a quarter of the remaining bytes is refused before the resize, so the
    // unchecked reads below always find their 4 bytes.
    if (!get32(n) || n > (bytes_.size() - pos_) / 4) return false;
    s.resize(n);
    for (auto& c : s) {
      std::uint32_t u = 0;
      get32(u);
      c = static_cast<wchar_t>(u);
    }
    return true;
  }
  bool get_node(node_t& n, unsigned depth) {
    // The root is depth 0; a node nested deeper than k_max_depth fails the whole read.
    if (depth > k_max_depth) return false;
    std::uint32_t count = 0;
    if (!get_text(n.name) || !get_text(n.class_name) || !get64(n.write_time) || !get32(count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      value_t v;
      std::uint32_t size = 0;
      if (!get_text(v.name) || !get32(v.type) || !get32(size) || size > bytes_.size() - pos_) return false;
      v.data.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                    bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + size));
      pos_ += size;
      n.values.push_back(std::move(v));
    }
    if (!get32(count)) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      // Every serialized node takes at least 16 bytes, so a child count larger than the data can
      // hold fails early instead of building empty nodes.
      if (bytes_.size() - pos_ < 16) return false;
      auto child = std::make_shared<node_t>();
      // `&n` must stay valid while the tree lives; restore_key repoints children after moving them
      // out of its local node.
      child->parent = &n;
      if (!get_node(*child, depth + 1)) return false;
      // A later child whose folded name repeats an earlier one replaces it.
      n.subkeys[fold(child->name)] = std::move(child);
    }
    return true;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  const std::string& bytes_;
  std::size_t pos_;
};

std::string store_path(const std::string& directory) { return directory + "/" + k_store_file; }

// Rewrites the whole store file after each persistent change; with no directory, nothing is
// written. On a write failure the change stays in memory and the call returns
// k_registry_io_failed.
LONG persist(store_t& s) {
  if (s.directory.empty()) return 0;
  std::string bytes(k_store_magic, sizeof(k_store_magic) - 1);
  for (const auto& root : s.roots) put_node(bytes, *root);
  return write_file_replacing(store_path(s.directory), bytes, false) == 0 ? 0 : k_registry_io_failed;
}

// Drops the current tree, loads the store file in `directory` if there is one, and rebuilds the
// default keys. A missing file in a directory that can be created gives a default tree that will
// be saved there. A file that fails to parse gives the defaults, k_registry_corrupt, and
// memory-only use.
LONG load_store(store_t& s, const std::string& directory) {
  for (auto& root : s.roots) {
    // Handles may still hold old nodes. The nodes are flagged deleted, and the generation bump
    // makes resolve reject those handles as invalid.
    if (root) mark_deleted(root.get());
    root.reset();
  }
  s.directory.clear();
  ++s.generation;
  LONG rc = 0;
  if (!directory.empty()) {
    std::string bytes;
    const int err = read_whole_file(store_path(directory), bytes);
    if (err == 0) {
      const std::size_t magic = sizeof(k_store_magic) - 1;
      bool ok = bytes.compare(0, magic, k_store_magic) == 0;
      // A wrong header makes `ok` false, so the loop reads nothing and the store is reported
      // corrupt.
      reader_t r(bytes, ok ? magic : 0);
      for (int i = 0; ok && i < 4; ++i) {
        auto root = std::make_shared<node_t>();
        ok = r.get_node(*root, 0);
        s.roots[i] = std::move(root);
      }
      // Partly read roots are dropped, so ensure_defaults starts again from empty.
      if (!ok || !r.at_end()) {
        for (auto& root : s.roots) root.reset();
        rc = k_registry_corrupt;
      }
    } else if (err != ENOENT) {
      rc = static_cast<LONG>(from_errno(err));
    } else if (ensure_directory(directory) != 0) {
      rc = static_cast<LONG>(from_errno(errno));
    }
    // A store that could not be read is not overwritten: it stays in memory only.
    if (rc == 0) s.directory = directory;
  }
  ensure_defaults(s);
  return rc;
}

// The store is created on first use from the directory named by the environment variable.
// Function-local static initialisation runs once even when threads race.
store_t& store() {
  static store_t* s = [] {
    auto* st = new store_t;  // never destroyed: handles may be closed by static objects at exit
    const char* dir = std::getenv(k_store_env);
    load_store(*st, dir != nullptr ? dir : "");
    return st;
  }();
  return *s;
}

// ---- handles and paths --------------------------------------------------------------------

struct resolved_t {
  std::shared_ptr<node_t> node;
  REGSAM access = 0;
};

// Predefined handles 0x80000000 to 0x80000003 pick roots[0] to roots[3] with full access; for
// example, 0x80000002 is HKEY_LOCAL_MACHINE. Any other value must be a listed handle of the
// current generation whose key has not been deleted.
LONG resolve(store_t& s, HKEY key, resolved_t& out) {
  const auto bits = reinterpret_cast<std::uintptr_t>(key);
  if (bits >= 0x80000000u && bits <= 0x80000003u) {
    out.node = s.roots[bits - 0x80000000u];
    out.access = KEY_ALL_ACCESS;
    return 0;
  }
  // Membership is checked before `key` is dereferenced, so a pointer that is not listed is never
  // read.
  if (key == nullptr || s.handles.count(key) == 0 || key->generation != s.generation) return ERROR_INVALID_HANDLE_CODE;
  if (key->node->deleted) return k_key_deleted;
  out.node = key->node;
  out.access = key->access;
  return 0;
}

// The names of a path, or 161 for a path that begins with a backslash.
LONG split_path(const std::wstring& path, std::vector<std::wstring>& parts) {
  if (!path.empty() && path[0] == L'\\') return k_bad_pathname;
  std::size_t start = 0;
  // Empty pieces between or after backslashes are skipped, so a doubled or trailing backslash
  // changes nothing. An empty path yields no names, meaning the starting key itself.
  while (start <= path.size()) {
    std::size_t end = path.find(L'\\', start);
    if (end == std::wstring::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return 0;
}

// Climbs to the top node and returns its index in roots, or -1 for a tree that is not attached.
int root_index(const node_t* n) {
  while (n->parent != nullptr) n = n->parent;
  auto& s = store();
  for (int i = 0; i < 4; ++i)
    if (s.roots[i].get() == n) return i;
  return -1;
}

// Where a lookup starts and which names it follows, after the 32-bit view's redirection.
struct walk_t {
  node_t* start = nullptr;
  std::vector<std::wstring> names;
};

// Without KEY_WOW64_32KEY, or outside HKEY_LOCAL_MACHINE, the walk is just the split subkey
// starting from `from`. With it, the full path from the root is rebuilt and WOW6432Node is
// inserted after SOFTWARE. Opening "Software\Foo" from HKEY_LOCAL_MACHINE thus walks SOFTWARE,
// WOW6432Node, Foo from the root.
LONG plan_walk(const std::shared_ptr<node_t>& from, const std::wstring& subkey, REGSAM sam, walk_t& walk) {
  std::vector<std::wstring> rel;
  if (LONG rc = split_path(subkey, rel); rc != 0) return rc;
  walk.start = from.get();
  walk.names = std::move(rel);
  if ((sam & KEY_WOW64_32KEY) == 0 || root_index(from.get()) != 2) return 0;
  std::vector<std::wstring> abs;
  for (const node_t* n = from.get(); n->parent != nullptr; n = n->parent) abs.insert(abs.begin(), n->name);
  abs.insert(abs.end(), walk.names.begin(), walk.names.end());
  // Paths that are not under SOFTWARE, or are already under its WOW6432Node, are left as split.
  if (abs.empty() || fold(abs[0]) != L"SOFTWARE") return 0;
  if (abs.size() >= 2 && fold(abs[1]) == L"WOW6432NODE") return 0;
  abs.insert(abs.begin() + 1, L"WOW6432Node");
  walk.start = store().roots[2].get();
  walk.names = std::move(abs);
  return 0;
}

// Case-insensitive lookup through the folded map key; it returns a shared owner, so the node
// survives while the caller uses it.
std::shared_ptr<node_t> find_child(node_t* n, const std::wstring& name) {
  auto it = n->subkeys.find(fold(name));
  return it == n->subkeys.end() ? nullptr : it->second;
}

// Follows the names: 2 when the last one is missing, 3 when one before it is.
LONG walk_existing(const walk_t& walk, std::shared_ptr<node_t>& found, const std::shared_ptr<node_t>& from) {
  // plan_walk moves the start away from `from` only when it redirects to HKEY_LOCAL_MACHINE, so
  // any other start means roots[2].
  std::shared_ptr<node_t> cur = from;
  if (walk.start != from.get()) cur = store().roots[2];
  for (std::size_t i = 0; i < walk.names.size(); ++i) {
    auto next = find_child(cur.get(), walk.names[i]);
    // Example: when walking A, B, C, a failure at B gives the path-not-found code and a failure at
    // C gives file-not-found.
    if (!next) return i + 1 == walk.names.size() ? ERROR_FILE_NOT_FOUND_CODE : ERROR_PATH_NOT_FOUND_CODE;
    cur = std::move(next);
  }
  found = std::move(cur);
  return 0;
}

// Drops the view bits, which are not rights, and widens MAXIMUM_ALLOWED to KEY_ALL_ACCESS. The
// remaining rights are granted as asked, with no further check.
REGSAM granted(REGSAM sam) {
  sam &= ~(KEY_WOW64_32KEY | KEY_WOW64_64KEY);
  if (sam & MAXIMUM_ALLOWED) sam = (sam & ~MAXIMUM_ALLOWED) | KEY_ALL_ACCESS;
  return sam;
}

// The handle stays valid until RegCloseKey or the next store load; it shares ownership of its key,
// so the node lives at least as long as the handle.
HKEY new_handle(store_t& s, std::shared_ptr<node_t> node, REGSAM sam) {
  auto* h = new hkey_object{std::move(node), granted(sam), s.generation};
  s.handles.insert(h);
  return h;
}

// ---- text conversions between the caller's characters and the stored form -----------------

std::wstring to_wide(const char* s) { return s == nullptr ? std::wstring() : unicode::from_ansi_to_unicode(s); }
// A null name is read as the empty string for both character types.
std::wstring to_wide(const wchar_t* s) { return s == nullptr ? std::wstring() : std::wstring(s); }

template <class C>
std::basic_string<C> from_wide(const std::wstring& s);
template <>
std::string from_wide<char>(const std::wstring& s) {
  return unicode::from_unicode_to_ansi(s);
}
template <>
std::wstring from_wide<wchar_t>(const std::wstring& s) {
  return s;
}

// The data of a value as a caller of this character type sees it.
template <class C>
std::vector<BYTE> outward(const value_t& v) {
  // Wide callers, and all non-string types, get the stored bytes. For narrow callers, a string's
  // wide units are converted to ANSI bytes, and a trailing byte that does not fill a whole wchar_t
  // is dropped.
  if (sizeof(C) == sizeof(wchar_t) || !is_string_type(v.type)) return v.data;
  std::wstring w(v.data.size() / sizeof(wchar_t), L'\0');
  if (!w.empty()) std::memcpy(w.data(), v.data.data(), w.size() * sizeof(wchar_t));
  const std::string a = unicode::from_unicode_to_ansi(w);
  return std::vector<BYTE>(a.begin(), a.end());
}

template <class C>
std::vector<BYTE> inward(DWORD type, const BYTE* data, DWORD size) {
  std::vector<BYTE> bytes(data, data + size);
  if (sizeof(C) == sizeof(wchar_t) || !is_string_type(type)) return bytes;
  const std::wstring w = unicode::from_ansi_to_unicode(std::string(bytes.begin(), bytes.end()));
  bytes.resize(w.size() * sizeof(wchar_t));
  if (!bytes.empty()) std::memcpy(bytes.data(), w.data(), bytes.size());
  return bytes;
}

template <class C>
DWORD outward_length(const std::wstring& s) {
  return static_cast<DWORD>(from_wide<C>(s).size());
}

// Copies a name with its NUL into a buffer of `*length` characters; 234 when it does not fit.
template <class C>
LONG copy_name(const std::wstring& name, C* buffer, DWORD* length) {
  // The name is converted first, so the fit check counts the caller's characters.
  const auto text = from_wide<C>(name);
  if (buffer == nullptr || length == nullptr) return ERROR_INVALID_PARAMETER_CODE;
  // The buffer needs room for the NUL too. "Run" needs 4 slots; with *length 3, the call sets
  // *length to 3 and returns 234.
  if (text.size() + 1 > *length) {
    *length = static_cast<DWORD>(text.size());
    return ERROR_MORE_DATA_CODE;
  }
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = C(0);
  *length = static_cast<DWORD>(text.size());
  return 0;
}

void to_filetime(std::uint64_t t, FILETIME* out) {
  if (out == nullptr) return;
  out->dwLowDateTime = static_cast<DWORD>(t);
  out->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

// Linear, case-insensitive scan of the key's values in insertion order.
value_t* find_value(node_t* n, const std::wstring& name) {
  const auto key = fold(name);
  for (auto& v : n->values)
    if (fold(v.name) == key) return &v;
  return nullptr;
}

void touch(node_t* n) { n->write_time = filetime_now(); }

// ---- the operations, once for both character types ----------------------------------------

// The store locked for one call and the key behind a handle, checked for the rights the call
// needs; `rc` is 0 or the error code of the call.
struct locked_key_t {
  // `s` is declared before `guard`, so the store is found before its mutex is locked. The lock is
  // held until this object goes out of scope at the end of the operation. Passing rights 0 only
  // checks that the handle resolves.
  locked_key_t(HKEY key, REGSAM rights) : s(store()), guard(s.lock) {
    rc = resolve(s, key, k);
    if (rc == 0 && (k.access & rights) != rights) rc = ERROR_ACCESS_DENIED_CODE;
  }
  store_t& s;
  std::lock_guard<std::mutex> guard;
  resolved_t k;
  LONG rc = 0;
};

// Hands a value's data out as query and enumeration calls do.
template <class C>
LONG copy_data(const value_t& v, DWORD* type, BYTE* data, DWORD* size) {
  if (type != nullptr) *type = v.type;
  if (size == nullptr) return 0;
  const auto bytes = outward<C>(v);
  const DWORD room = *size;
  *size = static_cast<DWORD>(bytes.size());
  // Example: a 10-byte value with *size 4 sets *size to 10 and returns 234; with a null data
  // pointer, the call only reports the 10.
  if (data == nullptr) return 0;
  if (room < bytes.size()) return ERROR_MORE_DATA_CODE;
  std::copy(bytes.begin(), bytes.end(), data);
  return 0;
}

template <class C>
LONG create_key(HKEY key, const C* subkey, DWORD reserved, C* class_name, DWORD options, REGSAM sam, HKEY* result,
                DWORD* disposition) {
  // Reserved must be 0 and a result pointer is required; the class and options affect only keys
  // this call creates.
  if (reserved != 0 || result == nullptr) return ERROR_INVALID_PARAMETER_CODE;
  locked_key_t l(key, 0);
  if (l.rc != 0) return l.rc;
  auto& s = l.s;
  const resolved_t& from = l.k;
  walk_t walk;
  if (LONG rc = plan_walk(from.node, to_wide(subkey), sam, walk); rc != 0) return rc;
  // Starts where plan_walk decided: at the handle's key, or at HKEY_LOCAL_MACHINE for a redirected
  // walk.
  std::shared_ptr<node_t> cur = walk.start == from.node.get() ? from.node : s.roots[2];
  bool created = false;
  for (const auto& name : walk.names) {
    auto next = find_child(cur.get(), name);
    if (!next) {
      // The right is needed only once a name is missing. Every name after a new key is also
      // missing, so a refusal happens before anything is created.
      if ((from.access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED_CODE;
      next = make_node(name, cur.get());
      // Every key made on the way, not only the last one, is volatile when REG_OPTION_VOLATILE is
      // set.
      next->volatile_key = (options & REG_OPTION_VOLATILE) != 0;
      cur->subkeys[fold(name)] = next;
      touch(cur.get());
      created = true;
    }
    cur = std::move(next);
  }
  // The class is set only on a newly made final key; an opened key keeps its class.
  if (created && class_name != nullptr) cur->class_name = to_wide(static_cast<const C*>(class_name));
  *result = new_handle(s, cur, sam);
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  // Only creation rewrites the store file; opening an existing key returns 0 without writing.
  return created ? persist(s) : 0;
}

template <class C>
LONG open_key(HKEY key, const C* subkey, REGSAM sam, HKEY* result) {
  // Opening needs no rights on the parent handle; the new handle's rights come from `sam` alone.
  if (result == nullptr) return ERROR_INVALID_PARAMETER_CODE;
  locked_key_t l(key, 0);
  if (l.rc != 0) return l.rc;
  auto& s = l.s;
  const resolved_t& from = l.k;
  walk_t walk;
  if (LONG rc = plan_walk(from.node, to_wide(subkey), sam, walk); rc != 0) return rc;
  std::shared_ptr<node_t> found;
  if (LONG rc = walk_existing(walk, found, from.node); rc != 0) return rc;
  *result = new_handle(s, std::move(found), sam);
  return 0;
}

template <class C>
LONG delete_key(HKEY key, const C* subkey, REGSAM sam) {
  locked_key_t l(key, 0);
  if (l.rc != 0) return l.rc;
  auto& s = l.s;
  const resolved_t& from = l.k;
  walk_t walk;
  if (LONG rc = plan_walk(from.node, to_wide(subkey), sam, walk); rc != 0) return rc;
  // An empty subkey would name the handle's own key, which is refused.
  if (walk.names.empty()) return ERROR_INVALID_PARAMETER_CODE;
  std::shared_ptr<node_t> found;
  if (LONG rc = walk_existing(walk, found, from.node); rc != 0) return rc;
  // Only a key without subkeys can be deleted, and never a root.
  if (!found->subkeys.empty() || found->parent == nullptr) return ERROR_ACCESS_DENIED_CODE;
  node_t* parent = found->parent;
  parent->subkeys.erase(fold(found->name));
  // Handles still open on the key now get k_key_deleted.
  found->deleted = true;
  touch(parent);
  // A volatile key never reached the file, so removing it needs no rewrite.
  return found->volatile_key ? 0 : persist(s);
}

template <class C>
LONG delete_value(HKEY key, const C* name) {
  locked_key_t l(key, KEY_SET_VALUE);
  if (l.rc != 0) return l.rc;
  auto& k = l.k;
  value_t* v = find_value(k.node.get(), to_wide(name));
  if (v == nullptr) return ERROR_FILE_NOT_FOUND_CODE;
  // Erases at the index computed from the pointer; later values keep their order.
  k.node->values.erase(k.node->values.begin() + (v - k.node->values.data()));
  touch(k.node.get());
  return persist(l.s);
}

template <class C>
LONG query_value(HKEY key, const C* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  // A data buffer without a size pointer is refused before the lock is taken.
  if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER_CODE;
  locked_key_t l(key, KEY_QUERY_VALUE);
  if (l.rc != 0) return l.rc;
  const value_t* v = find_value(l.k.node.get(), to_wide(name));
  if (v == nullptr) return ERROR_FILE_NOT_FOUND_CODE;
  return copy_data<C>(*v, type, data, size);
}

template <class C>
LONG set_value(HKEY key, const C* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  // Data may be null only when size is 0, which stores an empty value.
  if (reserved != 0 || (data == nullptr && size != 0)) return ERROR_INVALID_PARAMETER_CODE;
  locked_key_t l(key, KEY_SET_VALUE);
  if (l.rc != 0) return l.rc;
  auto& k = l.k;
  const std::wstring wname = to_wide(name);
  value_t* v = find_value(k.node.get(), wname);
  if (v == nullptr) {
    // A new value is appended, so it comes last in RegEnumValue order.
    k.node->values.push_back(value_t{wname, type, {}});
    v = &k.node->values.back();
  }
  v->type = type;
  // An existing value keeps its original spelling of the name but takes the new type and data.
  v->data = inward<C>(type, data, size);
  touch(k.node.get());
  return persist(l.s);
}

template <class C>
LONG query_info(HKEY key, C* class_name, DWORD* class_length, DWORD* reserved, DWORD* subkeys, DWORD* max_subkey,
                DWORD* max_class, DWORD* values, DWORD* max_value_name, DWORD* max_value, DWORD* sd_length,
                FILETIME* last_write) {
  // Reports counts and longest lengths in the caller's characters or bytes; the security
  // descriptor length is always reported as 0.
  if (reserved != nullptr || (class_name != nullptr && class_length == nullptr)) return ERROR_INVALID_PARAMETER_CODE;
  locked_key_t l(key, KEY_QUERY_VALUE);
  if (l.rc != 0) return l.rc;
  const node_t& n = *l.k.node;
  if (class_name != nullptr) {
    // A short class buffer ends the call with 234 before any counts are written.
    if (LONG rc = copy_name<C>(n.class_name, class_name, class_length); rc != 0) return rc;
  } else if (class_length != nullptr) {
    *class_length = outward_length<C>(n.class_name);
  }
  DWORD longest_name = 0, longest_class = 0, longest_value_name = 0, longest_value = 0;
  for (const auto& [f, child] : n.subkeys) {
    longest_name = std::max(longest_name, outward_length<C>(child->name));
    longest_class = std::max(longest_class, outward_length<C>(child->class_name));
  }
  for (const auto& v : n.values) {
    longest_value_name = std::max(longest_value_name, outward_length<C>(v.name));
    // The longest value is measured in bytes, as this caller would receive it.
    longest_value = std::max(longest_value, static_cast<DWORD>(outward<C>(v).size()));
  }
  if (subkeys) *subkeys = static_cast<DWORD>(n.subkeys.size());
  if (max_subkey) *max_subkey = longest_name;
  if (max_class) *max_class = longest_class;
  if (values) *values = static_cast<DWORD>(n.values.size());
  if (max_value_name) *max_value_name = longest_value_name;
  if (max_value) *max_value = longest_value;
  if (sd_length) *sd_length = 0;
  to_filetime(n.write_time, last_write);
  return 0;
}

template <class C>
LONG enum_key(HKEY key, DWORD index, C* name, DWORD* name_length, DWORD* reserved, C* class_name,
              DWORD* class_length, FILETIME* last_write) {
  if (reserved != nullptr || (class_name != nullptr && class_length == nullptr)) return ERROR_INVALID_PARAMETER_CODE;
  locked_key_t l(key, KEY_ENUMERATE_SUB_KEYS);
  if (l.rc != 0) return l.rc;
  // Subkeys are enumerated in the order of their folded names, because the map is sorted by them;
  // an index past the end gives ERROR_NO_MORE_ITEMS_CODE.
  if (index >= l.k.node->subkeys.size()) return ERROR_NO_MORE_ITEMS_CODE;
  auto it = l.k.node->subkeys.begin();
  std::advance(it, index);
  const node_t& child = *it->second;
  if (LONG rc = copy_name<C>(child.name, name, name_length); rc != 0) return rc;
  if (class_name != nullptr) {
    if (LONG rc = copy_name<C>(child.class_name, class_name, class_length); rc != 0) return rc;
  }
  to_filetime(child.write_time, last_write);
  return 0;
}

template <class C>
LONG enum_value(HKEY key, DWORD index, C* name, DWORD* name_length, DWORD* reserved, DWORD* type, BYTE* data,
                DWORD* size) {
  if (reserved != nullptr || (data != nullptr && size == nullptr)) return ERROR_INVALID_PARAMETER_CODE;
  locked_key_t l(key, KEY_QUERY_VALUE);
  if (l.rc != 0) return l.rc;
  if (index >= l.k.node->values.size()) return ERROR_NO_MORE_ITEMS_CODE;
  const value_t& v = l.k.node->values[index];
  // A name that does not fit returns 234 before any data is copied.
  if (LONG rc = copy_name<C>(v.name, name, name_length); rc != 0) return rc;
  return copy_data<C>(v, type, data, size);
}

std::string file_name(const char* f) { return f == nullptr ? std::string() : std::string(f); }
std::string file_name(const wchar_t* f) { return f == nullptr ? std::string() : unicode::from_unicode_to_ansi(f); }

template <class C>
LONG save_key(HKEY key, const C* file) {
  // Saves the handle's key with its values and non-volatile subtree, with k_hive_magic in front.
  const std::string path = file_name(file);
  if (path.empty()) return ERROR_INVALID_PARAMETER_CODE;
  std::string bytes(k_hive_magic, sizeof(k_hive_magic) - 1);
  {
    auto& s = store();
    std::lock_guard<std::mutex> guard(s.lock);
    resolved_t k;
    if (LONG rc = resolve(s, key, k); rc != 0) return rc;
    // The tree is serialized under the lock, and the file is written after the lock is released.
    put_node(bytes, *k.node);
  }
  // With the flag set, EEXIST is reported as 183 (already exists). Success maps through
  // from_errno(0) to 0.
  const int err = write_file_replacing(path, bytes, true);
  if (err == EEXIST) return k_already_exists;
  return static_cast<LONG>(from_errno(err));
}

template <class C>
LONG restore_key(HKEY key, const C* file) {
  const std::string path = file_name(file);
  if (path.empty()) return ERROR_INVALID_PARAMETER_CODE;
  std::string bytes;
  // The file is read and fully parsed before the lock is taken, so a corrupt file changes nothing.
  if (int err = read_whole_file(path, bytes); err != 0) return static_cast<LONG>(from_errno(err));
  const std::size_t magic = sizeof(k_hive_magic) - 1;
  node_t loaded;
  reader_t r(bytes, magic);
  // The header, one node, and nothing after it must all check out. The saved key's own name, class
  // and time are read but not applied.
  if (bytes.compare(0, magic, k_hive_magic) != 0 || !r.get_node(loaded, 0) || !r.at_end()) return k_registry_corrupt;
  auto& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  resolved_t k;
  if (LONG rc = resolve(s, key, k); rc != 0) return rc;
  node_t& n = *k.node;
  // Old subkeys are flagged deleted, so handles into them get k_key_deleted.
  for (auto& [f, child] : n.subkeys) mark_deleted(child.get());
  n.subkeys = std::move(loaded.subkeys);
  // Moved children still point at the local `loaded`, so they are repointed at the target before
  // `loaded` goes out of scope.
  for (auto& [f, child] : n.subkeys) child->parent = &n;
  n.values = std::move(loaded.values);
  touch(&n);
  return persist(s);
}

}  // namespace

LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* class_name, DWORD options, REGSAM sam,
                     SECURITY_ATTRIBUTES*, HKEY* result, DWORD* disposition) {
  return create_key(key, subkey, reserved, class_name, options, sam, result, disposition);
}
LONG RegCreateKeyExW(HKEY key, const wchar_t* subkey, DWORD reserved, wchar_t* class_name, DWORD options, REGSAM sam,
                     SECURITY_ATTRIBUTES*, HKEY* result, DWORD* disposition) {
  return create_key(key, subkey, reserved, class_name, options, sam, result, disposition);
}
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD, REGSAM sam, HKEY* result) {
  return open_key(key, subkey, sam, result);
}
LONG RegOpenKeyExW(HKEY key, const wchar_t* subkey, DWORD, REGSAM sam, HKEY* result) {
  return open_key(key, subkey, sam, result);
}

// Closing a predefined root handle does nothing and succeeds.
LONG RegCloseKey(HKEY key) {
  const auto bits = reinterpret_cast<std::uintptr_t>(key);
  if (bits >= 0x80000000u && bits <= 0x80000003u) return 0;
  auto& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  if (key == nullptr || s.handles.erase(key) == 0) return ERROR_INVALID_HANDLE_CODE;
  delete key;
  return 0;
}

// The plain delete passes no view bits, so it never redirects to WOW6432Node.
LONG RegDeleteKeyA(HKEY key, const char* subkey) { return delete_key(key, subkey, 0); }
LONG RegDeleteKeyW(HKEY key, const wchar_t* subkey) { return delete_key(key, subkey, 0); }
LONG RegDeleteKeyExA(HKEY key, const char* subkey, REGSAM sam, DWORD reserved) {
  return reserved != 0 ? static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE) : delete_key(key, subkey, sam);
}
LONG RegDeleteKeyExW(HKEY key, const wchar_t* subkey, REGSAM sam, DWORD reserved) {
  return reserved != 0 ? static_cast<LONG>(ERROR_INVALID_PARAMETER_CODE) : delete_key(key, subkey, sam);
}
LONG RegDeleteValueA(HKEY key, const char* name) { return delete_value(key, name); }
LONG RegDeleteValueW(HKEY key, const wchar_t* name) { return delete_value(key, name); }

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  return query_value(key, name, reserved, type, data, size);
}
LONG RegQueryValueExW(HKEY key, const wchar_t* name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* size) {
  return query_value(key, name, reserved, type, data, size);
}
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  return set_value(key, name, reserved, type, data, size);
}
LONG RegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  return set_value(key, name, reserved, type, data, size);
}

LONG RegQueryInfoKeyA(HKEY key, char* class_name, DWORD* class_length, DWORD* reserved, DWORD* subkeys,
                      DWORD* max_subkey_length, DWORD* max_class_length, DWORD* values, DWORD* max_value_name_length,
                      DWORD* max_value_length, DWORD* security_descriptor_length, FILETIME* last_write_time) {
  return query_info(key, class_name, class_length, reserved, subkeys, max_subkey_length, max_class_length, values,
                    max_value_name_length, max_value_length, security_descriptor_length, last_write_time);
}
LONG RegQueryInfoKeyW(HKEY key, wchar_t* class_name, DWORD* class_length, DWORD* reserved, DWORD* subkeys,
                      DWORD* max_subkey_length, DWORD* max_class_length, DWORD* values, DWORD* max_value_name_length,
                      DWORD* max_value_length, DWORD* security_descriptor_length, FILETIME* last_write_time) {
  return query_info(key, class_name, class_length, reserved, subkeys, max_subkey_length, max_class_length, values,
                    max_value_name_length, max_value_length, security_descriptor_length, last_write_time);
}
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_length, DWORD* reserved, char* class_name,
                   DWORD* class_length, FILETIME* last_write_time) {
  return enum_key(key, index, name, name_length, reserved, class_name, class_length, last_write_time);
}
LONG RegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved, wchar_t* class_name,
                   DWORD* class_length, FILETIME* last_write_time) {
  return enum_key(key, index, name, name_length, reserved, class_name, class_length, last_write_time);
}
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_length, DWORD* reserved, DWORD* type, BYTE* data,
                   DWORD* size) {
  return enum_value(key, index, name, name_length, reserved, type, data, size);
}
LONG RegEnumValueW(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* size) {
  return enum_value(key, index, name, name_length, reserved, type, data, size);
}

LONG RegSaveKeyExA(HKEY key, const char* file, const SECURITY_ATTRIBUTES*, DWORD) { return save_key(key, file); }
LONG RegSaveKeyExW(HKEY key, const wchar_t* file, const SECURITY_ATTRIBUTES*, DWORD) { return save_key(key, file); }
LONG RegRestoreKeyA(HKEY key, const char* file, DWORD) { return restore_key(key, file); }
LONG RegRestoreKeyW(HKEY key, const wchar_t* file, DWORD) { return restore_key(key, file); }

// Reloads the store from `directory`, or switches to memory only when `directory` is empty. Every
// handle made before the reload becomes invalid, and the return value is load_store's code.
LONG registry_store_open(const std::string& directory) {
  auto& s = store();
  std::lock_guard<std::mutex> guard(s.lock);
  return load_store(s, directory);
}

}  // namespace win32
