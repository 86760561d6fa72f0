/*
 * Exercises three parts of the command-handler layer. It checks the parameter-count rule through
 * the text of the error it throws. It reads the random eight-word hexadecimal text back through
 * the quote-aware splitter and load_8hex. It drives base_impl through a subclass that writes down
 * each hook it gets and each call its progress watcher gets.
 */
#include "protocol/command/handler.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "protocol/records/errors.h"
#include "protocol/records/params.h"
#include "text/error_text.h"

namespace {

namespace proto = network::proto;
using proto::exceptions_namespace::text_protocol_error;
using strings = std::vector<std::string>;

TEST(CommandHandlers, CheckParamNumber) {
  // Each row holds the received count, the first bound, the second bound, the range flag and the
  // expected text. With the flag set, the bounds are a minimum and a maximum, and 0 means no
  // maximum, so 200 against 2..0 passes. Without the flag, the count must equal one of the two
  // bounds, so 1 against "2 or 2" fails. A row expects "(no error)" when nothing is thrown.
  const std::vector<std::tuple<unsigned, unsigned, unsigned, bool, std::string>> rows = {
      {2, 2, 0, true, "(no error)"},
      {200, 2, 0, true, "(no error)"},
      {1, 2, 0, true, "command X wants 2 parameters at least instead of 1 received"},
      {0, 1, 0, true, "command X wants 1 parameter at least instead of 0 received"},
      {4, 1, 3, true, "command X wants no more than 3 parameters instead of 4 received"},
      {2, 0, 1, true, "command X wants no more than 1 parameter instead of 2 received"},
      {3, 2, 3, false, "(no error)"},
      {2, 2, 2, false, "(no error)"},
      {1, 2, 2, false, "command X wants 2 or 2 parameters instead of 1 received"},
  };
  for (const auto& [count, first, second, range, message] : rows)
    EXPECT_EQ(error_text<text_protocol_error>(
                  [&] { proto::check_param_number("X", strings(count, "p"), first, second, range); }),
              message)
        << count << " " << first << " " << second;
}

TEST(CommandHandlers, RandomWordsReadBack) {
  unsigned drawn[8];
  const std::string text = proto::make_random_uns8(drawn);
  // The text is eight words of eight hexadecimal digits with a space between each, so 8 * 8 + 7 =
  // 71, with the spaces at 8, 17 and so on up to 62.
  ASSERT_EQ(text.size(), 71u);
  for (std::size_t i = 8; i < text.size(); i += 9) EXPECT_EQ(text[i], ' ') << i;
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef "), std::string::npos);

  const strings words = proto::split_and_dequote_params(
      boost::iterator_range<const char*>(text.data(), text.data() + text.size()), false);
  unsigned back[8];
  auto it = words.cbegin();
  // load_8hex moves the iterator past the eight words it takes, so reaching cend shows nothing was
  // left over.
  proto::load_8hex(it, words.cend(), back);
  EXPECT_EQ(it, words.cend());
  EXPECT_EQ(std::vector<unsigned>(back, back + 8), std::vector<unsigned>(drawn, drawn + 8));

  const strings seven(7, "ff");
  auto short_it = seven.cbegin();
  // One word short, it throws and leaves the iterator where it was.
  EXPECT_EQ(error_text<text_protocol_error>([&] { proto::load_8hex(short_it, seven.cend(), back); }),
            "8 hexadecimal words wanted instead of 7 left");
  EXPECT_EQ(short_it, seven.cbegin());
}

class recording_watcher : public proto::cmd::handler::progress_watcher::iface {
 public:
  void arrived_updated(unsigned received) override { seen.push_back("arrived " + std::to_string(received)); }
  void speed_updated(unsigned speed) override { seen.push_back("speed " + std::to_string(speed)); }
  strings seen;
};

class test_handler : public proto::cmd::handler::base_impl {
 public:
  test_handler() { watchers_.push_back(watcher); }
  bool has_data_descriptor() override { return true; }
  void on_parsed() override { events.push_back("parsed " + std::string(params_.begin(), params_.end())); }
  void on_progress(unsigned size, unsigned received, unsigned speed) override {
    events.push_back("progress " + std::to_string(size) + " " + std::to_string(received) + " " + std::to_string(speed));
  }
  void run() override {
    events.push_back("run " + std::string(body_.begin(), body_.end()));
    // Flipping has_body_ after run is what makes execute leave the caller's vector as it was in
    // the second half of the test.
    if (give_back) has_body_ = !has_body_;
  }

  // Moving the parse time back lets the next progress report see time gone by: 2 bytes after 2
  // seconds give the speed 1 seen below.
  void parsed_seconds_ago(std::uint64_t seconds) { parsed_at_ -= seconds * 100000000; }

  std::shared_ptr<recording_watcher> watcher = std::make_shared<recording_watcher>();
  strings events;
  bool give_back = false;
};

TEST(CommandHandlers, BaseTakesTheListenerEvents) {
  test_handler handler;
  EXPECT_TRUE(handler.arrived("ANY"));
  const std::string params = "a b";
  handler.parse(3, 2u, boost::iterator_range<const char*>(params.data(), params.data() + params.size()));
  // No time has passed since parse, so the speed is 0; each report reaches both on_progress and
  // the watcher.
  handler.body_piece_arrived(2, 1);
  handler.parsed_seconds_ago(2);
  handler.body_piece_arrived(2, 2);
  std::vector<char> body = {'x', 'y'};
  // Afterwards the caller's vector holds the handler's empty body, while run saw xy.
  handler.execute(body);
  EXPECT_TRUE(body.empty());  // the handler's old body
  EXPECT_EQ(handler.events, (strings{"parsed a b", "progress 2 1 0", "progress 2 2 1", "run xy"}));
  EXPECT_EQ(handler.watcher->seen, (strings{"arrived 1", "speed 0", "arrived 2", "speed 1"}));

  test_handler giving_back;
  giving_back.give_back = true;
  giving_back.parse(0, 1u, {});
  std::vector<char> kept = {'k'};
  giving_back.execute(kept);
  EXPECT_EQ(kept, std::vector<char>{'k'});
  EXPECT_EQ(proto::cmd::handler::unknown_command::message("FOO"), "unknown command \"FOO\"");
}

}  // namespace
