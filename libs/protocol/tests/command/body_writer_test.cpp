/*
 * Tests attach_file_writer, which writes a command body to a file, and body_file_path, which joins
 * a peer-given name under a root directory. With the writer's second flag set, no file is left
 * after close; the third flag appends instead of truncating. init_encrypt switches the bytes that
 * follow to an AES stream. Failures come as io exceptions that name the file path.
 */
#include "protocol/command/body_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/records/errors.h"
#include "runtime/crypto/aes_gcm.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "temp_dir.h"
#include "text/error_text.h"

namespace {

using network::proto::attach_file_writer;

void write(attach_file_writer& writer, const std::string& piece) {
  writer.write(piece.data(), static_cast<unsigned>(piece.size()));
}

TEST(BodyFileWriter, CreatesDirectoriesAndAppendsOrEmpties) {
  kst_testing::temp_dir_t dir;
  const std::string path = dir / "a/b/body";
  {
    // The missing directories a/b are created along the way.
    attach_file_writer writer(path, false, false);
    write(writer, "first ");
    write(writer, "piece");
  }
  EXPECT_EQ(kst_testing::read_file(path), "first piece");
  {
    // With the third flag set, the new bytes are appended.
    attach_file_writer writer(path, false, true);
    write(writer, "+more");
  }
  EXPECT_EQ(kst_testing::read_file(path), "first piece+more");
  {
    // Without the third flag, the file is emptied first.
    attach_file_writer writer(path, false, false);
    write(writer, "new");
  }
  EXPECT_EQ(kst_testing::read_file(path), "new");
}

TEST(BodyFileWriter, ClosedAndDroppedFiles) {
  kst_testing::temp_dir_t dir;
  const std::string path = dir / "body";
  {
    attach_file_writer writer(path, true, false);
    write(writer, "x");
    writer.close();
    EXPECT_EQ(writer.file(), nullptr);
    // After close, file() is null and any further write raises an io error that names the path.
    EXPECT_EQ(error_text<exceptions_namespace::io_error_exception>([&] { write(writer, "y"); }),
              "write into closed file \"" + path + "\"");
  }
  // Because the second flag was set, no file remains.
  EXPECT_FALSE(runtime::file::exists(path.c_str()));

  kst_testing::write_file(dir / "file", "");
  const std::string refusal = error_text<exceptions_namespace::creat_io_error_exception>(
      [&] { attach_file_writer writer(dir / "file/below", false, false); });
  // Only the start of the message is compared, since text may follow the reason.
  EXPECT_EQ(refusal.rfind("unable to create file \"" + (dir / "file/below") + "\" because of not a directory", 0), 0u)
      << refusal;
}

// Pieces wait in the stream buffer; a full disk shows when they are written out at close.
TEST(BodyFileWriter, CloseReportsBytesThatCouldNotBeWritten) {
  if (!runtime::file::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  attach_file_writer writer("/dev/full", false, false);
  write(writer, "piece");
  const std::string failure = error_text<exceptions_namespace::write_io_error_exception>([&] { writer.close(); });
  EXPECT_EQ(failure.rfind("unable to write data piece to file \"/dev/full\" because of ", 0), 0u) << failure;
  // The failed close still releases the file.
  EXPECT_EQ(writer.file(), nullptr);
  writer.close();  // closed once only
}

TEST(BodyFileWriter, EncryptsAsAStreamFromTheCallOn) {
  kst_testing::temp_dir_t dir;
  const std::string body(1000, 'b');
  auto encrypted_file = [&](const std::string& name, bool clear_first) {
    attach_file_writer writer(dir / name, false, false);
    if (clear_first) write(writer, "plain");
    writer.init_encrypt("passphrase", 1, 2);
    write(writer, body.substr(0, 300));
    write(writer, body.substr(300));
    writer.close();
    return kst_testing::read_file(dir / name);
  };
  const std::string one = encrypted_file("one", false);
  // The output has the same size as the plain body, so no padding or tag is added.
  ASSERT_EQ(one.size(), body.size());
  EXPECT_NE(one, body);
  EXPECT_EQ(encrypted_file("two", false), one);  // same passphrase and words, same key stream

  std::string decrypted(one.size(), '\0');
  // Decrypting in one call with the same passphrase and numbers recovers the body, even though it
  // was written in two pieces.
  runtime::security::aes::crypto_t(runtime::lstr_t("passphrase"), 1, 2).decrypt(one.data(), decrypted.data(), 1000);
  EXPECT_EQ(decrypted, body);

  const std::string mixed = encrypted_file("mixed", true);
  // Bytes written before init_encrypt stay plain, and the key stream starts at that call, not at
  // the start of the file.
  EXPECT_EQ(mixed, "plain" + one);
}

TEST(BodyFileWriter, PeerNamesStayBelowTheRoot) {
  // A trailing slash on the root is not doubled.
  EXPECT_EQ(network::proto::body_file_path("/var/in", "a/b.bin"), "/var/in/a/b.bin");
  // Dots are refused only when they form a whole .. component.
  EXPECT_EQ(network::proto::body_file_path("/var/in/", "..x/x..y"), "/var/in/..x/x..y");
  using network::proto::exceptions_namespace::text_protocol_error;
  // Empty, absolute, climbing, backslashed, NUL-holding and drive-like names are all refused; the
  // message shows empty as %Z and NUL as %00.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "%Z"},       {"/etc/passwd", "/etc/passwd"},    {"..", ".."},   {"a/../../b", "a/../../b"}, {"a/..", "a/.."},
      {"a\\b", "a\\b"}, {std::string("a\0b", 3), "a%00b"}, {"C:x", "C:x"},
  };
  for (const auto& [name, shown] : refused)
    EXPECT_EQ(error_text<text_protocol_error>([&] { network::proto::body_file_path("/var/in", name); }),
              "invalid body file name \"" + shown + "\"");
}

}  // namespace
