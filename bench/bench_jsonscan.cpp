// Throughput of the validating JSON scanner alone, on one core, over four
// shapes of 16 MiB: rows of records as a select returns them, long strings,
// number-heavy arrays and nested objects of 20 members; besides the bare
// verdict, the envelope's read (the scanner with its sink) of the rows and
// of one long string member. Run by hand in a Release build, pinned to one
// core (`taskset -c N`); bench_jsonscan_portable is the same with the
// portable form of the scanner.
//
// Beside each shape, for scale, two other readers of the same bytes: Qt's
// own (QJsonDocument::fromJson, whose verdicts the scanner keeps) and, when
// libsimdjson-dev is installed, simdjson's validating DOM parse with the
// widest SIMD this processor has.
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

enum eShape { Rows, LongStrings, Numbers, Nested, OneString };

const QByteArray& Body(int nShape)
{
    static const QByteArray s_aBodies[] = {
        QByteArray::fromStdString(vbench::ServiceReply(g_nReplyBytes)),
        QByteArray::fromStdString(vbench::LongStrings(g_nReplyBytes)),
        QByteArray::fromStdString(vbench::NumberArrays(g_nReplyBytes)),
        QByteArray::fromStdString(vbench::NestedObjects(g_nReplyBytes)),
        QByteArray::fromStdString(vbench::ServiceReplyString(g_nReplyBytes)),
    };
    return s_aBodies[nShape];
}

const char* const g_aszShapes[] = {"rows", "long strings", "numbers", "nested objects", "one string"};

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

void BM_ScanJson(benchmark::State& state)
{
    const QByteArray& baBody = Body(int(state.range(0)));
    state.SetLabel(g_aszShapes[state.range(0)]);
    ReadEach(state, baBody.size(), "the reply was not accepted",
             [&] { return ScanJson(baBody) == eJsonVerdict::Accepted; });
}

void BM_ScanEnvelope(benchmark::State& state)
{
    const QByteArray& baBody = Body(int(state.range(0)));
    state.SetLabel(g_aszShapes[state.range(0)]);
    ReadEach(state, baBody.size(), "the envelope was not read", [&] {
        stEnvelope env;
        if (!ScanEnvelope(baBody, env) || !env.bHasCode)
            return false;
        benchmark::DoNotOptimize(env.nCode);
        return true;
    });
}

void BM_QtFromJson(benchmark::State& state)
{
    const QByteArray& baBody = Body(int(state.range(0)));
    state.SetLabel(g_aszShapes[state.range(0)]);
    ReadEach(state, baBody.size(), "Qt refused the reply", [&] { return !QJsonDocument::fromJson(baBody).isNull(); });
}

#ifdef VESK_BENCH_SIMDJSON
// The whole document is validated and laid out on simdjson's tape; its
// verdicts are not Qt's, so it only gives a scale.
void BM_SimdjsonDom(benchmark::State& state)
{
    const QByteArray& baBody = Body(int(state.range(0)));
    const simdjson::padded_string body(baBody.constData(), size_t(baBody.size()));
    simdjson::dom::parser parser;
    state.SetLabel(std::string(g_aszShapes[state.range(0)]) + ", " + simdjson::get_active_implementation()->name());
    ReadEach(state, baBody.size(), "simdjson refused the reply", [&] { return !parser.parse(body).error(); });
}
BENCHMARK(BM_SimdjsonDom)->DenseRange(Rows, Nested)->Unit(benchmark::kMillisecond)->MinTime(0.5);
#endif

BENCHMARK(BM_ScanJson)->DenseRange(Rows, OneString)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_QtFromJson)->DenseRange(Rows, Nested)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_ScanEnvelope)->Arg(Rows)->Arg(OneString)->Unit(benchmark::kMillisecond)->MinTime(0.5);

} // namespace

BENCHMARK_MAIN();
