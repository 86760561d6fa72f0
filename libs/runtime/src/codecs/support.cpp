#include "codecs/support.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>

namespace runtime::codecs {

std::string pointer_text(const void* p) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

std::string grouped_size(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += '\'';
    out += digits[i];
  }
  if (out.size() < 11) out.insert(0, 11 - out.size(), ' ');
  return out;
}

namespace {
void log_block(const memory_account* account, subsystem where, const char* what, const void* block,
               size_t size) {
  if (const unsigned code = log_code(where, CLS_DEBUG))
    logging::log(0, code, "%s %s %s %sB", pointer_text(account).c_str(), what, pointer_text(block).c_str(),
                 grouped_size(size).c_str());
}
}  // namespace

void* traced_alloc(memory_account* account, bool traced, size_t size, subsystem where) {
  void* block = std::malloc(size);
  if (traced && block != nullptr) {
    const size_t real = malloc_usable_size(block);
    log_block(account, where, "allc", block, real);
    account->current += static_cast<uint32_t>(real);
    if (account->current > account->maximum) account->maximum = account->current;
  }
  return block;
}

void traced_free(memory_account* account, bool traced, void* block, subsystem where) {
  if (block == nullptr) return;
  if (traced) {
    const size_t real = malloc_usable_size(block);
    log_block(account, where, "free", block, real);
    account->current -= static_cast<uint32_t>(real);
  }
  std::free(block);
}

void traced_report(const memory_account* account, bool traced, subsystem where) {
  if (!traced) return;
  if (const unsigned code = log_code(where, CLS_ERROR))
    logging::log(0, code, "%s maxmem %sB (%sB now)", pointer_text(account).c_str(),
                 grouped_size(account->maximum).c_str(), grouped_size(account->current).c_str());
}

}  // namespace runtime::codecs
