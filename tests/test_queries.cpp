// Server list, service information, channel list and database information:
// their URLs, their own check orders, and replies handed back unread.
#include "scriptedservice.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <functional>

using namespace vesktest;

namespace {

// Puts n1 in place of the first %1 and n2 in place of the first %2, so a too-small text ending in
// (%1<=%2)! becomes (16<=16)! for 16 and 16. Both marks have to be present: find() would otherwise
// give npos, and replace() throws std::out_of_range for it.
std::string Fill(std::string strFormat, int n1, size_t n2)
{
    strFormat.replace(strFormat.find("%1"), 2, std::to_string(n1));
    strFormat.replace(strFormat.find("%2"), 2, std::to_string(n2));
    return strFormat;
}

using QueryCall = std::function<int(char* pBuf, int nBufLen, bool bUseInstance, CHttpInterface* pHttp)>;

// One row for each query function, so that the tests below can run the same checks over all four.
// A new query needs its call, its URL tail and its three texts; the loops then pick it up by
// themselves.
struct stQuery
{
    const char* szName;
    QueryCall fnCall; // service id "s1", token "tok"
    // Appended to svc.Base() as it stands. It serves both as the path a reply is scripted for and
    // as the end of the URL expected in the log and in transport errors, so a leading or trailing
    // slash matters.
    const char* szTail;
    // Whether the request has to carry a Token header. The header must be absent where this is
    // false, not just empty.
    bool bToken;
    const char* szParams;
    // Format for Fill(): %1 is the buffer length passed in, %2 the size of the reply body.
    const char* szTooSmall;
    // Expected in the log after a result of 0 and expected to be missing after a failure.
    const char* szSuccess;
};

const std::vector<stQuery>& Queries()
{
    // Built on the first call and kept until the program ends, so the reference handed out stays
    // valid in each test.
    static const std::vector<stQuery> s_queries = {
        {"server list",
         [](char* pBuf, int nBufLen, bool bOwn, CHttpInterface* pHttp) {
             return DBGetServerList(pBuf, nBufLen, bOwn, pHttp);
         },
         "getserverlist", false, "获取服务参数：", "获取服务失败，内存地址太小(%1<=%2)!", "获取服务成功"},
        {"service information",
         [](char* pBuf, int nBufLen, bool bOwn, CHttpInterface* pHttp) {
             return DBGetServerInfo("s1", "", pBuf, nBufLen, bOwn, pHttp);
         },
         "s1/info", false, "获取服务信息参数：", "获取频道失败，内存地址太小(%1<=%2)!", "获取服务信息成功"},
        {"channel list",
         [](char* pBuf, int nBufLen, bool bOwn, CHttpInterface* pHttp) {
             return DBGetChannelList("s1", pBuf, nBufLen, bOwn, pHttp);
         },
         "s1/getchannels", false, "获取频道参数：", "获取频道失败，内存地址太小(%1<=%2)!", "获取频道成功"},
        {"database information",
         [](char* pBuf, int nBufLen, bool bOwn, CHttpInterface* pHttp) {
             // Same path as the service information but with a slash at the end, and the one query
             // here that takes a token. The two tails are scripted separately.
             return DoGetDBInfo("s1", "tok", pBuf, nBufLen, bOwn, pHttp);
         },
         "s1/info/", true, "获取数据库信息参数：", "获取数据库信息失败，内存地址太小(%1<=%2)!",
         "获取数据库信息成功"},
    };
    return s_queries;
}

} // namespace

TEST(QueryRequest, UrlsAndHeaders)
{
    ScriptedService svc;
    for (const stQuery& query : Queries()) {
        SCOPED_TRACE(query.szName);
        svc.Script("GET", query.szTail, 200, "[]");
        // Drops requests recorded for earlier queries, so that the count of one below belongs to
        // this call alone.
        svc.ClearRequests();
        ClearLog();
        char buf[64];
        EXPECT_EQ(query.fnCall(buf, sizeof(buf), true, svc.Client()), 0);
        const auto requests = svc.Requests();
        // Must stop the test on failure, since the lines below index requests[0].
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].strMethod, "GET");
        EXPECT_EQ(requests[0].strPath, svc.Path(query.szTail));
        EXPECT_EQ(requests[0].Header("content-type"), "application/json; charset=utf-8");
        EXPECT_EQ(requests[0].HasHeader("Token"), query.bToken);
        if (query.bToken) {
            EXPECT_EQ(requests[0].Header("Token"), "tok");
        }
        // The whole log is compared, not searched: first the parameter line with the full URL,
        // then the success line. An additional message or a swapped order fails the test.
        const std::vector<std::pair<int, std::string>> expected = {
            {6, query.szParams + svc.Base() + query.szTail},
            {6, query.szSuccess},
        };
        EXPECT_EQ(LoggedMessages(), expected);
    }
}

TEST(QueryReply, BodyIsHandedBackUnread)
{
    struct Row
    {
        const char* szName;
        // A 404 with a page in it still counts as success: the queries report a body that arrived
        // and leave its status and content to the caller.
        int nStatus;
        std::string strBody;
        int nBufLen;
        int nResult; // on the process-wide path
        std::string strCopied;
    };
    // The body has to be shorter than the buffer length, not equal to it: 15 bytes into 16 are
    // copied, 16 into 16 give -3. A refused body is not cut to fit. In the last row five bytes
    // arrive, but copying ends before the zero byte, which leaves "ab".
    const Row rows[] = {
        {"html error page", 404, "<html><body>not here</body></html>", 64, 0,
         "<html><body>not here</body></html>"},
        {"error envelope is not read", 200, R"({"code":1007,"message":"x"})", 64, 0,
         R"({"code":1007,"message":"x"})"},
        {"15 bytes into 16", 200, std::string(15, 'r'), 16, 0, std::string(15, 'r')},
        {"16 bytes into 16", 200, std::string(16, 'r'), 16, -3, ""},
        {"40 bytes into 20", 200, std::string(40, 'r'), 20, -3, ""},
        {"empty body", 200, "", 16, 0, ""},
        {"body ends at a zero byte", 200, std::string("ab\0cd", 5), 16, 0, "ab"},
    };
    ScriptedService svc;
    for (const stQuery& query : Queries()) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(query.szName) + ": " + row.szName);
            svc.Script("GET", query.szTail, row.nStatus, row.strBody);
            for (bool bOwn : {false, true}) {
                SCOPED_TRACE(bOwn ? "caller's own instance" : "process-wide instance");
                // Puts a known error record in place, so that a success can be seen to leave an
                // older record alone and a failure to replace it.
                SeedErrorRecord(svc.Client());
                ClearLog();
                // More room than the largest nBufLen used (64), so that a write past the stated
                // length changes filler bytes and shows up in the comparison instead of running
                // off the string.
                const size_t nSpace = 80;
                std::string strBuf = Filled(nSpace);
                EXPECT_EQ(query.fnCall(&strBuf[0], row.nBufLen, bOwn, svc.Client()),
                          ExpectedOnPath(bOwn, row.nResult));
                // No zero byte after the reply; nothing at all on failure.
                EXPECT_EQ(strBuf, row.strCopied + Filled(nSpace - row.strCopied.size()));
                if (row.nResult == 0) {
                    // A successful query does not clear the record, so callers have to go by the
                    // return value and not by the record.
                    EXPECT_EQ(ErrorRecord(svc.Client()), g_seedRecord);
                    EXPECT_TRUE(LogContains(6, query.szSuccess));
                } else {
                    // The sizes are part of the text: 40 bytes into 20 must read (20<=40), the
                    // buffer length first and the body size second.
                    EXPECT_EQ(ErrorRecord(svc.Client()),
                              (stErrorRecord{-3, Fill(query.szTooSmall, row.nBufLen, row.strBody.size())}));
                    EXPECT_FALSE(LogContains(6, query.szSuccess));
                }
            }
        }
    }
}

// Rows pass several bad arguments at once, and the record then tells which check ran first. Server
// list: address, buffer. Service information: address, arguments. Channel list: address, id,
// buffer. Database information: id, token, address, buffer. Moving a check in one of these
// functions changes which record its callers see.
TEST(QueryChecks, EachQueryHasItsOwnOrder)
{
    struct Row
    {
        const char* szName;
        // False for a call made without a service address. Such rows either expect the address
        // error or show that an id or token check comes before it.
        bool bAddress;
        RefusedCalls::Call fnCall; // on the caller's own instance
        stErrorRecord record;
    };
    const stErrorRecord listNoAddress = {-4, "获取服务失败，未初始化服务地址!"};
    const stErrorRecord listBuf = {-3, "获取服务失败，内存地址小于16!"};
    const stErrorRecord infoNoAddress = {-4, "获取服务端信息失败，未初始化服务地址!"};
    // One record for a null id, a null parameter, a null buffer and a size of zero or less. This
    // query has no 16-byte minimum, unlike the other three.
    const stErrorRecord infoArgs = {-2, "获取服务端信息失败，参数无效!"};
    const stErrorRecord chanNoAddress = {-4, "获取频道失败，未初始化服务地址!"};
    const stErrorRecord chanId = {-2, "获取频道失败，传入服务id为空!"};
    const stErrorRecord chanBuf = {-3, "获取频道失败，内存地址小于16!"};
    const stErrorRecord dbId = {-2, "传入服务id为空!"};
    const stErrorRecord dbToken = {-2, "传入token为空!"};
    const stErrorRecord dbNoAddress = {-4, "获取数据库信息失败，未初始化服务地址!"};
    const stErrorRecord dbBuf = {-3, "获取数据库信息失败，内存地址小于16!"};
    const Row rows[] = {
        {"server list: no address before the buffer", false,
         [](CHttpInterface* p, char*) { return DBGetServerList(nullptr, 0, true, p); }, listNoAddress},
        {"server list: null buffer", true,
         [](CHttpInterface* p, char*) { return DBGetServerList(nullptr, 64, true, p); }, listBuf},
        {"server list: 15 bytes", true,
         [](CHttpInterface* p, char* b) { return DBGetServerList(b, 15, true, p); }, listBuf},

        {"service information: no address before the arguments", false,
         [](CHttpInterface* p, char*) { return DBGetServerInfo(nullptr, nullptr, nullptr, 0, true, p); },
         infoNoAddress},
        {"service information: null parameter", true,
         [](CHttpInterface* p, char* b) { return DBGetServerInfo("s1", nullptr, b, 64, true, p); },
         infoArgs},
        {"service information: null service id", true,
         [](CHttpInterface* p, char* b) { return DBGetServerInfo(nullptr, "", b, 64, true, p); },
         infoArgs},
        {"service information: null buffer", true,
         [](CHttpInterface* p, char*) { return DBGetServerInfo("s1", "", nullptr, 64, true, p); },
         infoArgs},
        {"service information: size 0", true,
         [](CHttpInterface* p, char* b) { return DBGetServerInfo("s1", "", b, 0, true, p); }, infoArgs},
        {"service information: negative size", true,
         [](CHttpInterface* p, char* b) { return DBGetServerInfo("s1", "", b, -5, true, p); }, infoArgs},

        {"channel list: no address whatever the id", false,
         [](CHttpInterface* p, char*) { return DBGetChannelList("  ", nullptr, 0, true, p); },
         chanNoAddress},
        {"channel list: blank id before the buffer", true,
         [](CHttpInterface* p, char*) { return DBGetChannelList(" \t", nullptr, 0, true, p); }, chanId},
        {"channel list: null id", true,
         [](CHttpInterface* p, char* b) { return DBGetChannelList(nullptr, b, 64, true, p); }, chanId},
        {"channel list: null buffer", true,
         [](CHttpInterface* p, char*) { return DBGetChannelList("s1", nullptr, 64, true, p); }, chanBuf},
        {"channel list: 15 bytes", true,
         [](CHttpInterface* p, char* b) { return DBGetChannelList("s1", b, 15, true, p); }, chanBuf},

        {"database information: blank id before the address", false,
         [](CHttpInterface* p, char*) { return DoGetDBInfo(" ", "", nullptr, 0, true, p); }, dbId},
        {"database information: blank token before the address", false,
         [](CHttpInterface* p, char*) { return DoGetDBInfo("s1", "  ", nullptr, 0, true, p); }, dbToken},
        {"database information: null token", true,
         [](CHttpInterface* p, char* b) { return DoGetDBInfo("s1", nullptr, b, 64, true, p); }, dbToken},
        {"database information: no address before the buffer", false,
         [](CHttpInterface* p, char*) { return DoGetDBInfo("s1", "tok", nullptr, 0, true, p); },
         dbNoAddress},
        {"database information: null buffer", true,
         [](CHttpInterface* p, char*) { return DoGetDBInfo("s1", "tok", nullptr, 64, true, p); }, dbBuf},
        {"database information: 15 bytes", true,
         [](CHttpInterface* p, char* b) { return DoGetDBInfo("s1", "tok", b, 15, true, p); }, dbBuf},
    };
    RefusedCalls refused(6);
    refused.ExpectAll(rows,
                      [](const Row& row, CHttpInterface* pHttp, char* pBuf) { return row.fnCall(pHttp, pBuf); });
}

TEST(QueryChecks, ProcessWidePathPassesTheCodeOn)
{
    // No service address is set after this, so the calls below are refused before any request.
    CHttpInterface* pHttp = OnInit();
    char buf[64];
    EXPECT_EQ(DBGetServerList(buf, sizeof(buf), false, nullptr), -4);
    // The same refusal on the caller's own instance gives a plain 1; the -4 is then found in the
    // error record.
    EXPECT_EQ(DBGetServerList(buf, sizeof(buf), true, pHttp), 1);
    EXPECT_EQ(ErrorRecord(pHttp), (stErrorRecord{-4, "获取服务失败，未初始化服务地址!"}));
    // There is no address here either, yet the result is -2 and not -4, because the blank token is
    // checked first.
    EXPECT_EQ(DoGetDBInfo("s1", " ", buf, sizeof(buf), false, nullptr), -2);
}

TEST(QueryServerInfo, AnySizeAboveZeroAndAnyIdPass)
{
    ScriptedService svc;
    // Four bytes without a terminator. They are compared as std::string(buf, 4), which also shows
    // that no zero byte is added after a reply.
    char buf[4] = {'#', '#', '#', '#'};

    svc.Script("GET", "s1/info", 200, "");
    // An empty body fits a size of 1 because 0 < 1, and nothing is written. The second argument
    // has to be non-null, but its text is not part of the scripted path.
    EXPECT_EQ(DBGetServerInfo("s1", "ignored", buf, 1, false, nullptr), 0);
    EXPECT_EQ(std::string(buf, 4), "####");

    svc.Script("GET", "s1/info", 200, "x");
    // One byte into a size of 1 is refused by the same rule (1<=1), and the buffer keeps its
    // filler.
    EXPECT_EQ(DBGetServerInfo("s1", "ignored", buf, 1, false, nullptr), -3);
    EXPECT_EQ(ErrorRecord(svc.Client()), (stErrorRecord{-3, "获取频道失败，内存地址太小(1<=1)!"}));
    EXPECT_EQ(std::string(buf, 4), "####");

    // An empty id is not refused: the URL reads base, "", "/info".
    svc.ClearRequests();
    svc.Script("GET", "/info", 200, "ok");
    EXPECT_EQ(DBGetServerInfo("", "", buf, 3, false, nullptr), 0);
    ASSERT_EQ(svc.Requests().size(), 1u);
    EXPECT_EQ(svc.Requests()[0].strPath, svc.Path("/info"));
    EXPECT_EQ(std::string(buf, 4), "ok##");
}

TEST(QueryChannels, BlanksAroundTheIdGoIntoTheUrl)
{
    ScriptedService svc;
    char buf[64];
    // libcurl refuses a URL with a blank (CURLE_URL_MALFORMAT) before sending.
    EXPECT_EQ(DBGetChannelList(" s1 ", buf, sizeof(buf), false, nullptr), 1);
    EXPECT_EQ(ErrorRecord(svc.Client()),
              (stErrorRecord{-1, "get curl：" + svc.Base() + " s1 /getchannels，返回码3"}));
    EXPECT_TRUE(svc.Requests().empty());
    // The parameter line is logged before the transport runs, so it is there even though no
    // request went out.
    EXPECT_TRUE(LogContains(6, "获取频道参数：" + svc.Base() + " s1 /getchannels"));
}

TEST(QueryTransport, UnreachableServiceReturnsTheTransportsOne)
{
    ScriptedService svc;
    // Read while the service still runs, because the expected error texts need the address after
    // Stop().
    const std::string strBase = svc.Base();
    svc.Stop();
    for (const stQuery& query : Queries()) {
        for (bool bOwn : {false, true}) {
            SCOPED_TRACE(std::string(query.szName) + (bOwn ? ", own instance" : ", process-wide"));
            ClearLog();
            std::string strBuf = Filled(64);
            // A transport failure gives 1 on both paths. This differs from refused arguments and
            // small buffers, whose negative code comes back on the process-wide path. The -1 is in
            // the record.
            EXPECT_EQ(query.fnCall(&strBuf[0], 64, bOwn, svc.Client()), 1);
            EXPECT_EQ(strBuf, Filled(64));
            // 7 is libcurl's CURLE_COULDNT_CONNECT: nothing listens on the port any more.
            EXPECT_EQ(ErrorRecord(svc.Client()),
                      (stErrorRecord{-1, "get curl：" + strBase + query.szTail + "，返回码7"}));
            EXPECT_FALSE(LogContains(6, query.szSuccess));
        }
    }
}

TEST(ServiceRuleS, NoClientGivesMinusOneAndLogsNothing)
{
    using Call = std::function<int(bool bUseInstance)>;
    struct Row
    {
        const char* szName;
        Call fnCall; // with a null pHttp
    };
    char buf[64];
    // Each call has valid arguments, so the missing client is the one reason left for a refusal.
    // The flag picks the path: true uses the null pHttp, false the process-wide client.
    const Row rows[] = {
        {"DBLogin", [&](bool b) { return DBLogin("", "s1", "web", buf, 64, b, nullptr); }},
        {"DBDoInterface",
         [&](bool b) { return DBDoInterface("s1", "web", "tok", 1, "x", buf, 64, b, nullptr); }},
        {"DBGetServerList", [&](bool b) { return DBGetServerList(buf, 64, b, nullptr); }},
        {"DBGetServerInfo", [&](bool b) { return DBGetServerInfo("s1", "", buf, 64, b, nullptr); }},
        {"DBGetChannelList", [&](bool b) { return DBGetChannelList("s1", buf, 64, b, nullptr); }},
        {"DoGetDBInfo", [&](bool b) { return DoGetDBInfo("s1", "tok", buf, 64, b, nullptr); }},
    };
    // Before any initialisation neither path has a client.
    for (const Row& row : rows) {
        // This loop needs a process without a process-wide client. One left over from an earlier
        // test in the same process would make the calls with false give something other than -1.
        SCOPED_TRACE(row.szName);
        EXPECT_EQ(row.fnCall(true), -1);
        EXPECT_EQ(row.fnCall(false), -1);
    }
    // After the process-wide client is released: still -1, and nothing logged.
    OnInit();
    ASSERT_EQ(DoRelease(false, nullptr), 0);
    // Removes whatever initialising and releasing logged, so that the final check sees the twelve
    // calls alone.
    ClearLog();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        EXPECT_EQ(row.fnCall(true), -1);
        EXPECT_EQ(row.fnCall(false), -1);
    }
    EXPECT_TRUE(LoggedMessages().empty());
}
