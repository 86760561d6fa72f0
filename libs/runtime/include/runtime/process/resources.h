// Resources of a module, found by integer identifiers with a language fall-back.
//
// Modules here carry no Windows resource directory: every lookup ends the way a module
// without one does, with a null result and ERROR_RESOURCE_DATA_NOT_FOUND as the last error.
// (String tables live in runtime/system/string_resource.h.)
#pragma once

#include "win32/types.h"

namespace runtime {

template <class C>
::win32::HRSRC find_resource(::win32::HMODULE module, const C* name, const C* type);

template <>
::win32::HRSRC find_resource<char>(::win32::HMODULE module, const char* name, const char* type);

}  // namespace runtime
