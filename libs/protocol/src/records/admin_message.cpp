/*
 * Parses and writes the admin message record, a line of space-separated items whose first
 * character gives the format version '7', '8' or '9'. The constructor checks the item count, then
 * reads the quoted strings and the items that depend on the version. store writes the same layout
 * for any chosen version, and to_version chains the two to rewrite a line in place. Version 7
 * carries no timestamp, so item8 then keeps the time of parsing.
 */
#include "protocol/records/admin_message.h"

#include <vector>

#include "protocol/records/errors.h"
#include "runtime/text/lstr.h"
#include "runtime/text/quote.h"
#include "runtime/time/timers.h"

namespace {

using network::proto::exceptions_namespace::text_protocol_error;
using runtime::lstr_t;

// Items of a record of each version.
constexpr unsigned k_items_v7 = 8;
constexpr unsigned k_items_v8 = 9;
constexpr unsigned k_items_v9 = 10;

// Returns the dequoted text of one item, the inverse of append_quoted.
std::string dequoted(const lstr_t& item) {
  std::string out;
  runtime::dequote_string(item, out);
  return out;
}

// Adds the separating space before the quoted text, so each item follows the one before it by
// exactly one space.
void append_quoted(std::string& out, const std::string& text) {
  out += ' ';
  runtime::quote_string(text.data(), static_cast<unsigned>(text.size()), out);
}

}  // namespace

admin_message_settings_t::admin_message_settings_t(const std::string& text)
    : item8(runtime::timestamp_t::from_ticks(static_cast<std::int64_t>(runtime::timers::system()))) {
  std::vector<lstr_t> items;
  lstr_t(text).split(items, runtime::consts::lstr_WS, false);
  // The count is first checked against the widest range. A version-7 record with 9 or 10 items
  // passes both checks, and its extra items are ignored.
  if (items.size() < k_items_v7 || items.size() > k_items_v9)
    text_protocol_error::raise("expected from 8 to 10 items, not %lu - \"%s\"",
                               static_cast<unsigned long>(items.size()), text.c_str());
  if (items[0].length == 0) text_protocol_error::raise("empty admin message version");
  // Only the first character of the first item is read, so "7x" counts as version '7'.
  version = items[0].data[0];
  if (version != '7' && version != '8' && version != '9')
    text_protocol_error::raise("unsupported admin message verion, expected '7' or '8' or '9', not %c - \"%s\"", version,
                               text.c_str());
  // A record that lacks the items of its version is refused rather than read past its end.
  const unsigned needed = version == '7' ? k_items_v7 : version == '8' ? k_items_v8 : k_items_v9;
  if (items.size() < needed)
    text_protocol_error::raise("admin message version %c wants %u items, not %lu - \"%s\"", version, needed,
                               static_cast<unsigned long>(items.size()), text.c_str());

  item1 = dequoted(items[1]);
  item2 = dequoted(items[2]);
  // A bare "-" stands for an empty item3, which is also what store writes for an empty one.
  if (!items[3].eq("-")) item3 = dequoted(items[3]);
  // Any token other than "T" reads as false.
  item4 = items[4].eq("T");
  item5 = dequoted(items[5]);
  item6 = dequoted(items[6]);
  item7 = dequoted(items[7]);
  if (version >= '8') {
    try {
      // A timestamp that does not parse is raised again as a text protocol error, with the
      // original exception as its cause.
      item8 = runtime::timestamp_t(items[8].to_string());
    } catch (const exceptions::impl::exception::shell& e) {
      text_protocol_error::raise_because(e, "unable to read admin message timestamp because of %s", e.what());
    }
  }
  // The tenth item is kept as raw text and is not dequoted; store writes it back unquoted.
  if (version == '9') item9 = items[9].to_string();
}

void admin_message_settings_t::store(std::string& out, char to_version) const {
  std::string text(1, to_version);
  append_quoted(text, item1);
  append_quoted(text, item2);
  if (item3.empty())
    text += " -";
  else
    append_quoted(text, item3);
  text += item4 ? " T" : " F";
  append_quoted(text, item5);
  append_quoted(text, item6);
  append_quoted(text, item7);
  if (to_version >= '8') {
    text += ' ';
    text += static_cast<std::string>(item8);
  }
  if (to_version >= '9') {
    text += ' ';
    text += item9;
  }
  out = std::move(text);
}

void admin_message_settings_t::to_version(char to_version, std::string& text) {
  admin_message_settings_t record(text);
  record.version = to_version;
  record.store(text);
}
