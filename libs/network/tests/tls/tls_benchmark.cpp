// An engine pair in memory (TLS 1.3, AES-256-GCM): the client seals 1 GiB of plain data in
// 8 KiB blocks, the server opens every record. Beside it, in the same run: `openssl speed -evp
// aes-256-gcm -bytes 8192`, which only seals (every byte is sealed and opened once here, so
// half of its figure is the ceiling), and two bare OpenSSL connections over a BIO pair doing
// the same work without the engines, the most OpenSSL's TLS layer gives. Each pair figure is
// the best of three alternating rounds.
//
//   build/libs/network/kstnetwork-core-tls-benchmark [MiB]
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"
#include "network/requests/request_queue.h"
#include "network/tls/context.h"
#include "network/tls/engine.h"
#include "temp_dir.h"
#include "tls/drive.h"
#include "tls/self_signed.h"

namespace {

using network::request_queue;
using network::tls::context;

constexpr int k_block = 8192;

// Bytes per second that `openssl speed` reports for 8 KiB blocks; 0 when it cannot be read.
double openssl_speed() {
  kst_testing::temp_dir_t dir("kst-tls-speed");
  kst_testing::child_process_t::options_t how;
  how.output_file = dir / "speed.txt";
  kst_testing::child_process_t speed({"openssl", "speed", "-evp", "aes-256-gcm", "-bytes", "8192", "-seconds", "3"},
                                     how);
  speed.wait();
  // The last line: "AES-256-GCM    5123456.78k" (thousands of bytes per second).
  const std::string out = kst_testing::read_file(how.output_file);
  const std::size_t line = out.rfind("AES-256-GCM");
  if (line == std::string::npos) return 0;
  return std::strtod(out.c_str() + out.find_first_of("0123456789", line + 11), nullptr) * 1000.0;
}

// Plain bytes per second through the engines; 0 when data went missing.
double engine_pair(const context::shared& client, const context::shared& server, long blocks) {
  kst_tls_testing::memory_pair pair(client->create(), server->create());
  pair.handshake();
  const std::string block(k_block, 'x');
  std::size_t opened = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < blocks; ++i) {
    request_queue plain = request_queue::request::wrap_const_buf(block.data(), k_block, request_queue::request::callback_type());
    request_queue records, received, back;
    pair.client->encrypt(plain, records);
    pair.server->decrypt(records, received, back);
    opened += received.data_size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return opened == static_cast<std::size_t>(blocks) * k_block ? static_cast<double>(opened) / seconds : 0;
}

// The same through two bare OpenSSL connections joined by a BIO pair.
double openssl_pair(const context::shared& client, const context::shared& server, long blocks) {
  SSL* c = SSL_new(client->ctx());
  SSL* s = SSL_new(server->ctx());
  BIO* one = nullptr;
  BIO* two = nullptr;
  BIO_new_bio_pair(&one, 1 << 20, &two, 1 << 20);
  SSL_set_bio(c, one, one);
  SSL_set_bio(s, two, two);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  for (int i = 0; i < 10 && !(SSL_is_init_finished(c) && SSL_is_init_finished(s)); ++i) {
    SSL_do_handshake(c);
    SSL_do_handshake(s);
  }
  std::vector<char> block(k_block, 'x'), out(2 * k_block);
  std::size_t opened = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < blocks; ++i) {
    SSL_write(c, block.data(), k_block);
    for (int n; (n = SSL_read(s, out.data(), static_cast<int>(out.size()))) > 0;) opened += static_cast<std::size_t>(n);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  SSL_free(c);
  SSL_free(s);
  return opened == static_cast<std::size_t>(blocks) * k_block ? static_cast<double>(opened) / seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 1024;
  const long blocks = mib * (1024 * 1024 / k_block);
  const kst_tls_testing::self_signed_files files;
  const context::shared server = context::server(files.certificate().c_str(), files.key_file().c_str(), "", "", "");
  const context::shared client = context::client("");
  for (const context::shared& c : {server, client}) SSL_CTX_set_ciphersuites(c->ctx(), "TLS_AES_256_GCM_SHA384");

  // Rounds alternate, so that both pairs meet the same load of the machine.
  double ours = 0;
  double bare = 0;
  for (int round = 0; round < 3; ++round) {
    ours = std::max(ours, engine_pair(client, server, blocks));
    bare = std::max(bare, openssl_pair(client, server, blocks));
  }
  const double speed = openssl_speed();
  if (ours == 0 || bare == 0) {
    std::printf("data went missing\n");
    return 1;
  }
  std::printf("engine pair, %ld MiB in 8 KiB blocks:   %8.1f MB/s\n", mib, ours / 1e6);
  std::printf("bare OpenSSL pair, the same work:       %8.1f MB/s\n", bare / 1e6);
  std::printf("openssl speed -evp aes-256-gcm -bytes 8192: %5.1f MB/s\n", speed / 1e6);
  if (speed > 0)
    std::printf("ratio to openssl speed: engines %.3f, bare OpenSSL %.3f (goal 0.4, ceiling 0.5)\n", ours / speed,
                bare / speed);
  return 0;
}
