/*
 * Sends mail over SMTP through a libcurl easy handle. The constructor prepares the handle once: it
 * resolves the server into a resolve hint, builds the smtp or smtps URL, and sets the sender,
 * login mechanisms, TLS checks, timeouts and optional tracing. Each send builds the message parts,
 * installs the recipient list and feeds the parts to libcurl through a cursor over the list. On a
 * failed transfer send keeps libcurl's error text instead of throwing. impl_t owns the handle and
 * both string lists for the emailer's lifetime. Its debug callback traces the dialogue with
 * credentials hidden until QUIT is sent.
 */
#include "internet/mail/emailer.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <vector>

#include "internet/module/constants.h"
#include "module/setup_internal.h"
#include "module/tls_stat.h"
#include "module/traces.h"
#include "network/address/host_port.h"
#include "network/dns/lookup.h"
#include "network/dns/resolver.h"
#include "network/exceptions/kinds.h"
#include "network/setup/subsystems.h"
#include "runtime/logging/log.h"
#include "runtime/platform/platform.h"

namespace network {

namespace {

using runtime::logging::SS_CURL_EMAIL;
using runtime::logging::msgclass::DEBUG3;
using runtime::logging::msgclass::INFO;

// The mechanism bits in the order their options are written.
struct mechanism_t {
  // The flag as the constructor sets it: 1 PLAIN, 2 LOGIN, 4 CRAM-MD5, 8 DIGEST-MD5, 16 NTLM.
  unsigned bit;
  const runtime::lstr_t* name;
};
const mechanism_t k_mechanisms[] = {{16, &cons::lstr_NTLM},
                                    {8, &cons::lstr_DIGEST_MD5},
                                    {4, &cons::lstr_CRAM_MD5},
                                    {2, &cons::lstr_LOGIN},
                                    {1, &cons::lstr_PLAIN}};

// Writes one "AUTH=name;" item per set bit, in table order. Bits 3 give "AUTH=LOGIN;AUTH=PLAIN;",
// and 0 gives an empty string.
std::string make_login_options(unsigned bits) {
  std::string options;
  for (const mechanism_t& m : k_mechanisms) {
    if ((bits & m.bit) != 0) options += cons::lstr_AUTH.to_string() + m.name->to_string() + ";";
  }
  return options;
}

// A sender of more than two characters is written in angle brackets, unless it has them.
std::string make_mail_from(const std::string& from) {
  // The text is wrapped only when it neither starts with '<' nor ends with '>'. So "a@b" becomes
  // "<a@b>", while "<a@b>" and "ab" stay as given.
  if (from.size() > 2 && from.front() != '<' && from.back() != '>') return "<" + from + ">";
  return from;
}

// Traces protocol lines at DEBUG3 only. The data is split at CR LF and each non-empty line is
// logged with its length. Empty data logs a single zero-byte line.
void log_lines(const char* direction, const runtime::lstr_t& data) {
  const unsigned code = runtime::logging::is_logged(SS_CURL_EMAIL, DEBUG3);
  if (code == 0) return;
  if (data.length == 0) {
    runtime::logging::log(code, "%5u bytes %s ''", 0u, direction);
    return;
  }
  std::vector<runtime::lstr_t> lines;
  data.split(lines, runtime::lstr_t("\r\n"), true);
  for (const runtime::lstr_t& line : lines) {
    if (line.length == 0) continue;
    runtime::logging::log(code, "%5lu bytes %s '%.*s'", static_cast<unsigned long>(line.length), direction,
                          static_cast<int>(line.length), line.data);
  }
}

// The position in the part list, shared by send and read_parts. It lives on send's stack, and the
// transfer runs to completion inside curl_easy_perform.
struct cursor_t {
  email::part_list_t::iterator current;
  email::part_list_t::iterator end;
};

// libcurl's read callback. It fills up to size*count bytes from successive parts and moves to the
// next part when the current one returns 0. It returns less than a full buffer only once the list
// is exhausted, and a return of 0 ends the upload.
std::size_t read_parts(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* cursor = static_cast<cursor_t*>(data);
  const std::size_t total = size * count;
  std::size_t delivered = 0;
  while (delivered < total && cursor->current != cursor->end) {
    const std::size_t n = (*cursor->current)->read(buffer + delivered, total - delivered);
    if (n == 0) ++cursor->current;
    delivered += n;
  }
  return delivered;
}

}  // namespace

class emailer_t::impl_t {
 public:
  impl_t(const char* sender, bool debugging) : from(sender != nullptr ? sender : ""), debug(debugging) {}
  ~impl_t() {
    curl_slist_free_all(recipients);
    curl_slist_free_all(hints);
    // The flag is cleared so that on_debug, which goes silent once quit_seen is set, also traces
    // the dialogue during cleanup.
    quit_seen = false;
    // The library may say QUIT to a server it is still connected to; the trace sees it.
    if (handle != nullptr) curl_easy_cleanup(handle);
  }

  // Resolves the host itself and stores the addresses as one CURLOPT_RESOLVE entry, so libcurl
  // connects without its own lookup.
  void resolve_hints(const std::string& host, const std::string& port);
  template <class T>
  void set(CURLoption option, T value) {
    curl_easy_setopt(handle, option, value);
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static CURLcode on_ssl_ctx(CURL* handle, void* ssl_ctx, void* self);
  static int on_debug(CURL* handle, curl_infotype type, char* data, std::size_t size, void* self);

  // The owned easy handle. It stays null until curl_easy_init succeeds in the constructor.
  CURL* handle = nullptr;
  // The recipient list for CURLOPT_MAIL_RCPT. Every send rebuilds it and the destructor frees it.
  curl_slist* recipients = nullptr;
  // The resolve entry from resolve_hints, applied on every send. It stays null when the server is
  // an IPv6 literal.
  curl_slist* hints = nullptr;
  std::string from;
  // The value of the X-Mailer header that build_message writes.
  std::string mailer;
  bool debug;
  // Set once QUIT has been traced. on_debug ignores everything after that.
  bool quit_seen = false;
  // The next outgoing line answers a server challenge (334): it is traced as asterisks.
  bool challenge = false;
};

void emailer_t::impl_t::resolve_hints(const std::string& host, const std::string& port) {
  dns::strings_t addresses;
  std::string failure;
  // Only the address list decides success. The failure text is used just to explain an empty
  // result.
  dns::resolve_name(host.c_str(), addresses, &failure);
  if (addresses.empty()) {
    if (!failure.empty()) exceptions_namespace::network_exception::raise("%s", failure.c_str());
    exceptions_namespace::network_exception::raise("unable to resolve hostname \"%s\" because of unknown error",
                                                   host.c_str());
  }
  // One entry with every address: entries for the same host and port replace each other.
  std::string entry = host + ":" + port + ":";
  for (const std::string& address : addresses) {
    if (entry.back() != ':') entry += ',';
    // IPv6 addresses get brackets. Host "h", port "25" and addresses A and B, where B is IPv6,
    // give "h:25:A,[B]".
    entry += address.find(':') != std::string::npos && address.front() != '[' ? "[" + address + "]" : address;
  }
  // Any earlier entry is freed before the new list replaces it.
  curl_slist_free_all(hints);
  hints = curl_slist_append(nullptr, entry.c_str());
}

emailer_t::emailer_t(const char* from, const char* host, const char* port, const char* user, const char* password,
                     bool starttls, bool auth_plain, bool auth_login, bool auth_cram_md5, bool auth_digest_md5,
                     bool auth_ntlm, bool ssl, bool verify, const char* ca_file, bool debug, long connect_timeout) {
  const unsigned bits = (auth_plain ? 1u : 0u) | (auth_login ? 2u : 0u) | (auth_cram_md5 ? 4u : 0u) |
                        (auth_digest_md5 ? 8u : 0u) | (auth_ntlm ? 16u : 0u);
  // Fetched first. It is logged in debug mode and passed to CURLOPT_DNS_SERVERS when not empty.
  const std::string dns_servers = dns::resolver::get_servers();
  impl = std::make_unique<impl_t>(from, debug);
  // A CR or LF in the sender would break the MAIL FROM command line, so it is refused before any
  // handle exists.
  if (impl->from.find_first_of("\r\n") != std::string::npos) {
    exceptions_namespace::api_exception::raise("unable to create mailer because of line break in sender");
  }
  impl->handle = curl_easy_init();
  if (impl->handle == nullptr) {
    exceptions_namespace::network_exception::raise("not enough memory to initialize CURL object");
  }
  impl->set(CURLOPT_TCP_NODELAY, 1L);
  // Keeps libcurl from using signals, as multi-threaded use of libcurl requires.
  impl->set(CURLOPT_NOSIGNAL, 1L);
  // -1 keeps resolved names cached for the handle's whole life.
  impl->set(CURLOPT_DNS_CACHE_TIMEOUT, -1L);
  // Together with the next line: the transfer aborts if it stays below 1 byte per second for 180
  // seconds.
  impl->set(CURLOPT_LOW_SPEED_TIME, 180L);
  impl->set(CURLOPT_LOW_SPEED_LIMIT, 1L);

  const std::string host_text = host != nullptr ? host : "";
  std::string port_text = port != nullptr ? port : "";
  network::host_port_t server;
  try {
    // A parse failure is raised again as a network error that names the server text.
    server = parse_host(runtime::lstr_t(host_text));
  } catch (const exceptions_namespace::parse_exception::shell& e) {
    exceptions_namespace::network_exception::raise("unable to use mail server \"%s\" because of %s",
                                                   host_text.c_str(), e.what());
  }
  // An IPv6 literal, with or without brackets, is reached as written: there is nothing to
  // resolve, and the library could not take a resolve entry for it (an entry's host ends at its
  // first colon). The URL holds it in brackets, its scope in the form the library reads.
  // Without a port the hints name the scheme's, so that they are used.
  if (!server.ipv6()) impl->resolve_hints(host_text, !port_text.empty() ? port_text : ssl ? "465" : "25");
  // Without an explicit port the URL has none, so libcurl uses the scheme's default, which matches
  // the 465 or 25 given to the hints.
  const std::string url = std::string(ssl ? "smtps" : "smtp") + "://" + server.url_host() +
                          (port_text.empty() ? "" : ":" + port_text);
  impl->set(CURLOPT_URL, url.c_str());
  impl->set(CURLOPT_MAIL_FROM, make_mail_from(impl->from).c_str());

  const std::string login_options = make_login_options(bits);
  // The user name and login options are set only for a non-empty user. An empty password is not
  // set at all.
  if (user != nullptr && *user != '\0') {
    impl->set(CURLOPT_USERNAME, user);
    impl->set(CURLOPT_LOGIN_OPTIONS, login_options.c_str());
    if (password != nullptr && *password != '\0') impl->set(CURLOPT_PASSWORD, password);
  }
  const bool tls = starttls || ssl;
  if (tls) {
    // TLS sessions are shared only with mailers whose check of the server is the same.
    std::string policy = "mail";
    if (verify) {
      // The NUL keeps "mail" (no verification) apart from verification without a CA file ("mail"
      // plus NUL). With a CA file its path follows the NUL.
      policy += '\0';
      if (ca_file != nullptr) policy += ca_file;
    }
    // Without a share from curl_share, the handle keeps its own TLS sessions.
    if (CURLSH* share = detail::curl_share(policy)) impl->set(CURLOPT_SHARE, share);
    // CURLUSESSL_ALL makes TLS mandatory, so a STARTTLS server that cannot upgrade fails the
    // transfer.
    impl->set(CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
    // on_ssl_ctx applies its options to each new SSL context.
    impl->set(CURLOPT_SSL_CTX_FUNCTION, &impl_t::on_ssl_ctx);
    impl->set(CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    impl->set(CURLOPT_SSL_VERIFYHOST, verify ? 1L : 0L);
    // An empty CA path is ignored, which leaves libcurl's default CA store in use.
    if (verify && ca_file != nullptr && *ca_file != '\0') impl->set(CURLOPT_CAINFO, ca_file);
  } else {
    impl->set(CURLOPT_USE_SSL, long(CURLUSESSL_NONE));
  }
  impl->set(CURLOPT_UPLOAD, 1L);

  // The debug flag governs both these setup lines and on_debug tracing. Both still need DEBUG3 to
  // be enabled for SS_CURL_EMAIL.
  if (debug) {
    if (const unsigned code = runtime::logging::is_logged(SS_CURL_EMAIL, DEBUG3)) {
      runtime::logging::log(code, "DNS servers list: <%s>", dns_servers.c_str());
      runtime::logging::log(code, "URL is '%s'", url.c_str());
      runtime::logging::log(code, "Authorization flag is 0x%02x (%s)", bits, login_options.c_str());
      runtime::logging::log(code, "SSL mode is %s (%s%s%u)", tls ? "ON" : "OFF", ssl ? "SSL " : "",
                            starttls ? "STARTTLS " : "", tls ? 3u : 0u);
    }
    impl->set(CURLOPT_DEBUGFUNCTION, &impl_t::on_debug);
    // on_debug receives impl_t so it can carry challenge and quit_seen between calls.
    impl->set(CURLOPT_DEBUGDATA, impl.get());
    impl->set(CURLOPT_VERBOSE, 1L);
  }
  // The library in use resolves without c-ares and refuses the list; the hints serve instead.
  if (!dns_servers.empty()) impl->set(CURLOPT_DNS_SERVERS, dns_servers.c_str());
  // Passed through unchanged, in libcurl's unit of seconds.
  impl->set(CURLOPT_CONNECTTIMEOUT, connect_timeout);
  const runtime::platform_base_t& platform = runtime::platform_t::base();
  impl->mailer = std::string("Kestrel Server REL-1200 Build 12.00.11.202103310 on ") + platform.name + "/" + platform.arch;
  if (debug) detail::log_at(SS_CURL_EMAIL, INFO, "mailer created");
}

emailer_t::~emailer_t() = default;

void emailer_t::send(const std::string& body, const std::string& subject, const email::user_headers_t& headers,
                     const email::addr_list_t& to, const email::attach_list_t& attachments,
                     const email::user_headers_t& body_headers) {
  // error is emptied first, so after send it holds only this call's failure.
  error.clear();
  // build_message can raise before anything is sent, for line breaks in recipients or content
  // types.
  email::part_list_t parts =
      email::build_message(impl->from, impl->mailer, body, subject, headers, to, attachments, body_headers);
  if (impl->debug) {
    if (const unsigned code = runtime::logging::is_logged(SS_CURL_EMAIL, DEBUG3)) {
      auto part = parts.begin();
      // Parts 0 and 2 are the message header and the text part, in the order build_message appends
      // them.
      runtime::logging::log(code, "Header is \"%s\"", static_cast<email::text_part_t&>(**part).text.c_str());
      runtime::logging::log(code, "Message is \"%s\"", static_cast<email::text_part_t&>(**std::next(part, 2)).text.c_str());
    }
  }
  curl_slist_free_all(impl->recipients);
  impl->recipients = nullptr;
  for (const std::string& recipient : to) {
    // The list grows one address at a time. If an append fails, the addresses added so far stay in
    // recipients, where the destructor frees them.
    curl_slist* list = curl_slist_append(impl->recipients, recipient.c_str());
    if (list == nullptr) throw std::bad_alloc();
    impl->recipients = list;
  }
  cursor_t cursor{parts.begin(), parts.end()};
  // With no recipients, CURLOPT_MAIL_RCPT is left as it was.
  if (impl->recipients != nullptr) impl->set(CURLOPT_MAIL_RCPT, impl->recipients);
  impl->set(CURLOPT_READFUNCTION, &read_parts);
  impl->set(CURLOPT_READDATA, &cursor);
  impl->set(CURLOPT_WRITEFUNCTION, &impl_t::on_write);
  impl->set(CURLOPT_WRITEDATA, impl.get());
  // The hints are applied again on each send. IPv6 literals have none.
  if (impl->hints != nullptr) impl->set(CURLOPT_RESOLVE, impl->hints);
  const CURLcode code = curl_easy_perform(impl->handle);
  // A failed transfer is reported through error, not by an exception.
  if (code != CURLE_OK) error = curl_easy_strerror(code);
}

// Logs server replies at INFO in debug mode. Returning the full length tells libcurl every byte
// was taken; anything less would abort the transfer.
std::size_t emailer_t::impl_t::on_write(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t length = size * count;
  if (static_cast<impl_t*>(self)->debug) {
    detail::log_at(SS_CURL_EMAIL, INFO, "Received %lu byte(s) - \"%.*s\"", static_cast<unsigned long>(length),
                   static_cast<int>(length), data);
  }
  return length;
}

CURLcode emailer_t::impl_t::on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
  const detail::tls_client_work_t counted(true);
  // Allows the usual bug workarounds while refusing SSLv3, compression and session resumption on
  // renegotiation.
  SSL_CTX_set_options(static_cast<SSL_CTX*>(ssl_ctx),
                      SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  return CURLE_OK;
}

int emailer_t::impl_t::on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
  auto* me = static_cast<impl_t*>(self);
  // Nothing after QUIT is traced until the destructor clears the flag.
  if (me->quit_seen) return 0;
  const unsigned code = runtime::logging::is_logged(SS_CURL_EMAIL, DEBUG3);
  if (code == 0) return 0;
  const runtime::lstr_t text = runtime::lstr_t(data, static_cast<std::uint32_t>(size)).trim();
  switch (type) {
    case CURLINFO_TEXT:
      runtime::logging::log(code, "%.*s", static_cast<int>(text.length), text.data);
      break;
    case CURLINFO_HEADER_IN: {
      log_lines("in", text);
      runtime::lstr_t rest = text;
      const runtime::lstr_t first = rest.word(cons::lstr_LWS, false);
      // Any reply starting with 334 marks the next outgoing line as a challenge answer.
      me->challenge = first.starts(runtime::lstr_t("334"));
      if (!first.starts(cons::lstr_250)) {
        runtime::logging::log(code, "Got non auth header '%.*s'", static_cast<int>(text.length), text.data);
        break;
      }
      runtime::logging::log(code, "Got HELO/EHLO responce '%.*s'", static_cast<int>(text.length), text.data);
      runtime::lstr_t capability;
      // Both EHLO forms are recognised. "250-AUTH PLAIN LOGIN" yields capability "250-AUTH". "250
      // AUTH PLAIN" yields "250 AUTH", which spans the first two words. In both cases rest then
      // holds the mechanisms.
      if (first.ic_eq(cons::lstr_250mAUTH)) {
        capability = first;
      } else if (first.ic_eq(cons::lstr_250)) {
        runtime::lstr_t after = rest;
        const runtime::lstr_t second = after.word(cons::lstr_LWS, false);
        if (second.ic_eq("AUTH")) {
          capability = runtime::lstr_t(text.data, static_cast<std::uint32_t>(second.data + second.length - text.data));
          rest = after;
        }
      }
      // Other 250 lines carry no AUTH capability and end here.
      if (capability.length == 0) break;
      runtime::logging::log(code, "Got auth header '%.*s' '%.*s'", static_cast<int>(capability.length), capability.data,
                            static_cast<int>(rest.length), rest.data);
      std::vector<runtime::lstr_t> words;
      rest.split(words, cons::lstr_LWS, true);
      for (const runtime::lstr_t& w : words) {
        if (w.length != 0) runtime::logging::log(code, "Got auth found '%.*s'", static_cast<int>(w.length), w.data);
      }
      break;
    }
    case CURLINFO_HEADER_OUT: {
      // No credential reaches the log: an AUTH command shows its mechanism only, and the
      // answer to a server challenge nothing at all.
      std::string shown = text.to_string();
      if (me->challenge) {
        shown = "********";
      } else if (text.starts_ic("AUTH ")) {
        runtime::lstr_t rest(text.data + 5, text.length - 5);
        const runtime::lstr_t mechanism = rest.word(cons::lstr_LWS, false);
        shown = "AUTH " + mechanism.to_string() + (rest.length != 0 ? " ********" : "");
      }
      // Only the single line after a 334 reply is masked.
      me->challenge = false;
      log_lines("out", runtime::lstr_t(shown));
      // The comparison is made on the trimmed text, so the line ending of "QUIT\r\n" does not stop
      // the match.
      if (text.ic_eq("QUIT")) {
        runtime::logging::log(code, "Quit command put");
        me->quit_seen = true;
      } else {
        runtime::lstr_t rest = text;
        const runtime::lstr_t first = rest.word(cons::lstr_LWS, false);
        if (first.ic_eq(cons::lstr_HELO) || first.ic_eq(cons::lstr_EHLO)) runtime::logging::log(code, "HELO/EHLO command put");
      }
      break;
    }
    case CURLINFO_DATA_IN:
      // Body bytes are counted, never shown.
      runtime::logging::log(code, "%lu bytes of body read", static_cast<unsigned long>(size));
      break;
    case CURLINFO_DATA_OUT:
      runtime::logging::log(code, "%lu bytes of body written", static_cast<unsigned long>(size));
      break;
    default:
      break;
  }
  // Returning 0 lets libcurl go on, and the debug callback must return it.
  return 0;
}

}  // namespace network
