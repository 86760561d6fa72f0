/*
 * Parses path text into root, directory, name and extension, kept as strings in a heap record
 * (path_impl_t) that each base object owns through impl_. Every init overload first builds the raw
 * text in the record's full, with backslashes turned into "/". Then parse rewrites full from the
 * parts, so full ends up holding the normalized form. Joins add one "/" between pieces only where
 * neither side has one. Comparison and prefix tests use root and the normalized full, and the
 * getters hand out the stored parts as unified strings.
 */
#include "runtime/path/path.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "path/path_impl.h"
#include "unicode/unicode.h"

namespace runtime::path {
namespace {

// An empty view when length is 0, so data is not read for empty text.
std::string_view view(lstr_t text) noexcept {
  return text.length ? std::string_view(text.data, text.length) : std::string_view();
}

// Only spaces are trimmed; tabs stay.
std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

bool is_sep(char c) noexcept { return c == '/' || c == '\\'; }

// The components of `text` split at "/", leading slashes skipped; a trailing "/" gives no
// empty component.
std::vector<std::string_view> split_components(std::string_view text) {
  std::vector<std::string_view> out;
  // An inner "//" would yield an empty component, so parse collapses slash runs before it calls
  // this.
  std::size_t i = 0;
  while (i < text.size() && text[i] == '/') ++i;
  while (i < text.size()) {
    std::size_t end = text.find('/', i);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

}  // namespace

// Squeezes each run of "/" to one, writing over the bytes of text, and returns the new length for
// the caller to cut to. Outside url_style, a slash at index 0 does not start a run, so a leading
// "//" survives as the start of a network root. For example, "///a//b" gives "//a/b" (length 5),
// while with url_style it gives "/a/b".
unsigned collapse_slashes(lstr_t text, bool url_style) noexcept {
  char* p = const_cast<char*>(text.data);
  unsigned w = 0;
  bool in_run = false;
  for (unsigned i = 0; i < text.length; ++i) {
    const char c = p[i];
    if (c != '/') {
      p[w++] = c;
      in_run = false;
    } else if (!in_run) {
      p[w++] = '/';
      in_run = url_style || i != 0;
    }
  }
  return w;
}

void rotate_slashes_real(lstr_t text) noexcept {
  char* p = const_cast<char*>(text.data);
  for (unsigned i = 0; i < text.length; ++i)
    if (p[i] == '\\') p[i] = '/';
}

// Empty text counts as relative; any other text is judged by fs::path.
bool is_relative(lstr_t text) {
  if (text.length == 0) return true;
  return fs::path(text).is_relative();
}

namespace impl {

bool path_impl_t::append_raw(const char* data, std::size_t size) {
  // Size 0 is checked first because full.back() below needs at least one byte to have been pushed.
  if (size == 0) return false;
  full.reserve(full.size() + size);
  for (std::size_t i = 0; i < size; ++i) full.push_back(data[i] == '\\' ? '/' : data[i]);
  return full.back() == '/';
}

// full is emptied while the parts are rebuilt; finish_name writes it again at the end.
void path_impl_t::parse() {
  std::string work = std::move(full);
  full.clear();
  work.resize(collapse_slashes(lstr_t(work), url_style));

  root.clear();
  // Roots are recognized only outside url_style. A drive is any text whose second byte is ':'; a
  // network root is "//server". The network root keeps its closing "/" only when something
  // follows: "//srv/share/a" gives root "//srv/" and work "share/a", while "//srv" and "//srv/"
  // both give root "//srv" and empty work.
  if (!url_style && work.size() >= 2) {
    if (work[1] == ':') {
      root.assign(work, 0, 2);
      work.erase(0, 2);
    } else if (work[0] == '/' && work[1] == '/') {
      std::size_t slash = work.find('/', 2);
      if (slash == std::string::npos) slash = work.size();
      root.assign(work, 0, slash);
      if (slash + 1 < work.size()) {
        root.push_back('/');
        work.erase(0, slash + 1);
      } else {
        work.clear();
      }
    }
  }

  // A root with no "/" after it, as in "C:x", makes the path not relative but leaves no_lead_slash
  // set, so no "/" follows the root in dir.
  no_lead_slash = work.empty() || work[0] != '/';
  relative = no_lead_slash && root.empty();
  dir.clear();
  name.clear();
  ext.clear();

  std::vector<std::string_view> parts = split_components(work);
  std::vector<std::string_view> list;
  if (!parts.empty()) {
    list.reserve(parts.size());
    // Components are trimmed before the tests. lstr_onedot ones vanish. A lstr_dotdot removes the
    // component before it. Without a leading slash it instead stacks onto an earlier lstr_dotdot,
    // and with nothing before it, it is kept. With a leading slash and nothing before it, it is
    // dropped.
    for (std::string_view part : parts) {
      part = trim_blanks(part);
      if (part == view(lstr_onedot)) continue;
      if (part == view(lstr_dotdot)) {
        if (!list.empty()) {
          if (!no_lead_slash || list.back() != view(lstr_dotdot))
            list.pop_back();
          else
            list.push_back(part);
        } else if (no_lead_slash) {
          list.push_back(part);
        }
        continue;
      }
      list.push_back(part);
    }
    // A relative path whose components all cancel becomes lstr_onedot; text with no components at
    // all, such as "", stays empty.
    if (list.empty() && relative) list.push_back(view(lstr_onedot));
  }

  // Example: "/a/b/c.txt" gives dir "/a/b", name "c.txt", ext "txt" and full "/a/b/c.txt".
  dir = root;
  if (!no_lead_slash) dir.push_back('/');
  if (!list.empty()) {
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      if (i) dir.push_back('/');
      dir.append(list[i]);
    }
    finish_name(list.back());
  } else {
    finish_name(std::string_view());
  }
}

void path_impl_t::rename(std::string_view last) { finish_name(last); }

void path_impl_t::finish_name(std::string_view last) {
  name.assign(last);
  ext.clear();
  // The extension follows the last dot. A one-byte name, "..", and a name whose last dot is its
  // first byte (".profile") get none. "a.b.c" gives "c"; "a." gives an empty one.
  if (name.size() > 1 && name != "..") {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) ext.assign(name, dot + 1);
  }
  full = dir;
  // No "/" is added when dir already ends in one, as for "/" or a root like "//srv/".
  if (!dir.empty() && !name.empty() && dir.back() != '/') full.push_back('/');
  full += name;
}

base::~base() { delete impl_; }

void base::init(bool url_style) {
  // The old record is detached from impl_ before it is deleted.
  delete std::exchange(impl_, nullptr);
  impl_ = new path_impl_t(url_style);
}

void base::init(bool url_style, lstr_t text) {
  init(url_style);
  impl_->append_raw(text.data, text.length);
  impl_->parse();
}

void base::init(bool url_style, lstr_t directory, lstr_t name) {
  init(url_style);
  const bool dir_sep = impl_->append_raw(directory.data, directory.length);
  if (name.length) {
    // The "/" is added only when name does not start with a separator, and directory neither ended
    // with one nor was empty. So ("a", "b") gives "a/b", and ("", "b") gives "b".
    if (!is_sep(name.data[0]) && !dir_sep && !impl_->full.empty()) impl_->full.push_back('/');
    impl_->append_raw(name.data, name.length);
  }
  impl_->parse();
}

void base::init(bool url_style, const std::wstring& text) {
  const std::string local = unicode::unicode_2_local(text);
  init(url_style, lstr_t(local));
}

void base::init(bool url_style, const std::wstring& directory, const std::wstring& name) {
  const std::string local_dir = unicode::unicode_2_local(directory);
  const std::string local_name = unicode::unicode_2_local(name);
  init(url_style, lstr_t(local_dir), lstr_t(local_name));
}

void base::init(bool url_style, const std::u16string& text) {
  const std::string local = unicode::utf16_2_local(text);
  init(url_style, lstr_t(local));
}

void base::init(bool url_style, const base& other) {
  // The copy is made before the old record is deleted, so other may be this object. The parts are
  // copied as parsed, not parsed again; only url_style changes.
  auto* made = new path_impl_t(*other.impl_);
  made->url_style = url_style;
  delete std::exchange(impl_, made);
}

void base::init(bool url_style, base&& other) {
  // Takes other's record without copying; other gets a new empty record, so its impl_ is never
  // null afterwards.
  delete std::exchange(impl_, std::exchange(other.impl_, new path_impl_t(url_style)));
}

void base::assign(bool url_style, const base& other) { init(url_style, other); }

void base::assign(bool url_style, base&& other) { init(url_style, std::move(other)); }

// Joins other's normalized text, stripped of its root, onto this path and parses the result, so
// this path keeps its own root. For example, "/a" joined with "C:/x" gives "/a/x".
void base::append(const base& other) {
  std::string_view text = other.impl_->full;
  if (!other.impl_->root.empty()) text.remove_prefix(std::min(text.size(), other.impl_->root.size()));
  const std::string own = std::move(impl_->full);
  impl_->full.clear();
  const bool own_sep = impl_->append_raw(own.data(), own.size());
  if (!text.empty()) {
    if (!is_sep(text[0]) && !own_sep && !impl_->full.empty()) impl_->full.push_back('/');
    impl_->append_raw(text.data(), text.size());
  }
  impl_->parse();
}

int base::compare(const base& other) const noexcept {
  if (const int r = impl_->root.compare(other.impl_->root)) return r;
  return impl_->full.compare(other.impl_->full);
}

bool base::starts_by(const base& other) const noexcept {
  if (impl_ == other.impl_) return true;
  const std::string& mine = impl_->full;
  const std::string& theirs = other.impl_->full;
  if (impl_->root != other.impl_->root) return false;
  // theirs must be a prefix of mine that ends at a component boundary. "/a/b/c" starts by "/a/b",
  // but "/a/bc" does not, because the byte after the prefix is 'c'.
  if (mine.compare(0, theirs.size(), theirs) != 0 || mine.size() < theirs.size()) return false;
  return mine.size() == theirs.size() || mine[theirs.size()] == '/';
}

// Each getter converts the stored part into a new unified string on every call.
str::unified base::full_path() const { return str::unified(impl_->full); }
str::unified base::get_path() const { return str::unified(impl_->dir); }
str::unified base::get_name() const { return str::unified(impl_->name); }
str::unified base::get_ext() const { return str::unified(impl_->ext); }
bool base::is_relative() const noexcept { return impl_->relative; }
bool base::is_url_style() const noexcept { return impl_->url_style; }

}  // namespace impl
}  // namespace runtime::path
