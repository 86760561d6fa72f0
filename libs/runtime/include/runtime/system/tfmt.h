// Plain-text tables for reports and consoles.
//
//   tfmt::table_t t;
//   auto& row = t.expand();
//   row.flags(tfmt::fields_t::fmt_dec | tfmt::fields_t::fmt_group);
//   row << "files" << 1234567ull;                      // "files", "1'234'567"
//   t.compose(sink, header, tfmt::aligns_t() << tfmt::align_left << tfmt::align_right,
//             tfmt::compose_spaced | tfmt::compose_line_after_header);
//
// Numbers are formatted by their row's flags: decimal (fmt_dec, the default) or upper-case
// hexadecimal without leading zeros (the two low bits exactly fmt_hex), "0x" before a
// hexadecimal number with fmt_showbase, and with fmt_group the digits grouped in threes with
// "'" (decimal) or in twos with ":" (hexadecimal), counted from the right, a sign included.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/text/lstr.h"

namespace tfmt {

// One row: its fields and its number format.
class fields_t : public std::vector<std::string> {
 public:
  using fmtflags_t = std::uint32_t;
  enum : fmtflags_t { fmt_dec = 1, fmt_hex = 2, fmt_showbase = 4, fmt_group = 8 };

  // Appends an empty field and returns it.
  std::string& expand();
  // Sets all flags; returns the old ones.
  fmtflags_t flags(fmtflags_t flags);
  // Adds the bits; returns the old flags.
  fmtflags_t setf(fmtflags_t bits);
  // flags = (value & mask) | (old & ~mask); returns the old flags.
  fmtflags_t setf(fmtflags_t value, fmtflags_t mask);
  void unsetf(fmtflags_t bits);

  fmtflags_t fmtflags = fmt_dec;
};

enum align_t { align_left = 0, align_center = 1, align_right = 2 };

// One alignment per column from the first; columns beyond its end are left-aligned.
using aligns_t = std::vector<align_t>;

// Appends the alignment and returns the same list, for chains on a temporary:
// tfmt::aligns_t() << tfmt::align_left << tfmt::align_right.
aligns_t& operator<<(aligns_t& aligns, align_t align);
aligns_t&& operator<<(aligns_t&& aligns, align_t align);

enum compose_flags_t : int {
  compose_line_before_last = 0x01,   // a separator line before the last row
  compose_first_row_last = 0x02,     // the first row goes to the end, after a separator line
  compose_line_after = 0x04,         // a closing separator line
  compose_spaced = 0x08,             // one blank between columns
  compose_line_after_header = 0x10,  // a separator line after the header
  compose_line_before = 0x20,        // a separator line before everything
  compose_no_header = 0x40,          // no header line; its fields do not count for the widths
};

class table_t : public std::vector<fields_t> {
 public:
  // Appends an empty row (decimal numbers) and returns it.
  fields_t& expand();
  // Sorts by the bytes of field `column`, rows equal there by field `second` (none when
  // negative). A row without the field counts as having an empty one.
  void sort(int column, int second);
  void reverse();
  // Empties every field of `column` equal to the last kept one, so that each run of equal
  // values keeps only its first occurrence.
  void clear_dupes(int column);
  // Hands the table's lines, without line ends, to `sink`; a false answer ends the output.
  // Nothing at all for a table without rows.
  void compose(const std::function<bool(std::string&&)>& sink, const fields_t& header, const aligns_t& aligns,
               int flags) const;
};

namespace detail {

extern const runtime::lstr_t hex_base_prefix;  // "0x"

void push_field(fields_t& row, std::string&& text);
void push_field(fields_t& row, const std::string& text);
void push_field(fields_t& row, const std::string&& text);
void push_field(fields_t& row, const runtime::lstr_t& text);
void push_field(fields_t& row, char c);
void push_field(fields_t& row, const char* text);
void push_num_field(fields_t& row, long long value);
void push_num_field(fields_t& row, unsigned long long value);

}  // namespace detail

// Appends one field: integers formatted by the row's flags, everything else as text.
template <class T>
fields_t& operator<<(fields_t& row, T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_integral_v<V> && !std::is_same_v<V, char> && !std::is_same_v<V, bool>) {
    if constexpr (std::is_signed_v<V>) {
      detail::push_num_field(row, static_cast<long long>(value));
    } else {
      detail::push_num_field(row, static_cast<unsigned long long>(value));
    }
  } else {
    detail::push_field(row, std::forward<T>(value));
  }
  return row;
}

}  // namespace tfmt
