/*
 * Exception bodies carry a message, an optional reason exception and a captured call stack. A
 * shell owns a shared body, captures the stack and formats the message when it is built. The log
 * functions check whether the subsystem logs errors and build the message. pretty_print then
 * splits that message at each " because of " into continued lines and prints a stack: the one
 * given, the chain of a wrapped body, or one captured on the spot. All lines go through the
 * replaceable print_exception hook, which writes to the log by default.
 */
#include "runtime/exceptions/exception.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <typeinfo>

#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/thread/runnable.h"

namespace exceptions {

const char* const EX_general_error = "general error";
// This hook carries every stack and backtrace line, so replacing it redirects all of that output.
void (*print_exception)(unsigned long, unsigned, const char*) = &default_print_exception;
bool print_stack = false;
bool print_stack_with_address = false;
bool print_stack_with_module = false;

namespace {

constexpr unsigned k_class_error = 2;
const char k_because[] = " because of ";
// The length without the terminator: 12 characters.
constexpr int k_because_len = sizeof(k_because) - 1;

// Virtual and resident memory of the process in KiB.
void memory_usage_kb(unsigned long long& vm, unsigned long long& rss) {
  runtime::vminfo_t info;
  runtime::runnable_t::vm_usage(&info);
  vm = info.virtual_size / 1024;
  rss = info.resident_size / 1024;
}

std::string address_text(const void* p) {
  return runtime::d_format("0x%0*llX", static_cast<int>(2 * sizeof(void*)),
                           static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
}

}  // namespace

namespace impl {

type_t::~type_t() = default;

const char* type_t::type(const std::exception* self) const {
  // The demangled dynamic type name is built on the first call and kept, so later calls reuse it.
  if (!name_) {
    auto name = std::make_unique<runtime::demangle_t>();
    name->assign(typeid(*self).name());
    name_ = std::move(name);
  }
  return name_->name;
}

exception::exception() noexcept = default;
exception::exception(const sh_exception& reason) noexcept : reason_(reason) {}
exception::~exception() = default;

// Own message first, then the reason's, so an exception without text reports the one it wraps.
const char* exception::what() const noexcept {
  if (!message_.empty()) return message_.c_str();
  if (reason_.ptr) return reason_.ptr->what();
  return "NO REASON";
}

void exception::backtrace(unsigned long id, unsigned code, int indentation) const {
  // Walks the reason chain, indenting each cause one more space and printing its own stack beneath
  // it.
  for (const exception* e = this; e != nullptr; e = e->reason_.ptr.get(), ++indentation) {
    const char* type_name = e->type(e);
    std::string line(static_cast<std::size_t>(indentation), ' ');
    line += type_name != nullptr ? type_name : "unknown_type";
    line += ": ";
    line += e->message_.empty() ? "(no reason)" : e->message_;
    print_exception(id, code, line.c_str());
    if (e->stack_) e->stack_->print(id, code, indentation);
  }
}

void exception::dump(const char* prefix, bool recursive, int number) const {
  // With recursive false the step sets e to null, so only this exception is printed and
  // unnumbered.
  for (const exception* e = this; e != nullptr; e = recursive ? e->reason_.ptr.get() : nullptr, ++number) {
    if (recursive) std::printf("%3d. ", number);
    const char* type_name = e->type(e);
    std::printf("%s%s@%s \"%s\" -> %s [%d]\n", prefix != nullptr ? prefix : "",
                type_name != nullptr ? type_name : "unknown_type", address_text(e).c_str(),
                e->message_.empty() ? "NO REASON" : e->message_.c_str(), address_text(e->reason_.ptr.get()).c_str(),
                e->stack_ ? static_cast<int>(e->stack_->size()) : -1);
    std::fflush(stdout);
  }
}

exception::shell::shell(impl::exception* body, const char* format, va_list& args) : body_{std::shared_ptr<impl::exception>(body)} {
  // The stack is captured while the shell is built, so it shows where the exception was raised.
  body->stack_ = callstack_t::create(1);
  runtime::d_format_va(body->message_, format, args);
}

// Only the body moves: the moved-from shell is left with none, and its what() then returns the
// placeholder text.
exception::shell::shell(shell&& other) noexcept : std::exception(), type_t(), body_(std::move(other.body_)) {}

exception::shell::~shell() = default;

const char* exception::shell::what() const noexcept {
  return body_.ptr ? body_.ptr->what() : "NOTHING: I am cloned shell.";
}

void exception::shell::dump(const char* prefix, bool recursive) const {
  const char* type_name = type(this);
  std::printf("%s%s@%s -> %s\n", prefix != nullptr ? prefix : "", type_name != nullptr ? type_name : "unknown_type",
              address_text(this).c_str(), address_text(body_.ptr.get()).c_str());
  std::fflush(stdout);
  if (!recursive) return;
  if (body_.ptr) {
    body_.ptr->dump(prefix, true, 2);
  } else {
    std::printf("  2. %sNo impl\n", prefix != nullptr ? prefix : "");
    std::fflush(stdout);
  }
}

std::string what(const std::exception& e) {
  // bad_alloc gets the memory-usage text instead of its bare what().
  if (const auto* ba = dynamic_cast<const std::bad_alloc*>(&e)) return bad_alloc_msg(*ba);
  const char* text = e.what();
  std::string out = text != nullptr ? text : "";
  if (out.find("bad_weak_ptr") != std::string::npos) out = "bad weak pointer (used in constructor?)";
  return out;
}

namespace {

void log_error(unsigned long id, unsigned subsystem, const std::string& message, bool has_value,
               const char* format, const std::exception* e) {
  // A code of 0 means the subsystem does not log errors, so nothing is built.
  const unsigned code = runtime::logging::is_logged(subsystem, k_class_error);
  if (code == 0) return;
  if (e != nullptr) {
    // A prepared message is printed as it is; otherwise `format` is filled with what() of e.
    if (has_value) {
      pretty_print(nullptr, 3, id, code, message.c_str(), nullptr, e);
    } else {
      const std::string text = what(*e);
      pretty_print(nullptr, 3, id, code, format, text.c_str(), e);
    }
    return;
  }
  // Without an exception there is no stored stack, so one is captured here, dropping two frames,
  // and the module list follows.
  const callstack_t::uptr stack = callstack_t::create(2);
  pretty_print(stack.get(), 0, id, code, message.c_str(), nullptr, nullptr);
  print_loaded_modules(id, code);
}

}  // namespace

void log(unsigned long id, unsigned subsystem, const char* format, const std::exception* e) {
  if (runtime::logging::is_logged(subsystem, k_class_error) == 0) return;
  // Without e, the format's argument is "general error"; with e, the message stays empty and
  // log_error formats with what() instead.
  const std::string message = e != nullptr ? std::string() : runtime::d_format(format, EX_general_error);
  log_error(id, subsystem, message, false, format, e);
}

void log(unsigned long id, unsigned subsystem, const char* format, unsigned value, const std::exception* e) {
  if (runtime::logging::is_logged(subsystem, k_class_error) == 0) return;
  const std::string text = e != nullptr ? what(*e) : std::string(EX_general_error);
  log_error(id, subsystem, runtime::d_format(format, value, text.c_str()), true, format, e);
}

void log(unsigned long id, unsigned subsystem, const char* format, const void* value, const std::exception* e) {
  if (runtime::logging::is_logged(subsystem, k_class_error) == 0) return;
  const std::string text = e != nullptr ? what(*e) : std::string(EX_general_error);
  // `value` is handed to the format as a C string.
  log_error(id, subsystem, runtime::d_format(format, static_cast<const char*>(value), text.c_str()), true, format, e);
}

}  // namespace impl

void default_print_exception(unsigned long id, unsigned code, const char* text) {
  runtime::logging::log(id, code, "%s", text);
}

void exception_push_because_and_reason(std::string& message, const char* reason) {
  message += k_because;
  message += reason;
}

std::string bad_alloc_msg(const std::bad_alloc& e) {
  unsigned long long vm = 0, rss = 0;
  memory_usage_kb(vm, rss);
  // A plain bad_alloc gives, for example, "no enough memory (1024KB VM and 512KB RSS used)"; any
  // other what() text goes before the figures.
  std::string out = "no enough memory (";
  const char* text = e.what();
  if (text != nullptr && std::strcmp(text, "std::bad_alloc") != 0) {
    out += text;
    out += ", ";
  }
  out += std::to_string(vm) + "KB VM and " + std::to_string(rss) + "KB RSS used)";
  return out;
}

void pretty_print(const callstack_t* stack, int drop, unsigned long id, unsigned code, const char* format,
                  const char* argument, const std::exception* e) {
  std::string message;
  // Priority: format with argument, then either one alone, then e's what(), then a fixed text.
  if (format != nullptr && argument != nullptr) {
    message = runtime::d_format(format, argument);
  } else if (format != nullptr || argument != nullptr) {
    message = format != nullptr ? format : argument;
  } else if (e != nullptr && e->what() != nullptr) {
    message = std::string("General error \"") + e->what() + "\" detected";
  } else {
    message = "BUG! pretty_print_exception() without any message";
  }

  for (std::size_t start = 0, piece = 0; start < message.size(); ++piece) {
    std::size_t end = message.find(k_because, start);
    const bool more = end != std::string::npos;
    if (!more) end = message.size();
    runtime::logging::log(id, code, "%-.*s%.*s%.*s", piece == 0 ? 0 : 2, "\\ ", static_cast<int>(end - start),
                          message.data() + start, more ? k_because_len : 0, k_because);
    start = more ? end + k_because_len : message.size();
  }

  // A given stack is printed; the module list follows only for SEH_exception shells.
  if (stack != nullptr) {
    stack->print(id, code, 0);
    if (dynamic_cast<const exceptions_namespace::SEH_exception::shell*>(e) != nullptr) print_loaded_modules(id, code);
    return;
  }
  // A shell with a body prints the body's reason chain with each stored stack, instead of
  // capturing a new one.
  if (const auto* shell = dynamic_cast<const impl::exception::shell*>(e); shell != nullptr && shell->get_sh().ptr) {
    shell->get_sh().ptr->backtrace(id, code, 0);
    return;
  }
  // Otherwise a stack is captured here, dropping `drop` frames.
  const callstack_t::uptr here = callstack_t::create(drop);
  here->print(id, code, 0);
}

}  // namespace exceptions
