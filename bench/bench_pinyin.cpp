// Throughput of DoWord2Pyjc over 8 MiB of mixed Chinese and ASCII text, next
// to the floor of the same bytes: UTF-8 to QString and back. Run by hand in a
// Release build; it prints the ratio of the two at the end.
#include "benchdata.h"
#include "vesksqlwebinterface.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

const size_t g_nTextBytes = 8u << 20;

// The same 8 MiB of mixed text for every case, made once.
const std::string& MixedText()
{
    static const std::string strText = vbench::MixedText(g_nTextBytes);
    return strText;
}

void BM_Utf8RoundTripFloor(benchmark::State& state)
{
    const std::string& strText = MixedText();
    for (auto _ : state) {
        QByteArray baOut = QString::fromUtf8(strText.data(), int(strText.size())).toUtf8();
        benchmark::DoNotOptimize(baOut.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(strText.size()));
}

void BM_DoWord2Pyjc(benchmark::State& state)
{
    const std::string& strText = MixedText();
    std::vector<char> buf(strText.size() + 1);
    for (auto _ : state) {
        if (DoWord2Pyjc(strText.c_str(), buf.data(), int(buf.size())) != 0) {
            state.SkipWithError("DoWord2Pyjc failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(strText.size()));
}

// The same text cut into lines of about 200 bytes, one call per line, as a
// host converting names or titles would; this shows the cost of each call.
const std::vector<std::string>& MixedLines()
{
    static const std::vector<std::string> lines = [] {
        const std::string& strText = MixedText();
        std::vector<std::string> v;
        size_t nStart = 0;
        while (nStart < strText.size()) {
            size_t nEnd = std::min(nStart + 200, strText.size());
            while (nEnd < strText.size() && (static_cast<unsigned char>(strText[nEnd]) & 0xC0) == 0x80)
                ++nEnd;
            v.push_back(strText.substr(nStart, nEnd - nStart));
            nStart = nEnd;
        }
        return v;
    }();
    return lines;
}

void BM_Utf8RoundTripFloorLines(benchmark::State& state)
{
    const std::vector<std::string>& lines = MixedLines();
    for (auto _ : state) {
        for (const std::string& strLine : lines) {
            QByteArray baOut = QString::fromUtf8(strLine.data(), int(strLine.size())).toUtf8();
            benchmark::DoNotOptimize(baOut.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MixedText().size()));
}

void BM_DoWord2PyjcLines(benchmark::State& state)
{
    const std::vector<std::string>& lines = MixedLines();
    char buf[512];
    for (auto _ : state) {
        for (const std::string& strLine : lines) {
            if (DoWord2Pyjc(strLine.c_str(), buf, int(sizeof(buf))) != 0) {
                state.SkipWithError("DoWord2Pyjc failed");
                return;
            }
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(MixedText().size()));
}

BENCHMARK(BM_Utf8RoundTripFloor)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DoWord2Pyjc)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Utf8RoundTripFloorLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DoWord2PyjcLines)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Console output as usual, plus the bytes per second of each run kept for
// the ratio.
class CRatioReporter : public benchmark::ConsoleReporter
{
public:
    CRatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            if (!run.error_occurred && it != run.counters.end())
                m_rates[run.run_name.function_name] = it->second.value;
        }
    }

    double Rate(const std::string& strName) const
    {
        const auto it = m_rates.find(strName);
        return it == m_rates.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_rates;
};

void PrintRatio(const CRatioReporter& reporter, const char* szWhat, const char* szPinyin, const char* szFloor)
{
    const double dPinyin = reporter.Rate(szPinyin);
    const double dFloor = reporter.Rate(szFloor);
    if (dPinyin <= 0 || dFloor <= 0)
        return;
    std::printf("%-20s DoWord2Pyjc %7.1f MiB/s, floor %7.1f MiB/s, ratio %.2f (goal 1.00)\n", szWhat,
                dPinyin / (1 << 20), dFloor / (1 << 20), dPinyin / dFloor);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    PrintRatio(reporter, "one call of 8 MiB", "BM_DoWord2Pyjc", "BM_Utf8RoundTripFloor");
    PrintRatio(reporter, "lines of 200 bytes", "BM_DoWord2PyjcLines", "BM_Utf8RoundTripFloorLines");
    return 0;
}
