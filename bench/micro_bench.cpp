// Micro-benchmarks: the matcher beside glibc's fnmatch on the same patterns and
// names, the line reader, and the copy loop of a rewrite.
#include "fsport/text_stream.h"
#include "fsport/utc_time.h"
#include "support/xstrcmp.h"
#include "updater/file_kinds.h"

#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <fnmatch.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

struct match_case {
    const char* pattern;
    std::string name;
};

const match_case match_cases[] = {
    {"*.C", "FOO.C"},
    {"*.C", "FOO.CPP"},
    {"MAKEFILE.*", "MAKEFILE.MAK"},
    {"*.(C)", "A.(C)"},
    {"*.TXT", "A_RATHER_LONG_NAME_FOR_A_FILE_IN_AN_OLD_COLLECTION.TXT"},
    {"*.ASM", "A_RATHER_LONG_NAME_FOR_A_FILE_IN_AN_OLD_COLLECTION.TXT"},
    {"***b", std::string(259, 'a')},
    {"*a*a*a*b", std::string(100, 'a')},
};

void BM_xstrcmp(benchmark::State& state)
{
    const match_case& c = match_cases[state.range(0)];
    state.SetLabel(std::string(c.pattern) + " vs " + c.name.substr(0, 12) + (c.name.size() > 12 ? "..." : ""));
    for (auto _ : state)
        benchmark::DoNotOptimize(xstrcmp(c.pattern, c.name.c_str()));
}
BENCHMARK(BM_xstrcmp)->DenseRange(0, std::size(match_cases) - 1);

void BM_fnmatch(benchmark::State& state)
{
    const match_case& c = match_cases[state.range(0)];
    state.SetLabel(std::string(c.pattern) + " vs " + c.name.substr(0, 12) + (c.name.size() > 12 ? "..." : ""));
    for (auto _ : state)
        benchmark::DoNotOptimize(fnmatch(c.pattern, c.name.c_str(), 0));
}
BENCHMARK(BM_fnmatch)->DenseRange(0, std::size(match_cases) - 1);

// Every row of the table tried against one name, as the walk does for a file of no kind.
void BM_classify_unmatched(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(classify("README.1ST"));
}
BENCHMARK(BM_classify_unmatched);

// The date of a last-write time, as the check takes it once for each file: the
// tool's own calendar beside the C library's.
const long long times_of_files[] = {889105678, 1700000000, 4354819200LL, -14182940, 951782400};

void BM_utc_from_seconds(benchmark::State& state)
{
    unsigned i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(utc_from_seconds(times_of_files[i++ % 5]).day);
}
BENCHMARK(BM_utc_from_seconds);

void BM_gmtime_r(benchmark::State& state)
{
    unsigned i = 0;
    std::tm fields;
    for (auto _ : state) {
        const std::time_t t = static_cast<std::time_t>(times_of_files[i++ % 5]);
        benchmark::DoNotOptimize(gmtime_r(&t, &fields)->tm_mday);
    }
}
BENCHMARK(BM_gmtime_r);

// A file of DOS text lines in a memory file system, opened as a stream.
std::string text_file(size_t size, bool crlf)
{
    const std::string path = "/dev/shm/lmstamp-bench-" + std::to_string(getpid()) + (crlf ? "-crlf" : "-lf");
    std::string text;
    for (unsigned i = 0; text.size() < size; ++i)
        text += "Line " + std::to_string(i) + " of a text file, " + std::string(20 + i * 7 % 40, '-') + (crlf ? "\r\n" : "\n");
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return path;
}

// Lines scanned as the check scans a first line, over a text in memory.
void BM_scan_lines(benchmark::State& state)
{
    std::string text;
    for (unsigned i = 0; text.size() < (4u << 20); ++i)
        text += "Line " + std::to_string(i) + " of a text file, " + std::string(20 + i * 7 % 40, '-') + "\r\n";
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    char line[81];
    for (auto _ : state) {
        long total = 0;
        for (std::size_t at = 0; at < text.size();) {
            const line_scan scan = ts_scan_line(data + at, text.size() - at, line, sizeof line);
            at += scan.consumed;
            total += scan.length;
        }
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<long long>(text.size()));
}
BENCHMARK(BM_scan_lines);

void BM_copy_rest(benchmark::State& state)
{
    const bool crlf = state.range(0) == 1;
    state.SetLabel(crlf ? "CR LF text" : "LF text");
    const std::string path = text_file(16 << 20, crlf);
    auto in = std::make_unique<text_stream>();
    auto out = std::make_unique<text_stream>();
    ts_attach_reader(in.get(), open(path.c_str(), O_RDONLY), nullptr, 0);
    const int null = open("/dev/null", O_WRONLY);
    for (auto _ : state) {
        ts_seek(in.get(), 0);
        ts_attach_writer(out.get(), null);
        ts_copy_rest(in.get(), out.get());
        ts_flush(out.get());
    }
    state.SetBytesProcessed(state.iterations() * (16 << 20));
    close(null);
    ts_close(in.get());
    unlink(path.c_str());
}
BENCHMARK(BM_copy_rest)->Arg(1)->Arg(0);

}  // namespace
