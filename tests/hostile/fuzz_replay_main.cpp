// Runs the fuzz target over files, without libFuzzer: the seed corpus becomes a test
// of every build, the sanitizer builds included. Arguments are files or folders.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Hands each file's bytes to the fuzz target in one process, after a single initialize call that
// blocks SIGPIPE for the inputs that follow. A failed check in the target aborts the whole replay,
// so the exit status counts only files that could not be opened.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

int run_file(const std::string &path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  int inputs = 0;
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat info {};
    if (stat(argv[i], &info) == 0 && S_ISDIR(info.st_mode)) {
      DIR *dir = opendir(argv[i]);
      while (dir != nullptr) {
        const dirent *entry = readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] == '.') continue;
        failures += run_file(std::string(argv[i]) + "/" + entry->d_name);
        ++inputs;
      }
      if (dir != nullptr) closedir(dir);
    } else {
      failures += run_file(argv[i]);
      ++inputs;
    }
  }
  std::printf("%d inputs replayed, %d unreadable\n", inputs, failures);
  return (failures == 0 && inputs > 0) ? 0 : 1;
}
