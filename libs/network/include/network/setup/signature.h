// The banner of the network core library.
#pragma once

// The same constant, NUL-terminated text on every call.
const char* network_signature();
