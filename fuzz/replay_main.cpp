// The main of a fuzz target's replay executable: feeds each file named on the command line, and each
// file of each folder named there, to the target's entry the way libFuzzer does (a heap copy of
// exactly the input's size, so a read past its end is caught). Builds without libFuzzer replay the
// seeds and the crashes kept among them on every test run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "korvelant/fuzz/fuzz.hpp"

namespace {

// Seeds are small; anything bigger is a mistake in the corpus, not an input to replay.
constexpr std::uintmax_t k_seed_size_limit = 64u << 20;

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& argument) {
    if (!std::filesystem::is_directory(argument)) return {argument};
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator{argument})
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::ranges::sort(files);
    return files;
}

bool replay(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > k_seed_size_limit) {
        std::fprintf(stderr, "cannot replay %s: %s\n", path.c_str(),
                     error ? error.message().c_str() : "larger than 64 MiB");
        return false;
    }
    std::ifstream in{path, std::ios::binary};
    std::vector<char> bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    if (!in.eof() && !in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    const auto copy = std::make_unique<std::uint8_t[]>(bytes.size());
    std::ranges::copy(bytes, copy.get());
    LLVMFuzzerTestOneInput(copy.get(), bytes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE_OR_FOLDER...\n", argv[0]);
        return 2;
    }
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const auto& path : inputs_of(argv[i])) {
            if (!replay(path)) return 1;
            ++replayed;
        }
    }
    // An empty seed folder would make the test pass while replaying nothing.
    if (replayed == 0) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::printf("replayed %zu inputs\n", replayed);
    return 0;
}
