// The module handle of the Win32 model: it names a loaded module; null stands for the
// program's own module wherever a function takes one.
#pragma once

namespace win32 {

using HINSTANCE = void*;

}  // namespace win32
