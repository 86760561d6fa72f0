// The alert aggregator of the central server family, as far as this library carries it:
// whether an aggregator is aggregating. Nothing in this program aggregates alerts.
#pragma once

namespace server::messenger::aggregation {

class aggregator_t {
 public:
  explicit aggregator_t(bool aggregating = false) noexcept : aggregating_(aggregating) {}

  // The aggregating flag.
  bool is_aggrigating() const noexcept;

 private:
  bool aggregating_;
};

}  // namespace server::messenger::aggregation
