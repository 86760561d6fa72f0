/*
 * Tests runtime::bsdiff::make_patch and apply_patch, in memory and on files. Patches are built by
 * hand with make and put, so any header field or control number can be set to a bad value, and
 * each refusal is pinned by its exact text. failure also checks that a refused patch leaves the
 * output string untouched. Made patches are checked by round trips, the file form against the
 * in-memory form, and the blocks against those of the external bsdiff tool, decompressed with
 * Python.
 */
#include "runtime/codecs/bsdiff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>

#include "child_process.h"
#include "codec_test_util.h"
#include "runtime/exceptions/kinds.h"

namespace {

using bug = exceptions_namespace::BUG_exception::shell;

// Writes v as 8 little-endian bytes of magnitude, with the top bit of the last byte set for
// negatives. For v = -1 the magnitude 1 gives 01 00 … 00, and the last byte becomes 0x80. The
// unsigned 0 - v avoids overflow when v is the lowest int64_t.
void put(std::string& out, int64_t v) {
  uint64_t m = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i, m >>= 8) out += static_cast<char>(i == 7 && v < 0 ? (m & 0x7F) | 0x80 : m & 0xFF);
}

// One control entry, as the tests use it. x bytes are formed from old data plus diff bytes, y
// bytes are copied from the extra block, then z moves the old position. For example, {7, 3, 3}
// over "Hello, old world!" takes "Hello, ", copies "new", then skips "old" by moving from 7 to 10.
struct triple {
  int64_t x, y, z;
};

// A patch from its parts; the header's lengths are those of the blocks unless given.
std::string make(int64_t new_size, const std::vector<triple>& ctrl, const std::string& diff, const std::string& extra,
                 int64_t magic = 0xECDF0001LL) {
  std::string c;
  for (const triple& t : ctrl) {
    put(c, t.x);
    put(c, t.y);
    put(c, t.z);
  }
  // Header of five 8-byte fields (magic, new size, then the control, diff and extra lengths), 40
  // bytes in all, followed by the three blocks in that order.
  std::string p;
  put(p, magic);
  put(p, new_size);
  put(p, static_cast<int64_t>(c.size()));
  put(p, static_cast<int64_t>(diff.size()));
  put(p, static_cast<int64_t>(extra.size()));
  return p + c + diff + extra;
}

std::string patched(const std::string& old_data, const std::string& patch) {
  std::string out;
  runtime::bsdiff::apply_patch(old_data, patch, out);
  return out;
}

std::string failure(const std::string& old_data, const std::string& patch) {
  // The preset text lets failure check that a refused patch leaves out as it was.
  std::string out = "untouched";
  try {
    runtime::bsdiff::apply_patch(old_data, patch, out);
  } catch (const bug& e) {
    EXPECT_EQ(out, "untouched");
    return e.what();
  }
  return "(no error)";
}

std::string diff_bytes(const std::string& target, const std::string& base) {
  std::string d = target;
  // Each diff byte is target minus base modulo 256, the amount apply adds back to the old byte.
  // Equal strings give zero bytes.
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(target[i] - base[i]);
  return d;
}

TEST(Bsdiff, NumbersAreSignMagnitude) {
  std::string s;
  put(s, -1);
  EXPECT_EQ(s, std::string("\x01\0\0\0\0\0\0\x80", 8));
  // A seek back by one, read the way the format says.
  const std::string old_data = "abcdef";
  // {2, 0, -1} takes "ab" and moves the old position from 2 back to 1. {2, 0, 0} then takes "bc",
  // giving "abbc".
  const std::string patch = make(4, {{2, 0, -1}, {2, 0, 0}}, std::string(4, '\0'), "");
  EXPECT_EQ(patched(old_data, patch), "abbc");
}

TEST(Bsdiff, AppliesDiffAndExtraBlocks) {
  const std::string old_data = "Hello, old world!";
  const std::string wanted = "Hello, new world! And more.";
  // 7 bytes from the diff, 3 new bytes, 7 more diffed, then the tail from the extra block.
  const std::string diff = diff_bytes("Hello, ", "Hello, ") + diff_bytes(" world!", " world!");
  const std::string patch = make(27, {{7, 3, 3}, {7, 10, 0}}, diff, "new And more.");
  EXPECT_EQ(patched(old_data, patch), wanted);

  // Nothing to produce: any old data gives nothing; triples beyond the end are not read.
  EXPECT_EQ(patched("anything", make(0, {}, "", "")), "");
  // {0, 3, 0} already produces the 3 new bytes, so the negative triple after it is never read or
  // checked.
  EXPECT_EQ(patched(old_data, make(3, {{0, 3, 0}, {-5, -5, -5}}, "", "xyz")), "xyz");
}

TEST(Bsdiff, MalformedPatchesAreRefused) {
  const std::string old_data = "0123456789";
  const std::string ok = make(4, {{4, 0, 0}}, std::string(4, '\0'), "");
  ASSERT_EQ(patched(old_data, ok), "0123");

  struct bad_case {
    std::string patch;
    std::string text;
  };
  std::string wrong_magic = ok;
  // Byte 4 is the low byte of the magic's upper 32 bits, so only that half differs, and the
  // message prints both values as 16 hex digits.
  wrong_magic[4] = 1;  // the low 32 bits are right
  std::string big_control = ok;
  // Byte 16 is the low byte of the control length, and byte 24 that of the diff length. Each now
  // claims more than the patch holds.
  big_control[16] = 100;
  std::string big_diff = ok;
  big_diff[24] = 30;
  // The new size must not exceed diff plus extra, and control has to cover it exactly. Index (0)
  // flags x, (1) y and (2) z. For example, x = 5 past new size 4, or 2 + 3 past it, is refused. z
  // = 11 leaves old data of 10, and so does z = 8 when the next triple still reads 4.
  const std::vector<bad_case> cases = {
      {ok.substr(0, 39), "corrupt patch, header is invalid"},
      {wrong_magic, "corrupt patch, invalid signature: 00000001ecdf0001 00000000ecdf0001"},
      {big_control, "corrupt patch, control block size mismatch"},
      {big_diff, "corrupt patch, diff block size mismatch"},
      {ok.substr(0, ok.size() - 1), "corrupt patch, diff block size mismatch"},
      {make(4, {{4, 0, 0}}, std::string(4, '\0'), "x").substr(0, 40 + 24 + 4), "corrupt patch, extra block size mismatch"},
      {ok + "x", "corrupt patch, there is a data behind the extra block"},
      {make(4, {{4, 0, 0}}, std::string(4, '\0'), "").substr(0, 40 + 16 + 4) + "", "corrupt patch, control block size mismatch"},
      // The new size is more than the diff and extra blocks can give.
      {make(1 << 30, {{4, 0, 0}}, std::string(4, '\0'), ""), "corrupt patch, new data size exceeds diff and extra blocks"},
      {make(-1, {}, "", ""), "corrupt patch, new data size exceeds diff and extra blocks"},
      {make(4, {{2, 0, 0}}, std::string(4, '\0'), ""), "corrupt patch, control block missed"},
      {make(4, {{5, 0, 0}}, std::string(5, '\0'), ""), "corrupt patch, control block (0) size mismatch"},
      {make(4, {{-1, 0, 0}}, std::string(4, '\0'), ""), "corrupt patch, control block (0) size mismatch"},
      {make(4, {{2, 3, 0}}, std::string(2, '\0'), "xyz"), "corrupt patch, control block (1) size mismatch"},
      {make(4, {{2, -1, 0}}, std::string(4, '\0'), ""), "corrupt patch, control block (1) size mismatch"},
      {make(4, {{0, 4, 0}}, "", "xyzw") .substr(0, 40 + 24) + std::string(4, '\0') + "xyzw",
       "corrupt patch, there is a data behind the extra block"},
      // Control numbers that move the old position outside the old data.
      {make(4, {{0, 0, -1}, {4, 0, 0}}, std::string(4, '\0'), ""), "corrupt patch, control block (2) moves outside the old data"},
      {make(4, {{0, 0, 11}, {4, 0, 0}}, std::string(4, '\0'), ""), "corrupt patch, control block (2) moves outside the old data"},
      {make(4, {{0, 0, 8}, {4, 0, 0}}, std::string(4, '\0'), ""), "corrupt patch, control block (2) moves outside the old data"},
  };
  // Each refused patch must give its text and leave the output untouched.
  for (const bad_case& c : cases) EXPECT_EQ(failure(old_data, c.patch), c.text) << c.text;

  // Control numbers that outrun the diff or the extra block.
  EXPECT_EQ(failure(old_data, make(8, {{2, 6, 0}}, std::string(6, '\0'), "ab")), "corrupt patch, extra block missed");
  EXPECT_EQ(failure(old_data, make(6, {{6, 0, 0}}, std::string(4, '\0'), "xy")), "corrupt patch, diff block missed");
}

TEST(Bsdiff, MadePatchesRestoreTheNewData) {
  std::string out;
  runtime::bsdiff::make_patch("", "", out);
  // Two empty inputs give a header-only patch of 40 bytes, with no control, diff or extra data.
  EXPECT_EQ(out.size(), 40u);
  EXPECT_EQ(patched("whatever", out), "");

  std::mt19937 rng(5);
  const std::string base = codec_test::sample_data(200000, 29);
  std::string changed = base;
  for (int i = 0; i < 200; ++i) changed[rng() % changed.size()] = static_cast<char>(rng());
  changed.insert(5000, "inserted text that was not there");
  changed.erase(90000, 3000);
  changed += codec_test::sample_data(7000, 31);
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {base, changed}, {changed, base}, {"", "new only"}, {"old only", ""}, {base, base}, {"abc", "abcabcabc"}};
  for (const auto& [from, to] : pairs) {
    runtime::bsdiff::make_patch(from, to, out);
    EXPECT_EQ(patched(from, out), to);
  }
}

// The file form: what it writes, or what it refuses with, and what it leaves at the target.
struct file_result {
  std::string text;     // the new file's content, or the error's text
  std::string target;   // the content at the target afterwards
  // The old, patch and new files make 3, so any more means a leftover file.
  size_t entries = 0;   // files in the directory afterwards
};

file_result patched_files(const std::string& old_data, const std::string& patch) {
  // "new" starts as "previous", so a refusal can be seen to leave the target alone.
  codec_test::scratch_dir dir;
  codec_test::write_file(dir / "old", old_data);
  codec_test::write_file(dir / "patch", patch);
  codec_test::write_file(dir / "new", "previous");
  file_result r;
  try {
    runtime::bsdiff::apply_patch((dir / "old").c_str(), (dir / "patch").c_str(), (dir / "new").c_str());
    r.text = codec_test::read_file(dir / "new");
  } catch (const bug& e) {
    r.text = e.what();
  }
  r.target = codec_test::read_file(dir / "new");
  r.entries = std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator());
  return r;
}

TEST(Bsdiff, FilesArePatchedAsInMemory) {
  // Made patches, with blocks larger than what is read or written at once.
  const std::string base = codec_test::sample_data(600000, 43);
  std::string changed = base;
  // The 200000 inserted bytes give blocks larger than one read or write, as the comment above
  // requires.
  for (size_t i = 0; i < changed.size(); i += 1009) changed[i] = static_cast<char>(changed[i] ^ 0x5A);
  changed.insert(300000, codec_test::sample_data(200000, 47));
  std::string patch;
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {base, changed}, {changed, base}, {"", "new only"}, {"old only", ""}}) {
    runtime::bsdiff::make_patch(from, to, patch);
    const file_result r = patched_files(from, patch);
    EXPECT_TRUE(r.text == to) << to.size();
    EXPECT_EQ(r.entries, 3u) << "no temporary file stays";
  }

  // Refusals have the texts of the in-memory form and leave the target as it was.
  const std::string old_data = "0123456789";
  const std::string ok = make(4, {{4, 0, 0}}, std::string(4, '\0'), "");
  // The patches cover a short header, trailing data, a missed control block, a bad move and a
  // missed extra block.
  for (const std::string& bad : {ok.substr(0, 39), ok + "x", make(4, {{2, 0, 0}}, std::string(4, '\0'), ""),
                                 make(4, {{0, 0, 11}, {4, 0, 0}}, std::string(4, '\0'), ""),
                                 make(8, {{2, 6, 0}}, std::string(6, '\0'), "ab")}) {
    const file_result r = patched_files(old_data, bad);
    EXPECT_EQ(r.text, failure(old_data, bad));
    EXPECT_EQ(r.target, "previous");
    EXPECT_EQ(r.entries, 3u);
  }
}

TEST(Bsdiff, FileErrorsAreIoErrors) {
  codec_test::scratch_dir dir;
  std::string patch;
  runtime::bsdiff::make_patch("old", "new", patch);
  codec_test::write_file(dir / "patch", patch);
  codec_test::write_file(dir / "old", "old");
  // Only io_error exceptions are caught, so a patch error would escape and fail the test instead
  // of being taken for an io error.
  const auto io_error = [&](const std::string& old_file, const std::string& patch_file, const std::string& new_file) {
    try {
      runtime::bsdiff::apply_patch(old_file.c_str(), patch_file.c_str(), new_file.c_str());
    } catch (const exceptions_namespace::io_error_exception::shell& e) {
      return std::string(e.what());
    }
    return std::string("(no error)");
  };
  // A missing old file, a missing patch and a new path in a missing directory each name the
  // failing path in the message.
  EXPECT_THAT(io_error(dir / "missing", dir / "patch", dir / "new"),
              ::testing::StartsWith("unable to open file \"" + (dir / "missing") + "\" because of "));
  EXPECT_THAT(io_error(dir / "old", dir / "missing", dir / "new"),
              ::testing::StartsWith("unable to open file \"" + (dir / "missing") + "\" because of "));
  EXPECT_THAT(io_error(dir / "old", dir / "patch", dir / "no-such-dir/new"),
              ::testing::StartsWith("unable to open file \"" + (dir / "no-such-dir/new") + "\" because of "));
  // The new file replaces the target by a rename: another hard link keeps the old content.
  codec_test::write_file(dir / "new", "linked");
  // "link" is a second hard link to the same file as "new".
  ASSERT_EQ(::link((dir / "new").c_str(), (dir / "link").c_str()), 0);
  EXPECT_EQ(io_error(dir / "old", dir / "patch", dir / "new"), "(no error)");
  EXPECT_EQ(codec_test::read_file(dir / "new"), "new");
  EXPECT_EQ(codec_test::read_file(dir / "link"), "linked");
}

// The bsdiff tool runs the same algorithm: its (bzip2-compressed) blocks equal ours.
TEST(Bsdiff, BlocksMatchTheBsdiffTool) {
  codec_test::scratch_dir dir;
  const std::string base = codec_test::sample_data(300000, 37);
  std::string changed = base.substr(1000, 150000) + codec_test::sample_data(20000, 41) + base.substr(160000);
  for (size_t i = 0; i < changed.size(); i += 997) changed[i] = static_cast<char>(changed[i] + 1);
  codec_test::write_file(dir / "old", base);
  codec_test::write_file(dir / "new", changed);
  // run_tool's result is the tool's exit status, which must be 0.
  ASSERT_EQ(codec_test::run_tool({"bsdiff", dir / "old", dir / "new", dir / "tool.patch"}), 0);
  // Header "BSDIFF40", control and diff lengths, new size; three bzip2 blocks.
  const char* script =
      "import bz2,struct,sys\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "c,l,n=struct.unpack('<qqq',d[8:32])\n"
      "sys.stdout.buffer.write(bz2.decompress(d[32:32+c])+bz2.decompress(d[32+c:32+c+l])+bz2.decompress(d[32+c+l:]))\n";
  const std::string tool_blocks =
      codec_test::tool_output(dir, {kst_testing::k_python, "-c", script, dir / "tool.patch"});

  std::string ours;
  runtime::bsdiff::make_patch(base, changed, ours);
  // Skipping our 40-byte header leaves our control, diff and extra blocks in order, which must
  // equal the tool's three blocks byte for byte.
  EXPECT_EQ(ours.substr(40), tool_blocks);
}

}  // namespace
