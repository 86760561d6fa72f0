// Random sequences of buffers of every kind through a consumer that writes each block in random
// pieces and may stop at a random byte, as a socket whose connection fails does. A simple model
// of what must come out (bytes, sent flags of requests, functions run, events signalled, and
// every statistics counter back where it started) is checked after each run.
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/requests/request_queue.h"
#include "network/stream/data_buffer.h"
#include "network/stream/stat.h"
#include "network/tls/context.h"
#include "runtime/sync/event.h"
#include "statistics_switch.h"
#include "stream/input.h"
#include "temp_dir.h"
#include "tls/drive.h"
#include "tls/pki.h"

namespace {

using network::request_queue;
using network::stream::data_block;
using network::stream::data_buffer;
using network::stream::shared_data;
using request = network::request_queue::request;
namespace stat = network::stream::stat;

enum class kind { copied, moved, block, received, file, requests, requests_and_function, function, event, tls };
constexpr int kinds = 10;

struct counter_figures {
  std::uint64_t ctors, dtors, size;
};

template <class Group>
counter_figures figures() {
  return {Group::ctors, Group::dtors, Group::size};
}

std::vector<counter_figures> all_figures() {
  return {figures<stat::output::string_buffer>(), figures<stat::output::data_block>(),
          figures<stat::output::shbuffer_buffer>(), figures<stat::output::file_buffer>(),
          figures<stat::output::request_buffer>(), figures<stat::output::request_and_signal_buffer>(),
          figures<stat::output::signal_buffer>(), figures<stat::input>(), figures<stat::sslout>()};
}

// One generated buffer and what the model needs to judge it.
struct item {
  kind k;
  std::string payload;                   // the plain bytes
  std::vector<std::size_t> request_ends;  // requests: the end of each in the payload (start = previous end)
  std::vector<int> flags;                // requests: 1 sent, 0 not sent, -1 not completed
  int fired = 0;                         // functions: times run
  std::shared_ptr<runtime::syncers::event> event;
  shared_data buffer;
  // Filled by the consumer.
  bool reached = false;
  std::size_t start = 0;  // output offset where the consumer began it
  std::string written;    // the bytes the consumer wrote for it
  bool finished = false;  // the consumer asked it for its end
};

class generator {
 public:
  generator(std::minstd_rand& random, const std::string& dir, network::tls::engine::shared tls)
      : random_(random), dir_(dir), tls_(std::move(tls)) {}

  std::unique_ptr<item> make() {
    auto it = std::make_unique<item>();
    it->k = static_cast<kind>(random_() % kinds);
    switch (it->k) {
      case kind::copied:
        it->payload = bytes(3000);
        it->buffer = data_buffer::create(runtime::lstr_t(it->payload));
        break;
      case kind::moved:
        it->payload = bytes(30000);
        it->buffer = data_buffer::take(std::string(it->payload));
        break;
      case kind::block: {
        it->payload = bytes(3000);
        it->buffer = data_buffer::take(data_buffer::create(runtime::lstr_t(it->payload))->next());
        break;
      }
      case kind::received: {
        it->payload = bytes(2000);
        std::shared_ptr<network::ip::detail::buffer_base> in(network::stream::input::create(it->payload.size()));
        std::memcpy(in->data(), it->payload.data(), it->payload.size());
        it->buffer = data_buffer::create(std::move(in));
        break;
      }
      case kind::file: {
        it->payload = bytes(25000);
        const std::string path = dir_ + "/" + std::to_string(files_++);
        kst_testing::write_file(path, it->payload);
        it->buffer = data_buffer::create_from_file(path);
        break;
      }
      case kind::requests:
      case kind::requests_and_function:
      case kind::tls: {
        request_queue q;
        const unsigned requests = random_() % 5;
        // The callbacks keep the addresses of the flags: no element may move afterwards.
        it->flags.reserve(requests);
        for (unsigned n = requests; n != 0; --n) {
          // Empty requests only outside the TLS wrapper, whose records the model cannot place.
          const std::string part = bytes(it->k == kind::tls ? 9000 : 12000, it->k == kind::tls);
          it->payload += part;
          it->request_ends.push_back(it->payload.size());
          it->flags.push_back(-1);
          q.push_back(request::create_cloned(part.data(), static_cast<unsigned>(part.size()),
                                             [flag = &it->flags.back()](bool sent) { *flag = sent ? 1 : 0; }));
        }
        if (it->k == kind::requests) it->buffer = data_buffer::take(std::move(q));
        if (it->k == kind::requests_and_function)
          it->buffer = data_buffer::take(std::move(q), [fired = &it->fired] { ++*fired; });
        if (it->k == kind::tls) it->buffer = data_buffer::wrap_ssl(tls_, data_buffer::take(std::move(q)));
        break;
      }
      case kind::function:
        it->buffer = data_buffer::create(std::function<void()>([fired = &it->fired] { ++*fired; }));
        break;
      case kind::event:
        it->event = std::make_shared<runtime::syncers::event>(false, true);
        it->buffer = data_buffer::create(it->event);
        break;
    }
    return it;
  }

 private:
  // Up to `most` random bytes; at least one when asked.
  std::string bytes(unsigned most, bool not_empty = false) {
    std::string s(random_() % (most + 1), '\0');
    if (not_empty && s.empty()) s.push_back('x');
    for (char& c : s) c = static_cast<char>(random_());
    return s;
  }

  std::minstd_rand& random_;
  std::string dir_;
  network::tls::engine::shared tls_;
  unsigned files_ = 0;
};

class consumer {
 public:
  consumer(std::minstd_rand& random, std::size_t stop_at) : random_(random), stop_at_(stop_at) {}

  // Runs the items in order until the stop byte; every handle is dropped at the end.
  void run(std::vector<std::unique_ptr<item>>& items) {
    for (auto& it : items) {
      if (stopped_) break;
      it->reached = true;
      it->start = offset_;
      for (;;) {
        data_block b = it->buffer->next();
        if (!b || b->length == 0) {
          it->finished = true;
          break;
        }
        // The block is cut into pieces of random length, its view advanced after each.
        while (b->length != 0) {
          if (offset_ == stop_at_) {
            stopped_ = true;
            break;
          }
          const std::size_t left = std::min<std::size_t>(b->length, stop_at_ - offset_);
          const auto piece = static_cast<std::uint32_t>(1 + random_() % left);
          it->written.append(b->data, piece);
          b->data += piece;
          b->length -= piece;
          offset_ += piece;
        }
        if (stopped_) break;
        b->written();
      }
    }
    for (auto& it : items) it->buffer.reset();
  }

 private:
  std::minstd_rand& random_;
  std::size_t stop_at_;
  std::size_t offset_ = 0;
  bool stopped_ = false;
};

TEST(BufferProperty, RandomBuffersThroughACuttingConsumerMatchTheModel) {
  const auto& pki = kst_tls_testing::test_pki::instance();
  const auto client = network::tls::context::client(runtime::lstr_t(""));
  const auto server = network::tls::context::server(pki.good.certificate.c_str(), pki.good.key.c_str(), "", "", "");
  kst_testing::temp_dir_t dir("kst-buffer-property");
  const kst_testing::statistics_on on;
  const std::vector<counter_figures> before = all_figures();
  std::minstd_rand random(20260101);

  for (int run = 0; run < 150; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    kst_tls_testing::memory_pair tls(client->create(), server->create());
    tls.handshake();
    generator make(random, dir.path(), tls.client);
    std::vector<std::unique_ptr<item>> items;
    std::size_t plain_total = 0;
    for (unsigned n = 1 + random() % 8; n != 0; --n) {
      items.push_back(make.make());
      plain_total += items.back()->payload.size();
    }
    // Past the end of what will be written, about one run in three.
    consumer(random, random() % (plain_total + plain_total / 2 + 1)).run(items);

    std::string records, tls_plain;
    std::vector<const item*> tls_items;
    for (const auto& it : items) {
      SCOPED_TRACE("item of kind " + std::to_string(static_cast<int>(it->k)));
      if (it->event) {
        EXPECT_TRUE(it->event->try_wait()) << "every event buffer signals when it goes";
      }
      if (it->k == kind::function) {
        EXPECT_EQ(it->fired, it->reached ? 1 : 0);
      }
      if (it->k == kind::requests_and_function) {
        EXPECT_EQ(it->fired, it->finished ? 1 : 0);
      }
      if (it->k == kind::tls) {
        records += it->written;
        tls_items.push_back(it.get());
        continue;
      }
      // The bytes written are the front of the payload; whole when the buffer was finished.
      ASSERT_LE(it->written.size(), it->payload.size());
      EXPECT_TRUE(it->payload.compare(0, it->written.size(), it->written) == 0);
      if (it->finished) {
        EXPECT_EQ(it->written.size(), it->payload.size());
      }
      // A request is sent when its last byte was written, or, empty, when the consumer passed it.
      std::size_t begin = 0;
      for (std::size_t r = 0; r < it->request_ends.size(); ++r) {
        const std::size_t end = it->request_ends[r];
        const bool sent = it->reached && (end == begin ? it->written.size() >= begin : it->written.size() >= end);
        EXPECT_EQ(it->flags[r], sent ? 1 : 0) << "request " << r << " of " << it->request_ends.size();
        begin = end;
      }
    }
    // The TLS records of every wrapper form one stream; the server reads complete records only.
    std::string back;
    kst_tls_testing::feed(*tls.server, records, 0, tls_plain, back);
    std::size_t plain_at = 0;
    for (const item* it : tls_items) {
      for (std::size_t r = 0; r < it->request_ends.size(); ++r) {
        const bool complete = tls_plain.size() >= plain_at + it->request_ends[r];
        EXPECT_EQ(it->flags[r], complete ? 1 : 0) << "a wrapped request is sent when its last record is written";
      }
      if (plain_at <= tls_plain.size()) {
        const std::size_t seen = std::min(tls_plain.size() - plain_at, it->payload.size());
        EXPECT_TRUE(tls_plain.compare(plain_at, seen, it->payload, 0, seen) == 0);
      }
      if (it->finished) {
        EXPECT_GE(tls_plain.size(), plain_at + it->payload.size());
      }
      plain_at += it->payload.size();
    }
  }

  const std::vector<counter_figures> after = all_figures();
  for (std::size_t g = 0; g < after.size(); ++g) {
    SCOPED_TRACE("group " + std::to_string(g));
    EXPECT_GT(after[g].ctors, before[g].ctors) << "every group took part";
    EXPECT_EQ(after[g].ctors - before[g].ctors, after[g].dtors - before[g].dtors);
    EXPECT_EQ(after[g].size, before[g].size);
  }
}

}  // namespace
