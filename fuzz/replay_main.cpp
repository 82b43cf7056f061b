// Runs a fuzz target over the files and folders named on the command line,
// without a fuzzing engine: compilers without libFuzzer still build every
// target, and the test run replays the seed corpus through it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    if (std::filesystem::is_directory(arg)) {
      for (const auto& entry : std::filesystem::directory_iterator(arg))
        if (entry.is_regular_file()) {
          run_file(entry.path());
          ++runs;
        }
    } else {
      run_file(arg);
      ++runs;
    }
  }
  if (runs == 0) {
    std::cerr << "no inputs: name seed files or folders\n";
    return 2;
  }
  std::cout << runs << " inputs ran\n";
  return 0;
}
