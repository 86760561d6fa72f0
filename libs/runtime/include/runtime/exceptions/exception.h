// The error framework: a shared exception body (message, reason, call stack) wrapped in a
// small object of the error's own kind, which is what travels through throw and catch.
//
// Declare a kind with KST_EXCEPTION_KIND(kind, parent) inside a namespace named
// exceptions_namespace; raise it with
//   exceptions_namespace::io_error_exception::raise("unable to open \"%s\"", name);
//   exceptions_namespace::io_error_exception::raise_because(caught, "... because of %s", caught.what());
// and catch `kind::shell` (or any ancestor's shell, or std::exception).
//
// The shell constructors of the kinds are always inlined, so that the call stack captured by
// the framework's own constructor starts in raise() however deep the kind and however the
// code was optimised.
#pragma once

#include <cstdarg>
#include <exception>
#include <memory>
#include <string>

#include "runtime/exceptions/callstack.h"
#include "runtime/exceptions/demangle.h"
#include "runtime/text/format.h"

namespace exceptions {
namespace impl {

class exception;

// Shared ownership of an exception body: between the shells of one error, and from an error
// to the error it names as its reason.
struct sh_exception {
  std::shared_ptr<exception> ptr;
};

// Caches the readable name of the most-derived type of the object it is a base of.
class type_t {
 public:
  type_t() noexcept = default;
  type_t(const type_t&) noexcept {}
  type_t(type_t&&) noexcept {}
  type_t& operator=(const type_t&) noexcept { return *this; }
  ~type_t();
  // Readable name of `self`'s dynamic type; null when there is none.
  const char* type(const std::exception* self) const;

 private:
  mutable std::unique_ptr<runtime::demangle_t> name_;
};

class exception : public std::exception, public type_t {
 public:
  exception() noexcept;
  explicit exception(const sh_exception& reason) noexcept;
  ~exception() override;

  // The message; else the reason's what(); else "NO REASON".
  const char* what() const noexcept override;
  // Logs this error and its reasons, one element a line, each with its call stack.
  void backtrace(unsigned long id, unsigned code, int indentation) const;
  // Debugging print to standard output.
  void dump(const char* prefix, bool recursive, int number) const;

  const std::string& message() const noexcept { return message_; }
  const sh_exception& reason() const noexcept { return reason_; }
  const callstack_t* stack() const noexcept { return stack_.get(); }

  class shell : public std::exception, public type_t {
   public:
    // Takes ownership of the new body, captures the call stack into it and formats the
    // message into it.
    shell(::exceptions::impl::exception* body, const char* format, va_list& args);
    shell(const shell& other) noexcept = default;
    shell(shell&& other) noexcept;
    ~shell() override;

    const char* what() const noexcept override;
    const sh_exception& get_sh() const noexcept { return body_; }
    void dump(const char* prefix, bool recursive) const;

   private:
    sh_exception body_;
  };

 private:
  callstack_t::uptr stack_;
  sh_exception reason_;
  std::string message_;
};

// The text of any exception.
std::string what(const std::exception& e);

// Logs a caught error at class ERROR of `subsystem`: the format takes the error's text as its
// (last) %s; a null error logs "general error", the stack here and the module list.
void log(unsigned long id, unsigned subsystem, const char* format, const std::exception* e);
void log(unsigned long id, unsigned subsystem, const char* format, unsigned value, const std::exception* e);
void log(unsigned long id, unsigned subsystem, const char* format, const void* value, const std::exception* e);

}  // namespace impl

extern const char* const EX_general_error;
extern void (*print_exception)(unsigned long id, unsigned code, const char* text);
extern bool print_stack;
extern bool print_stack_with_address;
extern bool print_stack_with_module;

void default_print_exception(unsigned long id, unsigned code, const char* text);
void exception_push_because_and_reason(std::string& message, const char* reason);
std::string bad_alloc_msg(const std::bad_alloc& e);
void pretty_print(const callstack_t* stack, int drop, unsigned long id, unsigned code, const char* format,
                  const char* argument, const std::exception* e);

}  // namespace exceptions

#define KST_EXCEPTION_KIND(kind, parent)                                                              \
  class kind : public parent {                                                                        \
   public:                                                                                            \
    kind() noexcept = default;                                                                        \
    explicit kind(const ::exceptions::impl::sh_exception& reason) noexcept : parent(reason) {}        \
    class shell : public parent::shell {                                                              \
     public:                                                                                          \
      [[gnu::always_inline]] shell(kind* body, const char* format, va_list& args)                      \
          : parent::shell(body, format, args) {}                                                      \
      shell(const shell&) noexcept = default;                                                         \
      shell(shell&&) noexcept = default;                                                              \
      ~shell() override = default;                                                                    \
    };                                                                                                \
    [[noreturn, gnu::format(printf, 1, 2)]] static void raise(const char* format, ...) {              \
      va_list args;                                                                                   \
      va_start(args, format);                                                                         \
      shell s(new kind(), format, args);                                                              \
      va_end(args);                                                                                   \
      throw s;                                                                                        \
    }                                                                                                 \
    [[noreturn, gnu::format(printf, 2, 3)]] static void raise_because(                                \
        const ::exceptions::impl::exception::shell& why, const char* format, ...) {                   \
      va_list args;                                                                                   \
      va_start(args, format);                                                                         \
      shell s(new kind(why.get_sh()), format, args);                                                  \
      va_end(args);                                                                                   \
      throw s;                                                                                        \
    }                                                                                                 \
  }
