// A few thousand mixed calls against loopback peers: logins, operations,
// queries, file queries, failures among them. Open descriptors must not grow,
// and neither may memory beyond the allocator's noise.
#include "scriptedservice.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>

#include <chrono>
#include <fstream>
#include <thread>
#include <unistd.h>

using namespace vesktest;

namespace {

#if defined(__SANITIZE_ADDRESS__)
const bool g_bSanitized = true; // its quarantine holds freed memory back
#else
const bool g_bSanitized = false;
#endif

const int g_nWarmUp = 200;
const int g_nRounds = 2000;

int OpenDescriptors()
{
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

long ResidentKiB()
{
    std::ifstream statm("/proc/self/statm");
    long nPages = 0;
    long nResident = 0;
    statm >> nPages >> nResident;
    return nResident * (sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

TEST(Soak, MixedCallsDoNotGrowDescriptorsOrMemory)
{
#ifndef __linux__
    GTEST_SKIP() << "reads /proc";
#endif
    ScriptedService svc;
    svc.Script("POST", "s1/web/login", 200, R"({"code":0,"token":"tok-1"})");
    svc.Script("POST", "s1/web/Select", 200, R"({"code":0,"data":[{"id":1,"name":"张三"}]})");
    svc.Script("POST", "s1/web/Update", 200, R"({"code":1015,"message":"expired"})");
    svc.Script("GET", "s1/getchannels", 200, "[1,2,3]");
    svc.Script("GET", "s1/info/", 200, R"({"db":"main"})");
    // Not compressible, so the server states the file's own length.
    TestHttpServer files;
    files.Reply("HEAD", "/f.bin", 200, std::string(1000, 'f'), "application/octet-stream");
    files.Reply("GET", "/f.bin", 200, std::string(1000, 'f'), "application/octet-stream");
    const std::string strFile = files.BaseUrl() + "f.bin";
    CHttpInterface* p = svc.Client();

    auto round = [&](int i) {
        char buf[2048];
        switch (i % 8) {
        case 0: EXPECT_EQ(DBLogin("", "s1", "web", buf, sizeof(buf), true, p), 0); break;
        case 1: EXPECT_EQ(DBDoInterface("s1", "web", "tok-1", 1, "{}", buf, sizeof(buf), true, p), 0); break;
        case 2: EXPECT_EQ(DBDoInterface("s1", "web", "tok-1", 2, "{}", buf, sizeof(buf), false, nullptr), 1015); break;
        case 3: EXPECT_EQ(DBGetChannelList("s1", buf, sizeof(buf), true, p), 0); break;
        case 4: EXPECT_EQ(DoGetDBInfo("s1", "tok-1", buf, sizeof(buf), true, p), 0); break;
        case 5: EXPECT_EQ(DoGetHttpFileSize(strFile.c_str()), 1000); break;
        case 6: EXPECT_EQ(DoGetHttpFileContent(strFile.c_str(), buf, sizeof(buf)), 1000); break;
        default: EXPECT_EQ(DBGetServerList(buf, 8, true, p), 1); break; // too small
        }
        ClearLog(); // the recording log would otherwise grow by itself
    };

    for (int i = 0; i < g_nWarmUp; ++i)
        round(i);
    const int nFds = OpenDescriptors();
    const long nRss = ResidentKiB();
    for (int i = 0; i < g_nRounds && !HasFailure(); ++i)
        round(i);
    // The test's own servers close their side of the last connections in
    // their threads, a moment after the client has its reply; on a loaded
    // machine that moment can come after the count. A leak never settles.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (OpenDescriptors() > nFds && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(OpenDescriptors(), nFds) << "descriptors left open";
    if (!g_bSanitized) {
        EXPECT_LT(ResidentKiB() - nRss, 4096) << "resident memory grew";
    }
}
