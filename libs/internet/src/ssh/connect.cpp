// The target, the credentials and the connect chain: TCP connect, SSH handshake, the host key
// check and authentication by key files and/or password.
#include <strings.h>

#include "internet/exceptions/kinds.h"
#include "module/traces.h"
#include "network/ip/endpoint.h"
#include "runtime/exceptions/exception.h"
#include "runtime/fs/file_ops.h"
#include "runtime/init/envvars.h"
#include "runtime/text/format.h"
#include "ssh/impl.h"

namespace network::ssh {

using detail::ssh_trace;
using exceptions_namespace::ssh_exception;

namespace {

// The environment variables that name the user and the folder of the default key files.
constexpr const char* k_user_variable = "USER";
constexpr const char* k_home_variable = "HOME";
// What the traces show in place of a password or passphrase.
constexpr const char* k_mask = "********";

// Raises ssh_exception, naming the kind and full path, when that path does not exist. Otherwise it
// returns the path as it was given, not the full one.
runtime::fs::path key_file(const char* kind, const std::string& text) {
  runtime::fs::path file{runtime::lstr_t(text)};
  const std::string full = file.full_path().str();
  if (!runtime::file::exists(full.c_str())) ssh_exception::raise("%s key file \"%s\" not found", kind, full.c_str());
  return file;
}

// Builds HOME/.ssh/name and then checks it as key_file does. For example, HOME=/home/u with id_rsa
// gives /home/u/.ssh/id_rsa. When HOME is unset it raises before any file is tried.
runtime::fs::path default_key_file(const char* kind, const char* name) {
  const char* home = runtime::envvars::get(k_home_variable, nullptr);
  if (home == nullptr) {
    ssh_exception::raise("unable to determine %s key file path because of environment variable \"%s\" is not set", kind,
                         k_home_variable);
  }
  const runtime::fs::path folder(runtime::lstr_t(home), runtime::lstr_t(".ssh"));
  return key_file(
      kind, runtime::fs::path(runtime::lstr_t(folder.full_path().str()), runtime::lstr_t(name)).full_path().str());
}

}  // namespace

// Resolves the name into endpoint with ip_any. A resolve failure is raised again as ssh_exception
// with the name and the reason.
void ssh2::impl::server(const std::string& name, unsigned short port) {
  ssh_trace("ssh2::impl::server %p '%s':%u", static_cast<void*>(this), name.c_str(), port);
  try {
    ip::make_ep(endpoint, name, port, ip_any);
  } catch (const std::exception& e) {
    ssh_exception::raise("unable to resolve hostname \"%s\" because of %s", name.c_str(),
                         exceptions::impl::what(e).c_str());
  }
  // connect treats an empty host as "server was not set", so server must run before connect.
  host = ip::format_ep(endpoint.address(), port);
  ssh_trace("ssh2::impl::server %p host '%s'", static_cast<void*>(this), host.c_str());
}

// mode is a bit set: 1 keeps the password, and 2 keeps the passphrase and key files. For example,
// mode 3 stores both, and the connect chain tries the keys first and falls back to the password. A
// missing key file raises here, not at connect.
void ssh2::impl::auth(const std::string& login, const std::string& secret, unsigned int mode,
                      const std::string& private_key_file, const std::string& public_key_file,
                      const std::string& key_passphrase) {
  ssh_trace("ssh2::impl::auth %p u='%s' p='%s' a=%u ki='%s' ku='%s' kp='%s'", static_cast<void*>(this), login.c_str(),
            k_mask, mode, private_key_file.c_str(), public_key_file.c_str(), k_mask);
  auth_mode = mode;
  // An empty login takes USER. It raises only when both are empty.
  user = login.empty() ? runtime::envvars::get(k_user_variable, "") : login;
  if (user.empty()) {
    ssh_exception::raise(
        "unable to determine user name because of environment variable \"%s\" is not set ant no username supplied",
        k_user_variable);
  }
  if ((mode & 1) != 0) password = secret;
  // Without bit 2 it returns before any key file is looked up, so mode 1 needs no HOME.
  if ((mode & 2) == 0) return;
  passphrase = key_passphrase;
  // An empty name picks id_rsa or id_rsa.pub under HOME/.ssh. A given name is checked to exist.
  prikey_file =
      private_key_file.empty() ? default_key_file("private", "id_rsa") : key_file("private", private_key_file);
  pubkey_file =
      public_key_file.empty() ? default_key_file("public", "id_rsa.pub") : key_file("public", public_key_file);
}

// Every precondition raises ssh_exception at once, before any I/O, and on_done is then never
// called. The needed order is server, auth, an expected fingerprint, then this single connect.
void ssh2::impl::connect(handler&& on_done) {
  const sh_connect_handler callback = std::make_shared<handler>(std::move(on_done));
  if (host.empty()) ssh_exception::raise("server was not set");
  if (auth_mode == 0) ssh_exception::raise("auth was not set");
  if (user.empty()) ssh_exception::raise("user was not set");
  if ((auth_mode & 2) != 0 && !pubkey_file) ssh_exception::raise("public key file path was not set");
  if ((auth_mode & 2) != 0 && !prikey_file) ssh_exception::raise("private key file path was not set");
  if (expected_fingerprint.empty()) ssh_exception::raise("expected host key fingerprint was not set");
  // A client serves one connection: disconnect has freed what a second one would need.
  if (!session) ssh_exception::raise("session was closed by disconnect");
  ssh_trace("ssh2::impl::connect %p", static_cast<void*>(this));
  // One timer bounds the TCP connect by connect_timeout. sync_connect_handler cancels it on every
  // outcome, and a timeout comes back as operation_aborted.
  timer->expires_after(connect_timeout);
  timer->async_wait(timer_closure);
  // The closure holds shared_from_this, so the object lives until the connect completes.
  socket.async_connect(endpoint, [call = closure<const std::error_code&, const sh_connect_handler&>(
                                      shared_from_this(), &impl::connect_handler),
                                  callback](const std::error_code& code) { call(code, callback); });
}

// Only passes the result on to sync_connect_handler through dispatch. An exception thrown on the
// way ends the chain with on_done.
void ssh2::impl::connect_handler(const std::error_code& code, const sh_connect_handler& on_done) {
  guarded(
      "connect_handler",
      [&] {
        ssh_trace("ssh2::impl::connect_handler %p %u '%s'", static_cast<void*>(this), code.value(),
                  describe(code).c_str());
        dispatch([call = closure<const std::error_code&, const sh_connect_handler&>(shared_from_this(),
                                                                                    &impl::sync_connect_handler),
                  code, on_done] { call(code, on_done); });
      },
      [&](const error& e) { end(on_done, e); });
}

void ssh2::impl::sync_connect_handler(const std::error_code& code, const sh_connect_handler& on_done) {
  guarded(
      "sync_connect_handler",
      [&] {
        ssh_trace("ssh2::impl::sync_connect_handler %p %u '%s'", static_cast<void*>(this), code.value(),
                  describe(code).c_str());
        timer->cancel();
        // cancelled is checked first, so a cancel wins over any code, even success.
        if (cancelled) {
          end(on_done, error(cancelled_code()));
        } else if (code == asio::error::operation_aborted) {
          // The connect timeout cancelled the connect.
          end(on_done, error(timeout_code()));
        } else if (code) {
          end(on_done, error(code));
        } else {
          // libssh2 answers "would block" only over a non-blocking socket.
          socket.non_blocking(true);
          handshake(on_done);
        }
      },
      [&](const error& e) { end(on_done, e); });
}

// Each "would block" waits up to connect_timeout and then calls handshake again, so every retry
// gets the full limit.
void ssh2::impl::handshake(const sh_connect_handler& on_done) {
  guarded(
      "handshake",
      [&] {
        const int rc = libssh2_session_handshake(session->handle, socket.native_handle());
        ssh_trace("ssh2::impl::handshake %p -> %d", static_cast<void*>(this), rc);
        if (rc == LIBSSH2_ERROR_EAGAIN) {
          return wait(connect_timeout, funcs(step(&impl::handshake, on_done), fails(on_done)));
        }
        if (rc != 0) return end(on_done, error(last_error()));

        // Cleared first so that a missing hash leaves it empty. An empty fingerprint never
        // matches, because connect demands a non-empty expected one.
        fingerprint.clear();
        if (const char* hash = libssh2_hostkey_hash(session->handle, LIBSSH2_HOSTKEY_HASH_SHA1)) {
          static const char k_hex[] = "0123456789ABCDEF";
          // The SHA-1 hash has 20 bytes, which give 40 uppercase hex digits; a byte 0xA7 gives
          // "A7". The expected text must be the same 40 digits without separators, in either case.
          for (int i = 0; i < 20; ++i) {
            const auto byte = static_cast<unsigned char>(hash[i]);
            fingerprint += k_hex[byte >> 4];
            fingerprint += k_hex[byte & 15];
          }
        }
        // No credential goes to a server whose key is not the expected one.
        if (fingerprint.size() != expected_fingerprint.size() ||
            ::strcasecmp(fingerprint.c_str(), expected_fingerprint.c_str()) != 0) {
          return end(on_done, error(runtime::d_format("host key fingerprint \"%s\" does not match the expected \"%s\"",
                                                      fingerprint.c_str(), expected_fingerprint.c_str())));
        }
        // Posted rather than called. Bit 2 picks key authentication first.
        post(step((auth_mode & 2) != 0 ? &impl::auth_key : &impl::auth_password, on_done));
      },
      [&](const error& e) { end(on_done, e); });
}

void ssh2::impl::auth_key(const sh_connect_handler& on_done) {
  guarded(
      "auth_key",
      [&] {
        // The full paths are passed, even though key_file kept the paths as given. An empty
        // passphrase goes as an empty string.
        const std::string public_key = pubkey_file->full_path().str();
        const std::string private_key = prikey_file->full_path().str();
        const int rc =
            libssh2_userauth_publickey_fromfile_ex(session->handle, user.c_str(), static_cast<unsigned>(user.size()),
                                                   public_key.c_str(), private_key.c_str(), passphrase.c_str());
        ssh_trace("ssh2::impl::auth_key %p '%s' '%s' -> %d", static_cast<void*>(this), public_key.c_str(),
                  private_key.c_str(), rc);
        if (rc == 0) return end(on_done, error());
        if (rc == LIBSSH2_ERROR_EAGAIN) {
          return wait(connect_timeout, funcs(step(&impl::auth_key, on_done), fails(on_done)));
        }
        // A key failure other than "would block" falls back to the password when bit 1 is set.
        if ((auth_mode & 1) != 0) return post(step(&impl::auth_password, on_done));
        end(on_done, error(last_error()));
      },
      [&](const error& e) { end(on_done, e); });
}

void ssh2::impl::auth_password(const sh_connect_handler& on_done) {
  guarded(
      "auth_password",
      [&] {
        // The null argument is the password-change callback, so a server that asks for a change
        // fails the step.
        const int rc = libssh2_userauth_password_ex(session->handle, user.c_str(), static_cast<unsigned>(user.size()),
                                                    password.c_str(), static_cast<unsigned>(password.size()), nullptr);
        ssh_trace("ssh2::impl::auth_password %p -> %d", static_cast<void*>(this), rc);
        if (rc == 0) return end(on_done, error());
        if (rc == LIBSSH2_ERROR_EAGAIN) {
          return wait(connect_timeout, funcs(step(&impl::auth_password, on_done), fails(on_done)));
        }
        end(on_done, error(last_error()));
      },
      [&](const error& e) { end(on_done, e); });
}

// With want_buf 0 the message points into the session, so it is copied using its length. No
// message gives "unknown error".
std::string ssh2::impl::last_error() const {
  char* message = nullptr;
  int length = 0;
  libssh2_session_last_error(session->handle, &message, &length, 0);
  if (message == nullptr || length <= 0) return "unknown error";
  return std::string(message, static_cast<std::size_t>(length));
}

}  // namespace network::ssh
