/*
 * Builds text tables: a fields_t is one row of string fields together with number-formatting
 * flags, and the push helpers append text or formatted numbers to it. A table_t is a list of rows
 * that can be sorted, reversed and cleared of repeated values. compose measures each column's
 * widest field, including the header, pads every row to those widths and hands each line to a
 * sink, which can stop the output by returning false.
 */
#include "runtime/system/tfmt.h"

#include <algorithm>

#include "runtime/text/number.h"

namespace tfmt {

std::string& fields_t::expand() { return emplace_back(); }

fields_t::fmtflags_t fields_t::flags(fmtflags_t flags) {
  const fmtflags_t old = fmtflags;
  fmtflags = flags;
  return old;
}

fields_t::fmtflags_t fields_t::setf(fmtflags_t bits) {
  const fmtflags_t old = fmtflags;
  fmtflags |= bits;
  return old;
}

fields_t::fmtflags_t fields_t::setf(fmtflags_t value, fmtflags_t mask) {
  const fmtflags_t old = fmtflags;
  // Replaces only the bits in mask. For example, with flags 0b1010, value 0b0101 and mask 0b0011,
  // the result is 0b1001.
  fmtflags = (value & mask) | (old & ~mask);
  return old;
}

void fields_t::unsetf(fmtflags_t bits) { fmtflags &= ~bits; }

aligns_t& operator<<(aligns_t& aligns, align_t align) {
  aligns.push_back(align);
  return aligns;
}

// The rvalue overload lets a temporary aligns_t be built in one expression and passed on.
aligns_t&& operator<<(aligns_t&& aligns, align_t align) {
  aligns.push_back(align);
  return std::move(aligns);
}

namespace detail {

const runtime::lstr_t hex_base_prefix("0x", 2);

void push_field(fields_t& row, std::string&& text) { row.push_back(std::move(text)); }
void push_field(fields_t& row, const std::string& text) { row.push_back(text); }
void push_field(fields_t& row, const std::string&& text) { row.push_back(text); }
void push_field(fields_t& row, const runtime::lstr_t& text) { row.emplace_back(text.data, text.length); }
void push_field(fields_t& row, char c) { row.emplace_back(1, c); }
void push_field(fields_t& row, const char* text) { row.emplace_back(text); }

namespace {

constexpr fields_t::fmtflags_t k_base_bits = fields_t::fmt_dec | fields_t::fmt_hex;

// Appends one number field: `bits` is the value (two's complement when `negative`).
void push_number(fields_t& row, bool negative, unsigned long long bits) {
  const fields_t::fmtflags_t flags = row.fmtflags;
  // Hexadecimal only when fmt_hex is the single base bit set; neither bit or both bits give
  // decimal.
  const bool hex = (flags & k_base_bits) == fields_t::fmt_hex;
  std::string& field = row.expand();
  // The prefix belongs to hexadecimal numbers only.
  if (hex && (flags & fields_t::fmt_showbase) != 0) field.append(hex_base_prefix.data, hex_base_prefix.length);
  std::string digits;
  if (hex) {
    static constexpr char k_digits[] = "0123456789ABCDEF";
    do {
      // Hex prints the raw bits, so a negative value shows its two's complement, e.g. -1 gives
      // FFFFFFFFFFFFFFFF.
      digits.insert(digits.begin(), k_digits[bits & 0xF]);
      bits >>= 4;
    } while (bits != 0);
  } else {
    if (negative) {
      digits = "-";
      // Unsigned negation also gives the right magnitude for the most negative value, which has no
      // positive signed counterpart.
      bits = 0 - bits;  // the magnitude of the two's complement value
    }
    runtime::add_number_to_string(bits, digits);
  }
  // Grouping applies only when exactly one base bit is set; it passes a group size of 2 and ':'
  // for hex, 3 and an apostrophe for decimal. A hex prefix added above is not part of the grouped
  // digits.
  if ((flags & fields_t::fmt_group) != 0 && (flags & k_base_bits) != 0 && (flags & k_base_bits) != k_base_bits) {
    digits = runtime::numbers::produce_grouping(digits, 0, hex ? 2 : 3, hex ? ':' : '\'', ' ');
  }
  field += digits;
}

}  // namespace

void push_num_field(fields_t& row, long long value) {
  push_number(row, value < 0, static_cast<unsigned long long>(value));
}

void push_num_field(fields_t& row, unsigned long long value) { push_number(row, false, value); }

}  // namespace detail

fields_t& table_t::expand() { return emplace_back(); }

namespace {

const std::string& field_of(const fields_t& row, int column) {
  static const std::string k_empty;
  // A missing or negative column reads as an empty field, so short rows sort first.
  return column >= 0 && static_cast<std::size_t>(column) < row.size() ? row[static_cast<std::size_t>(column)] : k_empty;
}

}  // namespace

void table_t::sort(int column, int second) {
  // std::sort is not stable: rows equal in both columns may come out in any order.
  std::sort(begin(), end(), [column, second](const fields_t& a, const fields_t& b) {
    const int c = field_of(a, column).compare(field_of(b, column));
    if (c != 0 || second < 0) return c < 0;
    return field_of(a, second) < field_of(b, second);
  });
}

void table_t::reverse() { std::reverse(begin(), end()); }

void table_t::clear_dupes(int column) {
  if (column < 0) return;
  const auto at = static_cast<std::size_t>(column);
  std::string kept;
  bool have_kept = false;
  for (fields_t& row : *this) {
    if (at >= row.size()) {
      have_kept = true;  // a missing field counts as an empty one
      kept.clear();
      continue;
    }
    std::string& field = row[at];
    // Compares against the last value kept, not the previous row's cleared field, so A, A, A, B
    // becomes A, "", "", B. A short row resets the kept value to empty.
    if (have_kept && field == kept) {
      field.clear();
    } else {
      kept = field;
      have_kept = true;
    }
  }
}

void table_t::compose(const std::function<bool(std::string&&)>& sink, const fields_t& header, const aligns_t& aligns,
                      int flags) const {
  if (empty()) return;
  const bool spaced = (flags & compose_spaced) != 0;
  const bool with_header = (flags & compose_no_header) == 0;

  std::vector<std::size_t> widths;
  // Column widths come from the header (when shown) and every row, so a column exists as soon as
  // any row has that field.
  auto measure = [&widths](const fields_t& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i < widths.size()) {
        widths[i] = std::max(widths[i], row[i].size());
      } else {
        widths.push_back(row[i].size());
      }
    }
  };
  if (with_header) measure(header);
  for (const fields_t& row : *this) measure(row);

  std::string line;
  auto separator = [&] {
    line.clear();
    for (std::size_t i = 0; i < widths.size(); ++i) {
      if (spaced && i != 0) line += ' ';
      line.append(widths[i], '-');
    }
  };
  auto format_row = [&](const fields_t& row, bool centred) {
    // An empty row is drawn as a separator line across all columns.
    if (row.empty()) {
      separator();
      return;
    }
    line.clear();
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (spaced && i != 0) line += ' ';
      const std::string& text = row[i];
      const std::size_t w = widths[i];
      const std::size_t gap = text.size() < w ? w - text.size() : 0;
      // The last field of a row gets no trailing padding, so lines carry no trailing spaces.
      const bool last = i + 1 == row.size();
      const align_t align = centred ? align_center : (i < aligns.size() ? aligns[i] : align_left);
      if (align == align_right) {
        line.append(gap, ' ');
        line += text;
      } else if (align == align_center) {
        // Odd gaps put the extra space on the right; a gap of 5 gives 2 spaces before the text and
        // 3 after.
        line.append(gap / 2, ' ');
        line += text;
        if (!last) line.append(gap - gap / 2, ' ');
      } else {
        line += text;
        if (!last) line.append(gap, ' ');
      }
    }
  };
  // Hands the built line over unless it is empty; false when the sink wants no more.
  auto emit = [&]() -> bool {
    // Empty lines, such as a separator when no column has any width, are skipped without asking
    // the sink.
    if (line.empty()) return true;
    return sink(std::move(line));
  };

  const std::size_t rows = size();
  // Moving the first row to the end needs at least two rows; it is then printed after a separator.
  const bool first_last = (flags & compose_first_row_last) != 0 && rows >= 2;
  if ((flags & compose_line_before) != 0) {
    separator();
    if (!emit()) return;
  }
  if (with_header) {
    format_row(header, true);
    if (!emit()) return;
    if ((flags & compose_line_after_header) != 0) {
      separator();
      if (!emit()) return;
    }
  }
  for (std::size_t r = first_last ? 1 : 0; r < rows; ++r) {
    // Marks the final row of the loop, which with first_last is the last row other than the first.
    if (r + 1 == rows && rows >= 2 && (flags & compose_line_before_last) != 0) {
      separator();
      if (!emit()) return;
    }
    format_row((*this)[r], false);
    if (!emit()) return;
  }
  if (first_last) {
    separator();
    if (!emit()) return;
    format_row(front(), false);
    if (!emit()) return;
  }
  if ((flags & compose_line_after) != 0) {
    separator();
    emit();
  }
}

}  // namespace tfmt
