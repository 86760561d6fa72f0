/*
 * Checks the text record layer of the protocol: reading and writing tokens and numbers with
 * %-quoting, splitting command parameters, checking parameter counts, admin message settings in
 * versions 7 to 9, and the APPCONTROL arguments record. Each test feeds fixed strings and compares
 * the decoded fields and the re-encoded text. It also compares the exact message of each expected
 * exception through error_text, which yields "(no error)" when nothing is thrown. Readers take a
 * string and a position they advance, so calls in a row read successive tokens.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "protocol/records/admin_message.h"
#include "protocol/records/appctl.h"
#include "protocol/records/errors.h"
#include "protocol/records/params.h"
#include "protocol/records/serialize.h"
#include "text/error_text.h"

namespace {

namespace proto = network::proto;
using proto::exceptions_namespace::text_protocol_error;
using strings = std::vector<std::string>;

// get_string overwrites out with the token at pos and moves pos past the single space after it.
// For "a b", pos goes from 0 to 2, then to 3 at the end of the text, where a third read fails.
TEST(Serialize, ReadsTokensInTurn) {
  const std::string text = "a b";
  unsigned pos = 0;
  std::string out = "old";
  proto::serialize::get_string(text, pos, out);
  EXPECT_EQ(out, "a");
  EXPECT_EQ(pos, 2u);
  proto::serialize::get_string(text, pos, out);
  EXPECT_EQ(out, "b");
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(error_text<exceptions_namespace::parse_exception>([&] { proto::serialize::get_string(text, pos, out); }),
            "EOS before string detected");

  // Position 1 is the space itself, so the token there is empty, which is refused rather than read
  // as an empty string; an empty string is written as %Z.
  pos = 1;
  EXPECT_EQ(error_text<exceptions_namespace::parse_exception>([&] { proto::serialize::get_string(text, pos, out); }),
            "empty quotted string");
}

TEST(Serialize, Numbers) {
  const std::string text = "0x1F 017 12a %";
  unsigned pos = 0;
  // A 0x prefix reads as hexadecimal and a leading 0 as octal, so 0x1F is 31 and 017 is 15.
  EXPECT_EQ(proto::serialize::get_number(text, pos), 31u);
  EXPECT_EQ(proto::serialize::get_number(text, pos), 15u);
  // The failing token is still consumed, since the next call reads the lone % rather than 12a
  // again.
  EXPECT_EQ(error_text<exceptions_namespace::parse_exception>([&] { proto::serialize::get_number(text, pos); }),
            "unable to convert \"12a\" to number");
  EXPECT_EQ(error_text<exceptions_namespace::quoted_format_exception>([&] {
              proto::serialize::get_number(text, pos);
            }).rfind("single % at end", 0),
            0u);

  // Every value of 64 bits reads, in each base; the conversion would wrap a larger one, which
  // is refused instead.
  const std::string widest = "18446744073709551615 0xFFFFFFFFFFFFFFFF 01777777777777777777777 +00018446744073709551615";
  pos = 0;
  // The last form shows that a leading + and leading zeros are accepted in decimal.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(proto::serialize::get_number(widest, pos), UINT64_MAX) << i;
  // Each of these is above 2^64 - 1. 2^64 + 1 in any base, and 2^65 + 1 = 36893488147419103233,
  // would both wrap to 1 and pass as a small number if they were not refused.
  for (const std::string too_large :
       {"18446744073709551616", "18446744073709551617", "0x10000000000000001", "02000000000000000000001",
        "+36893488147419103233", "99999999999999999999999999999999999999999"}) {
    pos = 0;
    EXPECT_EQ(error_text<exceptions_namespace::parse_exception>([&] { proto::serialize::get_number(too_large, pos); }),
              "unable to convert \"" + too_large + "\" to number");
  }

  // The setters append to out without a separator, encoding the space of "a b" as %S and the
  // number in decimal.
  std::string out = "x=";
  proto::serialize::set_string(out, "a b");
  proto::serialize::set_number(out, 18446744073709551615ull);
  EXPECT_EQ(out, "x=a%Sb18446744073709551615");
  // An empty range quotes to %Z, the form an empty token takes.
  EXPECT_EQ(proto::quote(out.data(), out.data()), "%Z");
  EXPECT_EQ(proto::dequote("a%Sb"), "a b");
}

TEST(Params, SplitAndDequote) {
  auto split = [](const std::string& text, bool fix) {
    return proto::split_and_dequote_params(boost::iterator_range<const char*>(text.data(), text.data() + text.size()),
                                           fix);
  };
  // Blank input gives no parameters, and a run of spaces separates like one space. A tab stays
  // inside a parameter, and %Z gives an empty one.
  EXPECT_EQ(split("", false), strings{});
  EXPECT_EQ(split("   ", false), strings{});
  EXPECT_EQ(split("a  %S", false), (strings{"a", " "}));
  EXPECT_EQ(split(" %Z  b\tc ", false), (strings{"", "b\tc"}));
  // Without fix, %FF gives the raw byte. With fix, that byte, not being valid UTF-8, becomes the
  // replacement character U+FFFD, encoded EF BF BD.
  EXPECT_EQ(split("%FF", false), strings{"\xFF"});
  EXPECT_EQ(split("%FF", true), strings{"\xEF\xBF\xBD"});
}

TEST(Params, CheckParamNumber) {
  using op = proto::check_param_number_operation;
  // Each row holds the wanted count, the received count, the operation, the second accepted count
  // for one_of, and the expected message. The wording turns singular when wanted is 1, and an
  // unknown operation fails even when the counts agree.
  const std::vector<std::tuple<unsigned, unsigned, op, unsigned, std::string>> rows = {
      {1, 2, proto::exactly, 0, "command X wants 1 parameter instead of 2 received"},
      {2, 1, proto::exactly, 0, "command X wants 2 parameters instead of 1 received"},
      {2, 1, proto::at_least, 0, "command X wants at least 2 parameters instead of 1 received"},
      {1, 0, proto::at_least, 0, "command X wants at least 1 parameter instead of 0 received"},
      {2, 4, proto::one_of, 3, "command X wants 2 or 3 parameters instead of 4 received"},
      {2, 3, proto::no_more_than, 0, "command X wants no more than 2 parameters instead of 3 received"},
      {2, 2, static_cast<op>(4), 0, "invalid parameters of \"X\" command because of unknown operation 4 specified"},
      {2, 2, proto::exactly, 0, "(no error)"},
      {2, 5, proto::at_least, 0, "(no error)"},
      {2, 3, proto::one_of, 3, "(no error)"},
      {2, 2, proto::no_more_than, 0, "(no error)"},
  };
  for (const auto& [wanted, received, operation, wanted2, message] : rows)
    EXPECT_EQ(
        error_text<text_protocol_error>([&] { proto::check_param_number(wanted, received, "X", operation, wanted2); }),
        message);
}

TEST(AdminMessage, ReadsAndStoresEachVersion) {
  // Version 7 takes the version and seven items; "-" reads as an empty item and F as false. store
  // writes them back the same way, replacing what out held.
  admin_message_settings_t v7("7 a%Sb b - F c d e");
  EXPECT_EQ(v7.version, '7');
  EXPECT_EQ(v7.item1, "a b");
  EXPECT_TRUE(v7.item3.empty());
  EXPECT_FALSE(v7.item4);
  EXPECT_EQ(v7.item7, "e");
  std::string out = "old";
  v7.store(out);
  EXPECT_EQ(out, "7 a%Sb b - F c d e");

  // Only the first character of the first item gives the version; the rest, xyz, is dropped, and
  // the tab here separates items. %Z reads as empty, while the last item keeps its %S as written.
  admin_message_settings_t v9("9xyz\t1 2 3 T %Z 6 7 20210331124500123 plain%S");
  EXPECT_EQ(v9.version, '9');
  EXPECT_EQ(v9.item3, "3");
  EXPECT_TRUE(v9.item4);
  EXPECT_EQ(v9.item5, "");
  EXPECT_EQ(static_cast<std::string>(v9.item8), "20210331124500123");
  EXPECT_EQ(v9.item9, "plain%S");
  v9.store(out);
  EXPECT_EQ(out, "9 1 2 3 T %Z 6 7 20210331124500123 plain%S");
  // Storing as version 8 leaves out the tenth item.
  v9.store(out, '8');
  EXPECT_EQ(out, "8 1 2 3 T %Z 6 7 20210331124500123");

  std::string text = "8 1 2 3 T 5 6 7 20210331124500123 extra";
  // to_version rewrites the text in place, keeping only the eight items version 7 has, so the
  // timestamp and the extra item are dropped.
  admin_message_settings_t::to_version('7', text);
  EXPECT_EQ(text, "7 1 2 3 T 5 6 7");
}

TEST(AdminMessage, Errors) {
  // The 8-to-10 item range is checked first, then the version, then the count that version needs:
  // 8, 9 or 10 items counting the version. The timestamp must have 17 digits.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"7 1 2 3 T 5 6", "expected from 8 to 10 items, not 7 - \"7 1 2 3 T 5 6\""},
      {"7 1 2 3 T 5 6 7 8 9 10", "expected from 8 to 10 items, not 11 - \"7 1 2 3 T 5 6 7 8 9 10\""},
      {" 7 1 2 3 T 5 6 7", "empty admin message version"},
      {"6 1 2 3 T 5 6 7", "unsupported admin message verion, expected '7' or '8' or '9', not 6 - \"6 1 2 3 T 5 6 7\""},
      {"8 1 2 3 T 5 6 7", "admin message version 8 wants 9 items, not 8 - \"8 1 2 3 T 5 6 7\""},
      {"9 1 2 3 T 5 6 7 20210331124500123",
       "admin message version 9 wants 10 items, not 9 - \"9 1 2 3 T 5 6 7 "
       "20210331124500123\""},
      {"8 1 2 3 T 5 6 7 2021",
       "unable to read admin message timestamp because of not timestamp \"2021\" because of 17 "
       "digits expected, not 4"},
  };
  for (const auto& [text, message] : rows)
    EXPECT_EQ(error_text<text_protocol_error>([&] { admin_message_settings_t record(text); }), message);
  EXPECT_EQ(error_text<exceptions_namespace::quoted_format_exception>([] {
              admin_message_settings_t r("7 % 2 3 T 5 6 7");
            }).rfind("single % at end", 0),
            0u);
}

TEST(AppControl, ParametersRoundTrip) {
  proto::appctl::db_generate_params_t params;
  // Numbers may be hexadecimal and surrounded by extra spaces. UseHashes 5 is binary 101, so bits
  // 0 and 2 set use_hashes0 and use_hashes2.
  params.deserialize(runtime::lstr_t(" 0x10  7 5 some%Stext "));
  EXPECT_EQ(params.flags, 16u);
  EXPECT_EQ(params.file_masks, 7u);
  EXPECT_TRUE(params.use_hashes0);
  EXPECT_FALSE(params.use_hashes1);
  EXPECT_TRUE(params.use_hashes2);
  EXPECT_EQ(params.text, "some text");
  // serialize writes decimal with single spaces and quotes the text again.
  EXPECT_EQ(params.serialize(), "16 7 5 some%Stext");
  params.deserialize(runtime::lstr_t("4294967295 0xFFFFFFFF 037777777777 %Z"));
  // Both 32-bit fields take their maximum in any base, but UseHashes 037777777777 comes back as 7
  // because only its three flags are kept.
  EXPECT_EQ(params.serialize(), "4294967295 4294967295 7 %Z");

  // The same params object is reused for each row. The rows fail on too few parameters, a
  // non-number, FileMasks past 32 bits, Flags and UseHashes past 64 bits, and an empty UseHashes.
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"1 2 3", "command APPCONTROL:Arguments wants 4 parameters instead of 3 received"},
      {"x 2 3 t", "invalid Flags in command APPCONTROL"},
      {"1 0x100000000 3 t", "invalid FileMasks in command APPCONTROL"},
      {"18446744073709551617 2 3 t", "invalid Flags in command APPCONTROL"},
      {"1 2 0x10000000000000004 t", "invalid UseHashes in command APPCONTROL"},
      {"1 2 %Z t", "invalid UseHashes in command APPCONTROL"},
  };
  for (const auto& [text, message] : rows)
    EXPECT_EQ(error_text<text_protocol_error>([&] { params.deserialize(runtime::lstr_t(text)); }), message) << text;
}

}  // namespace
