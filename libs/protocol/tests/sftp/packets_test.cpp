/*
 * Checks the SFTP request builder byte by byte, its assertions on misuse, the attribute encoding
 * and its size accounting, packet type names, and the plain-file-name check. Each built packet is
 * flattened into a string by finished and compared as hex, and fields() drops the spaces so an
 * expectation can be written field by field. A builder is used in a fixed order:
 * create_header_request with the parameter size, then the parameters, then set_id when the builder
 * was made with true, then finish. The misuse test shows which of these steps are asserted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/sftp/attributes.h"
#include "protocol/sftp/compose.h"
#include "protocol/sftp/packets.h"
#include "runtime/exceptions/kinds.h"
#include "sftp/channel.h"
#include "text/error_text.h"

namespace {

namespace sftp = network::proto::sftp;
using ::exceptions_namespace::BUG_exception;
using kst_proto_testing::fields;
using kst_proto_testing::hex;
using sftp::commands::compose::cmd_builder;

std::string finished(cmd_builder& b) {
  std::string out;
  b.finish().copy(out);
  return out;
}

TEST(SftpPackets, RequestLayoutIsByteExact) {
  // true means the packet carries a request id that must be set before finish. A builder made with
  // false, like INIT below, has no id field, and calling set_id on it is a bug.
  cmd_builder close(sftp::SSH_FXP_CLOSE, true);
  close.create_header_request(cmd_builder::calc_param_size("h1"));
  close.serialize_param("h1");
  close.set_id(7);
  // Length 0x0b = 11: type 1 + id 4 + string length prefix 4 + "h1" 2.
  EXPECT_EQ(hex(finished(close)), "0000000b0400000007000000026831");

  cmd_builder init(sftp::SSH_FXP_INIT, false);
  init.create_header_request(4);
  init.add_uint32(3);
  // With no id, the length is 5: one type byte plus the uint32 3.
  EXPECT_EQ(hex(finished(init)), "000000050100000003");

  // 64-bit numbers high half first; parameters of a second batch and linked data follow the header.
  cmd_builder write(sftp::SSH_FXP_WRITE, true);
  write.create_header_request(8);
  write.add_uint64((std::uint64_t{1} << 32) + 2);
  // The cloned "xyz" is linked after the first batch. reserve(4) then opens room for a second
  // batch, whose uint32 follows the data.
  write.append_queue(network::request_queue::request::create_cloned("xyz", 3, {}));
  write.reserve(4);
  write.add_uint32(0xA1B2C3D4);
  write.set_id(0x01020304);
  // 0x14 = 20 = type 1 + id 4 + uint64 8 + "xyz" 3 + uint32 4. set_id came last yet the id sits in
  // the header.
  EXPECT_EQ(hex(finished(write)), fields("00000014 06 01020304 0000000100000002 78797a a1b2c3d4"));

  cmd_builder empty(sftp::SSH_FXP_READDIR, true);
  empty.set_id(1);
  // An id with no parameters still gives a complete packet of length 5.
  EXPECT_EQ(hex(finished(empty)), "000000050c00000001");
}

TEST(SftpPackets, BuilderMisuseIsABug) {
  // error_text runs f and returns the text of the BUG_exception it throws.
  const auto bug = [](auto&& f) { return error_text<BUG_exception>(f); };
  // Adding a parameter before create_header_request finds no queue to write into.
  EXPECT_EQ(bug([] { cmd_builder(sftp::SSH_FXP_STAT, true).add_uint32(1); }), "assertion failed: !queue_.empty()");
  EXPECT_EQ(bug([] { cmd_builder(sftp::SSH_FXP_STAT, true).finish(); }),
            "assertion failed: !generate_id_ && \"id must be set before serializing\"");
  EXPECT_EQ(bug([] { cmd_builder(sftp::SSH_FXP_INIT, false).set_id(1); }),
            "assertion failed: generate_id_ && \"id not required or already set\"");
  EXPECT_EQ(bug([] {
              cmd_builder b(sftp::SSH_FXP_STAT, true);
              b.set_id(1);
              b.set_id(2);
            }),
            "assertion failed: generate_id_ && \"id not required or already set\"");
  EXPECT_EQ(bug([] {
              cmd_builder b(sftp::SSH_FXP_STAT, true);
              // The header reserves room for 3 bytes, and a uint32 needs 4.
              b.create_header_request(3);
              b.add_uint32(1);
            }),
            "assertion failed: length <= room_");
}

TEST(SftpPackets, AttributesEncoding) {
  using attrs = sftp::attributes_t;
  // The size is above 32 bits, so both halves of the 64-bit field are checked.
  const attrs full{
      .size = 0x100000002, .uid = 1, .gid = 2, .permissions = 0644, .atime = 3, .mtime = 4, .extended = {{"t", "dd"}}};
  attrs uid_only;
  uid_only.uid = 5;
  uid_only.atime = 6;
  const struct {
    attrs value;
    std::string bytes;
  } cases[] = {
      {attrs(), "00000000"},
      {uid_only, "00000000"},  // half pairs are not sent
      // flags, size, uid and gid, permissions, times, one extension pair
      {full, "8000000f 0000000100000002 00000001 00000002 000001a4 00000003 00000004 00000001 0000000174 000000026464"},
  };
  for (const auto& c : cases) {
    cmd_builder b(sftp::SSH_FXP_ATTRS, true);
    b.create_header_request(cmd_builder::calc_param_size(c.value));
    b.serialize_param(c.value);
    b.set_id(0);
    // substr(18) skips 9 bytes of header (length 4, type 1, id 4), leaving only the attributes.
    EXPECT_EQ(hex(finished(b)).substr(18), fields(c.bytes));
    // encoded_size must match the bytes actually written. Half the hex digit count is the byte
    // count.
    EXPECT_EQ(c.value.encoded_size(), fields(c.bytes).size() / 2);
  }
  sftp::name_t entry{full, "f", "-rw f"};
  // 8 covers two 4-byte string length prefixes, 1 is "f", 5 is "-rw f", and the attributes follow.
  EXPECT_EQ(entry.encoded_size(), 8 + 1 + 5 + full.encoded_size());
}

TEST(SftpPackets, TypeNames) {
  EXPECT_STREQ(sftp::packet_type_str(1), "SSH_FXP_INIT");
  EXPECT_STREQ(sftp::packet_type_str(20), "SSH_FXP_SYMLINK");
  // A number with no named type, like 0 below, maps to SSH_FXP_UNKNOWN.
  EXPECT_STREQ(sftp::packet_type_str(21), "SSH_FXP_UNKNOWN");
  EXPECT_STREQ(sftp::packet_type_str(105), "SSH_FXP_ATTRS");
  EXPECT_STREQ(sftp::packet_type_str(201), "SSH_FXP_EXTENDED_REPLY");
  EXPECT_STREQ(sftp::packet_type_str(0), "SSH_FXP_UNKNOWN");
}

TEST(SftpPackets, PlainFileNames) {
  // Dots are allowed anywhere except as the whole names "." and "..".
  for (const char* good : {"a", "a.txt", "..a", "a..", ".profile"}) EXPECT_TRUE(sftp::is_plain_file_name(good)) << good;
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "/", "a/b", "/etc", "a\\b", std::string("a\0b", 3)})
    EXPECT_FALSE(sftp::is_plain_file_name(bad)) << bad;
}

}  // namespace
