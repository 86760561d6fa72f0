/*
 * Implements the transfers a worker serves. A download piece only needs its bandwidth before the
 * client is told to receive it. An upload is cut into chunks of at most the chunk size, each taken
 * from within a single request buffer. Each step buys bandwidth from the worker's default channel
 * and from the transfer's own channel, and a refusing channel registers the worker to be woken.
 * Uploads also stop at the client's window of unacknowledged chunks. A shared upload state counts
 * chunks in flight, so the request data is marked as sent only once cutting ended and every chunk
 * completed as sent.
 */
#include "shaper/record.h"

#include <algorithm>
#include <exception>

#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/text/dumps.h"
#include "runtime/text/number.h"
#include "shaper/shared.h"
#include "shaper/worker.h"

namespace network::proto::shaper {
namespace {

namespace logging = runtime::logging;

int length_of(const runtime::lstr_t& name) { return static_cast<int>(name.length); }

}  // namespace

if_record_t::if_record_t(const std::weak_ptr<controller::impl>& worker, const std::shared_ptr<if_client_t>& client,
                         const sh_metadata_t& metadata, const sh_channel_t& channel,
                         runtime::logging::subsystem_t subsystem, std::uint32_t chunk_size)
    : client(client),
      metadata(metadata),
      channel(channel),
      worker(worker),
      identity(client.get()),
      chunk_size(chunk_size),
      subsystem(subsystem) {}

if_record_t::~if_record_t() = default;

bool if_record_t::draw(const sh_channel_t& default_channel, std::uint32_t bytes, std::uint64_t& delay) {
  // A refusing channel wakes the worker when its tokens come, so that the worker needs no
  // wake-up of its own in step with the channel's.
  if (default_channel->consume(bytes, delay)) {
    default_channel->wake_at_emission(worker);
    return true;
  }
  // A transfer whose own channel is the default one has paid in full; consume answers false when
  // it grants.
  if (channel == default_channel) return false;
  std::uint64_t own = 0;
  // The default channel has granted here. E.g. if the own channel then refuses with 40 ms, delay
  // becomes 40, the bytes go back to the default channel, and the own channel will wake the
  // worker.
  if (!channel->consume(bytes, own)) {
    delay = std::max(delay, own);
    return false;
  }
  delay = own;
  default_channel->give_back(bytes);
  channel->wake_at_emission(worker);
  return true;
}

record_in_t::record_in_t(const std::weak_ptr<controller::impl>& worker, const sh_client_in_t& client,
                         const sh_metadata_t& metadata, const sh_channel_t& channel,
                         runtime::logging::subsystem_t subsystem, std::uint32_t chunk_size, std::uint32_t piece_size)
    : if_record_t(worker, client, metadata, channel, subsystem, chunk_size), piece_size(piece_size) {
  // E.g. with a chunk size of 7168, a piece of 14336 bytes passes and one of 14337 raises. The
  // product is taken in 64 bits, so a large chunk size cannot wrap it.
  if (piece_size > 2ull * chunk_size)
    ::exceptions_namespace::BUG_exception::raise("incoming data size %s more than double chunk size %s",
                                                 runtime::number_to_string(piece_size).c_str(),
                                                 runtime::number_to_string(chunk_size).c_str());
  if (const unsigned code = logging::is_logged(subsystem, logging::msgclass::DEBUG2))
    logging::log(code, "%s: download bandwidth limit ID is \"%s\"", client->shaper_name().c_str(),
                 channel->id().c_str());
}

bool record_in_t::process(if_client_t* client, const sh_channel_t& default_channel, std::uint64_t& delay, bool& done) {
  // A refused draw leaves the piece queued with `delay` set. The client is told to receive only
  // once both channels have granted piece_size bytes.
  if (draw(default_channel, piece_size, delay)) return false;
  static_cast<if_client_in_t*>(client)->shaper_receive(metadata);
  // Counts an event on the worker. Inside the pass running this, it only raises pending_, which
  // the pass's next round reads.
  if (const std::shared_ptr<controller::impl> w = worker.lock()) w->wake();
  done = true;
  return true;
}

// One count per chunk in flight, and one while the data is still being cut: whoever brings it
// to 0 marks the data as sent, unless a chunk was lost.
struct record_out_t::upload_t {
  explicit upload_t(const sh_request_queue& data) : data(data) {}

  void release(bool sent) {
    if (!sent) lost = true;
    // E.g. three chunks cut bring in_flight to 4. The three completions and the record's own
    // release bring it back to 0, and only the last of these calls marks every request, and only
    // if no chunk was lost.
    if (in_flight.fetch_sub(1) != 1 || lost) return;
    for (request_queue::request* r = data->front(); r != nullptr; r = r->next()) r->mark_as_send();
  }

  sh_request_queue data;
  std::atomic<std::uint32_t> in_flight{1};
  std::atomic<bool> lost{false};
  bool cut = false;  // every chunk has been prepared (the record's own count released)
};

record_out_t::record_out_t(const std::weak_ptr<controller::impl>& worker, const sh_client_out_t& client,
                           const sh_metadata_t& metadata, const sh_channel_t& channel,
                           runtime::logging::subsystem_t subsystem, std::uint32_t chunk_size,
                           const sh_request_queue& data)
    : if_record_t(worker, client, metadata, channel, subsystem, chunk_size),
      upload_(std::make_shared<upload_t>(data)),
      current_(data->front()),
      total_(data->data_size()) {
  // Empty data leaves current_ null and left_ at 0, so the first next_chunk returns null and the
  // upload ends at once.
  if (current_ != nullptr) {
    const asio::const_buffer bytes = current_->const_buffer();
    position_ = static_cast<const char*>(bytes.data());
    left_ = static_cast<std::uint32_t>(bytes.size());
  }
  if (const unsigned code = logging::is_logged(subsystem, logging::msgclass::DEBUG2)) {
    // Rounded up: 20000 bytes at 7168 per chunk log 3 chunks. Chunks never span two requests, so
    // more may actually be cut.
    const unsigned long chunks = (static_cast<unsigned long>(total_) + chunk_size - 1) / chunk_size;
    logging::log(code, "%s: upload bandwidth limit ID is \"%s\" (%lu chunk%s of %lu byte%s)",
                 client->shaper_name().c_str(), channel->id().c_str(), chunks,
                 chunks == 1 ? grammar_n::str_empty : grammar_n::str_s, static_cast<unsigned long>(chunk_size),
                 chunk_size == 1 ? grammar_n::str_empty : grammar_n::str_s);
  }
}

// A record dropped before its last chunk leaves the data unsent.
record_out_t::~record_out_t() {
  // The prepared command is dropped before the record's own count is released. A set `cut` means
  // that count was already released.
  prepared_.reset();
  if (!upload_->cut) upload_->release(false);
}

const sh_request_queue& record_out_t::next_chunk(if_client_out_t& client) {
  // A chunk prepared but not yet sent is offered again rather than cut anew.
  if (prepared_) return prepared_;
  // Skips empty requests. Once the last request is used up, current_ stays null and every later
  // call returns null.
  while (left_ == 0) {
    if (current_ == nullptr || (current_ = current_->next()) == nullptr) return prepared_;
    const asio::const_buffer bytes = current_->const_buffer();
    position_ = static_cast<const char*>(bytes.data());
    left_ = static_cast<std::uint32_t>(bytes.size());
  }
  // E.g. a 10000-byte request with a chunk size of 7168 gives chunks of 7168 and 2832 bytes.
  const std::uint32_t n = std::min(left_, chunk_size);
  if (const unsigned code = logging::is_logged(subsystem, logging::msgclass::DEBUG3))
    logging::log(code, "%s: preparing entity \"%.*s\" chunk %lu-%lu [%lu] to client", client.shaper_name().c_str(),
                 length_of(metadata->name), metadata->name.data, static_cast<unsigned long>(offset_),
                 static_cast<unsigned long>(offset_) + n, static_cast<unsigned long>(total_));
  // One count per chunk, taken back by the completion callback below.
  upload_->in_flight.fetch_add(1);
  request_queue chunk =
      request_queue::request::wrap_const_buf(position_, n, [worker = worker, upload = upload_](bool sent) {
        if (const std::shared_ptr<controller::impl> w = worker.lock()) w->wake();
        upload->release(sent);
      });
  // The client wraps the chunk, its offset and the upload's total into the command to send.
  prepared_ = std::make_shared<request_queue>(client.shaper_chunk(std::move(chunk), metadata, offset_, n, total_));
  offset_ += n;
  position_ += n;
  left_ -= n;
  return prepared_;
}

bool record_out_t::send_chunk(if_client_out_t& client) {
  std::atomic<std::uint32_t>& unacknowledged = client_access::unacknowledged(client);
  // Counted before sending, so an acknowledgement arriving before shaper_send returns finds a
  // count to take back.
  unacknowledged.fetch_add(1);
  try {
    // A nonzero answer means the command was sent; dropping it lets next_chunk cut the following
    // one.
    if (client.shaper_send(*prepared_) != 0) {
      prepared_.reset();
      return true;
    }
  } catch (const std::exception& e) {
    exceptions::impl::log(0, subsystem, "%s: unable to send scheduled updates to client because of %s",
                          client.shaper_name().c_str(), &e);
  } catch (...) {
    exceptions::impl::log(0, subsystem, "%s: unable to send scheduled updates to client because of %s",
                          client.shaper_name().c_str(), nullptr);
  }
  // A failed or throwing send gives the count back and keeps prepared_ for the next visit.
  unacknowledged.fetch_sub(1);
  return false;
}

bool record_out_t::process(if_client_t* client, const sh_channel_t& default_channel, std::uint64_t& delay, bool& done) {
  auto& out = *static_cast<if_client_out_t*>(client);
  // A full window stops the upload with no delay; shaper_acknowledge wakes the worker when the
  // window drains.
  if (client_access::unacknowledged(out).load() >= DEFAULT_CHUNK_WINDOW) return false;
  const sh_request_queue& chunk = next_chunk(out);
  if (!chunk) {
    if (const unsigned code = logging::is_logged(subsystem, logging::msgclass::DEBUG3))
      logging::log(code, "%s: entity \"%.*s\" chunks sent to client", out.shaper_name().c_str(),
                   length_of(metadata->name), metadata->name.data);
    // The record's own count is released once, with `sent` true, so whichever call brings
    // in_flight to 0 marks the data.
    if (!upload_->cut) {
      upload_->cut = true;
      upload_->release(true);
    }
    done = true;
    return false;
  }
  // Draws five bytes more than the command's data size, e.g. 7173 for a 7168-byte command.
  if (draw(default_channel, chunk->data_size() + 5, delay)) return false;
  // A chunk that could not be sent stays prepared for a later visit; its bandwidth is spent.
  return send_chunk(out);
}

}  // namespace network::proto::shaper
