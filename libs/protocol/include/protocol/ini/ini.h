// Product settings files of the suite's anti-virus components, in INI form: sections named
// after components, keys that may repeat and collect their values, values split into lists
// (whole, and possibly spanning lines between three double quotes, in the sections of Unix
// service components). There is no writer.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "protocol/ini/exceptions.h"
#include "runtime/text/lstr.h"

namespace ini {

// True for the components whose values are taken whole.
bool is_unix_serv_comp(unsigned id);
// "LinuxScanner" when `unix`, else "Windows".
const char* section_name(bool unix);
// Splits a value text at commas and white space, double quotes grouping, into `out` (which
// it replaces): no empty values and no duplicates, but one empty value for a text without any.
void split_vals(const runtime::lstr_t& text, std::list<std::string>& out);

class param_t {
 public:
  param_t(std::string name, bool unix_service) : name(std::move(name)), unix_service(unix_service) {}

  // Adds the value whole (Unix service components) or split; values already held are skipped.
  void add(const runtime::lstr_t& value);

  std::string name;  // as first written
  std::list<std::string> values;
  bool unix_service;
};

class section_t {
 public:
  // The section of the component with this section name (case-sensitive); ini_exception
  // "invalid section name ..." listing the available names otherwise.
  explicit section_t(const runtime::lstr_t& name);

  // Adds a value to the key, which matches an existing one ignoring ASCII case.
  void add(const runtime::lstr_t& key, const runtime::lstr_t& value);
  // Orders the keys by name, byte by byte; equal names keep their order.
  void sort();
  // The section name of a component id; ini_exception "invalid component [%u]" for others.
  static const char* section(unsigned id);

  std::list<std::unique_ptr<param_t>> params;  // in the order of their first key
  std::uint32_t id;
  std::string name;
};

class ini_t {
 public:
  static const runtime::lstr_t white_sp;   // CR, LF, blank, TAB, VT, FF
  static const runtime::lstr_t crlf;       // CR, LF
  static const runtime::lstr_t multiline;  // three double quotes
  // The characters that force quoting in the flat configuration formats.
  static const runtime::lstr_t metachars;
  // For callers; the reader does not limit values.
  static const std::uint32_t max_val_len;

  // Parses a whole INI text and appends its sections; on the first error throws
  // ini_exception "error processing section \"%s\" because of %s" (the sections appended
  // before it stay).
  void init(runtime::lstr_t text);
  // Appends a section and owns it from then on; a null pointer is ignored. A section without
  // keys or a second section of a component throws, and the caller keeps the section.
  void add(section_t* section);
  // The section of a component, or null.
  section_t* section(unsigned id);
  // Sections by ascending id, then the keys of each.
  void sort();

  std::list<std::unique_ptr<section_t>> sections;  // in the order added
};

}  // namespace ini
