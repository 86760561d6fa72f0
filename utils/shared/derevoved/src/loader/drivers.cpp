#include "loader/drivers.h"

#include "runtime/exceptions/kinds.h"

namespace loader {

int download_repository() { exceptions_namespace::BUG_exception::raise("not implemented: %s", "repository download"); }

int list_repository_products() {
  exceptions_namespace::BUG_exception::raise("not implemented: %s", "repository product listing");
}

int download_mirror() { exceptions_namespace::BUG_exception::raise("not implemented: %s", "mirror download"); }

int list_mirror_products() {
  exceptions_namespace::BUG_exception::raise("not implemented: %s", "mirror product listing");
}

}  // namespace loader
