/*
 * Reports whether the aggregator is aggregating, as its flag holds.
 */
#include "server/messenger/aggregation/aggregator.h"

namespace server::messenger::aggregation {

bool aggregator_t::is_aggrigating() const noexcept { return aggregating_; }

}  // namespace server::messenger::aggregation
