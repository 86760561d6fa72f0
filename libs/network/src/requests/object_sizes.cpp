/*
 * Reports the memory footprint of each request kind through the callback, as one call per kind
 * with a label and a size in bytes, in a fixed order. Every size is a sizeof except the input
 * buffer, whose size comes from transport_layer::object_size(). Nothing is stored or returned.
 */
#include <functional>

#include "network/requests/request_queue.h"
#include "network/transport/transport_layer.h"
#include "requests/request_kinds.h"

namespace network {

namespace object_sizes {

void request(const std::function<void(const char*, unsigned)>& report) {
  using namespace network::impl;
  namespace out = transport::stat::output;
  using sh_buffer = request_from_sptr<out::sptr, runtime::shared_char_array>;
  report("KSCP: queue", sizeof(request_queue));
  report("KSCP: output cloned", sizeof(request_from_cloned_data));
  report("KSCP: output const", sizeof(request_from_const_data<out::const_data>));
  report("KSCP: output mutable", sizeof(request_from_mutable_data));
  report("KSCP: output sh_string", sizeof(request_from_shared_string<runtime::sh_string_t>));
  report("KSCP: output partial string", sizeof(request_from_part_shared_string<runtime::sh_string_t>));
  report("KSCP: output sh_buffer", sizeof(sh_buffer));
  report("KSCP: output string", sizeof(request_from_string<out::from_string>));
  report("KSCP: output reserved", sizeof(request_with_reserved_size));
  report("KSCP: input buffer", transport_layer::object_size());
  report("KSCP: input shared", sizeof(sh_buffer));
}

}  // namespace object_sizes

}  // namespace network
