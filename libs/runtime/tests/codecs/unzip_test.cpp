/*
 * Tests runtime::unzip_all, runtime::unzip_comment and the runtime::unzip::file class. The
 * archives come from zip_all, from the zip command-line tool and from craft_zip, a small writer
 * that builds archives byte by byte so that names, CRCs and sizes can be damaged on purpose.
 * unzip_failure turns the unzip_exception::shell thrown by unzip_all into its message. listing
 * turns a tree into sorted "path kind" lines so two trees compare as strings. Covered are round
 * trips, replacing what stands at a target, stepping entry by entry, refused names, damaged and
 * oversized entries, unreadable archives and archives without entries.
 */
#include "runtime/codecs/unzip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>

#include "child_process.h"
#include "codec_test_util.h"
#include "runtime/codecs/zip.h"
#include "runtime/exceptions/kinds.h"

namespace {

using codec_test::exists;
using codec_test::read_file;
using codec_test::scratch_dir;
using codec_test::write_file;
using ::testing::HasSubstr;

// ---- a minimal zip writer for crafted archives ------------------------------------------

struct entry {
  std::string name;
  std::string plain;       // what the entry should hold
  // true stores a raw deflate stream and records method 8; false stores plain unchanged with
  // method 0.
  bool deflate = true;
  long cut = 0;            // bytes taken off the end of the stored data (sizes shrink with it)
  uint32_t crc_xor = 0;    // damages the recorded CRC
  bool directory = false;  // MS-DOS directory attribute
};

// Appends the n lowest bytes of v, least significant first, as the zip format's little-endian
// fields need; any higher bytes are dropped.
void le(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>(v >> (8 * i));
}

std::string raw_deflate(const std::string& plain) {
  z_stream s{};
  // Level 9 with negative window bits gives a raw deflate stream without zlib header or trailer,
  // the form a method-8 zip entry holds.
  deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus 16 spare bytes leaves room for a single Z_FINISH call to finish the stream;
  // total_out then gives its length.
  std::string out(deflateBound(&s, static_cast<uLong>(plain.size())) + 16, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  deflate(&s, Z_FINISH);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// For each entry, craft_zip writes a local header followed by the name and data. After the entries
// come the central directory, with one record per entry, and the end record, which holds the entry
// counts, the directory's size and offset, and the comment.
std::string craft_zip(const std::vector<entry>& entries, const std::string& comment = "") {
  std::string out, central;
  for (const entry& e : entries) {
    std::string data = e.deflate ? raw_deflate(e.plain) : e.plain;
    // The cut is applied before the sizes are recorded, so the recorded compressed size matches
    // the shortened data.
    data.resize(data.size() - static_cast<size_t>(e.cut));
    // The CRC always covers the full plain text, so a cut or a crc_xor makes the stored data and
    // the recorded CRC disagree.
    const uint32_t crc =
        static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.plain.data()), static_cast<uInt>(e.plain.size()))) ^
        e.crc_xor;
    // The offset of this entry's local header, written into its central record.
    const uint64_t offset = out.size();
    // Writes the fields both headers share, from the version needed up to the extra length, so the
    // local and central records always hold the same CRC, sizes and name length.
    auto common = [&](std::string& h) {
      le(h, 20, 2);                     // version needed
      le(h, 0, 2);                      // flags
      le(h, e.deflate ? 8 : 0, 2);      // method
      le(h, 0, 2);                      // time
      le(h, 0x21, 2);                   // date 1980-01-01
      le(h, crc, 4);
      le(h, data.size(), 4);
      le(h, e.plain.size(), 4);
      le(h, e.name.size(), 2);
      le(h, 0, 2);                      // extra length
    };
    le(out, 0x04034b50, 4);
    common(out);
    out += e.name + data;

    le(central, 0x02014b50, 4);
    le(central, 20, 2);  // version made by
    common(central);
    le(central, 0, 2);  // comment length
    le(central, 0, 2);  // disk
    le(central, 0, 2);  // internal attributes
    // External attributes field of the central record.
    le(central, e.directory ? 16 : 0, 4);
    le(central, offset, 4);
    central += e.name;
  }
  // The central directory begins right after the last entry's data, and the end record points
  // there.
  const uint64_t cd_offset = out.size();
  out += central;
  le(out, 0x06054b50, 4);
  // Disk numbers of this disk and of the directory's start, both zero for a single-file archive.
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, entries.size(), 2);
  le(out, entries.size(), 2);
  le(out, central.size(), 4);
  le(out, cd_offset, 4);
  le(out, comment.size(), 2);
  return out + comment;
}

// Returns "(no error)" when nothing is thrown, so a missing failure shows up as a failed
// expectation. Exceptions of any other type propagate.
std::string unzip_failure(const std::string& archive, const std::string& target) {
  try {
    runtime::unzip_all(archive.c_str(), target.c_str());
  } catch (const exceptions_namespace::unzip_exception::shell& e) {
    return e.what();
  }
  return "(no error)";
}

// Every path below `root` with its kind, sorted; the root itself reads " d".
std::string listing(const scratch_dir& dir, const std::string& root) {
  // %P prints each path relative to root and %y its type letter; the root's relative path is
  // empty.
  std::istringstream in(codec_test::tool_output(dir, {"find", root, "-printf", "%P %y\\n"}));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

TEST(Unzip, RoundTripOfAZippedTree) {
  scratch_dir dir;
  ::mkdir((dir / "tree").c_str(), 0755);
  ::mkdir((dir / "tree/a").c_str(), 0755);
  ::mkdir((dir / "tree/a/empty").c_str(), 0755);
  write_file(dir / "tree/a/big.bin", codec_test::sample_data(1 << 20, 79));
  write_file(dir / "tree/top.txt", "top");
  // The comment given here is read back below through unzip_comment.
  runtime::zip_all((dir / "tree").c_str(), (dir / "tree.zip").c_str(), "=== KESTREL VALID MIRROR ZIP ===");

  runtime::unzip_all((dir / "tree.zip").c_str(), (dir / "out").c_str());
  // The listings include a/empty, so the empty directory survives the round trip.
  EXPECT_EQ(listing(dir, dir / "out"), listing(dir, dir / "tree"));
  // Compared with EXPECT_TRUE so a mismatch does not print the megabyte of contents.
  EXPECT_TRUE(read_file(dir / "out/a/big.bin") == read_file(dir / "tree/a/big.bin"));
  EXPECT_EQ(read_file(dir / "out/top.txt"), "top");
  EXPECT_EQ(runtime::unzip_comment((dir / "tree.zip").c_str()), "=== KESTREL VALID MIRROR ZIP ===");

  // Again over what is there: existing directories are no error, files are replaced.
  write_file(dir / "out/top.txt", "changed");
  // Extracting a second time into the same target must succeed, and the changed file is
  // overwritten with the archived content.
  runtime::unzip_all((dir / "tree.zip").c_str(), (dir / "out").c_str());
  EXPECT_EQ(read_file(dir / "out/top.txt"), "top");
}

TEST(Unzip, WhatStandsAtATargetIsReplacedNotWrittenThrough) {
  scratch_dir dir;
  ::mkdir((dir / "tree").c_str(), 0755);
  write_file(dir / "tree/linked", "new content");
  write_file(dir / "tree/pointed", "new content");
  runtime::zip_all((dir / "tree").c_str(), (dir / "tree.zip").c_str(), nullptr);

  ::mkdir((dir / "out").c_str(), 0755);
  write_file(dir / "elsewhere", "kept");
  // out/linked is a hard link and out/pointed a symbolic link, both to elsewhere. Writing through
  // either would change elsewhere's content.
  ASSERT_EQ(::link((dir / "elsewhere").c_str(), (dir / "out/linked").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "out/pointed").c_str()), 0);
  runtime::unzip_all((dir / "tree.zip").c_str(), (dir / "out").c_str());
  EXPECT_EQ(read_file(dir / "out/linked"), "new content");
  EXPECT_EQ(read_file(dir / "out/pointed"), "new content");
  struct stat sb {};
  // lstat looks at the name itself, so a regular file here shows that the link was replaced, not
  // followed.
  ASSERT_EQ(::lstat((dir / "out/pointed").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(read_file(dir / "elsewhere"), "kept");
}

TEST(Unzip, ReadsWhatInfoZipWrites) {
  scratch_dir dir;
  ::mkdir((dir / "src").c_str(), 0755);
  ::mkdir((dir / "src/d").c_str(), 0755);
  write_file(dir / "src/d/f.txt", codec_test::sample_data(50000, 83));
  write_file(dir / "src/g", "");
  // Run in the scratch directory, so entry names start with "src/", and the empty file g is
  // archived too.
  ASSERT_EQ(codec_test::run_tool({"zip", "-q", "-r", "-9", "info.zip", "src"}, "", dir.path()), 0);
  runtime::unzip_all((dir / "info.zip").c_str(), (dir / "out").c_str());
  EXPECT_EQ(listing(dir, dir / "out/src"), listing(dir, dir / "src"));
  EXPECT_TRUE(read_file(dir / "out/src/d/f.txt") == read_file(dir / "src/d/f.txt"));
}

TEST(Unzip, EntryByEntry) {
  scratch_dir dir;
  const std::string plain = codec_test::sample_data(40000, 89);
  // A deflated file, a stored directory entry "two/" flagged as a directory, and a stored file
  // "three", followed by a global comment.
  write_file(dir / "c.zip", craft_zip({{"one.txt", plain}, {"two/", "", false, 0, 0, true}, {"three", "3", false}},
                                      "global comment"));
  runtime::unzip::file z((dir / "c.zip").c_str());
  ASSERT_TRUE(z.is_opened());
  z.goto_first();

  unz_file_info64 info{};
  std::string name, comment;
  std::vector<char> extra;
  ASSERT_EQ(z.get_cur_file_info_rc(&info, name, extra, comment), 0);
  EXPECT_EQ(name, "one.txt");
  EXPECT_EQ(info.uncompressed_size, plain.size());
  std::vector<char> content;
  // Reads the whole current entry into content; 0 means success.
  ASSERT_EQ(z.get_cur_file_rc(content, nullptr), 0);
  EXPECT_TRUE(std::string(content.begin(), content.end()) == plain);

  EXPECT_TRUE(z.goto_next());
  // Extracting a directory entry creates a directory at the given path.
  ASSERT_EQ(z.extract_rc((dir / "two").c_str(), nullptr), 0);
  EXPECT_EQ(z.extract_rc((dir / "two").c_str(), nullptr), 0);  // an existing directory is fine
  struct stat sb {};
  EXPECT_TRUE(::stat((dir / "two").c_str(), &sb) == 0 && S_ISDIR(sb.st_mode));
  // A file of the name is no directory, and no parents are made.
  write_file(dir / "file", "f");
  // Fails with -1 when a regular file already stands at the path.
  EXPECT_EQ(z.extract_rc((dir / "file").c_str(), nullptr), -1);
  // Fails with -1 when the parent is missing, and the parent is not created.
  EXPECT_EQ(z.extract_rc((dir / "none/two").c_str(), nullptr), -1);
  EXPECT_NE(::stat((dir / "none").c_str(), &sb), 0);

  EXPECT_EQ(z.goto_next_rc(), 0);
  EXPECT_EQ(z.extract_rc((dir / "three").c_str(), nullptr), 0);
  EXPECT_EQ(read_file(dir / "three"), "3");
  EXPECT_FALSE(z.goto_next());
  // Past the last entry, goto_next_rc returns -100, which ErrorTexts maps to "end of file list".
  EXPECT_EQ(z.goto_next_rc(), -100);

  std::string text = "x";
  // The second argument limits the comment's length: 0 gives an empty string, -1 the whole
  // comment, and 7 (further below) its first seven characters.
  EXPECT_EQ(z.get_global_comment(text, 0), 0);
  EXPECT_EQ(text, "");
  EXPECT_EQ(z.get_global_comment(text, -1), 0);
  EXPECT_EQ(text, "global comment");

  z.close();
  EXPECT_FALSE(z.goto_next());
  // After close, navigation reports -102 and goto_next returns false.
  EXPECT_EQ(z.goto_next_rc(), -102);
  EXPECT_EQ(z.goto_first_rc(), -102);
  EXPECT_FALSE(runtime::unzip::file((dir / "missing.zip").c_str()).is_opened());
}

TEST(Unzip, NamesThatLeaveTheTargetAreRefused) {
  scratch_dir dir;
  ::mkdir((dir / "target").c_str(), 0755);
  // Parent references, a path under the scratch directory, backslash separators, a drive prefix,
  // an embedded NUL and an empty name. Each one follows a valid entry.
  const std::vector<std::string> names = {"../escape.txt", "a/../../escape.txt", "..",
                                          dir / "escape.txt", "a\\..\\..\\escape.txt", "C:escape.txt",
                                          std::string("a\0b", 3), ""};
  for (const std::string& bad : names) {
    write_file(dir / "bad.zip", craft_zip({{"ok.txt", "fine"}, {bad, "evil"}}));
    EXPECT_THAT(unzip_failure(dir / "bad.zip", dir / "target"), HasSubstr("because of its name leads outside"))
        << bad;
    EXPECT_FALSE(exists(dir / "escape.txt")) << bad;
    // For names that start with "a", the directory a is not created before the name is refused.
    EXPECT_FALSE(exists(dir / "target/a")) << bad;
  }
  // Entries before the bad one stay.
  EXPECT_EQ(read_file(dir / "target/ok.txt"), "fine");
  // Only the archive, the target with ok.txt and tool.out stand in the scratch directory; nothing
  // escaped.
  EXPECT_EQ(listing(dir, dir.path()), " d\nbad.zip f\ntarget d\ntarget/ok.txt f\ntool.out f\n");
}

TEST(Unzip, DamagedEntriesAreErrors) {
  scratch_dir dir;
  const std::string plain = codec_test::sample_data(100000, 97);
  struct bad_case {
    entry e;
    const char* reason;
  };
  // A flipped low CRC bit on a deflated entry and a flipped high bit on a stored one both give
  // "CRC error". The cut stream expects an empty reason, which always matches, so only the common
  // message text is checked for it.
  const std::vector<bad_case> cases = {
      {{"crc.bin", plain, true, 0, 1}, "CRC error"},
      {{"stored-crc.bin", plain, false, 0, 0x80000000u}, "CRC error"},
      // The deflate stream stops halfway; the recorded sizes agree with the cut data.
      {{"cut.bin", plain, true, static_cast<long>(raw_deflate(plain).size() / 2)}, ""},
  };
  for (const bad_case& c : cases) {
    write_file(dir / "d.zip", craft_zip({c.e}));
    const std::string text = unzip_failure(dir / "d.zip", dir / "out");
    // The message names the full target path of the entry, formed from the out directory and the
    // entry name.
    EXPECT_THAT(text, HasSubstr("unable to extract file from archive to \"" + (dir / "out/") + c.e.name + "\" because of "))
        << c.e.name;
    EXPECT_THAT(text, HasSubstr(c.reason)) << c.e.name;

    runtime::unzip::file z((dir / "d.zip").c_str());
    z.goto_first();
    std::vector<char> content;
    // The class reports the same damage as a nonzero return code.
    EXPECT_NE(z.get_cur_file_rc(content, nullptr), 0) << c.e.name;
  }

  // A complete stream that gives less than the entry's recorded size.
  const std::string shorter = raw_deflate(plain.substr(0, 1000));
  entry e{"short.bin", plain.substr(0, 1000)};
  std::string crafted = craft_zip({e});
  // Same name and data, but the records claim the full size and CRC.
  const uint32_t full_crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(plain.data()),
                                                        static_cast<uInt>(plain.size())));
  // The CRC and both sizes start at byte 14 of the local header (after signature, version, flags,
  // method, time and date) and at byte 16 of the central record (after one more version field).
  // The 12 replaced bytes are CRC, compressed size and uncompressed size.
  for (size_t pos : {size_t{14}, crafted.find(std::string("PK\x01\x02", 4)) + 16}) {
    std::string crc_and_sizes;
    le(crc_and_sizes, full_crc, 4);
    // The compressed size stays true, so the stream itself is complete; only the uncompressed size
    // and the CRC claim 100000 bytes.
    le(crc_and_sizes, shorter.size(), 4);
    le(crc_and_sizes, plain.size(), 4);
    crafted.replace(pos, 12, crc_and_sizes);
  }
  write_file(dir / "short.zip", crafted);
  EXPECT_THAT(unzip_failure(dir / "short.zip", dir / "out"), HasSubstr("because of invalid zip file"));
}

TEST(Unzip, AHugeRecordedSizeIsNotAllocated) {
  scratch_dir dir;
  std::string crafted = craft_zip({{"huge.bin", "tiny"}});
  // Both records claim 4 GiB - 16 bytes for four bytes of data.
  for (size_t pos : {size_t{22}, crafted.find(std::string("PK\x01\x02", 4)) + 24}) crafted.replace(pos, 4, "\xF0\xFF\xFF\xFF");
  write_file(dir / "huge.zip", crafted);
  runtime::unzip::file z((dir / "huge.zip").c_str());
  z.goto_first();
  std::vector<char> content;
  EXPECT_NE(z.get_cur_file_rc(content, nullptr), 0);
  // The capacity stays under 64 MiB, so the reader did not reserve the recorded size up front.
  EXPECT_LT(content.capacity(), size_t{64} << 20);
  EXPECT_THAT(unzip_failure(dir / "huge.zip", dir / "out"), HasSubstr("because of"));
}

TEST(Unzip, ArchivesThatCannotBeRead) {
  scratch_dir dir;
  EXPECT_THAT(unzip_failure(dir / "missing.zip", dir / "out"),
              HasSubstr("unable to open ZIP file \"" + (dir / "missing.zip") + "\" (system error is \""));
  write_file(dir / "junk.zip", "this is no archive");
  // The message must name the real reason, "invalid zip file", not the text of an errno left over
  // from earlier.
  errno = ENOENT;  // an earlier error is not this open's reason
  EXPECT_EQ(unzip_failure(dir / "junk.zip", dir / "out"),
            "unable to open ZIP file \"" + (dir / "junk.zip") + "\" (system error is \"invalid zip file\")");
}

TEST(Unzip, ArchivesWithoutEntriesOpenAndHaveNoFirstEntry) {
  scratch_dir dir;
  // Written after some leading bytes, at the start of a new file (the end record alone), and
  // by zip_all of a source that does not exist.
  write_file(dir / "after.zip", "leading bytes");
  // create_after writes the archive after the existing leading bytes; create starts a new file.
  for (const auto& [name, mode] : {std::pair{"after.zip", runtime::zip::file::create_after},
                                   std::pair{"bare.zip", runtime::zip::file::create}}) {
    runtime::zip::file z((dir / name).c_str(), mode);
    ASSERT_TRUE(z.is_opened());
    EXPECT_EQ(z.close("nothing inside"), 0);
  }
  runtime::zip_all((dir / "missing").c_str(), (dir / "all.zip").c_str(), "nothing inside");
  // A 22-byte end record plus the 14-byte comment "nothing inside", and nothing else.
  ASSERT_EQ(read_file(dir / "bare.zip").size(), 22u + 14u);

  for (const char* name : {"after.zip", "bare.zip", "all.zip"}) {
    SCOPED_TRACE(name);
    // The script exits with 0 only when the archive lists no names and its comment matches.
    EXPECT_EQ(codec_test::run_tool({kst_testing::k_python, "-c",
                                    "import sys, zipfile\n"
                                    "z = zipfile.ZipFile(sys.argv[1])\n"
                                    "sys.exit(z.namelist() != [] or z.comment != b'nothing inside')",
                                    dir / name}),
              0)
        << "the reference reads it";
    EXPECT_EQ(runtime::unzip_comment((dir / name).c_str()), "nothing inside");
    // unzip_all fails at the first entry, while opening the archive and reading its comment both
    // work.
    EXPECT_EQ(unzip_failure(dir / name, dir / "out"),
              "unable to get first file header from archive because of end of file list");
    runtime::unzip::file z((dir / name).c_str());
    ASSERT_TRUE(z.is_opened());
    EXPECT_EQ(z.goto_next_rc(), -100);
    std::string comment;
    EXPECT_EQ(z.get_global_comment(comment, 7), 0);
    EXPECT_EQ(comment, "nothing");
  }
}

TEST(Unzip, ErrorTexts) {
  using runtime::unzip::file;
  // Codes that zlib and minizip share map to the same texts as zip::file::error below.
  EXPECT_EQ(file::error(-100), "end of file list");
  EXPECT_EQ(file::error(-105), "CRC error");
  EXPECT_EQ(file::error(-106), "large file in zip file");
  EXPECT_EQ(file::error(-3), "data stream error");
}

}  // namespace
