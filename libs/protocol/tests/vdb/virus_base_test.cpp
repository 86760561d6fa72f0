/*
 * Checks how a virus base header is read. The tests build headers byte by byte after an "IKST"
 * magic, then check the fields, the two layouts chosen by the version word, the packed and
 * Unix-time dates, which inputs are refused, the MD5 digest, the refusal log lines, the type names
 * and the sort order of the results.
 */
#include "protocol/vdb/virus_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "logging/capture.h"
#include "temp_dir.h"

namespace {

using kestrel32::virus_base_info_t;

// A header after `prefix` bytes of padding: the magic, then `size` bytes with the tag in place.
struct vdb_header {
  std::string bytes;
  // Every offset passed to u8, u16 and u32 counts from here, so the fields move with any padding
  // before the magic.
  std::size_t h;  // offset of the byte after the magic

  explicit vdb_header(std::size_t prefix = 0, std::size_t size = 100) : bytes(prefix, 'x'), h(prefix + 4) {
    bytes += "IKST";
    bytes.append(size, '\0');
    // The tag 40 bytes past the magic is what acceptance needs; headers with fewer than 44 bytes
    // after the magic get none.
    if (size >= 44) std::memcpy(&bytes[h + 40], "qorv", 4);
  }
  vdb_header& u8(std::size_t at, unsigned v) {
    bytes[h + at] = static_cast<char>(v);
    return *this;
  }
  // Little-endian: 700 (0x2BC) becomes 0xBC at `at` and 0x02 at `at + 1`.
  vdb_header& u16(std::size_t at, unsigned v) { return u8(at, v & 0xFF).u8(at + 1, v >> 8); }
  vdb_header& u32(std::size_t at, std::uint32_t v) { return u16(at, v & 0xFFFF).u16(at + 2, v >> 16); }
  runtime::lstr_t view() const { return runtime::lstr_t(bytes); }
};

// 2021-03-31 12:45:07 UTC
constexpr std::uint32_t k_time_2021 = 1617194707;

vdb_header new_header(std::uint32_t time, unsigned type_word) {
  vdb_header v;
  // A version above 432 selects the new layout. There the date is the Unix time at 88 and the type
  // word sits at 86; the other fields are at the offsets written here.
  v.u16(64, 700).u32(60, 1234).u8(52, 9).u16(66, 0xFFFF).u16(84, 77).u16(86, type_word).u32(88, time);
  return v;
}

TEST(VirusBase, ReadsNewLayout) {
  virus_base_info_t info;
  // The name is the path's last component, with its case kept.
  ASSERT_TRUE(kestrel32::virus_base_info_c(new_header(k_time_2021, 0x8002).view(), "C:x/bases/KESTRELASE.VDB", info));
  EXPECT_EQ(info.name, "KESTRELASE.VDB");
  EXPECT_EQ(info.version, 700);
  // The time becomes YYYYMMDDhhmm in UTC, with the seconds kept apart.
  EXPECT_EQ(info.datetime, 202103311245u);
  EXPECT_EQ(info.seconds, 7);
  EXPECT_EQ(info.dword60, 1234u);
  EXPECT_EQ(info.byte52, 9);
  // Only the low 15 bits of the word at 66 are kept.
  EXPECT_EQ(info.word66, 0x7FFFu);
  EXPECT_EQ(info.word84, 77);
  // Type word 0x8002 splits into type 2 and a flag taken from its top bit.
  EXPECT_EQ(info.type, 2);
  EXPECT_TRUE(info.flag);
  EXPECT_STREQ(virus_base_info_t::type_name(info.type), "base");

  std::string text = "> ";
  info.to_string(text, false);
  // The text form appends the name in lower case, then the version, the date and the word at 60;
  // the prefix already in `text` stays.
  EXPECT_EQ(text, "> kestrelase.vdb 700 202103311245 1234");
}

TEST(VirusBase, LayoutEdges) {
  struct row {
    const char* what;
    vdb_header header;
    std::uint64_t datetime;
    unsigned type, word84, seconds;
    bool flag;
  };
  // Old packed date: day 31, month 3, year bits 14 (2012); bits 13-15 are no part of it.
  const unsigned old_date = 31 | 3 << 5 | 14 << 9 | 0x8000;
  // With versions 432 and 10 (the old layout), the date comes from the packed word at 66, with the
  // year counted from 1998 in bits 9 up, the hour at 80 and the minute at 81. In these rows, type
  // and word84 read 0xFFFF and the flag is set. A new-layout time of 0xFFFFFFFF counts as one
  // second before 1970.
  const std::vector<row> rows = {
      {"old layout at 432", vdb_header().u16(64, 432).u16(66, old_date).u8(80, 12).u8(81, 45), 201203311245u, 0xFFFF,
       0xFFFF, 0, true},
      {"new layout at 433", vdb_header().u16(64, 433), 197001010000u, 0, 0, 0, false},
      {"time 0, plain type word", new_header(0, 2), 197001010000u, 2, 77, 0, false},
      {"negative time", new_header(0xFFFFFFFF, 5), 196912312359u, 5, 77, 59, false},
      {"magic at offset 12", vdb_header(12).u16(64, 432).u16(66, old_date).u8(80, 1).u8(81, 2), 201203310102u, 0xFFFF,
       0xFFFF, 0, true},
      {"old layout takes bad dates as they stand", vdb_header().u16(64, 10).u16(66, 15 << 5).u8(80, 99), 199815009900u,
       0xFFFF, 0xFFFF, 0, true},
  };
  // Every row must be accepted; only the fields that depend on the layout are compared.
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    virus_base_info_t info;
    ASSERT_TRUE(kestrel32::virus_base_info_c(r.header.view(), "a.vdb", info));
    EXPECT_EQ(info.datetime, r.datetime);
    EXPECT_EQ(info.type, r.type);
    EXPECT_EQ(info.word84, r.word84);
    EXPECT_EQ(info.seconds, r.seconds);
    EXPECT_EQ(info.flag, r.flag);
  }
  EXPECT_STREQ(virus_base_info_t::type_name(0xFFFF), "unknown");
}

TEST(VirusBase, SecondMagicIsIgnored) {
  // Appending a second whole header with version 600 leaves the first magic's fields in force.
  vdb_header first = vdb_header().u16(64, 300);
  first.bytes += vdb_header().u16(64, 600).bytes;
  virus_base_info_t info;
  ASSERT_TRUE(kestrel32::virus_base_info_c(first.view(), "a.vdb", info));
  EXPECT_EQ(info.version, 300);
}

TEST(VirusBase, RefusesWhatIsNoBaseButKeepsTheDigest) {
  const std::string no_tag = [] {
    vdb_header v;
    v.bytes[v.h + 40] = 'Q';
    return v.bytes;
  }();
  // Refused here: no data, text without the magic, a header with only 99 bytes after the magic
  // (100 passes, below), and a header whose tag is broken.
  for (const std::string& data : {std::string(), std::string("plain text"), vdb_header(3, 99).bytes, no_tag}) {
    virus_base_info_t info;
    EXPECT_FALSE(kestrel32::virus_base_info_c(runtime::lstr_t(data), "dir/a.vdb", info));
    // Even a refused input gets its 32-hex-digit MD5, while the name stays empty.
    EXPECT_EQ(info.md5.size(), 32u);
    EXPECT_TRUE(info.name.empty());
  }
  virus_base_info_t info;
  EXPECT_TRUE(kestrel32::virus_base_info_c(vdb_header(3, 100).view(), "a.vdb", info));

  // When md5 already holds text, a refusal leaves it as it was.
  virus_base_info_t preset;
  preset.md5 = "given";
  EXPECT_FALSE(kestrel32::virus_base_info_c("no base", "a.vdb", preset));
  EXPECT_EQ(preset.md5, "given");
}

TEST(VirusBase, ReadsFileAndDigestsWholeContent) {
  kst_testing::temp_dir_t dir;
  const std::string path = dir / "ksttoday.vdb";
  kst_testing::write_file(path, new_header(k_time_2021, 4).bytes);
  virus_base_info_t info;
  ASSERT_TRUE(kestrel32::virus_base_info(path.c_str(), info));
  EXPECT_EQ(info.name, "ksttoday.vdb");
  EXPECT_STREQ(virus_base_info_t::type_name(info.type), "riskware");

  // MD5 of the 104 bytes, computed by Python's hashlib.
  virus_base_info_t digest_only;
  // The result is ignored here; only the digest of the default 104-byte header is checked.
  kestrel32::virus_base_info_c(vdb_header().view(), "a", digest_only);
  EXPECT_EQ(digest_only.md5, "c541567f2386fb8ab96a97ce90fda130");

  std::string text;
  info.to_string(text, true);
  EXPECT_EQ(text, "ksttoday.vdb 700 202103311245 1234 " + info.md5);

  virus_base_info_t missing;
  EXPECT_FALSE(kestrel32::virus_base_info((dir / "none.vdb").c_str(), missing));
  // A file that cannot be read gets no digest.
  EXPECT_TRUE(missing.md5.empty());
}

TEST(VirusBase, LogsRefusalsAtDebug) {
  kst_testing::temp_dir_t dir;
  // Captures Runtime lines down to debug, so refusals, which are logged at debug, show up.
  kst_test::captured_lines log("CRIT,Runtime:DEBUG");
  virus_base_info_t info;
  kestrel32::virus_base_info_c("text", "dir/a.vdb", info);
  kestrel32::virus_base_info((dir / "none.vdb").c_str(), info);
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Runtime db0 File \"dir/a.vdb\" is not a VDB");
  EXPECT_EQ(lines[1].rfind("Runtime db0 Unable to read virus base", 0), 0u) << lines[1];
}

TEST(VirusBase, TypeNames) {
  const std::vector<std::pair<unsigned short, const char*>> rows = {
      {0, "base"},     {2, "base"},    {3, "malware"}, {5, "malware"},     {4, "riskware"},
      {6, "riskware"}, {1, "invalid"}, {7, "invalid"}, {65534, "invalid"}, {65535, "unknown"}};
  // Types 0 and 2 are bases, 3 and 5 malware, and 4 and 6 riskware; 65535 is the unknown mark, and
  // the other values listed are invalid.
  for (const auto& [type, name] : rows) EXPECT_STREQ(virus_base_info_t::type_name(type), name) << type;
}

TEST(VirusBase, OrderIsNewestFirstThenTypeThenMainAndDailyBases) {
  auto make = [](const char* name, std::uint64_t datetime, unsigned seconds, unsigned type) {
    virus_base_info_t v;
    v.name = name;
    v.datetime = datetime;
    v.seconds = static_cast<std::uint8_t>(seconds);
    v.type = static_cast<std::uint16_t>(type);
    return v;
  };
  const virus_base_info_t main_base = make("KESTRELASE.VDB", 202103311245, 0, 2);
  const virus_base_info_t daily = make("ksttoday.vdb", 202103311245, 0, 2);
  // Here `<` means "sorts first". With equal date and type, names compare without regard to case,
  // so the two spellings at 603 count as equal.
  EXPECT_TRUE(main_base < daily);
  EXPECT_FALSE(daily < main_base);
  EXPECT_FALSE(main_base < main_base);
  EXPECT_FALSE(main_base < make("kestrelase.vdb", 202103311245, 0, 2));

  // A later minute beats more seconds; the wider type comes first.
  EXPECT_TRUE(make("b", 202103311246, 0, 0) < make("a", 202103311245, 59, 0));
  // Within the same minute, more seconds come first; a later minute wins over any number of
  // seconds.
  EXPECT_TRUE(make("a", 202103311245, 1, 0) < make("b", 202103311245, 0, 0));
  // With equal dates, the higher type number sorts first.
  EXPECT_TRUE(make("z", 1, 0, 6) < make("a", 1, 0, 5));

  std::vector<virus_base_info_t> all = {make("b.vdb", 1, 0, 2), make("A.vdb", 1, 0, 2), daily, main_base,
                                        make("old.vdb", 0, 0, 2)};
  // The sort puts date 202103311245 before 1 and 1 before 0; the names at date 1 fall in case-free
  // order.
  std::sort(all.begin(), all.end());
  std::vector<std::string> names;
  for (const auto& v : all) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"KESTRELASE.VDB", "ksttoday.vdb", "A.vdb", "b.vdb", "old.vdb"}));
}

}  // namespace
