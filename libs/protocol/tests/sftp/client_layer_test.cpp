/*
 * Tests the client layer. They cover how VFS names map to clients and INIT commands, and what the
 * layer logs for each packet. They also check that body writers parse replies the same however
 * they are split, reject broken replies with the right kind of error, and refuse writes once their
 * client is gone. Replies and errors go through channel_t and the helpers of channel.h.
 */
#include "protocol/sftp/client_layer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/capture.h"
#include "protocol/sftp/errors.h"
#include "runtime/exceptions/kinds.h"
#include "sftp/channel.h"
#include "text/error_text.h"

namespace {

namespace sftp = network::proto::sftp;
using network::proto::exceptions_namespace::sftp_error;
using sftp::exceptions_namespace::bad_message;
using namespace kst_proto_testing;

TEST(SftpClientLayer, OneClientPerVfsWhateverTheCase) {
  std::vector<std::string> sent;
  sftp::client_layer_t layer(
      [&](network::request_queue&& q) {
        std::string bytes;
        q.copy(bytes);
        sent.push_back(bytes);
        return 1u;
      },
      "tcp://peer");
  // DOCS repeats docs in another case and is dropped, the first spelling kept; the list comes back
  // sorted without regard to case, which is why Logs follows docs.
  layer.set_vfs_list({"docs", "Logs", "DOCS", "a%b"});
  EXPECT_EQ(layer.get_vfs_list(), (std::vector<std::string>{"a%b", "docs", "Logs"}));

  // Lookup ignores case, but INIT names the VFS as this call spelled it, Docs; the second lookup
  // returns the same client and sends nothing.
  const sftp::sh_client_t docs = layer.get_client("Docs");
  ASSERT_TRUE(docs);
  EXPECT_EQ(layer.get_client("DOCS"), docs);
  EXPECT_EQ(sent, std::vector<std::string>{"SFTP T9 Docs\r\n" + unhex("000000050100000003") + "\r\n"});
  ASSERT_TRUE(layer.get_client("a%b"));
  EXPECT_EQ(sent.back().substr(0, 14), "SFTP T9 a%Pb\r\n");  // the VFS parameter is quoted

  {
    kst_test::captured_lines log("CRIT,TextProtocol/SFTP:TRACE");
    // An unlisted VFS gives no client and one TRACE line.
    EXPECT_FALSE(layer.get_client("other"));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"TextProtocol/SFTP tr0 tcp://peer: requested VFS \"other\" not implemented"});
  }
  // Clearing the list keeps clients already made but stops new ones; neither call sends an INIT,
  // so sent stays at 2.
  layer.set_vfs_list({});
  EXPECT_EQ(layer.get_client("docs"), docs);
  EXPECT_FALSE(layer.get_client("logs"));
  EXPECT_EQ(sent.size(), 2u);

  EXPECT_TRUE(layer.make_body_writer("DOCS"));
  // A body writer needs an existing client; for a VFS without one it throws.
  EXPECT_EQ(error_text<sftp_error>([&] { layer.make_body_writer("logs"); }), "unexpected VFS \"logs\" requested");
}

TEST(SftpClientLayer, PacketsAreLogged) {
  kst_test::captured_lines log("CRIT,TextProtocol/SFTP:DEBUG1");
  channel_t ch;
  ch.reply(version_packet(3));
  ch.client->close("h");
  ch.reply(status_packet(1, 0));
  // Each line names the packet type with its number and counts the bytes after the type byte:
  // CLOSE of handle h is a 4-byte id plus 4 + 1 bytes of string, 9; STATUS with code 0 and two
  // empty strings is 4 + 4 + 4 + 4 = 16.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"TextProtocol/SFTP db1 test: snd SSH_FXP_INIT (#1, 4 bytes)",
                                                   "TextProtocol/SFTP db1 test: rcv SSH_FXP_VERSION (#2, 4 bytes)",
                                                   "TextProtocol/SFTP db1 test: snd SSH_FXP_CLOSE (#4, 9 bytes)",
                                                   "TextProtocol/SFTP db1 test: rcv SSH_FXP_STATUS (#101, 16 bytes)"}));
}

TEST(SftpBodyWriter, RepliesInAnyPiecesParseAsWhole) {
  const sftp::attributes_t full{
      .size = 1, .uid = 2, .gid = 3, .permissions = 4, .atime = 5, .mtime = 6, .extended = {{"a", "b"}, {"", "cd"}}};
  const std::vector<std::string> replies = {
      handle_packet(1, "handle"), status_packet(2, 4, "Failure", "en"),
      data_packet(3, "payload"),  name_packet(4, {{full, "f1", "l1"}, {{}, "f2", ""}}),
      attrs_packet(5, full),      status_packet(6, 1),
  };
  // What the operations hear, with the payload of a read joined.
  const auto run = [&](unsigned piece) {
    channel_t ch;
    std::vector<std::string> heard;
    std::string payload;
    ch.reply(version_packet(3, {{"ext@x", "1"}, {"more", ""}}), piece);
    ch.client->opendir("d",
                       [&](std::string&& h, const sftp::error_t& e) { heard.push_back(h + std::to_string(e.code)); });
    ch.client->remove("f", [&](const sftp::error_t& e) { heard.push_back(e.message + e.language); });
    ch.client->read("h", 0, 100, [&](const runtime::lstr_t& p, const sftp::error_t&) {
      // An empty piece ends the read, so this line holds the whole payload however the reply was
      // split.
      if (p.length == 0) heard.push_back("read " + payload);
      payload += p.to_string();
    });
    ch.client->readdir("h", [&](sftp::name_t&& n, const sftp::error_t& e) {
      heard.push_back(n.filename + n.longname + (n.attrs == full ? " full" : "") + std::to_string(e.code));
      return true;
    });
    ch.client->fstat("h",
                     [&](sftp::attributes_t&& a, const sftp::error_t&) { heard.push_back(a == full ? "full" : "?"); });
    for (const std::string& reply : replies) ch.reply(reply, piece);
    return heard;
  };
  // The NAME reply makes readdir ask again with id 6 (opendir to fstat took 1 to 5), and
  // status_packet(6, 1) answers it: the last line, "1", is readdir's end with an empty entry.
  const std::vector<std::string> whole = run(0);
  EXPECT_EQ(whole,
            (std::vector<std::string>{"handle0", "Failureen", "read payload", "f1l1 full0", "f20", "full", "1"}));
  EXPECT_EQ(run(1), whole);
  EXPECT_EQ(run(3), whole);
}

TEST(SftpBodyWriter, BrokenBodies) {
  const struct {
    bool version;  // VERSION processed first
    std::string body;
    unsigned piece;
    std::string error;  // "bad: ..." for bad_message, else sftp_error
  } cases[] = {
      {true, unhex("0000"), 0, "unexpected end of data"},
      {true, unhex("00000001"), 0, "unexpected end of data"},
      {true, unhex("00000005c9000000"), 0, "unexpected packet type #201"},
      {true, unhex("0000000503"), 0, "unexpected packet type #3"},
      {false, handle_packet(1, "h"), 0, "unexpected packet type #102 for version #0"},
      {true, status_packet(1, 0).substr(0, 12), 3, "bad: unexpected end of packet #101"},
      {true, status_packet(1, 0).substr(0, 12), 0, "bad: unexpected end of packet #101"},
      {true, unhex("0000000165"), 0, "bad: unexpected end of packet #101"},
      {true, unhex("0000000d68000000010000000000000000"), 0, "unexpected NAME"},
  };
  for (const auto& c : cases) {
    channel_t ch;
    // Without VERSION first, even a well-formed HANDLE is refused, reporting version 0.
    if (c.version) ch.reply(version_packet(3));
    // A pending readdir gives the broken replies a request to match against.
    ch.client->readdir("h", {});
    // The truncated STATUS must fail the same fed in pieces of 3 as whole.
    EXPECT_EQ(channel_error_of([&] { ch.reply(c.body, c.piece); }), c.error) << hex(c.body);
  }
}

TEST(SftpBodyWriter, RefusesOnceItsClientIsGone) {
  std::unique_ptr<channel_t> ch = std::make_unique<channel_t>();
  ch->reply(version_packet(3));
  const sftp::sh_body_writer writer = ch->layer.make_body_writer("docs");
  ch.reset();
  const std::string body = status_packet(1, 0);
  // The first write after the channel is gone throws; later writes and complete() are then ignored
  // without throwing.
  EXPECT_EQ(error_text<sftp_error>([&] { writer->write(body.data(), 4); }), "SFTP client of the body is gone");
  writer->write(body.data() + 4, static_cast<unsigned>(body.size() - 4));  // ignored from then on
  writer->complete();
}

}  // namespace
