// Load-time registration of the string-sink BIO method of the base64 code.
#pragma once

namespace runtime::base64_detail {

// Makes the process-wide "strbuf BIO" method once; raises BUG_exception "assertion failed: %s"
// naming the step that failed.
void register_strbuf_method();

}  // namespace runtime::base64_detail
