/*
 * Loads a product's optional settings files: its description, its update delay settings, lists of
 * regular expressions and the number of revisions to keep. Each loader reads the whole file,
 * ignores it with a debug line when it is empty, and stores what it parses in the product's
 * impl_t. freeze_triggered then uses the delay settings and the delay_only list to decide whether
 * a set of changed entries freezes the product, and notify_excludes hands out the notification
 * lists.
 */
#include <vector>

#include "runtime/exceptions/exception.h"
#include "runtime/regex/regexp.h"
#include "product/product_impl.h"
#include "server/repository/errors/exceptions.h"
#include "server/repository/module/globals.h"

namespace server::repository {
namespace {

using runtime::logging::SS_REPOSITORY;
namespace msgclass = runtime::logging::msgclass;

// Reads from offset 0 with the largest 32-bit length, so any file up to that size comes back
// whole.
std::string whole(const runtime::file_t& file) { return file.read(0, 0xFFFFFFFFu); }

}  // namespace

void product_t::impl_t::load_description(const runtime::file_t& file) {
  const std::string text = whole(file);
  const runtime::lstr_t trimmed = runtime::lstr_t(text).trim();
  // A file holding only whitespace leaves the description as it was.
  if (trimmed.length != 0) {
    description = trimmed.to_string();
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG2, "Product \"%s\" description \"%s\" loaded from file \"%s\"",
                    name.c_str(), description.c_str(), file.get_name().c_str());
  } else {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Empty product \"%s\" description file \"%s\" ignored",
                    name.c_str(), file.get_name().c_str());
  }
}

void product_t::impl_t::load_delay_config(const runtime::file_t& file) {
  const std::string text = whole(file);
  // Only a file of zero bytes is skipped here; blank items further on simply match no key.
  if (text.empty()) {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Empty product \"%s\" update delay config file \"%s\" ignored",
                    description.c_str(), file.get_name().c_str());
    return;
  }
  runtime::lstr_t rest(text);
  // Items are split at ';' and each item at its first space, so "delay 60; usefilter yes" sets a
  // delay of 60 and turns on filtering by list.
  do {
    runtime::lstr_t item = rest.word(';', false).trim();
    const runtime::lstr_t key = item.word(' ', false).trim();
    const runtime::lstr_t value = item.trim();
    if (key.ic_eq("delay")) {
      if (value.ic_eq("approval")) {
        // "approval" stores the largest 32-bit value, and "off" stores 0, which freeze_triggered
        // reads as no delay.
        delay_time = 0xFFFFFFFFu;
      } else if (value.ic_eq("off")) {
        delay_time = 0;
      } else {
        // Any other value is read as a base-10 number.
        delay_time = static_cast<std::uint32_t>(value.toi(10));
      }
    } else if (key.ic_eq("usefilter")) {
      // Only "yes" in any case, or "1", turns it on; any other value turns it off.
      delay_by_list = value.ic_eq("yes") || value.eq("1");
    }
  } while (rest.length != 0);
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG3,
                  "Product \"%s\" 'update delay settings' delay_time=%lu, delay_by_list=%s loaded from file \"%s\"",
                  description.c_str(), static_cast<unsigned long>(delay_time), delay_by_list ? "true" : "false",
                  file.full_path().c_str());
}

void product_t::impl_t::load_regexp_list(const runtime::file_t& file, sh_regexp_list_t& slot, const char* kind) {
  const std::string text = whole(file);
  if (text.empty()) {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Empty product \"%s\" %s list file \"%s\" ignored",
                    description.c_str(), kind, file.get_name().c_str());
    return;
  }
  std::vector<runtime::lstr_t> lines;
  runtime::lstr_t(text).split(lines, runtime::lstr_t("\r\n"), true);
  for (const runtime::lstr_t& raw : lines) {
    const runtime::lstr_t line = raw.trim();
    if (line.length == 0) continue;
    std::string pattern;
    std::string flags;
    int options = 0;
    // A line not in the quoted expression form is taken whole as the pattern, with options set to
    // 2.
    if (!runtime::regexp_t::parse_qr_expr(line, pattern, options, flags, true)) {
      pattern = line.to_string();
      options = 2;
    }
    // The list is created only when a non-blank line exists, so a file of blank lines leaves the
    // slot as it was, possibly null.
    if (!slot) slot = std::make_shared<regexp_list_t>();
    try {
      slot->push_back(std::make_shared<runtime::regexp_t>(runtime::lstr_t(pattern), options));
    } catch (const exceptions::impl::exception::shell& e) {
      // A runtime exception is kept as the cause of the config error, while other standard
      // exceptions pass on only their message.
      exceptions_namespace::config_exception::raise_because(e, "unable to load product \"%s\" %s list because of %s",
                                                            description.c_str(), kind, e.what());
    } catch (const std::exception& e) {
      exceptions_namespace::config_exception::raise("unable to load product \"%s\" %s list because of %s",
                                                    description.c_str(), kind, e.what());
    }
  }
  // Building the pattern text is skipped unless DEBUG3 lines are logged.
  if (!slot || runtime::logging::is_logged(SS_REPOSITORY, msgclass::DEBUG3) == 0) return;
  std::string patterns;
  for (const auto& expression : *slot) patterns += "\"" + expression->pattern() + "\" ";
  // Drops the space after the last quoted pattern.
  if (!patterns.empty()) patterns.pop_back();
  utils::log_line(SS_REPOSITORY, msgclass::DEBUG3, "Product \"%s\" %s list has %lu entr%s <%s> (file \"%s\")",
                  description.c_str(), kind, static_cast<unsigned long>(slot->size()), slot->size() == 1 ? "y" : "ies",
                  patterns.c_str(), file.full_path().c_str());
}

void product_t::impl_t::load_revisions_to_keep(const runtime::file_t& file) {
  const std::string text = whole(file);
  const runtime::lstr_t trimmed = runtime::lstr_t(text).trim();
  if (trimmed.length == 0) {
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG3,
                    "Empty product \"%s\" 'number of revisions to keep' file \"%s\" ignored", name.c_str(),
                    file.get_name().c_str());
    return;
  }
  try {
    // If parsing throws, revisions_to_keep keeps its earlier value and the error is only logged.
    revisions_to_keep = static_cast<std::uint32_t>(trimmed.toul(10));
    utils::log_line(SS_REPOSITORY, msgclass::DEBUG2,
                    "Product \"%s\" 'number of revisions to keep' %lu loaded from file \"%s\"", name.c_str(),
                    static_cast<unsigned long>(revisions_to_keep), file.get_name().c_str());
  } catch (const std::exception& e) {
    exceptions::impl::log(0, SS_REPOSITORY, "Unable to load 'number of revisions to keep' because of %s", &e);
  }
}

bool product_t::freeze_triggered(const entry_list_t& changed) const {
  // No delay means no freeze.
  if (impl_->delay_time == 0) return false;
  // Without list filtering, any call triggers the freeze, even one with no changed entries.
  if (!impl_->delay_by_list) return true;
  // With filtering on but no patterns, nothing triggers it.
  if (!impl_->delay_only || impl_->delay_only->empty()) return false;
  for (const sh_entry_t& entry : changed) {
    // The first changed entry that matches a delay_only pattern triggers the freeze and ends the
    // search.
    if (utils::regexp_match(entry, *impl_->delay_only)) {
      utils::log_line(SS_REPOSITORY, msgclass::DEBUG1, "Product \"%s\" freeze is triggered by \"%s\" file",
                      impl_->name.c_str(), entry->name().c_str());
      return true;
    }
  }
  return false;
}

void product_t::notify_excludes(sh_regexp_list_t& only, sh_regexp_list_t& ignore) const {
  // Copies the shared pointers, so callers share the product's lists and may receive nulls.
  only = impl_->notify_only;
  ignore = impl_->notify_ignore;
}

}  // namespace server::repository
