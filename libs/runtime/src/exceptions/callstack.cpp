// Call-stack capture over the unwinder's backtrace, resolution against a module snapshot at
// the capture, and printing with the names of the symbol layout file.
#include "runtime/exceptions/callstack.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdarg>

#include "exceptions/frame_text.h"
#include "runtime/exceptions/exception.h"
#include "runtime/exceptions/modules.h"
#include "runtime/logging/log.h"
#include "runtime/symbols/collection.h"

namespace exceptions {

namespace impl {

class callstack_t final : public exceptions::callstack_t {
 public:
  void print(unsigned long id, unsigned code, int indentation) const override;
  int size() const override { return count; }
  void enumerate(const std::function<void(const std::string&)>& fn) const override;

  // Resolves every frame against one snapshot of the loaded modules.
  void resolve();

  // Makes room for frames; a stack that stays empty never allocates them.
  void reserve() {
    if (!entries) entries = std::make_unique<entries_t>();
  }
  void push(const void* frame) { entries->frames[count++] = frame; }

  struct entries_t {
    const void* frames[max_frames] = {};
    runtime::symbols::info_t infos[max_frames];
  };
  std::unique_ptr<entries_t> entries;
  int count = 0;
  bool return_addresses = false;

 private:
  // Where frame i is looked up. A captured frame is a return address, and a call to a
  // function that does not return can be the last instruction of its caller, so that its
  // return address is the first byte of the next function: captured frames are looked up one
  // byte back, inside the call. Addresses given by the caller are looked up as they are.
  const void* lookup_address(int i) const {
    const void* frame = entries->frames[i];
    return return_addresses ? static_cast<const char*>(frame) - 1 : frame;
  }

  runtime::symbols::plocation_t locate(int i) const {
    const auto& info = entries->infos[i];
    if (info.module == nullptr) return nullptr;
    return runtime::symbols::g_symbols.locate(lookup_address(i), info.module, info.base);
  }
};

namespace {
frame_style_t current_style() { return frame_style_t{print_stack_with_address, print_stack_with_module}; }
}  // namespace

void callstack_t::resolve() {
  if (count == 0) return;
  const runtime::win32::modules::loaded snapshot;
  if (!snapshot.ok()) return;
  for (int i = 0; i < count; ++i) entries->infos[i].fill(lookup_address(i), snapshot);
}

void callstack_t::print(unsigned long id, unsigned code, int indentation) const {
  if (!print_stack || code == 0) return;
  if (count == 0) {
    print_exception(id, code, "Last message cought with no hardware stack information");
    return;
  }
  const frame_style_t style = current_style();
  for (int i = 0; i < count; ++i) {
    const runtime::symbols::plocation_t location = locate(i);
    for (const std::string& line :
         frame_lines(entries->frames[i], entries->infos[i], location.get(), i, indentation, style))
      print_exception(id, code, line.c_str());
  }
}

void callstack_t::enumerate(const std::function<void(const std::string&)>& fn) const {
  const frame_style_t style = current_style();
  for (int i = 0; i < count; ++i) {
    const runtime::symbols::plocation_t location = locate(i);
    for (const std::string& text : frame_texts(entries->frames[i], entries->infos[i], location.get(), style))
      fn(text);
  }
}

}  // namespace impl

callstack_t::~callstack_t() = default;

// Not inlined: the first address that backtrace reports must lie in this function.
__attribute__((noinline)) callstack_t::uptr callstack_t::create(int skip) {
  auto stack = std::make_unique<impl::callstack_t>();
  if (!print_stack) return stack;
  // Room for frames that an instrumented build puts in front of this function's own.
  constexpr int k_spare = 8;
  void* captured[max_frames + k_spare];
  const int n = backtrace(captured, max_frames + k_spare);
  // The 64 frames counted from this function's own return address, which lies just before
  // the caller's.
  const void* caller = __builtin_return_address(0);
  long own = 0;
  for (int i = 1; i < n; ++i)
    if (captured[i] == caller) {
      own = i - 1;
      break;
    }
  const long end = std::min<long>(n, own + max_frames);
  const long begin = std::max<long>(own + static_cast<long>(skip) + 1, own);
  if (begin < end) stack->reserve();
  stack->return_addresses = true;
  for (long i = begin; i < end; ++i) stack->push(captured[i]);
  stack->resolve();
  return stack;
}

callstack_t::uptr callstack_t::create(const void* first, ...) {
  auto stack = std::make_unique<impl::callstack_t>();
  stack->reserve();
  stack->push(first);
  va_list args;
  va_start(args, first);
  while (stack->count < max_frames) {
    const void* next = va_arg(args, const void*);
    if (next == nullptr) break;
    stack->push(next);
  }
  va_end(args);
  stack->resolve();
  return stack;
}

void print_loaded_modules(unsigned long id, unsigned code) {
  const runtime::win32::modules::loaded snapshot;
  if (!snapshot.ok()) {
    runtime::logging::log(id, code, "Unable to print module list because of unexpected status code %08x from system call",
                          snapshot.status());
    return;
  }
  runtime::logging::log(id, code, "Total %lu modules loaded", static_cast<unsigned long>(snapshot.list().size()));
  for (const auto& m : snapshot.list())
    runtime::logging::log(id, code, "  %08lx:%06lx \"%s\"", static_cast<unsigned long>(m.base),
                          static_cast<unsigned long>(m.size), m.path.c_str());
}

}  // namespace exceptions
