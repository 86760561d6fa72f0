// The text of call-stack frames, apart from the capture and the symbol-file lookup.
#pragma once

#include <string>
#include <vector>

#include "runtime/exceptions/modules.h"
#include "runtime/symbols/collection.h"

namespace exceptions::impl {

struct frame_style_t {
  bool with_address = false;  // relative addresses in front of symbol names
  bool with_module = false;   // module details after each frame
};

// The lines of frame `index` (0 is the innermost) at the given indentation; `location` is
// what the symbol layout file knows of the frame, or null. Symbol names in `location` are
// made readable in place.
std::vector<std::string> frame_lines(const void* frame, const runtime::symbols::info_t& info,
                                     runtime::symbols::location_t* location, int index, int indentation,
                                     frame_style_t style);
// The texts that enumerate gives for one frame: one per symbol of the location, else the
// frame's plain text.
std::vector<std::string> frame_texts(const void* frame, const runtime::symbols::info_t& info,
                                     runtime::symbols::location_t* location, frame_style_t style);
// The frame from its resolution alone.
std::string frame_plain_text(const void* frame, const runtime::symbols::info_t& info, frame_style_t style);
// The readable form of a symbol name; names the compiler did not decorate stay as they are.
std::string readable_symbol(const std::string& name);

}  // namespace exceptions::impl
