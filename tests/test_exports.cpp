// The shared library's outside: exactly the ten functions in its dynamic symbol table,
// under their plain names, and the SONAME that programs record when they link to it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::set<std::string> &exported_functions() {
  static const std::set<std::string> names = {
      "tarvik_init",        "tarvik_cleanup",   "tarvik_set_tick", "tarvik_cancel",
      "tarvik_ping",        "tarvik_download",  "tarvik_upload",   "tarvik_run_all",
      "tarvik_result_json", "tarvik_last_error"};
  return names;
}

struct pipe_close {
  void operator()(FILE *pipe) const { pclose(pipe); }
};

// Runs a binutils command on the library file and returns what it printed.
std::string run_tool(const std::string &command) {
  std::unique_ptr<FILE, pipe_close> pipe(popen((command + " 2>&1").c_str(), "r"));
  if (!pipe) return {};
  std::string output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, n);
  return output;
}

struct dynamic_symbol {
  std::string type;
  std::string name;
};

// The defined entries of the dynamic symbol table, as `nm -D --defined-only` lists
// them: "address type name".
std::vector<dynamic_symbol> defined_dynamic_symbols() {
  const std::string listing =
      run_tool(std::string(TARVIK_NM) + " -D --defined-only '" + TARVIK_LIBRARY_FILE + "'");
  std::vector<dynamic_symbol> symbols;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address;
    dynamic_symbol symbol;
    if (fields >> address >> symbol.type >> symbol.name) symbols.push_back(symbol);
  }
  return symbols;
}

TEST(Exports, DynamicSymbolTableHoldsExactlyTheTenFunctions) {
  const auto symbols = defined_dynamic_symbols();
  std::set<std::string> names;
  for (const auto &symbol : symbols) {
    names.insert(symbol.name);
    // "T": a function in the text section, with no version suffix and no C++ mangling.
    EXPECT_EQ(symbol.type, "T") << symbol.name << " is exported but is not a function";
  }
  EXPECT_EQ(names, exported_functions());
  EXPECT_EQ(symbols.size(), exported_functions().size()) << "a name is listed twice";
}

TEST(Exports, SonameIsMajorVersionOne) {
  const std::string dynamic_section =
      run_tool(std::string(TARVIK_READELF) + " -d '" + TARVIK_LIBRARY_FILE + "'");
  // The entry reads "0x... (SONAME)   Library soname: [libtarvik.so.1]".
  const std::string label = "Library soname: [";
  const auto entry = dynamic_section.find("(SONAME)");
  ASSERT_NE(entry, std::string::npos) << dynamic_section;
  const auto start = dynamic_section.find(label, entry);
  ASSERT_NE(start, std::string::npos) << dynamic_section;
  const auto end = dynamic_section.find(']', start);
  ASSERT_NE(end, std::string::npos) << dynamic_section;
  EXPECT_EQ(dynamic_section.substr(start + label.size(), end - start - label.size()),
            "libtarvik.so.1");
}

TEST(Exports, EveryFunctionResolvesByItsPlainName) {
  void *library = dlopen(TARVIK_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const auto &name : exported_functions()) {
    EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name;
  }
  // Internal operations stay inside the library, whatever their linkage.
  EXPECT_EQ(dlsym(library, "select_server"), nullptr);
  EXPECT_EQ(dlsym(library, "publish_results"), nullptr);
  EXPECT_EQ(dlsym(library, "connect_server"), nullptr);
  dlclose(library);
}

}  // namespace
