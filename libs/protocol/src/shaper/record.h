// Transfers queued in a worker: a download piece waiting for its bandwidth, or an upload cut
// into chunks that the client wraps into commands and sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "protocol/shaper/controller.h"
#include "shaper/channel.h"

namespace network::proto::shaper {

class if_record_t : public std::enable_shared_from_this<if_record_t> {
 public:
  if_record_t(const std::weak_ptr<controller::impl>& worker, const std::shared_ptr<if_client_t>& client,
              const sh_metadata_t& metadata, const sh_channel_t& channel, runtime::logging::subsystem_t subsystem,
              std::uint32_t chunk_size);
  virtual ~if_record_t();
  if_record_t(const if_record_t&) = delete;
  if_record_t& operator=(const if_record_t&) = delete;

  // One step, by a serving pass under the worker lock: true when the transfer went ahead;
  // `delay` (milliseconds) when it waits for bandwidth; `done` when it leaves the queue.
  virtual bool process(if_client_t* client, const sh_channel_t& default_channel, std::uint64_t& delay, bool& done) = 0;

  std::weak_ptr<if_client_t> client;
  sh_metadata_t metadata;
  sh_channel_t channel;
  std::weak_ptr<controller::impl> worker;
  const if_client_t* identity;  // compared only
  std::uint32_t chunk_size;
  runtime::logging::subsystem_t subsystem;

 protected:
  // Buys `bytes` from the default channel and the transfer's own: false when both granted,
  // true (with the delay to wait) when either refused, nothing then being taken.
  bool draw(const sh_channel_t& default_channel, std::uint32_t bytes, std::uint64_t& delay);
};

using sh_record_t = std::shared_ptr<if_record_t>;

class record_in_t : public if_record_t {
 public:
  // BUG_exception for a piece larger than twice the chunk size.
  record_in_t(const std::weak_ptr<controller::impl>& worker, const sh_client_in_t& client,
              const sh_metadata_t& metadata, const sh_channel_t& channel, runtime::logging::subsystem_t subsystem,
              std::uint32_t chunk_size, std::uint32_t piece_size);
  bool process(if_client_t* client, const sh_channel_t& default_channel, std::uint64_t& delay, bool& done) override;

  const std::uint32_t piece_size;
};

class record_out_t : public if_record_t {
 public:
  record_out_t(const std::weak_ptr<controller::impl>& worker, const sh_client_out_t& client,
               const sh_metadata_t& metadata, const sh_channel_t& channel, runtime::logging::subsystem_t subsystem,
               std::uint32_t chunk_size, const sh_request_queue& data);
  ~record_out_t() override;
  bool process(if_client_t* client, const sh_channel_t& default_channel, std::uint64_t& delay, bool& done) override;

 private:
  // What the completions of the chunks share: the data is marked as sent only when every
  // chunk went out.
  struct upload_t;

  // The command of the next chunk, prepared when needed; null when the data is all cut.
  const sh_request_queue& next_chunk(if_client_out_t& client);
  bool send_chunk(if_client_out_t& client);

  std::shared_ptr<upload_t> upload_;
  request_queue::request* current_ = nullptr;
  const char* position_ = nullptr;
  std::uint32_t left_ = 0;
  std::uint32_t total_;
  std::uint32_t offset_ = 0;
  sh_request_queue prepared_;
};

}  // namespace network::proto::shaper
