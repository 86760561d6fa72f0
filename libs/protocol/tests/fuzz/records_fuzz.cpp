// Arbitrary bytes as the records and parameters of protocol commands: an administrator's
// message, the APPCONTROL parameters, and a parameter text split and dequoted.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/records/admin_message.h"
#include "protocol/records/appctl.h"
#include "protocol/records/params.h"
#include "runtime/exceptions/exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    admin_message_settings_t record(text);
    std::string out;
    record.store(out, '9');
  } catch (const exceptions::impl::exception::shell&) {
  }
  try {
    network::proto::appctl::db_generate_params_t params;
    params.deserialize(runtime::lstr_t(text));
    params.serialize();
  } catch (const exceptions::impl::exception::shell&) {
  }
  try {
    network::proto::split_and_dequote_params(boost::iterator_range<const char*>(text.data(), text.data() + size), true);
  } catch (const exceptions::impl::exception::shell&) {
  }
  return 0;
}
