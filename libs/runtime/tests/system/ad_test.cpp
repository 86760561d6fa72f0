/*
 * Tests the directory service helpers: turning raw SID bytes and 16-byte GUIDs into text, checking
 * SID lengths, and reading attributes through attribute_source_t. fake_object answers one
 * attribute request with a prepared value and result code and records the name it was asked for.
 * This lets ads_read_bin_array and ads_read_sid be checked on well-formed, wrongly shaped and
 * failing answers without a real directory.
 */
#include "runtime/system/ad.h"

#include <gtest/gtest.h>

#include "runtime/text/lstr.h"

namespace {

namespace ad = runtime::windows::ad;
using bytes_t = std::vector<unsigned char>;

TEST(DirectoryServiceText, SidForms) {
  const struct {
    bytes_t bytes;
    const char* text;
  } cases[] = {
      {{1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0}, "S-1-5-18"},
      {{1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0}, "S-1-5-32-544"},
      {{1, 0, 0, 0, 1, 0, 0, 0}, "S-1-16777216"},
      {{1, 0, 0, 1, 0, 0, 0, 0}, "S-1-0x000100000000"},
      {{1, 0, 0xAB, 0, 0, 0, 0, 0xCD}, "S-1-0xAB00000000CD"},
      {{1, 1, 0, 0, 0, 0, 0, 5, 0xFF, 0xFF, 0xFF, 0xFF}, "S-1-5-4294967295"},
      {{2, 0, 0, 0, 0, 0, 0, 0}, "S-2-0"},
  };
  // The cases print the authority in bytes 2 to 7 in decimal when its first two bytes are zero,
  // and otherwise as 0x followed by twelve hex digits. Each sub-authority is a 32-bit
  // little-endian decimal: 0x20, 2, 0, 0 gives 544.
  for (const auto& c : cases) EXPECT_EQ(ad::decode_sid(c.bytes.data()), c.text);
}

TEST(DirectoryServiceText, SidValidity) {
  const struct {
    bytes_t bytes;
    bool valid;
  } cases[] = {
      {{1, 0, 0, 0, 0, 0, 0, 5}, true},
      {{1, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0}, true},
      {{1, 0, 0, 0, 0, 0, 0}, false},                    // 7 bytes
      {{}, false},
      {{2, 1, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0}, false},  // revision 2
      {{1, 2, 0, 0, 0, 0, 0, 5, 0x12, 0, 0, 0}, false},  // count says 16 bytes
      {{1, 0, 0, 0, 0, 0, 0, 5, 0}, false},              // one byte too many
  };
  for (const auto& c : cases) {
    const runtime::lstr_t view(reinterpret_cast<const char*>(c.bytes.data()), static_cast<uint32_t>(c.bytes.size()));
    // Only revision 1 with a length of exactly 8 + 4 × the count in byte 1 passes. For example, a
    // count of 1 needs 12 bytes; shorter, longer and empty inputs all fail.
    EXPECT_EQ(ad::is_valid_sid(view), c.valid) << c.bytes.size();
  }
}

TEST(DirectoryServiceText, GuidText) {
  unsigned char b[16];
  for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(i);
  // The first three groups are printed with their bytes reversed and the last eight bytes in
  // order, in uppercase hex.
  EXPECT_EQ(ad::decode_uuid(b), "03020100-0504-0706-0809-0A0B0C0D0E0F");
  for (int i = 0; i < 16; ++i) b[i] = static_cast<unsigned char>(0xF0 + i);
  EXPECT_EQ(ad::decode_uuid(b), "F3F2F1F0-F5F4-F7F6-F8F9-FAFBFCFDFEFF");
}

// A directory object that answers one attribute with a prepared value or result code.
class fake_object : public ad::attribute_source_t {
 public:
  // The prepared answer is copied whatever result code is returned, so a failing code still comes
  // with a well-formed value that the readers must ignore.
  win32::hresult_t get(const wchar_t* attribute, ad::attribute_value_t& value) override {
    asked = attribute;
    value = answer;
    return result;
  }
  static ad::attribute_value_t bytes(const bytes_t& b, long lower = 0) {
    ad::attribute_value_t v;
    v.type = ad::VT_ARRAY | ad::VT_UI1;
    v.dimensions = 1;
    v.element_size = 1;
    v.lower_bound = lower;
    // The upper bound is inclusive: three bytes from a lower bound of 5 give bounds 5 to 7.
    v.upper_bound = lower + static_cast<long>(b.size()) - 1;
    v.elements = b;
    return v;
  }
  std::wstring asked;
  ad::attribute_value_t answer;
  win32::hresult_t result = 0;
};

TEST(DirectoryServiceAttributes, ReadsByteArrays) {
  fake_object o;
  // A lower bound of 5 still yields the three bytes as they stand.
  o.answer = fake_object::bytes({9, 8, 7}, 5);
  EXPECT_EQ(runtime::ads_read_bin_array(&o, L"thumbnail", L"cn=x"), (bytes_t{9, 8, 7}));
  EXPECT_EQ(o.asked, L"thumbnail");

  o.answer.upper_bound = 100;  // bounds beyond the elements stop at the last element
  EXPECT_EQ(runtime::ads_read_bin_array(&o, L"thumbnail", L"cn=x"), (bytes_t{9, 8, 7}));
}

TEST(DirectoryServiceAttributes, UnreadableValuesGiveNothing) {
  fake_object o;
  o.result = win32::to_hresult(0x8000500Du);  // property not found
  o.answer = fake_object::bytes({1});
  EXPECT_TRUE(runtime::ads_read_bin_array(&o, L"a", L"o").empty());

  o.result = 0;
  o.answer.type = 0x2008;  // array of strings
  EXPECT_TRUE(runtime::ads_read_bin_array(&o, L"a", L"o").empty());
  // Each answer breaks one part of the expected shape (element type, dimension count, element
  // size), and each one gives an empty result.
  o.answer = fake_object::bytes({1});
  o.answer.dimensions = 2;
  EXPECT_TRUE(runtime::ads_read_bin_array(&o, L"a", L"o").empty());
  o.answer = fake_object::bytes({1});
  o.answer.element_size = 2;
  EXPECT_TRUE(runtime::ads_read_bin_array(&o, L"a", L"o").empty());
}

TEST(DirectoryServiceAttributes, ObjectSid) {
  fake_object o;
  o.answer = fake_object::bytes({1, 2, 0, 0, 0, 0, 0, 5, 0x20, 0, 0, 0, 0x20, 2, 0, 0});
  EXPECT_EQ(runtime::ads_read_sid(&o, L"cn=admins"), "S-1-5-32-544");
  // ads_read_sid picks the attribute name itself; the caller supplies only the object.
  EXPECT_EQ(o.asked, L"objectSid");

  const struct {
    bytes_t bytes;
    const char* text;
  } malformed[] = {
      {{1, 0, 0, 0, 0, 0, 0}, "01000000000000"},                     // 7 bytes
      {{2, 0, 0, 0, 0, 0, 0, 5}, "0200000000000005"},                // revision 2
      {{1, 1, 0, 0, 0, 0, 0, 5}, "0101000000000005"},                // count says 12 bytes
      {{1, 0, 0, 0, 0, 0, 0, 5, 0xAB}, "0100000000000005AB"},        // one byte too many
  };
  // Bytes that fail the SID check come back as uppercase hex of the raw bytes instead of an error.
  for (const auto& m : malformed) {
    o.answer = fake_object::bytes(m.bytes);
    EXPECT_EQ(runtime::ads_read_sid(&o, L"cn=x"), m.text);
  }

  o.result = win32::to_hresult(win32::E_FAIL_CODE);
  // A failing result code gives an empty string rather than any of the prepared bytes.
  EXPECT_EQ(runtime::ads_read_sid(&o, L"cn=x"), "");
}

}  // namespace
