// Call stacks captured where errors are raised and printed when they are logged.
//
// A stack holds at most 64 return addresses, innermost first, each resolved at capture time
// to its module and to the nearest exported function at or below it. Printing adds function
// names and source lines from the symbol layout file (runtime/symbols/collection.h).
// Capture and printing are governed by exceptions::print_stack and its two companions.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace exceptions {

class callstack_t {
 public:
  using uptr = std::unique_ptr<callstack_t>;
  enum : int { max_frames = 64 };

  virtual ~callstack_t();
  // Writes the frames through exceptions::print_exception; nothing when exceptions::print_stack
  // is off or `code` is 0.
  virtual void print(unsigned long id, unsigned code, int indentation) const = 0;
  // Number of frames.
  virtual int size() const = 0;
  // Calls `fn` with the text of each frame, or of each symbol of a frame.
  virtual void enumerate(const std::function<void(const std::string&)>& fn) const = 0;

  // The calling thread's stack without the `skip` innermost return addresses beyond the one
  // inside this function; empty unless exceptions::print_stack is set.
  static uptr create(int skip);
  // A stack of the given addresses: `first`, then the following arguments (const void*) up
  // to the first null one, at most 64 in all; resolved whatever exceptions::print_stack says.
  static uptr create(const void* first, ...);

 protected:
  callstack_t() = default;
};

// Logs the list of the process's modules.
void print_loaded_modules(unsigned long id, unsigned code);

}  // namespace exceptions
