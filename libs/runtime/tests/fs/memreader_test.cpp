/*
 * Tests of the whole-file readers and writers. read_file appends a byte range of a file to a sink
 * derived from if_memreader_t. lstr2file and pieces2file write a temporary whose name holds
 * ".tmp-", and that temporary then takes the target's name. Range and open failures leave the sink
 * as it was. Failed writes leave the old file and no temporary. A replaced file keeps its
 * permission bits. Temporaries are synced to disk unless L2F_TRANSIENT is given, which a test
 * observes by swapping the sync seam.
 */
#include "runtime/fs/memreader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fs/fixture.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/seams.h"
#include "text/error_text.h"

namespace {

using runtime::lstr_t;
using runtime::read_whole_file;
using runtime::str_memreader_t;
namespace ex = exceptions_namespace;

// Each read starts with "ab" in the string, which shows that read_file appends after the existing
// bytes instead of replacing them.
class WholeFile : public kst_test::scratch {
 protected:
  // What read_file appends to a string that held "ab".
  std::string read(const std::string& path, std::uint32_t offset, std::uint32_t count) {
    std::string out = "ab";
    runtime::read_file(str_memreader_t(out), path.c_str(), offset, count);
    return out;
  }
};

// read_whole_file as the count reads to the end. A range may reach exactly the end, as offset 99
// with count 1 on 100 bytes. A zero count appends nothing.
TEST_F(WholeFile, ReadsRangesAndAppends) {
  const std::string content = noise(100);
  put(at("f"), content);
  put(at("empty"), "");
  EXPECT_EQ(read(at("f"), 0, read_whole_file), "ab" + content);
  EXPECT_EQ(read(at("f"), 0, 100), "ab" + content);
  EXPECT_EQ(read(at("f"), 99, 1), "ab" + content.substr(99));
  EXPECT_EQ(read(at("f"), 10, 0), "ab");
  EXPECT_EQ(read(at("empty"), 0, read_whole_file), "ab");
  // Backslashes separate too.
  EXPECT_EQ(read(dir_ + "\\f", 0, 3), "ab" + content.substr(0, 3));

  // file_t::read returns the range as a string, but a whole-file read is only accepted from offset
  // 0.
  const runtime::file_t entry{lstr_t(at("f"))};
  EXPECT_EQ(entry.read(5, 10), content.substr(5, 10));
  EXPECT_THROW(entry.read(90, read_whole_file), ex::invalid_io_range_exception::shell);  // only from 0
}

// A start at or past the end, as 100 on a 100-byte file, raises one text. A range ending past the
// end, as 10 + 91 = 101, raises another. read_whole_file from offset 10 counts as reading past the
// end.
TEST_F(WholeFile, RangeAndOpenFailuresLeaveTheBufferAlone) {
  put(at("f"), noise(100));
  const struct {
    std::uint32_t offset, count;
    const char* text;
  } ranges[] = {
      {100, 1, "read start point is out of file \"%s\""},
      {10, 91, "unable to read after end of file \"%s\""},
      {10, read_whole_file, "unable to read after end of file \"%s\""},
  };
  for (const auto& r : ranges) {
    std::string out = "ab";
    EXPECT_EQ(error_text<ex::invalid_io_range_exception>(
                  [&] { runtime::read_file(str_memreader_t(out), at("f").c_str(), r.offset, r.count); }),
              runtime::d_format(r.text, at("f").c_str()));
    EXPECT_EQ(out, "ab");
  }

  // A missing file gives noent_exception, whose text starts with the open message and the quoted
  // path.
  std::string out = "ab";
  const std::string missing =
      error_text<ex::noent_exception>([&] { runtime::read_file(str_memreader_t(out), at("none").c_str(), 0, 1); });
  EXPECT_EQ(missing.rfind("unable to open file \"" + at("none") + "\" because of ", 0), 0u) << missing;
  // A missing directory on the way is another error than a missing file.
  const std::string no_dir = error_text<ex::io_error_exception>(
      [&] { runtime::read_file(str_memreader_t(out), at("none/f").c_str(), 0, 1); });
  EXPECT_EQ(no_dir.rfind("unable to open file \"" + at("none/f") + "\" because of ", 0), 0u) << no_dir;
  // noent_exception is caught in its own handler ahead of io_error_exception, so raising it for a
  // missing directory fails the test.
  try {
    runtime::read_file(str_memreader_t(out), at("none/f").c_str(), 0, 1);
  } catch (const ex::noent_exception::shell&) {
    ADD_FAILURE() << "a missing directory is no missing file";
  } catch (const ex::io_error_exception::shell&) {
  }
  // A directory is no file to read.
  EXPECT_THROW(runtime::read_file(str_memreader_t(out), dir_.c_str(), 0, read_whole_file), ex::io_error_exception::shell);
  // After all these failures the sink still holds only "ab".
  EXPECT_EQ(out, "ab");
}

TEST_F(WholeFile, AFifoDoesNotBlockTheReader) {
  // The FIFO has no writer, so an open for reading that blocks would hang the test here.
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  EXPECT_EQ(read(at("fifo"), 0, read_whole_file), "ab");  // nothing to read, and no wait
}

// A sink that fails to grow: the reader reports it as memory that is missing.
struct starving_sink_t : runtime::if_memreader_t {
  char* extend(unsigned) const override { throw std::bad_alloc(); }
};

TEST_F(WholeFile, SinkFailuresBecomeIoErrors) {
  put(at("f"), "abc");
  EXPECT_EQ(error_text<ex::io_error_exception>([&] { runtime::read_file(starving_sink_t(), at("f").c_str(), 0, 3); }),
            "unable to open file \"" + at("f") + "\" because of no enough memory to store entire file");
  // The base if_memreader_t does not supply extend; calling it raises BUG_exception whose text
  // starts with "pure virtual".
  EXPECT_EQ(error_text<ex::BUG_exception>([&] { runtime::read_file(runtime::if_memreader_t(), at("f").c_str(), 0, 3); })
                .find("pure virtual"),
            0u);
}

// A write with no flags replaces the target: the hard link keeps the old bytes, and the target
// ends with one link and its 0640 bits.
TEST_F(WholeFile, WritesReplaceTheFileAndNeverItsLinks) {
  put(at("f"), "0123456789", 0640);
  ASSERT_EQ(link(at("f").c_str(), at("twin").c_str()), 0);
  runtime::lstr2file(lstr_t(at("f")), lstr_t("abc"), 0);
  EXPECT_EQ(get(at("f")), "abc");
  EXPECT_EQ(get(at("twin")), "0123456789");  // the other link keeps the old content
  EXPECT_EQ(links(at("f")), 1u);
  EXPECT_EQ(perms(at("f")), 0640u);  // a replaced file keeps its permission bits

  // twin still names the old file, so appending gives its old content followed by "abc".
  // L2F_APPEND also creates a missing file, and an empty string leaves an empty file.
  runtime::lstr2file(lstr_t(at("twin")), lstr_t("abc"), runtime::L2F_APPEND | runtime::L2F_FLUSH);
  EXPECT_EQ(get(at("twin")), "0123456789abc");
  runtime::lstr2file(lstr_t(at("new")), lstr_t("x"), runtime::L2F_APPEND);
  EXPECT_EQ(get(at("new")), "x");
  runtime::lstr2file(lstr_t(at("new")), lstr_t(""), 0);
  EXPECT_EQ(get(at("new")), "");

  // A symbolic link at the target is replaced, not written through.
  put(at("pointed"), "old");
  ASSERT_EQ(symlink(at("pointed").c_str(), at("link").c_str()), 0);
  runtime::lstr2file(lstr_t(at("link")), lstr_t("new"), 0);
  EXPECT_EQ(get(at("pointed")), "old");
  EXPECT_EQ(get(at("link")), "new");

  // Five names remain, f, twin, new, pointed and link, and none holds ".tmp-", so no temporary was
  // left behind.
  const auto names = listing(dir_);
  EXPECT_EQ(names.size(), 5u);
  for (const std::string& name : names) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// A whole file reaches the disk before it takes the target's name; a transient one, which only
// its own process reads, does not wait for the disk.
TEST_F(WholeFile, OnlyTransientFilesSkipTheDisk) {
  // static, so the lambda needs no capture and can convert to the function pointer set_sync takes.
  static std::vector<std::string> synced;
  synced.clear();
  const auto system_sync = runtime::fs::seams::set_sync([](int fd) {
    // The descriptor is resolved through /proc/self/fd to the file it names, so the test can see
    // which files were synced.
    synced.push_back(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename());
    return 0;
  });
  runtime::lstr2file(lstr_t(at("kept")), lstr_t("a"), 0);
  runtime::lstr2file(lstr_t(at("kept")), lstr_t("b"), runtime::L2F_APPEND);
  runtime::lstr2file(lstr_t(at("transient")), lstr_t("c"), runtime::L2F_TRANSIENT);
  runtime::fs::seams::set_sync(system_sync);
  // The plain write and the append each sync their temporary once, and the transient write syncs
  // none; afterwards only the two targets remain.
  ASSERT_EQ(synced.size(), 2u);
  for (const std::string& name : synced) EXPECT_EQ(name.rfind("kept.tmp-", 0), 0u) << name;
  EXPECT_EQ(get(at("kept")), "ab");
  EXPECT_EQ(get(at("transient")), "c");
  EXPECT_EQ(listing(dir_).size(), 2u);
}

// Pieces go in one after the other; a producer that fails leaves the old file and no other.
TEST_F(WholeFile, PiecesMakeTheFileInTheirOrder) {
  put(at("f"), "old", 0640);
  const std::string big = noise(100000);
  const std::vector<std::string> pieces = {"abc", big, "z"};
  std::size_t given = 0;
  // The producer returns the pieces in turn and then an empty lstr_t to end. The 100000-byte piece
  // between two short ones checks the order across a large write.
  runtime::pieces2file(lstr_t(at("f")), [&] { return given < pieces.size() ? lstr_t(pieces[given++]) : lstr_t(); }, 0);
  EXPECT_EQ(get(at("f")), "abc" + big + "z");
  EXPECT_EQ(perms(at("f")), 0640u);

  given = 0;
  // The producer throws on its third call, and the file keeps the content of the earlier
  // successful write.
  EXPECT_THROW(runtime::pieces2file(lstr_t(at("f")),
                                    [&] {
                                      if (given == 2) throw std::runtime_error("no more");
                                      return lstr_t(pieces[given++]);
                                    },
                                    0),
               std::runtime_error);
  EXPECT_EQ(get(at("f")), "abc" + big + "z");
  // A producer whose first piece is empty makes an empty file.
  runtime::pieces2file(lstr_t(at("empty")), [] { return lstr_t(); }, 0);
  EXPECT_EQ(get(at("empty")), "");
  const auto names = listing(dir_);
  EXPECT_EQ(names.size(), 2u);
  for (const std::string& name : names) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST_F(WholeFile, PrivateFilesAndMissingDirectories) {
  // With umask 022, a plain write gives 0644 and L2F_PRIVATE gives 0600, even when replacing. The
  // old umask is restored afterwards.
  const mode_t old_mask = umask(022);
  runtime::lstr2file(lstr_t(at("f")), lstr_t("x"), 0);
  EXPECT_EQ(perms(at("f")), 0644u);
  runtime::lstr2file(lstr_t(at("f")), lstr_t("secret"), runtime::L2F_PRIVATE);
  EXPECT_EQ(perms(at("f")), 0600u);
  umask(old_mask);

  // Without L2F_MAKE_PATH a missing directory fails the open and nothing is made. With it, "a\\b"
  // is made, the backslash acting as a separator.
  const std::string text =
      error_text<ex::io_error_exception>([&] { runtime::lstr2file(lstr_t(at("a/b/f")), lstr_t("x"), 0); });
  EXPECT_EQ(text.rfind("unable to open file \"" + at("a/b/f") + "\" because of ", 0), 0u) << text;
  EXPECT_FALSE(present(at("a")));
  runtime::lstr2file(lstr_t(at("a\\b/f")), lstr_t("x"), runtime::L2F_MAKE_PATH);
  EXPECT_EQ(get(at("a/b/f")), "x");

  // The directories cannot be made: the creator's error is the reason.
  put(at("blocker"), "");
  try {
    runtime::lstr2file(lstr_t(at("blocker/d/f")), lstr_t("x"), runtime::L2F_MAKE_PATH);
    ADD_FAILURE() << "no error";
  } catch (const ex::io_error_exception::shell& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("unable to open file \"" + at("blocker/d/f") + "\" because of unable to create directory <", 0),
              0u)
        << text;
    // The exception carries the directory creator's exception as its reason; a non-null pointer
    // shows that reason is attached.
    ASSERT_TRUE(e.get_sh().ptr->reason().ptr);
  }
}

// A read-only file makes the write fail and keeps its content. A read-only directory stops
// L2F_MAKE_PATH from making its child.
TEST_F(WholeFile, AFileThatCannotBeWrittenIsNotReplaced) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
  put(at("ro"), "keep", 0444);
  EXPECT_THROW(runtime::lstr2file(lstr_t(at("ro")), lstr_t("x"), 0), ex::io_error_exception::shell);
  EXPECT_EQ(get(at("ro")), "keep");
  ASSERT_EQ(mkdir(at("locked").c_str(), 0555), 0);
  EXPECT_THROW(runtime::lstr2file(lstr_t(at("locked/f")), lstr_t("x"), runtime::L2F_MAKE_PATH),
               ex::io_error_exception::shell);
}

// A full disk in the middle of a write leaves the old file whole: the write goes to a file
// that is limited to 1000 bytes in a child process.
TEST_F(WholeFile, AFailedWriteLeavesTheOldContent) {
  put(at("f"), "old content");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // In the child, SIGXFSZ is ignored so that writing past RLIMIT_FSIZE fails with an error instead
  // of killing the process. The exit code is 0 for the expected write error, 2 for another io
  // error and 1 when no error came. _exit skips the test framework's clean-up in the child.
  if (child == 0) {
    struct rlimit limit = {1000, 1000};
    signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      runtime::lstr2file(lstr_t(at("f")), lstr_t(noise(5000)), 0);
    } catch (const ex::io_error_exception::shell& e) {
      _exit(std::string(e.what()).rfind("unable to write into file", 0) == 0 ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(get(at("f")), "old content");
  // Only "f" remains, so the partly written temporary was removed.
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"f"});
}

}  // namespace
