/*
 * Tests cmd_builder, which builds one text command as a request_queue: the name, an optional body
 * descriptor, escaped parameters and CR LF, then any body pieces and a closing CR LF. Parameters
 * go into room set aside by reserve, and each append is checked against that room. An optional
 * callback runs once when the built requests are released and is told whether the last request was
 * sent. The last test feeds builder output to cmd_parser to show that the two agree.
 */
#include "protocol/command/builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "command/recorder.h"
#include "protocol/records/params.h"
#include "runtime/exceptions/kinds.h"
#include "text/error_text.h"

namespace {

using network::request_queue;
using network::proto::cmd_builder;

// Takes the queue by rvalue, so a builder's get() can be passed straight in.
std::string bytes_of(request_queue&& queue) {
  std::string out;
  queue.copy(out);
  return out;
}

// A builder whose callback counts its calls and notes the flag.
struct counted {
  int calls = 0;
  bool sent = false;
  // The lambda holds this, so the counter must outlive the queue that receives the callback.
  cmd_builder::callback_type callback() {
    return [this](bool s) {
      ++calls;
      sent = s;
    };
  }
};

TEST(CommandBuilder, LinesAndDescriptors) {
  EXPECT_EQ(bytes_of(cmd_builder("ALIVE", false).get()), "ALIVE\r\n");
  // A builder that may carry a body writes N when no body piece is added.
  EXPECT_EQ(bytes_of(cmd_builder("SFTP", true).get()), "SFTP N\r\n");

  counted done;
  {
    cmd_builder b("SFTP", true, done.callback());
    // Room for the escaped parameter, two spaces, the ten digits of the number and the closing CR
    // LF.
    b.reserve(cmd_builder::calc_param_size("a b") + 1 + 11 + 2);
    b.append_space();
    b.serialize_param("a b", true);
    b.append_space();
    b.append_number(4294967295u);
    b.body(std::string("x"));
    b.body(std::make_shared<std::string>("yz"));
    EXPECT_EQ(b.body_size(), 3u);
    request_queue q = b.get();
    // get() alone does not call back, because the queue still holds the requests.
    EXPECT_EQ(done.calls, 0);
    std::string out;
    q.copy(out);
    // N becomes T plus the body length, and the body follows the header line with its own CR LF.
    EXPECT_EQ(out, "SFTP T3 a%Sb 4294967295\r\nxyz\r\n");
    // Marking only the last request as sent makes the callback report true when q goes out of
    // scope.
    for (auto* r = q.front(); r != nullptr; r = r->next())
      if (r->next() == nullptr) r->mark_as_send();
  }
  EXPECT_EQ(done.calls, 1);
  EXPECT_TRUE(done.sent);

  counted dropped;
  // A queue dropped unsent calls back with false.
  cmd_builder("ALIVE", false, dropped.callback()).get();  // released unsent
  EXPECT_EQ(dropped.calls, 1);
  EXPECT_FALSE(dropped.sent);
}

TEST(CommandBuilder, Parameters) {
  cmd_builder b("X", false);
  const std::string tab_and_bytes = std::string("a b%\t") + "\xff";
  // Room for four spaces, the four parameters and CR LF; the bytes parameter is sized once and
  // counted twice.
  b.reserve(4 * 1 + cmd_builder::calc_param_size("") + cmd_builder::calc_param_size("a\r\nb, c") +
            cmd_builder::calc_param_size(tab_and_bytes) * 2 + 2);
  b.append_space();
  b.serialize_param("", true);
  b.append_space();
  b.serialize_param("a\r\nb, c", true);
  b.append_space();
  b.serialize_param(tab_and_bytes, true);
  b.append_space();
  b.serialize_param(tab_and_bytes, false);
  // An empty parameter becomes %Z; with false as the second argument, spaces and % pass as they
  // are, while the tab and byte 0xFF are still escaped.
  EXPECT_EQ(bytes_of(b.get()), "X %Z a%Lb%Mc a%Sb%P%09%FF a b%%09%FF\r\n");

  // A second batch of parameters goes to a request of its own.
  cmd_builder two("Y", false);
  two.reserve(2);
  two.append_space();
  two.append("1", 1);
  two.reserve(3 + 2);
  two.append(" 22", 3);
  // The two requests still read as one line.
  EXPECT_EQ(bytes_of(two.get()), "Y 1 22\r\n");
}

TEST(CommandBuilder, BodyPieceKinds) {
  cmd_builder b("B", true);
  auto block = std::shared_ptr<char[]>(new char[4]{'d', 'e', 'f', 'g'});
  request_queue pieces = request_queue::request::create_cloned("bc", 2, {});
  // A shared block given with a size sends only that prefix, here def and then d.
  b.body(std::string("a")).body(std::move(pieces)).body(block, 3).body(std::shared_ptr<void>(block, block.get()), 1);
  // An empty string and a null pointer add nothing to the body.
  b.body(std::string()).body(std::shared_ptr<std::string>());
  EXPECT_EQ(bytes_of(b.get()), "B T7\r\nabcdefd\r\n");
  // Calling body, even with an empty piece, switches the descriptor from N to T0.
  EXPECT_EQ(bytes_of(cmd_builder("B", true).body(std::string()).get()), "B T0\r\n\r\n");
}

TEST(CommandBuilder, RefusesWhatItCannotWrite) {
  using bug = exceptions_namespace::BUG_exception;
  EXPECT_EQ(error_text<bug>([] { cmd_builder("ALIVE", false).body(std::string("x")); }),
            "assertion failed: has_a_body_");
  // Without a reserve there is no request to append to.
  EXPECT_EQ(error_text<bug>([] { cmd_builder("A", false).append_space(); }), "assertion failed: !queue_.empty()");
  EXPECT_EQ(error_text<bug>([] {
              cmd_builder b("A", false);
              b.reserve(3);
              // Four digits do not fit in three bytes of room.
              b.append_number(1234);
            }),
            "assertion failed: length <= room_");
  EXPECT_EQ(error_text<bug>([] {
              cmd_builder b("A", false);
              b.reserve(2);
              b.append_space();
              // get() needs two bytes of room for CR LF.
              b.get();  // no room left for CR LF
            }),
            "assertion failed: length <= room_");

  // The nine digits of the body length.
  const auto big = std::shared_ptr<void>(new char[1], [](void* p) { delete[] static_cast<char*>(p); });
  cmd_builder largest("L", true);
  largest.body(big, 999999998).body(big, 1);
  EXPECT_EQ(largest.body_size(), 999999999u);
  // The body length gets nine digits, so 999999999 is the largest total.
  EXPECT_EQ(error_text<bug>([&] { largest.body(big, 1); }), "assertion failed: body_size() + size <= max_body_size");
  std::string header;
  request_queue q = largest.get();
  // The first request holds the header line alone.
  header.assign(static_cast<const char*>(q.front()->const_buffer().data()), q.front()->const_buffer().size());
  EXPECT_EQ(header, "L T999999999\r\n");
}

// What the parser reports of one command.
class last_command : public network::proto::text_proto_cmd_parser_events_t {
 public:
  bool cmd_name_arrived(const std::string& n) override {
    name = n;
    // Returns true only for BODY, the one name the test builds with a body descriptor.
    return n == "BODY";
  }
  void cmd_header_parsed(unsigned, boost::optional<unsigned>, const boost::iterator_range<const char*>&) override {}
  void cmd_complete(unsigned, boost::optional<unsigned>, const boost::iterator_range<const char*>& p,
                    std::vector<char>& b) override {
    params = network::proto::split_and_dequote_params(p, false);
    body.assign(b.begin(), b.end());
    ++completed;
  }
  void cmd_body_piece_arrived(unsigned, unsigned) override {}

  std::string name, body;
  std::vector<std::string> params;
  int completed = 0;
};

// Random commands written by the builder read back the same through the parser, cut at random
// points.
TEST(CommandBuilder, ParserReadsWhatTheBuilderWrites) {
  // A fixed seed keeps the rounds reproducible.
  std::mt19937 random(20210331);
  auto random_text = [&](std::size_t max) {
    std::string text(random() % (max + 1), '\0');
    // Any byte, including CR, LF, space and NUL, can appear in a parameter or a body.
    for (char& c : text) c = static_cast<char>(random() % 256);
    return text;
  };
  kst_proto_testing::owner_t owner;
  auto seen = std::make_shared<last_command>();
  owner.set_cmd_listener(seen);
  // One parser serves all rounds, so each command must end exactly where the next one begins.
  network::proto::cmd_parser parser(owner, false, "rcv");
  for (int round = 0; round < 300; ++round) {
    const bool with_body = random() % 2 == 0;
    const std::string name = with_body ? "BODY" : "CMD" + std::to_string(random() % 100);
    std::vector<std::string> params;
    for (unsigned i = random() % 5; i != 0; --i) params.push_back(random_text(20));
    cmd_builder b(name, with_body);
    // Two bytes for CR LF, plus a space and the escaped size for each parameter.
    unsigned room = 2;
    for (const auto& p : params) room += 1 + cmd_builder::calc_param_size(p);
    b.reserve(room);
    for (const auto& p : params) {
      b.append_space();
      b.serialize_param(p, true);
    }
    // A command with a descriptor but no body piece is sent with "N".
    const std::string body = with_body && random() % 3 != 0 ? random_text(100) : std::string();
    if (!body.empty()) b.body(std::string(body));
    const std::string wire = bytes_of(b.get());

    for (std::size_t at = 0; at < wire.size();) {
      // Each feed takes 1 to 40 bytes, so commands are split at any point.
      const std::size_t n = std::min<std::size_t>(1 + random() % 40, wire.size() - at);
      parser.feed(wire.data() + at, static_cast<unsigned>(n));
      at += n;
    }
    // Exactly one command completes per round, once its last piece arrives.
    ASSERT_EQ(seen->completed, round + 1);
    EXPECT_EQ(seen->name, name);
    EXPECT_EQ(seen->params, params);
    EXPECT_EQ(seen->body, body);
  }
}

}  // namespace
