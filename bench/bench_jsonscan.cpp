// Throughput of the validating JSON scanner alone, on one core, over 16 MiB
// of the bench's reply of rows and of the same reply as one string member:
// the bare verdict, and the envelope's read (the scanner with its sink). Run
// by hand in a Release build; bench_jsonscan_portable is the same with the
// portable form of the scanner.
#include "benchdata.h"
#include "envelope.h"
#include "jsonscan.h"

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <string>

namespace {

const size_t g_nReplyBytes = 16u << 20;

const QByteArray& Rows()
{
    static const QByteArray ba = QByteArray::fromStdString(vbench::ServiceReply(g_nReplyBytes));
    return ba;
}

const QByteArray& OneString()
{
    static const QByteArray ba = QByteArray::fromStdString(vbench::ServiceReplyString(g_nReplyBytes));
    return ba;
}

void ScanVerdict(benchmark::State& state, const QByteArray& baBody)
{
    for (auto _ : state) {
        if (ScanJson(baBody) != eJsonVerdict::Accepted) {
            state.SkipWithError("the reply was not accepted");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(baBody.size()));
}

void ScanEnvelopeOf(benchmark::State& state, const QByteArray& baBody)
{
    for (auto _ : state) {
        stEnvelope env;
        if (!ScanEnvelope(baBody, env) || !env.bHasCode) {
            state.SkipWithError("the envelope was not read");
            break;
        }
        benchmark::DoNotOptimize(env.nCode);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(baBody.size()));
}

void BM_ScanJsonRows(benchmark::State& state) { ScanVerdict(state, Rows()); }
void BM_ScanJsonString(benchmark::State& state) { ScanVerdict(state, OneString()); }
void BM_ScanEnvelopeRows(benchmark::State& state) { ScanEnvelopeOf(state, Rows()); }
void BM_ScanEnvelopeString(benchmark::State& state) { ScanEnvelopeOf(state, OneString()); }

BENCHMARK(BM_ScanJsonRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanJsonString)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanEnvelopeRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanEnvelopeString)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
