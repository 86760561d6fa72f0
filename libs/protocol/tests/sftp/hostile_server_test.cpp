// The channel against a peer that breaks it: a python3 script that speaks "SFTP" commands and
// answers with the bodies each case gives.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "piped_process.h"
#include "protocol/sftp/errors.h"
#include "runtime/fs/file_ops.h"
#include "sftp/bridge.h"
#include "sftp/channel.h"
#include "temp_dir.h"

namespace {

namespace sftp = network::proto::sftp;
using namespace kst_proto_testing;

// A packet in the script's notation: the request id as "{id}".
std::string scripted(const std::string& packet) { return hex(packet).replace(10, 8, "{id}"); }

struct run_t {
  std::string failure;             // the channel error, or "(no error)"
  std::vector<std::string> heard;  // what the operation's callback heard, in order
};

// Starts the script with the replies, runs `op` on a fresh client and waits until its callback
// is heard or the channel fails; then the client goes.
run_t run(const std::vector<std::string>& replies,
          const std::function<void(sftp::client_t&, std::vector<std::string>&)>& op) {
  run_t result;
  kst_testing::temp_dir_t dir("kst-sftp-hostile");
  // Each reply becomes one more script argument after the "docs" name, in the order given.
  std::vector<std::string> argv = {kst_testing::k_python, KST_HOSTILE_SFTP_SERVER, "docs"};
  argv.insert(argv.end(), replies.begin(), replies.end());
  // The script's log goes to server.log in the temporary directory. The expectation below prints
  // it when neither a callback line nor a channel failure came.
  kst_testing::piped_process_t server(argv, dir / "server.log");
  {
    // The inner scope destroys bridge and client before the result is returned. A callback still
    // pending is answered then, so each case's heard column is what that teardown leaves, such as
    // "7 connection lost" for a broken reply.
    sftp_bridge_t bridge(server, sftp_bridge_t::mode_t::commands, "docs");
    sftp::sh_client_t client = bridge.client();
    op(*client, result.heard);
    // Only the first callback line is waited for. Later lines, such as one from the client's
    // teardown, can still be pushed before the scope ends.
    const bool heard = bridge.run_until([&] { return !result.heard.empty(); }, std::chrono::minutes(1));
    EXPECT_TRUE(heard || bridge.failure()) << kst_testing::read_file(dir / "server.log");
    // channel_error gives "(no error)" when the bridge has no failure, so a clean run and a broken
    // one compare as plain strings.
    result.failure = channel_error(bridge.failure());
  }
  return result;
}

void remove_op(sftp::client_t& client, std::vector<std::string>& heard) {
  // One line per answer in the form "code message", for example "7 connection lost".
  client.remove("f", [&heard](const sftp::error_t& e) { heard.push_back(std::to_string(e.code) + " " + e.message); });
}

// The length comes first so std::bind can fix it and leave the two-argument shape that the case
// table's op expects.
void read_op(unsigned length, sftp::client_t& client, std::vector<std::string>& heard) {
  client.read("h", 0, length, [&heard](const runtime::lstr_t& piece, const sftp::error_t& e) {
    // The form is "[piece] code message", so a read answered with no bytes starts with "[] ".
    heard.push_back("[" + piece.to_string() + "] " + std::to_string(e.code) + " " + e.message);
  });
}

TEST(SftpHostileServer, BrokenRepliesStopTheChannel) {
  using namespace std::placeholders;
  // _1 and _2 forward the client and the heard list, so this matches the op signature of the
  // cases.
  const auto read_4k = std::bind(read_op, 4096, _1, _2);
  const auto open = [](sftp::client_t& client, std::vector<std::string>& heard) {
    client.open("f", runtime::file::OF_READONLY, {}, [&heard](std::string&& h, const sftp::error_t& e) {
      heard.push_back("[" + h + "] " + std::to_string(e.code) + " " + e.message);
    });
  };
  // A STATUS reply already in script notation. The cases that append a byte, rewrite the length or
  // cut the body start from it.
  const std::string status = scripted(status_packet(0, 0));
  const struct {
    const char* name;
    std::function<void(sftp::client_t&, std::vector<std::string>&)> op;
    std::string reply;
    std::string failure;
    std::string heard;  // when the client has gone
  } cases[] = {
      // The body declares a megabyte and stalls after a few bytes: the count is refused at once.
      {"data beyond its packet", read_4k, "1000000:0000000e 67 {id} 000003e8 0102030405",
       "bad: unexpected end of packet #103", "[] 7 connection lost"},
      {"data beyond its read", std::bind(read_op, 4, _1, _2), "00000011 67 {id} 00000008 0001020304050607",
       "unexpected DATA of 8 bytes for a read of 4 bytes at seq #1", "[] 7 connection lost"},
      {"string beyond its packet", open, "1000000:0000000d 66 {id} 7fffffff 6869", "bad: unexpected end of packet #102",
       "[] 7 connection lost"},
      {"length 0", remove_op, "00000000 65", "bad: unexpected end of packet #101", "7 connection lost"},
      {"length without an id", remove_op, "00000004 65 000000", "bad: unexpected end of packet #101",
       "7 connection lost"},
      {"bytes after the packet", remove_op, status + "ff", "unexpected data after command at #1", "7 connection lost"},
      {"bytes left in the packet", remove_op, "00000012" + status.substr(8) + "ff",
       "unexpected data after command at #1", "7 connection lost"},
      {"body ends inside the packet", remove_op, status.substr(0, 30), "bad: unexpected end of packet #101",
       "7 connection lost"},
      {"body ends before the type", remove_op, "0000", "unexpected end of data", "7 connection lost"},
  };
  // Each case starts its own script and client, so a channel broken by one case cannot affect the
  // next.
  for (const auto& c : cases) {
    const run_t result = run({c.reply}, c.op);
    EXPECT_EQ(result.failure, c.failure) << c.name;
    // Exactly one line is expected: the callback runs once, with the teardown's result, and never
    // with content from the broken reply.
    EXPECT_EQ(result.heard, std::vector<std::string>{c.heard}) << c.name;
  }
}

TEST(SftpHostileServer, NamesArriveAsTheyAreForTheCallerToCheck) {
  // The length 4 keeps the embedded NUL, which a plain const char* would cut to "n".
  const std::vector<std::string> names = {"../up", "/etc/passwd", "a\\b", ".", std::string("n\0ul", 4), "plain"};
  std::vector<sftp::name_t> entries;
  for (const std::string& n : names) entries.push_back({{}, n, "l"});
  std::vector<std::string> listed;
  std::vector<bool> plain;
  // The first reply is one NAME packet with all six entries. The second is a STATUS carrying code
  // 1 and "End of file", which ends the listing.
  const run_t result = run({scripted(name_packet(0, entries)), scripted(status_packet(0, 1, "End of file"))},
                           [&](sftp::client_t& client, std::vector<std::string>& heard) {
                             client.readdir("d", [&](sftp::name_t&& entry, const sftp::error_t& e) {
                               // Only the ending status adds to heard, so heard is exactly {"1"}.
                               // That first line is also what lets run stop waiting.
                               if (e.code != 0) heard.push_back(std::to_string(e.code));
                               // This runs on every call, including the final error call, so
                               // listed gets one more item than names.
                               listed.push_back(entry.filename);
                               plain.push_back(sftp::is_plain_file_name(entry.filename));
                               return true;
                             });
                           });
  EXPECT_EQ(result.failure, "(no error)");
  EXPECT_EQ(result.heard, std::vector<std::string>{"1"});
  listed.pop_back();  // the empty entry of the end
  plain.pop_back();
  EXPECT_EQ(listed, names);
  // Only "plain" passes. Names with "..", a leading slash, a backslash, the single dot or a NUL
  // are delivered unchanged but fail the check.
  EXPECT_EQ(plain, (std::vector<bool>{false, false, false, false, false, true}));
}

}  // namespace
