// The run drivers, one per mode and listing choice; each returns the exit code and reports
// its failures by throwing.
#pragma once

namespace loader {

int download_repository();
int list_repository_products();
int download_mirror();
int list_mirror_products();

}  // namespace loader
