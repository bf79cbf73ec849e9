// Removal of the temporary files and folders a transfer made, walked from the
// last entry back to the first empty one. Never raises.
#pragma once

#include <string>
#include <vector>

namespace ft_clean {

void remove_tmp_files(const std::vector<std::string>& paths);
void remove_tmp_dirs(const std::vector<std::string>& paths);

} // namespace ft_clean
