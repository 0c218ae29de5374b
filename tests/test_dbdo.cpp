// Database operations: the path of each kind, the request sent unchanged, the
// order of the checks and how the reply envelope decides what the caller gets.
#include "scriptedservice.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <climits>

using namespace vesktest;

namespace {

// Each test scripts replies for a method and path on a ScriptedService, calls DBDoInterface, and
// then compares the returned code, the requests the service received, the client's error record
// and the logged messages. The second-to-last argument of the call selects the client: true uses
// the one passed in, false the process-wide one, which also reaches the scripted service here.
// Requests and log lines pile up between calls, so the loops that count them clear them first.
// Most cases sit in tables, one row per call or pair of calls.
const char g_szData[] = R"({"sql":"select * from t where name='中文'"})";

// A reply object of exactly nSize bytes whose "code" is 0.
std::string SuccessOfSize(size_t nSize)
{
    // The base text is 10 bytes, so nSize must be at least 10, or the unsigned subtraction wraps
    // around. SuccessOfSize(15) appends 5 blanks, which JSON allows after a value.
    const std::string strBody = R"({"code":0})";
    return strBody + std::string(nSize - strBody.size(), ' ');
}

// Index of the first logged message equal to (nLevel, strText), or -1.
int IndexOf(const std::vector<std::pair<int, std::string>>& messages, int nLevel,
            const std::string& strText)
{
    // The first match wins. The caller uses the position to look at the two messages that follow,
    // so it needs an index and not just a yes or no.
    for (size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].first == nLevel && messages[i].second == strText)
            return int(i);
    }
    return -1;
}

} // namespace

TEST(DBDoRequest, EveryKindPostsToItsPath)
{
    struct Row
    {
        int nType;
        const char* szPath;
    };
    // Kinds 1 to 7 each have their own path. Anything outside that range is treated as a select,
    // which the neighbours 0 and 8, a negative number and both int limits check.
    const Row rows[] = {
        {1, "Select"},    {2, "Update"}, {3, "Delete"},           {4, "Insert"},
        {5, "Procedure"}, {6, "Batch"},  {7, "BatchTransaction"}, {0, "Select"},
        {-1, "Select"},   {8, "Select"}, {INT_MIN, "Select"},      {INT_MAX, "Select"},
    };
    ScriptedService svc;
    // One script per path is enough for the whole loop: "Select" answers six of the twelve rows.
    for (const char* szPath : {"Select", "Update", "Delete", "Insert", "Procedure", "Batch",
                               "BatchTransaction"})
        svc.Script("POST", std::string("s1/web/") + szPath, 200, R"({"code":0})");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.nType);
        // Without this the count of exactly one request below would include the earlier rows, and
        // LogContains could match an address logged by one of them.
        svc.ClearRequests();
        ClearLog();
        char buf[64];
        EXPECT_EQ(DBDoInterface("s1", "web", "tok", row.nType, g_szData, buf, sizeof(buf), true,
                                svc.Client()),
                  0);
        const auto requests = svc.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].strMethod, "POST");
        EXPECT_EQ(requests[0].strPath, svc.Path(std::string("s1/web/") + row.szPath));
        // A successful call logs its address at level 1. The reply tests below look for the same
        // text at level 6 after a failure.
        EXPECT_TRUE(LogContains(1, "DBDoInterface地址: " + svc.Base() + "s1/web/" + row.szPath));
    }
}

TEST(DBDoRequest, BodyAndTokenGoOutAsPassed)
{
    struct Row
    {
        const char* szName;
        // A const char* would lose everything after the first zero byte, so the row is built with
        // an explicit length of 7 and the loop passes data().
        std::string strData; // may hold a zero byte
        std::string strBody;
    };
    const Row rows[] = {
        {"request text unchanged", g_szData, g_szData},
        {"not JSON either", "plain text, not wrapped", "plain text, not wrapped"},
        {"empty text", "", ""},
        {"up to the first zero byte", std::string("abc\0def", 7), "abc"},
    };
    ScriptedService svc;
    svc.Script("POST", "s1/web/Select", 200, R"({"code":0})");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        svc.ClearRequests();
        const std::string strData = row.strData + std::string(1, '\0');
        char buf[64];
        // The client pointer may be null because false selects the process-wide client. The token
        // has blanks on both sides, so this also shows that a padded token passes the blank check.
        EXPECT_EQ(DBDoInterface("s1", "web", " tok ", 1, strData.data(), buf, sizeof(buf), false,
                                nullptr),
                  0);
        const auto requests = svc.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].strMethod, "POST");
        EXPECT_EQ(requests[0].strBody, row.strBody);
        // The content type says JSON whatever the text is, even for the plain and the empty row.
        EXPECT_EQ(requests[0].Header("content-type"), "application/json; charset=utf-8");
        // The server trims header values; that the blanks travel is the transport's affair.
        EXPECT_EQ(requests[0].Header("Token"), "tok");
    }
}

TEST(DBDoRequest, CallerTextsAreNotTrimmedIntoTheUrl)
{
    ScriptedService svc;
    char buf[64];
    // libcurl refuses a URL with a blank (CURLE_URL_MALFORMAT) before sending.
    EXPECT_EQ(DBDoInterface("s1", " web", "tok", 2, "x", buf, sizeof(buf), false, nullptr), 1);
    // The two numbers differ on purpose: the call returns 1, while the record holds -1 and carries
    // libcurl's own code, 3, in its text. The address in that text still has the blank, so the
    // client type was joined in as passed.
    EXPECT_EQ(ErrorRecord(svc.Client()),
              (stErrorRecord{-1, "post curl：" + svc.Base() + "s1/ web/Update，返回码3"}));
    EXPECT_TRUE(svc.Requests().empty());
}

TEST(DBDoChecks, ArgumentsAreCheckedBeforeTheAddress)
{
    struct Row
    {
        const char* szName;
        bool bAddress;
        const char* szServiceId;
        const char* szClientType;
        const char* szToken;
        bool bNullData;
        bool bNullBuf;
        int nBufLen;
        stErrorRecord record;
    };
    const stErrorRecord noService = {-2, "传入服务id为空!"};
    const stErrorRecord noType = {-2, "传入客户端类型为空!"};
    const stErrorRecord noToken = {-2, "传入token为空!"};
    const stErrorRecord smallBuf = {-3, "内存地址小于16!"};
    const stErrorRecord noAddress = {-4, "服务调用失败，未初始化服务地址!"};
    // Several rows break more than one rule, and the record tells which check came first: service
    // id, client type, token, data and buffer together, then the address. The first row fails the
    // first four and reports only the service id. A length of 15 is refused and 16 is accepted, as
    // the last row gets past the buffer check to the address.
    const Row rows[] = {
        {"blank service id first", true, " ", "", "", true, true, 0, noService},
        {"null service id", true, nullptr, "web", "tok", false, false, 64, noService},
        {"blank client type before the token", true, "s1", "  ", "", true, true, 0, noType},
        {"blank token before the buffer", true, "s1", "web", "\t ", true, false, 64, noToken},
        {"null token", true, "s1", "web", nullptr, false, false, 64, noToken},
        {"null data with a large buffer", true, "s1", "web", "tok", true, false, 64, smallBuf},
        {"null buffer", true, "s1", "web", "tok", false, true, 64, smallBuf},
        {"15 bytes", true, "s1", "web", "tok", false, false, 15, smallBuf},
        {"no address still reports a blank client type", false, "s1", "", "tok", false, false, 64,
         noType},
        {"no address still reports a bad buffer", false, "s1", "web", "tok", false, false, 8,
         smallBuf},
        {"no address with good arguments", false, "s1", "web", "tok", false, false, 16, noAddress},
    };
    RefusedCalls refused(1);
    refused.ExpectAll(rows, [](const Row& row, CHttpInterface* pHttp, char* pBuf) {
        return DBDoInterface(row.szServiceId, row.szClientType, row.szToken, 1, row.bNullData ? nullptr : "x",
                             row.bNullBuf ? nullptr : pBuf, row.nBufLen, true, pHttp);
    });

    // The same check on the process-wide path: the refusal code -3 is itself the return value.
    EXPECT_EQ(DBDoInterface("s1", "web", "tok", 1, "x", nullptr, 64, false, nullptr), -3);
}

TEST(DBDoReply, EnvelopeDecidesWhatTheCallerGets)
{
    struct Row
    {
        const char* szName;
        int nStatus;
        std::string strBody;
        int nBufLen;
        int nResult; // on the process-wide path
        stErrorRecord record; // g_seedRecord for a success
    };
    const std::string strRows = R"({"code":0,"message":"","data":[{"名":"值"}]})";
    // Only a whole number in "code" counts as an error code; a string, a fraction or null reads as
    // 0, and the reply is copied. The HTTP status does not decide: 500 with code 0 succeeds. A
    // reply must be shorter than the buffer, so 15 bytes fit into 16 but 16 do not. For 1007 and
    // 1015 a fixed text replaces the service's message, while 1002 and 1008 keep it.
    const Row rows[] = {
        {"success copies the whole reply", 200, strRows, 64, 0, g_seedRecord},
        {"status 500 with code 0", 500, R"({"code":0})", 16, 0, g_seedRecord},
        {"string code counts as 0", 200, R"({"code":"1007","message":"x"})", 64, 0, g_seedRecord},
        {"fractional code counts as 0", 200, R"({"code":1007.5})", 64, 0, g_seedRecord},
        {"null code counts as 0", 200, R"({"code":null})", 64, 0, g_seedRecord},
        {"15 bytes into 16", 200, SuccessOfSize(15), 16, 0, g_seedRecord},
        {"16 bytes into 16", 200, SuccessOfSize(16), 16, -3, {-3, "服务调用失败，缓存太小!"}},
        {"1007 through the table", 200, R"({"code":1007,"message":"bad ticket"})", 64, 1007,
         {1007, "票据非法"}},
        {"1015 through the table", 200, R"({"code":1015,"message":"old"})", 64, 1015, {1015, "票据过期"}},
        {"1002 keeps the message", 200, R"({"code":1002,"message":"服务说明"})", 64, 1002,
         {1002, "服务说明"}},
        {"1008 keeps the message", 200, R"({"code":1008,"message":"own 1008"})", 64, 1008,
         {1008, "own 1008"}},
        {"1008 without message", 200, R"({"code":1008})", 64, 1008, {1008, ""}},
        {"unknown code falls back", 200, R"({"code":3000,"message":"x"})", 64, 3000,
         {3000, "服务调用失败"}},
        {"no code member", 200, R"({"data":[1,2]})", 64, -102,
         {-102, "解析json文件错误！返回没有code字段"}},
        {"array", 200, R"([{"code":0}])", 64, -103, {-103, "解析json对象错误！"}},
        {"empty body", 200, "", 64, -101, {-101, "解析json文件错误！"}},
        {"html page", 404, "<html>gone</html>", 64, -101, {-101, "解析json文件错误！"}},
        {"truncated json", 200, R"({"code":0,"data":[)", 64, -101, {-101, "解析json文件错误！"}},
    };
    ScriptedService svc;
    const std::string strUrl = svc.Base() + "s1/web/Select";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        svc.Script("POST", "s1/web/Select", row.nStatus, row.strBody);
        for (bool bOwn : {false, true}) {
            SCOPED_TRACE(bOwn ? "caller's own instance" : "process-wide instance");
            // A success must leave the record alone. Seeding it with a known value makes that
            // visible, since success rows expect g_seedRecord back.
            SeedErrorRecord(svc.Client());
            ClearLog();
            // The string is larger than either length passed as nBufLen, 16 or 64, so a write
            // beyond the stated length would change the filler and fail the comparison.
            const size_t nSpace = 80;
            std::string strBuf = Filled(nSpace);
            EXPECT_EQ(DBDoInterface("s1", "web", "tok", 1, g_szData, &strBuf[0], row.nBufLen, bOwn,
                                    bOwn ? svc.Client() : nullptr),
                      ExpectedOnPath(bOwn, row.nResult));
            EXPECT_EQ(ErrorRecord(svc.Client()), row.record);

            const auto messages = LoggedMessages();
            const int nAddress = IndexOf(messages, 6, "DBDoInterface地址: " + strUrl);
            // Address and parameters appear at level 6 only after a failure; a success must leave
            // that level empty.
            if (row.nResult == 0) {
                // Reply bytes, no zero byte after them.
                EXPECT_EQ(strBuf, row.strBody + Filled(nSpace - row.strBody.size()));
                EXPECT_TRUE(LogContains(1, "DBDoInterface成功"));
                EXPECT_TRUE(LinesAt(6).empty());
            } else {
                EXPECT_EQ(strBuf, Filled(nSpace));
                // The request is logged right before the error it met.
                ASSERT_GE(nAddress, 0);
                // Both following entries are indexed directly, so the bound is asserted first; the
                // assertion before it rules out -1, which the cast would turn into a huge number.
                ASSERT_LT(size_t(nAddress + 2), messages.size());
                EXPECT_EQ(messages[nAddress + 1],
                          (std::pair<int, std::string>{6, std::string("DBDoInterface参数: ") + g_szData}));
                EXPECT_EQ(messages[nAddress + 2].first, 2);
                EXPECT_EQ(messages[nAddress + 2].second.rfind("错误码：", 0), 0u)
                    << messages[nAddress + 2].second;
                EXPECT_EQ(LinesAt(6).size(), 2u);
            }
        }
    }
}

TEST(DBDoTransport, UnreachableServiceReturnsTheTransportsOne)
{
    ScriptedService svc;
    // The address is taken before Stop, while the service is still running, because the expected
    // error text must name it.
    const std::string strUrl = svc.Base() + "s1/web/Insert";
    svc.Stop();
    for (bool bOwn : {false, true}) {
        SCOPED_TRACE(bOwn ? "caller's own instance" : "process-wide instance");
        ClearLog();
        std::string strBuf = Filled(64);
        // Both paths return 1 here, so the expectation does not go through ExpectedOnPath as it
        // does for reply errors.
        EXPECT_EQ(DBDoInterface("s1", "web", "tok", 4, g_szData, &strBuf[0], 64, bOwn, svc.Client()), 1);
        EXPECT_EQ(strBuf, Filled(64));
        // Code 7 is libcurl's failure to connect, the result of nobody listening on the port any
        // more.
        EXPECT_EQ(ErrorRecord(svc.Client()), (stErrorRecord{-1, "post curl：" + strUrl + "，返回码7"}));
        EXPECT_TRUE(LinesAt(6).empty()) << "no level-6 lines of the operation";
    }
}
