// Conversion workers shared by the view's members and the public conversion functions.
#pragma once

#include <typeinfo>

#include "runtime/text/lstr.h"

namespace runtime::number::detail {

// Lenient conversion to float, double or long double; `target` names the type in messages.
template <class T>
T weak_floating(const lstr_t& text, const std::type_info& target);

}  // namespace runtime::number::detail
