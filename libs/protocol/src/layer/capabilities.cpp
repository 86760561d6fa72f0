/*
 * Keeps a set of capability flag strings behind a mutex, filled from comma-separated text, and
 * decides whether compressed and encrypted channels are used from a local setting and what the
 * peer offers. Local settings are 0, 1 and 2, read from the words no, yes and possible;
 * check_compress and check_crypt share one decision routine and differ only in their log texts.
 */
#include "protocol/layer/capabilities.h"

#include <mutex>

#include "protocol/setup/subsystems.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/text/lstr.h"

namespace network::proto {

std::size_t capabilities::hash_t::operator()(const std::string& flag) const noexcept {
  // Only the low 32 bits of the 64-bit hash are used.
  return static_cast<std::uint32_t>(runtime::lstr_t(flag).calc_hash64());
}

bool capabilities::add(const std::string& flag) {
  const std::lock_guard lock(lock_);
  return flags_.insert(flag).second;
}

bool capabilities::has(const std::string& flag) const {
  const std::lock_guard lock(lock_);
  return flags_.count(flag) != 0;
}

bool capabilities::has(const char* flag) const { return has(std::string(flag)); }

bool capabilities::remove(const std::string& flag) {
  const std::lock_guard lock(lock_);
  return flags_.erase(flag) != 0;
}

void capabilities::reset(const std::string& text) {
  const std::lock_guard lock(lock_);
  flags_.clear();
  // fill takes no lock of its own and relies on the caller holding lock_.
  fill(text);
}

std::string capabilities::to_string() const {
  const std::lock_guard lock(lock_);
  std::string out;
  // Flags come out in the set's iteration order.
  for (const std::string& flag : flags_) {
    if (!out.empty()) out += ',';
    out += flag;
  }
  return out;
}

void capabilities::fill(const std::string& text) {
  std::string::size_type begin = 0;
  // Example: "a,,b," inserts a and b; the empty pieces between and after commas are skipped, and
  // the loop ends once begin passes the text size. Pieces are not trimmed, so "a, b" stores " b".
  while (begin <= text.size()) {
    std::string::size_type end = text.find(',', begin);
    if (end == std::string::npos) end = text.size();
    if (end != begin) flags_.insert(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

namespace {

// The log lines of one kind of channel.
struct channel_texts {
  const char* local_off;
  const char* mandatory;
  const char* remote_must;
  const char* possible;
  const char* remote_off;
  const char* invalid;
};

constexpr channel_texts compress_texts = {
    "%s: will not use compressed channel (local settings)", "%s: will use compressed channel (mandatory)",
    "%s: remote must use compressed channel",               "%s: will use compressed channel (possible)",
    "%s: will not use compressed channel (remote settings)", "invalid my_compress_trafic #%d",
};

constexpr channel_texts crypt_texts = {
    "%s: will not use crypted channel (local settings)", "%s: will use crypted channel (mandatory)",
    "%s: remote must use crypted channel",               "%s: will use crypted channel (possible)",
    "%s: will not use crypted channel (remote settings)", "invalid my_crypt_trafic #%d",
};

void trace(const char* format, const char* name) {
  namespace logging = runtime::logging;
  if (const unsigned code = logging::is_logged(logging::SS_P2TEXTPROTO, logging::msgclass::TRACE3))
    logging::log(code, format, name);
}

bool check_channel(const channel_texts& texts, bool peer, int mine, bool& use, const char* name) {
  namespace logging = runtime::logging;
  // 0 turns the channel off whatever the peer offers; 1 requires the peer to offer it and returns
  // false, logged as an error, when it does not; 2 follows the peer. Any other value raises a BUG
  // exception.
  switch (mine) {
    case 0:
      use = false;
      trace(texts.local_off, name);
      return true;
    case 1:
      if (!peer) {
        if (const unsigned code = logging::is_logged(logging::SS_P2TEXTPROTO, logging::msgclass::ERROR))
          logging::log(code, texts.remote_must, name);
        return false;
      }
      use = true;
      trace(texts.mandatory, name);
      return true;
    case 2:
      use = peer;
      trace(peer ? texts.possible : texts.remote_off, name);
      return true;
    default:
      exceptions_namespace::BUG_exception::raise(texts.invalid, mine);
  }
}

// The words of a setting, in the order of its values.
constexpr const char* setting_words[] = {"no", "yes", "possible"};
constexpr const char* setting_texts[] = {"No", "Yes", "Possible", "Error"};

// Matching ignores case; a null or unknown word gives 3, which setting_text shows as Error.
int translate_setting(const char* text) {
  for (int value = 0; value < 3; ++value)
    if (text != nullptr && runtime::lstr_t::strcasecmp(text, setting_words[value]) == 0) return value;
  return 3;
}

// Values outside 0 to 3 give Unknown.
const char* setting_text(int value) { return value >= 0 && value <= 3 ? setting_texts[value] : "Unknown"; }

}  // namespace

bool check_compress(bool peer, int mine, bool& use, const char* name) {
  return check_channel(compress_texts, peer, mine, use, name);
}

bool check_crypt(bool peer, int mine, bool& use, const char* name) {
  return check_channel(crypt_texts, peer, mine, use, name);
}

compress_trafic_t translate_compress(const char* text) { return static_cast<compress_trafic_t>(translate_setting(text)); }
crypt_trafic_t translate_crypt(const char* text) { return static_cast<crypt_trafic_t>(translate_setting(text)); }
const char* translate_compress(int value) { return setting_text(value); }
const char* translate_crypt(int value) { return setting_text(value); }

}  // namespace network::proto
