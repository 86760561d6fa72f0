/*
 * Takes download and upload requests and hands each, as a job on a strand, to the worker its
 * client was bound to when it was built. Clients are spread in turn over one worker per CPU found.
 * The workers share the controller's registry of bandwidth channels, so a limit change updates the
 * one live channel of its ID for all of them. Jobs hold the worker and the client weakly and do
 * nothing if either is gone. Peer acknowledgements count down each outgoing client's window of
 * chunks that were sent and not yet acknowledged.
 */
#include "protocol/shaper/controller.h"

#include <asio/io_context.hpp>

#include "protocol/records/errors.h"
#include "protocol/setup/subsystems.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/init/tunables.h"
#include "shaper/shared.h"
#include "shaper/worker.h"

namespace network::proto::shaper {

std::uint32_t DEFAULT_CHUNK_SIZE = 7168;
// Most chunks a client may have unacknowledged; record_out_t::process sends nothing while the
// count is at or above this value.
std::uint32_t DEFAULT_CHUNK_WINDOW = 16;
bool DEBUG = false;
constinit sh_bandwidths_t empty_bandwidths;

namespace stat {
// Pass counters kept by serve: work for a round that went ahead, idle for one that did not, delay
// when that idle round waits for a reported delay, and empty when the queue is empty.
constinit runtime::atomic::value64u_t work;
constinit runtime::atomic::value64u_t idle;
constinit runtime::atomic::value64u_t delay;
constinit runtime::atomic::value64u_t empty;
}  // namespace stat

metadata_t::~metadata_t() = default;

if_client_t::if_client_t(controller& owner) : worker_(owner.shared_->next_worker()) {}

if_client_t::~if_client_t() = default;

void if_client_out_t::shaper_acknowledge(std::uint32_t seq) {
  std::atomic<std::uint32_t>& count = client_access::unacknowledged(*this);
  std::uint32_t old = count.load();
  // Decrements without going below zero. A failed exchange reloads `old`, and an acknowledgement
  // with nothing counted raises a protocol error.
  do {
    if (old == 0)
      exceptions_namespace::text_protocol_error::raise("unexpected ACK_RANGE received (sequence number %u)", seq);
  } while (!count.compare_exchange_weak(old, old - 1));
  // The window was full: the worker waits for this.
  if (old >= DEFAULT_CHUNK_WINDOW) {
    // E.g. going from 16 to 15 wakes the worker, while going from 5 to 4 does not, since no upload
    // stopped at 5.
    if (const std::shared_ptr<controller::impl> worker = client_access::worker(*this).lock()) worker->wake();
  }
}

controller::controller(asio::io_context& io, const sh_bandwidths_t& default_bandwidths,
                       runtime::logging::subsystem_t subsystem, std::uint32_t chunk_size)
    : shared_(std::make_shared<hidden>(io, subsystem != 0 ? subsystem : runtime::logging::SS_P2SHAPER.id)) {
  // All workers get the same default bandwidths, so the registry hands them one shared default
  // channel.
  const unsigned workers = cpu_found();
  for (unsigned i = 0; i < workers; ++i)
    shared_->workers.push_back(std::make_shared<impl>(shared_, *default_bandwidths, chunk_size));
}

controller::~controller() = default;

namespace {

std::shared_ptr<controller::impl> worker_of(if_client_t& client) {
  std::shared_ptr<controller::impl> worker = client_access::worker(client).lock();
  if (!worker)
    ::exceptions_namespace::BUG_exception::raise("shaper client \"%s\" belongs to a controller that is gone",
                                                 client.shaper_name().c_str());
  return worker;
}

}  // namespace

void controller::enqueue(const sh_client_in_t& client, const sh_metadata_t& metadata, std::uint32_t size,
                         const sh_bandwidths_t& bandwidths) {
  const std::shared_ptr<impl> worker = worker_of(*client);
  // If the worker or the client is gone when the strand runs this, the download is never queued.
  worker->post_job([weak = std::weak_ptr<impl>(worker), c = wk_client_in_t(client), metadata, size, bandwidths] {
    if (const std::shared_ptr<impl> w = weak.lock()) w->download(c, metadata, size, bandwidths);
  });
}

void controller::enqueue(const sh_client_out_t& client, const sh_metadata_t& metadata, request_queue&& data,
                         const sh_bandwidths_t& bandwidths) {
  // Offsets and totals of chunks are 32-bit.
  std::uint64_t size = 0;
  // Summed in 64 bits so that a total above 4294967295 is refused instead of wrapping.
  for (const request_queue::request* r = data.front(); r != nullptr; r = r->next()) size += r->const_buffer().size();
  if (size > UINT32_MAX)
    ::exceptions_namespace::BUG_exception::raise("upload of %llu bytes refused: at most 4294967295 bytes",
                                                 static_cast<unsigned long long>(size));
  const std::shared_ptr<impl> worker = worker_of(*client);
  auto shared_data = std::make_shared<request_queue>(std::move(data));
  worker->post_job([weak = std::weak_ptr<impl>(worker), c = wk_client_out_t(client), metadata,
                    shared_data = std::move(shared_data), bandwidths] {
    if (const std::shared_ptr<impl> w = weak.lock()) w->upload(c, metadata, shared_data, bandwidths);
  });
}

bool controller::is_queued(const sh_client_t& client, const metadata_t& metadata) {
  for (const std::shared_ptr<impl>& worker : shared_->workers)
    if (worker->is_queued(client.get(), metadata)) return true;
  return false;
}

void controller::set_bandwidths(const sh_bandwidths_t& bandwidths) {
  // Answering false at the channel with the matching ID stops the walk; channels of other IDs keep
  // their limits.
  shared_->for_each_channel([&bandwidths](const sh_channel_t& channel) {
    if (channel->id() != bandwidths->id) return true;
    channel->update_bandwidths(*bandwidths);
    return false;
  });
}

void controller::set_chunk_size(std::uint32_t chunk_size) {
  shared_->for_each_channel([chunk_size](const sh_channel_t& channel) {
    channel->update_chunk_size(chunk_size);
    return true;
  });
  // Channels change at once, under the registry lock. Each worker's chunk size and its queued
  // transfers follow later, in a job on that worker's strand.
  for (const std::shared_ptr<impl>& worker : shared_->workers)
    worker->post_job([weak = std::weak_ptr<impl>(worker), chunk_size] {
      if (const std::shared_ptr<impl> w = weak.lock()) w->set_chunk_size(chunk_size);
    });
}

}  // namespace network::proto::shaper
