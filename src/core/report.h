// Progress reports through the registered callback.
#ifndef TARVIK_CORE_REPORT_H
#define TARVIK_CORE_REPORT_H

namespace tarvik {

// Loads the callback once and calls it if one is registered.
void report(const char *phase, int percent, double value);

}  // namespace tarvik

#endif
