/*
 * Checks tfmt: number fields pushed into fields_t rows under the row's format flags, the flag
 * accessors, sorting, reversing and duplicate clearing on table_t, and compose, which sizes each
 * column to its longest field, lays out the rows with alignments and separator lines, and hands
 * each line to a sink that answers whether to continue. The helpers build rows and tables from
 * string lists and collect composed lines, stopping after stop_after of them.
 */
#include "runtime/system/tfmt.h"

#include <gtest/gtest.h>

namespace {

using tfmt::fields_t;

// Formats one value through push_num_field and returns the field it appended.
std::string num(fields_t::fmtflags_t flags, long long v) {
  fields_t row;
  row.flags(flags);
  tfmt::detail::push_num_field(row, v);
  return row.back();
}

std::string unum(fields_t::fmtflags_t flags, unsigned long long v) {
  fields_t row;
  row.flags(flags);
  tfmt::detail::push_num_field(row, v);
  return row.back();
}

TEST(TextTableNumbers, Formats) {
  const auto dec = fields_t::fmt_dec, hex = fields_t::fmt_hex, base = fields_t::fmt_showbase, group = fields_t::fmt_group;
  EXPECT_EQ(num(hex, 0), "0");
  EXPECT_EQ(num(hex | base, 255), "0xFF");
  // Grouping counts from the right: threes with an apostrophe in decimal, twos with a colon in
  // hex, the 0x prefix kept outside.
  EXPECT_EQ(num(dec | group, 1234567), "1'234'567");
  EXPECT_EQ(num(hex | group, 0x12345), "1:23:45");
  EXPECT_EQ(num(hex | base | group, 0x12345), "0x1:23:45");
  // Negative values in hex print as their 64-bit two's complement.
  EXPECT_EQ(num(hex, -1), "FFFFFFFFFFFFFFFF");
  EXPECT_EQ(num(hex, -2), "FFFFFFFFFFFFFFFE");
  EXPECT_EQ(num(dec, -42), "-42");
  EXPECT_EQ(num(dec | group, -123456), "-'123'456");  // the sign counts as a character
  EXPECT_EQ(num(dec | group, -12345), "-12'345");
  // The smallest long long prints without overflow.
  EXPECT_EQ(num(dec, std::numeric_limits<long long>::min()), "-9223372036854775808");
  EXPECT_EQ(unum(dec, 18446744073709551615ull), "18446744073709551615");
  EXPECT_EQ(unum(hex | base, 18446744073709551615ull), "0xFFFFFFFFFFFFFFFF");
  // Low bits 0 or 3 are decimal, without grouping and without a prefix.
  EXPECT_EQ(num(0, 1234), "1234");
  EXPECT_EQ(num(group, 1234), "1234");
  EXPECT_EQ(num(dec | hex | group | base, 1234), "1234");
  EXPECT_EQ(num(dec | base, 1234), "1234");
}

TEST(TextTableRows, FlagsAndFields) {
  fields_t row;
  // flags and setf return the flags held before; a new row holds fmt_dec.
  EXPECT_EQ(row.flags(fields_t::fmt_hex), fields_t::fmt_dec);
  EXPECT_EQ(row.setf(fields_t::fmt_showbase), fields_t::fmt_hex);
  // The two-argument setf clears the masked bits, then sets the given ones, so showbase stays.
  EXPECT_EQ(row.setf(fields_t::fmt_dec, fields_t::fmt_dec | fields_t::fmt_hex), fields_t::fmt_hex | fields_t::fmt_showbase);
  EXPECT_EQ(row.fmtflags, fields_t::fmt_dec | fields_t::fmt_showbase);
  row.unsetf(fields_t::fmt_showbase);
  EXPECT_EQ(row.fmtflags, fields_t::fmt_dec);

  std::string moved = "moved";
  const std::string copied = "copied";
  // Each kind of value becomes one new field, numbers under the current flags; expand appends an
  // empty field and returns it.
  row << std::move(moved) << copied << runtime::lstr_t("view") << 'c' << "text" << -5 << 7u;
  row.expand() = "expanded";
  EXPECT_EQ(row, (std::vector<std::string>{"moved", "copied", "view", "c", "text", "-5", "7", "expanded"}));

  row.flags(fields_t::fmt_hex);
  // Copies and moves carry the flags along.
  fields_t copy = row;
  EXPECT_EQ(copy.fmtflags, fields_t::fmt_hex);
  fields_t moved_row = std::move(copy);
  EXPECT_EQ(moved_row.fmtflags, fields_t::fmt_hex);
}

fields_t row_of(const std::vector<std::string>& fields) {
  fields_t row;
  for (const auto& f : fields) row << f;
  return row;
}

tfmt::table_t table_of(const std::vector<std::vector<std::string>>& rows) {
  tfmt::table_t t;
  for (const auto& r : rows) t.expand() = row_of(r);
  return t;
}

std::vector<std::string> column(const tfmt::table_t& t, std::size_t c) {
  std::vector<std::string> out;
  for (const auto& row : t) out.push_back(row[c]);
  return out;
}

TEST(TextTableRows, SortReverseAndDupes) {
  auto t = table_of({{"b", "2"}, {"a", "9"}, {"b", "1"}, {"\xC0", "0"}, {"a", "1"}, {"ab", "0"}});
  // Field 0 orders the rows and field 1 breaks ties, as the a 1, a 9 and b 1, b 2 pairs show.
  t.sort(0, 1);
  EXPECT_EQ(column(t, 0), (std::vector<std::string>{"a", "a", "ab", "b", "b", "\xC0"}));  // bytes unsigned
  EXPECT_EQ(column(t, 1), (std::vector<std::string>{"1", "9", "0", "1", "2", "0"}));
  t.reverse();
  EXPECT_EQ(column(t, 0), (std::vector<std::string>{"\xC0", "b", "b", "ab", "a", "a"}));

  auto d = table_of({{"A"}, {"A"}, {"B"}, {"B"}, {"A"}});
  // Only a field equal to its neighbour above is blanked, so the final A stays.
  d.clear_dupes(0);
  EXPECT_EQ(column(d, 0), (std::vector<std::string>{"A", "", "B", "", "A"}));

  // Rows without the named field: sorted as empty, left alone by clear_dupes.
  auto short_rows = table_of({{"x", "b"}, {"y"}, {"z", "a"}});
  short_rows.sort(1, -1);
  EXPECT_EQ(column(short_rows, 0), (std::vector<std::string>{"y", "z", "x"}));
  short_rows.clear_dupes(1);
  EXPECT_EQ(short_rows[2], row_of({"x", "b"}));
}

std::vector<std::string> compose(const tfmt::table_t& t, const fields_t& header, const tfmt::aligns_t& aligns, int flags,
                                 std::size_t stop_after = 1000) {
  std::vector<std::string> lines;
  t.compose(
      [&](std::string&& line) {
        lines.push_back(std::move(line));
        // Asks for more until stop_after lines are held.
        return lines.size() < stop_after;
      },
      header, aligns, flags);
  return lines;
}

TEST(TextTableCompose, LayoutAndSeparators) {
  const auto t = table_of({{"1", "alpha"}, {"22", "b"}, {"333", "cc"}});
  const fields_t header = row_of({"N", "Name"});
  using namespace tfmt;
  // Widths are 3 and 5, the longest field per column with the header included; compose_spaced puts
  // one blank between columns and each separator repeats '-' across a column. The header comes out
  // centred in these cases, " N " in width 3, while rows follow the aligns.
  EXPECT_EQ(compose(t, header, aligns_t() << align_right << align_left,
                    compose_spaced | compose_line_before | compose_line_after_header | compose_line_after),
            (std::vector<std::string>{"--- -----", " N  Name", "--- -----", "  1 alpha", " 22 b", "333 cc", "--- -----"}));
  // Unspaced, columns butt together and the last one is not padded, giving "333cc".
  EXPECT_EQ(compose(t, header, aligns_t(), compose_no_header | compose_line_before_last),
            (std::vector<std::string>{"1  alpha", "22 b", "--------", "333cc"}));
  // compose_first_row_last moves the first row to the end behind a separator even without a line
  // flag.
  EXPECT_EQ(compose(t, header, aligns_t() << align_center, compose_first_row_last | compose_spaced),
            (std::vector<std::string>{" N  Name", "22  b", "333 cc", "--- -----", " 1  alpha"}));
}

TEST(TextTableCompose, CentringAndShortRows) {
  using namespace tfmt;
  // Width 4, a centred one-character field: one blank before, two after unless last.
  const auto t = table_of({{"x", "y"}, {"wide", "z"}, {"x"}, {}});
  // The empty row prints as a separator across both columns, 4 + 1 dashes.
  EXPECT_EQ(compose(t, fields_t(), aligns_t() << align_center, compose_no_header),
            (std::vector<std::string>{" x  y", "widez", " x", "-----"}));
  // A header with more columns than the rows: its empty fields take their width and a blank.
  const fields_t header = row_of({"", "", "ccc"});
  EXPECT_EQ(compose(table_of({{"a"}}), header, aligns_t(), compose_spaced | compose_line_after),
            (std::vector<std::string>{"   ccc", "a", "-  ---"}));
}

TEST(TextTableCompose, EmptyTablesAndSinkStops) {
  using namespace tfmt;
  const fields_t header = row_of({"H"});
  // An empty table yields no lines at all, header and separators included.
  EXPECT_TRUE(compose(table_t(), header, aligns_t(), compose_line_before | compose_line_after).empty());
  const auto one = table_of({{"only"}});
  // With a single row, neither moving it last nor line_before_last adds a separator.
  EXPECT_EQ(compose(one, header, aligns_t(), compose_first_row_last | compose_line_before_last | compose_no_header),
            (std::vector<std::string>{"only"}));
  const auto t = table_of({{"a"}, {"b"}});
  // The sink stops after the header, so no rows follow.
  EXPECT_EQ(compose(t, header, aligns_t(), compose_line_after, 1), (std::vector<std::string>{"H"}));
  // The closing line goes out whatever the sink answered before it.
  EXPECT_EQ(compose(t, header, aligns_t(), compose_no_header | compose_line_after, 2),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(compose(t, header, aligns_t(), compose_no_header | compose_line_after, 3),
            (std::vector<std::string>{"a", "b", "-"}));
}

}  // namespace
