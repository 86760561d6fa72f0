#include "cache/digest_table.h"

namespace server::repository::file_digests::internals {

held_t* record_table_t::find(const key_t& key) noexcept {
  if (slots_.empty()) return nullptr;
  for (std::size_t at = first(key);; at = next(at)) {
    record_t& slot = slots_[at];
    if (slot.key.device == k_free_device) return nullptr;
    if (slot.key == key) return &slot.held;
  }
}

void record_table_t::put(const record_t& record) {
  if (record.key.device == k_free_device) return;
  if ((size_ + 1) * 8 > slots_.size() * 7) grow();
  for (std::size_t at = first(record.key);; at = next(at)) {
    record_t& slot = slots_[at];
    if (slot.key.device == k_free_device) {
      slot = record;
      ++size_;
      return;
    }
    if (slot.key == record.key) {
      slot.held = record.held;
      return;
    }
  }
}

void record_table_t::erase(const key_t& key) noexcept {
  if (slots_.empty() || key.device == k_free_device) return;
  std::size_t at = first(key);
  for (;; at = next(at)) {
    if (slots_[at].key.device == k_free_device) return;
    if (slots_[at].key == key) break;
  }
  // The records after it in its run move back where their probe allows, so that no search
  // stops early at the freed slot: a record may fill the hole when the hole lies on its way
  // from its first slot to where it is (cyclically).
  for (std::size_t from = next(at);; from = next(from)) {
    const record_t& moving = slots_[from];
    if (moving.key.device == k_free_device) break;
    const std::size_t home = first(moving.key);
    if (((from - home) & mask()) >= ((from - at) & mask())) {
      slots_[at] = moving;
      at = from;
    }
  }
  slots_[at].key.device = k_free_device;
  --size_;
}

void record_table_t::clear() noexcept {
  std::vector<record_t>().swap(slots_);
  size_ = 0;
}

void record_table_t::grow() {
  std::vector<record_t> old(slots_.empty() ? 64 : slots_.size() * 2, record_t{{k_free_device, 0}, {}});
  old.swap(slots_);
  size_ = 0;
  for (const record_t& record : old) {
    if (record.key.device != k_free_device) put(record);
  }
}

}  // namespace server::repository::file_digests::internals
