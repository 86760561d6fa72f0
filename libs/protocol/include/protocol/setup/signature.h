// The banner of the protocol library.
#pragma once

// The same constant, NUL-terminated text on every call.
const char* proto2_signature();
