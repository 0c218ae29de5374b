// The process-wide error record read through DBGetLastError.
#include "lasterror.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

using namespace vesktest;

// Checks how the static record in LastError is filled and read back. SetErrorInfo picks a text,
// stores it with the code and logs both; DBGetLastError copies the pair out, or returns 1 and
// leaves the caller's variables alone. The record is shared state, so the first case needs a
// process in which nothing has been recorded yet.
TEST(ProcessErrorRecord, EmptyRecordRefusedBeforeAnyError)
{
    OnInit(); // binds the log library so the refusal can be read back
    std::string strBuf = Filled(8);
    int nCode = 42;
    EXPECT_EQ(DBGetLastError(&strBuf[0], 8, &nCode), 1);
    EXPECT_EQ(nCode, 42);
    EXPECT_EQ(strBuf, Filled(8));
    // The empty-record message wins over the null-pointer one.
    EXPECT_EQ(DBGetLastError(nullptr, 8, nullptr), 1);
    // The whole log is compared, so order, level and count all matter: one line from OnInit, then
    // one per refused call.
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "启动：超时时间默认10秒"},
        {2, "GetLastError：没有错误信息"},
        {2, "GetLastError：没有错误信息"},
    };
    EXPECT_EQ(LoggedMessages(), expected);
}

TEST(ProcessErrorRecord, TextAsLongAsTheBufferIsCopied)
{
    OnInit();
    LastError::SetErrorInfo(QStringLiteral("获取网络文件失败，连接超时!"), -5, QString(), 200);
    const std::string strText = "获取网络文件失败，连接超时!";
    const int n = static_cast<int>(strText.size());
    struct Row
    {
        int nBufLen;
        int nResult;
    };
    // The text is 13 three-byte characters plus one ASCII byte, so n is 40 and the sizes tried are
    // 39, 40 and 41. The limit counts UTF-8 bytes, not characters.
    for (const Row& row : {Row{n - 1, 1}, Row{n, 0}, Row{n + 1, 0}}) {
        SCOPED_TRACE(row.nBufLen);
        std::string strBuf = Filled(static_cast<size_t>(n + 4));
        int nCode = 42;
        ClearLog();
        EXPECT_EQ(DBGetLastError(&strBuf[0], row.nBufLen, &nCode), row.nResult);
        if (row.nResult == 0) {
            EXPECT_EQ(nCode, -5);
            EXPECT_EQ(strBuf, strText + Filled(4)); // no terminating zero
        } else {
            EXPECT_EQ(nCode, 42);
            EXPECT_EQ(strBuf, Filled(static_cast<size_t>(n + 4)));
            EXPECT_TRUE(LogContains(2, "GetLastError：参数缓存太小"));
        }
    }
}

TEST(ProcessErrorRecord, NullPointersRefusedWithRecordPresent)
{
    OnInit();
    // Without a record the empty-record check would answer first and the null checks would not be
    // reached.
    LastError::SetErrorInfo(QStringLiteral("x"), 3, QString(), 200);
    std::string strBuf = Filled(4);
    int nCode = 42;
    ClearLog();
    EXPECT_EQ(DBGetLastError(&strBuf[0], 4, nullptr), 1);
    EXPECT_EQ(DBGetLastError(nullptr, 4, &nCode), 1);
    EXPECT_EQ(strBuf, Filled(4));
    EXPECT_EQ(nCode, 42);
    EXPECT_EQ(LogCount("GetLastError：指针参数为NULL"), 2);
}

TEST(ProcessErrorRecord, RecordingUsesTheServiceTable)
{
    OnInit();
    ClearLog();
    // Code 1015 is in the table, so its text wins over the fallback "fb"; 9999 is not, so "fb" is
    // stored.
    EXPECT_EQ(LastError::SetErrorInfo(QStringLiteral("svc"), 1015, QStringLiteral("fb"), 200), 1015);
    EXPECT_EQ(LastError::m_strerror, QStringLiteral("票据过期"));
    EXPECT_EQ(LastError::SetErrorInfo(QStringLiteral("svc"), 9999, QStringLiteral("fb"), 200), 9999);
    EXPECT_EQ(LastError::m_strerror, QStringLiteral("fb"));
    // With an empty fallback a generic text comes back. This lookup logs nothing: the four lines
    // below stem from the two SetErrorInfo calls.
    EXPECT_EQ(LastError::GetErrorMsg(QStringLiteral("svc"), 9999, QString()), QStringLiteral("服务访问失败"));
    const std::vector<std::pair<int, std::string>> expected = {
        {2, "错误码：1015，StatusCode: 200，svc"},
        {2, "错误信息转换为：票据过期"},
        {2, "错误码：9999，StatusCode: 200，svc"},
        {2, "错误信息转换为：fb"},
    };
    EXPECT_EQ(LoggedMessages(), expected);
}
