#include "runtime/fault/seh_translator.h"


namespace runtime {

namespace {
// The number of guards installed on this thread.
thread_local unsigned t_installed = 0;
}  // namespace

struct seh_translator_t::holder_t {
  unsigned previous;
};

void (*seh_translator_t::dumper)(void*, void*) = nullptr;

seh_translator_t::seh_translator_t() : previous_(new holder_t{t_installed}) { t_installed = previous_->previous + 1; }

seh_translator_t::~seh_translator_t() { t_installed = previous_->previous; }

unsigned seh_translator_t::installed() noexcept { return t_installed; }

}  // namespace runtime
