/*
 * Loads settings from small text files into update connection options, a server list and
 * authorization. lines_t yields trimmed, non-empty lines with '#' comments cut off, and
 * read_setting_value takes the first such line as a file's single value, only logging anything
 * after it. The connopts loaders either store that value as it is or convert it through
 * load_converted. In both cases the field stays unchanged when the file is empty or the conversion
 * throws. The servers and authorization files read several lines, and set_req_connopts copies the
 * options into a request, choosing the certificate file by mode.
 */
#include "server/repository/settings/settings_files.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <typeinfo>

#include "runtime/exceptions/kinds.h"
#include "runtime/fs/file.h"
#include "runtime/logging/log.h"
#include "runtime/text/number.h"
#include "server/repository/host/server.h"
#include "server/repository/module/globals.h"
#include "server/repository/update/update_req.h"
#include "server/repository/utils/classification.h"
#include "utils/log_format.h"

namespace server::repository::utils {
namespace {

namespace msgclass = runtime::logging::msgclass;
using runtime::logging::SS_REPOSITORY;

const runtime::lstr_t k_line_ends("\r\n");

// The lines of a settings file in order, skipping what the rules skip; a view into text that
// the caller keeps.
class lines_t {
 public:
  explicit lines_t(runtime::lstr_t text) : rest_(text.trim()) {}

  // The next line that is not skipped; false when none is left.
  bool next(runtime::lstr_t& line) {
    while (rest_.length != 0) {
      // word takes one line off rest_, so a skipped line is consumed too and the loop moves on.
      runtime::lstr_t candidate = rest_.word(k_line_ends, false);
      const std::uint32_t hash = candidate.find('#');
      // Everything from the first '#' is a comment: "tcp  # note" leaves "tcp", and a line holding
      // only a comment is skipped.
      if (hash != 0xFFFFFFFFu) candidate.length = hash;
      candidate = candidate.trim();
      if (candidate.length != 0) {
        line = candidate;
        return true;
      }
    }
    return false;
  }
  // What follows the last line taken, as it stands.
  runtime::lstr_t rest() const { return rest_; }

 private:
  runtime::lstr_t rest_;
};

// Reads from offset 0 up to the largest 32-bit length, so the whole file for any size that fits.
std::string content_of(const runtime::file_t& file) { return file.read(0, 0xFFFFFFFFu); }

// How a value that does not convert is logged: the text before and after the value; the
// error's text and its reasons follow.
struct refusal_t {
  const char* before;
  const char* after = "\" because of %s";
};

// Loads a one-value file through a conversion; a failure is logged and changes nothing.
void load_converted(const runtime::file_t& file, const char* label, const refusal_t& refusal,
                    const std::function<void(const std::string&)>& convert) {
  // An empty or comment-only file gives an empty value, so convert never sees empty text.
  const std::string value = read_setting_value(file, label);
  if (value.empty()) return;
  try {
    // Each conversion assigns its option only after parsing succeeds, so a throw leaves the option
    // as it was.
    convert(value);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_REPOSITORY,
                          format_around(refusal.before, value, refusal.after).c_str(), &e);
  }
}

}  // namespace

std::string read_setting_value(const runtime::file_t& file, const char* label) {
  const std::string text = content_of(file);
  const char* name = file.get_name().c_str();
  lines_t lines(text);
  runtime::lstr_t value;
  // With no usable line the value is empty, and callers leave their setting alone.
  if (!lines.next(value)) {
    log_line(SS_REPOSITORY, msgclass::DEBUG3, "Empty %s file \"%s\" ignored", label, name);
    return std::string();
  }
  runtime::lstr_t rest = lines.rest();
  // Line ends after the value are dropped before looking for a second line. Only the presence of
  // that line is checked, and the log shows the rest as it stands, comments included.
  runtime::lstr_t::drop(rest, k_line_ends);
  lines_t extra(rest);
  runtime::lstr_t ignored;
  if (extra.next(ignored)) {
    log_line(SS_REPOSITORY, msgclass::DEBUG3, "Rest of %s file \"%s\" contains extra data \"%.*s\"", label, name,
             static_cast<int>(rest.length), rest.data);
  }
  log_line(SS_REPOSITORY, msgclass::DEBUG2, "Update %s <%.*s> loaded from file \"%s\"", label,
           static_cast<int>(value.length), value.data, name);
  return value.to_string();
}

void load_setting_file(const runtime::file_t& file, const char* label, std::string& target) {
  std::string value = read_setting_value(file, label);
  if (!value.empty()) target = std::move(value);
}

void load_connopts_proto(const runtime::file_t& file, connopts_t& options) {
  load_converted(file, "protocol", {"Unable to parse protocol name \""},
                 [&](const std::string& value) { options.proto = network::proto_name(runtime::lstr_t(value)); });
}

void load_connopts_max_retry(const runtime::file_t& file, connopts_t& options) {
  load_converted(
      file, "max retry", {"Unable to parse max entry value \"", "\" because  of %s"}, [&](const std::string& value) {
        const long long number =
            runtime::number::conversion::strong::cvt<long long>(runtime::lstr_t(value), 0, typeid(std::int32_t));
        if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
          exceptions_namespace::number_format_exception::raise("number \"%s\" is out of the range of int",
                                                               value.c_str());
        }
        options.max_retry = static_cast<std::int32_t>(number);
      });
}

void load_connopts_cdn(const runtime::file_t& file, connopts_t& options) {
  const std::string value = read_setting_value(file, "CDN mode");
  if (value.empty()) return;
  const runtime::lstr_t word(value);
  // Only "yes" or "on" in any case, or "1", turns CDN on; any other value, such as "no" or "true",
  // turns it off, while an empty file changes nothing.
  options.cdn = word.ic_eq("yes") || word.eq("1") || word.ic_eq("on");
}

void load_connopts_cert_mode(const runtime::file_t& file, connopts_t& options) {
  load_converted(file, "certificate verification mode", {"Unable to parse certificate mode \""},
                 [&](const std::string& value) { options.cert_mode = network::cert_mode(runtime::lstr_t(value)); });
}

void load_connopts_ssh_mode(const runtime::file_t& file, connopts_t& options) {
  load_converted(file, "SSH mode", {"Unable to parse SSH mode \""},
                 [&](const std::string& value) { options.ssh_mode = network::ssh_mode(runtime::lstr_t(value)); });
}

void load_connopts_cert_file(const runtime::file_t& file, connopts_t& options) {
  load_setting_file(file, "certificate file", options.cert_file);
}

void load_connopts_ssh_pubkey(const runtime::file_t& file, connopts_t& options) {
  load_setting_file(file, "SSH public key", options.ssh_pubkey);
}

void load_connopts_ssh_prikey(const runtime::file_t& file, connopts_t& options) {
  load_setting_file(file, "SSH private key", options.ssh_prikey);
}

void load_servers_file(const runtime::file_t& file, std::deque<std::string>& servers) {
  const std::string text = content_of(file);
  lines_t lines(text);
  runtime::lstr_t line;
  while (lines.next(line)) servers.push_back(line.to_string());
  // The empty check and the log below cover the whole deque, including servers it held before.
  if (servers.empty()) {
    log_line(SS_REPOSITORY, msgclass::DEBUG3, "Empty servers file \"%s\" ignored", file.get_name().c_str());
    return;
  }
  std::string names;
  for (const std::string& server : servers) {
    if (!names.empty()) names += ", ";
    names += "'" + server + "'";
  }
  log_line(SS_REPOSITORY, msgclass::DEBUG2, "Total %s server%s loaded from file \"%s\" <%s>",
           std::to_string(servers.size()).c_str(), servers.size() == 1 ? "" : "s", file.get_name().c_str(),
           names.c_str());
}

void load_auth_file(const runtime::file_t& file, auth_settings_t& auth) {
  const std::string text = content_of(file);
  const char* name = file.get_name().c_str();
  lines_t lines(text);
  runtime::lstr_t mode_line;
  if (!lines.next(mode_line)) {
    log_line(SS_REPOSITORY, msgclass::DEBUG3, "Empty authorization file \"%s\" ignored", name);
    return;
  }
  try {
    // The first line is the mode; if it fails to convert, the mode becomes 0 and user and password
    // are left as they were.
    auth.mode = network::auth_mode(mode_line);
  } catch (const std::exception& e) {
    exceptions::impl::log(0, runtime::logging::SS_REPOSITORY, "Unable to load UPN authorization because of %s", &e);
    auth.mode = 0;
    return;
  }
  runtime::lstr_t user;
  if (!lines.next(user)) {
    // A mode with no user line after it is turned off, and user and password stay unchanged.
    auth.mode = 0;
    log_line(SS_REPOSITORY, msgclass::DEBUG3, "Authorization file \"%s\" does not contain username", name);
    return;
  }
  // The password is everything after the user line with only CR and LF stripped at both ends, so
  // '#', spaces and further lines stay part of it.
  runtime::lstr_t password = lines.rest();
  runtime::lstr_t::drop(password, k_line_ends);
  runtime::lstr_t::r_drop(password, k_line_ends);
  // User and password are stored even when the mode read is 0; only the log line depends on the
  // mode.
  auth.user = std::make_shared<const std::string>(user.to_string());
  auth.password = std::make_shared<const std::string>(password.to_string());
  if (auth.mode != 0) log_line(SS_REPOSITORY, msgclass::DEBUG2, "UPN authorization loaded from file \"%s\"", name);
}

void set_req_connopts(update_req_t& request, const connopts_t& options) {
  request.connopts = options;
  // request.server must be set. The valid and kestrel modes replace the certificate file with one
  // looked up for the server, while other modes keep options.cert_file.
  if (options.cert_mode == network::cert_mode_t::valid) {
    request.connopts.cert_file = cert_file(*request.server);
  } else if (options.cert_mode == network::cert_mode_t::kestrel) {
    request.connopts.cert_file = kestrel_cert_file(*request.server);
  }
  // The revocation file is looked up for every mode.
  request.connopts.cert_revoked = cert_file_revoked(*request.server);
}

}  // namespace server::repository::utils
