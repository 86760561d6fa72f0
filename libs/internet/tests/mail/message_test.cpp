/*
 * Tests the mail message builder. build_message returns a list of parts whose read calls stream
 * the whole message, which is compared byte for byte with expected_message after pieces_of
 * extracts the boundary, message id and date. read_all drives the parts with buffers of several
 * sizes to show the output does not depend on chunking. Further tests cover boundary generation,
 * header encoding and cleaning, base64 attachment lines and rewinding, refusal of line breaks in
 * recipients and content types, and a message whose optional pieces are all empty.
 */
#include "internet/mail/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "mail/message_text.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/text/base64.h"
#include "temp_dir.h"

namespace {

using network::email::attach_part_t;
using network::email::text_part_t;

// Everything the parts deliver, read through a buffer of `chunk` bytes as the transfer does.
std::string read_all(network::email::part_list_t& parts, std::size_t chunk) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (const auto& part : parts) {
    // Each part is read until it returns 0, and the outputs are appended in list order.
    for (std::size_t n; (n = part->read(buffer.data(), chunk)) != 0;) out.append(buffer.data(), n);
  }
  return out;
}

std::string file_of(std::size_t size) {
  std::string data(size, '\0');
  // Because 37 is odd, every run of 256 consecutive bytes holds each byte value once.
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 37 + 11);
  return data;
}

std::string b64(const std::string& data) {
  std::string out;
  runtime::add_b64_encoded(runtime::lstr_t(data), out);
  return out;
}

TEST(MailMessage, WholeMessageByteForByte) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "report.bin", file_of(100));
  kst_testing::write_file(dir / "empty.txt", "");
  // The second name holds non-ASCII UTF-8 bytes and quotes, so it is expected as a percent-encoded
  // filename* parameter; the empty file gives an empty body.
  network::email::attach_list_t attachments{{"report.bin", dir / "report.bin", "application/octet-stream"},
                                            {"\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \"1\".txt", dir / "empty.txt",
                                             "text/plain"}};
  // The body loses its leading blank line, indentation and trailing blank lines, and lone LF
  // become CRLF. "X-Tag:value" gains a space, ":dropped" has no name and is dropped, and "Bare"
  // has no colon and becomes "Bare: ".
  auto parts = network::email::build_message(
      "Sender <sender@example.test>", "Kestrel Test Mailer", "\n  first line\nsecond line\r\nthird line\n\n",
      "Weekly report", {"X-Priority: 1", "X-Tag:value", ":dropped", "Bare"}, {"a@example.test", "b@example.test"},
      attachments, {"Content-Language: en"});
  // The same parts are read three times, so every read after the first must start again from the
  // beginning.
  for (const std::size_t chunk : {std::size_t(1), std::size_t(7), std::size_t(65536)}) {
    const std::string message = read_all(parts, chunk);
    const auto pieces = kst_internet_test::pieces_of(message);
    const std::string expected = kst_internet_test::expected_message(
        pieces, "Sender <sender@example.test>", "a@example.test, b@example.test", "Kestrel Test Mailer",
        "Subject: Weekly report\r\n", "X-Priority:  1\r\nX-Tag: value\r\nBare: \r\n",
        "Content-Language:  en\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n"
        "first line\r\nsecond line\r\nthird line\r\n",
        {{"application/octet-stream", "filename=\"report.bin\"",
          b64(file_of(100)).substr(0, 76) + "\r\n" + b64(file_of(100)).substr(76) + "\r\n"},
         {"text/plain", "filename*=UTF-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%20%221%22.txt", ""}});
    EXPECT_EQ(message, expected) << chunk;
    // Only the date's length is fixed, since its value changes with every run.
    EXPECT_EQ(pieces.date.size(), 31u) << pieces.date;  // "Tue, 01 Jun 2021 10:20:30 +0300"
  }
}

TEST(MailMessage, BoundariesAreShuffledAlphabets) {
  std::set<std::string> seen;
  // make_boundary must return a permutation of these 36 characters, and 20 calls must give 20
  // distinct ones.
  const std::string alphabet = "qwerTYUIopasDFGHjklZXCVbnm1234567890";
  for (int i = 0; i < 20; ++i) {
    std::string boundary = network::email::make_boundary();
    seen.insert(boundary);
    std::sort(boundary.begin(), boundary.end());
    std::string sorted = alphabet;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(boundary, sorted);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(MailMessage, HeaderTexts) {
  // Printable ASCII passes unchanged; tabs, controls and non-ASCII bytes turn the whole text into
  // a base64 encoded word.
  EXPECT_EQ(network::email::encode_header_text("UTF-8", "Plain subject ~!"), "Plain subject ~!");
  EXPECT_EQ(network::email::encode_header_text("UTF-8", "\xD0\x9F\xD1\x80\xD0\xB8"), "=?UTF-8?B?0J/RgNC4?=");
  EXPECT_EQ(network::email::encode_header_text("UTF-8", "a\tb"), "=?UTF-8?B?YQli?=");
  // A line break in a subject or a sender cannot start a header line of its own.
  EXPECT_EQ(network::email::encode_header_text("UTF-8", "x\r\nBcc: all@example.test"),
            "=?UTF-8?B?eA0KQmNjOiBhbGxAZXhhbXBsZS50ZXN0?=");

  // Each header line, with what append_user_headers writes and whether it counts as a content
  // type. Controls and 8-bit bytes become \xHH, a space in the name becomes _, the text stops at a
  // NUL, and a nameless line is dropped.
  const struct {
    std::string line;
    std::string written;
    bool content_type;
  } cases[] = {
      {"X-Esc: a\x1b" "b", "X-Esc:  a\\x1Bb\r\n", false},
      {"X-8bit:\xC3\xA9", "X-8bit: \\xC3\\xA9\r\n", false},
      {"Odd name:v", "Odd_name: v\r\n", false},
      {"X-Split: a\r\nBcc: b", "X-Split:  a\\x0D\\x0ABcc: b\r\n", false},
      {std::string("X-Nul: ab\0cd", 12), "X-Nul:  ab\r\n", false},
      {"content-type: text/html", "content-type:  text/html\r\n", true},
      {":no name", "", false},
  };
  for (const auto& c : cases) {
    text_part_t part;
    // given starts true, so ending false shows the call assigns it from the lines rather than only
    // setting it.
    bool given = true;
    network::email::append_user_headers(given, part, {c.line});
    EXPECT_EQ(part.text, c.written) << c.line;
    EXPECT_EQ(given, c.content_type) << c.line;
  }
}

TEST(MailMessage, AttachmentLinesAndRewinding) {
  kst_testing::temp_dir_t dir;
  // 0, 57 (exactly one 76-character line), 100 and 1000 bytes cover an empty body, an exact last
  // line and a partial last line.
  for (const std::size_t size : {std::size_t(0), std::size_t(57), std::size_t(100), std::size_t(1000)}) {
    kst_testing::write_file(dir / "f", file_of(size));
    attach_part_t part(dir / "f");
    std::string expected;
    const std::string text = b64(file_of(size));
    for (std::size_t at = 0; at < text.size(); at += 76) expected += text.substr(at, 76) + "\r\n";
    // Chunks of 1, 76, 77 and 4096 fall inside, at, just past and well beyond a 78-byte line with
    // its CRLF.
    for (const std::size_t chunk : {std::size_t(1), std::size_t(76), std::size_t(77), std::size_t(4096)}) {
      // Read twice: a finished part starts again from its beginning.
      for (int round = 0; round < 2; ++round) {
        std::string out;
        std::vector<char> buffer(chunk);
        for (std::size_t n; (n = part.read(buffer.data(), chunk)) != 0;) out.append(buffer.data(), n);
        EXPECT_EQ(out, expected) << size << " by " << chunk;
      }
    }
  }
  // A missing file throws at construction.
  EXPECT_THROW(attach_part_t(dir / "missing"), exceptions_namespace::noent_exception::shell);
}

TEST(MailMessage, LineBreaksInRecipientsAndContentTypesAreRefused) {
  kst_testing::temp_dir_t dir;
  kst_testing::write_file(dir / "f", "x");
  // A CRLF in a recipient would start a new SMTP command line, so build_message refuses it with an
  // API exception.
  EXPECT_THROW(network::email::build_message("s@x", "m", "b", "", {}, {"a@x\r\nRCPT TO:<c@x>"}, {}, {}),
               exceptions_namespace::api_exception::shell);
  // A CRLF in a content type would add a header line of its own, so it is refused the same way.
  EXPECT_THROW(network::email::build_message("s@x", "m", "b", "", {}, {"a@x"},
                                             {{"f", dir / "f", "text/plain\r\nX-Evil: 1"}}, {}),
               exceptions_namespace::api_exception::shell);
}

TEST(MailMessage, EmptyPiecesOfAMessage) {
  // With every optional piece empty, there is no Subject line, To is empty and the text part holds
  // only a CRLF.
  auto parts = network::email::build_message("s@x", "m", "", "", {}, {}, {}, {});
  const std::string message = read_all(parts, 100);
  const auto pieces = kst_internet_test::pieces_of(message);
  EXPECT_EQ(message, kst_internet_test::expected_message(pieces, "s@x", "", "m", "", "",
                                                         "Content-Type: text/plain; charset=UTF-8\r\n\r\n\r\n", {}));
}

}  // namespace
