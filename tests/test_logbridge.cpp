// The log bridge, built once per log library beside the binary: the
// recording one, none at all, a file that is no library, and one that lacks
// "WriteFileLog" (VESK_LOG_VARIANT selects which cases apply).
#include "testsupport.h"
#include "veskqlogapi.h"
#include "vesksqlwebinterface.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace vesktest;

// Drives CVeskQLogApi directly and through the DB functions, then compares what reached the
// library with RecordedLog. Load creates one static loader and binds the functions it finds; the
// Do... calls forward to them and return -1 where nothing is bound. While a loader exists, even a
// failed one, a further Load returns true without binding anew, and UnLoad removes it. Cases
// therefore depend on whether an earlier call in the process has already loaded.
#define LOG_RECORDING 0
// These names must be defined before the first #if, which reads an unknown name as 0: a misspelt
// LOG_PARTIAL would silently match LOG_RECORDING.
#define LOG_NONE 1
#define LOG_BROKEN 2
#define LOG_PARTIAL 3

namespace {

// The build with no library compiles no case that calls this, hence maybe_unused.
// applicationDirPath needs an existing QCoreApplication.
[[maybe_unused]] QString LogLibraryPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/VeskQLogd.so");
}

} // namespace

#if VESK_LOG_VARIANT == LOG_RECORDING || VESK_LOG_VARIANT == LOG_PARTIAL

TEST(LogBridge, MessagesArriveAsUtf8WithTheLogName)
{
    TestHttpServer server;
    server.Reply("GET", "/getserverlist", 200, "[]");
    ASSERT_NE(DBInitex(server.BaseUrl().c_str(), true), nullptr);
    const std::vector<LogLine> log = RecordedLog();
    // Stops the test before log[0] and log[1] are read from a shorter list; later messages are
    // allowed.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], (LogLine{"Initial", "VeskSqlWebInterface", 0, ""}));
    EXPECT_EQ(log[1], (LogLine{"WriteLog", "VeskSqlWebInterface", 1, "启动：超时时间默认10秒"}));
    // Spelled-out bytes pin UTF-8 even if the compiler encodes literals differently. "10" is a
    // separate literal because a hex escape swallows following hex digits, so \xA410 would be one
    // escape.
    EXPECT_EQ(log[1].strText, "\xE5\x90\xAF\xE5\x8A\xA8\xEF\xBC\x9A\xE8\xB6\x85\xE6\x97\xB6\xE6\x97\xB6"
                              "\xE9\x97\xB4\xE9\xBB\x98\xE8\xAE\xA4" "10" "\xE7\xA7\x92");
}

TEST(LogBridge, WriteBeforeInitialCarriesAnEmptyName)
{
    CVeskQLogApi::Load(LogLibraryPath());
    EXPECT_EQ(CVeskQLogApi::DoWriteLog(6, QStringLiteral("早")), 0);
    const std::vector<LogLine> log = RecordedLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], (LogLine{"WriteLog", "", 6, "早"}));
}

TEST(LogBridge, LoadOnceThenUnload)
{
    const bool bComplete = VESK_LOG_VARIANT == LOG_RECORDING;
    // False here means incomplete, not unusable: without WriteFileLog the other functions stay
    // bound, as the calls below show.
    EXPECT_EQ(CVeskQLogApi::Load(LogLibraryPath()), bComplete);
    EXPECT_TRUE(CVeskQLogApi::Load(QStringLiteral("/nonexistent/VeskQLogd.so"))); // loader kept
    EXPECT_EQ(CVeskQLogApi::DoInitial(QStringLiteral("name")), 0);
    EXPECT_EQ(CVeskQLogApi::DoWriteLogEx(QStringLiteral("other"), 2, QStringLiteral("ex")), 0);
    EXPECT_EQ(CVeskQLogApi::DoWriteFileLog(QStringLiteral("a"), QStringLiteral("b")), bComplete ? 0 : -1);
    const std::vector<LogLine> log = RecordedLog();
    // The Ex call arrives as WriteLog under its own name "other", not the initial "name". In the
    // partial build it is still the last line, since the failed WriteFileLog call records nothing.
    EXPECT_EQ(log.back(), bComplete ? (LogLine{"WriteFileLog", "a", 0, "b"})
                                    : (LogLine{"WriteLog", "other", 2, "ex"}));

    EXPECT_TRUE(CVeskQLogApi::UnLoad());
    EXPECT_FALSE(CVeskQLogApi::UnLoad());
    EXPECT_EQ(CVeskQLogApi::DoWriteLog(1, QStringLiteral("after")), -1);
    EXPECT_EQ(CVeskQLogApi::DoInitial(QStringLiteral("x")), -1);
}

#endif

#if VESK_LOG_VARIANT == LOG_PARTIAL

TEST(LogBridge, LibraryWithoutWriteFileLogStillLogs)
{
    TestHttpServer server;
    server.Reply("GET", "/getserverlist", 200, "[]");
    ASSERT_EQ(DBInit(server.BaseUrl().c_str(), false, nullptr), 0);
    EXPECT_TRUE(LogContains(6, "初始化成功：" + server.BaseUrl()));
    EXPECT_EQ(CVeskQLogApi::DoWriteFileLog(QStringLiteral("a"), QStringLiteral("b")), -1);
}

#endif

#if VESK_LOG_VARIANT == LOG_NONE || VESK_LOG_VARIANT == LOG_BROKEN

TEST(LogBridge, EverythingWorksWithLoggingOff)
{
    TestHttpServer server;
    server.Reply("GET", "/getserverlist", 200, "[\"s1\"]");
    CHttpInterface* pHttp = DBInitex(server.BaseUrl().c_str(), true);
    ASSERT_NE(pHttp, nullptr);
    char buf[64] = {};
    EXPECT_EQ(DBGetServerList(buf, sizeof(buf), true, pHttp), 0);
    EXPECT_STREQ(buf, "[\"s1\"]");
    // Four bytes are below the minimum of 16. The call takes the process-wide path, yet its error
    // is read through pHttp below, so both reach the same record.
    EXPECT_EQ(DBGetServerList(buf, 4, false, nullptr), -3);
    char err[128] = {};
    EXPECT_EQ(DBGetLastErrorEx(err, sizeof(err), true, pHttp), -3);
    EXPECT_STREQ(err, "获取服务失败，内存地址小于16!");
    EXPECT_EQ(DoRelease(true, pHttp), 0);

    EXPECT_EQ(CVeskQLogApi::DoWriteLog(2, QStringLiteral("nothing bound")), -1);
    EXPECT_EQ(CVeskQLogApi::DoWriteFileLog(QStringLiteral("a"), QStringLiteral("b")), -1);
    EXPECT_TRUE(RecordedLog().empty());
}

#endif

#if VESK_LOG_VARIANT == LOG_BROKEN

TEST(LogBridge, BrokenLibraryIsNotRetried)
{
    CHttpInterface* pFirst = OnInit();
    // The failed loader is kept: the next Load reports it present and binds nothing.
    EXPECT_TRUE(CVeskQLogApi::Load(LogLibraryPath()));
    OnInit();
    DoRelease(true, pFirst);
    EXPECT_EQ(CVeskQLogApi::DoInitial(QStringLiteral("x")), -1);
    EXPECT_EQ(CVeskQLogApi::DoWriteLog(1, QStringLiteral("x")), -1);
    // True because the failed loader still counts as loaded.
    EXPECT_TRUE(CVeskQLogApi::UnLoad());
}

TEST(LogBridge, FirstLoadOfBrokenLibraryFails)
{
    // The same call gives two results: the first attempt fails, the second finds the kept loader.
    // This needs a start without a loader, which the UnLoad ending the previous case provides.
    EXPECT_FALSE(CVeskQLogApi::Load(LogLibraryPath()));
    EXPECT_TRUE(CVeskQLogApi::Load(LogLibraryPath()));
}

#endif
