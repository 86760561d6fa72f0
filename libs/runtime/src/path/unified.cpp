/*
 * Holds text as UTF-16 and, on first request, makes local-encoding and UTF-8 copies. These are
 * cached behind atomic pointers, so concurrent const readers share one copy of each. Every change
 * to the UTF-16 text, and destruction, deletes both caches so they never disagree with it or
 * outlive it.
 */
#include "runtime/path/unified.h"

#include <memory>
#include <utility>

#include "unicode/unicode.h"

namespace runtime::str {
namespace {

// Installs `made` unless another thread was first; the loser's string is discarded so that
// every caller gets the one string that stays installed.
const std::string& install(std::atomic<std::string*>& slot, std::unique_ptr<std::string> made) {
  std::string* expected = nullptr;
  // On success the slot owns the string. On failure, expected holds the winner's string and made
  // deletes the losing string when it goes out of scope.
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

}  // namespace

unified::unified(const std::string& local) : wide_(unicode::local_2_utf16(local)) {}
unified::unified(const std::u16string& wide) : wide_(wide) {}
unified::unified(std::u16string&& wide) noexcept : wide_(std::move(wide)) {}
// other is left empty and without caches, so its old cached copies cannot describe text that has
// moved here.
unified::unified(unified&& other) noexcept : wide_(std::exchange(other.wide_, std::u16string())) {
  other.drop_caches();
}

unified::~unified() { drop_caches(); }

void unified::drop_caches() noexcept {
  delete narrow_cache_.exchange(nullptr, std::memory_order_acq_rel);
  delete utf8_cache_.exchange(nullptr, std::memory_order_acq_rel);
}

void unified::assign(const unified& other) {
  if (&other == this) return;
  wide_ = other.wide_;
  drop_caches();
}

void unified::assign(unified&& other) noexcept {
  if (&other == this) return;
  wide_ = std::exchange(other.wide_, std::u16string());
  drop_caches();
  other.drop_caches();
}

const std::string& unified::str() const {
  if (const std::string* cached = narrow_cache_.load(std::memory_order_acquire)) return *cached;
  return install(narrow_cache_, std::make_unique<std::string>(unicode::utf16_2_local(wide_)));
}

const std::string& unified::utf8() const {
  if (const std::string* cached = utf8_cache_.load(std::memory_order_acquire)) return *cached;
  // UTF-8 is reached through the local encoding, not straight from UTF-16.
  return install(utf8_cache_, std::make_unique<std::string>(unicode::local_2_utf8(unicode::utf16_2_local(wide_))));
}

void unified::store(std::string& out) const { out += str(); }

}  // namespace runtime::str
