/*
 * Tests the HTTP body writers: a file writer that resumes a partial download, keeps or drops its
 * prefix depending on where the answer starts, reports stored runs to subclasses, truncates on
 * completion and unpacks LZMA files, and a string writer that keeps the body in memory and
 * inflates zlib data. Each test drives a writer as a transfer client would. restart_at asks where
 * to resume, deliver sets the position and fills buffers taken from buf_get and handed back with
 * buf_free, and complete ends the transfer. File tests each use a fresh temp_dir_t, so no run sees
 * another's files.
 */
#include "internet/http/writers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "internet/exceptions/kinds.h"
#include "internet/http/progress.h"
#include "runtime/codecs/lzma.h"
#include "runtime/hash/digest.h"
#include "temp_dir.h"

namespace {

using kst_testing::read_file;
using kst_testing::temp_dir_t;
using kst_testing::write_file;

// What a transfer client does with a body: place the writer, then hand it the bytes.
void deliver(network::http_t::if_writer_t& writer, std::uint32_t position, const std::string& body) {
  // buf_get places its buffer at position plus written (the string writer test shows 5 + 3 = 8),
  // so written is zeroed first to make the first buffer start exactly at position.
  writer.written = 0;
  writer.set_pos(position);
  for (std::size_t done = 0; done < body.size();) {
    // Asks for everything that is left; the writer may hand back less (the file writer caps at
    // 65536), so the loop runs until the whole body is copied.
    const runtime::lstr_t buffer = writer.buf_get(static_cast<std::uint32_t>(body.size() - done));
    // A zero-length buffer would make the loop spin forever, so it fails the test instead.
    ASSERT_GT(buffer.length, 0u);
    // Copies buffer.length bytes of the body, starting at offset done, into the space the writer
    // handed out.
    body.copy(const_cast<char*>(buffer.data), buffer.length, done);
    // buf_free commits the bytes, which advances written.
    writer.buf_free(buffer);
    done += buffer.length;
  }
}

TEST(FileWriter, MissingFileStartsFromScratch) {
  temp_dir_t dir;
  network::http_file_writer_t writer((dir / "f").c_str());
  // 0xFFFFFFFF lets the writer choose the resume point; with no file it falls back to 0 and
  // creates an empty file.
  writer.restart_at(0xFFFFFFFF);
  EXPECT_EQ(writer.restart, 0u);
  EXPECT_EQ(read_file(dir / "f"), "");
  // An explicit offset is kept as given, even past the end of the empty file.
  writer.restart_at(17);
  EXPECT_EQ(writer.restart, 17u);
}

TEST(FileWriter, ResumeAsksForTheLastByteAgainAndKeepsOrDropsThePrefix) {
  const std::string whole(1000, 'x');
  const struct {
    const char* what;
    std::uint32_t answer_from;  // where the server's data starts: a 206 at 999, or 200 from 0
    std::string body;
  } cases[] = {{"range honoured", 999, "y"}, {"range ignored", 0, std::string(1200, 'z')}};
  for (const auto& c : cases) {
    temp_dir_t dir;
    write_file(dir / "f", whole);
    network::http_file_writer_t writer((dir / "f").c_str());
    writer.restart_at(0xFFFFFFFF);
    // A 1000-byte file resumes at 999, one byte before its end.
    EXPECT_EQ(writer.restart, 999u) << c.what;
    deliver(writer, c.answer_from, c.body);
    writer.complete();
    EXPECT_EQ(read_file(dir / "f"), whole.substr(0, c.answer_from) + c.body) << c.what;
  }
}

TEST(FileWriter, AResumeThatGetsNoDataKeepsThePartialFile) {
  temp_dir_t dir;
  write_file(dir / "f", "partial");
  {
    network::http_file_writer_t writer((dir / "f").c_str());
    writer.restart_at(0xFFFFFFFF);
    // A complete with nothing delivered keeps the partial file, so the next resume still points
    // one byte before its end: 7 bytes give 6.
    writer.complete();  // the request failed before any answer
    writer.restart_at(0xFFFFFFFF);
    EXPECT_EQ(writer.restart, 6u);
  }  // and once more, ended by the destructor
  EXPECT_EQ(read_file(dir / "f"), "partial");
}

// A derived writer is told of every run that goes into the file, and where it goes: together
// the runs are what the file holds from where the answer placed them.
TEST(FileWriter, StoredRunsAreToldWithTheirPosition) {
  // Records every call to the stored hook, which gets each run's bytes, length and file offset.
  class following_t : public network::http_file_writer_t {
   public:
    using http_file_writer_t::http_file_writer_t;
    std::string bytes;
    std::vector<std::uint64_t> positions;

   protected:
    void stored(const char* data, std::uint32_t length, std::uint64_t at) override {
      positions.push_back(at);
      bytes.append(data, length);
    }
  };
  temp_dir_t dir;
  write_file(dir / "f", std::string(1000, 'x'));
  following_t writer((dir / "f").c_str());
  writer.restart_at(0xFFFFFFFF);
  // Large enough to need several 65536-byte buffers.
  const std::string body(200000, 'y');
  deliver(writer, 999, body);
  writer.complete();
  EXPECT_EQ(writer.bytes, body);
  ASSERT_FALSE(writer.positions.empty());
  EXPECT_EQ(writer.positions.front(), 999u);
  std::uint64_t next = 999;
  // Every later run must start beyond the previous one; with the bytes matching the body, this
  // means the runs are in file order.
  for (std::size_t i = 1; i < writer.positions.size(); ++i) {
    EXPECT_GT(writer.positions[i], next);
    next = writer.positions[i];
  }
  EXPECT_EQ(read_file(dir / "f"), std::string(999, 'x') + body);
}

TEST(FileWriter, CompleteCutsAnOlderLongerFile) {
  temp_dir_t dir;
  write_file(dir / "f", std::string(300000, 'o'));
  network::http_file_writer_t writer((dir / "f").c_str());
  const std::string body(100000, 'n');
  deliver(writer, 0, body);
  // complete truncates to what was written, so the 300000 old bytes shrink to the 100000 new ones.
  writer.complete();
  EXPECT_EQ(read_file(dir / "f"), body);
}

TEST(FileWriter, BufferBoundsAndOpenFailures) {
  temp_dir_t dir;
  network::http_file_writer_t writer((dir / "f").c_str());
  // buf_get caps any request at 65536 bytes.
  EXPECT_EQ(writer.buf_get(1u << 20).length, 65536u);
  // Static, so the 65537-byte array is not on the stack; its contents are never read by the test.
  static char big[65537];
  writer.buf_free(runtime::lstr_t(big, 65536));
  EXPECT_EQ(writer.written, 65536u);
  try {
    // Handing back more than the cap raises a write error that names the file and the failed
    // assertion.
    writer.buf_free(runtime::lstr_t(big, 65537));
    FAIL();
  } catch (const exceptions_namespace::write_io_error_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()), "unable to write into file \"" + (dir / "f") +
                                         "\" because of assertion (_buf.Len > BUF_SIZE) failed");
  }
  writer.complete();

  // The parent directory does not exist. Construction succeeds, and opening fails at restart_at.
  network::http_file_writer_t nowhere((dir / "missing/f").c_str());
  try {
    nowhere.restart_at(0xFFFFFFFF);
    FAIL();
  } catch (const exceptions_namespace::open_io_error_exception::shell& e) {
    // rfind at 0 checks that the message starts with this prefix; the reason that follows is not
    // compared.
    EXPECT_EQ(std::string(e.what()).rfind("unable to open file \"" + (dir / "missing/f") + "\" because of ", 0), 0u)
        << e.what();
  }
}

TEST(FileWriter, UnpacksTheDownloadedLzmaFile) {
  temp_dir_t dir;
  const std::string plain(50000, 'q');
  runtime::lzma::pack2file(plain.data(), static_cast<std::uint32_t>(plain.size()), (dir / "f.z0").c_str());
  network::http_file_writer_t writer((dir / "f.z0").c_str());
  std::string md5;
  std::uint32_t size = 0;
  // unpack writes the plain file and reports its size and the MD5 hex digest of its content
  // through the pointers.
  writer.unpack(dir / "f", &md5, &size);
  EXPECT_EQ(read_file(dir / "f"), plain);
  EXPECT_EQ(size, plain.size());
  runtime::hash::md5_t digest;
  digest.feed(runtime::lstr_t(plain));
  digest.finalize();
  EXPECT_EQ(md5, digest.hex_digest());
}

TEST(StringWriter, PositionsBuffersAndRestart) {
  network::http_string_writer_t writer;
  // An empty string resumes from 0; ten bytes resume from 9, one before the end, like the file
  // writer.
  writer.restart_at(0xFFFFFFFF);
  EXPECT_EQ(writer.restart, 0u);
  writer.data = "0123456789";
  writer.restart_at(0xFFFFFFFF);
  EXPECT_EQ(writer.restart, 9u);
  // set_pos cuts data back to the position.
  writer.set_pos(5);
  EXPECT_EQ(writer.data, "01234");
  writer.written = 3;
  // With position 5 and 3 written, buf_get grows data to 5 + 3 + 10 = 18 and returns the buffer at
  // offset 8.
  const runtime::lstr_t buffer = writer.buf_get(10);
  EXPECT_EQ(writer.data.size(), 18u);
  EXPECT_EQ(buffer.data, writer.data.data() + 8);
  EXPECT_EQ(buffer.length, 10u);
  // Handing back 4 of the 10 bytes shrinks data to 8 + 4 = 12, dropping the unused tail.
  writer.buf_free(runtime::lstr_t(buffer.data, 4));
  EXPECT_EQ(writer.data.size(), 12u);
  writer.complete();
  EXPECT_EQ(writer.data.size(), 12u);
}

TEST(StringWriter, InflatesZlibData) {
  const std::string plain = "state listing " + std::string(1000, 's');
  // compressBound gives the worst-case size; compress sets length to the real packed size, and
  // only that prefix is delivered.
  std::string packed(compressBound(static_cast<uLong>(plain.size())), '\0');
  uLongf length = static_cast<uLongf>(packed.size());
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &length,
                     reinterpret_cast<const Bytef*>(plain.data()), static_cast<uLong>(plain.size())),
            Z_OK);
  network::http_string_writer_t writer;
  deliver(writer, 0, packed.substr(0, length));
  writer.complete();
  // unpack runs after complete and replaces data with the inflated text.
  writer.unpack();
  EXPECT_EQ(writer.data, plain);
}

TEST(ProgressCallback, TheBaseMustBeOverridden) {
  network::http::progress_cb base;
  try {
    // The base file_progress raises a BUG exception that says it is pure virtual.
    base.file_progress("u", 1, 2, 3);
    FAIL();
  } catch (const exceptions_namespace::BUG_exception::shell& e) {
    EXPECT_NE(std::string(e.what()).find("pure virtual `"), std::string::npos) << e.what();
  }
}

}  // namespace
