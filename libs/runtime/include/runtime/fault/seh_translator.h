// The hardware-exception translator guard.
//
// On Windows a structured exception (an access violation, a division by zero) is turned into
// a thrown exceptions_namespace::SEH_exception on every thread that holds a translator. Linux
// delivers such faults as synchronous signals, which cannot be thrown through C++ frames
// safely; here the guard only keeps the per-thread installation order that the thread layer
// relies on, and a fault ends the process the way the system ends it (a core file where the
// system keeps them).
#pragma once

#include <memory>

namespace runtime {

class seh_translator_t {
 public:
  // Called with the exception pointers and the exception record before a fault is
  // translated; null unless a program sets it before its threads run. Nothing calls it where
  // faults are not translated.
  static void (*dumper)(void* exception_pointers, void* exception_record);

  // Installs the translator for the calling thread, keeping the one installed before.
  seh_translator_t();
  // Reinstalls the previous one.
  ~seh_translator_t();
  seh_translator_t(const seh_translator_t&) = delete;
  seh_translator_t& operator=(const seh_translator_t&) = delete;

  // How many guards are installed on the calling thread.
  static unsigned installed() noexcept;

 private:
  struct holder_t;
  std::unique_ptr<holder_t> previous_;
};

}  // namespace runtime
