#include "server/repository/update/downloader.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "internet/http/client.h"
#include "internet/http/progress.h"
#include "internet/http/writers.h"
#include "network/exceptions/kinds.h"
#include "runtime/codecs/lzma.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/fs/file_ops.h"
#include "runtime/fs/stat.h"
#include "runtime/hash/digest.h"
#include "runtime/time/timers.h"
#include "server/repository/cache/file_cache.h"
#include "server/repository/host/server.h"
#include "server/repository/module/globals.h"
#include "server/repository/state/state_listing.h"
#include "server/repository/update/remote_layout.h"
#include "server/repository/utils/remove_path.h"
#include "cache/file_digests.h"
#include "update/block_digester.h"
#include "update/check_queue.h"
#include "utils/raw_files.h"
#include "utils/log_format.h"

namespace server::repository::utils {
namespace {

using runtime::logging::SS_REPOUPDATE;
namespace msgclass = runtime::logging::msgclass;

// Threads that check deferred downloads, and how many checks may wait for them.
constexpr unsigned k_check_threads = 2;
constexpr std::size_t k_check_capacity = 16;
// A plain file up to this size, fetched into the file cache of the run's own work directory,
// comes into memory (see memory_body_writer_t); a longer one into its download file.
constexpr std::uint32_t k_max_memory_file = 256 << 10;

std::string lower(std::string text) {
  for (char& c : text) c = runtime::lstr_t::lc(c);
  return text;
}

// The uncompressed size that the header of an LZMA-alone file announces (after a leading 0x00
// prefix byte); none for the "unknown size" header or a file too short to hold a header.
std::optional<std::uint64_t> announced_size(const std::string& path) {
  std::string head;
  try {
    runtime::file_t(runtime::lstr_t(path)).read(head, 0, 14);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::size_t at = !head.empty() && head[0] == '\0' ? 6 : 5;
  if (head.size() < at + 8) return std::nullopt;
  std::uint64_t size = 0;
  for (std::size_t i = 0; i < 8; ++i) size |= std::uint64_t(static_cast<unsigned char>(head[at + i])) << (8 * i);
  if (size == ~std::uint64_t(0)) return std::nullopt;
  return size;
}

// A new empty file beside `path`, reserved under a name of its own.
std::string reserve_beside(const std::string& path) {
  std::string name = path + ".XXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    const runtime::error_saver_t saver;
    exceptions_namespace::open_io_error_exception::raise("unable to create temporary file beside \"%s\" because of %s",
                                                         path.c_str(), get_last_error(saver).c_str());
  }
  ::close(fd);
  return name;
}

// A writer that takes the body no further than `max` bytes: from the block that would go
// further on, the body is dropped and `too_long` tells why.
template <class Writer>
class bounded_writer_t final : public Writer {
 public:
  template <class... Args>
  explicit bounded_writer_t(std::uint64_t max, Args&&... args) : Writer(std::forward<Args>(args)...), max_(max) {}

  runtime::lstr_t buf_get(std::uint32_t size) override {
    if (!too_long && this->base + this->written + size <= max_) return Writer::buf_get(size);
    too_long = true;
    return runtime::lstr_t(dropped_, std::min<std::uint32_t>(size, sizeof dropped_));
  }
  void buf_free(const runtime::lstr_t& buffer) override {
    if (!too_long) Writer::buf_free(buffer);
  }

  bool too_long = false;

 private:
  const std::uint64_t max_;
  char dropped_[4096];
};

// The writer of a download file, whose runs of bytes go on to the digest of the file as they
// are stored (when there is a stream for it).
class digested_file_writer_t : public network::http_file_writer_t {
 public:
  digested_file_writer_t(const char* path, block_digester_t::stream_t* stream)
      : http_file_writer_t(path), stream_(stream) {}

 protected:
  void stored(const char* data, std::uint32_t length, std::uint64_t at) override {
    if (stream_ != nullptr) stream_->put(data, length, at);
  }

 private:
  block_digester_t::stream_t* const stream_;
};

// The body of a short file, taken in memory up to its listed size: its check digests the
// bytes and only then writes them into a file, off the transfer's thread. Nothing is on disk
// to resume from, so every try asks for the whole body.
class memory_body_writer_t : public network::http_t::if_writer_t {
 public:
  explicit memory_body_writer_t(std::uint32_t capacity)
      : bytes_(std::make_unique_for_overwrite<char[]>(capacity != 0 ? capacity : 1)), capacity_(capacity) {}

  void restart_at(std::uint32_t position) override { restart = position == 0xFFFFFFFFu ? 0 : position; }
  void set_pos(std::uint32_t position) override {
    base = std::min<std::uint64_t>(position, capacity_);
    start_time = last_time = runtime::timers::system();
  }
  runtime::lstr_t buf_get(std::uint32_t size) override {
    const std::uint64_t at = std::min<std::uint64_t>(base + written, capacity_);
    const auto room = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, capacity_ - at));
    return runtime::lstr_t(bytes_.get() + at, room);
  }
  void buf_free(const runtime::lstr_t& buffer) override { written += buffer.length; }
  void complete() override { last_time = runtime::timers::system(); }

  // The bytes of the body, and their number.
  std::unique_ptr<char[]> take() { return std::move(bytes_); }
  std::uint64_t length() const noexcept { return std::min<std::uint64_t>(base + written, capacity_); }

 private:
  std::unique_ptr<char[]> bytes_;
  const std::uint64_t capacity_;
};

// Ends a digest stream once its writer has stored its last bytes, however the transfer ended.
class stream_end_t {
 public:
  explicit stream_end_t(block_digester_t::stream_t* stream) : stream_(stream) {}
  stream_end_t(const stream_end_t&) = delete;
  stream_end_t& operator=(const stream_end_t&) = delete;
  ~stream_end_t() {
    if (stream_ != nullptr) stream_->end();
  }

 private:
  block_digester_t::stream_t* const stream_;
};

using bounded_file_writer_t = bounded_writer_t<digested_file_writer_t>;
using bounded_memory_writer_t = bounded_writer_t<memory_body_writer_t>;
using bounded_string_writer_t = bounded_writer_t<network::http_string_writer_t>;

std::string wrong_size(const std::string& query, const std::string& server) {
  return runtime::d_format("downloaded file \"%s\" has incorrect size (server '%s')", query.c_str(), server.c_str());
}

std::string listing_too_long(const std::string& query, const std::string& server) {
  return runtime::d_format("signed file \"%s\" is longer than %u bytes (server '%s')", query.c_str(),
                           static_cast<unsigned>(k_max_listing_size), server.c_str());
}

// What ends a transfer whose writer cut the body off: the writer's flag, and the failure it
// makes (the result code, and the message of the query and the server's address).
struct cut_off_t {
  const bool& too_long;
  int code;
  std::string (*message)(const std::string& query, const std::string& server);
};

// The transfer client's progress receiver during one transfer: passes the progress on to the
// update callback, and ends the transfer (without further tries) at the block after the one
// that made the body too long.
class progress_relay_t final : public network::http::progress_cb {
 public:
  progress_relay_t(update_cb_t* callback, const cut_off_t* cut_off) : callback_(callback), cut_off_(cut_off) {}

  void file_progress(const std::string& url, std::uint64_t elapsed_ms, std::uint32_t expected,
                     std::uint32_t received) override {
    if (cut_off_ != nullptr && cut_off_->too_long) update_exception_t::raise(cut_off_->code, "body is too long");
    if (callback_ != nullptr) callback_->file_progress(url, elapsed_ms, expected, received);
  }

 private:
  update_cb_t* callback_;
  const cut_off_t* cut_off_;
};

// The first error in the chain of `e` that is a failure of a local file (an I/O error other
// than the network's): writing the body into its file failed. Null when there is none.
const exceptions::impl::exception* local_file_failure(const std::exception& e) {
  const auto* shell = dynamic_cast<const exceptions::impl::exception::shell*>(&e);
  for (const exceptions::impl::exception* error = shell != nullptr ? shell->get_sh().ptr.get() : nullptr;
       error != nullptr; error = error->reason().ptr.get()) {
    if (dynamic_cast<const exceptions_namespace::network_exception*>(error) != nullptr) continue;
    if (dynamic_cast<const exceptions_namespace::io_error_exception*>(error) != nullptr) return error;
  }
  return nullptr;
}

}  // namespace

// How a downloaded file reaches its destination.
enum class form_t {
  plain,      // as served
  unpacked,   // served packed, placed unpacked
  as_served,  // served packed, placed packed
};

// The check of one downloaded file and its placing. Runs on the caller's thread for download()
// and download_packed(), and on a checking thread for download_deferred().
struct file_check_t final : check_job_t {
  file_check_t(std::shared_ptr<server::file_cache_t> cache, std::mutex& cache_lock)
      : cache(std::move(cache)), cache_lock(cache_lock) {}

  void run() override;
  // Sends download_stop and throws what the check found.
  void report() const;

  std::shared_ptr<server::file_cache_t> cache;
  std::mutex& cache_lock;
  sh_update_cb_t callback;  // of the download, for the notification that ends it
  std::string temporary;    // the file cache's download file
  std::string destination;
  std::string md5;
  std::uint32_t size = 0;
  form_t form = form_t::plain;
  std::string query;
  std::string url;
  std::string address;
  // Of a plain file: the digest of its bytes as they were written, and the identity of the
  // download file once the transfer had ended.
  std::shared_ptr<block_digester_t::stream_t> stream;
  std::optional<file_digests::identity_t> written;
  // Of a short plain file taken in memory (no download file then): the body.
  std::unique_ptr<char[]> body;
  std::uint64_t body_length = 0;
  bool in_memory = false;
  // The outcome: rc_updated, or rc_io_error with its message.
  int code = rc_updated;
  std::string message;
};

void file_check_t::run() {
  // The download file goes whatever the outcome: a bad one must not be resumed.
  scoped_remove_path_t temporary_guard(temporary);
  std::string got_md5;
  std::string checked = temporary;
  std::optional<scoped_remove_path_t> unpacked_guard;
  // The identity of the file whose bytes were digested, once they were.
  std::optional<file_digests::identity_t> digested;
  bool size_ok;
  const std::unique_ptr<char[]> bytes = std::move(body);
  if (in_memory) {
    size_ok = body_length == size;
    if (size_ok) {
      runtime::hash::md5_t digest;
      digest.feed(runtime::lstr_t(bytes.get(), static_cast<std::uint32_t>(body_length)));
      got_md5 = digest.finalize().hex_digest();
    }
  } else if (form != form_t::plain) {
    // A header announcing another size is refused before anything is unpacked, data that go
    // beyond the listed size as soon as they do.
    const std::optional<std::uint64_t> announced = announced_size(temporary);
    size_ok = !announced || *announced == size;
    if (size_ok) {
      std::uint32_t got_size = 0;
      if (form == form_t::as_served) {
        // Only the digest of what it unpacks to: the body itself is what is placed.
        runtime::lzma::unpack(temporary.c_str(), nullptr, &got_md5, &got_size, 0, size);
      } else {
        checked = reserve_beside(destination);
        unpacked_guard.emplace(checked);
        runtime::lzma::unpack(temporary.c_str(), checked.c_str(), &got_md5, &got_size, 0644, size);
        digested = file_digests::identity_t::of(checked);
      }
      size_ok = got_size == size;
    }
  } else {
    size_ok = written ? written->size == size : runtime::file_t(runtime::lstr_t(temporary)).size() == size;
    if (size_ok) {
      // The bytes as they went into the file; read back only when they did not go in one run.
      if (std::optional<std::string> streamed = stream && written ? stream->digest(size) : std::nullopt) {
        got_md5 = std::move(*streamed);
        digested = written;
      } else {
        got_md5 = file_digests::read_md5(temporary, digested);
      }
    }
  }
  if (!size_ok) {
    code = rc_io_error;
    message = wrong_size(query, address);
    return;
  }
  if (!runtime::lstr_t(got_md5).ic_eq(runtime::lstr_t(md5))) {
    code = rc_io_error;
    message = runtime::d_format("downloaded file \"%s\" has incorrect hash (server '%s')", query.c_str(),
                                address.c_str());
    return;
  }
  // A body in memory reaches the disk only once it matched: written into the download file.
  if (in_memory && !utils::write_new_file(checked, bytes.get(), body_length, 0644, &digested)) {
    const runtime::error_saver_t saver;
    code = rc_io_error;
    message = runtime::d_format("unable to store \"%s\" (server '%s') because of %s", query.c_str(), address.c_str(),
                                get_last_error(saver).c_str());
    return;
  }
  // The revision's directories are made before its files come: the path is made only when
  // the rename shows it missing.
  if (::rename(checked.c_str(), destination.c_str()) != 0) runtime::file::rename(checked, destination);
  if (unpacked_guard) unpacked_guard->armed = false;
  if (checked == temporary) temporary_guard.armed = false;
  // The file cache holds contents as they are listed, unpacked.
  if (form == form_t::as_served) return;
  scoped_remove_path_t destination_guard(destination);
  {
    const std::lock_guard<std::mutex> guard(cache_lock);
    cache->store(destination, got_md5, size);
  }
  destination_guard.armed = false;
  // The revision the file goes into takes its digest instead of reading it again.
  if (digested) file_digests::moved(*digested, destination, got_md5);
}

void file_check_t::report() const {
  if (error) std::rethrow_exception(error);
  if (callback) callback->download_stop(url, code, message);
  if (code != rc_updated) update_exception_t::raise(code, "%s", message.c_str());
}

struct downloader_t::impl_t {
  impl_t(update_req_t& request, const update_server_t& server, is_interrupted interrupted, network::http::stat_t* stat,
         std::unique_ptr<network::http_t> lent)
      : request(request), configured_server(server.host), server(server.host), base_path(server.base_path),
        auth(server.auth), interrupted(std::move(interrupted)),
        client(lent ? std::move(lent)
                    : std::make_unique<network::http_t>(this->interrupted, stat, runtime::logging::SS_REPOUPDATE.id)),
        http(*client), cache(request.server->file_cache()), memory_bodies(request.server->own_work_dir()) {
    http.interrupted(this->interrupted);
  }

  void configure();
  void reconfigure_if_needed();
  // Gives the transfer client the credentials when it talks to the server the owner set, and
  // takes them away when it talks to another (a CDN host).
  void apply_credentials();
  bool ask_interrupted() const { return interrupted && interrupted(); }
  void check_interrupted() const {
    if (ask_interrupted()) update_exception_t::raise(rc_interrupted, "update has been interrupted");
  }
  std::string url_of(const std::string& query) const {
    return lower(network::proto_name(applied_options.proto)) + "://" + server + query;
  }
  // One transfer into the writer, with its notifications; failures leave as update exceptions.
  void transfer(const sh_update_cb_t& callback, network::http_t::if_writer_t& writer, const cut_off_t* cut_off,
                const std::string& query, const std::string& url, std::string& address);
  [[noreturn]] void fail(const sh_update_cb_t& callback, const std::string& url, int code, const std::string& message);
  // The transfer of one file into its download file; the check that follows is returned (none
  // when the file came from the file cache).
  std::shared_ptr<file_check_t> fetch(const sh_update_cb_t& callback, const std::string& name,
                                      const std::string& destination, form_t form, const std::string& md5,
                                      std::uint32_t size, std::string& address);
  // Hands back the checks of deferred downloads that are done (all of them with `wait`), with
  // their notifications; a failure is thrown once no check runs any more.
  void collect(bool wait);
  // Runs the check of a file on the caller's thread, once those of deferred downloads are done.
  void check_now(const std::shared_ptr<file_check_t>& check);
  // The transfer of `name` into memory (its query and URL come back).
  void fetch_text(const sh_update_cb_t& callback, const std::string& name, network::http_t::if_writer_t& writer,
                  const cut_off_t* cut_off, std::string& query, std::string& url, std::string& address);
  // download_listing, and download_packed_listing with `packed`.
  bool fetch_listing(const sh_update_cb_t& callback, const std::string& name, std::string& text, bool lzma,
                     const std::string* known, std::string* packed, std::string& address);
  bool pending(const std::string& md5, std::uint32_t size) const;

  update_req_t& request;
  std::string configured_server;
  std::string server;
  const std::string base_path;
  const auth_settings_t auth;
  is_interrupted interrupted;
  std::unique_ptr<network::http_t> client;  // until take_client()
  network::http_t& http;
  std::shared_ptr<server::file_cache_t> cache;
  // Stores into the file cache from the checking threads go one at a time (a store may make
  // the cache's directory again). Lookups and download paths only read the cache's place and go
  // to the file system: the transfer's thread takes them without the lock, beside the stores.
  // A content is never fetched while a check of it is pending, so no lookup races a store of
  // the same content.
  std::mutex cache_lock;
  // Short plain files come into memory: the file cache lies in the run's own work directory,
  // which holds no download to resume.
  const bool memory_bodies;

  std::string query_base;
  std::string applied_product;
  connopts_t applied_options;
  std::optional<std::string> credentials_for;  // the server the credentials were last set for

  // Declared before the checks, which wait for it.
  std::unique_ptr<block_digester_t> digester;
  std::unique_ptr<check_queue_t> checks;
  std::deque<std::shared_ptr<file_check_t>> unchecked;  // deferred files not handed back, in order
};

void downloader_t::impl_t::configure() {
  query_base = base_path;
  applied_product = request.product;
  if (!applied_product.empty()) query_base += remote_dir(applied_product) + "/";
  applied_options = request.connopts;

  const connopts_t& o = applied_options;
  http.accept_content("*/*");
  http.user_agent(runtime::lstr_t(request.server->user_agent));
  http.use_cache(false);
  http.use_cdn(o.cdn);
  http.use_proto(o.proto);
  http.max_retry(o.max_retry);
  http.ssl_mode(o.cert_mode, o.cert_file.c_str(), o.cert_revoked.c_str());
  http.ssh_mode(o.ssh_mode, o.ssh_pubkey.c_str(), o.ssh_prikey.c_str());
  credentials_for.reset();
  apply_credentials();
  const server_t::proxy_t& proxy = request.server->proxy();
  if (proxy.enabled) {
    http.proxy_auth(runtime::lstr_t(proxy.user), runtime::lstr_t(proxy.password));
    http.proxy_auth_mode(proxy.auth_mode);
    http.use_proxy(runtime::lstr_t(proxy.host_port));
  } else {
    // A client taken over from an earlier downloader may have had one.
    http.proxy_auth(runtime::lstr_t(), runtime::lstr_t());
    http.use_proxy(runtime::lstr_t());
  }
}

void downloader_t::impl_t::reconfigure_if_needed() {
  if (request.product != applied_product || request.connopts != applied_options) configure();
  apply_credentials();
}

void downloader_t::impl_t::apply_credentials() {
  if (credentials_for == server) return;
  // Without credentials of its own the client carries none (one taken over may have had some).
  if (auth.user != nullptr && server == configured_server) {
    http.server_auth(runtime::lstr_t(*auth.user),
                     auth.password != nullptr ? runtime::lstr_t(*auth.password) : runtime::lstr_t());
    http.server_auth_mode(auth.mode);
  } else {
    http.server_auth(runtime::lstr_t(), runtime::lstr_t());
  }
  credentials_for = server;
}

void downloader_t::impl_t::fail(const sh_update_cb_t& callback, const std::string& url, int code,
                                 const std::string& message) {
  if (callback) callback->download_stop(url, code, message);
  update_exception_t::raise(code, "%s", message.c_str());
}

void downloader_t::impl_t::transfer(const sh_update_cb_t& callback, network::http_t::if_writer_t& writer,
                                    const cut_off_t* cut_off, const std::string& query, const std::string& url,
                                    std::string& address) {
  if (callback) callback->download_start(url);
  progress_relay_t relay(callback.get(), cut_off);
  http.set_progress(&relay);
  std::string used;
  std::string cdn;
  const auto answered = [&] {
    http.set_progress(nullptr);
    address = used;
    if (callback) callback->download_ip(applied_options.proto == network::net_proto::file ? query_base : used);
  };
  try {
    http.talk(writer, runtime::lstr_t(server), runtime::lstr_t(query), &used, &cdn);
  } catch (const std::exception& e) {
    answered();
    if (cut_off != nullptr && cut_off->too_long) fail(callback, url, cut_off->code, cut_off->message(query, used));
    // What the update callback's own progress handler threw comes back as it was.
    if (const auto* own = dynamic_cast<const update_exception_t::shell*>(&e)) fail(callback, url, own->rc(), e.what());
    // A transfer that the caller stopped, or that could not store what it received, failed
    // for no fault of the network.
    if (ask_interrupted()) fail(callback, url, rc_interrupted, "update has been interrupted");
    if (const exceptions::impl::exception* cause = local_file_failure(e)) {
      fail(callback, url, rc_io_error,
           "unable to store \"" + query + "\" from \"" + server + "\" (server '" + used + "') because of " +
               cause->what());
    }
    const int code = dynamic_cast<const exceptions_namespace::SSL_exception::shell*>(&e) != nullptr ? rc_certificate
                                                                                                      : rc_communication;
    fail(callback, url, code,
         "unable to fetch \"" + query + "\" from \"" + server + "\" (server '" + used + "') because of " + e.what());
  }
  answered();
  check_interrupted();
  if (cut_off != nullptr && cut_off->too_long) fail(callback, url, cut_off->code, cut_off->message(query, used));
  const int status = http.result.code;
  if (status < 200 || status > 299) {
    fail(callback, url, rc_communication,
         runtime::d_format("http status for file \"%s\" is %d (server '%s')", query.c_str(), status, used.c_str()));
  }
  if (!cdn.empty()) {
    log_line(SS_REPOUPDATE, msgclass::TRACE, "Using CDN server \"%s\"", cdn.c_str());
    server = cdn;
  }
  if (!used.empty()) log_line(SS_REPOUPDATE, msgclass::DEBUG, "Using \"%s\" as server address", used.c_str());
}

bool downloader_t::impl_t::pending(const std::string& md5, std::uint32_t size) const {
  return std::any_of(unchecked.begin(), unchecked.end(), [&](const std::shared_ptr<file_check_t>& check) {
    return check->size == size && runtime::lstr_t(check->md5).ic_eq(runtime::lstr_t(md5));
  });
}

std::shared_ptr<file_check_t> downloader_t::impl_t::fetch(const sh_update_cb_t& callback, const std::string& name,
                                                          const std::string& destination, form_t form,
                                                          const std::string& md5, std::uint32_t size,
                                                          std::string& address) {
  request.message.clear();
  collect(false);
  // The same content still being checked is not fetched again: it comes from the cache.
  if (pending(md5, size)) collect(true);
  if (form != form_t::as_served) {
    if (cache->link(destination, md5, size, true)) {
      log_line(SS_REPOUPDATE, msgclass::DEBUG3, "File \"%s\" got from the cache", destination.c_str());
      return nullptr;
    }
  }
  check_interrupted();
  reconfigure_if_needed();
  auto check = std::make_shared<file_check_t>(cache, cache_lock);
  check->callback = callback;
  check->destination = destination;
  check->md5 = md5;
  check->size = size;
  check->form = form;
  check->query = query_base + name;
  check->url = url_of(check->query);
  check->temporary = cache->http_download_path(md5, size);
  if (form == form_t::plain && memory_bodies && size <= k_max_memory_file) {
    check->in_memory = true;
    bounded_memory_writer_t writer(size, size);
    const cut_off_t cut_off{writer.too_long, rc_io_error, wrong_size};
    transfer(callback, writer, &cut_off, check->query, check->url, check->address);
    check->body_length = writer.length();
    check->body = writer.take();
    address = check->address;
    return check;
  }
  // A plain file is digested from its bytes as they are written, never read again: a long one
  // beside the transfer, a short one (held in memory until then) by its check.
  if (form == form_t::plain) {
    if (!digester) digester = std::make_unique<block_digester_t>();
    check->stream = digester->open(size);
  }
  {
    // Ended once the writer is gone, with all it stored.
    const stream_end_t stream_end(check->stream.get());
    bounded_file_writer_t writer(form == form_t::plain ? size : packed_bound(size), check->temporary.c_str(),
                                 check->stream.get());
    const cut_off_t cut_off{writer.too_long, rc_io_error, wrong_size};
    try {
      transfer(callback, writer, &cut_off, check->query, check->url, check->address);
    } catch (const update_exception_t::shell&) {
      // A body that proved wrong is not kept for a resumption.
      if (writer.too_long) runtime::file::remove(check->temporary, true);
      throw;
    }
  }
  if (check->stream) check->written = file_digests::identity_t::of(check->temporary);
  address = check->address;
  return check;
}

void downloader_t::impl_t::collect(bool wait) {
  while (!unchecked.empty()) {
    if (!checks->pop(wait)) return;
    const std::shared_ptr<file_check_t> check = std::move(unchecked.front());
    unchecked.pop_front();
    if (!check->error && check->code == rc_updated) {
      check->report();
      continue;
    }
    // The files still being checked must be left alone before the failure is known upwards.
    while (!unchecked.empty()) {
      checks->pop(true);
      unchecked.pop_front();
    }
    check->report();
  }
}

downloader_t::downloader_t(update_req_t& request, const update_server_t& server, is_interrupted interrupted,
                           network::http::stat_t* stat)
    : downloader_t(request, server, std::move(interrupted), stat, nullptr) {}

downloader_t::downloader_t(update_req_t& request, const update_server_t& server, is_interrupted interrupted,
                           network::http::stat_t* stat, std::unique_ptr<network::http_t> client)
    : impl_(std::make_unique<impl_t>(request, server, std::move(interrupted), stat, std::move(client))) {
  impl_->configure();
}

downloader_t::~downloader_t() = default;

void downloader_t::configure() { impl_->configure(); }

void downloader_t::impl_t::check_now(const std::shared_ptr<file_check_t>& check) {
  if (checks) collect(true);
  if (!check) return;
  try {
    check->run();
  } catch (...) {
    check->error = std::current_exception();
  }
  check->report();
}

void downloader_t::download(const sh_update_cb_t& callback, const std::string& name, const std::string& destination,
                            bool packed, const std::string& md5, std::uint32_t size, std::string& address) {
  impl_->check_now(impl_->fetch(callback, name, destination, packed ? form_t::unpacked : form_t::plain, md5, size,
                                address));
}

void downloader_t::download_packed(const sh_update_cb_t& callback, const std::string& name,
                                   const std::string& destination, const std::string& md5, std::uint32_t size,
                                   std::string& address) {
  impl_->check_now(impl_->fetch(callback, name, destination, form_t::as_served, md5, size, address));
}

void downloader_t::download_deferred(const sh_update_cb_t& callback, const std::string& name,
                                     const std::string& destination, bool packed, const std::string& md5,
                                     std::uint32_t size, std::string& address) {
  std::shared_ptr<file_check_t> check =
      impl_->fetch(callback, name, destination, packed ? form_t::unpacked : form_t::plain, md5, size, address);
  if (!check) return;
  if (!impl_->checks) impl_->checks = std::make_unique<check_queue_t>(k_check_threads, k_check_capacity);
  impl_->unchecked.push_back(check);
  impl_->checks->push(std::move(check));
}

void downloader_t::finish() {
  if (impl_->checks) impl_->collect(true);
}

void downloader_t::impl_t::fetch_text(const sh_update_cb_t& callback, const std::string& name,
                                      network::http_t::if_writer_t& writer, const cut_off_t* cut_off,
                                      std::string& query, std::string& url, std::string& address) {
  request.message.clear();
  check_interrupted();
  reconfigure_if_needed();
  query = query_base + name;
  url = url_of(query);
  transfer(callback, writer, cut_off, query, url, address);
}

void downloader_t::download_to_string(const sh_update_cb_t& callback, const std::string& name, std::string& text,
                                      bool lzma, std::uint64_t max_size, std::string& address) {
  const std::uint64_t max = std::min(max_size, k_max_memory_body);
  network::http_string_writer_t writer;
  writer.limit = lzma ? packed_bound(max) : max;
  std::string query, url;
  impl_->fetch_text(callback, name, writer, nullptr, query, url, address);
  if (lzma) runtime::lzma::decompress(writer.data, static_cast<std::uint32_t>(max));
  if (callback) callback->download_stop(url, rc_updated, std::string());
  text = std::move(writer.data);
}

void downloader_t::download_listing(const sh_update_cb_t& callback, const std::string& name, std::string& text,
                                    bool lzma, std::string& address) {
  impl_->fetch_listing(callback, name, text, lzma, nullptr, nullptr, address);
}

bool downloader_t::download_packed_listing(const sh_update_cb_t& callback, const std::string& name, std::string& text,
                                           const std::string& known, std::string& packed, std::string& address) {
  return impl_->fetch_listing(callback, name, text, true, &known, &packed, address);
}

bool downloader_t::impl_t::fetch_listing(const sh_update_cb_t& callback, const std::string& name, std::string& text,
                                         bool lzma, const std::string* known, std::string* packed,
                                         std::string& address) {
  bounded_string_writer_t writer(k_max_listing_size);
  // Room for the longest body at once: growing never copies, and the pages are only used as
  // the body comes.
  writer.data.reserve(k_max_listing_size);
  const cut_off_t cut_off{writer.too_long, rc_invalid_product, listing_too_long};
  std::string query, url;
  fetch_text(callback, name, writer, &cut_off, query, url, address);
  bool unpacked = true;
  if (packed != nullptr) {
    *packed = listing_digest(writer.data);
    unpacked = known == nullptr || known->empty() || *known != *packed;
  }
  if (!unpacked) {
    std::string().swap(writer.data);
  } else if (lzma) {
    try {
      runtime::lzma::decompress(writer.data, k_max_listing_size);
    } catch (const std::exception& e) {
      fail(callback, url, rc_invalid_product,
           runtime::d_format("unable to unpack signed file \"%s\" (server '%s') because of %s", query.c_str(),
                             address.c_str(), exceptions::impl::what(e).c_str()));
    }
  } else if (writer.data.capacity() > 2 * writer.data.size() + 4096) {
    writer.data.shrink_to_fit();
  }
  if (callback) callback->download_stop(url, rc_updated, std::string());
  text = std::move(writer.data);
  return unpacked;
}

const std::string& downloader_t::server() const noexcept { return impl_->server; }

void downloader_t::set_server(const std::string& server) {
  impl_->configured_server = server;
  impl_->server = server;
}

const std::string& downloader_t::base_path() const noexcept { return impl_->base_path; }
update_req_t& downloader_t::request() const noexcept { return impl_->request; }
const is_interrupted& downloader_t::interrupted() const noexcept { return impl_->interrupted; }
network::http_t& downloader_t::http() noexcept { return impl_->http; }

std::unique_ptr<network::http_t> downloader_t::take_client() noexcept { return std::move(impl_->client); }

}  // namespace server::repository::utils
