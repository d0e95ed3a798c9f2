// The check of a chart's path, for the run's chart (--plot) and the history's alike.
#ifndef TARVIK_CLI_REPORT_PLOT_PATH_H
#define TARVIK_CLI_REPORT_PLOT_PATH_H

#include <string>

namespace tarvik::cli {

// What is wrong with a --plot path (it must name an .svg file in a folder that exists);
// empty when nothing is.
std::string plot_path_problem(const std::string &path);

}  // namespace tarvik::cli

#endif
