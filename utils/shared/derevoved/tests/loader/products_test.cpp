#include "loader/products.h"

#include <gtest/gtest.h>

namespace {

// Only the products the table marks as not critical leave a strict run going; a product the
// table does not know stops it.
TEST(Products, CriticalProducts) {
  const std::pair<const char*, bool> cases[] = {
      {"10-kstbases", true}, {"05-KSTMETA", true},   {"15-ksthashdb", false},
      {"15-KstAppCntrl", false}, {"20-kstfuture", true}, {"", true},
  };
  for (const auto& [id, critical] : cases) EXPECT_EQ(loader::is_critical_product(id), critical) << id;
}

}  // namespace
