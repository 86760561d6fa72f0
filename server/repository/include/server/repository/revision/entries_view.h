// The entries of a revision in set order, for a range-for, holding the revision alive while
// the view lives.
#pragma once

#include <utility>

#include "server/repository/revision/revision.h"

namespace server::repository::utils {

class entries_view_t {
 public:
  explicit entries_view_t(sh_revision_t revision) noexcept : revision_(std::move(revision)) {}

  entry_set_t::const_iterator begin() const { return revision_->get_entries().cbegin(); }
  entry_set_t::const_iterator end() const { return revision_->get_entries().cend(); }

 private:
  sh_revision_t revision_;
};

}  // namespace server::repository::utils
