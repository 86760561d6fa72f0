/*
 * Exercises file_io_t, a handle bound to a file name that opens the file for plain or gzip
 * reading, or creates it for plain or gzip writing, along with its static save and restore
 * helpers. Each test works in the scratch fixture's directory and checks results by reading files
 * back or by running the system gzip tool on them. Expected failures are checked by exception kind
 * and message text. For most kinds only the fixed prefix is compared, because the reason after
 * "because of" comes from the system. File size limits are set only inside forked children, so the
 * test process itself can keep writing.
 */
#include "runtime/fs/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>

#include "fs/fixture.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/memreader.h"
#include "text/error_text.h"

namespace {

using runtime::file_io_t;
using runtime::lstr_t;
namespace ex = exceptions_namespace;

class FileIo : public kst_test::scratch {
 protected:
  // Unpacks with the system gzip into a sibling file ending in ".tool" and returns that file's
  // content. On tool failure it returns a marker text, so any comparison with real content fails.
  std::string gunzip(const std::string& path) {
    const std::string out = path + ".tool";
    if (std::system(("gzip -dc < '" + path + "' > '" + out + "'").c_str()) != 0) return "(gzip failed)";
    return get(out);
  }
  // `out` is taken by value so callers can pass a prefix. restore appends after it, as
  // SaveAndRestore shows with "x" + content.
  static std::string restore(const std::string& path, bool compressed, std::string out = {}) {
    file_io_t::restore(path.c_str(), out, compressed);
    return out;
  }
  // Runs `body` in a child process whose files may grow to `limit` bytes; the child's exit
  // code, or -1 when it died.
  static int in_child(rlim_t limit, const std::function<int()>& body) {
    // The body runs only in the child. The parent returns after waiting, so a crashing body cannot
    // take the test process down with it.
    const pid_t child = fork();
    if (child == 0) {
      // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
      // child. The file_io_t error paths are then reached.
      signal(SIGXFSZ, SIG_IGN);
      // Soft and hard limits are equal, so the child cannot raise its own limit back.
      const struct rlimit r = {limit, limit};
      setrlimit(RLIMIT_FSIZE, &r);
      // `_exit` skips atexit handlers and static destructors, so the child does not run the test
      // framework's shutdown a second time.
      _exit(body());
    }
    int status = 0;
    // A fork failure, a wait failure or a death by signal all give -1. The tests expect 0, so any
    // of these fails the check.
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  }
};

TEST_F(FileIo, PlainReadAndWrite) {
  const std::string content = noise(10000);
  {
    file_io_t out{lstr_t(at("f"))};
    EXPECT_FALSE(out.is_open());
    // create returns the handle, so prealloc chains on it. Preallocating 20000 bytes makes the
    // file twice as long as the data written below.
    out.create(false, 0600).prealloc(20000);
    EXPECT_TRUE(out.is_open());
    out.write_data(content.data(), 5000);
    // Whence 1 is the current position. An offset of 0 reports where writing stands, here 5000
    // after the first half.
    EXPECT_EQ(out.seek(0, 1), 5000u);
    out.write_data(content.data() + 5000, 5000);
    out.flush_data();
    EXPECT_EQ(out.seek(10000, 0), 10000u);
    out.close(true);
    EXPECT_FALSE(out.is_open());
  }
  EXPECT_EQ(perms(at("f")), 0600u);
  // The preallocated size stays: the writer decides how long the file is.
  EXPECT_EQ(get(at("f")).substr(0, 10000), content);

  // Rewriting through lstr2file drops the 10000 preallocated zero bytes, so the file holds exactly
  // `content` for the reads below.
  runtime::lstr2file(lstr_t(at("f")), lstr_t(content), 0);
  file_io_t in{runtime::file_t(lstr_t(at("f")))};
  in.open(false);
  std::string buffer(6000, '\0');
  // The start value is irrelevant, because each read with a count stores the number of bytes it
  // got.
  unsigned count = 1;
  in.read_data(buffer.data(), 6000, &count);
  EXPECT_EQ(count, 6000u);
  EXPECT_EQ(buffer, content.substr(0, 6000));
  in.read_data(buffer.data(), 6000, &count);
  // Only 4000 of the 10000 bytes remain after the first 6000. With a count, a short read is not an
  // error.
  EXPECT_EQ(count, 4000u);
  EXPECT_EQ(buffer.substr(0, 4000), content.substr(6000));
  // At the end of the file a read with a count gives 0 and keeps the handle open, unlike the read
  // without a count below.
  in.read_data(buffer.data(), 6000, &count);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(in.is_open());
  // Without a count an early end is an error, and the file is closed.
  EXPECT_EQ(in.seek(9999, 0), 9999u);
  EXPECT_EQ(error_text<ex::eof_io_exception>([&] { in.read_data(buffer.data(), 2, nullptr); }),
            "unexpected end of plain file \"" + at("f") + "\" during read");
  EXPECT_FALSE(in.is_open());
  // Closed handles open again.
  in.open(false);
  in.read_data(buffer.data(), 3, nullptr);
  EXPECT_EQ(buffer.substr(0, 3), content.substr(0, 3));
}

// Each call below uses a handle in the wrong state: closed, opened already, or opened for the
// other direction. Each must throw BUG_exception with its own fixed message, naming the file.
TEST_F(FileIo, MisuseIsABug) {
  put(at("f"), "abc");
  const std::string name = at("f");
  // Never opened, so it stays closed for every case in the table.
  file_io_t closed{lstr_t(name)};
  file_io_t writing{lstr_t(at("w"))};
  writing.create(false, 0644);
  file_io_t reading{lstr_t(name)};
  reading.open(false);
  char buffer[4];
  const struct {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { reading.open(false); }, "file \"" + name + "\" is opened already"},
      {[&] { reading.create(false, 0644); }, "file \"" + name + "\" is created already"},
      {[&] { closed.close(true); }, "unable to close file \"" + name + "\" because of it is closed already"},
      {[&] { closed.seek(0, 0); }, "unable to seek file \"" + name + "\" because of it is closed already"},
      {[&] { closed.prealloc(1); }, "unable to prealloc file \"" + name + "\" because of it is closed already"},
      {[&] { closed.flush_data(); }, "attempt to flush to closed file \"" + name + "\""},
      {[&] { reading.flush_data(); }, "attempt to flush to read only file \"" + name + "\""},
      {[&] { closed.write_data("x", 1); }, "attempt to write to closed file \"" + name + "\""},
      {[&] { reading.write_data("x", 1); }, "attempt to write to read only file \"" + name + "\""},
      {[&] { closed.read_data(buffer, 1, nullptr); }, "attempt to read from closed file \"" + name + "\""},
      {[&] { writing.read_data(buffer, 1, nullptr); }, "attempt to read from write only file \"" + at("w") + "\""},
      {[&] { reading.set_name(lstr_t("other")); },
       "unable to set name \"other\" because of name set to \"" + name + "\" already and file is opened"},
  };
  // The handles keep their state between cases, because every case throws before changing
  // anything.
  for (const auto& c : cases) EXPECT_EQ(error_text<ex::BUG_exception>(c.call), c.text);
  // Renaming is allowed while closed. The next open uses the new name, and that file was made by
  // `writing` above.
  closed.set_name(lstr_t(at("w")));
  closed.open(false);  // now names the other file
  EXPECT_TRUE(closed.is_open());
}

TEST_F(FileIo, OpenAndCreateFailures) {
  file_io_t missing{lstr_t(at("none"))};
  const std::string text = error_text<ex::open_io_error_exception>([&] { missing.open(true); });
  // The prefix must start at position 0. The reason text that follows depends on the system.
  EXPECT_EQ(text.rfind("unable to open file \"" + at("none") + "\" because of ", 0), 0u) << text;
  file_io_t nowhere{lstr_t(at("none/f"))};
  const std::string created = error_text<ex::creat_io_error_exception>([&] { nowhere.create(true, 0644); });
  EXPECT_EQ(created.rfind("unable to create file \"" + at("none/f") + "\" because of ", 0), 0u) << created;
  // A failed create leaves the handle closed, so it can be retried without tripping the "created
  // already" check.
  EXPECT_FALSE(nowhere.is_open());
}

TEST_F(FileIo, ReadErrorsCloseTheHandle) {
  // A directory opens for reading here but cannot be read.
  file_io_t dir{lstr_t(dir_)};
  dir.open(false);
  char buffer[16];
  unsigned count = 0;
  // With a count pointer, a read error becomes a count of all ones instead of an exception, and
  // the handle is still closed.
  dir.read_data(buffer, sizeof buffer, &count);
  EXPECT_EQ(count, ~0u);
  EXPECT_FALSE(dir.is_open());
  // The error closed the handle, so it has to be opened again before trying the form without a
  // count.
  dir.open(false);
  const std::string text = error_text<ex::read_io_error_exception>([&] { dir.read_data(buffer, sizeof buffer, nullptr); });
  EXPECT_EQ(text.rfind("unable to read from plain file \"" + dir_ + "\" because of ", 0), 0u) << text;
  EXPECT_FALSE(dir.is_open());
}

TEST_F(FileIo, WriteErrorsOfBothKinds) {
  const std::string big = noise(200000);
  // A plain write error closes the handle.
  EXPECT_EQ(in_child(1000,
                     [&] {
                       // The 1000-byte limit is far below the 200000 bytes written, so the plain
                       // write must fail. Exit code 1 means nothing was thrown, 2 means a wrong
                       // message or handle state.
                       file_io_t out{lstr_t(at("plain"))};
                       out.create(false, 0644);
                       try {
                         out.write_data(big.data(), big.size());
                       } catch (const ex::write_io_error_exception::shell& e) {
                         // A plain write error is a write_io_error_exception, and the handle must
                         // be closed by the time it is caught.
                         const bool text = std::string(e.what()).rfind("unable to write into plain file \"", 0) == 0;
                         return text && !out.is_open() ? 0 : 2;
                       }
                       return 1;
                     }),
            0);
  // A gzip write error goes through the zlib check and leaves the handle open.
  EXPECT_EQ(in_child(1000,
                     [&] {
                       // Same limit, but the failure surfaces from the gzip writer as a
                       // compress_exception.
                       file_io_t out{lstr_t(at("packed"))};
                       out.create(true, 0644);
                       try {
                         out.write_data(big.data(), big.size());
                       } catch (const ex::compress_exception::shell& e) {
                         const bool text = std::string(e.what()).rfind(
                                               "deflate filesystem error (unable to write data into compresed file \"" +
                                                   at("packed") + "\" because of ",
                                               0) == 0;
                         // Unlike the plain case, the handle must still be open after the gzip
                         // error.
                         return text && out.is_open() ? 0 : 2;
                       }
                       return 1;
                     }),
            0);
}

TEST_F(FileIo, CompressedStreams) {
  // The 70000 repeated bytes make the packed file clearly smaller than the 100000-byte content,
  // which the size check below relies on.
  const std::string content = noise(30000) + std::string(70000, 'z');
  {
    file_io_t out{lstr_t(at("f.gz"))};
    out.create(true, 0640);
    out.write_data(content.data(), 50000);
    out.flush_data();  // nothing to do for a gzip stream
    // prealloc on a gzip stream does not throw, and it does not affect the packed result that
    // gunzip checks below.
    out.prealloc(1 << 20);
    out.write_data(content.data() + 50000, 50000);
  }  // the destructor closes
  EXPECT_EQ(perms(at("f.gz")), 0640u);
  EXPECT_LT(get(at("f.gz")).size(), content.size());
  // The system tool must unpack exactly what went in, so the file is a complete gzip stream closed
  // by the destructor.
  EXPECT_EQ(gunzip(at("f.gz")), content);

  file_io_t in{lstr_t(at("f.gz"))};
  in.open(true);
  // SEEK_END needs the unpacked length, which a gzip stream does not give, so asking for it is a
  // BUG.
  EXPECT_EQ(error_text<ex::BUG_exception>([&] { in.seek(0, 2); }),
            "unable to seek from SEEK_END on compresed file \"" + at("f.gz") + "\"");
  // Seeking forward to an absolute offset works on a gzip stream. 99990 leaves 10 of the 100000
  // bytes.
  EXPECT_EQ(in.seek(99990, 0), 99990u);
  char tail[20];
  unsigned count = 0;
  // The 20-byte read with a count gets only the last 10 bytes, as the comparison with
  // content.substr(99990) checks.
  in.read_data(tail, sizeof tail, &count);
  EXPECT_EQ(std::string(tail, count), content.substr(99990));
  EXPECT_EQ(error_text<ex::eof_io_exception>([&] { in.read_data(tail, 1, nullptr); }),
            "unexpected end of compresed file \"" + at("f.gz") + "\" during read");
  EXPECT_FALSE(in.is_open());

  // The gzip reader passes other data through unchanged.
  put(at("plain"), "not compressed");
  // Restoring with `compressed` set on a plain file gives its bytes unchanged.
  EXPECT_EQ(restore(at("plain"), true), "not compressed");
}

TEST_F(FileIo, DamagedStreamsAreReadErrors) {
  const std::string content = noise(20000) + std::string(20000, 'q');
  // Writes the content as a gzip file so that damaged copies can be made from its bytes.
  file_io_t::save(at("f.gz").c_str(), lstr_t(content), file_io_t::SAVE_COMPRESSED);
  const std::string packed = get(at("f.gz"));
  // Dropping the last 30 bytes cuts the stream before its end.
  put(at("cut.gz"), packed.substr(0, packed.size() - 30));
  std::string flipped = packed;
  // Flipping bits in the middle byte damages the packed data while keeping the length.
  flipped[flipped.size() / 2] ^= 0x5A;
  put(at("bad.gz"), flipped);

  for (const char* name : {"cut.gz", "bad.gz"}) {
    std::string out = "kept";
    // restore reports both kinds of damage with the same generic io_error text, naming the file.
    EXPECT_EQ(error_text<ex::io_error_exception>([&] { file_io_t::restore(at(name).c_str(), out, true); }),
              "unable to read data from file \"" + at(name) + "\"");
    EXPECT_EQ(out, "kept");  // a failed restore appends nothing
  }

  // Without a count the zlib check names the failure: a cut stream cannot make progress, a
  // damaged one is a data error.
  const auto read_all = [&](const char* name) {
    // Reads through a handle instead of restore, to reach the detailed zlib error texts.
    file_io_t in{lstr_t(at(name))};
    in.open(true);
    std::string buffer(content.size(), '\0');
    // The buffer is as large as the whole content, so reading without a count must reach the
    // damage.
    const std::function<void()> read = [&] { in.read_data(buffer.data(), buffer.size(), nullptr); };
    const std::string text = error_text<ex::io_error_exception>(read);
    EXPECT_FALSE(in.is_open());
    return text;
  };
  const std::string cut = read_all("cut.gz");
  // The library's text names the stream by its descriptor ("<fd:N>: ...").
  const std::string cut_prefix =
      "no inflate progress is possible (unable to read data from compresed file \"" + at("cut.gz") + "\" because of ";
  // Only the start and end are compared, because the middle carries the library's descriptor text.
  EXPECT_EQ(cut.rfind(cut_prefix, 0), 0u) << cut;
  EXPECT_TRUE(cut.ends_with(": unexpected end of file)")) << cut;
  const std::string bad = read_all("bad.gz");
  const std::string bad_prefix =
      "inflate data stream error (unable to read data from compresed file \"" + at("bad.gz") + "\" because of ";
  EXPECT_EQ(bad.rfind(bad_prefix, 0), 0u) << bad;
  // A fresh handle on the cut file shows that this failure also has the compress_exception type.
  file_io_t in{lstr_t(at("cut.gz"))};
  in.open(true);
  std::string buffer(content.size(), '\0');
  EXPECT_THROW(in.read_data(buffer.data(), buffer.size(), nullptr), ex::compress_exception::shell);
}

TEST_F(FileIo, CreateReplacesLinkedFiles) {
  put(at("f"), "old");
  ASSERT_EQ(link(at("f").c_str(), at("twin").c_str()), 0);
  file_io_t out{lstr_t(at("f"))};
  // create makes a new file under the name instead of writing into the existing one, so the
  // hard-linked twin keeps "old".
  out.create(false, 0644).write_data("new", 3);
  out.close(true);
  EXPECT_EQ(get(at("f")), "new");
  EXPECT_EQ(get(at("twin")), "old");
}

TEST_F(FileIo, MoveAssignmentHandsTheFileOver) {
  put(at("a"), "aaaa");
  put(at("b"), "bbbb");
  file_io_t first{lstr_t(at("a"))};
  first.open(false);
  file_io_t second{lstr_t(at("b"))};
  second.open(false);
  // Assigning into `second` closes its own file b before taking over a.
  second = std::move(first);  // closes b, takes a
  EXPECT_FALSE(first.is_open());
  ASSERT_TRUE(second.is_open());
  char buffer[8];
  unsigned count = 0;
  // With a count, the 8-byte read returns only the 4 bytes of a.
  second.read_data(buffer, sizeof buffer, &count);
  EXPECT_EQ(std::string(buffer, count), "aaaa");
  // The implementation now belongs to the receiver: its messages and closes are the receiver's.
  EXPECT_EQ(error_text<ex::eof_io_exception>([&] { second.read_data(buffer, 1, nullptr); }),
            "unexpected end of plain file \"" + at("a") + "\" during read");
  EXPECT_FALSE(second.is_open());
  file_io_t& alias = second;
  // The alias makes this a self-move, which must not close or lose the handle.
  second = std::move(alias);  // moving into itself leaves it as it was
  // The moved-from handle is closed but still usable: it can be given a name and opened again.
  first.set_name(lstr_t(at("b")));
  first.open(false);
}

TEST_F(FileIo, SaveAndRestore) {
  const std::string content = noise(5000) + std::string(5000, 'k');
  // A fixed umask of 022 makes the public modes predictable: 0777 & ~022 = 0755 for directories
  // and 0666 & ~022 = 0644 for files.
  const mode_t old_mask = umask(022);
  // SAVE_MAKE_PATH creates both missing directories. SAVE_PRIVATE gives them 0700 and the file
  // 0600 whatever the umask.
  file_io_t::save(at("priv/dir/f.gz").c_str(), lstr_t(content),
                  file_io_t::SAVE_PRIVATE | file_io_t::SAVE_COMPRESSED | file_io_t::SAVE_MAKE_PATH);
  file_io_t::save(at("pub/f.gz").c_str(), lstr_t(content), file_io_t::SAVE_COMPRESSED | file_io_t::SAVE_MAKE_PATH);
  file_io_t::save(at("plain/key").c_str(), lstr_t("secret"), file_io_t::SAVE_PRIVATE | file_io_t::SAVE_MAKE_PATH);
  // Restored straight after the saves, so later code runs under the process's own mask.
  umask(old_mask);
  EXPECT_EQ(perms(at("priv")), 0700u);
  EXPECT_EQ(perms(at("priv/dir")), 0700u);
  EXPECT_EQ(perms(at("priv/dir/f.gz")), 0600u);
  EXPECT_EQ(perms(at("pub")), 0755u);
  EXPECT_EQ(perms(at("pub/f.gz")), 0644u);
  // SAVE_PRIVATE also makes the created directory 0700 without compression.
  EXPECT_EQ(perms(at("plain")), 0700u);
  EXPECT_EQ(perms(at("plain/key")), 0600u);  // private in plain mode too
  EXPECT_EQ(get(at("plain/key")), "secret");

  EXPECT_EQ(gunzip(at("priv/dir/f.gz")), content);
  EXPECT_EQ(restore(at("priv/dir/f.gz"), true), content);
  // restore appends, so the prefix "x" stays in front.
  EXPECT_EQ(restore(at("priv/dir/f.gz"), true, "x"), "x" + content);
  EXPECT_EQ(restore(at("plain/key"), false, "x"), "xsecret");
  // Restoring a plain file with `compressed` set passes it through unchanged.
  EXPECT_EQ(restore(at("plain/key"), true), "secret");

  // Several gzip members restore to their contents one after another.
  ASSERT_EQ(std::system(("cat '" + at("pub/f.gz") + "' '" + at("pub/f.gz") + "' > '" + at("two.gz") + "'").c_str()), 0);
  // Two concatenated gzip members unpack to their contents one after the other.
  EXPECT_EQ(restore(at("two.gz"), true), content + content);

  // Without SAVE_MAKE_PATH, a missing directory makes the save fail at create.
  EXPECT_THROW(file_io_t::save(at("none/f").c_str(), lstr_t("x"), file_io_t::SAVE_COMPRESSED),
               ex::creat_io_error_exception::shell);
  // A missing file gives open_io_error when restored as compressed, and io_error when restored as
  // plain.
  EXPECT_THROW(restore(at("none/f"), true), ex::open_io_error_exception::shell);
  EXPECT_THROW(restore(at("none/f"), false), ex::io_error_exception::shell);
}

TEST_F(FileIo, SaveNeverChangesOtherLinks) {
  // Checked once for a plain save and once for a compressed save.
  for (const int flags : {0, int(file_io_t::SAVE_COMPRESSED)}) {
    put(at("f"), "old");
    ASSERT_EQ(link(at("f").c_str(), at("twin").c_str()), 0);
    file_io_t::save(at("f").c_str(), lstr_t("new"), flags);
    // Restoring with `compressed` set reads both kinds, since plain data passes through.
    EXPECT_EQ(restore(at("f"), true), "new");
    EXPECT_EQ(get(at("twin")), "old");
    // One link left means `f` is now a different file from the one `twin` still names.
    EXPECT_EQ(links(at("f")), 1u);
    // Removing the twin lets the next iteration create it again with link().
    unlink(at("twin").c_str());
  }
}

TEST_F(FileIo, SaveOnAFullDiskKeepsTheOldFile) {
  put(at("f.gz"), "old");
  const std::string big = noise(100000);
  // The 2000-byte limit is far below the 100000 bytes being saved, so the save must fail inside
  // the child.
  EXPECT_EQ(in_child(2000,
                     [&] {
                       try {
                         file_io_t::save(at("f.gz").c_str(), lstr_t(big), file_io_t::SAVE_COMPRESSED);
                       } catch (const ex::io_error_exception::shell&) {
                         return 0;
                       }
                       return 1;
                     }),
            0);
  // The failed save leaves the old content in place.
  EXPECT_EQ(get(at("f.gz")), "old");
  // The listing shows no other entry, so no partial file from the failed save is left behind.
  EXPECT_EQ(listing(dir_), std::vector<std::string>{"f.gz"});
}

TEST_F(FileIo, DashIsStandardInputAndOutput) {
  put(at("in"), "from standard input");
  // The child reads its standard input plainly and writes it to its standard output as gzip.
  const int code = in_child(RLIM_INFINITY, [&] {
    // Points the child's descriptors 0 and 1 at real files so that "-" can be checked without a
    // terminal. Code 3 means this setup failed.
    const int in = open(at("in").c_str(), O_RDONLY);
    const int out = open(at("out.gz").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) return 3;
    try {
      // The name "-" opens the process's standard input instead of a file.
      file_io_t source{lstr_t("-")};
      source.open(false);
      char buffer[64];
      unsigned count = 0;
      source.read_data(buffer, sizeof buffer, &count);
      file_io_t target{lstr_t("-")};
      // With the name "-" and gzip on, output goes to descriptor 1, which is out.gz.
      target.create(true, 0);
      target.write_data(buffer, count);
      // Closing must finish the gzip stream, or the gunzip check in the parent would fail.
      target.close(true);
      // The process's own descriptors stay open.
      return fcntl(0, F_GETFD) >= 0 && fcntl(1, F_GETFD) >= 0 ? 0 : 4;
    } catch (...) {
      return 2;
    }
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(gunzip(at("out.gz")), "from standard input");
}

}  // namespace
