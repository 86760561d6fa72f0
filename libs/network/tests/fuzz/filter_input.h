// Fuzz input for the incoming filters: the first byte seeds the splits, the rest is the received
// stream, handed over in transform calls of one to three requests of random sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "network/filters/zlib_filter.h"

namespace kst_fuzzing {

// The stream cut into calls, each a list of request texts.
inline std::vector<std::vector<std::string>> split_stream(const std::string& stream, std::uint8_t seed) {
  std::minstd_rand random(seed + 1u);
  std::vector<std::vector<std::string>> calls;
  std::size_t at = 0;
  while (at < stream.size()) {
    calls.emplace_back();
    for (int requests = static_cast<int>(random() % 3); requests >= 0 && at < stream.size(); --requests) {
      const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + random() % 700);
      calls.back().push_back(stream.substr(at, n));
      at += n;
    }
  }
  return calls;
}

inline network::request_queue requests_of(const std::vector<std::string>& call) {
  network::request_queue q;
  for (const std::string& text : call)
    q.push_back(network::request_queue::request::create_cloned(text.data(), static_cast<unsigned>(text.size()), {}));
  return q;
}

// Large enough for every seed, small enough to keep runs fast.
constexpr std::size_t k_output_limit = std::size_t{1} << 22;

// The calls through `first` (when given), then a new inflate filter: the decoded bytes, and
// whether a filter refused the stream.
inline std::string inflate(network::incoming_filter* first, const std::vector<std::vector<std::string>>& calls,
                           bool& refused) {
  network::zlib_inflate_filter inflate(k_output_limit);
  std::string out;
  refused = false;
  try {
    for (const auto& call : calls) {
      network::request_queue q = requests_of(call);
      if (first != nullptr) q = first->transform(q);
      std::string piece;
      inflate.transform(q).copy(piece);
      out += piece;
    }
  } catch (const network::incoming_filter_error&) {
    refused = true;
  }
  return out;
}

}  // namespace kst_fuzzing
