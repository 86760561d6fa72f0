// An owner of one OpenSSL object that frees it with the object's own free function:
//   ossl_ptr<X509, X509_free> cert(X509_new());
#pragma once

#include <memory>

namespace runtime::ssl {

template <class T, void (*Free)(T*)>
struct ossl_free {
  void operator()(T* p) const { Free(p); }
};

template <class T, void (*Free)(T*)>
using ossl_ptr = std::unique_ptr<T, ossl_free<T, Free>>;

}  // namespace runtime::ssl
