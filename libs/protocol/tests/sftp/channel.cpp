/*
 * Builds SFTP reply packets as raw bytes with the command builder, converts bytes to and from
 * hexadecimal for comparisons, and implements channel_t, whose sender keeps each outgoing command
 * instead of sending it. A test makes a channel_t, which sends INIT at once, and feeds replies
 * through reply(), which hands them to a fresh body writer in pieces. It then reads what went out
 * with packet() and packets_from(), which strip and check the SFTP command framing around each
 * packet.
 */
#include "channel.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "protocol/sftp/errors.h"

namespace kst_proto_testing {

namespace {

using sftp::commands::compose::cmd_builder;

std::string bytes_of(cmd_builder&& b) {
  std::string out;
  b.finish().copy(out);
  return out;
}

// Every reply built here carries a request id, set right after a header sized for `param_size`
// bytes of fields besides that id; VERSION has no id and is built directly.
cmd_builder reply(unsigned char type, std::uint32_t id, unsigned param_size) {
  cmd_builder b(type, true);
  b.create_header_request(param_size);
  b.set_id(id);
  return b;
}

}  // namespace

std::string version_packet(std::uint32_t version, const std::vector<std::pair<std::string, std::string>>& extensions) {
  cmd_builder b(sftp::SSH_FXP_VERSION, false);
  // The header counts only the version's 4 bytes; each extension pair asks for room for its two
  // strings before writing them.
  b.create_header_request(4);
  b.add_uint32(version);
  for (const auto& [name, data] : extensions) {
    b.reserve(cmd_builder::calc_param_size(name) + cmd_builder::calc_param_size(data));
    b.serialize_param(name);
    b.serialize_param(data);
  }
  return bytes_of(std::move(b));
}

std::string status_packet(std::uint32_t id, std::uint32_t code, const std::string& message,
                          const std::string& language) {
  cmd_builder b = reply(sftp::SSH_FXP_STATUS, id,
                        4 + cmd_builder::calc_param_size(message) + cmd_builder::calc_param_size(language));
  b.add_uint32(code);
  b.serialize_param(message);
  b.serialize_param(language);
  return bytes_of(std::move(b));
}

std::string handle_packet(std::uint32_t id, const std::string& handle) {
  cmd_builder b = reply(sftp::SSH_FXP_HANDLE, id, cmd_builder::calc_param_size(handle));
  b.serialize_param(handle);
  return bytes_of(std::move(b));
}

std::string data_packet(std::uint32_t id, const std::string& payload) {
  cmd_builder b = reply(sftp::SSH_FXP_DATA, id, cmd_builder::calc_param_size(payload));
  b.serialize_param(payload);
  return bytes_of(std::move(b));
}

std::string name_packet(std::uint32_t id, const std::vector<sftp::name_t>& entries) {
  unsigned size = 4;
  for (const auto& entry : entries) size += cmd_builder::calc_param_size(entry);
  cmd_builder b = reply(sftp::SSH_FXP_NAME, id, size);
  b.add_uint32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& entry : entries) b.serialize_param(entry);
  return bytes_of(std::move(b));
}

std::string attrs_packet(std::uint32_t id, const sftp::attributes_t& attrs) {
  cmd_builder b = reply(sftp::SSH_FXP_ATTRS, id, cmd_builder::calc_param_size(attrs));
  b.serialize_param(attrs);
  return bytes_of(std::move(b));
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    // High nibble first: bytes 0x01 0xa4 give "01a4".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& digits) {
  std::string out;
  // Two digits make one byte; an odd last digit is dropped, since the loop needs a whole pair.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

std::string channel_error(const std::exception_ptr& error) {
  if (!error) return "(no error)";
  try {
    // bad_message is caught ahead of the general sftp_error handler so it gets the "bad: " prefix;
    // exceptions of other kinds leave this function.
    std::rethrow_exception(error);
  } catch (const network::proto::sftp::exceptions_namespace::bad_message::shell& e) {
    return std::string("bad: ") + e.what();
  } catch (const network::proto::exceptions_namespace::sftp_error::shell& e) {
    return e.what();
  }
}

std::string fields(std::string spaced) {
  std::erase(spaced, ' ');
  return spaced;
}

channel_t::channel_t()
    : layer(
          [this](network::request_queue&& command) {
            // Keeps the bytes rather than sending them and returns the count of commands kept so
            // far, starting at 1.
            std::string bytes;
            command.copy(bytes);
            commands.push_back(std::move(bytes));
            return static_cast<unsigned>(commands.size());
          },
          "test") {
  // The list is set first because get_client returns no client for an unlisted VFS; making the
  // client sends INIT as commands[0].
  layer.set_vfs_list({"docs"});
  client = layer.get_client("docs");
}

void channel_t::reply(const std::string& body, unsigned piece) {
  const sftp::sh_body_writer writer = layer.make_body_writer("docs");
  // 0 means one piece; the max with 1 keeps the step nonzero, and an empty body writes nothing
  // before complete(). A 17-byte body with piece 14 goes as 14 bytes, then 3.
  if (piece == 0) piece = static_cast<unsigned>(std::max<std::size_t>(body.size(), 1));
  for (std::size_t at = 0; at < body.size(); at += piece)
    writer->write(body.data() + at, static_cast<unsigned>(std::min<std::size_t>(piece, body.size() - at)));
  writer->complete();
}

std::string channel_t::packet(std::size_t i) const {
  const std::string& command = commands.at(i);
  const std::size_t eol = command.find("\r\n");
  // Header line, CRLF, packet, CRLF: for INIT the header "SFTP T9 docs" ends at 12 in a 25-byte
  // command, so the packet starts at 14 and has 25 - 12 - 4 = 9 bytes.
  const std::string body = command.substr(eol + 2, command.size() - eol - 4);
  EXPECT_EQ(command.substr(0, eol), "SFTP T" + std::to_string(body.size()) + " docs");
  EXPECT_EQ(command.substr(command.size() - 2), "\r\n");
  return body;
}

std::vector<std::string> channel_t::packets_from(std::size_t from) const {
  std::vector<std::string> out;
  for (std::size_t i = from; i < commands.size(); ++i) out.push_back(packet(i));
  return out;
}

}  // namespace kst_proto_testing
