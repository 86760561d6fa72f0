/*
 * Tests for geo::coordinate_t, which stores a latitude or longitude as millionths of a degree,
 * adding 1,000,000,000 for negative values (-45.5 becomes 1045500000). The cases check parsing of
 * degree texts: a comma is accepted, digits past the sixth are dropped and empty text reads as
 * zero. They also check range errors and their text, refusal of an unknown format, and conversion
 * between seconds of arc and the stored form.
 */
#include "runtime/geo/coordinate.h"

#include "runtime/exceptions/kinds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using geo::coordinate_t;
using runtime::lstr_t;

// Returns the parse_exception message. If the text is accepted, it records a failure and returns
// empty; other exception kinds propagate to the test.
std::string parse_error(const std::string& text, bool longitude) {
  try {
    coordinate_t c(lstr_t(text), longitude);
    ADD_FAILURE() << "no error for " << text << ", stored " << c.value;
  } catch (const exceptions_namespace::parse_exception::shell& e) {
    return e.what();
  }
  return {};
}

TEST(GeoCoordinate, ParsesDegreesIntoTheStoredForm) {
  struct {
    const char* text;
    bool longitude;
    std::uint64_t value;
    const char* shown;
  } const cases[] = {
      {"", false, 0, "0.000000"},
      {"0", false, 0, "0.000000"},
      {"90", false, 90000000, "90.000000"},
      {"-90", false, 1090000000, "-90.000000"},
      {"-45.5", false, 1045500000, "-45.500000"},
      {"-180", true, 1180000000, "-180.000000"},
      {"55,755831", false, 55755831, "55.755831"},
      {"37.6172999", true, 37617299, "37.617299"},
  };
  for (const auto& c : cases) {
    const coordinate_t coordinate(lstr_t(c.text), c.longitude);
    EXPECT_EQ(coordinate.value, c.value) << c.text;
    EXPECT_EQ(coordinate.to_string(coordinate_t::decimal_degrees), c.shown) << c.text;
  }
}

TEST(GeoCoordinate, RangeErrorsShowMagnitudeDegreesAndFraction) {
  // "lat" or "longi" goes before "tude": the latitude message reads "lattude".
  EXPECT_EQ(parse_error("90.000001", false), "invalid lattude 90000001 '90.1'");
  // The quoted text is the degrees, then the remainder modulo 1000000 with no zero padding:
  // 95050000 gives 95 and 50000.
  EXPECT_EQ(parse_error("95.05", false), "invalid lattude 95050000 '95.50000'");
  EXPECT_EQ(parse_error("180.5", true), "invalid longitude 180500000 '180.500000'");
  // The magnitude is shown without the sign offset.
  EXPECT_EQ(parse_error("-91", false), "invalid lattude 91000000 '91.0'");
  EXPECT_FALSE(parse_error("1e300", true).empty()) << "huge values fail the range check";
  EXPECT_NO_THROW(coordinate_t(lstr_t("180"), true));
  // Exactly 1,000,000,000 counts as positive: 1000 degrees.
  EXPECT_THROW(coordinate_t(std::uint64_t(1000000000), true), exceptions_namespace::parse_exception::shell);
  // The offset plus one millionth reads as -0.000001.
  EXPECT_EQ(coordinate_t(std::uint64_t(1000000001), true).to_string(coordinate_t::decimal_degrees), "-0.000001");
}

TEST(GeoCoordinate, UnknownFormatIsABug) {
  const coordinate_t c(lstr_t("1"), false);
  EXPECT_THROW(c.to_string(static_cast<coordinate_t::fmt_t>(1)), exceptions_namespace::BUG_exception::shell);
}

TEST(GeoCoordinate, ConvertsBetweenSecondsAndTheStoredForm) {
  // 3600 seconds is one degree (1000000). 324000 seconds is 90 degrees, so 324001 is out of
  // latitude range.
  EXPECT_EQ(geo::convert_to_new_format(lstr_t("3600"), false), "1000000");
  EXPECT_EQ(geo::convert_to_new_format(lstr_t("-3600"), false), "1001000000");
  EXPECT_EQ(geo::convert_to_new_format(lstr_t("648000"), true), "180000000");
  EXPECT_THROW(geo::convert_to_new_format(lstr_t("324001"), false), exceptions_namespace::parse_exception::shell);
  EXPECT_EQ(geo::convert_to_old_format(coordinate_t(lstr_t("-45.5"), false)), "-163800");
  EXPECT_EQ(geo::convert_to_old_format(coordinate_t(lstr_t("1"), true)), "3600");
  EXPECT_EQ(geo::convert_to_old_format(coordinate_t(lstr_t("0.0001"), true)), "0");
}

}  // namespace
