// Loading and parsing a 1 MiB configuration document with kv_XCFG, beside RapidJSON parsing
// the same file directly (default flags, same 64 KiB buffered file stream) and the same
// bytes from memory. The C library is told not to hand freed heap back to the system, so that
// every variant runs in the same heap state whatever ran before it (otherwise the cost of
// page faults after each trim decides the ranking, not the parser).
#include <malloc.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <rapidjson/document.h>
#include <rapidjson/filereadstream.h>

#include "kavel/kv_xcfg.h"

namespace {

constexpr size_t TARGET_BYTES = 1 << 20;

// A map-like document: prefab placements with names, numbers and point lists.
std::string make_document() {
    std::ostringstream out;
    out << "{\"mapSetup\": {\"name\": \"m_bench\", \"spawnBounds\": [[-4096, -4096], [4096, 4096]], \"prefabs\": [";
    for (int i = 0; out.tellp() < static_cast<std::streamoff>(TARGET_BYTES - 256); ++i) {
        if (i) out << ", ";
        out << "{\"id\": \"p_house_" << i % 17 << "\", \"at\": [" << (i * 37) % 8000 - 4000 << ".5, "
            << (i * 91) % 8000 - 4000 << "], \"angle\": " << (i * 15) % 360
            << ", \"solid\": true, \"outline\": [[0, 0], [128.25, 0], [128.25, 96], [0, 96]]}";
    }
    out << "]}}";
    return out.str();
}

struct DocumentFile {
    std::string path;
    std::string bytes;
    DocumentFile() : path((std::filesystem::temp_directory_path() / "kd_bench_doc.xcf").string()), bytes(make_document()) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    ~DocumentFile() { std::filesystem::remove(path); }
};

const bool g_heap_kept = [] {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    return true;
}();

const DocumentFile& document() {
    static const DocumentFile file;
    return file;
}

void BM_Load_XCFG(benchmark::State& state) {
    const DocumentFile& doc = document();
    for (auto _ : state) {
        kv_XCFG cfg;
        cfg._load(doc.path);
        benchmark::DoNotOptimize(cfg.is_loaded());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.bytes.size()));
}

void BM_Reload_XCFG(benchmark::State& state) {
    const DocumentFile& doc = document();
    kv_XCFG cfg;
    cfg._load(doc.path);
    for (auto _ : state) {
        cfg._load("");
        benchmark::DoNotOptimize(cfg.is_loaded());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.bytes.size()));
}

void BM_Load_RawRapidJSON_File(benchmark::State& state) {
    const DocumentFile& doc = document();
    static char buffer[65536];
    for (auto _ : state) {
        FILE* fb = std::fopen(doc.path.c_str(), "rb");
        rapidjson::FileReadStream stream(fb, buffer, sizeof(buffer));
        rapidjson::Document d;
        d.ParseStream(stream);
        std::fclose(fb);
        benchmark::DoNotOptimize(d.HasParseError());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.bytes.size()));
}

void BM_Parse_RawRapidJSON_Memory(benchmark::State& state) {
    const DocumentFile& doc = document();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(doc.bytes.data(), doc.bytes.size());
        benchmark::DoNotOptimize(d.HasParseError());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.bytes.size()));
}

void BM_Parse_RawRapidJSON_MemoryIterative(benchmark::State& state) {
    const DocumentFile& doc = document();
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse<rapidjson::kParseIterativeFlag>(doc.bytes.data(), doc.bytes.size());
        benchmark::DoNotOptimize(d.HasParseError());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.bytes.size()));
}

}  // namespace

BENCHMARK(BM_Parse_RawRapidJSON_MemoryIterative)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load_XCFG)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Reload_XCFG)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Load_RawRapidJSON_File)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Parse_RawRapidJSON_Memory)->Unit(benchmark::kMicrosecond);
