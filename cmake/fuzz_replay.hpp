// Replays a fuzz target's seed corpus through its entry point: the regression run that the test
// build does under the sanitizers. Each fuzz/*_fuzz.cpp is compiled into its layer's test
// executable with LLVMFuzzerTestOneInput renamed to <target>_one_input, and a generated
// TEST(FuzzReplay, <target>) hands that function and fuzz/corpus/<target>/ to replay_corpus (see
// cmake/Layer.cmake). The same sources build for libFuzzer with scripts/fuzz.sh.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fl_fuzz_replay {

using Entry = int (*)(const uint8_t* data, size_t size);

// Runs `entry` once on the bytes of every regular file below `corpus`, in the order of their
// paths, and returns how many it ran. Each file is named on stdout before it runs, so that the
// output of a crash names the input that caused it.
inline size_t replay_corpus(Entry entry, const std::filesystem::path& corpus) {
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(corpus)) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(corpus))
      if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::printf("replaying %s\n", file.c_str());
    std::fflush(stdout);
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    entry(bytes.data(), bytes.size());
  }
  return files.size();
}

}  // namespace fl_fuzz_replay
