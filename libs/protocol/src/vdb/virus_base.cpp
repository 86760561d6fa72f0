/*
 * Reads a virus base file and pulls its version, date and type fields from a fixed header into
 * virus_base_info_t. virus_base_info loads the whole file and passes the bytes to
 * virus_base_info_c. That function hashes them, finds the header by its magic and tag, and reads
 * little-endian fields from one of two layouts chosen by version. to_string turns the record into
 * a space-separated line, and operator< orders records so the newest comes first.
 */
#include "protocol/vdb/virus_base.h"

#include <exception>

#include "runtime/exceptions/callstack.h"
#include "runtime/exceptions/exception.h"
#include "runtime/fs/file.h"
#include "runtime/fs/memreader.h"
#include "runtime/hash/digest.h"
#include "runtime/logging/log.h"
#include "runtime/text/number.h"
#include "runtime/text/quote.h"
#include "runtime/time/timestamp.h"
#include "unicode/unicode.h"

namespace kestrel32 {
namespace {

namespace msgclass = runtime::logging::msgclass;

constexpr runtime::lstr_t k_magic("IKST", 4);
constexpr runtime::lstr_t k_tag("qorv", 4);
constexpr runtime::lstr_t k_main_base("kestrelase.vdb");
constexpr runtime::lstr_t k_daily_base("ksttoday.vdb");
// Bytes that must follow the magic.
constexpr unsigned k_header_size = 100;
// Versions up to and including this one use the old header layout; higher versions use the new
// one.
constexpr unsigned k_last_old_version = 432;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr std::int64_t k_unix_epoch_seconds = 62135596800;

// Header fields are little-endian whatever the host.
std::uint16_t le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>(b[0] | b[1] << 8);
}

std::uint32_t le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

void read_old_layout(const char* h, virus_base_info_t& out) {
  out.type = 0xFFFF;
  out.word84 = 0xFFFF;
  // word66 packs the date as five bits of day, four of month and four of years after 1998: word66
  // = 0x1234 gives day 20, month 1, year 2007.
  const std::uint64_t day = out.word66 & 0x1F;
  const std::uint64_t month = (out.word66 >> 5) & 0x0F;
  const std::uint64_t year = 1998 + ((out.word66 >> 9) & 0x0F);
  const std::uint64_t hour = static_cast<unsigned char>(h[80]);
  const std::uint64_t minute = static_cast<unsigned char>(h[81]);
  // The result reads as YYYYMMDDHHMM, so that date at 13:05 gives 200701201305; seconds is not set
  // in this layout.
  out.datetime = year * 100000000 + month * 1000000 + day * 10000 + hour * 100 + minute;
  out.flag = true;
}

void read_new_layout(const char* h, virus_base_info_t& out) {
  // A signed count of seconds from 1970, shifted onto the timestamp's year-one epoch; a value of 0
  // gives datetime 197001010000.
  const auto unix_seconds = static_cast<std::int32_t>(le32(h + 88));
  const runtime::timestamp_t time(runtime::timegap_t(k_unix_epoch_seconds + unix_seconds, 0));
  runtime::timestamp_t::dateparts_t date{};
  time.date(date);
  runtime::timegap_t::timeparts_t clock{};
  time.value.time(clock);
  const auto ymd = static_cast<std::uint64_t>(date.year * 10000 + date.month * 100 + date.day);
  out.datetime = ymd * 10000 + static_cast<std::uint64_t>(clock.hours * 100 + clock.minutes);
  out.seconds = static_cast<std::uint8_t>(clock.seconds);
  out.word84 = le16(h + 84);
  const std::uint16_t w = le16(h + 86);
  // The top bit of the word at offset 86 is the flag, and its low fifteen bits are the type.
  out.flag = (w & 0x8000) != 0;
  out.type = static_cast<std::uint16_t>(w & 0x7FFF);
}

}  // namespace

bool virus_base_info_c(runtime::lstr_t data, const char* path, virus_base_info_t& out) {
  // A caller can fill md5 beforehand to skip hashing; the hash covers all of data, even when the
  // data turns out not to be a VDB.
  if (out.md5.empty()) {
    runtime::hash::md5_t md5;
    md5.feed(data);
    out.md5 = md5.finalize().hex_digest();
  }

  runtime::lstr_t header = data;
  // Offsets below count from wherever header points after the search.
  const bool found = header.word_word(k_magic, true).data != nullptr;
  // At least k_header_size bytes must follow, since fields are read up to offset 91.
  if (!found || header.length < k_header_size || !runtime::lstr_t(header.data + 40, 4).eq(k_tag)) {
    if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_CORE, msgclass::DEBUG))
      runtime::logging::log(code, "File \"%s\" is not a VDB", path);
    return false;
  }

  const char* h = header.data;
  out.name = runtime::file_t(runtime::lstr_t(path)).get_name();
  out.version = le16(h + 64);
  out.dword60 = le32(h + 60);
  out.byte52 = static_cast<std::uint8_t>(h[52]);
  // Only the low fifteen bits are kept; the old layout decodes its date from them.
  out.word66 = le16(h + 66) & 0x7FFFu;
  if (out.version <= k_last_old_version)
    read_old_layout(h, out);
  else
    read_new_layout(h, out);
  return true;
}

bool virus_base_info(const char* path, virus_base_info_t& out) {
  // Any failure to read the file is logged at debug level, when that level is enabled, and
  // reported as false.
  static constexpr const char* k_unreadable = "Unable to read virus base because of %s";
  std::string content;
  try {
    runtime::read_file(runtime::str_memreader_t(content), path, 0, runtime::read_whole_file);
  } catch (const std::exception& e) {
    if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_CORE, msgclass::DEBUG))
      exceptions::pretty_print(nullptr, 0, 0, code, k_unreadable, exceptions::impl::what(e).c_str(), &e);
    return false;
  } catch (...) {
    // An exception of unknown type carries no message, so the call stack and the loaded modules
    // are logged instead.
    if (const unsigned code = runtime::logging::is_logged(runtime::logging::SS_CORE, msgclass::DEBUG)) {
      const exceptions::callstack_t::uptr stack = exceptions::callstack_t::create(0);
      exceptions::pretty_print(stack.get(), 0, 0, code, k_unreadable, exceptions::EX_general_error, nullptr);
      exceptions::print_loaded_modules(0, code);
    }
    return false;
  }
  return virus_base_info_c(runtime::lstr_t(content), path, out);
}

void virus_base_info_t::to_string(std::string& text, bool with_md5) const {
  // The name is lowercased and converted to UTF-8 before quoting, so names that differ only in
  // case print the same.
  const std::string utf8 = unicode::local_2_utf8(unicode::lower_string(name));
  runtime::quote_string(utf8.data(), static_cast<unsigned>(utf8.size()), text);
  text += ' ';
  runtime::add_number_to_string(version, text);
  text += ' ';
  runtime::add_number_to_string(static_cast<unsigned long long>(datetime), text);
  text += ' ';
  runtime::add_number_to_string(dword60, text);
  if (with_md5) {
    text += ' ';
    runtime::quote_string(md5.data(), static_cast<unsigned>(md5.size()), text);
  }
}

// Type codes come in pairs that share a name; 0xFFFF is the value the old layout stores.
const char* virus_base_info_t::type_name(unsigned short type) {
  switch (type) {
    case 0:
    case 2:
      return "base";
    case 3:
    case 5:
      return "malware";
    case 4:
    case 6:
      return "riskware";
    case 0xFFFF:
      return "unknown";
    default:
      return "invalid";
  }
}

bool operator<(const virus_base_info_t& a, const virus_base_info_t& b) {
  // Computed modulo 2^64 and read as signed: the difference of two times in any order.
  const auto k = static_cast<std::int64_t>((a.datetime - b.datetime) * 100 + a.seconds - b.seconds);
  // A later time sorts first: a at 200701201305 with 0 seconds against b at 200701201304 with 30
  // seconds gives 100 - 30 = 70, so a comes before b.
  if (k != 0) return k > 0;
  // When the times are equal, the higher type sorts first.
  if (a.type != b.type) return a.type > b.type;
  const runtime::lstr_t an(a.name), bn(b.name);
  // Names that are equal ignoring case are not ordered, so neither one precedes the other.
  if (an.ic_cmp(bn) == 0) return false;
  // The main base goes before every other name, then the daily base, then the rest by
  // case-insensitive name.
  if (an.ic_eq(k_main_base)) return true;
  if (bn.ic_eq(k_main_base)) return false;
  if (an.ic_eq(k_daily_base)) return true;
  if (bn.ic_eq(k_daily_base)) return false;
  return an.ic_cmp(bn) < 0;
}

}  // namespace kestrel32
