/*
 * Parses INI text into sections of key-value parameters held by an ini_t. A section header must
 * name an entry of a fixed table, which gives the section its numeric component id; ini_t rejects
 * a second section with the same id and any section without parameters. In sections whose id is in
 * the Unix service list, each value is kept whole and may span several lines between triple-quote
 * lines; elsewhere a value is split by the shared value scanner into a list of distinct words.
 * Errors are raised as ini_exception, and init rewraps them with the name of the section being
 * read.
 */
#include "protocol/ini/ini.h"

#include <algorithm>
#include <iterator>

#include "ini/value_scanner.h"

namespace ini {
namespace {

using exceptions_namespace::ini_exception;
using runtime::lstr_t;

struct section_row {
  std::uint32_t id;
  const char* name;
};

// Ascending by id.
constexpr section_row k_sections[] = {
    {2, "Netware"},
    {4, "Windows"},
    {5, "WardenGuard98"},
    {6, "WardenGuardNT"},
    {7, "LinuxScanner"},
    {9, "daemon_linux"},
    {10, "daemon_freebsd"},
    {12, "daemon_solaris"},
    {14, "WardenMailHome"},
    {27, "LotusPlugin"},
    {30, "FleetwatchAgent"},
    {34, "WardenGuardServer"},
    {38, "WardenGate"},
    {40, "maild_linux"},
    {43, "maild_solaris"},
    {44, "maild_freebsd"},
    {45, "MSExchangeServer"},
    {46, "unix_monitor"},
    {49, "icapd_linux"},
    {50, "icapd_solaris"},
    {51, "icapd_freebsd"},
    {54, "QvProt"},
    {57, "WardenGuardG3Wks"},
    {58, "WardenGuardG3Srv"},
    {59, "Netware:OnAccess"},
    {61, "LinuxWarden"},
    {101, "MacOSScanner"},
    {103, "MSOutlookPlugin"},
    {106, "MacOSWarden"},
    {108, "nss_linux"},
    {110, "samba_linux"},
    {111, "samba_freebsd"},
    {112, "samba_solaris"},
    {114, "Android"},
    {115, "AndroidWarden"},
    {116, "AndroidAntiSpam"},
    {117, "AndroidAntiTheft"},
    {118, "AndroidAppFilter"},
    {119, "AndroidScanner"},
    {121, "MSISAServer"},
    {145, "QFNetworkSet"},
};
static_assert(std::size(k_sections) == 41);

constexpr std::uint32_t k_unix_services[] = {9, 10, 12, 39, 40, 43, 44, 49, 50, 51, 105, 108, 110, 111, 112, 146};

std::string available_sections() {
  std::string out;
  for (const section_row& row : k_sections) {
    if (!out.empty()) out += ", ";
    out += row.name;
  }
  return out;
}

// Takes the next non-blank line off the front of `text`, trimmed of white space.
lstr_t next_line(lstr_t& text) {
  // Line ends count as white space here, so blank lines before the next line are skipped.
  lstr_t::drop(text, ini_t::white_sp);
  // The run of line ends after the line goes with it.
  lstr_t trimmed = text.word(ini_t::crlf, false);
  lstr_t::drop(trimmed, ini_t::white_sp);
  lstr_t::r_drop(trimmed, ini_t::white_sp);
  return trimmed;
}

// The value of a key line of the form "key = value".
void add_key_line(section_t& section, lstr_t line) {
  lstr_t rest = line;
  // When the line has no `=', key comes back with null data and the line is rejected.
  lstr_t key = rest.word('=', true);
  if (key.data == nullptr)
    ini_exception::raise("invalid line \"%.*s\" because of no `=' character found", static_cast<int>(line.length),
                         line.data);
  lstr_t::r_drop(key, ini_t::white_sp);
  lstr_t::drop(rest, ini_t::white_sp);
  lstr_t::r_drop(rest, ini_t::white_sp);
  section.add(key, rest);
}

// A key line in the section of a Unix service component, where the value may span lines
// between two lines of three double quotes; the value keeps the text between them as it is.
void add_unix_key_line(section_t& section, lstr_t line, lstr_t& text) {
  lstr_t rest = line;
  lstr_t key = rest.word('=', false);
  lstr_t::drop(rest, ini_t::white_sp);
  lstr_t::r_drop(rest, ini_t::white_sp);
  // A value other than exactly three double quotes is an ordinary one-line value, so the whole
  // line is parsed again that way.
  if (!rest.eq(ini_t::multiline)) return add_key_line(section, line);
  lstr_t::r_drop(key, ini_t::white_sp);

  const lstr_t first = next_line(text);
  lstr_t last = first;
  // Lines are read until one equals the three quotes; the closing line is not part of the value,
  // and running out of text first raises an error naming the key.
  for (lstr_t closing = next_line(text); !closing.eq(ini_t::multiline); closing = next_line(text)) {
    if (text.length == 0)
      ini_exception::raise("invalid multiline parameter \"%.*s\"", static_cast<int>(key.length), key.data);
    last = closing;
  }
  // The value is one slice of the source text from the start of the first line to the end of the
  // last, so the line breaks and indentation between them survive.
  section.add(key, lstr_t(first.data, static_cast<std::uint32_t>(last.data + last.length - first.data)));
}

}  // namespace

const lstr_t ini_t::white_sp("\r\n \t\v\f", 6);
const lstr_t ini_t::crlf("\r\n", 2);
const lstr_t ini_t::multiline("\"\"\"", 3);
const lstr_t ini_t::metachars("*,;#@$%^()-+{}[]'?<>`~=|", 24);
const std::uint32_t ini_t::max_val_len = 64;

bool is_unix_serv_comp(unsigned id) {
  return std::find(std::begin(k_unix_services), std::end(k_unix_services), id) != std::end(k_unix_services);
}

const char* section_name(bool unix) { return unix ? "LinuxScanner" : "Windows"; }

void split_vals(const lstr_t& text, std::list<std::string>& out) {
  out.clear();
  // Example: `a, b "" a` scans to a, b, an empty quoted value and a again; the empty value and the
  // second a are dropped, leaving {a, b}.
  detail::scan_values(text, [&out](std::string&& value) {
    if (!value.empty() && std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
  });
  // Text with no non-empty value still yields one empty value, so the parameter gets at least one
  // entry.
  if (out.empty()) out.emplace_back();
}

void param_t::add(const lstr_t& value) {
  std::list<std::string> pieces;
  // Values of Unix service sections are stored unsplit; either way a value this parameter already
  // holds is not added again.
  if (unix_service)
    pieces.push_back(value.to_string());
  else
    split_vals(value, pieces);
  for (std::string& piece : pieces)
    if (std::find(values.begin(), values.end(), piece) == values.end()) values.push_back(std::move(piece));
}

section_t::section_t(const lstr_t& section_name) : id(0), name(section_name.to_string()) {
  for (const section_row& row : k_sections) {
    if (section_name.eq(row.name)) {
      id = row.id;
      return;
    }
  }
  // An unknown name raises an error listing every accepted section name.
  ini_exception::raise("invalid section name \"%s\", available: %s", name.c_str(), available_sections().c_str());
}

void section_t::add(const lstr_t& key, const lstr_t& value) {
  if (key.length == 0) ini_exception::raise("empty key name");
  for (const auto& param : params) {
    // Keys match ignoring case, so `Mode' and `mode' add to one parameter, which keeps the name
    // seen first.
    if (lstr_t(param->name).ic_eq(key)) {
      param->add(value);
      return;
    }
  }
  // The section's id decides at creation whether the new parameter splits its values.
  auto param = std::make_unique<param_t>(key.to_string(), is_unix_serv_comp(id));
  param->add(value);
  params.push_back(std::move(param));
}

void section_t::sort() {
  params.sort([](const auto& a, const auto& b) { return lstr_t(a->name).cmp(lstr_t(b->name)) < 0; });
}

const char* section_t::section(unsigned component) {
  for (const section_row& row : k_sections)
    if (row.id == component) return row.name;
  ini_exception::raise("invalid component [%u]", component);
}

void ini_t::add(section_t* s) {
  if (s == nullptr) return;
  if (s->params.empty()) ini_exception::raise("empty section \"%s\"", s->name.c_str());
  // The duplicate test compares component ids, which come from the name table.
  if (section(s->id) != nullptr) ini_exception::raise("duplicate section \"%s\"", s->name.c_str());
  sections.emplace_back(s);
}

section_t* ini_t::section(unsigned id) {
  for (const auto& s : sections)
    if (s->id == id) return s.get();
  return nullptr;
}

void ini_t::sort() {
  sections.sort([](const auto& a, const auto& b) { return a->id < b->id; });
  for (const auto& s : sections) s->sort();
}

void ini_t::init(lstr_t text) {
  std::unique_ptr<section_t> current;
  bool opened = false;
  // The section under construction is released while it is closed, so an error then names
  // no section.
  auto close = [&] {
    std::unique_ptr<section_t> closing = std::move(current);
    // If add raises, closing still owns the section and frees it during unwinding; once add has
    // stored it in sections, release keeps it from being freed twice.
    add(closing.get());
    (void)closing.release();
  };
  try {
    while (text.length != 0) {
      const lstr_t line = next_line(text);
      // Lines starting with a semicolon are comments.
      if (line.length == 0 || line.data[0] == ';' || line.data[0] == '\0') continue;
      if (line.length >= 2 && line.data[0] == '[' && line.data[line.length - 1] == ']') {
        if (line.length == 2) ini_exception::raise("no section name inside []");
        if (current) close();
        current = std::make_unique<section_t>(lstr_t(line.data + 1, line.length - 2));
        opened = true;
      } else if (!current) {
        ini_exception::raise("INI file must be started by section, not by \"%.*s\"", static_cast<int>(line.length),
                             line.data);
      } else if (is_unix_serv_comp(current->id)) {
        add_unix_key_line(*current, line, text);
      } else {
        add_key_line(*current, line);
      }
    }
    // Text without any section header is an error even when it holds only blank and comment lines.
    if (!opened) ini_exception::raise("empty INI");
    if (current) close();
  } catch (const exceptions::impl::exception::shell& e) {
    ini_exception::raise_because(e, "error processing section \"%s\" because of %s",
                                 current ? current->name.c_str() : "NONE", e.what());
  }
}

}  // namespace ini
