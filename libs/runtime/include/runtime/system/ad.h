// Byte values of directory-service objects: security identifiers (SIDs) and object
// identifiers (GUIDs) as text, and the readers of byte-array attributes.
//
// A SID in byte form: byte 0 the revision, byte 1 the number N of sub-authorities, bytes 2
// to 7 the identifier authority (48-bit big-endian), then N little-endian 32-bit
// sub-authorities. Well formed: revision 1 and exactly 8 + 4 * N bytes.
//
// No directory service exists here: the readers take an object that implements
// runtime::windows::ad::attribute_source_t, which hands out attribute values in the shape the
// directory service's objects give them (a typed value, possibly an array with bounds).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win32/hresult.h"

namespace runtime {
class lstr_t;
}

namespace runtime::windows::ad {

// "S-<revision>-<authority>-<sub-authority>...". The authority is written as "0x" and twelve
// upper-case hexadecimal digits when either of its two most significant bytes is not zero,
// else in decimal. The caller makes sure the bytes are a whole identifier. Never fails.
std::string decode_sid(const void* sid);
// The 16 bytes of a GUID structure as XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX, upper case.
std::string decode_uuid(const void* uuid);
// Whether the bytes form a well-formed identifier.
bool is_valid_sid(const runtime::lstr_t& bytes);

// Value types of an attribute value.
enum : std::uint16_t { VT_EMPTY = 0, VT_UI1 = 0x0011, VT_ARRAY = 0x2000 };

// One attribute value: its type and, for arrays, the number of dimensions, the size of one
// element, the bounds of the (first) dimension and the element bytes from the lower bound on.
struct attribute_value_t {
  std::uint16_t type = VT_EMPTY;
  unsigned dimensions = 0;
  unsigned element_size = 0;
  long lower_bound = 0;
  long upper_bound = -1;
  std::vector<unsigned char> elements;
};

// A directory object as the readers see it.
class attribute_source_t {
 public:
  virtual ~attribute_source_t() = default;
  // Reads the attribute into `value`; a negative result code when it cannot.
  virtual ::win32::hresult_t get(const wchar_t* attribute, attribute_value_t& value) = 0;
};

}  // namespace runtime::windows::ad

namespace runtime {

// The bytes of a byte-array attribute of `object` (an attribute_source_t); empty, with a
// WARNING line under the "Runtime" subsystem, when it cannot be read or is no byte array.
// `object_name` names the object in that line.
std::vector<unsigned char> ads_read_bin_array(void* object, const wchar_t* attribute, const std::wstring& object_name);
// The "objectSid" attribute as text: empty when it cannot be read, the upper-case
// hexadecimal digits of its bytes (with a WARNING line) when they are no well-formed SID.
std::string ads_read_sid(void* object, const std::wstring& object_name);

}  // namespace runtime
