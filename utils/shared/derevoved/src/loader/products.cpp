/*
 * Looks up a product id case-insensitively; any id missing from the table counts as critical.
 */
#include "loader/products.h"

namespace loader {

bool is_critical_product(runtime::lstr_t id) {
  for (const product_row_t& row : product_table)
    if (id.ic_eq(runtime::lstr_t(row.id))) return row.critical;
  return true;
}

}  // namespace loader
