// Small selects on a connection the client keeps, against today's road of a
// new connection per request (the one writes still take), through one client
// of a running vesksqld (or a proxy in front of it). Both roads go through
// the library's own transport; they differ only in the connection. The
// contenders take turns in blocks, so that a drift of the machine or the link
// touches all of them alike; every figure is the median of the blocks.
//
// Run by scripts/bench --reuse, which starts the service, the delayed link
// and the TLS proxy:
//   bench_reuse --url BASE [--selects N] [--writes N] [--blocks N] [--label TEXT]
#include "chttpinterface.h"
#include "vesksqlwebinterface.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

struct stOptions
{
    std::string strUrl;
    int nSelects = 2000;
    int nWrites = 200;
    int nBlocks = 10;
    std::string strLabel = "link";
};

const char g_szSelect[] = R"({"sql":"SELECT 1"})";
// Changes no row: the service's write path, at a select's cost.
const char g_szUpdate[] = R"({"sql":"UPDATE customers SET name = name WHERE id = -1"})";

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One contender: a call that gives 0 on success.
struct stContender
{
    const char* szName;
    int nCalls; // in all, spread over the blocks
    std::function<int()> fnCall;
    std::vector<double> blockSeconds; // per call, one figure a block
};

bool RunBlocks(std::vector<stContender>& contenders, int nBlocks)
{
    for (int b = 0; b < nBlocks; ++b) {
        for (size_t k = 0; k < contenders.size(); ++k) {
            stContender& c = contenders[b % 2 ? contenders.size() - 1 - k : k];
            const int nCalls = std::max(1, c.nCalls / nBlocks);
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < nCalls; ++i) {
                if (c.fnCall() != 0) {
                    std::fprintf(stderr, "bench_reuse: %s failed\n", c.szName);
                    return false;
                }
            }
            const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
            c.blockSeconds.push_back(elapsed.count() / nCalls);
        }
    }
    return true;
}

bool ParseOptions(int argc, char** argv, stOptions& opt)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strName = argv[i];
        const char* szValue = argv[i + 1];
        if (strName == "--url")
            opt.strUrl = szValue;
        else if (strName == "--selects")
            opt.nSelects = std::atoi(szValue);
        else if (strName == "--writes")
            opt.nWrites = std::atoi(szValue);
        else if (strName == "--blocks")
            opt.nBlocks = std::max(1, std::atoi(szValue));
        else if (strName == "--label")
            opt.strLabel = szValue;
        else
            return false;
    }
    return !opt.strUrl.empty();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    stOptions opt;
    if (!ParseOptions(argc, argv, opt)) {
        std::fprintf(stderr, "usage: bench_reuse --url BASE [--selects N] [--writes N] [--blocks N] [--label TEXT]\n");
        return 2;
    }
    CHttpInterface* pClient = DBInitex(opt.strUrl.c_str(), true);
    if (!pClient) {
        std::fprintf(stderr, "bench_reuse: no service at %s\n", opt.strUrl.c_str());
        return 1;
    }
    char szToken[128] = {};
    if (DBLogin(nullptr, "demo", "web", szToken, sizeof(szToken), true, pClient) != 0) {
        std::fprintf(stderr, "bench_reuse: login failed\n");
        return 1;
    }
    const QString strToken = QString::fromUtf8(szToken);
    const QString strBase = QString::fromStdString(opt.strUrl);
    const QString strSelectUrl = strBase + QStringLiteral("demo/web/Select");
    const QString strUpdateUrl = strBase + QStringLiteral("demo/web/Update");
    std::vector<char> reply(65536);

    // Today's road is the write road: a new handle and connection, closed after.
    auto today = [&](const QString& strUrl, const char* szBody) {
        QByteArray baReply;
        return pClient->PostHttp(QByteArray::fromRawData(szBody, static_cast<int>(std::strlen(szBody))), strUrl,
                                 strToken, baReply, 10000);
    };
    auto library = [&](int nType, const char* szBody) {
        return DBDoInterface("demo", "web", szToken, nType, szBody, reply.data(), static_cast<int>(reply.size()),
                             true, pClient);
    };
    std::vector<stContender> contenders = {
        {"select, today's road", opt.nSelects, [&] { return today(strSelectUrl, g_szSelect); }, {}},
        {"select, kept connection", opt.nSelects, [&] { return library(1, g_szSelect); }, {}},
        {"write, today's road", opt.nWrites, [&] { return today(strUpdateUrl, g_szUpdate); }, {}},
        {"write, DBDoInterface", opt.nWrites, [&] { return library(2, g_szUpdate); }, {}},
    };
    if (!RunBlocks(contenders, opt.nBlocks))
        return 1;
    const double fSelectToday = Median(contenders[0].blockSeconds);
    const double fSelectKept = Median(contenders[1].blockSeconds);
    const double fWriteToday = Median(contenders[2].blockSeconds);
    const double fWriteNow = Median(contenders[3].blockSeconds);
    std::printf("| %s | %d | %.3f | %.3f | %.2f | %.2f | %.3f | %.3f | %.2f |\n", opt.strLabel.c_str(),
                opt.nSelects, fSelectToday * 1e3, fSelectKept * 1e3, fSelectKept / fSelectToday,
                fSelectToday / fSelectKept, fWriteToday * 1e3, fWriteNow * 1e3, fWriteNow / fWriteToday);
    DoRelease(true, pClient);
    return 0;
}
