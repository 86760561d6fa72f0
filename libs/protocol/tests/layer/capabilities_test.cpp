/*
 * Tests the capability set, a collection of string flags with a comma-joined text form. It also
 * tests the helpers that translate compression and encryption settings to and from words, and that
 * decide whether a channel option is used with a peer. The checks cover parsing and rendering,
 * exact-match add, has and remove, and use of one set by several threads. The result and log line
 * of every pairing of local setting and peer support are checked as well.
 */
#include "protocol/layer/capabilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "logging/capture.h"
#include "runtime/exceptions/kinds.h"

namespace {

using network::proto::capabilities;

// Splits the text at commas and sorts the pieces, so comparisons do not depend on the order
// to_string lists flags in.
std::vector<std::string> sorted_flags(const capabilities& caps) {
  std::vector<std::string> out;
  const std::string text = caps.to_string();
  // The empty-text test makes an empty set give no flags instead of one empty flag.
  for (std::size_t pos = 0; pos <= text.size() && !text.empty();) {
    std::size_t end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Capabilities, TextForm) {
  capabilities caps;
  EXPECT_EQ(caps.to_string(), "");
  // The duplicate and the empty piece collapse, leaving two flags.
  caps.reset("FL:FLEET,,CNAME:DNS,FL:FLEET");
  EXPECT_EQ(sorted_flags(caps), (std::vector<std::string>{"CNAME:DNS", "FL:FLEET"}));
  // The length equals the two flags joined by one comma, so no separator is doubled or left at an
  // end.
  EXPECT_EQ(caps.to_string().size(), std::string("CNAME:DNS,FL:FLEET").size());

  // Blanks stay inside the flags; reset replaces the whole set; empty pieces at the ends vanish.
  caps.reset(",FL:NIMBUS , CNAME:NBT,");
  EXPECT_EQ(sorted_flags(caps), (std::vector<std::string>{" CNAME:NBT", "FL:NIMBUS "}));
  caps.reset("");
  EXPECT_EQ(caps.to_string(), "");
  caps.reset(",,,");
  EXPECT_EQ(caps.to_string(), "");
}

TEST(Capabilities, AddHasRemove) {
  capabilities caps;
  EXPECT_TRUE(caps.add(capabilities::cname_dns));
  // Flags compare exactly: adding a present flag returns false, and a lower-case spelling is a
  // different flag.
  EXPECT_FALSE(caps.add("CNAME:DNS"));
  EXPECT_TRUE(caps.has(capabilities::cname_dns));
  EXPECT_TRUE(caps.has(std::string("CNAME:DNS")));
  EXPECT_FALSE(caps.has("cname:dns"));
  EXPECT_FALSE(caps.has(capabilities::cname_fqdn));
  // add accepts a comma inside a flag, and to_string prints it unchanged.
  EXPECT_TRUE(caps.add("any word, even with a blank"));
  EXPECT_FALSE(caps.remove("cname:dns"));
  EXPECT_TRUE(caps.remove("CNAME:DNS"));
  EXPECT_FALSE(caps.remove("CNAME:DNS"));
  EXPECT_EQ(caps.to_string(), "any word, even with a blank");
  EXPECT_STREQ(capabilities::fl_nimbus, "FL:NIMBUS");
  EXPECT_STREQ(capabilities::fl_fleet, "FL:FLEET");
  EXPECT_STREQ(capabilities::cname_nbt, "CNAME:NBT");
  EXPECT_STREQ(capabilities::cname_fqdn, "CNAME:FQDN");
}

// One set shared by threads that add, remove, reset and read it.
TEST(Capabilities, SharedBetweenThreads) {
  capabilities caps;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Every flag a thread adds has the form "T<digit>:<digit>", four characters; has(mine) asks
    // for a flag no thread adds.
    threads.emplace_back([&caps, t] {
      const std::string mine = "T" + std::to_string(t);
      for (int i = 0; i < 2000; ++i) {
        caps.add(mine + ":" + std::to_string(i % 7));
        caps.has(mine);
        caps.remove(mine + ":" + std::to_string((i + 3) % 7));
        if (i % 100 == 0) caps.reset(caps.to_string());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each surviving flag must be four characters: one whole flag some thread added, never a piece
  // or two joined.
  for (const std::string& flag : sorted_flags(caps)) EXPECT_EQ(flag.size(), 4u) << flag;
}

TEST(Capabilities, TranslateSettings) {
  using network::proto::translate_compress;
  using network::proto::translate_crypt;
  // Words match regardless of case but otherwise exactly: a trailing blank, an abbreviation, an
  // empty word or "Error" all read as 3.
  const struct {
    const char* text;
    int value;
  } words[] = {{"no", 0}, {"NO", 0}, {"Yes", 1}, {"yes", 1}, {"POSSIBLE", 2}, {"possible", 2},
               {"", 3},   {"y", 3},  {"no ", 3}, {"maybe", 3}, {"Error", 3}};
  for (const auto& w : words) {
    EXPECT_EQ(translate_compress(w.text), w.value) << w.text;
    EXPECT_EQ(translate_crypt(w.text), w.value) << w.text;
  }
  // Values 0 to 3 map back to capitalised words; "Error" is written for 3 even though reading it
  // gives 3 only as an unknown word.
  const char* const texts[] = {"No", "Yes", "Possible", "Error"};
  for (int value = 0; value < 4; ++value) {
    EXPECT_STREQ(translate_compress(value), texts[value]);
    EXPECT_STREQ(translate_crypt(value), texts[value]);
  }
  // Any value outside 0 to 3, negative included, is written as "Unknown".
  for (int value : {-1, 4, 1000}) {
    EXPECT_STREQ(translate_compress(value), "Unknown");
    EXPECT_STREQ(translate_crypt(value), "Unknown");
  }
}

struct check_case {
  // The local setting; as the expected lines show, 0 refuses the channel, 1 requires it and 2 uses
  // it when the peer can.
  int mine;
  // Whether the peer offers the channel.
  bool peer;
  int use_after;  // -1: left unchanged
  // False only when the setting is mandatory and the peer lacks the channel.
  bool result;
  const char* line;  // after "TextProtocol <severity> conn: will ..." with the channel's word
};

// Each case runs twice, with `use` true and false beforehand, so that "unchanged" shows.
TEST(Capabilities, ChannelChecks) {
  const check_case cases[] = {
      {0, false, 0, true, "tr3 tcp://peer: will not use %s channel (local settings)"},
      {0, true, 0, true, "tr3 tcp://peer: will not use %s channel (local settings)"},
      {1, true, 1, true, "tr3 tcp://peer: will use %s channel (mandatory)"},
      {1, false, -1, false, "ERR tcp://peer: remote must use %s channel"},
      {2, true, 1, true, "tr3 tcp://peer: will use %s channel (possible)"},
      {2, false, 0, true, "tr3 tcp://peer: will not use %s channel (remote settings)"},
  };
  const struct {
    const char* word;
    bool (*check)(bool, int, bool&, const char*);
  } channels[] = {{"compressed", network::proto::check_compress}, {"crypted", network::proto::check_crypt}};
  for (const auto& channel : channels) {
    for (const check_case& c : cases) {
      for (bool before : {false, true}) {
        // The filter admits TextProtocol lines down to TRACE3, and exactly one such line must
        // appear for each call.
        kst_test::captured_lines log("CRIT,TextProtocol:TRACE3");
        bool use = before;
        EXPECT_EQ(channel.check(c.peer, c.mine, use, "tcp://peer"), c.result);
        EXPECT_EQ(use, c.use_after < 0 ? before : c.use_after == 1) << channel.word << " " << c.mine << c.peer;
        char expected[128];
        // The case's line carries %s where the channel's word goes.
        std::snprintf(expected, sizeof expected, c.line, channel.word);
        EXPECT_EQ(log.lines(), std::vector<std::string>{"TextProtocol " + std::string(expected)});
      }
    }
  }
}

TEST(Capabilities, InvalidSettingIsABug) {
  bool use = false;
  // Settings outside 0 to 2 throw a BUG exception whose text names the setting variable and its
  // value.
  for (int mine : {3, -1, 7}) {
    try {
      network::proto::check_compress(true, mine, use, "c");
      ADD_FAILURE() << mine;
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), "invalid my_compress_trafic #" + std::to_string(mine));
    }
    try {
      network::proto::check_crypt(true, mine, use, "c");
      ADD_FAILURE() << mine;
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
      EXPECT_EQ(std::string(e.what()), "invalid my_crypt_trafic #" + std::to_string(mine));
    }
  }
}

}  // namespace
