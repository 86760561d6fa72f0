/*
 * Turns raw Active Directory attribute data into text. ads_read_bin_array fetches one attribute
 * from a directory object and accepts it only as a one-dimensional array of single bytes. It
 * returns the contents, or an empty vector after logging a warning. ads_read_sid uses it for
 * objectSid and renders a well-formed binary SID in the S-prefixed dash-separated text form,
 * falling back to a hex dump. decode_uuid renders a 16-byte GUID in the usual grouped hex form.
 */
#include "runtime/system/ad.h"

#include "runtime/logging/log.h"
#include "runtime/text/dumps.h"
#include "runtime/text/format.h"
#include "runtime/text/lstr.h"
#include "unicode/unicode.h"

namespace runtime::windows::ad {
namespace {

bool well_formed_sid(const unsigned char* p, std::size_t length) {
  // A SID has an 8-byte header, whose second byte counts the 4-byte subauthorities, and revision
  // 1; with 5 subauthorities the length must be exactly 28.
  return length > 7 && p[0] == 1 && length == static_cast<std::size_t>(p[1]) * 4 + 8;
}

}  // namespace

// Reads 8 + 4 * p[1] bytes without knowing the length, so callers check the buffer with
// well_formed_sid first.
std::string decode_sid(const void* sid) {
  const auto* p = static_cast<const unsigned char*>(sid);
  std::string out = "S-" + std::to_string(p[0]);
  // A 6-byte authority with either of its two high bytes set is written in hex; otherwise its low
  // four bytes are read big-endian as a decimal number.
  if (p[2] != 0 || p[3] != 0) {
    out += "-0x" + hex_dump_just_mem(p + 2, 6, true);
  } else {
    const std::uint32_t authority = (static_cast<std::uint32_t>(p[4]) << 24) | (static_cast<std::uint32_t>(p[5]) << 16) |
                                    (static_cast<std::uint32_t>(p[6]) << 8) | p[7];
    out += "-" + std::to_string(authority);
  }
  for (unsigned i = 0; i < p[1]; ++i) {
    const unsigned char* s = p + 8 + 4 * i;
    // Subauthorities are little-endian, so the bytes 15 00 00 00 give 21.
    const std::uint32_t sub = s[0] | (static_cast<std::uint32_t>(s[1]) << 8) | (static_cast<std::uint32_t>(s[2]) << 16) |
                              (static_cast<std::uint32_t>(s[3]) << 24);
    out += "-" + std::to_string(sub);
  }
  return out;
}

bool is_valid_sid(const runtime::lstr_t& bytes) {
  return well_formed_sid(reinterpret_cast<const unsigned char*>(bytes.data), bytes.length);
}

std::string decode_uuid(const void* uuid) {
  const auto* p = static_cast<const unsigned char*>(uuid);
  // The first three groups are stored little-endian and printed byte-reversed, while the last
  // eight bytes keep their stored order; a GUID starting 00 01 02 03 prints 03020100 first.
  return runtime::d_format("%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", p[3], p[2], p[1],
                           p[0], p[5], p[4], p[7], p[6], p[8], p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
}

}  // namespace runtime::windows::ad

namespace runtime {
namespace {


void warn(const wchar_t* attribute, const std::wstring& object_name, const std::string& reason) {
  // Wide names are converted to the local encoding for the log; nothing is converted when core
  // warnings are off.
  if (const unsigned code = logging::is_logged(logging::SS_CORE, logging::msgclass::WARNING); code != 0) {
    logging::log(0, code, "Unable to read '%s' attribute for object '%s' because of %s",
                 unicode::unicode_2_local(attribute).c_str(), unicode::unicode_2_local(object_name).c_str(),
                 reason.c_str());
  }
}

}  // namespace

std::vector<unsigned char> ads_read_bin_array(void* object, const wchar_t* attribute, const std::wstring& object_name) {
  namespace ad = runtime::windows::ad;
  ad::attribute_value_t value;
  const win32::hresult_t hr = static_cast<ad::attribute_source_t*>(object)->get(attribute, value);
  if (win32::failed(hr)) {
    warn(attribute, object_name, win32::hresult_message(hr));
    return {};
  }
  // Only an array of unsigned bytes is accepted; any other variant type is rejected with its code
  // in the warning.
  if (value.type != (ad::VT_ARRAY | ad::VT_UI1)) {
    warn(attribute, object_name, d_format("invalid data type 0x%04x", value.type));
    return {};
  }
  if (value.dimensions != 1) {
    warn(attribute, object_name, d_format("%u is invalid number of dimensions in the array", value.dimensions));
    return {};
  }
  if (value.element_size != 1) {
    warn(attribute, object_name, d_format("%u is invalid size of elements in the array", value.element_size));
    return {};
  }
  std::vector<unsigned char> out;
  // Bounds are inclusive, so lower 0 and upper 27 give 28 bytes; copying stops early if the bounds
  // describe more elements than were returned.
  for (long i = value.lower_bound; i <= value.upper_bound; ++i) {
    const auto at = static_cast<std::size_t>(i - value.lower_bound);
    if (at >= value.elements.size()) break;
    out.push_back(value.elements[at]);
  }
  return out;
}

std::string ads_read_sid(void* object, const std::wstring& object_name) {
  const std::vector<unsigned char> bytes = ads_read_bin_array(object, L"objectSid", object_name);
  // Empty covers both a failed read and an empty attribute, and both yield an empty string.
  if (bytes.empty()) return {};
  if (windows::ad::well_formed_sid(bytes.data(), bytes.size())) return windows::ad::decode_sid(bytes.data());
  if (const unsigned code = logging::is_logged(logging::SS_CORE, logging::msgclass::WARNING); code != 0) {
    logging::log(0, code, "Unable to read 'objectSid' attribute for object '%s' because of invalid data format",
                 unicode::unicode_2_local(object_name).c_str());
  }
  // A malformed value is still returned as a hex dump of its bytes, so callers get text rather
  // than nothing.
  return hex_dump_just_mem(bytes.data(), bytes.size(), true);
}

}  // namespace runtime
