// Arbitrary bytes as a configuration tree: the first byte chooses the format (JSON or one of
// the flat forms), the rest is the text; what reads is written back in every format. Only the
// errors the reader and the writer document are expected.
#include <boost/property_tree/json_parser/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/cfg/config.h"
#include "runtime/exceptions/kinds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace cfg = network::proto::cfg;
  const auto format = static_cast<cfg::format_t>(data[0] % 3);
  cfg::config_t tree;
  try {
    tree.read(runtime::lstr_t(reinterpret_cast<const char*>(data + 1), static_cast<std::uint32_t>(size - 1)), format);
  } catch (const exceptions_namespace::parse_exception::shell&) {
  } catch (const exceptions_namespace::quoted_format_exception::shell&) {
  } catch (const exceptions_namespace::BUG_exception::shell&) {
  } catch (const boost::property_tree::json_parser::json_parser_error&) {
  }
  std::string out;
  tree.write(out, cfg::kv);
  tree.write(out, cfg::kv_list);
  try {
    tree.write(out, cfg::json);
  } catch (const exceptions_namespace::BUG_exception::shell&) {
  } catch (const boost::property_tree::json_parser::json_parser_error&) {
  }
  return 0;
}
