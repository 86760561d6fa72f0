// The MIME message of the mailer: a multipart/mixed message made of parts that the transfer
// reads one after the other, so that an attachment is cut into base64 lines only while it is
// sent. A part that stands at several places of the list is read from its start at each.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <string>

namespace network::email {

// Header lines, each a name and a value separated by the first ':'.
using user_headers_t = std::deque<std::string>;
// Recipient addresses.
using addr_list_t = std::deque<std::string>;

struct attach_t {
  std::string name;          // the file name the message shows
  std::string path;          // the local file attached
  std::string content_type;  // the MIME type written for it
};
using attach_list_t = std::list<attach_t>;

class mail_part_t {
 public:
  // Copies up to `size` next bytes of the part; 0 when the part is finished, which rewinds it.
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  virtual ~mail_part_t() = default;
};
using sh_mail_part_t = std::shared_ptr<mail_part_t>;
using part_list_t = std::list<sh_mail_part_t>;

// Bytes given as they are.
class text_part_t : public mail_part_t {
 public:
  text_part_t() = default;
  explicit text_part_t(std::string bytes) : text(std::move(bytes)) {}
  std::size_t read(char* buffer, std::size_t size) override;

  std::string text;
  unsigned pos = 0;
};

// A file as base64 lines of 76 characters, each ending with CR LF.
class attach_part_t : public mail_part_t {
 public:
  // Reads the whole file; throws what runtime::read_file throws.
  explicit attach_part_t(const std::string& path);
  std::size_t read(char* buffer, std::size_t size) override;

  std::string data;     // the base64 text, without line breaks
  unsigned pos = 0;     // characters of data delivered
  unsigned column = 0;  // characters of the current line, or of the line break, delivered
  int state = 0;        // 0 characters, 1 line break, 2 finished
};

// The text for a "From: " or "Subject: " line: unchanged when every byte is printable ASCII,
// else one RFC 2047 encoded word "=?<charset>?B?<base64>?=".
std::string encode_header_text(const std::string& charset, const std::string& text);

// Appends the lines to the part: names with blanks, controls and 8-bit bytes as '_', values
// with controls and 8-bit bytes written as "\xHH", each ended by CR LF. Tells whether one of
// them gave the content type.
void append_user_headers(bool& content_type_given, text_part_t& part, const user_headers_t& lines);

// A new boundary: the 36 characters of "qwerTYUIopasDFGHjklZXCVbnm1234567890" shuffled.
std::string make_boundary();

// The whole message of one send. Line breaks in a recipient or a content type, which would
// start a header line of their own, raise api_exception; an attachment that cannot be read
// raises what runtime::read_file raises.
part_list_t build_message(const std::string& from, const std::string& mailer, const std::string& body,
                          const std::string& subject, const user_headers_t& headers, const addr_list_t& to,
                          const attach_list_t& attachments, const user_headers_t& body_headers);

}  // namespace network::email
