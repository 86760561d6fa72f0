#include "protocol/layer/alive_sender.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using network::proto::alive_sender;
using clock_type = std::chrono::steady_clock;

std::string text_of(const network::request_queue& q) {
  std::string out;
  q.copy(out);
  return out;
}

const runtime::timegap_t period(20, -3);  // 20 ms

// The lines go out one period apart, the first one period after create; once the owner lets
// the sender go its timer is gone too, so run() returns with nothing left to do.
TEST(AliveSender, SendsEveryPeriodUntilReleased) {
  asio::io_context io;
  std::vector<std::string> lines;
  std::vector<clock_type::time_point> times;
  std::shared_ptr<alive_sender> sender;
  const auto created = clock_type::now();
  sender = alive_sender::create(
      io, "",
      [&](network::request_queue&& q) {
        lines.push_back(text_of(q));
        times.push_back(clock_type::now());
        if (lines.size() == 3) sender.reset();
      },
      period);
  io.run();
  EXPECT_EQ(sender, nullptr);
  EXPECT_EQ(lines, std::vector<std::string>(3, "ALIVE 0 0 %Z\r\n"));
  ASSERT_EQ(times.size(), 3u);
  // The timer is armed again before a line is sent, so the gaps between the sends themselves
  // may fall short of the period by the time a send takes; the n-th send is n periods late.
  for (unsigned i = 0; i < times.size(); ++i) EXPECT_GE(times[i] - created, (i + 1) * std::chrono::milliseconds(20));
}

TEST(AliveSender, CarriesTheProgressItWasTold) {
  asio::io_context io;
  std::vector<std::string> lines;
  std::vector<std::pair<unsigned, unsigned>> progress;
  std::shared_ptr<alive_sender> sender;
  sender = alive_sender::create(
      io, "agent 7",
      [&](network::request_queue&& q) {
        lines.push_back(text_of(q));
        sender.reset();
      },
      period);
  sender->add_progress_function([&](unsigned arrived, unsigned speed) { progress.emplace_back(arrived, speed); });
  sender->add_progress_function([&](unsigned arrived, unsigned) { progress.emplace_back(arrived, 0xFFFFFFFF); });
  sender->arrived_updated(4294967295u);
  sender->speed_updated(56);
  sender->arrived_updated(1234);
  io.run();
  EXPECT_EQ(lines, std::vector<std::string>{"ALIVE 1234 56 agent%S7\r\n"});
  EXPECT_EQ(progress, (std::vector<std::pair<unsigned, unsigned>>{{4294967295u, 0},
                                                                  {4294967295u, 0xFFFFFFFF},
                                                                  {4294967295u, 56},
                                                                  {4294967295u, 0xFFFFFFFF},
                                                                  {1234, 56},
                                                                  {1234, 0xFFFFFFFF}}));
}

// A failing send leaves run() for its caller; the next period is armed already.
TEST(AliveSender, SendFailureReachesTheRunningThread) {
  asio::io_context io;
  int calls = 0;
  std::shared_ptr<alive_sender> sender;
  sender = alive_sender::create(
      io, "x",
      [&](network::request_queue&&) {
        if (++calls == 1) throw std::runtime_error("peer gone");
        sender.reset();
      },
      period);
  EXPECT_THROW(io.run(), std::runtime_error);
  EXPECT_EQ(calls, 1);
  io.restart();
  io.run();
  EXPECT_EQ(calls, 2);
}

}  // namespace
