/*
 * Checks requests, the units of bytes sent over the network, and request_queue, a chain of them
 * walked through front() and next(). Each factory either copies the bytes, views the caller's
 * memory, or takes or shares an owner that the request keeps alive. A request may carry a callback
 * that runs once, with the sent flag set by mark_as_send, when the request is destroyed, and
 * queues destroy their requests front to back. The queue tests splice, pop, copy, clone and clear,
 * move callbacks between requests, and check the debug trace and object size reports.
 */
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/capture.h"
#include "fresh_process.h"
#include "network/exceptions/kinds.h"
#include "network/requests/request_queue.h"
#include "runtime/logging/logger.h"

namespace {

using network::request_queue;
using request = network::request_queue::request;

// Copies the bytes the request's const_buffer views.
std::string bytes_of(const request& r) {
  const asio::const_buffer b = r.const_buffer();
  return std::string(static_cast<const char*>(b.data()), b.size());
}

// copy replaces the output text with the queue's bytes in order; an empty queue leaves it empty.
std::string bytes_of(const request_queue& q) {
  std::string out;
  q.copy(out);
  return out;
}

// Records every completion: which request (by label) and the sent flag it reported.
struct completions {
  std::vector<std::string> calls;

  // The callback captures this, so the completions object must outlive every request made with it.
  request::callback_type make(const std::string& label) {
    return [this, label](bool sent) { calls.push_back(label + (sent ? ":sent" : ":unsent")); };
  }
};

// Every kind of request views its bytes, keeps what owns them alive until its callback has
// run, and calls the callback exactly once with the sent flag.
TEST(Requests, EveryKindViewsItsBytesAndCompletesOnce) {
  completions done;
  char caller_bytes[] = "mutable";
  const char* const caller_text = "const";
  auto shared_text = std::make_shared<const std::string>("shared string");
  const runtime::sh_string_t sh_text(std::string("sh string"));
  runtime::shared_char_array array(new char[6]{'a', 'r', 'r', 'a', 'y', '!'});
  auto block = std::shared_ptr<void>(new char[5]{'b', 'l', 'o', 'c', 'k'}, [](void* p) { delete[] static_cast<char*>(p); });
  const std::weak_ptr<const std::string> watch_text = shared_text;

  // make builds a one-request queue; constant marks kinds whose bytes have no mutable view.
  struct row {
    const char* label;
    std::function<request_queue(request::callback_type)> make;
    std::string bytes;
    bool constant;
  };
  // Worked offsets: create(16) reserves room but holds no bytes yet; "shared string" from offset 7
  // is "string", as is "sh string" from 3; the array with length 5 is "array" and 6 is "array!";
  // the block from its second byte with length 3 is "loc".
  const row rows[] = {
      {"reserved", [](auto cb) { return request::create(16, std::move(cb)); }, "", false},
      {"cloned", [](auto cb) { return request::create_cloned("copy me", 4, std::move(cb)); }, "copy", false},
      {"cloned text", [](auto cb) { return request::create_cloned("text", std::move(cb)); }, "text", false},
      {"const", [&](auto cb) { return request::wrap_const_buf(caller_text, std::move(cb)); }, "const", true},
      {"const ssl in", [&](auto cb) { return request::wrap_const_buf_ssl_in(caller_text, 3, cb); }, "con", true},
      {"const ssl out", [&](auto cb) { return request::wrap_const_buf_ssl_out(caller_text, 2, cb); }, "co", true},
      {"mutable", [&](auto cb) { return request::wrap_mutable_buf(caller_bytes, std::move(cb)); }, "mutable", false},
      {"string", [](auto cb) { return request::take(std::string("taken"), std::move(cb)); }, "taken", false},
      {"string ssl in", [](auto cb) { return request::take_ssl_in(std::string("in"), cb); }, "in", false},
      {"string ssl out", [](auto cb) { return request::take_ssl_out(std::string("out"), cb); }, "out", false},
      {"shared", [&](auto cb) { return request::create_sptr(shared_text, cb); }, "shared string", false},
      {"shared part", [&](auto cb) { return request::create_sptr(shared_text, 7, std::move(cb)); }, "string", false},
      {"sh_string", [&](auto cb) { return request::create_sptr(sh_text, std::move(cb)); }, "sh string", false},
      {"sh_string part", [&](auto cb) { return request::create_sptr(runtime::sh_string_t(sh_text), 3, cb); },
       "string", false},
      {"array", [&](auto cb) { return request::create_sptr(array, 5, std::move(cb)); }, "array", false},
      {"array ssl", [&](auto cb) { return request::create_sptr_ssl(array, 6, cb); }, "array!", false},
      {"block", [&](auto cb) { return request::create_sptr(block, 4, std::move(cb)); }, "bloc", false},
      {"block at", [&](auto cb) { return request::create_sptr(block, static_cast<char*>(block.get()) + 1, 3, cb); },
       "loc", false},
  };

  for (const row& r : rows) {
    // q is destroyed at the end of each iteration, completing its request as unsent.
    request_queue q = r.make(done.make(r.label));
    ASSERT_FALSE(q.empty()) << r.label;
    // A single request has no next one.
    EXPECT_EQ(q.front()->next(), nullptr);
    EXPECT_EQ(bytes_of(*q.front()), r.bytes) << r.label;
    EXPECT_TRUE(q.front()->has_callback());
    if (r.constant) {
      // Asking a constant request for a mutable buffer throws a BUG_exception.
      try {
        q.front()->mutable_buffer();
        ADD_FAILURE() << r.label << ": a mutable view of constant bytes";
      } catch (const exceptions_namespace::BUG_exception::shell& e) {
        EXPECT_STREQ(e.what(), "mutable buffer not available for constant request");
      }
    } else {
      // The mutable view covers the same memory and size as the const one.
      const asio::mutable_buffer m = q.front()->mutable_buffer();
      EXPECT_EQ(m.data(), q.front()->const_buffer().data()) << r.label;
      EXPECT_EQ(m.size(), q.front()->const_buffer().size()) << r.label;
    }
  }
  // The queues above ended unsent, one completion each, in order.
  ASSERT_EQ(done.calls.size(), std::size(rows));
  // One unsent completion per row, in row order.
  for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(done.calls[i], std::string(rows[i].label) + ":unsent");

  // The owner lives until the callback has run; then it is released.
  done.calls.clear();
  {
    // Moving shared_text in leaves the request as the only owner, so watch_text shows when the
    // string is freed.
    request_queue q = request::create_sptr(std::move(shared_text), [&](bool sent) {
      // Still alive inside the callback: the owner is released only after the callback has run.
      EXPECT_FALSE(watch_text.expired());
      done.calls.push_back(sent ? "sent" : "unsent");
    });
    // Marked as sent, so the callback receives true.
    q.front()->mark_as_send();
  }
  EXPECT_EQ(done.calls, std::vector<std::string>{"sent"});
  // Released once the callback has run.
  EXPECT_TRUE(watch_text.expired());

  // Without a callback nothing is called.
  request_queue quiet = request::create_cloned("x", request::callback_type());
  // An empty callback_type counts as no callback.
  EXPECT_FALSE(quiet.front()->has_callback());
}

TEST(Requests, ReservedStorageIsFilledInPlace) {
  // Eight bytes reserved; data_size stays 0 until advance_end marks bytes as filled.
  request_queue q = request::create(8, request::callback_type());
  // The cast holds only because create(n) made this request kind, as the debug trace test also
  // shows.
  auto* r = static_cast<network::impl::request_with_reserved_size*>(q.front());
  EXPECT_EQ(r->size(), 8u);
  EXPECT_EQ(q.data_size(), 0u);
  std::memcpy(static_cast<char*>(r->mutable_buffer().data()), "abcdef", 6);
  r->advance_end(6);
  // Writing "abcdef", advancing the end by 6 and the start by 2 leaves "cdef": 4 bytes.
  r->advance_begin(2);
  EXPECT_EQ(bytes_of(*r), "cdef");
  EXPECT_EQ(q.data_size(), 4u);
}

TEST(Requests, PartOfASharedStringMustStartInsideIt) {
  auto text = std::make_shared<const std::string>("hello");
  // Offset 4 of "hello" leaves "o"; offset 5 equals the size and is refused, as is 6.
  EXPECT_EQ(bytes_of(request::create_sptr(text, 4, request::callback_type())), "o");
  bool called = false;
  for (const unsigned offset : {5u, 6u}) {
    try {
      request::create_sptr(text, offset, [&](bool) { called = true; });
      ADD_FAILURE() << "offset " << offset << " accepted";
    } catch (const exceptions_namespace::BUG_exception::shell& e) {
      EXPECT_STREQ(e.what(), "assertion failed: this->s_ && this->offset_ < this->s_->size()");
    }
  }
  // An empty sh_string is refused as well.
  EXPECT_THROW(request::create_sptr(runtime::sh_string_t(), 0, request::callback_type()),
               exceptions_namespace::BUG_exception::shell);
  // Nothing was made: no callback ran and the string has no other owner.
  EXPECT_FALSE(called);
  // The refused calls kept no copy of the string and ran no callback.
  EXPECT_EQ(text.use_count(), 1);
}

// Builds a queue of one cloned request per text, each completing into `done`.
request_queue queue_of(std::initializer_list<const char*> texts, completions& done) {
  request_queue q;
  // Each request's callback is labelled with its own text.
  for (const char* t : texts) q.push_back(request::create_cloned(t, done.make(t)));
  return q;
}

TEST(RequestQueue, SplicingPoppingAndCopying) {
  completions done;
  request_queue q = queue_of({"b", "c"}, done);
  // push_front puts the whole other queue before q's requests.
  q.push_front(queue_of({"a"}, done));
  request_queue empty;
  // Pushing an empty queue at either end leaves q as it was.
  q.push_back(std::move(empty));
  q.push_front(std::move(empty));
  // A zero-byte request adds nothing to the bytes but stays in the queue and completes like the
  // others.
  q.push_back(request::create(0, done.make("0")));
  q.push_back(queue_of({"d", "e"}, done));
  // a + bc + de: 5 bytes.
  EXPECT_EQ(bytes_of(q), "abcde");
  EXPECT_EQ(q.data_size(), 5u);

  // Onto an empty queue the source's requests become the queue.
  request_queue other;
  // pop_front returns a queue holding only the first request.
  other.push_back(q.pop_front());
  EXPECT_EQ(bytes_of(other), "a");
  other.push_front(request_queue());
  EXPECT_EQ(bytes_of(q), "bcde");

  std::string out = "stale";
  // The stale text is replaced by the empty queue's bytes.
  request_queue().copy(out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(request_queue().data_size(), 0u);
  request_queue none;
  // Popping an empty queue gives an empty queue.
  EXPECT_TRUE(none.pop_front().empty());
  EXPECT_TRUE(none.empty());
  // Moving requests between queues completed none of them.
  EXPECT_TRUE(done.calls.empty());

  // Each popped request completes alone; the rest complete in order when the queue goes.
  q.pop_front();
  // The popped queue is discarded at once, so "b" completes alone.
  EXPECT_EQ(done.calls, std::vector<std::string>{"b:unsent"});
  q.front()->mark_as_send();
  // Assigning an empty queue destroys the old requests front to back, with "c" marked sent.
  q = request_queue();
  EXPECT_EQ(done.calls, (std::vector<std::string>{"b:unsent", "c:sent", "0:unsent", "d:unsent", "e:unsent"}));
}

TEST(RequestQueue, CloneCopiesBytesWithoutCallbacks) {
  completions done;
  request_queue q = queue_of({"one", "two"}, done);
  q.push_back(request::create(0, done.make("empty")));
  {
    // clone copies every request, the zero-byte one included, into new storage (another data
    // pointer) without callbacks.
    request_queue copy = q.clone();
    EXPECT_EQ(bytes_of(copy), "onetwo");
    int count = 0;
    for (request* r = copy.front(); r != nullptr; r = r->next(), ++count) EXPECT_FALSE(r->has_callback());
    EXPECT_EQ(count, 3);
    EXPECT_NE(copy.front()->const_buffer().data(), q.front()->const_buffer().data());
  }
  // Destroying the clone called nothing.
  EXPECT_TRUE(done.calls.empty());
  EXPECT_EQ(bytes_of(q), "onetwo");
  q.clear();
  // clear completes the original requests in order.
  EXPECT_EQ(done.calls, (std::vector<std::string>{"one:unsent", "two:unsent", "empty:unsent"}));
}

TEST(RequestQueue, AssignmentEndsTheOldRequestsFirst) {
  completions done;
  request_queue q = queue_of({"old"}, done);
  request_queue& self = q;
  // Moving a queue into itself keeps its request and completes nothing.
  q = std::move(self);
  EXPECT_EQ(bytes_of(q), "old");
  EXPECT_TRUE(done.calls.empty());

  q = queue_of({"new"}, done);
  // Assigning a new queue completes the old request before the assignment returns.
  EXPECT_EQ(done.calls, std::vector<std::string>{"old:unsent"});
  EXPECT_EQ(bytes_of(q), "new");
}

TEST(RequestQueue, CallbacksMoveBetweenRequests) {
  completions done;
  request_queue q = request::create_cloned("first", done.make("first"));
  q.push_back(request::create_cloned("second", request::callback_type()));
  q.push_back(request::create_cloned("third", done.make("third")));

  // The callbacks move into a new queue of carrier requests with no bytes, one per request that
  // had a callback, so "second" adds none.
  request_queue carriers = request::take_all_callbacks(q);
  EXPECT_EQ(bytes_of(carriers), "");
  int count = 0;
  for (request* r = q.front(); r != nullptr; r = r->next(), ++count) EXPECT_FALSE(r->has_callback());
  EXPECT_EQ(count, 3);
  q.clear();
  // The originals lost their callbacks, so clearing them called nothing.
  EXPECT_TRUE(done.calls.empty());
  // The second carrier holds the callback of "third", which now reports sent.
  carriers.front()->next()->mark_as_send();
  carriers.clear();
  EXPECT_EQ(done.calls, (std::vector<std::string>{"first:unsent", "third:sent"}));
  // With no callbacks left, nothing is taken.
  EXPECT_TRUE(request::take_all_callbacks(q).empty());

  // Replaced and taken callbacks are destroyed without being called.
  done.calls.clear();
  request_queue a = request::create(0, done.make("a"));
  request_queue b = request::create(0, done.make("b"));
  // set_callback replaces "a", which is destroyed uncalled.
  a.front()->set_callback(done.make("a2"));
  const request::callback_type copied = done.make("b2");
  b.front()->set_callback(copied);
  // take_callback moves b's callback into a, dropping "a2" uncalled; only "b2" runs, when a is
  // cleared.
  a.front()->take_callback(*b.front());
  EXPECT_FALSE(b.front()->has_callback());
  b.clear();
  a.clear();
  EXPECT_EQ(done.calls, std::vector<std::string>{"b2:unsent"});
}

TEST(RequestQueue, AThrowingCallbackIsLoggedAndTheOthersStillRun) {
  kst_test::captured_lines log("CRIT,Network:ERROR");
  completions done;
  request_queue q = queue_of({"before"}, done);
  // Each throwing callback is logged, and the later callbacks still run.
  q.push_back(request::create(0, [](bool) { throw std::runtime_error("callback broke"); }));
  q.push_back(request::create(0, [](bool) { throw 42; }));
  q.push_back(queue_of({"after"}, done));
  q.clear();
  EXPECT_EQ(done.calls, (std::vector<std::string>{"before:unsent", "after:unsent"}));
  // The log shows each reason of a message on a line of its own.
  const std::vector<std::string> lines = log.lines();
  // Two lines per failure: the header, then the reason.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Network ERR Request callback handler has failed because of ");
  EXPECT_EQ(lines[1], "Network ERR \\ callback broke");
  EXPECT_EQ(lines[2], "Network ERR Request callback handler has failed because of ");
  EXPECT_EQ(lines[3], "Network ERR \\ general error");
}

TEST(RequestQueue, ObjectSizeReport) {
  std::vector<std::string> labels;
  // One call per request kind with its label and object size, in this fixed order.
  network::object_sizes::request([&](const char* label, unsigned size) {
    labels.push_back(label);
    EXPECT_GT(size, 0u) << label;
  });
  EXPECT_EQ(labels, (std::vector<std::string>{"KSCP: queue", "KSCP: output cloned", "KSCP: output const",
                                              "KSCP: output mutable", "KSCP: output sh_string",
                                              "KSCP: output partial string", "KSCP: output sh_buffer",
                                              "KSCP: output string", "KSCP: output reserved", "KSCP: input buffer",
                                              "KSCP: input shared"}));
  // An empty function throws bad_function_call.
  EXPECT_THROW(network::object_sizes::request({}), std::bad_function_call);
}

// Replaces every address in a trace line by "P".
std::string without_addresses(const std::string& line) {
  // Addresses are hex or "(nil)" and change between runs, so each becomes "P" before comparing.
  static const std::regex address("0x[0-9a-f]+|\\(nil\\)");
  return std::regex_replace(line, address, "P");
}

TEST(RequestQueue, DebugTraces) {
  // The body runs only where in_fresh_process returns true, in a process started with request
  // debugging on.
  if (!kst_network_testing::in_fresh_process({"KSTCSD_NETWORK_REQUEST_DEBUG=1"})) return;
  runtime::logging::last_repeat_avail(false);
  kst_test::captured_lines log("CRIT,Request/Debug:ERROR");
  {
    const request::callback_type none;
    // Made without a callback, shown as "-callback"; the later set_callback makes its destructor
    // line show "+callback".
    request_queue q = request::wrap_const_buf("abc", none);
    const runtime::sh_string_t text(std::string("hello"));
    q.push_back(request::create_sptr(text, 1, [](bool) {}));
    q.front()->mark_as_send();
    q.front()->set_callback([](bool) {});
    q.push_back(request::create(4, none));
  }
  std::vector<std::string> lines;
  for (const std::string& line : log.lines()) lines.push_back(without_addresses(line));
  const std::string base = "'network::impl::request_from_shared_string<runtime::sh_string_t>'";
  const std::string part = "'network::impl::request_from_part_shared_string<runtime::sh_string_t>'";
  const std::string constant = "'network::impl::request_from_const_data<network::transport::stat::output::const_data>'";
  // Construction lines follow the push order; destruction runs front to back: the const request,
  // then the part request before its base, then the reserved one, with "cache" lines where blocks
  // go back to the cache.
  const std::vector<std::string> expected = {
      "Request/Debug ERR cache: object P alloc (0 entries, P bytes)",
      "Request/Debug ERR P: ctor&c P:3 -callback " + constant,
      "Request/Debug ERR cache: object P alloc (0 entries, P bytes)",
      "Request/Debug ERR P: ctor&&&c P:5 " + base,
      "Request/Debug ERR P: ctor&&&c P:5:1 " + part,
      "Request/Debug ERR P: marked as send " + constant,
      "Request/Debug ERR P: setcb2 " + constant,
      "Request/Debug ERR cache: object P alloc (0 entries, P bytes)",
      "Request/Debug ERR P: ctor&c P:4 'network::impl::request_with_reserved_size'",
      "Request/Debug ERR P: dtor P:3 +callback " + constant,
      "Request/Debug ERR cache: object P cache (1 entries, P bytes)",
      "Request/Debug ERR P: dtor P:5:1 " + part,
      "Request/Debug ERR P: dtor P:5 " + base,
      "Request/Debug ERR cache: object P cache (1 entries, P bytes)",
      "Request/Debug ERR P: dtor P:0 'network::impl::request_with_reserved_size'",
      "Request/Debug ERR cache: object P cache (1 entries, P bytes)",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
