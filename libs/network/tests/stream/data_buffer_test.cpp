// The stream buffers: the block protocol of every kind, when requests count as sent, rewinding,
// descriptions, file failures, the trace lines, the object sizes and the statistics, and a
// property test of random buffers through a consumer that writes blocks in random pieces.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fresh_process.h"
#include "logging/capture.h"
#include "network/requests/request_queue.h"
#include "network/stream/data_buffer.h"
#include "network/stream/stat.h"
#include "network/tls/context.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/logger.h"
#include "runtime/sync/event.h"
#include "statistics_switch.h"
#include "stream/input.h"
#include "stream/memory_buffers.h"
#include "stream/request_buffers.h"
#include "temp_dir.h"
#include "tls/drive.h"
#include "tls/pki.h"

namespace {

using network::request_queue;
using network::stream::basic_block;
using network::stream::data_block;
using network::stream::data_buffer;
using network::stream::shared_data;
using request = network::request_queue::request;

// Both forms of end are accepted: no block at all, or a block of zero length.
bool ends(const data_block& b) { return !b || b->length == 0; }

struct drained {
  std::string bytes;
  std::vector<std::uint32_t> lengths;
};

// A consumer that writes every block whole as it gets it.
drained drain(const shared_data& d) {
  drained out;
  // Block lengths are kept as well as the bytes, so tests can check the boundaries, such as file
  // blocks of 8192.
  for (data_block b = d->next(); !ends(b); b = d->next()) {
    out.bytes.append(b->data, b->length);
    out.lengths.push_back(b->length);
    // Calling written() on the whole block is what marks its requests sent; a block dropped
    // without it reports them as not sent.
    b->written();
  }
  return out;
}

// Pseudo-random bytes from minstd_rand with the given seed; equal seeds give equal content, so
// expectations can be rebuilt from the seed.
std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  std::minstd_rand r(seed);
  for (char& c : s) c = static_cast<char>(r());
  return s;
}

// A request whose completion is recorded in `flags` (1 sent, 0 not sent, -1 not yet).
request_queue recorded(const std::string& bytes, std::vector<int>& flags) {
  // The callback captures the index, not an element pointer, so later push_backs that reallocate
  // flags do not break it; flags must outlive the request.
  const std::size_t at = flags.size();
  flags.push_back(-1);
  return request::create_cloned(bytes.data(), static_cast<unsigned>(bytes.size()),
                                [&flags, at](bool sent) { flags[at] = sent ? 1 : 0; });
}

shared_data received_buffer(const std::string& bytes) {
  // Copies the bytes into an input buffer of exactly their size, then hands that buffer to a
  // stream buffer.
  std::shared_ptr<network::ip::detail::buffer_base> in(network::stream::input::create(bytes.size()));
  std::memcpy(in->data(), bytes.data(), bytes.size());
  return data_buffer::create(std::move(in));
}

// Two engines: the client encrypts through the wrapper, the server decrypts what was written.
struct tls_pair {
  tls_pair()
      : client(network::tls::context::client(runtime::lstr_t(""))),
        server(network::tls::context::server(kst_tls_testing::test_pki::instance().good.certificate.c_str(),
                                             kst_tls_testing::test_pki::instance().good.key.c_str(), "", "", "")),
        engines(client->create(), server->create()) {
    // The handshake runs here, so every test gets engines that are ready to encrypt.
    engines.handshake();
  }
  // What the server reads of `records`.
  std::string open(const std::string& records) {
    std::string plain, back;
    // Decrypts from offset 0 of records; only the plain output is returned.
    kst_tls_testing::feed(*engines.server, records, 0, plain, back);
    return plain;
  }

  // The contexts are declared before engines, and members are initialized in declaration order, so
  // both exist when engines is built from them.
  network::tls::context::shared client;
  network::tls::context::shared server;
  kst_tls_testing::memory_pair engines;
};

class Buffers : public testing::Test {
 protected:
  // Writes content into the per-test temporary directory and returns the full path.
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir_ / name;
    kst_testing::write_file(path, content);
    return path;
  }

  kst_testing::temp_dir_t dir_{"kst-stream-buffers"};
};

TEST_F(Buffers, EveryKindServesTheBlockProtocol) {
  std::vector<int> flags;
  int fired = 0;
  const auto event = std::make_shared<runtime::syncers::event>(false, true);
  tls_pair tls;
  struct protocol_case {
    const char* name;
    std::function<shared_data()> make;
    std::vector<std::uint32_t> lengths;  // of the plain blocks
    std::string bytes;                   // the plain payload
    // TLS records: what a TLS engine reads of the bytes, one record block per plain block.
    std::function<std::string(const std::string&)> decode = {};
  };
  const std::string big = pattern(100000);
  // File buffers hand out at most 8192 bytes per block: 8193 bytes give 8192 and 1, and 20000 give
  // 8192, 8192 and 3616. Empty requests yield no block, so the four requests give lengths 5 and 3.
  // Function, event and empty buffers yield no blocks at all.
  const std::vector<protocol_case> cases = {
      {"copied bytes", [] { return data_buffer::create(runtime::lstr_t("hello")); }, {5}, "hello"},
      {"no bytes", [] { return data_buffer::create(runtime::lstr_t("")); }, {}, ""},
      {"moved string", [&] { return data_buffer::take(std::string(big)); }, {100000}, big},
      {"block", [] { return data_buffer::take(std::make_shared<basic_block>(runtime::lstr_t("block"))); }, {5}, "block"},
      {"network buffer", [] { return received_buffer("received"); }, {8}, "received"},
      {"file of 0", [&] { return data_buffer::create_from_file(file("0", "")); }, {}, ""},
      {"file of 8192", [&] { return data_buffer::create_from_file(file("8192", big.substr(0, 8192))); }, {8192},
       big.substr(0, 8192)},
      {"file of 8193", [&] { return data_buffer::create_from_file(file("8193", big.substr(0, 8193))); }, {8192, 1},
       big.substr(0, 8193)},
      {"file of 20000", [&] { return data_buffer::create_from_file(file("20000", big.substr(0, 20000))); },
       {8192, 8192, 3616}, big.substr(0, 20000)},
      {"requests",
       [&] {
         request_queue q = recorded("", flags);
         q.push_back(recorded("hello", flags));
         q.push_back(recorded("", flags));
         q.push_back(recorded("abc", flags));
         return data_buffer::take(std::move(q));
       },
       {5, 3}, "helloabc"},
      {"requests and a function",
       [&] { return data_buffer::take(recorded("xy", flags), [&] { ++fired; }); }, {2}, "xy"},
      {"empty requests and a function", [&] { return data_buffer::take(request_queue(), [&] { ++fired; }); }, {}, ""},
      {"function", [&] { return data_buffer::create(std::function<void()>([&] { ++fired; })); }, {}, ""},
      {"event", [&] { return data_buffer::create(event); }, {}, ""},
      {"TLS records of a file",
       [&] {
         return data_buffer::wrap_ssl(tls.engines.client,
                                      data_buffer::create_from_file(file("tls", big.substr(0, 20000))));
       },
       {8192, 8192, 3616}, big.substr(0, 20000), [&](const std::string& records) { return tls.open(records); }},
  };
  for (const protocol_case& c : cases) {
    SCOPED_TRACE(c.name);
    const shared_data d = c.make();
    // size() is the plain payload size for every kind, the TLS wrapper included.
    EXPECT_EQ(d->size(), c.bytes.size());
    const drained got = drain(d);
    // Record bytes depend on the engine, so for TLS only the block count is compared, and the
    // server's decryption must equal the payload.
    if (c.decode) {
      EXPECT_EQ(got.lengths.size(), c.lengths.size());
      EXPECT_TRUE(c.decode(got.bytes) == c.bytes);
    } else {
      EXPECT_EQ(got.lengths, c.lengths);
      EXPECT_TRUE(got.bytes == c.bytes);
    }
    // Asking once more after the end must still give an end.
    EXPECT_TRUE(ends(d->next())) << "asked again after its end";
  }
  // Five requests in all, the two empty ones included, and every one was either written whole or
  // skipped as empty, so all report sent.
  EXPECT_EQ(flags, (std::vector<int>{1, 1, 1, 1, 1}));
  // All three cases that carry a function run it once, including the one with no requests at all.
  EXPECT_EQ(fired, 3) << "each function once";
  EXPECT_TRUE(event->try_wait());
}

TEST_F(Buffers, SignalKindsAreSignalsAndTheRestAreNot) {
  // Only the function and event kinds are signals; a request buffer with a function is not, even
  // though it runs one.
  EXPECT_TRUE(data_buffer::create(std::function<void()>())->is_signal());
  EXPECT_TRUE(data_buffer::create(std::make_shared<runtime::syncers::event>())->is_signal());
  EXPECT_FALSE(data_buffer::take(request_queue(), [] {})->is_signal()) << "asked at once, not after earlier blocks";
  EXPECT_FALSE(data_buffer::take(request_queue())->is_signal());
  EXPECT_FALSE(data_buffer::create(runtime::lstr_t("x"))->is_signal());
}

TEST_F(Buffers, RequestsCountAsSentOnlyOnceTheirBlocksAreWritten) {
  std::vector<int> flags;
  {
    // The empty request between the written block and the dropped one counts as sent; the dropped
    // block and the request never reached do not.
    request_queue q = recorded("aa", flags);
    q.push_back(recorded("", flags));
    q.push_back(recorded("bbb", flags));
    q.push_back(recorded("cccc", flags));
    const shared_data d = data_buffer::take(std::move(q));
    d->next()->written();  // "aa", written
    const data_block b = d->next();  // skips the empty one; "bbb" handed out, dropped unwritten
    ASSERT_EQ(b->length, 3U);
  }
  EXPECT_EQ(flags, (std::vector<int>{1, 1, 0, 0}));

  // A block the consumer cut and wrote in pieces counts when told so, after its last piece.
  flags.clear();
  {
    // Advancing data and length mimics a consumer writing in pieces; written() after the last
    // piece still marks the request sent.
    const shared_data d = data_buffer::take(recorded("0123456789", flags));
    data_block b = d->next();
    b->data += 4;
    b->length -= 4;
    b->written();
  }
  EXPECT_EQ(flags, (std::vector<int>{1}));
}

TEST_F(Buffers, SeekStartHandsThePayloadOutAgain) {
  const std::string content = pattern(20000, 7);
  // After one 8192-byte block, seek_start makes the file buffer read again from the start.
  const shared_data f = data_buffer::create_from_file(file("f", content));
  ASSERT_EQ(f->next()->length, 8192U);
  f->seek_start();
  EXPECT_TRUE(drain(f).bytes == content) << "from offset 0 again";

  const shared_data s = data_buffer::create(runtime::lstr_t("text"));
  drain(s);
  s->seek_start();
  EXPECT_EQ(drain(s).bytes, "text");

  int fired = 0;
  // The function runs when the requests end, and again after seek_start and a second drain, so
  // fired goes from 1 to 2.
  const shared_data r = data_buffer::take(request::create_cloned("ab", {}), [&] { ++fired; });
  EXPECT_EQ(drain(r).bytes, "ab");
  EXPECT_TRUE(ends(r->next()));
  EXPECT_EQ(fired, 1);
  r->seek_start();
  EXPECT_EQ(drain(r).bytes, "ab");
  EXPECT_EQ(fired, 2);

  // A signal buffer runs its function on the first next() only, so fired reaches 3; after
  // seek_start, the next call runs it once more, giving 4.
  const shared_data signal = data_buffer::create(std::function<void()>([&] { ++fired; }));
  signal->next();
  signal->next();
  signal->seek_start();
  signal->next();
  EXPECT_EQ(fired, 4);
}

TEST_F(Buffers, DescribeShowsThePayloadUpToTheLimit) {
  request_queue q = request::create_cloned("ab", {});
  q.push_back(request::create_cloned("", {}));
  q.push_back(request::create_cloned("cde", {}));
  const shared_data requests = data_buffer::take(std::move(q));
  const shared_data text = data_buffer::create(runtime::lstr_t("payload"));
  const shared_data block = data_buffer::take(std::make_shared<basic_block>(runtime::lstr_t("block")));
  const shared_data received = received_buffer("received");
  const std::string path = file("d", "content");
  const shared_data f = data_buffer::create_from_file(path);
  struct describe_case {
    shared_data d;
    unsigned limit;
    std::string expected;
  };
  // Limit 0 shows the whole payload, and a limit may cut across requests: 4 gives abcd, taken from
  // ab and cde, while the empty request adds nothing.
  const std::vector<describe_case> cases = {
      {requests, 4, "abcd"},  {requests, 0, "abcde"},        {requests, 100, "abcde"}, {text, 0, "payload"},
      {text, 5, "paylo"},     {text, 100, "payload"},       {block, 2, "bl"},         {received, 0, "received"},
      {received, 3, "rec"},   {f, 3, "before file://" + path},
  };
  for (const describe_case& c : cases) {
    std::string out = "before ";
    c.d->describe(out, c.limit);
    EXPECT_EQ(out, c.expected) << "limit " << c.limit;
  }
  // A function buffer leaves the string as it was.
  std::string untouched = "kept";
  data_buffer::create(std::function<void()>())->describe(untouched, 0);
  EXPECT_EQ(untouched, "kept");
}

TEST_F(Buffers, FilesThatCannotBeReadFailWithTheirReasons) {
  // Opening fails at creation. Only the prefix is compared, via rfind at position 0, because the
  // reason text comes from the system.
  const std::string missing = dir_ / "missing";
  try {
    data_buffer::create_from_file(missing);
    ADD_FAILURE() << "no exception";
  } catch (const exceptions_namespace::open_io_error_exception::shell& e) {
    EXPECT_EQ(std::string(e.what()).rfind("unable to open file \"" + missing + "\" because of ", 0), 0U) << e.what();
  }

  const std::string path = file("shrinks", pattern(20000));
  const shared_data shrinking = data_buffer::create_from_file(path);
  // The file shrinks after opening: the first 8192-byte block still reads, but the next read asks
  // for more than the 1808 bytes left and fails with read_io_error.
  ASSERT_EQ(::truncate(path.c_str(), 10000), 0);
  EXPECT_EQ(shrinking->next()->length, 8192U);
  try {
    shrinking->next();
    ADD_FAILURE() << "no exception";
  } catch (const exceptions_namespace::read_io_error_exception::shell& e) {
    EXPECT_STREQ(e.what(), ("failed to read file \"" + path +
                            "\" because of mismatch between requested size and data read").c_str());
  }

  // Only the 100 bytes present when the buffer was created come out; the 8 appended afterwards are
  // not served.
  const std::string growing = file("grows", std::string(100, 'a'));
  const shared_data g = data_buffer::create_from_file(growing);
  const int fd = ::open(growing.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "appended", 8), 8);
  ::close(fd);
  EXPECT_EQ(drain(g).bytes, std::string(100, 'a')) << "bytes appended after opening are not sent";
}

TEST_F(Buffers, TheTlsWrapperEncryptsBlockByBlock) {
  tls_pair tls;
  // The tls_pair constructor has already completed the handshake.
  ASSERT_TRUE(tls.engines.client->handshake_done());
  const std::string content = pattern(20000, 3);
  std::vector<int> flags;
  request_queue q = recorded("first request", flags);
  q.push_back(recorded(content, flags));
  shared_data d = data_buffer::wrap_ssl(tls.engines.client, data_buffer::take(std::move(q)));
  EXPECT_EQ(d->size(), 13U + 20000U) << "the plain size";
  std::string out;
  d->describe(out, 5);
  EXPECT_EQ(out, "first");
  const drained records = drain(d);
  // Each of the two requests is one plain block, 13 and 20000 bytes, and each gives one record
  // block.
  EXPECT_EQ(records.lengths.size(), 2U) << "the records of one plain block come as one block";
  EXPECT_EQ(tls.open(records.bytes), "first request" + content);
  // Completion is reported only when reset destroys the wrapper together with the inner buffer,
  // not when the drain ends.
  EXPECT_EQ(flags, (std::vector<int>{-1, -1})) << "the wrapped buffer still lives";
  d.reset();
  EXPECT_EQ(flags, (std::vector<int>{1, 1}));
}

TEST_F(Buffers, TheTlsWrapperReportsARequestSentWhenItsLastRecordIsWritten) {
  tls_pair tls;
  std::vector<int> flags;
  {
    request_queue q = recorded("written whole", flags);
    q.push_back(recorded("cut short", flags));
    const shared_data d = data_buffer::wrap_ssl(tls.engines.client, data_buffer::take(std::move(q)));
    d->next()->written();
    // Shortening the second record block before it is dropped means its last record is never fully
    // written.
    data_block second = d->next();
    second->length -= 1;  // its last byte never leaves
  }
  EXPECT_EQ(flags, (std::vector<int>{1, 0}));

  // With statistics on, an empty inner buffer makes the wrapper end at once without an encrypt
  // call.
  const kst_testing::statistics_on on;
  const std::uint64_t calls = network::tls::stat::encrypt::calls;
  const shared_data nothing = data_buffer::wrap_ssl(tls.engines.client, data_buffer::take(request_queue()));
  EXPECT_TRUE(ends(nothing->next()));
  EXPECT_EQ(nothing->size(), 0U);
  EXPECT_EQ(network::tls::stat::encrypt::calls, calls) << "the engine was not asked";
}

TEST(StreamObjectSizes, TenLabelsInOrder) {
  using namespace network::stream;
  std::vector<std::pair<std::string, unsigned>> reported;
  // The callback receives each label with the sizeof of its type, in fixed order; called with an
  // empty std::function, stream throws std::bad_function_call.
  network::object_sizes::stream([&](const char* label, unsigned size) { reported.emplace_back(label, size); });
  const std::vector<std::pair<std::string, unsigned>> expected = {
      {"stream: flush", sizeof(signal_event_on_destroy_buffer)},
      {"stream: input", sizeof(input)},
      {"stream: output string", sizeof(string_buffer)},
      {"stream: output request", sizeof(request_buffer)},
      {"stream: output request_cb", sizeof(request_buffer_and_callback)},
      {"stream: output sh_buffer", sizeof(shbuffer_buffer)},
      {"stream: output file", sizeof(file_buffer)},
      {"stream: output file::buf", sizeof(file_buffer::buffer)},
      {"stream: output signal", sizeof(signal_buffer)},
      {"stream: output ssl", sizeof(transform_wrapper_t<wrap_traits_ssl_t>)},
  };
  EXPECT_EQ(reported, expected);
  EXPECT_THROW(network::object_sizes::stream({}), std::bad_function_call);
}

std::string without_addresses(const std::string& line) {
  // Hex pointers become P, so the trace lines compare equal across runs.
  static const std::regex address("0x[0-9a-fA-F]+");
  return std::regex_replace(line, address, "P");
}

std::string amount(std::size_t n) {
  char text[32];
  // A byte count right-aligned in nine columns, as the trace lines print it.
  std::snprintf(text, sizeof text, "%9zu", n);
  return text;
}

TEST(BufferTrace, LinesOfEveryKind) {
  // The body runs only where in_fresh_process returns true, with KSTCSD_STREAM_BUFFER_DEBUG=1 set;
  // otherwise the test returns at once.
  if (!kst_network_testing::in_fresh_process({"KSTCSD_STREAM_BUFFER_DEBUG=1"})) return;
  using namespace network::stream;
  runtime::logging::last_repeat_avail(false);
  kst_testing::temp_dir_t dir("kst-buffer-trace");
  kst_testing::write_file(dir / "f", std::string(10, 'f'));
  kst_test::captured_lines log("CRIT,Buffer/Debug:ERROR");
  {
    const shared_data s = data_buffer::create(runtime::lstr_t("hello"));
    s->next();
    s->seek_start();
  }
  {
    const shared_data f = data_buffer::create_from_file(dir / "f");
    f->next();
  }
  data_buffer::take(request::create_cloned("abc", {}))->next();
  data_buffer::create(std::function<void()>())->next();
  input::create(4);
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) lines.push_back(without_addresses(line));
  const std::string prefix = "Buffer/Debug ERR Buffer P: ";
  // A file block is traced as its 10 data bytes plus the block object. The file buffer's own size
  // adds the path length, which is the directory plus the two characters of /f.
  const std::size_t file_block = 10 + sizeof(file_buffer::buffer);
  const std::size_t in = 4 + sizeof(input);
  // Each buffer logs ctor, next, and for the string also seek start, then dtor; only the string
  // buffer's dtor line has (). The file block dies before its file buffer, and input logs allocate
  // before its ctor and deallocate after its dtor.
  const std::vector<std::string> expected = {
      prefix + "ctor lstr_t& " + amount(5 + sizeof(string_buffer)) + "b network::stream::string_buffer",
      prefix + "next " + amount(5) + "b network::stream::string_buffer",
      prefix + "seek start network::stream::string_buffer",
      prefix + "dtor() " + amount(5 + sizeof(string_buffer)) + "b network::stream::string_buffer",
      prefix + "ctor " + amount(dir.path().size() + 2 + sizeof(file_buffer)) + "b network::stream::file_buffer",
      prefix + "ctor " + amount(file_block) + "b network::stream::file_buffer::buffer",
      prefix + "next " + amount(10) + "b network::stream::file_buffer",
      prefix + "dtor " + amount(file_block) + "b network::stream::file_buffer::buffer",
      prefix + "dtor " + amount(dir.path().size() + 2 + sizeof(file_buffer)) + "b network::stream::file_buffer",
      prefix + "ctor " + amount(3 + sizeof(request_buffer)) + "b network::stream::request_buffer",
      prefix + "next " + amount(3) + "b network::stream::request_buffer",
      prefix + "dtor " + amount(3 + sizeof(request_buffer)) + "b network::stream::request_buffer",
      prefix + "ctor " + amount(sizeof(signal_buffer)) + "b network::stream::signal_buffer",
      prefix + "next " + amount(0) + "b network::stream::signal_buffer",
      prefix + "dtor " + amount(sizeof(signal_buffer)) + "b network::stream::signal_buffer",
      prefix + "allocate " + std::to_string(in),
      prefix + "ctor " + amount(in) + "b data=P network::stream::input",
      prefix + "dtor " + amount(in) + "b data=P network::stream::input",
      prefix + "deallocate unknown",
  };
  EXPECT_EQ(lines, expected);
}

TEST(BufferTrace, TheTlsWrapperCountsRecordBytesWithACapitalB) {
  if (!kst_network_testing::in_fresh_process({"KSTCSD_STREAM_BUFFER_DEBUG=1"})) return;
  tls_pair tls;
  runtime::logging::last_repeat_avail(false);
  kst_test::captured_lines log("CRIT,Buffer/Debug:ERROR");
  const shared_data d = data_buffer::wrap_ssl(tls.engines.client, data_buffer::create(runtime::lstr_t("x")));
  // The first block is the record block for x; its length is the amount expected in the trace.
  const std::size_t record = d->next()->length;
  d->next();
  // Only the presence of the two lines is checked, not the whole log; record bytes use a capital
  // B, and the second next() gives the zero-length end line.
  bool found_record = false, found_end = false;
  const std::string name = " network::stream::transform_wrapper_t<network::stream::wrap_traits_ssl_t>";
  for (const std::string& line : log.lines()) {
    found_record |= without_addresses(line) == "Buffer/Debug ERR Buffer P: next " + amount(record) + "B" + name;
    found_end |= without_addresses(line) == "Buffer/Debug ERR Buffer P: next " + amount(0) + "B" + name;
  }
  EXPECT_TRUE(found_record);
  EXPECT_TRUE(found_end);
}

}  // namespace
