// The factories of request_queue::request. Each takes its storage from the request memory
// cache and builds one kind in it; the traces tag how the factory received its callback ("&&"
// moved, "&c" copied) and, for the kinds with an owner, how it received the owner.
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "network/requests/request_queue.h"
#include "requests/request_cache.h"
#include "requests/request_kinds.h"

namespace network {

using request = request_queue::request;
using callback_type = request::callback_type;

namespace {

using namespace network::impl;
namespace out = transport::stat::output;

// True when a forwarding parameter was deduced as an lvalue reference, meaning the caller passed
// an object that will be copied rather than moved.
template <class T>
constexpr bool copied = std::is_lvalue_reference_v<T>;

// Example: tag<const callback_type&>() gives "&c", while a callback passed as std::move(cb)
// deduces a non-reference type and gives "&&".
template <class Callback>
constexpr const char* tag() noexcept {
  return copied<Callback> ? "&c" : "&&";
}

// The first two characters describe the callback and the last two the owner. Example: a moved
// callback with a copied owner gives "&&&c".
template <class Callback, class Owner>
constexpr const char* owner_tag() noexcept {
  if constexpr (copied<Callback>) return copied<Owner> ? "&c&c" : "&c&&";
  else return copied<Owner> ? "&&&c" : "&&&&";
}

// Builds a Kind in a block of `storage` bytes from the cache; the block goes back when the
// construction fails.
template <class Kind, class... Args>
queue::request* make(std::size_t storage, Args&&... args) {
  // If allocate throws std::bad_alloc, no block exists yet, so nothing needs to be given back.
  void* const block = request_cache::allocate(storage);
  try {
    // The Kind receives the address of its own block as its first constructor argument, ahead of
    // the forwarded arguments.
    return new (block) Kind(block, std::forward<Args>(args)...);
  } catch (...) {
    request_cache::release(block);
    // The constructor's exception reaches the caller unchanged after the block has been released.
    throw;
  }
}

// The block size comes from storage_size(size) rather than from sizeof, so it grows with the
// requested size.
template <class Callback>
queue::request* reserved(unsigned size, Callback&& callback) {
  return make<request_with_reserved_size>(request_with_reserved_size::storage_size(size), size, tag<Callback>(),
                                          std::forward<Callback>(callback));
}

// As with the reserved kind, the block size depends on `size` through storage_size, and the source
// pointer and length are forwarded to the constructor.
template <class Callback>
queue::request* cloned(const void* data, unsigned size, Callback&& callback) {
  return make<request_from_cloned_data>(request_from_cloned_data::storage_size(size), data, size, tag<Callback>(),
                                        std::forward<Callback>(callback));
}

// Group is a type chosen by the public factory (out::const_data, sslin or sslout) and becomes part
// of the kind's type; the block is exactly sizeof that kind.
template <class Group, class Callback>
queue::request* const_data(const void* data, unsigned size, Callback&& callback) {
  return make<request_from_const_data<Group>>(sizeof(request_from_const_data<Group>), data, size, tag<Callback>(),
                                              std::forward<Callback>(callback));
}

// Only the pointer and length are forwarded here; this factory copies no bytes.
template <class Callback>
queue::request* mutable_data(void* data, unsigned size, Callback&& callback) {
  return make<request_from_mutable_data>(sizeof(request_from_mutable_data), data, size, tag<Callback>(),
                                         std::forward<Callback>(callback));
}

// The text is always moved in, because every public caller passes an rvalue string.
template <class Group, class Callback>
queue::request* string(std::string&& text, Callback&& callback) {
  return make<request_from_string<Group>>(sizeof(request_from_string<Group>), std::move(text), tag<Callback>(),
                                          std::forward<Callback>(callback));
}

// Decaying the text type means the rvalue and const-reference callers build the same kind. For
// example, both sh_string_t&& and const sh_string_t& give request_from_shared_string<sh_string_t>.
template <class Text, class Callback>
queue::request* shared_string(Text&& text, Callback&& callback) {
  using kind = request_from_shared_string<std::decay_t<Text>>;
  return make<kind>(sizeof(kind), std::forward<Text>(text), owner_tag<Callback, Text>(),
                    std::forward<Callback>(callback));
}

// The same as shared_string, with `offset` forwarded to the kind's constructor before the tag.
template <class Text, class Callback>
queue::request* part_shared_string(Text&& text, unsigned offset, Callback&& callback) {
  using kind = request_from_part_shared_string<std::decay_t<Text>>;
  return make<kind>(sizeof(kind), std::forward<Text>(text), offset, owner_tag<Callback, Text>(),
                    std::forward<Callback>(callback));
}

// The owner and the data pointer are passed separately, so `data` need not equal the owner's own
// pointer.
template <class Group, class Owner, class Callback>
queue::request* sptr(Owner&& owner, void* data, unsigned size, Callback&& callback) {
  using kind = request_from_sptr<Group, std::decay_t<Owner>>;
  return make<kind>(sizeof(kind), std::forward<Owner>(owner), data, size, owner_tag<Callback, Owner>(),
                    std::forward<Callback>(callback));
}

// Requires a NUL-terminated string; the terminator is not counted in the size.
unsigned length(const char* text) noexcept { return static_cast<unsigned>(std::strlen(text)); }

}  // namespace

// Every public factory wraps the new request in a request_queue. Each pair of overloads differs
// only in whether the callback is moved or copied, which shows up in the trace tag.
request_queue request::create(unsigned size, callback_type&& cb) { return request_queue(reserved(size, std::move(cb))); }
request_queue request::create(unsigned size, const callback_type& cb) { return request_queue(reserved(size, cb)); }

// The bytes at `data` are passed to the cloned kind, and its block size grows with `size`.
request_queue request::create_cloned(const void* data, unsigned size, callback_type&& cb) {
  return request_queue(cloned(data, size, std::move(cb)));
}
request_queue request::create_cloned(const void* data, unsigned size, const callback_type& cb) {
  return request_queue(cloned(data, size, cb));
}
// The C-string overloads measure the text with strlen, so the request covers the characters
// without the terminator.
request_queue request::create_cloned(const char* text, callback_type&& cb) {
  return request_queue(cloned(text, length(text), std::move(cb)));
}
request_queue request::create_cloned(const char* text, const callback_type& cb) {
  return request_queue(cloned(text, length(text), cb));
}

// Whole shared strings.
request_queue request::create_sptr(runtime::sh_string_t&& text, callback_type&& cb) {
  // The rvalue overloads move the shared text into the request; the const-reference overloads copy
  // it, and the owner tag records which one happened.
  return request_queue(shared_string(std::move(text), std::move(cb)));
}
request_queue request::create_sptr(runtime::sh_string_t&& text, const callback_type& cb) {
  return request_queue(shared_string(std::move(text), cb));
}
request_queue request::create_sptr(const runtime::sh_string_t& text, callback_type&& cb) {
  return request_queue(shared_string(text, std::move(cb)));
}
request_queue request::create_sptr(const runtime::sh_string_t& text, const callback_type& cb) {
  return request_queue(shared_string(text, cb));
}
request_queue request::create_sptr(std::shared_ptr<const std::string>&& text, callback_type&& cb) {
  return request_queue(shared_string(std::move(text), std::move(cb)));
}
request_queue request::create_sptr(std::shared_ptr<const std::string>&& text, const callback_type& cb) {
  return request_queue(shared_string(std::move(text), cb));
}
request_queue request::create_sptr(const std::shared_ptr<const std::string>& text, callback_type&& cb) {
  return request_queue(shared_string(text, std::move(cb)));
}
request_queue request::create_sptr(const std::shared_ptr<const std::string>& text, const callback_type& cb) {
  return request_queue(shared_string(text, cb));
}

// Shared strings from an offset.
request_queue request::create_sptr(runtime::sh_string_t&& text, unsigned offset, callback_type&& cb) {
  // `offset` is forwarded unchanged to the kind's constructor; no bound is checked here.
  return request_queue(part_shared_string(std::move(text), offset, std::move(cb)));
}
request_queue request::create_sptr(runtime::sh_string_t&& text, unsigned offset, const callback_type& cb) {
  return request_queue(part_shared_string(std::move(text), offset, cb));
}
request_queue request::create_sptr(const runtime::sh_string_t& text, unsigned offset, callback_type&& cb) {
  return request_queue(part_shared_string(text, offset, std::move(cb)));
}
request_queue request::create_sptr(const runtime::sh_string_t& text, unsigned offset, const callback_type& cb) {
  return request_queue(part_shared_string(text, offset, cb));
}
request_queue request::create_sptr(std::shared_ptr<const std::string>&& text, unsigned offset, callback_type&& cb) {
  return request_queue(part_shared_string(std::move(text), offset, std::move(cb)));
}
request_queue request::create_sptr(std::shared_ptr<const std::string>&& text, unsigned offset,
                                   const callback_type& cb) {
  return request_queue(part_shared_string(std::move(text), offset, cb));
}
request_queue request::create_sptr(const std::shared_ptr<const std::string>& text, unsigned offset,
                                   callback_type&& cb) {
  return request_queue(part_shared_string(text, offset, std::move(cb)));
}
request_queue request::create_sptr(const std::shared_ptr<const std::string>& text, unsigned offset,
                                   const callback_type& cb) {
  return request_queue(part_shared_string(text, offset, cb));
}

// Shared blocks.
request_queue request::create_sptr(runtime::shared_char_array&& block, unsigned size, callback_type&& cb) {
  // The data pointer is read before the block is handed on, while `block` still owns it.
  void* const data = block.get();
  return request_queue(sptr<out::sptr>(std::move(block), data, size, std::move(cb)));
}
request_queue request::create_sptr(runtime::shared_char_array&& block, unsigned size, const callback_type& cb) {
  void* const data = block.get();
  return request_queue(sptr<out::sptr>(std::move(block), data, size, cb));
}
request_queue request::create_sptr(const runtime::shared_char_array& block, unsigned size, callback_type&& cb) {
  // The const-reference overloads copy the block, and the data pointer is taken straight from it.
  return request_queue(sptr<out::sptr>(block, block.get(), size, std::move(cb)));
}
request_queue request::create_sptr(const runtime::shared_char_array& block, unsigned size, const callback_type& cb) {
  return request_queue(sptr<out::sptr>(block, block.get(), size, cb));
}
request_queue request::create_sptr(std::shared_ptr<void>&& block, unsigned size, callback_type&& cb) {
  void* const data = block.get();
  return request_queue(sptr<out::sptr>(std::move(block), data, size, std::move(cb)));
}
request_queue request::create_sptr(std::shared_ptr<void>&& block, unsigned size, const callback_type& cb) {
  void* const data = block.get();
  return request_queue(sptr<out::sptr>(std::move(block), data, size, cb));
}
request_queue request::create_sptr(const std::shared_ptr<void>& block, unsigned size, callback_type&& cb) {
  return request_queue(sptr<out::sptr>(block, block.get(), size, std::move(cb)));
}
request_queue request::create_sptr(const std::shared_ptr<void>& block, unsigned size, const callback_type& cb) {
  return request_queue(sptr<out::sptr>(block, block.get(), size, cb));
}
// These overloads accept any owner with an explicit data pointer, so the data may lie anywhere
// inside, or outside, what the owner holds.
request_queue request::create_sptr(std::shared_ptr<void>&& owner, void* data, unsigned size, callback_type&& cb) {
  return request_queue(sptr<out::sptr>(std::move(owner), data, size, std::move(cb)));
}
request_queue request::create_sptr(std::shared_ptr<void>&& owner, void* data, unsigned size,
                                   const callback_type& cb) {
  return request_queue(sptr<out::sptr>(std::move(owner), data, size, cb));
}
request_queue request::create_sptr(const std::shared_ptr<void>& owner, void* data, unsigned size,
                                   callback_type&& cb) {
  return request_queue(sptr<out::sptr>(owner, data, size, std::move(cb)));
}
request_queue request::create_sptr(const std::shared_ptr<void>& owner, void* data, unsigned size,
                                   const callback_type& cb) {
  return request_queue(sptr<out::sptr>(owner, data, size, cb));
}
// Same as the shared-block overloads, but the kind's group is stream::stat::sslout instead of
// out::sptr.
request_queue request::create_sptr_ssl(runtime::shared_char_array&& block, unsigned size, callback_type&& cb) {
  void* const data = block.get();
  return request_queue(sptr<stream::stat::sslout>(std::move(block), data, size, std::move(cb)));
}
request_queue request::create_sptr_ssl(runtime::shared_char_array&& block, unsigned size, const callback_type& cb) {
  void* const data = block.get();
  return request_queue(sptr<stream::stat::sslout>(std::move(block), data, size, cb));
}
request_queue request::create_sptr_ssl(const runtime::shared_char_array& block, unsigned size, callback_type&& cb) {
  return request_queue(sptr<stream::stat::sslout>(block, block.get(), size, std::move(cb)));
}
request_queue request::create_sptr_ssl(const runtime::shared_char_array& block, unsigned size,
                                       const callback_type& cb) {
  return request_queue(sptr<stream::stat::sslout>(block, block.get(), size, cb));
}

// Strings moved in.
request_queue request::take(std::string&& text, callback_type&& cb) {
  // The string is moved into the request, and out::from_string selects the kind's group.
  return request_queue(string<out::from_string>(std::move(text), std::move(cb)));
}
request_queue request::take(std::string&& text, const callback_type& cb) {
  return request_queue(string<out::from_string>(std::move(text), cb));
}
request_queue request::take_ssl_in(std::string&& text, callback_type&& cb) {
  // The sslin and sslout variants differ from take only in the group type given to
  // request_from_string.
  return request_queue(string<stream::stat::sslin>(std::move(text), std::move(cb)));
}
request_queue request::take_ssl_in(std::string&& text, const callback_type& cb) {
  return request_queue(string<stream::stat::sslin>(std::move(text), cb));
}
request_queue request::take_ssl_out(std::string&& text, callback_type&& cb) {
  return request_queue(string<stream::stat::sslout>(std::move(text), std::move(cb)));
}
request_queue request::take_ssl_out(std::string&& text, const callback_type& cb) {
  return request_queue(string<stream::stat::sslout>(std::move(text), cb));
}

// The caller's memory.
request_queue request::wrap_const_buf(const void* data, unsigned size, callback_type&& cb) {
  // Only the caller's pointer and size reach the request; the caller's memory is not copied by
  // this factory.
  return request_queue(const_data<out::const_data>(data, size, std::move(cb)));
}
request_queue request::wrap_const_buf(const void* data, unsigned size, const callback_type& cb) {
  return request_queue(const_data<out::const_data>(data, size, cb));
}
request_queue request::wrap_const_buf(const char* text, callback_type&& cb) {
  // strlen gives the size, so the text must be NUL-terminated.
  return request_queue(const_data<out::const_data>(text, length(text), std::move(cb)));
}
request_queue request::wrap_const_buf(const char* text, const callback_type& cb) {
  return request_queue(const_data<out::const_data>(text, length(text), cb));
}
request_queue request::wrap_const_buf_ssl_in(const void* data, unsigned size, callback_type&& cb) {
  // The ssl_in and ssl_out variants change only the group type given to request_from_const_data.
  return request_queue(const_data<stream::stat::sslin>(data, size, std::move(cb)));
}
request_queue request::wrap_const_buf_ssl_in(const void* data, unsigned size, const callback_type& cb) {
  return request_queue(const_data<stream::stat::sslin>(data, size, cb));
}
request_queue request::wrap_const_buf_ssl_out(const void* data, unsigned size, callback_type&& cb) {
  return request_queue(const_data<stream::stat::sslout>(data, size, std::move(cb)));
}
request_queue request::wrap_const_buf_ssl_out(const void* data, unsigned size, const callback_type& cb) {
  return request_queue(const_data<stream::stat::sslout>(data, size, cb));
}
request_queue request::wrap_mutable_buf(void* data, unsigned size, callback_type&& cb) {
  // Mutable buffers have a single kind with no group parameter; the pointer and size are forwarded
  // without copying.
  return request_queue(mutable_data(data, size, std::move(cb)));
}
request_queue request::wrap_mutable_buf(void* data, unsigned size, const callback_type& cb) {
  return request_queue(mutable_data(data, size, cb));
}
request_queue request::wrap_mutable_buf(char* text, callback_type&& cb) {
  // strlen gives the size, so the writable text must be NUL-terminated.
  return request_queue(mutable_data(text, length(text), std::move(cb)));
}
request_queue request::wrap_mutable_buf(char* text, const callback_type& cb) {
  return request_queue(mutable_data(text, length(text), cb));
}

}  // namespace network
