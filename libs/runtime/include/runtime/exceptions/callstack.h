// Call stacks captured where errors are raised.
#pragma once

#include <cstddef>
#include <memory>

namespace exceptions {

class callstack_t {
 public:
  using uptr = std::unique_ptr<callstack_t>;

  virtual ~callstack_t();

  // Captures the calling thread's stack, dropping `skip` innermost return addresses beyond
  // the capture routine's own; empty unless exceptions::print_stack is set.
  static uptr create(int skip);

  std::size_t size() const noexcept { return frame_count_; }
  // Writes the frames through exceptions::print_exception, indented by `indentation` blanks.
  void print(unsigned long id, unsigned code, int indentation) const;

 protected:
  callstack_t() = default;
  std::size_t frame_count_ = 0;
};

// Logs the list of the process's modules.
void print_loaded_modules(unsigned long id, unsigned code);

}  // namespace exceptions
