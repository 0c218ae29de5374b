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

// Times fnRead, which reads nBytes and says whether they were accepted.
template <typename FnRead>
void ReadEach(benchmark::State& state, int nBytes, const char* szRefused, FnRead fnRead)
{
    for (auto _ : state) {
        if (!fnRead()) {
            state.SkipWithError(szRefused);
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(nBytes));
}

void ScanVerdict(benchmark::State& state, const QByteArray& baBody)
{
    ReadEach(state, baBody.size(), "the reply was not accepted",
             [&] { return ScanJson(baBody) == eJsonVerdict::Accepted; });
}

void ScanEnvelopeOf(benchmark::State& state, const QByteArray& baBody)
{
    ReadEach(state, baBody.size(), "the envelope was not read", [&] {
        stEnvelope env;
        if (!ScanEnvelope(baBody, env) || !env.bHasCode)
            return false;
        benchmark::DoNotOptimize(env.nCode);
        return true;
    });
}

void BM_ScanJsonRows(benchmark::State& state) { ScanVerdict(state, Rows()); }
void BM_ScanJsonString(benchmark::State& state) { ScanVerdict(state, OneString()); }
void BM_ScanEnvelopeRows(benchmark::State& state) { ScanEnvelopeOf(state, Rows()); }
void BM_ScanEnvelopeString(benchmark::State& state) { ScanEnvelopeOf(state, OneString()); }

void BM_QtFromJsonRows(benchmark::State& state)
{
    ReadEach(state, Rows().size(), "Qt refused the reply", [] { return !QJsonDocument::fromJson(Rows()).isNull(); });
}

#ifdef VESK_BENCH_SIMDJSON
// The whole document is validated and laid out on simdjson's tape; its
// verdicts are not Qt's, so it only gives a scale.
void BM_SimdjsonDomRows(benchmark::State& state)
{
    const simdjson::padded_string body(Rows().constData(), size_t(Rows().size()));
    simdjson::dom::parser parser;
    state.SetLabel(simdjson::get_active_implementation()->name());
    ReadEach(state, Rows().size(), "simdjson refused the reply", [&] { return !parser.parse(body).error(); });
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
