#include "report/plot_path.h"

#include <filesystem>

#include "record/text_format.h"

namespace tarvik::cli {

std::string plot_path_problem(const std::string &path) {
  if (path.size() < 5 || path.compare(path.size() - 4, 4, ".svg") != 0)
    return "--plot: " + quote(path) + " does not end in .svg";
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::error_code error;
  if (!folder.empty() && !std::filesystem::is_directory(folder, error))
    return "--plot: the folder " + quote(folder.string()) + " does not exist";
  return {};
}

}  // namespace tarvik::cli
