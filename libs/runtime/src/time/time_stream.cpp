/*
 * Appends a local time by its string conversion, a time gap as elapsed-time text and a timestamp
 * as readable text with milliseconds.
 */
#include "runtime/time/time_stream.h"

#include "runtime/time/time_texts.h"

namespace runtime::str::stream::internal {

void less_less(std::string& out, const localtime_t& value) { out += static_cast<std::string>(value); }

void less_less(std::string& out, const timegap_t& value) { out += elapsed_time(value); }

void less_less(std::string& out, const timestamp_t& value) { out += value.toReadableString(true); }

}  // namespace runtime::str::stream::internal
