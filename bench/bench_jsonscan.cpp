// Throughput of the validating JSON scanner alone, on one core, over 16 MiB
// of the bench's reply of rows and of the same reply as one string member:
// the bare verdict, and the envelope's read (the scanner with its sink). Run
// by hand in a Release build; bench_jsonscan_portable is the same with the
// portable form of the scanner.
//
// Beside them, for scale, two other readers of the same rows: Qt's own
// (QJsonDocument::fromJson, whose verdicts the scanner keeps) and, when
// libsimdjson-dev is installed, simdjson's validating parse with the widest
// SIMD this processor has. What the scanner could still gain shows there.
#include "benchdata.h"
#include "envelope.h"
#include "jsonscan.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QJsonDocument>

#ifdef VESK_BENCH_SIMDJSON
#  include <simdjson.h>
#endif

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

void BM_QtFromJsonRows(benchmark::State& state)
{
    for (auto _ : state) {
        if (QJsonDocument::fromJson(Rows()).isNull()) {
            state.SkipWithError("Qt refused the reply");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(Rows().size()));
}

#ifdef VESK_BENCH_SIMDJSON
// The whole document is validated and laid out on simdjson's tape; its
// verdicts are not Qt's, so it only gives a scale.
void BM_SimdjsonDomRows(benchmark::State& state)
{
    const simdjson::padded_string body(Rows().constData(), size_t(Rows().size()));
    simdjson::dom::parser parser;
    state.SetLabel(simdjson::get_active_implementation()->name());
    for (auto _ : state) {
        if (parser.parse(body).error()) {
            state.SkipWithError("simdjson refused the reply");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_SimdjsonDomRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
#endif

BENCHMARK(BM_QtFromJsonRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanJsonRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanJsonString)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanEnvelopeRows)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ScanEnvelopeString)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
