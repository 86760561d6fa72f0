// Handle types of the Win32 model. A module handle names a loaded module; null stands for
// the program's own module wherever a function takes one.
#pragma once

using HINSTANCE = void*;
using HMODULE = HINSTANCE;
