/*
 * Implements the codec support helpers: the error text, pointer and byte-count texts, and a C heap
 * allocator. When `traced` is set, the allocator measures each block with malloc_usable_size, logs
 * it at DEBUG and keeps running and peak byte totals in a memory_account, and traced_report logs
 * those totals. The totals stay right only if every block is freed with the same `traced` value it
 * was allocated with, since only traced calls touch the account.
 */
#include "codecs/support.h"

#include <malloc.h>

#include <cstdlib>

#include "runtime/text/number.h"

namespace runtime::codecs {

std::string last_error() {
  error_saver_t saver;
  // The text is read from the saved error words, so the thread's errno and last error stay as they
  // were.
  return get_last_error(saver);
}

std::string pointer_text(const void* p) {
  std::string out;
  add_number_to_string(p, out, false, false);
  return out;
}

std::string grouped_size(uint64_t n) {
  // Per its declaration, 1234567 comes out as "1'234'567" with two leading blanks, 11 characters
  // in all.
  return numbers::produce_grouping(lstr_t(std::to_string(n)), 11, 3, '\'', ' ');
}

namespace {
void log_block(const memory_account* account, logging::subsystem_t where, const char* what, const void* block,
               size_t size) {
  // The pointer and size texts are built only when DEBUG is logged for `where`.
  if (const unsigned code = logging::is_logged(where, logging::msgclass::DEBUG))
    logging::log(0, code, "%s %s %s %sB", pointer_text(account).c_str(), what, pointer_text(block).c_str(),
                 grouped_size(size).c_str());
}
}  // namespace

void* traced_alloc(memory_account* account, bool traced, size_t size, logging::subsystem_t where) {
  void* block = std::malloc(size);
  if (traced && block != nullptr) {
    // The usable size can exceed `size`; traced_free measures the same block the same way, so the
    // amounts added and taken off match.
    const size_t real = malloc_usable_size(block);
    log_block(account, where, "allc", block, real);
    account->current += static_cast<uint32_t>(real);
    // `maximum` is a high-water mark: traced_free never lowers it.
    if (account->current > account->maximum) account->maximum = account->current;
  }
  return block;
}

void traced_free(memory_account* account, bool traced, void* block, logging::subsystem_t where) {
  // A null block is neither logged nor counted.
  if (block == nullptr) return;
  if (traced) {
    const size_t real = malloc_usable_size(block);
    log_block(account, where, "free", block, real);
    account->current -= static_cast<uint32_t>(real);
  }
  std::free(block);
}

void traced_report(const memory_account* account, bool traced, logging::subsystem_t where) {
  if (!traced) return;
  if (const unsigned code = logging::is_logged(where, logging::msgclass::ERROR))
    logging::log(0, code, "%s maxmem %sB (%sB now)", pointer_text(account).c_str(),
                 grouped_size(account->maximum).c_str(), grouped_size(account->current).c_str());
}

}  // namespace runtime::codecs
