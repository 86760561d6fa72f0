// Clients of the shaper for the tests: downloads noted as they are granted, uploads whose
// chunk commands are a small header and the chunk, sent by noting them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/shaper/controller.h"

namespace kst_proto_testing {

namespace shaper = network::proto::shaper;

struct entity_t : shaper::metadata_t {
  explicit entity_t(std::string text) : text(std::move(text)) { name = runtime::lstr_t(this->text); }
  bool same(const shaper::metadata_t& other) const override {
    const auto* e = dynamic_cast<const entity_t*>(&other);
    return e != nullptr && e->text == text;
  }
  std::string text;
};

inline shaper::sh_metadata_t entity(const std::string& name) { return std::make_shared<entity_t>(name); }

// What a client saw, with waiting for it.
class journal_t {
 public:
  // Notifies under the lock: a wait that returns may end the journal's life at once.
  void add(std::string line) {
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until there are `count` lines; false when a minute was not enough.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return lines_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class download_client : public shaper::if_client_in_t {
 public:
  download_client(shaper::controller& c, std::string name) : if_client_in_t(c), name_(std::move(name)) {}
  bool shaper_ready() const override { return is_ready; }
  std::string shaper_name() const override { return name_; }
  void shaper_receive(shaper::sh_metadata_t metadata) override { journal.add(metadata->name.to_string()); }

  std::atomic<bool> is_ready{true};
  journal_t journal;

 private:
  std::string name_;
};

class upload_client : public shaper::if_client_out_t {
 public:
  upload_client(shaper::controller& c, std::string name) : if_client_out_t(c), name_(std::move(name)) {}
  bool shaper_ready() const override { return true; }
  std::string shaper_name() const override { return name_; }
  // "C <offset> <length> <total>\r\n" and the chunk, padded to `command_size` when set.
  network::request_queue shaper_chunk(network::request_queue&& chunk, const shaper::sh_metadata_t&,
                                      std::uint32_t offset, std::uint32_t length, std::uint32_t total) override {
    std::string header = "C " + std::to_string(offset) + " " + std::to_string(length) + " " + std::to_string(total);
    if (command_size > length + header.size() + 2) header.append(command_size - length - header.size() - 2, ' ');
    network::request_queue command = network::request_queue::request::take(header + "\r\n", {});
    command.push_back(std::move(chunk));
    return command;
  }
  std::uint32_t shaper_send(network::request_queue& command) override {
    if (send) return send(command);
    std::string bytes;
    command.copy(bytes);
    journal.add(bytes.substr(0, bytes.find('\r')));
    for (auto* r = command.front(); r != nullptr; r = r->next()) r->mark_as_send();
    command.clear();
    return 1;
  }

  std::uint32_t command_size = 0;
  std::function<std::uint32_t(network::request_queue&)> send;
  journal_t journal;

 private:
  std::string name_;
};

}  // namespace kst_proto_testing
