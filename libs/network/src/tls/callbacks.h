// The OpenSSL callbacks of the TLS code, installed while KSTCSD_NETWORK_TLS_DEBUG is on. They
// write to "SSL" and never change what OpenSSL decides.
#pragma once

#include <cstddef>
#include <string>

extern "C" {
struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;
struct x509_store_ctx_st;
}

namespace network::tls {

// Logs each certificate of the chain with OpenSSL's verdict and returns that verdict.
int verify_callback(int preverify, x509_store_ctx_st* store);
// Logs the handshake's states, alerts and failures.
void info_callback(const ssl_st* ssl, int where, int value);
int session_created_callback(ssl_st* ssl, ssl_session_st* session);
void session_removed_callback(ssl_ctx_st* ctx, ssl_session_st* session);
// Logs one protocol message: "[<protocol>] input|output: <description>, <n> bytes".
void msg_callback(int write_p, int version, int content_type, const void* buf, std::size_t len, ssl_st* ssl,
                  void* arg);
// "SSL3 handshake, client hello" and the like. The pseudo content types that carry key
// material are described by their name alone: no byte of theirs is shown.
std::string describe_msg(int version, int content_type, const void* buf, std::size_t len);
// "<who> implementation @<object> [re-]uses session ..." at class DEBUG3.
void log_session(const char* who, const void* object, const ssl_st* ssl);

}  // namespace network::tls
