// Taking a 60 MiB engine out of its release archive, as every repair does: once with an engine of
// random bytes (the gzip member is then almost all stored blocks), once with one that compresses
// about as well as a real program.

#include <benchmark/benchmark.h>

#include <random>

#include "engine/archive_builder.hpp"
#include "korvelant/runtime/engine/archive.hpp"

namespace {

using namespace korvelant;
using namespace korvelant::runtime;
using testing::TarEntry;

constexpr std::size_t k_engine_size = 60 * k_mib;
constexpr std::string_view k_asset = "sing-box-1.14.4-linux-amd64";

// An x86-64 ELF header, then random bytes up to the engine size.
Bytes random_engine() {
    Bytes engine = testing::fake_elf("");
    std::mt19937_64 random(1);
    engine.resize(k_engine_size);
    for (std::size_t i = 64; i + 8 <= engine.size(); i += 8) {
        const std::uint64_t word = random();
        for (std::size_t k = 0; k < 8; ++k) engine[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    return engine;
}

// An x86-64 ELF header, then words of 2 to 12 random bytes drawn from a vocabulary of 1024: repeats
// within deflate's window, so it shrinks to roughly a third, like a program's code and data.
Bytes compressible_engine() {
    Bytes engine = testing::fake_elf("");
    std::mt19937_64 random(2);
    std::vector<Bytes> words(1024);
    for (auto& word : words) {
        word.resize(2 + random() % 11);
        for (auto& byte : word) byte = static_cast<std::uint8_t>(random());
    }
    while (engine.size() < k_engine_size) {
        const Bytes& word = words[random() % words.size()];
        engine.insert(engine.end(), word.begin(), word.end());
    }
    engine.resize(k_engine_size);
    return engine;
}

Bytes release_archive(Bytes engine) {
    const std::string folder(k_asset);
    return testing::gzip(testing::tar({TarEntry{.name = folder + "/", .type = '5'},
                                       TarEntry{.name = folder + "/LICENSE", .data = testing::to_bytes("license")},
                                       TarEntry{.name = folder + "/sing-box", .data = std::move(engine)}}));
}

void extract(benchmark::State& state, const Bytes& archive) {
    const std::string wanted = std::string(k_asset) + "/sing-box";
    for (auto _ : state) {
        auto entry = extract_tar_gz_entry(archive, wanted);
        if (!entry || entry->size() != k_engine_size) state.SkipWithError("extraction failed");
        benchmark::DoNotOptimize(entry);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_engine_size));
    state.counters["archive_MiB"] = static_cast<double>(archive.size()) / k_mib;
}

void extract_random_engine(benchmark::State& state) {
    static const Bytes archive = release_archive(random_engine());
    extract(state, archive);
}
BENCHMARK(extract_random_engine)->Unit(benchmark::kMillisecond)->UseRealTime();

void extract_compressible_engine(benchmark::State& state) {
    static const Bytes archive = release_archive(compressible_engine());
    extract(state, archive);
}
BENCHMARK(extract_compressible_engine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
