#include "update/block_digester.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "faults.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/hash/digest.h"

namespace server::repository::utils {
namespace {

std::string md5_of(const std::string& data) {
  runtime::hash::md5_t digest;
  digest.feed(runtime::lstr_t(data));
  return digest.finalize().hex_digest();
}

// `size` bytes of `rng`.
std::string random_text(std::mt19937& rng, std::size_t size) {
  std::string text(size, '\0');
  for (char& c : text) c = static_cast<char>(rng());
  return text;
}

// Puts `data` into the stream in runs of `run` bytes from `from` on, and ends it.
void put_all(block_digester_t::stream_t& stream, const std::string& data, std::size_t run, std::uint64_t from = 0) {
  for (std::size_t at = 0; at < data.size(); at += run) {
    stream.put(data.data() + at, std::min(run, data.size() - at), from + at);
  }
  stream.end();
}

TEST(BlockDigester, RunsInOrderGiveTheDigestOfTheFile) {
  std::mt19937 rng(3);
  block_digester_t digester;
  // Files one after another, small and far beyond what may wait in the queue.
  for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65536), std::size_t(10) << 20}) {
    const std::string data = random_text(rng, size);
    const auto stream = digester.open(size);
    put_all(*stream, data, 65536);
    EXPECT_EQ(stream->digest(size), md5_of(data)) << size;
  }
  // Several streams open at once, each in its own order.
  const auto a = digester.open(6);
  const auto b = digester.open(2);
  a->put("abc", 3, 0);
  b->put("xy", 2, 0);
  a->put("def", 3, 3);
  b->end();
  a->end();
  EXPECT_EQ(a->digest(6), md5_of("abcdef"));
  EXPECT_EQ(b->digest(2), md5_of("xy"));
}

// Long files open at once, with runs of uneven lengths across the chunks' bounds, and files after
// them in the buffers the ones before handed back: each file's digest is that of its own bytes.
TEST(BlockDigester, LongFilesShareBuffersButNotBytes) {
  constexpr std::size_t chunk = block_digester_t::k_chunk;
  std::mt19937 rng(5);
  block_digester_t digester;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string files[] = {random_text(rng, 9 * chunk + 17), random_text(rng, 3 * chunk - 1),
                                 random_text(rng, chunk + 1)};
    std::shared_ptr<block_digester_t::stream_t> streams[3];
    std::size_t at[3] = {};
    for (int i = 0; i < 3; ++i) streams[i] = digester.open(files[i].size());
    for (bool more = true; more;) {
      more = false;
      for (int i = 0; i < 3; ++i) {
        const std::size_t run = std::min<std::size_t>(1 + rng() % (chunk / 2), files[i].size() - at[i]);
        if (run == 0) continue;
        streams[i]->put(files[i].data() + at[i], run, at[i]);
        at[i] += run;
        more = true;
      }
    }
    for (int i = 0; i < 3; ++i) streams[i]->end();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(streams[i]->digest(files[i].size()), md5_of(files[i])) << i;
  }
}

// A digester whose thread cannot be started digests on the transfers' threads: long files open
// at once, and a file after them, get the digests of their own bytes.
TEST(BlockDigester, WithoutItsThreadTheTransfersDigest) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  constexpr std::size_t chunk = block_digester_t::k_chunk;
  std::mt19937 rng(7);
  const std::string files[] = {random_text(rng, 5 * chunk + 3), random_text(rng, chunk + 1),
                               random_text(rng, 2 * chunk)};
  block_digester_t digester;
  const unsigned long injected = faults::injected();
  faults::set_thread_starts_fail_from(1);
  const auto a = digester.open(files[0].size());
  const auto b = digester.open(files[1].size());
  for (std::size_t at = 0; at < files[0].size(); at += 100000) {
    a->put(files[0].data() + at, std::min<std::size_t>(100000, files[0].size() - at), at);
    if (at < files[1].size()) b->put(files[1].data() + at, std::min<std::size_t>(100000, files[1].size() - at), at);
  }
  EXPECT_GT(faults::injected(), injected);
  b->end();
  a->end();
  EXPECT_EQ(a->digest(files[0].size()), md5_of(files[0]));
  EXPECT_EQ(b->digest(files[1].size()), md5_of(files[1]));
  const auto next = digester.open(files[2].size());
  put_all(*next, files[2], 65536);
  EXPECT_EQ(next->digest(files[2].size()), md5_of(files[2]));
}

// Runs that do not make the file from its first byte to its last give no digest.
TEST(BlockDigester, RunsOutOfPlaceGiveNone) {
  block_digester_t digester;
  const std::string data = "0123456789";
  const struct {
    const char* what;
    std::uint64_t from;  // where the runs start
    std::uint64_t size;  // the file's size at the end
  } rows[] = {{"resumed after a part already there", 4, 14}, {"a file longer than the runs", 0, 11},
              {"a file shorter than the runs", 0, 9}};
  for (const auto& row : rows) {
    const auto stream = digester.open(row.size);
    put_all(*stream, data, 3, row.from);
    EXPECT_FALSE(stream->digest(row.size).has_value()) << row.what;
  }
  const auto rewritten = digester.open(3);
  rewritten->put("abc", 3, 0);
  rewritten->put("abc", 3, 0);
  rewritten->end();
  EXPECT_FALSE(rewritten->digest(3).has_value());
}

// A digest that cannot be taken on the digests' thread (no MD5 context to be had there) is the
// failure of that stream's digest, with its reason; the thread goes on with the streams after it.
TEST(BlockDigester, ADigestThatCannotBeTakenFailsItsStreamOnly) {
  namespace faults = kst_testing::faults;
  const faults::scope_t clear_at_end;
  const std::string data(3 * block_digester_t::k_chunk + 5, 'd');
  block_digester_t digester;
  const unsigned long injected = faults::injected();
  faults::set_md5_off_main(true);
  const auto failed = digester.open(data.size());
  put_all(*failed, data, 65536);
  try {
    failed->digest(data.size());
    ADD_FAILURE() << "a digest came without MD5";
  } catch (const exceptions_namespace::hash_exception::shell& e) {
    EXPECT_STREQ(e.what(), "unable to initialize hash context");
  }
  EXPECT_GT(faults::injected(), injected);

  faults::set_md5_off_main(false);
  const auto next = digester.open(data.size());
  put_all(*next, data, 65536);
  EXPECT_EQ(next->digest(data.size()), md5_of(data));
}

}  // namespace
}  // namespace server::repository::utils
