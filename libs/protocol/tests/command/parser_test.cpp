/*
 * Drives cmd_parser through the owner_t and recorder_t test helpers and checks what comes out: the
 * event lines the listener wrote down, the text of any parser violation, and the sequence number
 * the owner expects next. Most cases are fed twice, as one buffer and as one byte per feed, and
 * the two runs must agree. Other tests cover the header size limit, descriptor warnings, trace
 * logging, the global commands_received counter, listeners swapped or dropped within a buffer, an
 * owner that stops parsing, a listener that throws, and bodies sent to a writer or a file.
 */
#include "protocol/command/parser.h"

#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "command/recorder.h"
#include "logging/capture.h"
#include "protocol/command/counters.h"
#include "protocol/records/errors.h"
#include "protocol/setup/switches.h"
#include "temp_dir.h"

namespace {

using kst_proto_testing::owner_t;
using kst_proto_testing::recorder_t;
using network::proto::cmd_parser;
using strings = std::vector<std::string>;

// Holds one run's result; the defaulted equality compares all three fields, so a table row fails
// on a wrong event, a wrong error text or a wrong final sequence number alike.
struct outcome_t {
  strings events;
  std::string error;  // empty when the bytes were taken
  std::uint32_t expected;

  bool operator==(const outcome_t&) const = default;
};

// Lets gtest print an outcome when a comparison fails.
std::ostream& operator<<(std::ostream& out, const outcome_t& o) {
  for (const auto& e : o.events) out << e << " | ";
  return out << "error: " << o.error << " | expected " << o.expected;
}

// Feeds the bytes whole, or one byte per feed.
outcome_t run(const std::string& bytes, bool use_seq, std::uint32_t expected, bool split) {
  owner_t owner;
  owner.expected = expected;
  auto listener = std::make_shared<recorder_t>();
  owner.set_cmd_listener(listener);
  // "rcv" is the word the parser puts before each received header in its trace log, as
  // LogsReceivedCommandsAtTrace3 shows.
  cmd_parser parser(owner, use_seq, "rcv");
  outcome_t out;
  // Only parser violations are caught and turned into the error text; any other exception leaves
  // run.
  try {
    if (split) {
      for (char c : bytes) parser.feed(&c, 1);
    } else {
      parser.feed(bytes.data(), static_cast<unsigned>(bytes.size()));
    }
  } catch (const network::proto::exceptions_namespace::internal_parser_violation::shell& e) {
    out.error = e.what();
  }
  // Events are taken after a violation too, so what the listener got before the bad byte is
  // compared as well.
  out.events = listener->events;
  out.expected = owner.expected;
  return out;
}

// One row of the wire table: the bytes, the sequence number the owner expects before and after,
// and the events and error expected.
struct wire_case {
  const char* what;
  std::string bytes;
  std::uint32_t expected_before;
  strings events;
  std::string error;
  std::uint32_t expected_after;
  // The text of a violation that quotes the rest of the buffer differs when each byte is a
  // buffer of its own.
  std::string split_error = "(same)";
  // When false, the lines carry no sequence number, and their header events then show 4294967295.
  bool use_seq = true;
};

TEST(CommandParser, WireTable) {
  // Sequence numbers take a radix by prefix: 010 is octal 8 and 0x0A is 10. Each must equal the
  // owner's expected number, which then goes up by one. SFTP is in the recorder's descriptor set,
  // so T or t followed by a length reads a body of that many bytes; T3 takes x\r\n as the body,
  // then \r\n ends it. A descriptor that does not parse as a 32-bit length stays among the
  // parameters, and no body is read. Octal 037777777777 is 4294967295, which is over the in-memory
  // body limit.
  const std::vector<wire_case> cases = {
      {"numbered line", "7 ALIVE\r\n", 7, {"name ALIVE", "header 7 - []", "complete 7 - [] "}, "", 8},
      {"octal number", "010 ALIVE x\r\n", 8, {"name ALIVE", "header 8 - [x]", "complete 8 - [x] "}, "", 9},
      {"hexadecimal number", "0x0A ALIVE\r\n", 10, {"name ALIVE", "header 10 - []", "complete 10 - [] "}, "", 11},
      {"24 characters of number",
       std::string(23, '0') + "3 A\r\n",
       3,
       {"name A", "header 3 - []", "complete 3 - [] "},
       "",
       4},
      {"extra blanks are trimmed",
       "0   ALIVE   1  2 \r\n",
       0,
       {"name ALIVE", "header 0 - [1  2]", "complete 0 - [1  2] "},
       "",
       1},
      {"three commands",
       "0 ALIVE\r\n1 SFTP T2\r\nab\r\n2 X p\r\n",
       0,
       {"name ALIVE", "header 0 - []", "complete 0 - [] ", "name SFTP", "header 1 2 []", "piece 2 2",
        "complete 1 2 [] ab", "name X", "header 2 - [p]", "complete 2 - [p] "},
       "",
       3},
      {"body",
       "0 SFTP T3 a b\r\nx\r\n\r\n",
       0,
       {"name SFTP", "header 0 3 [a b]", "piece 3 3", "complete 0 3 [a b] x\r\n"},
       "",
       1},
      {"descriptor N", "0 SFTP n a\r\n", 0, {"name SFTP", "header 0 - [a]", "complete 0 - [a] "}, "", 1},
      {"empty body", "0 SFTP T0\r\n\r\n", 0, {"name SFTP", "header 0 0 []", "piece 0 0", "complete 0 0 [] "}, "", 1},
      {"body length radixes",
       "0 SFTP t0x2\r\nab\r\n1 SFTP T010 z\r\n12345678\r\n",
       0,
       {"name SFTP", "header 0 2 []", "piece 2 2", "complete 0 2 [] ab", "name SFTP", "header 1 8 [z]", "piece 8 8",
        "complete 1 8 [z] 12345678"},
       "",
       2},
      {"invalid descriptor", "0 SFTP Tx a\r\n", 0, {"name SFTP", "header 0 - [Tx a]", "complete 0 - [Tx a] "}, "", 1},
      {"descriptor beyond 32 bits",
       "0 SFTP T4294967296\r\n",
       0,
       {"name SFTP", "header 0 - [T4294967296]", "complete 0 - [T4294967296] "},
       "",
       1},
      {"descriptor beyond 64 bits",
       "0 SFTP T18446744073709551617\r\n",
       0,
       {"name SFTP", "header 0 - [T18446744073709551617]", "complete 0 - [T18446744073709551617] "},
       "",
       1},
      {"largest descriptor with leading zeros",
       "0 SFTP T000000000000000000000037777777777 p\r\n",
       0,
       {"name SFTP", "header 0 4294967295 [p]"},
       "command SFTP body of 4294967295 bytes exceeds the 67108864 bytes "
       "kept in memory",
       1},
      {"descriptor missed", "0 SFTP a\r\n", 0, {"name SFTP", "header 0 - [a]", "complete 0 - [a] "}, "", 1},
      {"no descriptor", "0 SFTP\r\n", 0, {"name SFTP", "header 0 - []", "complete 0 - [] "}, "", 1},
      {"descriptor of a name without one",
       "0 ALIVE T3\r\n",
       0,
       {"name ALIVE", "header 0 - [T3]", "complete 0 - [T3] "},
       "",
       1},
      {"no numbering",
       "ALIVE 1\r\nB\r\n",
       0,
       {"name ALIVE", "header 4294967295 - [1]", "complete 4294967295 - [1] ", "name B", "header 4294967295 - []",
        "complete 4294967295 - [] "},
       "",
       0,
       "(same)",
       false},
      {"wrong number",
       "5 ALIVE\r\n",
       7,
       {},
       "invalid sequence number 5, must be 7 (rest: 'ALIVE%L')",
       7,
       "invalid sequence number 5, must be 7 (rest: '%Z')"},
      {"blank first",
       " ALIVE\r\n",
       0,
       {},
       "unable to convert sequence number \"\" to number (rest: 'ALIVE%L') because of scanned number empty",
       0,
       "unable to convert sequence number \"\" to number (rest: '%Z') because of scanned number empty"},
      {"bad digit",
       "0z ALIVE\r\n",
       0,
       {},
       "unable to convert sequence number \"0z\" to number (rest: 'ALIVE%L') because of invalid character 'z' "
       "(0x7a) in \"unsigned int\" number \"0z\" at position 2",
       0,
       "unable to convert part of sequence number \"0z\" to uint because of invalid character 'z' (0x7a) in \"unsigned "
       "int\" number \"0z\" at position 2"},
      {"endless number",
       std::string(25, '0') + " A\r\n",
       0,
       {},
       "sequence number \"000000000000000000000000\" is longer than 24 characters",
       0},
      {"CR without LF", "0 ALIVE\rX", 0, {}, "unable to find \\n symbol after \\r after \"\" command", 1},
      {"empty header", "0  \t \r\n", 0, {}, "command name not found", 1},
      {"body not followed by CR",
       "0 SFTP T3\r\nxyzQ",
       0,
       {"name SFTP", "header 0 3 []", "piece 3 3"},
       "unable to find \\r after command \"SFTP\" body",
       1},
      {"CR after the body without LF",
       "0 SFTP T1\r\nx\rQ",
       0,
       {"name SFTP", "header 0 1 []", "piece 1 1"},
       "unable to find \\n after \\r after command \"SFTP\" body",
       1},
  };
  for (const wire_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case runs whole and byte by byte; the events and the final expected number must match
    // both ways, and only the error text may differ, through split_error.
    const outcome_t whole = run(c.bytes, c.use_seq, c.expected_before, false);
    EXPECT_EQ(whole, (outcome_t{c.events, c.error, c.expected_after}));
    const std::string split_error = c.split_error == "(same)" ? c.error : c.split_error;
    EXPECT_EQ(run(c.bytes, c.use_seq, c.expected_before, true), (outcome_t{c.events, split_error, c.expected_after}));
  }
}

TEST(CommandParser, HeaderLimit) {
  // This is the longest parameter run that still fits: its header event is longer than an empty
  // one by exactly its length. One more byte is refused, whether fed whole or split.
  const std::string longest(cmd_parser::max_header_size - 2, 'p');
  for (bool split : {false, true}) {
    const outcome_t taken = run("0 A " + longest + "\r\n", true, 0, split);
    EXPECT_EQ(taken.error, "");
    ASSERT_EQ(taken.events.size(), 3u);
    EXPECT_EQ(taken.events[1].size(), std::string("header 0 - []").size() + longest.size());
    EXPECT_EQ(run("0 A " + longest + "p\r\n", true, 0, split).error, "command header exceed maximum header size");
  }
}

TEST(CommandParser, DescriptorWarnings) {
  kst_test::captured_lines log("CRIT,TextProtocol:WARNING");
  // Three SFTP lines give one warning each: a descriptor that does not parse, a parameter where
  // the descriptor should be, and no parameters at all.
  run("0 SFTP Tx a\r\n1 SFTP a\r\n2 SFTP\r\n", true, 0, false);
  EXPECT_EQ(log.lines(), (strings{"TextProtocol wrn tcp://peer: command SFTP data descriptor \"Tx\" is invalid",
                                  "TextProtocol wrn tcp://peer: command SFTP data descriptor missed instead of \"a\"",
                                  "TextProtocol wrn tcp://peer: command SFTP data descriptor missed"}));
}

TEST(CommandParser, LogsReceivedCommandsAtTrace3) {
  kst_test::captured_lines log("CRIT,TextProtocol:TRACE3");
  // The trace line shows the header as received, blanks included; the second run, without
  // numbering, keeps its leading blank.
  run("0  ALIVE 1 \r\n", true, 0, false);
  run(" ALIVE 2\r\n", false, 0, false);
  EXPECT_EQ(log.lines(), (strings{"TextProtocol tr3 tcp://peer: rcv <0  ALIVE 1 >",  // the untrimmed header
                                  "TextProtocol tr3 tcp://peer: rcv < ALIVE 2>"}));
}

TEST(CommandParser, ListenerGoneStillCountsAndResets) {
  owner_t owner;
  cmd_parser parser(owner, true, "rcv");
  // commands_received is global and kept across tests, so only the difference is checked.
  const std::uint64_t before = network::proto::commands_received;
  const std::string bytes = "0 SFTP T3\r\n1 X\r\n";  // without a listener SFTP takes no descriptor
  // With no listener, nothing claims a descriptor, so T3 is a parameter and 1 X is read as the
  // next line. Both lines count, and the expected number goes to 2.
  parser.feed(bytes.data(), static_cast<unsigned>(bytes.size()));
  EXPECT_EQ(network::proto::commands_received - before, 2u);
  EXPECT_EQ(owner.expected, 2u);
}

// Many lines in one buffer are read as they are when each byte comes alone: numbers that gain
// a digit or wrap, names that begin alike, names without parameters; a number that comes
// again is refused.
TEST(CommandParser, LinesInOneBufferReadAsOneByOne) {
  const char* const kinds[] = {"AB 1", "ABC 2", "AB", "AB  3 ", "SFTP N x", "ALIVE", "A\tB c"};
  // The runs are 1100 and 1101 lines numbered from 0, and 1100 lines from 4294967290, so the
  // 32-bit number wraps past 0.
  for (const auto& [first, lines] : {std::pair{0u, 1100u}, {0u, 1101u}, {4294967290u, 1100u}}) {
    SCOPED_TRACE(std::to_string(first) + " + " + std::to_string(lines));
    std::string bytes;
    std::uint32_t number = first;
    for (unsigned i = 0; i < lines; ++i, ++number)
      bytes += std::to_string(number) + " " + kinds[i % std::size(kinds)] + "\r\n";
    // The last number used is sent again; it must be refused with the next one expected, after
    // every line before it was taken.
    const std::string again = std::to_string(number - 1);
    bytes += again + " X\r\n";
    const outcome_t whole = run(bytes, true, first, false);
    EXPECT_EQ(whole.error,
              "invalid sequence number " + again + ", must be " + std::to_string(number) + " (rest: 'X%L')");
    EXPECT_EQ(whole.expected, number);
    // Each line gives a name, a header and a complete event; SFTP N x reads no body.
    EXPECT_EQ(whole.events.size(), 3u * lines);
    const outcome_t split = run(bytes, true, first, true);
    EXPECT_EQ(whole.events, split.events);
    EXPECT_EQ(whole.expected, split.expected);
  }
}

// A listener that is replaced or let go while a buffer is read gets no event of the lines after.
TEST(CommandParser, ListenerReplacedOrGoneWithinABuffer) {
  owner_t owner;
  auto first = std::make_shared<recorder_t>();
  auto second = std::make_shared<recorder_t>();
  const std::weak_ptr<recorder_t> second_seen = second;
  owner.set_cmd_listener(first);
  cmd_parser parser(owner, true, "rcv");
  // The first listener hands over to the second when A completes, so B goes to the second listener
  // only.
  first->on_complete = [&] { owner.set_cmd_listener(second); };
  strings second_events;
  second->on_complete = [&] {
    second_events = second->events;
    second.reset();  // the parser holds it to the end of the line
  };
  const std::uint64_t before = network::proto::commands_received;
  const std::string bytes = "0 A\r\n1 B\r\n2 C\r\n";
  parser.feed(bytes.data(), static_cast<unsigned>(bytes.size()));
  EXPECT_EQ(first->events, (strings{"name A", "header 0 - []", "complete 0 - [] "}));
  EXPECT_EQ(second_events, (strings{"name B", "header 1 - []", "complete 1 - [] "}));
  // The second listener dropped its own reference, and expiry shows the parser let go after line
  // B; C still counts and advances the number with no listener.
  EXPECT_TRUE(second_seen.expired());
  EXPECT_EQ(network::proto::commands_received - before, 3u);
  EXPECT_EQ(owner.expected, 3u);
}

// The parser stops behind a command after which its owner stops parsing, however that command
// is read (a usual line, a line of another kind, one with a body, one in pieces, one without a
// number); what follows is left to the owner.
TEST(CommandParser, StopsBehindTheCommandThatStopsParsing) {
  struct stopping_owner_t : owner_t {
    void stop() { set_stop_parsing(true); }
  };
  struct stop_case {
    const char* what;
    strings feeds;
    bool use_seq;
    std::vector<unsigned> taken;  // per feed
    strings names;
  };
  // taken is the byte count each feed consumed, ending right after the stopping command. 0 A\r\n
  // (5) plus 1 STOP\r\n (8) is 13; with 0x1 STOP x it is 5 + 12 = 17; with the body it is 5 + 11 +
  // 4 = 20. Split, the first feed is taken whole (9) and the second up to OP\r\n (4); unnumbered,
  // it is 3 + 6 = 9.
  const std::vector<stop_case> cases = {
      {"usual lines", {"0 A\r\n1 STOP\r\n2 B\r\n"}, true, {13}, {"name A", "name STOP"}},
      {"a line of another kind", {"0 A\r\n0x1 STOP x\r\n2 B\r\n"}, true, {17}, {"name A", "name STOP"}},
      {"a body", {"0 A\r\n1 SFTP T2\r\nab\r\n2 B\r\n"}, true, {20}, {"name A", "name SFTP"}},
      {"a line in pieces", {"0 A\r\n1 ST", "OP\r\n2 B\r\n"}, true, {9, 4}, {"name A", "name STOP"}},
      {"without numbers", {"A\r\nSTOP\r\nB\r\n"}, false, {9}, {"name A", "name STOP"}},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.what);
    stopping_owner_t owner;
    auto listener = std::make_shared<recorder_t>();
    owner.set_cmd_listener(listener);
    // Looks back for the latest name event and stops the owner when that command is STOP or SFTP.
    listener->on_complete = [&] {
      for (auto e = listener->events.rbegin(); e != listener->events.rend(); ++e)
        if (e->rfind("name ", 0) == 0) {
          if (*e == "name STOP" || *e == "name SFTP") owner.stop();
          break;
        }
    };
    cmd_parser parser(owner, c.use_seq, "rcv");
    std::vector<unsigned> taken;
    for (const std::string& bytes : c.feeds)
      taken.push_back(parser.feed(bytes.data(), static_cast<unsigned>(bytes.size())));
    EXPECT_EQ(taken, c.taken);
    strings names;
    for (const std::string& e : listener->events)
      if (e.rfind("name ", 0) == 0) names.push_back(e);
    EXPECT_EQ(names, c.names);
  }
}

TEST(CommandParser, ListenerErrorsResetTheParser) {
  owner_t owner;
  auto listener = std::make_shared<recorder_t>();
  owner.set_cmd_listener(listener);
  cmd_parser parser(owner, true, "rcv");
  // The throw from cmd_complete passes out of feed unchanged.
  listener->on_complete = [] { throw std::runtime_error("handler failed"); };
  const std::string first = "0 SFTP T2\r\nab\r\n";
  EXPECT_THROW(parser.feed(first.data(), static_cast<unsigned>(first.size())), std::runtime_error);
  listener->on_complete = nullptr;
  listener->events.clear();
  const std::string second = "1 X\r\n";
  // The next feed is read from the start of a line, and number 1 is accepted, so the thrown
  // command had already advanced the expected number.
  parser.feed(second.data(), static_cast<unsigned>(second.size()));
  EXPECT_EQ(listener->events, (strings{"name X", "header 1 - []", "complete 1 - [] "}));
}

TEST(CommandParser, BodyWriterTakesTheBodyAndLiftsTheMemoryLimit) {
  const std::uint32_t limit = network::proto::max_memory_body;
  // With the in-memory limit at 4 bytes, a 10-byte body is taken only because the header callback
  // sets a writer.
  network::proto::max_memory_body = 4;
  owner_t owner;
  auto listener = std::make_shared<recorder_t>();
  owner.set_cmd_listener(listener);
  cmd_parser parser(owner, true, "rcv");
  auto writer = std::make_shared<kst_proto_testing::counting_writer_t>();
  // received starts at 77, so reading 10 after the command shows the parser set it.
  writer->received = 77;
  listener->on_header = [&] { parser.set_body_writer(writer); };
  const std::string bytes = "0 SFTP T10\r\n0123456789\r\n";
  for (char c : bytes) parser.feed(&c, 1);
  EXPECT_EQ(writer->bytes, 10u);
  EXPECT_EQ(writer->received, 10u);
  EXPECT_EQ(writer.use_count(), 1);  // released when the command ended
  EXPECT_EQ(listener->events.back(), "complete 0 10 [] ");

  listener->on_header = nullptr;
  const std::string in_memory = "1 SFTP T5\r\n";
  // Without a writer, a 5-byte body over the 4-byte limit is a violation.
  EXPECT_THROW(parser.feed(in_memory.data(), static_cast<unsigned>(in_memory.size())),
               network::proto::exceptions_namespace::internal_parser_violation::shell);
  // The limit is global, so it is put back for the tests that follow.
  network::proto::max_memory_body = limit;
}

TEST(CommandParser, FileForBody) {
  kst_testing::temp_dir_t dir;
  owner_t owner;
  auto listener = std::make_shared<recorder_t>();
  owner.set_cmd_listener(listener);
  cmd_parser parser(owner, true, "rcv");
  const std::string path = network::proto::body_file_path(dir.path(), "in/body.bin");
  // The file is chosen in the header callback, before any body byte arrives.
  listener->on_header = [&] { parser.set_file_for_body(path.c_str(), false); };
  kst_test::captured_lines log("CRIT,TextProtocol:DEBUG3");
  // The length is given because the body holds a NUL byte, which would end a plain string literal;
  // the file must hold that byte too.
  const std::string bytes("0 SFTP T4\r\nab\0d\r\n", 17);
  parser.feed(bytes.data(), static_cast<unsigned>(bytes.size()));
  EXPECT_EQ(kst_testing::read_file(path), std::string("ab\0d", 4));
  EXPECT_EQ(log.lines().at(0), "TextProtocol db3 tcp://peer: store SFTP body to file \"" + path + "\"");
}

}  // namespace
