// A command parser with an owner and a listener that writes every event down as a line of
// text, for the tests, the fuzz target and the benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/command/parser.h"

namespace kst_proto_testing {

class recorder_t : public network::proto::text_proto_cmd_parser_events_t {
 public:
  using range = boost::iterator_range<const char*>;

  bool cmd_name_arrived(const std::string& name) override {
    add("name " + name);
    return with_descriptor.count(name) != 0;
  }
  void cmd_header_parsed(unsigned seq, boost::optional<unsigned> size, const range& params) override {
    add("header " + std::to_string(seq) + " " + text(size) + " [" + std::string(params.begin(), params.end()) + "]");
    if (on_header) on_header();
  }
  void cmd_complete(unsigned seq, boost::optional<unsigned> size, const range& params,
                    std::vector<char>& body) override {
    add("complete " + std::to_string(seq) + " " + text(size) + " [" + std::string(params.begin(), params.end()) + "] " +
        std::string(body.begin(), body.end()));
    if (on_complete) on_complete();
  }
  void cmd_body_piece_arrived(unsigned size, unsigned received) override {
    // Pieces depend on how the bytes were cut: only the last one of a body is kept.
    const std::string line = "piece " + std::to_string(size) + " " + std::to_string(received);
    if (!events.empty() && events.back().rfind("piece ", 0) == 0)
      events.back() = line;
    else
      add(line);
  }

  std::set<std::string> with_descriptor = {"SFTP"};
  std::function<void()> on_header;
  std::function<void()> on_complete;
  std::vector<std::string> events;
  bool keep = true;  // false: events are counted only

 private:
  static std::string text(boost::optional<unsigned> size) { return size ? std::to_string(*size) : "-"; }
  void add(std::string line) {
    if (keep) events.push_back(std::move(line));
  }
};

class owner_t : public network::proto::cmd_parser_owner_t {
 public:
  std::string connection_name() const override { return "tcp://peer"; }
  std::uint32_t expected_received_seq() const override { return expected; }
  void advance_received_seq() override { ++expected; }

  std::uint32_t expected = 0;
};

// A body writer that counts what it gets.
class counting_writer_t : public network::proto::body_writer_iface {
 public:
  void write(const char*, unsigned length) override { bytes += length; }
  std::uint64_t bytes = 0;
};

}  // namespace kst_proto_testing
