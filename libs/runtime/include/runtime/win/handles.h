// Holders of the service manager's handles, security identifiers and kernel handles.
#pragma once

#include "runtime/utils/moveable_res.h"
#include "win32/scm.h"
#include "win32/security.h"

namespace runtime::utils {

using sc_handle_res_t =
    moveable_res_t<::win32::SC_HANDLE, ::win32::BOOL, 0, ::win32::BOOL (*)(::win32::SC_HANDLE), &::win32::CloseServiceHandle>;
using sid_res_t = moveable_res_t<::win32::PSID, void*, 0, void* (*)(::win32::PSID), &::win32::FreeSid>;
using handle_res_t =
    moveable_res_t<::win32::HANDLE, ::win32::BOOL, -1, ::win32::BOOL (*)(::win32::HANDLE), &::win32::CloseHandle>;

}  // namespace runtime::utils
