#pragma once

#include <initializer_list>
#include <vector>

#include "win32/security.h"

namespace win32 {

// The bytes of a SID of the given authority and sub-authorities.
std::vector<BYTE> make_sid(const SID_IDENTIFIER_AUTHORITY& authority, std::initializer_list<DWORD> subs);

}  // namespace win32
