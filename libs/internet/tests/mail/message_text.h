// The bytes a mail message must have, built by hand from the pieces that change with every
// message (boundary, message id, date), for byte-exact comparisons.
#pragma once

#include <string>
#include <vector>

namespace kst_internet_test {

struct message_pieces_t {
  std::string boundary, message_id, date;
};

// The changing pieces as a received message shows them.
inline message_pieces_t pieces_of(const std::string& message) {
  const auto value = [&](const std::string& prefix) {
    const std::size_t at = message.find("\r\n" + prefix);
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + 2 + prefix.size();
    return message.substr(start, message.find("\r\n", start) - start);
  };
  return {value("Content-Type: multipart/mixed; boundary="), value("Message-Id: <").substr(0, 36), value("Date: ")};
}

struct expected_attachment_t {
  std::string content_type, disposition, base64_lines;
};

inline std::string expected_message(const message_pieces_t& p, const std::string& from, const std::string& to,
                                    const std::string& mailer, const std::string& subject_line,
                                    const std::string& user_lines, const std::string& text_part,
                                    const std::vector<expected_attachment_t>& attachments) {
  std::string m = "MIME-Version: 1.0\r\nFrom: " + from + "\r\nTo: " + to +
                  "\r\nContent-Type: multipart/mixed; boundary=" + p.boundary + "\r\nX-Mailer: " + mailer + "\r\n" +
                  subject_line + "Message-Id: <" + p.message_id + ">\r\nDate: " + p.date + "\r\n" + user_lines +
                  "\r\n--" + p.boundary + "\r\n" + text_part;
  for (const auto& a : attachments) {
    m += "--" + p.boundary + "\r\nContent-Type: " + a.content_type + "\r\nContent-Disposition: attachment; " +
         a.disposition + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + a.base64_lines + "\r\n";
  }
  return m + "--" + p.boundary + "--\r\n";
}

}  // namespace kst_internet_test
