// A text held in UTF-16 whose local-code-page and UTF-8 forms are made on first use.
//
// Bytes that are not valid in the local code page travel through the UTF-16 form as
// U+DC80..U+DCFF and come back unchanged, so any file name survives the round trip.
#pragma once

#include <atomic>
#include <string>

namespace runtime::str {

class unified {
 public:
  explicit unified(const std::string& local);
  explicit unified(const std::u16string& wide);
  explicit unified(std::u16string&& wide) noexcept;
  unified(unified&& other) noexcept;
  unified(const unified&) = delete;
  unified& operator=(const unified&) = delete;
  unified& operator=(unified&&) = delete;
  ~unified();

  // Replaces the text; the own cached forms are dropped, the other's are not taken.
  void assign(const unified& other);
  void assign(unified&& other) noexcept;

  const std::u16string& wide() const noexcept { return wide_; }
  // The local-code-page form, converted on the first call.
  const std::string& str() const;
  // The UTF-8 form, converted on the first call.
  const std::string& utf8() const;
  // Appends the local-code-page form to `out`.
  void store(std::string& out) const;

 private:
  void drop_caches() noexcept;

  std::u16string wide_;
  mutable std::atomic<std::string*> narrow_cache_{nullptr};
  mutable std::atomic<std::string*> utf8_cache_{nullptr};
};

}  // namespace runtime::str
