// Micro-benchmarks of the driver's hot paths that need no bus: the receive
// rings (a put and a take), reading response lines out of a ring, taking
// data lines the way the script binding does, and the stream's bulk read.
// The counters say how many holds of the ring's mutex each item cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "vorn/lte.h"
#include "vorn/testing.h"

namespace {

void BM_RingPutTake(benchmark::State& state) {
    const int chunk = static_cast<int>(state.range(0));
    uint8_t in[vorn::RING_SIZE];
    uint8_t out[vorn::RING_SIZE];
    std::memset(in, 'x', sizeof in);
    vorn::testing::ring_empty(vorn::testing::data_ring());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            vorn::_ring_put(vorn::testing::device(), vorn::testing::data_ring(), in, chunk));
        benchmark::DoNotOptimize(
            vorn::_ring_take(vorn::testing::device(), vorn::testing::data_ring(), out, chunk));
    }
    state.SetBytesProcessed(state.iterations() * chunk);
}
BENCHMARK(BM_RingPutTake)->Arg(1)->Arg(32)->Arg(128);

// One "+CIND: ..." answer line and its "OK", read with the command exchange's
// line reader (one take per line).
void BM_RxLine(benchmark::State& state) {
    static const char kAnswer[] = "+CIND: 5,3,1,0,0,0,1,0\r\nOK\r\n";
    const int length = static_cast<int>(sizeof kAnswer - 1);
    char line[vorn::LINE_SIZE + 1];
    vorn::testing::ring_empty(vorn::testing::command_ring());
    for (auto _ : state) {
        vorn::_ring_put(vorn::testing::device(), vorn::testing::command_ring(),
                        reinterpret_cast<const uint8_t*>(kAnswer), length);
        benchmark::DoNotOptimize(vorn::_rxLine(
            vorn::testing::device(), vorn::testing::command_ring(), line, vorn::LINE_SIZE, 300));
        benchmark::DoNotOptimize(vorn::_rxLine(
            vorn::testing::device(), vorn::testing::command_ring(), line, vorn::LINE_SIZE, 300));
    }
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_RxLine);

// A server line of 64 or 1024 bytes taken from the data ring.
void BM_ReceiveLineCh1(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    uint8_t data[1024];
    std::memset(data, 'd', sizeof data);
    data[length - 1] = '\n';
    char line[2048];
    vorn::testing::ring_empty(vorn::testing::data_ring());
    for (auto _ : state) {
        vorn::_ring_put(vorn::testing::device(), vorn::testing::data_ring(), data, length);
        benchmark::DoNotOptimize(lte_receive_line_ch1(line, sizeof line));
    }
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_ReceiveLineCh1)->Arg(64)->Arg(1024);

// The stream's read: 64 or 1024 bytes that wait, taken in one call.
void BM_ReadData(benchmark::State& state) {
    const int length = static_cast<int>(state.range(0));
    uint8_t data[1024];
    std::memset(data, 'd', sizeof data);
    char out[2048];
    vorn::testing::ring_empty(vorn::testing::data_ring());
    for (auto _ : state) {
        vorn::_ring_put(vorn::testing::device(), vorn::testing::data_ring(), data, length);
        benchmark::DoNotOptimize(lte_read_data(out, sizeof out));
    }
    state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_ReadData)->Arg(64)->Arg(1024);

}  // namespace

int main(int argc, char** argv) {
    static const char usage[] =
        "usage: vorn-driver-bench [--help | --version | --benchmark_filter=REGEX ...]\n";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "%s\nTimes the receive rings, the line readers and the stream read.  The "
                "--benchmark_ options are\n"
                "Google Benchmark's (--benchmark_filter, --benchmark_repetitions,\n"
                "--benchmark_format=json, ...).\n",
                usage);
            return 0;
        }
        if (arg == "--version") {
            std::printf("vorn-driver-bench %s\n", VORN_VERSION);
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        std::fputs(usage, stderr);
        return 2;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
