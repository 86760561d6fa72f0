/*
 * Builds a MIME multipart/mixed message as a list of parts that libcurl's read callback drains one
 * after another. Each part's read copies out the next bytes, returns 0 once at its end and then
 * rewinds. Because of this, one delimiter or line-break part can appear several times in the list.
 * build_message first checks recipients and content types. It then appends the header, a boundary
 * line and the text part. For each attachment it adds a boundary line, a part header, the base64
 * data and a line break, and it ends with the closing boundary.
 */
#include "internet/mail/message.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include "internet/module/constants.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/memreader.h"
#include "runtime/process/uuid.h"
#include "runtime/regex/regexp.h"
#include "runtime/text/base64.h"
#include "runtime/text/quote.h"
#include "runtime/time/localtime.h"

namespace network::email {

namespace {

// The longest base64 line in an attachment before CR LF is inserted.
constexpr unsigned k_line = 76;

std::string crlf() { return cons::lstr_CRLF.to_string(); }

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

std::string quoted(const std::string& text) {
  std::string out;
  runtime::quote_string(text.data(), static_cast<unsigned>(text.size()), out);
  return out;
}

// The "filename" parameter of an attachment: the name in double quotes, or, when it holds
// anything but printable ASCII, quotes or backslashes, its RFC 2231 form in UTF-8.
std::string filename_parameter(const std::string& name) {
  const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7E && c != '"' && c != '\\';
  });
  if (plain) return "filename=\"" + name + "\"";
  static const char digits[] = "0123456789ABCDEF";
  // For "a b.txt" the result is filename="a b.txt". A name holding "é" (bytes C3 A9) gives
  // filename*=UTF-8''%C3%A9, since every byte outside letters, digits and the listed marks is
  // percent-encoded.
  std::string out = "filename*=UTF-8''";
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 15];
    }
  }
  return out;
}

// Trimmed, every bare LF made CR LF, ended by CR LF.
std::string normalised_body(const std::string& body) {
  const runtime::lstr_t trimmed = runtime::lstr_t(body).trim();
  // Replaces each LF that has no CR before it, so "a\nb\r\nc" becomes "a\r\nb\r\nc".
  static const runtime::regexp_t bare_lf("(?<!\r)\n", 32);
  // An empty body can have null data, so the empty literal is passed in its place.
  std::string text = bare_lf.replace_by(trimmed.data != nullptr ? trimmed.data : "", static_cast<int>(trimmed.length),
                                        "\r\n", 2);
  return text + crlf();
}

void append(part_list_t& list, const sh_mail_part_t& part) {
  if (list.size() >= list.max_size()) throw std::length_error("list too long");
  list.push_back(part);
}

}  // namespace

std::size_t text_part_t::read(char* buffer, std::size_t size) {
  // At the end this returns 0 and rewinds pos, so the next read starts the part from the beginning
  // again.
  if (pos >= text.size()) {
    pos = 0;
    return 0;
  }
  const std::size_t n = std::min(size, text.size() - pos);
  std::copy_n(text.data() + pos, n, buffer);
  pos += static_cast<unsigned>(n);
  return n;
}

attach_part_t::attach_part_t(const std::string& path) {
  std::string content;
  // The whole file is read and encoded when the part is built, before any transfer starts.
  runtime::read_file(runtime::str_memreader_t(content), path.c_str(), 0, runtime::read_whole_file);
  runtime::add_b64_encoded(runtime::lstr_t(content), data);
}

std::size_t attach_part_t::read(char* buffer, std::size_t size) {
  std::size_t delivered = 0;
  for (;;) {
    // state 0 copies data and state 2 means the end was reached. State 1 writes the CR LF that
    // ends a line, with column counting its bytes so it can span two buffers. For 100 encoded
    // bytes and a large buffer, one call returns 76 bytes, CR LF, 24 bytes and CR LF. The next
    // call returns 0 and resets.
    if (state == 2) {
      pos = column = 0;
      state = 0;
      return 0;
    }
    if (state == 0) {
      if (pos >= data.size()) {
        // The bytes gathered so far are returned now, and the 0 that ends the part comes on the
        // next call.
        state = 2;
        return delivered;
      }
      const std::size_t n = std::min({size - delivered, data.size() - pos, std::size_t(k_line - column)});
      std::copy_n(data.data() + pos, n, buffer + delivered);
      pos += static_cast<unsigned>(n);
      column += static_cast<unsigned>(n);
      delivered += n;
      // Returns here only when the buffer is full mid-line, so the last short line still gets its
      // CR LF.
      if (column < k_line && pos < data.size()) return delivered;
      column = 0;
      state = 1;
    }
    const std::size_t n = std::min(std::size_t(2 - column), size - delivered);
    std::copy_n(&cons::lstr_CRLF.data[column], n, buffer + delivered);
    column += static_cast<unsigned>(n);
    delivered += n;
    if (column < 2) return delivered;
    column = 0;
    state = 0;
  }
}

std::string encode_header_text(const std::string& charset, const std::string& text) {
  // Printable ASCII passes unchanged. Anything else becomes a single RFC 2047 base64 word of the
  // form "=?UTF-8?B?...?=".
  const bool printable = std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7E;
  });
  if (printable) return text;
  std::string out = "=?" + charset + "?B?";
  runtime::add_b64_encoded(runtime::lstr_t(text), out);
  return out + "?=";
}

void append_user_headers(bool& content_type_given, text_part_t& part, const user_headers_t& lines) {
  static const char digits[] = "0123456789ABCDEF";
  content_type_given = false;
  for (const std::string& line : lines) {
    // The line "X-Tag:a" gives "X-Tag: a". Without a colon the whole line is the name and the
    // value is empty, and an empty name is skipped. The value ends at its first NUL and keeps its
    // leading blanks.
    const std::size_t colon = line.find(':');
    const std::string name = line.substr(0, colon);
    if (name.empty()) continue;
    std::string value;
    if (colon != std::string::npos) {
      const std::size_t end = line.find('\0', colon + 1);
      value = line.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
    }
    if (!content_type_given && runtime::lstr_t(name).ic_eq("Content-Type")) content_type_given = true;
    std::string& out = part.text;
    // In the name, blanks, controls and non-ASCII bytes become '_'. In the value, controls and
    // bytes above 0x7F become \xHH, so a tab is written \x09 and no header can be split across
    // lines.
    for (char c : name) out += static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x80 ? '_' : c;
    out += ": ";
    for (char c : value) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b > 0x7F) {
        out += "\\x";
        out += digits[b >> 4];
        out += digits[b & 15];
      } else {
        out += c;
      }
    }
    out += crlf();
  }
}

// Shuffles a fixed 36-character alphabet, so every boundary has the same length and the same
// characters, in a random order.
std::string make_boundary() {
  std::string boundary = "qwerTYUIopasDFGHjklZXCVbnm1234567890";
  std::random_device device;
  std::mt19937 random(device());
  for (std::size_t i = 1; i < boundary.size(); ++i) {
    std::uniform_int_distribution<std::size_t> pick(0, i);
    std::swap(boundary[i], boundary[pick(random)]);
  }
  return boundary;
}

part_list_t build_message(const std::string& from, const std::string& mailer, const std::string& body,
                          const std::string& subject, const user_headers_t& headers, const addr_list_t& to,
                          const attach_list_t& attachments, const user_headers_t& body_headers) {
  // What would start a header line of its own is refused before anything is built.
  for (const std::string& recipient : to) {
    if (has_line_break(recipient)) {
      exceptions_namespace::api_exception::raise("unable to send mail because of line break in recipient \"%s\"",
                                                 quoted(recipient).c_str());
    }
  }
  for (const attach_t& a : attachments) {
    if (has_line_break(a.content_type)) {
      exceptions_namespace::api_exception::raise(
          "unable to send mail because of line break in content type \"%s\" of attachment \"%s\"",
          quoted(a.content_type).c_str(), quoted(a.name).c_str());
    }
  }

  // Each message gets a new boundary. The same delimiter part is reused before the text and before
  // each attachment.
  const std::string boundary = make_boundary();
  const auto delimiter = std::make_shared<text_part_t>(cons::lstr_DoubleDash.to_string() + boundary + crlf());

  auto header = std::make_shared<text_part_t>();
  std::string& h = header->text;
  h = cons::lstr_MimeVer.to_string() + crlf();
  h += cons::lstr_From.to_string() + encode_header_text("UTF-8", from) + crlf();
  std::string recipients;
  for (const std::string& recipient : to) {
    if (!recipients.empty()) recipients += cons::lstr_ComaSpace.to_string();
    recipients += recipient;
  }
  h += cons::lstr_To.to_string() + recipients + crlf();
  h += cons::lstr_CT.to_string() + "multipart/mixed; boundary=" + boundary + crlf();
  h += cons::lstr_XMailer.to_string() + mailer + crlf();
  if (!subject.empty()) h += cons::lstr_Subj.to_string() + encode_header_text("UTF-8", subject) + crlf();
  h += cons::lstr_MessageId.to_string() + "<" + runtime::get_uuid() + ">" + crlf();
  h += cons::lstr_Date.to_string();
  // rfc1123_date appends the local time to h.
  runtime::localtime_t().rfc1123_date(h);
  h += crlf();
  bool ignored = false;
  // User headers come after the fixed ones and before the blank line that ends the header.
  append_user_headers(ignored, *header, headers);
  h += crlf();

  auto text = std::make_shared<text_part_t>();
  bool content_type_given = false;
  append_user_headers(content_type_given, *text, body_headers);
  // The text/plain UTF-8 type is added only when the body headers give no Content-Type.
  if (!content_type_given) text->text += cons::lstr_CT.to_string() + "text/plain; charset=UTF-8" + crlf();
  text->text += crlf() + normalised_body(body);

  part_list_t list;
  append(list, header);
  append(list, delimiter);
  // The header goes first and the text third, because send's debug trace reads these two
  // positions.
  append(list, text);
  const auto line_break = std::make_shared<text_part_t>(crlf());
  for (const attach_t& a : attachments) {
    auto part_header = std::make_shared<text_part_t>(
        cons::lstr_CT.to_string() + a.content_type + crlf() + cons::lstr_CD.to_string() + "attachment; " +
        filename_parameter(a.name) + crlf() + cons::lstr_CTE.to_string() + "base64" + crlf() + crlf());
    auto data = std::make_shared<attach_part_t>(a.path);
    append(list, delimiter);
    append(list, part_header);
    append(list, data);
    // The data already ends with CR LF, and this extra CR LF comes before the next boundary line.
    append(list, line_break);
  }
  append(list, std::make_shared<text_part_t>(cons::lstr_DoubleDash.to_string() + boundary +
                                             cons::lstr_DoubleDash.to_string() + crlf()));
  return list;
}

}  // namespace network::email
