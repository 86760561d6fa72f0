/*
 * Exercises the kar archive writer and reader from end to end. Each test writes source files into
 * a temporary directory, builds an archive with ar_t (create, then add_file, then close or the end
 * of ar's scope) and reads it back through list, enumerate or extract. Some images are built by
 * hand from record, header_payload and archive, and some written archives are patched byte by
 * byte, to show how readers treat damage. External tools (a Python reader, sha1sum, brotli, xz)
 * confirm that the stored form can be read without this code. Resource limits, tunable globals and
 * the trace switch are set around the calls under test and restored afterwards.
 */
#include "runtime/kstar/archive.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <map>
#include <sstream>

#include "kstar/kar_fixture.h"
#include "logging/capture.h"
#include "runtime/init/tunables.h"
#include "runtime/kstar/volume.h"
#include "runtime/text/dumps.h"
#include "runtime/text/format.h"

namespace {

using namespace kar_test;
using runtime::kstar::ar_t;
using runtime::kstar::compression_t;
using runtime::kstar::error_t;

// One file to add and how.
struct source_t {
  // Left empty in the tables; it is set to a path in the temporary directory once the content has
  // been written there.
  std::string path;
  std::string content;
  // Together with lzma and brotli, this chooses what add_file tries.
  // CompressionFollowsTheFlagsAndNeverGrowsAContent shows that when both compressors are allowed,
  // text picks brotli and non-text picks lzma.
  bool text;
  bool lzma;
  bool brotli;
};

// Adds s as a file entry: the fifth argument is true, and directories pass false. The size is
// taken from the content, so it matches the file written earlier. When code is given, it receives
// the compression that add_file chose.
void add(ar_t& ar, const source_t& s, compression_t* code = nullptr) {
  ar.add_file(s.path, s.content.size(), 9, s.text, true, false, s.lzma, s.brotli, code);
}

// Appends the file (raw, no compression tried) to an existing archive, as an append run does:
// open, find_eof, add_file, close. The compression code add_file reports.
compression_t append_raw(const std::string& archive, const std::string& file, std::uint64_t size) {
  // open(false) opens for writing, and find_eof must come before add_file.
  // AppendingKeepsTheArchiveValidAndReferencesEarlierContents shows that contents from earlier
  // sessions are still found as back references.
  ar_t ar(archive, false);
  EXPECT_TRUE(ar.open(false)) << archive;
  ar.find_eof();
  // Preset to brotli, which add_file cannot choose with both compressors off, so a brotli result
  // would mean code was never written; the real answer is stored or back reference.
  compression_t code = runtime::kstar::compression_brotli;
  ar.add_file(file, size, 9, false, true, false, false, false, &code);
  return code;
}

// Runs f and turns an error_t into "code message" (for example "7 <archive>: file hash mismatch"),
// or returns "no error". Any other exception passes through.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const error_t& e) {
    return std::to_string(e.code) + " " + e.message;
  }
  return "no error";
}

// The process's virtual memory in bytes (VmSize).
std::uint64_t address_space_in_use() {
  // VmSize is given in kB. For "VmSize:   204800 kB", substr(7) leaves "   204800 kB"; stoull
  // skips the blanks and stops at " kB"; and 204800 * 1024 = 209715200 bytes.
  std::istringstream status(kst_testing::read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::stoull(line.substr(7)) * 1024;
  // Without the line the result is 0, so the caller's address space limit becomes 256 MiB alone.
  ADD_FAILURE() << "no VmSize in /proc/self/status";
  return 0;
}

TEST(KarArchive, StandardToolsReadWhatTheWriterStored) {
  // A fresh seed is drawn each run; the trace prints it on failure, so the run can be repeated by
  // fixing the seed here.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  kst_testing::temp_dir_t dir;

  // Text and binary contents in every storage form, the 1 MiB record boundary, repeats and
  // directories, in random order.
  std::vector<source_t> sources = {
      {"", sample_text(200000 + gen() % 1000, gen()), true, true, true},
      {"", sample_text(5000 + gen() % 1000, gen()), false, true, true},
      {"", sample_text(3000 + gen() % 1000, gen()), false, false, true},
      {"", sample_text(70000 + gen() % 1000, gen()), true, true, false},
      {"", random_bytes(1048576, gen()), false, false, false},
      {"", random_bytes(1048577, gen()), false, false, false},
      {"", random_bytes(1 + gen() % 5000, gen()), true, true, true},
      {"", "x", true, true, true},
  };
  // Three more entries copy existing sources, contents included. The archive below is made with
  // de-duplication on (second constructor argument false), so these copies become back references
  // once they get their own paths.
  for (int i = 0; i < 3; ++i) sources.push_back(sources[gen() % sources.size()]);
  std::shuffle(sources.begin(), sources.end(), gen);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // Every source, copies included, gets its own name (f0, f1, ...), so each entry name maps to
    // exactly one source in by_name.
    sources[i].path = dir / ("f" + std::to_string(i));
    kst_testing::write_file(sources[i].path, sources[i].content);
  }
  // The pointers into sources stay valid because the vector is not resized after this point.
  std::map<std::string, const source_t*> by_name;
  {
    // The archive is not closed explicitly: leaving the block destroys ar, and the listing below
    // expects a complete archive.
    ar_t ar(dir / "mixed.kar", false);
    ASSERT_TRUE(ar.create());
    for (const auto& s : sources) {
      add(ar, s);
      by_name[s.path] = &s;
      // Directory entries land at random places. Their names are drawn from 100 values and may
      // repeat, so a directory can be listed more than once.
      if (gen() % 3 == 0)
        ar.add_file(dir / ("d" + std::to_string(gen() % 100)), 0, 9, false, false, false, true, true, nullptr);
    }
  }
  bool ok = false;
  // The archive's own reading of the entries, in stored order; the Python reader's lines are
  // matched against it one by one.
  const auto entries = list(dir / "mixed.kar", true, &ok);
  ASSERT_TRUE(ok);

  // The reader script is copied next to the archive and run with the archive and the directory.
  // Its output has one tab-separated line per entry: name, flags, size, position, compression
  // code, SHA-1 digest in hex, and data record lengths.
  kst_testing::write_file(dir / "reader.py", kst_testing::read_file(KST_TEST_SOURCE_DIR "/kstar/kar_reader.py"));
  const std::string listing =
      run_tool({"python3", dir / "reader.py", dir / "mixed.kar", dir.path()}, dir / "reader.out");
  std::istringstream lines(listing);
  std::string line;
  std::size_t i = 0;
  unsigned contents = 0;
  for (; std::getline(lines, line); ++i) {
    ASSERT_LT(i, entries.size()) << line;
    const entry_t& e = entries[i];
    std::istringstream fields(line);
    std::string name, flags, size, pos, code, digest, pieces;
    std::getline(fields, name, '\t');
    std::getline(fields, flags, '\t');
    std::getline(fields, size, '\t');
    std::getline(fields, pos, '\t');
    std::getline(fields, code, '\t');
    std::getline(fields, digest, '\t');
    std::getline(fields, pieces, '\t');
    EXPECT_EQ(name, e.name);
    EXPECT_EQ(std::stoul(flags), e.flags) << name;
    EXPECT_EQ(std::stoull(size), e.ulen) << name;
    EXPECT_EQ(digest, hex_dump_just_mem(e.hash.data(), e.hash.size(), false)) << name;
    // Directories and empty files have no data, so their position and compression code are not
    // compared.
    if (e.ulen == 0) continue;
    EXPECT_EQ(std::stoull(pos), e.pos) << name;
    EXPECT_EQ(std::stoul(code), e.cmode) << name;

    const source_t& s = *by_name.at(name);
    // sha1sum of the source file agrees with the listed digest, so the stored hash is the SHA-1 of
    // the uncompressed bytes.
    EXPECT_EQ(run_tool({"sha1sum", s.path}, dir / "sum.out").substr(0, 40), digest) << name;
    // Data is cut into records of at most 1048576 bytes: 1048576 bytes take one record, and
    // 1048577 take two, of 1048576 and 1.
    if (s.content.size() == 1048576) {
      EXPECT_EQ(pieces, "1048576");
    } else if (s.content.size() == 1048577) {
      EXPECT_EQ(pieces, "1048576,1");
    }
    // The reader leaves each content it met as N.stored in the directory, numbered over every
    // entry with a size. contents is counted before the back-reference skip so that the numbers
    // stay in step.
    const std::string stored = dir / (std::to_string(contents++) + ".stored");
    // A back reference has no content of its own to decode.
    if ((e.flags & runtime::kstar::flag_backref) != 0) continue;
    std::string decoded;
    // Each stored payload must decode with the standard tool for its code: a brotli stream, an
    // LZMA-alone stream for xz, and otherwise the raw bytes.
    if (e.cmode == runtime::kstar::compression_brotli)
      decoded = run_tool({"brotli", "-d", "-c", stored}, dir / "tool.out");
    else if (e.cmode == runtime::kstar::compression_lzma)
      decoded = run_tool({"xz", "--format=lzma", "-d", "-c", stored}, dir / "tool.out");
    else
      decoded = kst_testing::read_file(stored);
    EXPECT_TRUE(decoded == s.content) << name << " cmode " << e.cmode;
  }
  // Both readers saw the same number of entries.
  EXPECT_EQ(i, entries.size());
}

TEST(KarArchive, CompressionFollowsTheFlagsAndNeverGrowsAContent) {
  kst_testing::temp_dir_t dir;
  const std::string text = sample_text(20000, 1);
  const std::string noise = random_bytes(20000, 2);
  // Text compresses well and random bytes do not compress at all. The noise cases end up stored
  // whatever the flags, because add_file keeps the stored form when compressing would grow the
  // content.
  struct {
    const std::string& content;
    bool text, lzma, brotli;
    compression_t expected;
  } const cases[] = {
      {text, true, true, true, runtime::kstar::compression_brotli},
      {text, false, true, true, runtime::kstar::compression_lzma},
      {text, true, true, false, runtime::kstar::compression_lzma},
      {text, false, false, true, runtime::kstar::compression_brotli},
      {text, true, false, false, runtime::kstar::compression_stored},
      {noise, true, true, true, runtime::kstar::compression_stored},
      {noise, false, true, true, runtime::kstar::compression_stored},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string path = dir / ("f" + std::to_string(n));
    kst_testing::write_file(path, c.content);
    // A second argument of true turns de-duplication off. Each case gets a fresh archive, so
    // total_compression starts at 0.
    ar_t ar(dir / ("c" + std::to_string(n++)), true);
    ASSERT_TRUE(ar.create());
    EXPECT_EQ(ar.total_compression(), 0u);
    // Preset to backref, which no case expects, so the check proves that add_file wrote code.
    compression_t code = runtime::kstar::compression_backref;
    const unsigned percent = ar.add_file(path, c.content.size(), 9, c.text, true, false, c.lzma, c.brotli, &code);
    EXPECT_EQ(code, c.expected);
    // add_file returns 100 for a stored content and, for this text, under 50 when compressed; with
    // one file in the archive, the total equals that value.
    if (c.expected == runtime::kstar::compression_stored) {
      EXPECT_EQ(percent, 100u);
    } else {
      EXPECT_LT(percent, 50u);
    }
    EXPECT_EQ(ar.total_compression(), percent);
    ar.close();

    // ar.name() gives the archive path, so the archive can be read back with a separate reader.
    const auto entries = list(ar.name(), true);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].cmode, unsigned{c.expected});
    EXPECT_EQ(entries[0].flags, runtime::kstar::flag_file);
    std::string back(c.content.size(), '\0');
    ar_t reader(ar.name(), false);
    ASSERT_TRUE(reader.open(true));
    // extract takes the target buffer, the uncompressed size and the content's position from the
    // listing.
    reader.extract(reinterpret_cast<unsigned char*>(back.data()), back.size(), entries[0].pos);
    EXPECT_TRUE(back == c.content);
  }
}

TEST(KarArchive, RepeatedContentIsStoredOnceUnlessDeDuplicationIsOff) {
  kst_testing::temp_dir_t dir;
  const std::string content = sample_text(50000, 3);
  kst_testing::write_file(dir / "one", content);
  kst_testing::write_file(dir / "two", content);
  std::uint64_t sizes[2];
  // With no_dedup false the test writes once.kar with de-duplication on; with true it writes
  // twice.kar with it off. sizes is indexed by the same bool.
  for (bool no_dedup : {false, true}) {
    SCOPED_TRACE(no_dedup);
    const std::string path = dir / (no_dedup ? "twice.kar" : "once.kar");
    {
      ar_t ar(path, no_dedup);
      ASSERT_TRUE(ar.create());
      ar.add_file(dir / "one", content.size(), 9, true, true, false, true, true, nullptr);
      const unsigned first = ar.total_compression();
      compression_t code = runtime::kstar::compression_stored;
      const unsigned percent = ar.add_file(dir / "two", content.size(), 9, true, true, false, true, true, &code);
      // The second file has the same bytes as the first. With de-duplication the second entry is a
      // back reference and costs 0 percent; without it, the content is compressed again with
      // brotli, since text is set and both compressors are allowed.
      EXPECT_EQ(code, no_dedup ? runtime::kstar::compression_brotli : runtime::kstar::compression_backref);
      EXPECT_EQ(percent == 0, !no_dedup);
      // The running total stays at first either way: a back reference is left out of the total,
      // and a second compressed copy has the same ratio as the first.
      EXPECT_EQ(ar.total_compression(), first);
    }
    sizes[no_dedup] = kst_testing::read_file(path).size();

    const auto entries = list(path, true);
    ASSERT_EQ(entries.size(), 2u);
    // The back reference points at the first entry's content, so both entries list the same
    // position.
    EXPECT_EQ(entries[0].pos == entries[1].pos, !no_dedup);
    EXPECT_EQ(entries[1].flags,
              no_dedup ? runtime::kstar::flag_file : runtime::kstar::flag_file | runtime::kstar::flag_backref);
    // A back reference reports the byte count of its number.
    if (!no_dedup) {
      EXPECT_EQ(entries[1].packed, num(entries[0].pos).size());
    }
    ar_t reader(path, false);
    ASSERT_TRUE(reader.open(true));
    // Both entries extract to the full content; the back reference does so through the shared
    // position.
    for (const auto& e : entries) {
      std::string back(content.size(), '\0');
      reader.extract(reinterpret_cast<unsigned char*>(back.data()), back.size(), e.pos);
      EXPECT_TRUE(back == content);
    }
  }
  // The de-duplicated archive is the smaller of the two.
  EXPECT_LT(sizes[0], sizes[1]);
}

TEST(KarArchive, AppendingKeepsTheArchiveValidAndReferencesEarlierContents) {
  kst_testing::temp_dir_t dir;
  const std::string shared = sample_text(30000, 4);
  kst_testing::write_file(dir / "old", shared);
  kst_testing::write_file(dir / "same", shared);
  kst_testing::write_file(dir / "new", "fresh content");
  {
    ar_t ar(dir / "grow.kar", false);
    ASSERT_TRUE(ar.create());
    // First session: one content, finished when ar leaves the block.
    ar.add_file(dir / "old", shared.size(), 9, false, true, false, true, true, nullptr);
  }
  {
    ar_t ar(dir / "grow.kar", false);
    // Second session appends: open for writing, then find_eof before any add_file.
    ASSERT_TRUE(ar.open(false));
    ar.find_eof();
    compression_t code = runtime::kstar::compression_stored;
    // The content written in the first session is found again, so the copy costs 0 percent and
    // becomes a back reference.
    EXPECT_EQ(ar.add_file(dir / "same", shared.size(), 9, false, true, false, true, true, &code), 0u);
    EXPECT_EQ(code, runtime::kstar::compression_backref);
    ar.add_file(dir / "new", 13, 9, false, true, false, false, false, nullptr);
  }
  bool ok = false;
  const auto entries = list(dir / "grow.kar", true, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].pos, entries[0].pos);
  EXPECT_NE(entries[1].flags & runtime::kstar::flag_backref, 0u);
  // No entry, old or new, fails its digest after the append.
  for (const auto& e : entries) EXPECT_EQ(e.flags & runtime::kstar::flag_hash_error, 0u) << e.name;

  // Opened and positioned only: closed unchanged.
  const std::string before = kst_testing::read_file(dir / "grow.kar");
  {
    ar_t ar(dir / "grow.kar", false);
    ASSERT_TRUE(ar.open(false));
    ar.find_eof();
  }
  EXPECT_EQ(kst_testing::read_file(dir / "grow.kar"), before);
}

// Equal digests are not trusted: a first copy whose bytes differ is not referenced.
TEST(KarArchive, ContentThatDiffersFromTheFirstCopyIsStoredAgain) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "a", "hello world");
  {
    ar_t ar(dir / "x.kar", false);
    ASSERT_TRUE(ar.create());
    ar.add_file(dir / "a", 11, 9, false, true, false, false, false, nullptr);
  }
  // The content was stored raw (both compressors off), so its text lies in the image and one byte
  // can be changed in place.
  std::string image = kst_testing::read_file(dir / "x.kar");
  image[image.find("hello world")] = 'j';
  kst_testing::write_file(dir / "x.kar", image);
  // The file's digest equals the one stored for the first entry, but the stored bytes no longer
  // match it, so the content is written again instead of being referenced.
  EXPECT_EQ(append_raw(dir / "x.kar", dir / "a", 11), runtime::kstar::compression_stored);
  const auto entries = list(dir / "x.kar", true);
  ASSERT_EQ(entries.size(), 2u);
  // Listing with checks flags the damaged first entry; the new entry is clean and has its own
  // position.
  EXPECT_NE(entries[0].flags & runtime::kstar::flag_hash_error, 0u);
  EXPECT_EQ(entries[1].flags, runtime::kstar::flag_file);
  EXPECT_NE(entries[1].pos, entries[0].pos);
}

TEST(KarArchive, DirectoriesAndEmptyFilesAreHeadersAlone) {
  kst_testing::temp_dir_t dir;
  {
    ar_t ar(dir / "plain.kar", false);
    ASSERT_TRUE(ar.create());
    // Preset to backref, so the check shows that add_file reports stored for a directory.
    compression_t code = runtime::kstar::compression_backref;
    EXPECT_EQ(ar.add_file("Some/Dir", 0, 9, false, false, true, true, true, &code), 0u);
    EXPECT_EQ(code, runtime::kstar::compression_stored);
    // An empty file is not read: the path need not exist.
    EXPECT_EQ(ar.add_file(dir / "missing", 0, 9, false, true, false, true, true, &code), 0u);
  }
  // The whole image is just two header records, with the directory name held as lowercase
  // "some/dir" and no compression, data or hash records; archive() is given the same header
  // payloads again.
  EXPECT_EQ(kst_testing::read_file(dir / "plain.kar"),
            archive(record(1, header_payload(0, 0, "some/dir")) + record(1, header_payload(1, 0, dir / "missing")),
                    header_payload(0, 0, "some/dir") + header_payload(1, 0, dir / "missing")));
  const auto entries = list(dir / "plain.kar", true);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.packed, 0u);
    EXPECT_EQ(e.ulen, 0u);
    EXPECT_EQ(e.hash, std::string(20, '\0'));
    EXPECT_EQ(e.pos, 0u);
    EXPECT_EQ(e.cmode, 2u);
  }
  EXPECT_EQ(entries[0].flags, 0u);
  EXPECT_EQ(entries[1].flags, runtime::kstar::flag_file);
}

TEST(KarArchive, EntriesThatReadersWouldRefuseAreNotWritten) {
  kst_testing::temp_dir_t dir;
  ar_t ar(dir / "names.kar", false);
  ASSERT_TRUE(ar.create());
  // Both refusals use code 2 and this text, after the archive path.
  const std::string refused = "2 " + dir / "names.kar: write error: invalid entry name";
  EXPECT_EQ(error_text([&] { ar.add_file("", 0, 9, false, false, false, false, false, nullptr); }), refused);
  // A 70000-byte name is larger than the 64 KiB header that DamagedRecordsAreRefused shows readers
  // refuse.
  EXPECT_EQ(error_text([&] { ar.add_file(std::string(70000, 'n'), 0, 9, false, false, false, false, false, nullptr); }),
            refused);
  ar.close();
  // After the refused adds, the closed archive equals an empty one: nothing of either entry was
  // written.
  EXPECT_EQ(kst_testing::read_file(dir / "names.kar"), archive(""));
}

TEST(KarArchive, UnreadableSourceLeavesTheArchiveAsItWas) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "good", "good content");
  {
    ar_t ar(dir / "safe.kar", false);
    ASSERT_TRUE(ar.create());
    ar.add_file(dir / "good", 12, 9, false, true, false, false, false, nullptr);
    // A missing source fails with code 7 when it is opened for reading. Only the prefix is
    // compared, because the reason text that follows comes from the system.
    const std::string failure =
        error_text([&] { ar.add_file(dir / "gone", 100, 9, false, true, false, true, true, nullptr); });
    EXPECT_EQ(failure.rfind("7 unable to open file \"" + dir / "gone" + "\" for read because of ", 0), 0u) << failure;
    // The same good content again becomes a back reference (equal positions below), so the failed
    // add left the archive and its known contents as they were.
    ar.add_file(dir / "good", 12, 9, false, true, false, false, false, nullptr);
  }
  bool ok = false;
  const auto entries = list(dir / "safe.kar", true, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].pos, entries[0].pos);
}

// A write that fails halfway (the file size limit here) cuts the archive back to the entry;
// the entries before it and the end record survive.
TEST(KarArchive, FailedWriteCutsTheArchiveBackToTheEntry) {
  kst_testing::temp_dir_t dir;
  const std::string big = random_bytes(300000, 5);
  kst_testing::write_file(dir / "small", "small content");
  kst_testing::write_file(dir / "big", big);
  std::string failure;
  {
    ar_t ar(dir / "limit.kar", false);
    ASSERT_TRUE(ar.create());
    ar.add_file(dir / "small", 13, 9, false, true, false, false, false, nullptr);

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Once a write passes RLIMIT_FSIZE, SIGXFSZ would end the process. Ignoring the signal makes
    // the write fail instead, and add_file reports that as error code 2.
    auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old;
    // 100000 bytes: the small entry fits, but the 300000 random bytes, stored raw, cannot.
    limited.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    failure = error_text([&] { ar.add_file(dir / "big", big.size(), 9, false, true, false, false, false, nullptr); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the handler both come back before ar is destroyed at the end of the block, so
    // closing can still write the end record.
    std::signal(SIGXFSZ, old_handler);
  }
  EXPECT_EQ(failure.rfind("2 " + dir / "limit.kar: write error: ", 0), 0u) << failure;
  bool ok = false;
  const auto entries = list(dir / "limit.kar", true, &ok);
  EXPECT_TRUE(ok);
  // Only the small entry remains, and the archive reads back whole.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, dir / "small");
}

// A file of 4 GiB or more is refused by its size; its bytes are never read (reading them here
// would take more memory than the process may have).
TEST(KarArchive, FileOf4GiBIsRefusedBeforeItIsRead) {
  kst_testing::temp_dir_t dir;
  const std::string huge = dir / "huge";
  kst_testing::write_file(huge, "");
  // truncate makes a 4 GiB file without writing its bytes.
  ASSERT_EQ(::truncate(huge.c_str(), 1ll << 32), 0);
  std::string failure;
  {
    ar_t ar(dir / "huge.kar", false);
    ASSERT_TRUE(ar.create());
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    rlimit limited = old;
    // Current use plus 256u << 20 = 268435456 bytes. That is far too little to hold 4 GiB, so
    // reading the file would fail with an error other than the expected size refusal.
    limited.rlim_cur = address_space_in_use() + (256u << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
    failure = error_text([&] { ar.add_file(huge, 1ull << 32, 9, false, true, false, false, false, nullptr); });
    ::setrlimit(RLIMIT_AS, &old);
  }
  // The refusal names the file and comes from its size alone; nothing is written, so the listing
  // is empty yet ok.
  EXPECT_EQ(failure, "2 " + dir / "huge.kar: write error: " + huge + " is too large");
  bool ok = false;
  EXPECT_TRUE(list(dir / "huge.kar", true, &ok).empty());
  EXPECT_TRUE(ok);
}

// With the switch on, the reader and the writer trace at INFO of the root subsystem.
TEST(KarArchive, TracesFollowTheSwitch) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "a", "abc");
  // Captures INFO log lines for the rest of the test. DEBUG is the switch that both the writer and
  // the reader follow.
  kst_test::captured_lines log("INFO");
  runtime::kstar::fs::DEBUG = true;
  {
    ar_t ar(dir / "t.kar", false);
    ASSERT_TRUE(ar.create());
    ar.add_file(dir / "a", 3, 9, false, true, false, false, false, nullptr);
  }
  list(dir / "t.kar", true);
  runtime::kstar::fs::DEBUG = false;
  const auto lines = log.lines();
  const std::string name = dir / "a";
  // The first header starts at byte 20, right after the frame header. Here its payload is 2 + name
  // length bytes: the file flag and size 3 take one byte each, ahead of the name.
  const std::string header = " inf kar: write header: file=1 size=3 '" + name + "' at 20 (" +
                             std::to_string(2 + name.size()) + " bytes)";
  for (const std::string expected : {" inf kar: creating", header.c_str(), " inf kar: write record type 5 (compression)",
                                     " inf kar: read_number <03> -> 3", " inf kar: file hash: stored data"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
  // With DEBUG off again, a second listing adds no line.
  const std::size_t traced = lines.size();
  list(dir / "t.kar", true);
  EXPECT_EQ(log.lines().size(), traced);
}

TEST(KarReader, FrameIsCheckedAtOpen) {
  kst_testing::temp_dir_t dir;
  const std::string good = archive("");
  // A frame that is too short or cut makes open return false without an error. A frame of the
  // wrong shape throws code 1, and most such cases add a number naming the check that failed.
  struct {
    const char* what;
    std::string image;
    const char* expected;  // null: open returns false
  } const cases[] = {
      {"shorter than the header", good.substr(0, 19), nullptr},
      {"other header", "KAR2" + good.substr(4), "1 %s: invalid structure"},
      {"no end record", frame_header() + std::string(30, 'x'), "1 %s: invalid structure, error 1"},
      {"end record of another type", frame_header() + bytes({0x14, 0x01}) + std::string(40, 'x'),
       "1 %s: invalid structure, error 2"},
      {"no trailer", good.substr(0, 61) + "x", "1 %s: invalid structure, error 3"},
      {"header only, then cut", good.substr(0, 41), nullptr},
  };
  for (const auto& c : cases) {
    kst_testing::write_file(dir / "f.kar", c.image);
    ar_t ar(dir / "f.kar", false);
    bool opened = true;
    // opened starts true so that a false from open is seen. When open throws, opened stays true
    // and only the text is compared.
    const std::string failure = error_text([&] { opened = ar.open(true); });
    if (c.expected == nullptr) {
      EXPECT_FALSE(opened) << c.what;
      EXPECT_EQ(failure, "no error") << c.what;
    } else {
      EXPECT_EQ(failure, runtime::d_format(c.expected, (dir / "f.kar").c_str())) << c.what;
    }
  }
  // A missing archive is also reported by false, not by an exception.
  ar_t missing(dir / "missing.kar", false);
  EXPECT_FALSE(missing.open(true));

  kst_testing::write_file(dir / "f.kar", good);
  // Opened as "f": only f.kar exists, so the .kar name is found from the bare one.
  ar_t ar(dir / "f", false);
  ASSERT_TRUE(ar.open(true));
  bool called = false;
  // An empty archive enumerates successfully without calling back.
  EXPECT_TRUE(ar.enumerate([&](auto&&...) { called = true; }, true, {}));
  EXPECT_FALSE(called);
}

// Damaged archives are refused with error_t code 7 before anything large is allocated.
TEST(KarReader, DamagedRecordsAreRefused) {
  kst_testing::temp_dir_t dir;
  // A file header claiming size bytes, followed by whatever the case appends.
  const auto file = [](std::uint64_t size) { return record(1, header_payload(1, size, "x")); };
  // A well-formed raw content for a 3-byte file: compression 0, then the data, then its SHA-1.
  const std::string abc = record(5, bytes({0})) + record(2, "abc") + record(3, sha1("abc"));
  // The expected message reads these bytes as an uncompressed size of 2147483648, against the
  // header's 20.
  std::string lzma_props = bytes({0x5D, 0, 0, 0, 1}) + bytes({0, 0, 0, 0x80, 0, 0, 0, 0}) + "zz";
  // check turns content checking on for the cases that need it to reach their fault.
  struct {
    const char* what;
    std::string body;
    bool check;
    const char* expected;
  } const cases[] = {
      {"size of 2^32", file(1ull << 32) + abc, false, "read data: file too large"},
      {"header without a name", record(1, num(1) + num(3)), false, "unexpected record 'header' (type=1)"},
      {"header cut inside a number", record(1, bytes({0x01, 0x81})), false, "unexpected record 'header' (type=1)"},
      {"header over 64 KiB", record(1, header_payload(0, 0, std::string(65536, 'n'))), false,
       "unexpected record 'header' (type=1)"},
      {"number of 11 bytes", std::string(10, '\x80') + bytes({0x01, 0x01}), false, "read error: too long number"},
      {"number beyond 64 bits", bytes({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x01}), false,
       "read error: too long number"},
      {"record of length 0", bytes({0x00, 0x01}), false, "unexpected record 'header' (type=1)"},
      {"unknown type", record(9, "x"), false, "unexpected record 'unknown' (type=9)"},
      {"data between entries", record(2, "abc"), false, "unexpected record 'data' (type=2)"},
      {"hash before any header", record(3, sha1("")), false, "unexpected record 'hash' (type=3)"},
      {"data record over 1 MiB", file(2000000) + num(1048577) + "\x02", false, "unexpected record 'data' (type=2)"},
      {"hash of 21 bytes", file(3) + record(2, "abc") + record(3, std::string(21, 'h')), false,
       "unexpected record 'hash' (type=3)"},
      {"compression record of 11 bytes", file(3) + record(5, std::string(11, '\x80')), false,
       "unexpected record 'compression' (type=5)"},
      {"compression number shorter than its record", file(3) + record(5, bytes({0, 0})), false,
       "unexpected record 'compression' (type=5)"},
      {"back reference longer than its number", file(3) + record(4, bytes({0x14, 0x00})) + abc, false,
       "unexpected record 'backref' (type=4)"},
      {"more data than the size", file(3) + record(2, "abcd") + record(3, sha1("abcd")), false,
       "read data: file too large"},
      {"unknown compression", file(3) + record(5, num(7)) + record(2, "abc") + record(3, sha1("abc")), true,
       "unknown compression 7"},
      {"LZMA header of another length", file(20) + record(5, num(3)) + record(2, lzma_props) + record(3, sha1("")),
       true, "LZMA error: size missmatch: 2147483648 extracted but 20 expected"},
      {"end inside a number", file(100) + num(41) + "\x02", false, "read error: premature end-of-file"},
      {"end inside a payload", file(100) + num(60) + "\x02", true, "read error: "},
  };
  // Each body is framed as a valid archive, so open succeeds and only enumerate meets the damage;
  // every failure is code 7, after the archive path.
  for (const auto& c : cases) {
    kst_testing::write_file(dir / "bad.kar", archive(c.body));
    ar_t ar(dir / "bad.kar", false);
    ASSERT_TRUE(ar.open(true)) << c.what;
    const std::string failure = error_text([&] { ar.enumerate([](auto&&...) {}, c.check, {}); });
    // A prefix match: some messages carry more text after the part given.
    EXPECT_EQ(failure.rfind("7 " + dir / "bad.kar: " + c.expected, 0), 0u) << c.what << ": " << failure;
  }
}

TEST(KarReader, ChangedBytesFailTheirDigests) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "a", "hello world");
  {
    ar_t ar(dir / "x.kar", false);
    ASSERT_TRUE(ar.create());
    ar.add_file(dir / "a", 11, 9, false, true, false, false, false, nullptr);
  }
  const std::string image = kst_testing::read_file(dir / "x.kar");

  // Changes the last character of the name inside the image. The listing notices this only with
  // checking on.
  std::string renamed = image;
  renamed[image.find(dir / "a") + (dir / "a").size() - 1] = 'b';
  kst_testing::write_file(dir / "x.kar", renamed);
  bool ok = true;
  list(dir / "x.kar", true, &ok);
  EXPECT_FALSE(ok);
  list(dir / "x.kar", false, &ok);
  EXPECT_TRUE(ok);

  // A changed content byte does not fail the listing. Instead the entry is flagged, and extracting
  // it throws.
  std::string changed = image;
  changed[image.find("hello world")] = 'j';
  kst_testing::write_file(dir / "x.kar", changed);
  const auto entries = list(dir / "x.kar", true, &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].flags, runtime::kstar::flag_file | runtime::kstar::flag_hash_error);
  ar_t ar(dir / "x.kar", false);
  ASSERT_TRUE(ar.open(true));
  unsigned char buf[11];
  EXPECT_EQ(error_text([&] { ar.extract(buf, 11, entries[0].pos); }), "7 " + dir / "x.kar: file hash mismatch");
}

// Bits that only readers set are never taken from the file. Here the third entry's stored
// flag word claims a back reference (3) after a real one: a reader that believed it went back
// to where the real one returned to, and read the third entry again, endlessly.
TEST(KarReader, StoredReaderBitsAreIgnored) {
  kst_testing::temp_dir_t dir;
  // record(4, num(25)) makes b refer back to position 25. The 140-byte image size pins the layout
  // that this number depends on.
  const std::string a = header_payload(1, 3, "a"), b = header_payload(1, 3, "b"), c = header_payload(3, 3, "c");
  const std::string raw = record(5, bytes({0}));
  const std::string image =
      archive(record(1, a) + raw + record(2, "abc") + record(3, sha1("abc")) + record(1, b) + record(4, num(25)) +
                  record(1, c) + raw + record(2, "xyz") + record(3, sha1("xyz")),
              a + b + c);
  ASSERT_EQ(image.size(), 140u);
  kst_testing::write_file(dir / "flags.kar", image);

  for (const bool check : {false, true}) {
    ar_t ar(dir / "flags.kar", false);
    ASSERT_TRUE(ar.open(true));
    std::vector<std::pair<std::string, std::uint32_t>> seen;
    bool ok = false;
    const std::string failure = error_text([&] {
      ok = ar.enumerate(
          [&seen](const std::string& name, runtime::kstar::flag_t flags, auto&&...) {
            // A fourth callback means an entry was read again; throwing ends what would otherwise
            // loop.
            if (seen.size() == 3) throw error_t{"an entry was read twice", 0};
            seen.emplace_back(name, flags);
          },
          check, {});
    });
    ASSERT_EQ(failure, "no error") << check;
    EXPECT_TRUE(ok);
    // c is reported as a plain file: the back-reference bit in its stored flag word is dropped.
    const std::vector<std::pair<std::string, std::uint32_t>> expected = {
        {"a", runtime::kstar::flag_file},
        {"b", runtime::kstar::flag_file | runtime::kstar::flag_backref},
        {"c", runtime::kstar::flag_file}};
    EXPECT_EQ(seen, expected) << check;
  }

  // Appending reads every entry first; opening a volume with verification reads them all too.
  kst_testing::write_file(dir / "d", "xyz");
  // Appending "xyz" finds c's content and references it, so c's data was taken as a real content.
  EXPECT_EQ(append_raw(dir / "flags.kar", dir / "d", 3), runtime::kstar::compression_backref);
  bool ok = false;
  EXPECT_EQ(list(dir / "flags.kar", true, &ok).size(), 4u);
  EXPECT_TRUE(ok);
  // An empty error string means the volume opened with verification.
  EXPECT_EQ(runtime::kstar::fs::volume((dir / "flags.kar").c_str(), true).error, "");
}

TEST(KarReader, ExtractChecksTheSizeAskedFor) {
  kst_testing::temp_dir_t dir;
  const std::string text = sample_text(10000, 6);
  kst_testing::write_file(dir / "t", text);
  kst_testing::write_file(dir / "r", "raw bytes");
  {
    // De-duplication is off, so the two entries from t keep separate contents: one LZMA and one
    // brotli.
    ar_t ar(dir / "s.kar", true);
    ASSERT_TRUE(ar.create());
    ar.add_file(dir / "r", 9, 9, false, true, false, false, false, nullptr);
    ar.add_file(dir / "t", text.size(), 9, false, true, false, true, false, nullptr);
    ar.add_file(dir / "t", text.size(), 9, true, true, false, false, true, nullptr);
  }
  const auto entries = list(dir / "s.kar", false);
  ASSERT_EQ(entries.size(), 3u);
  ar_t ar(dir / "s.kar", false);
  ASSERT_TRUE(ar.open(true));
  // The buffer is one byte longer than the text, so asking for text.size() + 1 still fits.
  std::string buf(text.size() + 1, '\0');
  auto* out = reinterpret_cast<unsigned char*>(buf.data());
  ar.extract(out, 0, 1);  // reads nothing, not even the position
  const std::string prefix = "7 " + dir / "s.kar: ";
  // For the raw 9-byte content, asking for 10 bytes or for 8 bytes fails either way.
  EXPECT_EQ(error_text([&] { ar.extract(out, 10, entries[0].pos); }), prefix + "extracted too little data");
  EXPECT_EQ(error_text([&] { ar.extract(out, 8, entries[0].pos); }), prefix + "extracted too much data");
  // LZMA reports the size mismatch itself; for brotli, the extra byte shows up as a digest
  // mismatch.
  EXPECT_EQ(error_text([&] { ar.extract(out, text.size() + 1, entries[1].pos); }),
            prefix + "LZMA error: size missmatch: 10000 extracted but 10001 expected");
  EXPECT_EQ(error_text([&] { ar.extract(out, text.size() + 1, entries[2].pos); }), prefix + "file hash mismatch");

  // Contents are decoded in memory up to the ceiling only.
  const std::uint64_t ceiling = runtime::kstar::fs::max_data_size;
  // Contents larger than max_data_size are refused before decoding. 9999 is one byte below the
  // text's 10000, and the old ceiling is put back right after.
  runtime::kstar::fs::max_data_size = 9999;
  EXPECT_EQ(error_text([&] { ar.extract(out, text.size(), entries[2].pos); }), prefix + "read data: file too large");
  runtime::kstar::fs::max_data_size = ceiling;
  // With the ceiling restored, the same call succeeds and returns the text.
  ar.extract(out, text.size(), entries[2].pos);
  EXPECT_EQ(buf.substr(0, text.size()), text);
}

}  // namespace
