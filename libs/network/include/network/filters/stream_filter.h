// Stream filters: transformations of the byte stream of one direction of a connection. The
// transformation layer runs everything it sends through a stack of outgoing filters (in the
// order they were added) and everything it receives through a stack of incoming filters (from
// the last added to the first).
//
// A filter is stateful (one compression or cipher stream per direction of one connection) and
// not locked by itself: it belongs to one stack of one connection, which calls it from one
// thread at a time. Filters are shared by handle between their creator and the stack.
#pragma once

#include <memory>
#include <stdexcept>

#include "network/requests/request_queue.h"

namespace network {

class outcoming_filter {
 public:
  // The transformed bytes of `in`, in order; `in` stays with the caller, its bytes unchanged
  // unless the filter says otherwise.
  virtual request_queue transform(request_queue& in) = 0;
  // What the filter still holds back, so that the peer can decode everything given so far.
  virtual request_queue flush() = 0;
  // A constant display name for log lines.
  virtual const char* name() const = 0;
  virtual ~outcoming_filter();
};

class incoming_filter {
 public:
  // The decoded bytes of `in`, in order; an empty result means nothing can be decoded yet.
  // Input the filter cannot accept raises incoming_filter_error.
  virtual request_queue transform(request_queue& in) = 0;
  virtual const char* name() const = 0;
  virtual ~incoming_filter();
};

// Received bytes an incoming filter cannot accept; the transformation layer reports the text to
// its subscriber and ends the connection.
class incoming_filter_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using sh_outcoming_filter = std::shared_ptr<outcoming_filter>;
using sh_incoming_filter = std::shared_ptr<incoming_filter>;

}  // namespace network
