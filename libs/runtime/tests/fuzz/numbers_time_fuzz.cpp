// Number and time texts: every conversion on the input; a time text that reads writes a text
// that reads back to the same value.
#include "fuzz_support.h"
#include "runtime/text/number.h"
#include "runtime/time/timestamp.h"

namespace {

template <class F>
void refused_or_done(F&& f) {
  try {
    f();
  } catch (const kst_fuzz::library_error&) {
  }
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using runtime::timestamp_t;
  const runtime::lstr_t input = kst_fuzz::view(data, size);
  const std::string text = kst_fuzz::text(data, size);
  namespace conversion = runtime::number::conversion;
  for (const unsigned base : {0u, 8u, 10u, 16u}) {
    refused_or_done([&] { conversion::strong::cvt<long long>(input, base, typeid(long long)); });
    refused_or_done([&] { conversion::strong::cvt<unsigned long long>(input, base, typeid(unsigned)); });
  }
  bool overflow = false;
  refused_or_done([&] { conversion::weak::cvt<long long>(input, typeid(int), overflow); });
  refused_or_done([&] { runtime::number::weak<double>(input); });
  refused_or_done([&] { runtime::number::weak<long double>(input); });
  refused_or_done([&] { runtime::hex_string_to_num(input); });
  refused_or_done([&] { input.tod(); });

  refused_or_done([&] {
    const timestamp_t t{text};
    check(timestamp_t{static_cast<std::string>(t)} == t);
  });
  refused_or_done([&] {
    timestamp_t t;
    t.fromReadableString(text);
    timestamp_t again;
    again.fromReadableString(t.toReadableString(true));
    check(again == t);
  });
  refused_or_done([&] {
    const timestamp_t t{input};
    if (t.ticks() == 0) return;  // no time at all: its RFC 1123 text names no day
    std::string written;
    t.rfc1123_date(written);
    check(timestamp_t{runtime::lstr_t(written)} == t);
  });
  return 0;
}
