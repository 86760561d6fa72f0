/*
 * Tests the SFTP client over a channel_t. Requests wait until VERSION arrives and then leave in
 * order with rising ids. The tests check how requests and open flags are encoded, how each reply
 * kind completes its operation, how readdir repeats, and the errors for replies that match no
 * usable operation. They also check what operations hear when the channel goes and how ids skip
 * pending ones after wrapping. trace_t turns each callback into a line of text, so each test
 * compares one list of lines.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "protocol/sftp/client.h"
#include "protocol/sftp/errors.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file_ops.h"
#include "sftp/channel.h"
#include "sftp/client_impl.h"
#include "text/error_text.h"

namespace {

namespace sftp = network::proto::sftp;
using kst_proto_testing::channel_t;
using kst_proto_testing::hex;
using network::proto::exceptions_namespace::sftp_error;
using sftp::error_t;
using namespace kst_proto_testing;
using namespace runtime::file;

// Code, then message and language only when present: "2 No such file en", or just "0".
std::string text(const error_t& e) {
  return std::to_string(e.code) + (e.message.empty() ? "" : " " + e.message) +
         (e.language.empty() ? "" : " " + e.language);
}

// Callbacks that write down what they hear.
struct trace_t {
  std::vector<std::string> lines;

  sftp::open_callback_t open(const std::string& tag) {
    return
        [this, tag](std::string&& handle, const error_t& e) { lines.push_back(tag + " [" + handle + "] " + text(e)); };
  }
  sftp::status_callback_t status(const std::string& tag) {
    return [this, tag](const error_t& e) { lines.push_back(tag + " " + text(e)); };
  }
  sftp::read_callback_t read(const std::string& tag) {
    return [this, tag](const runtime::lstr_t& piece, const error_t& e) {
      lines.push_back(tag + " [" + piece.to_string() + "] " + text(e));
    };
  }
  // Returns true for the first `wanted` entries.
  sftp::readdir_callback_t readdir(const std::string& tag, int wanted = 1000) {
    return [this, tag, wanted](sftp::name_t&& entry, const error_t& e) mutable {
      lines.push_back(tag + " [" + entry.filename + "|" + entry.longname + "] " + text(e));
      // Counts down before comparing: with wanted 1 the first entry already returns false, ending
      // the listing.
      return --wanted > 0;
    };
  }
  sftp::stat_callback_t stat(const std::string& tag) {
    return [this, tag](sftp::attributes_t&& a, const error_t& e) {
      lines.push_back(tag + " size=" + (a.size ? std::to_string(*a.size) : "-") + " " + text(e));
    };
  }
};

using lines = std::vector<std::string>;

TEST(SftpClient, RequestsWaitForVersionThenLeaveInOrder) {
  trace_t t;  // outlives the channel: requests still open are told when it goes
  channel_t ch;
  sftp::attributes_t mode;
  mode.permissions = 0644;
  // 0644 is 0x1a4, the last field of the first expected line; these flags give pflags 0x39 (READ,
  // CREAT, TRUNC, EXCL), with OF_NOSHARE adding no bit.
  ch.client->open("f", OF_READONLY | OF_CREATE | OF_TRUNCATE | OF_EXCLUSIVE | OF_NOSHARE, mode, t.open("open"));
  // An offset above 32 bits goes out as two words, 00000001 then 00000002.
  ch.client->read("h", (std::uint64_t{1} << 32) + 2, 10, t.read("read"));
  ch.client->write("h", 5, network::request_queue::request::create_cloned("abc", 3, {}), t.status("write"));
  // Only INIT has left: requests made before VERSION wait.
  ASSERT_EQ(ch.commands.size(), 1u);
  EXPECT_EQ(ch.commands[0], "SFTP T9 docs\r\n" + unhex("000000050100000003") + "\r\n");

  ch.reply(version_packet(3));
  ch.client->remove("f", t.status("remove"));
  ch.client->rename("a", "b", t.status("rename"));
  ch.client->opendir("d", t.open("opendir"));
  ch.client->readdir("dh", t.readdir("readdir"));
  ch.client->mkdir("d", mode, t.status("mkdir"));
  ch.client->rmdir("d", t.status("rmdir"));
  ch.client->stat("p", t.stat("stat"));
  ch.client->lstat("p", t.stat("lstat"));
  ch.client->fstat("h", t.stat("fstat"));
  ch.client->close("h");
  // Each line, with blanks between fields, holds length, type, request id and then the fields; ids
  // run 1 to 13 in call order, the three early requests first.
  const lines expected = {
      "00000016 03 00000001 0000000166 00000039 00000004000001a4",
      "00000016 05 00000002 0000000168 0000000100000002 0000000a",
      "00000019 06 00000003 0000000168 0000000000000005 00000003616263",
      "0000000a 0d 00000004 0000000166",
      "0000000f 12 00000005 0000000161 0000000162",
      "0000000a 0b 00000006 0000000164",
      "0000000b 0c 00000007 000000026468",
      "00000012 0e 00000008 0000000164 00000004000001a4",
      "0000000a 0f 00000009 0000000164",
      "0000000a 11 0000000a 0000000170",
      "0000000a 07 0000000b 0000000170",
      "0000000a 08 0000000c 0000000168",
      "0000000a 04 0000000d 0000000168",
  };
  lines sent;
  // Skips commands[0], the INIT.
  for (const std::string& p : ch.packets_from(1)) sent.push_back(hex(p));
  lines wanted;
  for (const std::string& e : expected) wanted.push_back(fields(e));
  EXPECT_EQ(sent, wanted);
  // No reply has come, so nothing is heard yet.
  EXPECT_TRUE(t.lines.empty());
}

TEST(SftpClient, OpenFlags) {
  const struct {
    int flags;
    std::string pflags;  // hexadecimal, or the error
  } cases[] = {
      {OF_READWRITE, "00000003"},
      {OF_READONLY, "00000001"},
      {OF_WRITEONLY | OF_CREATE, "0000000a"},
      {OF_WRITEONLY | OF_TRUNCATE | OF_EXCLUSIVE, "00000032"},
      {OF_READWRITE | OF_READONLY, "invalid access mode in #12 flags"},
      {OF_CREATE, "invalid access mode in #1 flags"},
  };
  for (const auto& c : cases) {
    trace_t t;
    channel_t ch;
    ch.reply(version_packet(3));
    const std::string bug =
        error_text<::exceptions_namespace::BUG_exception>([&] { ch.client->open("f", c.flags, {}, t.open("open")); });
    if (bug == "(no error)") {
      // The pflags field starts at byte 14, after length 4, type 1, id 4 and the path "f" as 4 + 1
      // bytes, which is hex offset 28.
      EXPECT_EQ(hex(ch.packet(1)).substr(28, 8), c.pflags) << c.flags;
      EXPECT_TRUE(t.lines.empty());
    } else {
      EXPECT_EQ(bug, c.pflags);
      EXPECT_EQ(t.lines, lines{"open [] 7 connection lost en"});  // heard before the throw
      // Only INIT: the refused open sends nothing.
      EXPECT_EQ(ch.commands.size(), 1u);
    }
  }
}

TEST(SftpClient, RepliesCompleteTheirOperations) {
  trace_t t;
  channel_t ch;
  ch.reply(version_packet(3, {{"posix-rename@openssh.com", "1"}}));
  ch.client->open("f", OF_READONLY, {}, t.open("open"));  // 1
  ch.client->open("g", OF_READONLY, {}, t.open("fail"));  // 2
  ch.client->read("h", 0, 10, t.read("read"));            // 3
  ch.client->read("h", 10, 10, t.read("eof"));            // 4
  ch.client->fstat("h", t.stat("fstat"));                 // 5
  ch.client->write("h", 0, {}, t.status("write"));        // 6
  ch.client->close("h");                                  // 7
  ch.client->read("h", 0, 0, t.read("empty"));            // 8
  sftp::attributes_t a;
  a.size = 42;
  ch.reply(handle_packet(1, "H1"));
  ch.reply(status_packet(2, 2, "No such file", "en"));
  ch.reply(data_packet(3, "abc"), 14);  // the payload in two pieces: "a", then "bc"
  ch.reply(status_packet(4, 1, "End of file"));
  ch.reply(attrs_packet(5, a));
  ch.reply(status_packet(6, 0));
  ch.reply(status_packet(7, 0));
  ch.reply(data_packet(8, ""));
  // A DATA reply is heard piece by piece and then closed by an empty piece with code 0; an
  // end-of-file status gives only the empty piece with code 1. The close (id 7) has no callback,
  // so its status adds no line, and the empty DATA for the 0-byte read is heard once, as its end.
  EXPECT_EQ(t.lines, (lines{"open [H1] 0", "fail [] 2 No such file en", "read [a] 0", "read [bc] 0", "read [] 0",
                            "eof [] 1 End of file", "fstat size=42 0", "write 0", "empty [] 0"}));
}

TEST(SftpClient, ReaddirRepeatsUntilStatusOrRefusal) {
  trace_t t;
  channel_t ch;
  ch.reply(version_packet(3));
  const sftp::name_t a{{}, "a", "la"}, b{{}, "b", "lb"}, c{{}, "c", "lc"};
  ch.client->readdir("d1", t.readdir("all"));
  // Each NAME makes the client send READDIR again for the same handle with the next id, 2 and then
  // 3; the status ends the listing with an empty entry.
  ch.reply(name_packet(1, {a, b}));
  ch.reply(name_packet(2, {c}));
  ch.reply(status_packet(3, 1, "End of file"));
  EXPECT_EQ(t.lines, (lines{"all [a|la] 0", "all [b|lb] 0", "all [c|lc] 0", "all [|] 1 End of file"}));
  // Each NAME was followed by another READDIR for the same handle.
  EXPECT_EQ(hex(ch.packet(2)), "0000000b0c00000002000000026431");
  EXPECT_EQ(hex(ch.packet(3)), "0000000b0c00000003000000026431");

  t.lines.clear();
  ch.client->readdir("d2", t.readdir("one", 1));
  ch.reply(name_packet(4, {a, b, c}));
  // The callback refuses after a, so b and c are never heard.
  EXPECT_EQ(t.lines, lines{"one [a|la] 0"});
  // INIT, three READDIRs for d1 and one for d2.
  EXPECT_EQ(ch.commands.size(), 5u);  // no further READDIR
}

TEST(SftpClient, UnusableRepliesRelease) {
  trace_t t;
  channel_t ch;
  ch.reply(version_packet(3));
  ch.client->write("h", 0, {}, t.status("write"));
  // A HANDLE for a write's id is unusable: the write is released with connection lost (7) before
  // the throw, so a later STATUS for id 1 finds no operation.
  EXPECT_EQ(error_text<sftp_error>([&] { ch.reply(handle_packet(1, "x")); }), "unexpected async op for seq #1");
  EXPECT_EQ(t.lines, lines{"write 7 connection lost en"});
  EXPECT_EQ(error_text<sftp_error>([&] { ch.reply(status_packet(1, 0)); }), "unknown command id #1");
  // A second VERSION is refused too, and no callback hears anything more.
  EXPECT_EQ(error_text<sftp_error>([&] { ch.reply(version_packet(3)); }), "unexpected packet type #2 for version #3");
  EXPECT_EQ(t.lines.size(), 1u);
}

TEST(SftpClient, GoingClientEndsEveryOperation) {
  trace_t t;
  {
    channel_t ch;
    // Before VERSION the requests are only deferred; when the channel goes they hear no connection
    // (6).
    ch.client->remove("a", t.status("deferred1"));
    ch.client->read("h", 0, 1, t.read("deferred2"));
  }
  EXPECT_EQ(t.lines, (lines{"deferred1 6 no connection en", "deferred2 [] 6 no connection en"}));

  t.lines.clear();
  {
    channel_t ch;
    ch.reply(version_packet(3));
    ch.client->stat("p", t.stat("pending1"));
    ch.client->readdir("d", t.readdir("pending2"));
    ch.client->open("f", OF_READONLY, {}, t.open("answered"));
    ch.client->read("h", 0, 10, t.read("half"));
    ch.reply(handle_packet(3, "h"));
    // The reply of the read breaks off: its operation goes with the writer.
    const auto writer = ch.layer.make_body_writer("docs");
    // The first 16 bytes are 13 bytes of length, type, id and payload length, then 3 payload
    // bytes, which the read hears as "012".
    const std::string part = data_packet(4, "0123456789").substr(0, 16);
    writer->write(part.data(), static_cast<unsigned>(part.size()));
  }
  // writer is destroyed before ch, so the broken read hears connection lost first; the channel's
  // end then closes the stat and readdir still pending.
  EXPECT_EQ(t.lines, (lines{"answered [h] 0", "half [012] 0", "half [] 7 connection lost en",
                            "pending1 size=- 7 connection lost en", "pending2 [|] 7 connection lost en"}));
}

TEST(SftpClient, CallbacksThatThrowAreHeardOnce) {
  channel_t ch;
  int calls = 0;
  ch.reply(version_packet(3));
  ch.client->remove("a", [&](const error_t&) {
    ++calls;
    throw std::runtime_error("callback");
  });
  // The callback's exception leaves reply; resetting the client afterwards does not call the
  // callback again.
  EXPECT_THROW(ch.reply(status_packet(1, 0)), std::runtime_error);
  ch.client.reset();
  EXPECT_EQ(calls, 1);
}

TEST(SftpClient, IdsSkipPendingOnesWhenTheyWrap) {
  using impl = sftp::client_t::impl_t;
  impl::pending_map pending;
  // With nothing pending, the id after 0 is 1.
  EXPECT_EQ(impl::next_free_id(0, pending), 1u);
  for (const std::uint32_t id : {0xFFFFFFFFu, 0u, 1u, 3u}) pending.emplace(id, nullptr);
  // From 0xFFFFFFFE, the ids 0xFFFFFFFF, 0 and 1 are pending, so the search wraps and lands on 2.
  EXPECT_EQ(impl::next_free_id(0xFFFFFFFE, pending), 2u);
  // 3 is pending, so the next free id is 4.
  EXPECT_EQ(impl::next_free_id(2, pending), 4u);
}

}  // namespace
