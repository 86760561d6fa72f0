/*
 * Holds the program's single configuration object, its defaults, and the reader that overlays
 * settings from an XML file. load_xml parses the file with pugixml and passes the document to
 * xml::read, which walks the "derevoved" root and its mode, log, update, products, schedule and
 * lang children, with one helper for each of the larger sections. The store helpers assign only
 * when an attribute is present and non-empty, so every setting the file leaves out keeps the value
 * the config_t constructor gave it. A converter that rejects a value throws, and the exception
 * leaves load_xml.
 */
#include "loader/config.h"

#include <ctime>
#include <stdexcept>

#include "loader/config_xml.h"
#include "loader/converters.h"
#include "network/address/host_port.h"
#include "runtime/exceptions/exception.h"
#include "runtime/text/lstr.h"

namespace loader {

#ifndef KST_DEREVOVED_DEFAULT_SERVER
#error "KST_DEREVOVED_DEFAULT_SERVER must be defined by the build"
#endif
// The #error above stops any build that does not supply this address.
const char* const default_server = KST_DEREVOVED_DEFAULT_SERVER;

// Starts with the constructor's defaults; load_xml then overlays whatever the file names.
config_t config;

schedule_t::schedule_t() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r writes into the caller's struct rather than a shared static buffer.
  localtime_r(&now, &local);
  char text[32];
  // The format gives fourteen digits ("YYYYMMDDHHMMSS"), well inside the 32-byte buffer. strftime
  // returns the number of characters written, so the id takes exactly those characters and no
  // terminator.
  id.assign(text, std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local));
}

// These values hold whenever the file is silent. servers starts with the one build-time server,
// and a file that lists any servers replaces the whole list rather than adding to it.
config_t::config_t()
    : mode(mode_repository),
      archive(false),
      verbosity("all"),
      rotation("10,10m"),
      proto(1),
      update_url("/update"),
      update_version("12.00"),
      cdn(true),
      servers{default_server},
      proxy_port(default_proxy_port),
      cert_mode(2),
      ssh_mode(0),
      strict(false),
      show_products(false),
      codepage(0),
      ipc(false) {}

config_t::~config_t() = default;

// A file that does not load throws here. A document without a "derevoved" root loads but changes
// nothing, because read() returns early.
void config_t::load_xml(const std::string& path) {
  pugi::xml_document document;
  if (!document.load_file(path.c_str(), xml::parse_options, xml::encoding))
    throw std::runtime_error("Unable to load XML from `" + path + "`");
  xml::read(*this, document);
}

namespace xml {

namespace {

// An absent or empty attribute leaves its field as it was.
void store(std::string& field, const pugi::xml_node& node, const char* name) {
  // pugixml gives "" for an absent attribute, so an absent attribute and an empty one are handled
  // alike.
  const char* text = node.attribute(name).value();
  if (*text != '\0') field = text;
}

template <class Field, class Convert>
void store(Field& field, const pugi::xml_node& node, const char* name, Convert convert) {
  const char* text = node.attribute(name).value();
  // The converter sees only non-empty text, so any exception it throws is about malformed text and
  // never about a missing attribute.
  if (*text != '\0') field = convert(text);
}

// No end position is asked for, so trailing text is ignored: "12abc" gives 12, while "abc" throws
// std::invalid_argument.
std::int32_t decimal(const std::string& text) { return to_int(text, nullptr, 10); }

// A value its setting cannot take: the value, the attribute (none: the element's text) and the
// element are named, then the reason.
[[noreturn]] void refuse(const char* element, const char* attribute, const std::string& value,
                         const std::string& reason) {
  // Example: refuse("proxy", "port", "x", "bad") throws "Invalid value "x" of attribute 'port' of
  // element 'proxy': bad". With a null attribute the text reads "of element 'server': ...".
  const std::string where = attribute != nullptr ? "attribute '" + std::string(attribute) + "' of element '" : "element '";
  throw std::runtime_error("Invalid value \"" + value + "\" of " + where + element + "': " + reason);
}

// As store(), with a failure of the conversion that names the attribute.
template <class Field, class Convert>
void store_named(Field& field, const pugi::xml_node& node, const char* name, Convert convert) {
  const char* text = node.attribute(name).value();
  if (*text == '\0') return;
  try {
    field = convert(text);
  } catch (const std::exception& e) {
    // The reason is the text of the converter's exception, and it is rethrown as
    // std::runtime_error with the attribute and element named.
    refuse(node.name(), name, text, exceptions::impl::what(e));
  }
}

// A proxy's host, a name or an address; an IPv6 address with or without brackets; each with
// an optional scheme ("http://", "socks5://" ...).
std::string proxy_host(const std::string& text) {
  // The parse result is dropped. The call is made only so that a malformed host throws inside
  // store_named, and the text is stored exactly as written.
  network::parse_proxy_host(runtime::lstr_t(text));
  return text;
}

std::int32_t port(const std::string& text) { return network::parse_port(runtime::lstr_t(text)); }

void read_update(config_t& config, const pugi::xml_node& update) {
  store(config.update_version, update, "version");
  store(config.update_url, update, "url");
  store(config.proto, update, "proto", to_proto);
  store(config.cdn, update, "cdn", to_bool);
  store(config.update_key, update, "update-key");

  std::deque<std::string> servers;
  for (const pugi::xml_node& server : update.child("servers").children("server")) {
    // The text is read without the white space around it, which a file written one element a
    // line puts there; an empty element gives an empty name.
    const std::string text = runtime::lstr_t(server.text().get()).trim().to_string();
    // server_error returns an empty string for text it accepts. Empty names are not checked at all
    // and are kept in the list.
    const std::string reason = text.empty() ? std::string() : server_error(text);
    if (!reason.empty()) refuse(server.name(), nullptr, text, reason);
    servers.push_back(text);
  }
  // A "servers" element with no "server" children leaves the default list in place.
  if (!servers.empty()) config.servers = std::move(servers);

  // Each optional child is read only if present, so an absent "auth", "proxy", "ssl" or "ssh"
  // element keeps all its fields as they were.
  if (const pugi::xml_node auth = update.child("auth")) {
    store(config.auth_user, auth, "user");
    store(config.auth_password, auth, "password");
  }
  if (const pugi::xml_node proxy = update.child("proxy")) {
    store_named(config.proxy_host, proxy, "host", proxy_host);
    store_named(config.proxy_port, proxy, "port", port);
    store(config.proxy_user, proxy, "user");
    store(config.proxy_password, proxy, "password");
  }
  if (const pugi::xml_node ssl = update.child("ssl")) {
    store(config.cert_mode, ssl, "cert-mode", to_cert_mode);
    store(config.cert_file, ssl, "cert-file");
    store(config.cert_revoked, ssl, "cert-revoked");
  }
  if (const pugi::xml_node ssh = update.child("ssh")) {
    store(config.ssh_mode, ssh, "mode", to_ssh_mode);
    store(config.ssh_prikey, ssh, "prikey");
    store(config.ssh_pubkey, ssh, "pubkey");
  }
}

void read_products(config_t& config, const pugi::xml_node& products) {
  // A std::map, so the products end up ordered by name whatever their order in the file.
  std::map<std::string, bool> found;
  for (const pugi::xml_node& product : products.children("product")) {
    const std::string name = product.attribute("name").value();
    if (name.empty()) continue;
    // A product without an "update" attribute counts as selected.
    bool update = true;
    store(update, product, "update", to_bool);
    found.emplace(name, update);  // a name given twice keeps its first flag
  }
  // Elements that all lack names leave config.products unchanged.
  if (!found.empty()) config.products = std::move(found);
}

void read_schedule(config_t& config, const pugi::xml_node& schedule) {
  for (const pugi::xml_node& node : schedule.children("job")) {
    job_t job;
    // Unlike the other fields, "enabled" and "period" are converted even when absent, so an absent
    // attribute reaches the converter as empty text.
    job.enabled = to_bool(node.attribute("enabled").value());
    job.period = to_job_period(node.attribute("period").value());
    store(job.day, node, "day", to_weekday);
    store(job.hour, node, "hour", decimal);
    // The minute defaults to 30 when "min" is absent. Day and hour keep whatever job_t starts them
    // with.
    job.minute = 30;
    store(job.minute, node, "min", decimal);
    // Jobs are appended to those already in config.schedule and never replace them.
    config.schedule.jobs.push_back(job);
  }
  store(config.schedule.id, schedule, "id");
}

}  // namespace

void read(config_t& config, const pugi::xml_document& document) {
  const pugi::xml_node root = document.child("derevoved");
  if (!root) return;
  // as_uint returns 0 for an absent attribute, so a root without a "version" is refused just like
  // any version other than 10.
  if (root.attribute("version").as_uint() != 10) throw std::runtime_error("Unsupported XML configation version");

  if (const pugi::xml_node mode = root.child("mode")) {
    store(config.mode, mode, "value", to_mode);
    store(config.download_path, mode, "path");
    store(config.archive, mode, "archive", to_bool);
  }
  if (const pugi::xml_node log = root.child("log")) {
    store(config.log_path, log, "path");
    store(config.verbosity, log, "verbosity");
    store(config.rotation, log, "rotate");
  }
  if (const pugi::xml_node update = root.child("update")) read_update(config, update);
  if (const pugi::xml_node products = root.child("products")) read_products(config, products);
  if (const pugi::xml_node schedule = root.child("schedule")) read_schedule(config, schedule);
  // The codepage is read as base 10 and ignores any trailing text.
  if (const pugi::xml_node lang = root.child("lang")) store(config.codepage, lang, "codepage", decimal);
}

}  // namespace xml

}  // namespace loader
