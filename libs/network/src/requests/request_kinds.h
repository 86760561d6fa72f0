// The kinds of requests behind the factories of request_queue::request, each with its
// statistics group and its construction and destruction traces (KSTCSD_NETWORK_REQUEST_DEBUG,
// "Request/Debug"). The kind with storage inside the request is public (request_queue.h).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>

#include "network/requests/request_queue.h"
#include "core/stat_count.h"
#include "network/requests/request_stat.h"
#include "runtime/exceptions/demangle.h"
#include "runtime/exceptions/kinds.h"
#include "runtime/logging/log.h"
#include "runtime/utils/sh_string.h"
#include "runtime/utils/shared_char_array.h"

namespace network::impl {

// The log code of request traces; 0 when they are off.
unsigned request_trace_code() noexcept;

// The readable run-time class name of a request, as the traces show it.
class type_name_t {
 public:
  // typeid on a reference to a polymorphic class gives the dynamic type, so the traces name the
  // most derived kind and not request.
  explicit type_name_t(const request_queue::request& r) : name_(typeid(r)) {}
  // Falls back to "?" when demangling gave no name, so the %s of a trace never receives a null
  // pointer.
  operator const char*() const noexcept { return name_.name != nullptr ? name_.name : "?"; }  // NOLINT

 private:
  runtime::demangle_t name_;
};

// The trace formats use %lu, so every size is converted to unsigned long before it reaches the
// variadic log call.
inline unsigned long ul(std::size_t n) noexcept { return static_cast<unsigned long>(n); }

// The caller's constant bytes; no mutable view.
template <class Group>
class request_from_const_data final : public queue::request {
 public:
  // Group is a template argument, so the factory picks the statistics group. Only sizeof(*this) is
  // counted, because the request stores just a pointer and a length. The caller's bytes must
  // outlive the request. The trace shows '+' or '-' for whether a callback is set.
  template <class Callback>
  request_from_const_data(void* allocation, const void* data, unsigned size, const char* tag, Callback&& callback)
      : queue::request(allocation, std::forward<Callback>(callback)), size_(size), data_(data) {
    count_ctor<Group>(counted(), sizeof(*this));
    if (const unsigned code = request_trace_code())
      runtime::logging::log(code, "%p: ctor%s %p:%lu %ccallback '%s'", static_cast<void*>(this), tag, data_, ul(size_),
                            has_callback() ? '+' : '-', static_cast<const char*>(type_name_t(*this)));
  }

  asio::const_buffer const_buffer() const override { return {data_, size_}; }
  asio::mutable_buffer mutable_buffer() override {
    // Every call raises BUG_exception and returns nothing, so this kind must never reach code that
    // writes through the mutable view.
    exceptions_namespace::BUG_exception::raise("mutable buffer not available for constant request");
  }

 private:
  // Private: the object ends only through the virtual destructor call in queue::request::destroy,
  // which then releases the allocation block.
  ~request_from_const_data() override {
    count_dtor<Group>(counted(), sizeof(*this));
    if (const unsigned code = request_trace_code())
      runtime::logging::log(code, "%p: dtor %p:%lu %ccallback '%s'", static_cast<void*>(this), data_, ul(size_),
                            has_callback() ? '+' : '-', static_cast<const char*>(type_name_t(*this)));
  }

  // Only a pointer and a length are stored; nothing here copies or frees the bytes.
  std::uint32_t size_;
  const void* data_;
};

// Writes the line shared by the kinds whose trace shows the viewed bytes.
inline void trace_bytes(const request_queue::request& r, const char* event, const char* tag) noexcept {
  // Called from the constructors and destructors of final kinds, where the virtual const_buffer
  // call resolves to that same kind, so the trace shows the view it actually offers.
  if (const unsigned code = request_trace_code()) {
    const asio::const_buffer b = r.const_buffer();
    runtime::logging::log(code, "%p: %s%s %p:%lu '%s'", static_cast<const void*>(&r), event, tag, b.data(), ul(b.size()),
                          static_cast<const char*>(type_name_t(r)));
  }
}

// The caller's bytes.
class request_from_mutable_data final : public queue::request {
 public:
  template <class Callback>
  request_from_mutable_data(void* allocation, void* data, unsigned size, const char* tag, Callback&& callback)
      : queue::request(allocation, std::forward<Callback>(callback)), size_(size), data_(data) {
    // Counts the object plus the viewed bytes, even though those bytes belong to the caller.
    count_ctor<transport::stat::output::mutable_data>(counted(), sizeof(*this) + size_);
    // Runs after size_ and data_ are set, so the trace shows the finished view.
    trace_bytes(*this, "ctor", tag);
  }

  asio::const_buffer const_buffer() const override { return {data_, size_}; }
  asio::mutable_buffer mutable_buffer() override { return {data_, size_}; }

 private:
  ~request_from_mutable_data() override {
    count_dtor<transport::stat::output::mutable_data>(counted(), sizeof(*this) + size_);
    trace_bytes(*this, "dtor", "");
  }

  std::uint32_t size_;
  void* data_;
};

// A copy of the bytes inside the request.
class request_from_cloned_data final : public queue::request {
 public:
  template <class Callback>
  request_from_cloned_data(void* allocation, const void* data, unsigned size, const char* tag, Callback&& callback)
      : queue::request(allocation, std::forward<Callback>(callback)), size_(size) {
    // A size of 0 skips memcpy, so a null data pointer is never passed to it.
    if (size_ != 0) std::memcpy(data_, data, size_);
    count_ctor<transport::stat::output::cloned_data>(counted(), sizeof(*this) + size_);
    trace_bytes(*this, "ctor", tag);
  }

  asio::const_buffer const_buffer() const override { return {data_, size_}; }
  asio::mutable_buffer mutable_buffer() override { return {data_, size_}; }

  // The one byte of data_ is already inside sizeof, hence the -1. If sizeof were 48,
  // storage_size(100) would give 147, enough for 100 bytes running past the declared end of data_.
  static std::size_t storage_size(unsigned size) noexcept { return sizeof(request_from_cloned_data) - 1 + size; }

 private:
  ~request_from_cloned_data() override {
    count_dtor<transport::stat::output::cloned_data>(counted(), sizeof(*this) + size_);
    trace_bytes(*this, "dtor", "");
  }

  std::uint32_t size_;
  // Trailing storage: the copied bytes continue past this one-element array into the rest of the
  // block sized by storage_size.
  unsigned char data_[1];
};

// A string moved into the request.
template <class Group>
class request_from_string final : public queue::request {
 public:
  template <class Callback>
  request_from_string(void* allocation, std::string&& text, const char* tag, Callback&& callback)
      : queue::request(allocation, std::forward<Callback>(callback)), text_(std::move(text)) {
    // Counts the string's length, not its capacity, both here and in the destructor, so the two
    // amounts match.
    count_ctor<Group>(counted(), sizeof(*this) + text_.size());
    trace_bytes(*this, "ctor", tag);
  }

  asio::const_buffer const_buffer() const override { return {text_.data(), text_.size()}; }
  // Uses the non-const std::string::data(), so the view writes straight into text_.
  asio::mutable_buffer mutable_buffer() override { return {text_.data(), text_.size()}; }

 private:
  ~request_from_string() override {
    count_dtor<Group>(counted(), sizeof(*this) + text_.size());
    trace_bytes(*this, "dtor", "");
  }

  std::string text_;
};

// A whole shared string, kept alive by the request. The requests never write to it, although
// the mutable view offers its bytes like every kind but the constant ones.
template <class Ptr>
class request_from_shared_string : public queue::request {
 public:
  // Ptr is built from the forwarded Text, so a temporary pointer is moved in and an lvalue is
  // copied. Counting happens after s_ is set, because amount() reads its size.
  template <class Text, class Callback>
  request_from_shared_string(void* allocation, Text&& text, const char* tag, Callback&& callback)
      : queue::request(allocation, std::forward<Callback>(callback)), s_(std::forward<Text>(text)) {
    count_ctor<transport::stat::output::shared_string>(counted(), amount());
    // When this runs as the base of the partial kind, the virtual call still resolves here, so
    // this trace shows the whole string and the partial kind writes its own trace afterwards.
    trace_bytes(*this, "ctor", tag);
  }

  // A null s_ gives an empty view instead of dereferencing it; Ptr only has to be testable and
  // offer data() and size().
  asio::const_buffer const_buffer() const override { return s_ ? asio::const_buffer(s_->data(), s_->size()) : asio::const_buffer(); }
  asio::mutable_buffer mutable_buffer() override {
    return s_ ? asio::mutable_buffer(const_cast<char*>(s_->data()), s_->size()) : asio::mutable_buffer();
  }

 protected:
  // Protected so that the partial kind can derive from it. For that kind this runs after its
  // destructor, so its whole-string trace comes second.
  ~request_from_shared_string() override {
    count_dtor<transport::stat::output::shared_string>(counted(), amount());
    if (const unsigned code = request_trace_code())
      runtime::logging::log(code, "%p: dtor %p:%lu '%s'", static_cast<void*>(this), s_ ? s_->data() : nullptr,
                            ul(s_ ? s_->size() : 0), static_cast<const char*>(type_name_t(*this)));
  }

  // Whole and partial shared strings count the object and the whole string.
  std::uint64_t amount() const noexcept { return sizeof(request_from_shared_string) + (s_ ? s_->size() : 0); }

  Ptr s_;
};

// A shared string from `offset` to its end; counted by its shared-string base only.
template <class Ptr>
class request_from_part_shared_string final : public request_from_shared_string<Ptr> {
  using base = request_from_shared_string<Ptr>;

 public:
  // Checked after the base has stored s_. A null string, an empty string or an offset at the end
  // raises BUG_exception: with size 10, offset 9 gives a one-byte view and offset 10 raises. If it
  // raises, the already-built base is destroyed, so its counts stay balanced.
  template <class Text, class Callback>
  request_from_part_shared_string(void* allocation, Text&& text, unsigned offset, const char* tag, Callback&& callback)
      : base(allocation, std::forward<Text>(text), tag, std::forward<Callback>(callback)), offset_(offset) {
    if (!(this->s_ && this->offset_ < this->s_->size()))
      exceptions_namespace::BUG_exception::raise("assertion failed: %s", "this->s_ && this->offset_ < this->s_->size()");
    trace("ctor", tag);
  }

  // No null test is needed, because the constructor guarantees a non-null s_ and offset_ < size().
  asio::const_buffer const_buffer() const override { return {this->s_->data() + offset_, this->s_->size() - offset_}; }
  asio::mutable_buffer mutable_buffer() override {
    return {const_cast<char*>(this->s_->data()) + offset_, this->s_->size() - offset_};
  }

 private:
  // Writes only its own trace; counting and the whole-string trace follow in the base destructor.
  ~request_from_part_shared_string() override { trace("dtor", ""); }

  // Shows data, full size and offset, so the viewed part can be worked out from the trace.
  void trace(const char* event, const char* tag) const noexcept {
    if (const unsigned code = request_trace_code())
      runtime::logging::log(code, "%p: %s%s %p:%lu:%lu '%s'", static_cast<const void*>(this), event, tag,
                            this->s_->data(), ul(this->s_->size()), ul(offset_),
                            static_cast<const char*>(type_name_t(*this)));
  }

  std::uint32_t offset_;
};

// `size` bytes at `data`, kept alive by a shared owner.
template <class Group, class Owner>
class request_from_sptr final : public queue::request {
 public:
  // data and size may point anywhere inside what owner keeps alive; the trace shows both the
  // owner's pointer and data.
  template <class O, class Callback>
  request_from_sptr(void* allocation, O&& owner, void* data, unsigned size, const char* tag, Callback&& callback)
      : queue::request(allocation, std::forward<Callback>(callback)),
        data_(data),
        size_(size),
        owner_(std::forward<O>(owner)) {
    // Counts the object plus the viewed bytes under the caller's Group.
    count_ctor<Group>(counted(), sizeof(*this) + size_);
    trace("ctor", tag);
  }

  asio::const_buffer const_buffer() const override { return {data_, size_}; }
  asio::mutable_buffer mutable_buffer() override { return {data_, size_}; }

 private:
  ~request_from_sptr() override {
    count_dtor<Group>(counted(), sizeof(*this) + size_);
    trace("dtor", "");
  }

  void trace(const char* event, const char* tag) const noexcept {
    if (const unsigned code = request_trace_code())
      runtime::logging::log(code, "%p: %s%s %p:%p:%lu '%s'", static_cast<const void*>(this), event, tag,
                            static_cast<const void*>(owner_.get()), data_, ul(size_),
                            static_cast<const char*>(type_name_t(*this)));
  }

  void* data_;
  std::uint32_t size_;
  // Declared last and destroyed only after the destructor body, so counting and the trace run
  // while the owner still holds the bytes.
  Owner owner_;
};

}  // namespace network::impl
