// Bad input from the host: null pointers in every pointer argument, sizes of
// 0, -1 and INT_MAX, texts that are not UTF-8, URLs with blanks, line breaks
// and non-Latin characters. No crash, the documented result, and on every
// failure the caller's buffer untouched.
#include "ftpserver.h"
#include "hostilepeer.h"
#include "scriptedservice.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <climits>
#include <functional>

using namespace vesktest;

namespace {

// The real size of every row's buffer. Rows that claim INT_MAX pass a size far beyond it, so their
// scripted answers have to stay short enough to fit into these 64 bytes.
const size_t g_nBuf = 64;

// One call with its expected result and the bytes it should leave at the start of the buffer.
struct stBadRow
{
    const char* szName;
    // Gets the marker-filled buffer. Rows that pass a null buffer or call a function without one
    // ignore the argument.
    std::function<long long(char* pBuf)> fnCall;
    long long nResult;
    // Compared by its full length, so a terminator counts when it is part of the string:
    // std::string("t", 2) expects 't', a zero byte and 62 markers. A row written as the plain
    // literal "[]" expects a marker right after the bracket, that is, no terminator from the call.
    std::string strWritten; // empty: the buffer must stay untouched
};

// Runs the rows in table order on shared state: an error record left by one row is still there for
// the next ones. Moving rows can therefore change what later ones see.
void RunRows(const std::vector<stBadRow>& rows)
{
    for (const stBadRow& row : rows) {
        // Adds the row's name to any failure reported in this scope; the line number alone would
        // be the same for all rows.
        SCOPED_TRACE(row.szName);
        std::string strBuf = Filled(g_nBuf);
        EXPECT_EQ(row.fnCall(&strBuf[0]), row.nResult);
        // The part after the expected text must still be markers: "ZG" becomes "ZG" followed by 62
        // '#'. Comparing the whole buffer also catches a call that writes more than its result.
        const std::string strWant =
            row.strWritten.empty() ? Filled(g_nBuf) : row.strWritten + Filled(g_nBuf - row.strWritten.size());
        EXPECT_EQ(strBuf, strWant);
    }
}

} // namespace

// Most rows spoil one argument and keep the others usable, so that a refusal can be put down to
// that argument. The INT_MAX rows are the counterpart: the same call with good arguments has to
// succeed, which shows that the refusals do not come from a dead service.
TEST(BadInput, EveryExportedFunctionSurvivesNullsAndOddSizes)
{
    // Its client is passed to the database calls as the caller's own instance and is also the
    // process-wide one.
    ScriptedService svc;
    CHttpInterface* p = svc.Client();
    // Tails are relative to the service's base, so this one is served at "/svc/s1/web/login". Its
    // token is the "t" that the successful login rows expect.
    svc.Script("POST", "s1/web/login", 200, R"({"code":0,"token":"t"})");
    svc.Script("POST", "s1/web/Select", 200, R"({"code":0})");
    // Paths match exactly, so the trailing slash keeps the two answers apart: DBGetServerInfo is
    // expected to bring back "i" and DoGetDBInfo "d".
    svc.Script("GET", "s1/info", 200, "i");
    svc.Script("GET", "s1/info/", 200, "d");
    svc.Script("GET", "s1/getchannels", 200, "[1]");
    svc.Script("GET", "f.bin", 200, "0123456789");
    const std::string strFile = svc.Base() + "f.bin";
    // Anything that reaches this peer was sent although it should not have been.
    HostilePeer nobody({}, "");
    const std::string strFtp = "ftp://u:p@127.0.0.1:" + std::to_string(nobody.Port()) + "/a.bin";
    QTemporaryDir dir;
    // A file that really exists, so that an upload row with another argument null is not refused
    // merely for a missing file. The directory is removed when dir goes out of scope, after the
    // rows have run.
    const std::string strLocal = WriteLocalFile(dir, "l.bin", "local");
    // These point into the strings above, which must stay alive and unchanged while the rows run.
    const char* const szF = strFtp.c_str();
    const char* const szL = strLocal.c_str();
    const char* const szU = strFile.c_str();
    int nCode = 0;
    const int nMax = INT_MAX;

    // What a refusal looks like depends on the group: -1 for SetHttpTimeOut, DoRelease and DBInit,
    // 1 for login, database, query, pinyin and FTP calls, and 0 for the HTTP file calls, whose
    // good result is a byte count such as 10. The lambdas capture by reference, which holds
    // because the table is used up within this statement. After the DBInit row with a null
    // address, the later rows that succeed also show that the old address still works.
    RunRows({
        // Frame and the client's error record.
        {"SetHttpTimeOut, null client", [&](char*) { return SetHttpTimeOut(1000, true, nullptr); }, -1, ""},
        {"DoRelease, null client", [&](char*) { return DoRelease(true, nullptr); }, -1, ""},
        {"DBInit, null address keeps the old one", [&](char*) { return DBInit(nullptr, true, p); }, -1, ""},
        {"DBGetLastErrorEx, null buffer", [&](char*) { return DBGetLastErrorEx(nullptr, 64, true, p); }, 0, ""},
        {"DBGetLastErrorEx, null client", [&](char* b) { return DBGetLastErrorEx(b, 64, true, nullptr); }, 0, ""},
        {"DBGetLastErrorEx, size 0", [&](char* b) { return DBGetLastErrorEx(b, 0, true, p); }, 0, ""},
        {"DBGetLastErrorEx, size -1", [&](char* b) { return DBGetLastErrorEx(b, -1, true, p); }, 0, ""},
        // Login.
        {"DBLogin, null ip takes the default", [&](char* b) { return DBLogin(nullptr, "s1", "web", b, 64, true, p); }, 0, std::string("t", 2)},
        {"DBLogin, null service id", [&](char* b) { return DBLogin("", nullptr, "web", b, 64, true, p); }, 1, ""},
        {"DBLogin, null client type", [&](char* b) { return DBLogin("", "s1", nullptr, b, 64, true, p); }, 1, ""},
        {"DBLogin, null buffer", [&](char*) { return DBLogin("", "s1", "web", nullptr, 64, true, p); }, 1, ""},
        {"DBLogin, size 0", [&](char* b) { return DBLogin("", "s1", "web", b, 0, true, p); }, 1, ""},
        {"DBLogin, size -1", [&](char* b) { return DBLogin("", "s1", "web", b, -1, true, p); }, 1, ""},
        {"DBLogin, INT_MAX", [&](char* b) { return DBLogin("", "s1", "web", b, nMax, true, p); }, 0, std::string("t", 2)},
        // Database operations.
        {"DBDoInterface, null service id", [&](char* b) { return DBDoInterface(nullptr, "web", "k", 1, "{}", b, 64, true, p); }, 1, ""},
        {"DBDoInterface, null client type", [&](char* b) { return DBDoInterface("s1", nullptr, "k", 1, "{}", b, 64, true, p); }, 1, ""},
        {"DBDoInterface, null token", [&](char* b) { return DBDoInterface("s1", "web", nullptr, 1, "{}", b, 64, true, p); }, 1, ""},
        {"DBDoInterface, null data", [&](char* b) { return DBDoInterface("s1", "web", "k", 1, nullptr, b, 64, true, p); }, 1, ""},
        {"DBDoInterface, null buffer", [&](char*) { return DBDoInterface("s1", "web", "k", 1, "{}", nullptr, 64, true, p); }, 1, ""},
        {"DBDoInterface, size 0", [&](char* b) { return DBDoInterface("s1", "web", "k", 1, "{}", b, 0, true, p); }, 1, ""},
        {"DBDoInterface, size -1", [&](char* b) { return DBDoInterface("s1", "web", "k", 1, "{}", b, -1, true, p); }, 1, ""},
        {"DBDoInterface, INT_MAX", [&](char* b) { return DBDoInterface("s1", "web", "k", 1, "{}", b, nMax, true, p); }, 0, R"({"code":0})"},
        // Queries.
        {"DBGetServerList, null buffer", [&](char*) { return DBGetServerList(nullptr, 64, true, p); }, 1, ""},
        {"DBGetServerList, size 0", [&](char* b) { return DBGetServerList(b, 0, true, p); }, 1, ""},
        {"DBGetServerList, size -1", [&](char* b) { return DBGetServerList(b, -1, true, p); }, 1, ""},
        {"DBGetServerList, INT_MAX", [&](char* b) { return DBGetServerList(b, nMax, true, p); }, 0, "[]"},
        {"DBGetServerInfo, null service id", [&](char* b) { return DBGetServerInfo(nullptr, "x", b, 64, true, p); }, 1, ""},
        {"DBGetServerInfo, null param", [&](char* b) { return DBGetServerInfo("s1", nullptr, b, 64, true, p); }, 1, ""},
        {"DBGetServerInfo, null buffer", [&](char*) { return DBGetServerInfo("s1", "x", nullptr, 64, true, p); }, 1, ""},
        {"DBGetServerInfo, size 0", [&](char* b) { return DBGetServerInfo("s1", "x", b, 0, true, p); }, 1, ""},
        {"DBGetServerInfo, size -1", [&](char* b) { return DBGetServerInfo("s1", "x", b, -1, true, p); }, 1, ""},
        {"DBGetServerInfo, INT_MAX", [&](char* b) { return DBGetServerInfo("s1", "x", b, nMax, true, p); }, 0, "i"},
        {"DBGetChannelList, null service id", [&](char* b) { return DBGetChannelList(nullptr, b, 64, true, p); }, 1, ""},
        {"DBGetChannelList, null buffer", [&](char*) { return DBGetChannelList("s1", nullptr, 64, true, p); }, 1, ""},
        {"DBGetChannelList, size 0", [&](char* b) { return DBGetChannelList("s1", b, 0, true, p); }, 1, ""},
        {"DBGetChannelList, size -1", [&](char* b) { return DBGetChannelList("s1", b, -1, true, p); }, 1, ""},
        {"DBGetChannelList, INT_MAX", [&](char* b) { return DBGetChannelList("s1", b, nMax, true, p); }, 0, "[1]"},
        {"DoGetDBInfo, null service id", [&](char* b) { return DoGetDBInfo(nullptr, "k", b, 64, true, p); }, 1, ""},
        {"DoGetDBInfo, null token", [&](char* b) { return DoGetDBInfo("s1", nullptr, b, 64, true, p); }, 1, ""},
        {"DoGetDBInfo, null buffer", [&](char*) { return DoGetDBInfo("s1", "k", nullptr, 64, true, p); }, 1, ""},
        {"DoGetDBInfo, size 0", [&](char* b) { return DoGetDBInfo("s1", "k", b, 0, true, p); }, 1, ""},
        {"DoGetDBInfo, size -1", [&](char* b) { return DoGetDBInfo("s1", "k", b, -1, true, p); }, 1, ""},
        {"DoGetDBInfo, INT_MAX", [&](char* b) { return DoGetDBInfo("s1", "k", b, nMax, true, p); }, 0, "d"},
        // HTTP files.
        {"DoGetHttpFileSize, null address", [&](char*) { return DoGetHttpFileSize(nullptr); }, 0, ""},
        {"DoGetHttpFileContent, null address", [&](char* b) { return DoGetHttpFileContent(nullptr, b, 64); }, 0, ""},
        {"DoGetHttpFileContent, null buffer", [&](char*) { return DoGetHttpFileContent(szU, nullptr, 64); }, 0, ""},
        {"DoGetHttpFileContent, size 0", [&](char* b) { return DoGetHttpFileContent(szU, b, 0); }, 0, ""},
        {"DoGetHttpFileContent, size -1", [&](char* b) { return DoGetHttpFileContent(szU, b, -1); }, 0, ""},
        {"DoGetHttpFileContent, INT_MAX", [&](char* b) { return DoGetHttpFileContent(szU, b, nMax); }, 10, "0123456789"},
        // The process-wide error record holds the last file query's failure.
        {"DBGetLastError, null buffer", [&](char*) { return DBGetLastError(nullptr, 64, &nCode); }, 1, ""},
        {"DBGetLastError, null code", [&](char* b) { return DBGetLastError(b, 64, nullptr); }, 1, ""},
        {"DBGetLastError, size 0", [&](char* b) { return DBGetLastError(b, 0, &nCode); }, 1, ""},
        {"DBGetLastError, size -1", [&](char* b) { return DBGetLastError(b, -1, &nCode); }, 1, ""},
        // Pinyin.
        {"DoWord2Pyjc, null text", [&](char* b) { return DoWord2Pyjc(nullptr, b, 64); }, 1, ""},
        {"DoWord2Pyjc, null buffer", [&](char*) { return DoWord2Pyjc("中国", nullptr, 64); }, 1, ""},
        {"DoWord2Pyjc, size 0", [&](char* b) { return DoWord2Pyjc("中国", b, 0); }, 1, ""},
        {"DoWord2Pyjc, size -1", [&](char* b) { return DoWord2Pyjc("中国", b, -1); }, 1, ""},
        {"DoWord2Pyjc, INT_MAX", [&](char* b) { return DoWord2Pyjc("中国", b, nMax); }, 0, "ZG"},
        {"DoWord2Pyjc, invalid UTF-8 becomes U+FFFD", [&](char* b) { return DoWord2Pyjc("\xff中", b, 64); }, 0, "\xef\xbf\xbdZ"},
        // FTP: refused before anything is sent.
        {"DoUploadFtpFile, null path", [&](char*) { return DoUploadFtpFile(nullptr, szF); }, 1, ""},
        {"DoUploadFtpFile, null address", [&](char*) { return DoUploadFtpFile(szL, nullptr); }, 1, ""},
        {"DoUploadFtpFileContent, null data", [&](char*) { return DoUploadFtpFileContent(nullptr, 5, szF); }, 1, ""},
        {"DoUploadFtpFileContent, length 0", [&](char*) { return DoUploadFtpFileContent("x", 0, szF); }, 1, ""},
        {"DoUploadFtpFileContent, length -1", [&](char*) { return DoUploadFtpFileContent("x", -1, szF); }, 1, ""},
        {"DoUploadFtpFileContent, null address", [&](char*) { return DoUploadFtpFileContent("x", 1, nullptr); }, 1, ""},
        {"DoCurlUploadFtpFile, null user", [&](char*) { return DoCurlUploadFtpFile(nullptr, "p", szL, szF); }, 1, ""},
        {"DoCurlUploadFtpFile, null password", [&](char*) { return DoCurlUploadFtpFile("u", nullptr, szL, szF); }, 1, ""},
        {"DoCurlUploadFtpFile, null path", [&](char*) { return DoCurlUploadFtpFile("u", "p", nullptr, szF); }, 1, ""},
        {"DoCurlUploadFtpFile, null address", [&](char*) { return DoCurlUploadFtpFile("u", "p", szL, nullptr); }, 1, ""},
        {"DoCurlUploadFtpFileContent, null user", [&](char*) { return DoCurlUploadFtpFileContent(nullptr, "p", "x", 1, szF); }, 1, ""},
        {"DoCurlUploadFtpFileContent, null password", [&](char*) { return DoCurlUploadFtpFileContent("u", nullptr, "x", 1, szF); }, 1, ""},
        {"DoCurlUploadFtpFileContent, null data", [&](char*) { return DoCurlUploadFtpFileContent("u", "p", nullptr, 1, szF); }, 1, ""},
        {"DoCurlUploadFtpFileContent, length -1", [&](char*) { return DoCurlUploadFtpFileContent("u", "p", "x", -1, szF); }, 1, ""},
        {"DoCurlUploadFtpFileContent, null address", [&](char*) { return DoCurlUploadFtpFileContent("u", "p", "x", 1, nullptr); }, 1, ""},
        {"DoCurlDeleteFtpFile, null user", [&](char*) { return DoCurlDeleteFtpFile(nullptr, "p", szF); }, 1, ""},
        {"DoCurlDeleteFtpFile, null password", [&](char*) { return DoCurlDeleteFtpFile("u", nullptr, szF); }, 1, ""},
        {"DoCurlDeleteFtpFile, null address", [&](char*) { return DoCurlDeleteFtpFile("u", "p", nullptr); }, 1, ""},
    });
    // The result 1 alone would also fit a transfer that was tried and failed; only the peer's
    // count shows that no connection was made.
    EXPECT_EQ(nobody.Connections(), 0) << "a refused FTP call still connected";

    // DBGetLastError with INT_MAX and a real buffer that holds the text.
    std::string strBuf = Filled(g_nBuf);
    // Reset so that the -3 below can only come from this call and not from an earlier row.
    nCode = 0;
    EXPECT_EQ(DBGetLastError(&strBuf[0], INT_MAX, &nCode), 0);
    // Code and text stem from the DoGetHttpFileContent rows with a bad size. The successful read,
    // the refused DBGetLastError calls and the pinyin and FTP rows that ran since must have left
    // the record alone.
    EXPECT_EQ(nCode, -3);
    // The text takes 42 bytes in UTF-8 (13 characters of 3 bytes and "16!"), so it fits into the
    // 64. Only this prefix is compared; the bytes behind it are not checked.
    EXPECT_EQ(strBuf.substr(0, strlen("获取网络文件，内存地址小于16!")), "获取网络文件，内存地址小于16!");
}

// Each block clears the recorded requests or starts with none, so its checks see only its own
// calls. The client stays bound to the service throughout, also after the two failed DBInit calls.
TEST(BadInput, OddTextsAndAddresses)
{
    ScriptedService svc;
    CHttpInterface* p = svc.Client();
    // Cutting 4 characters leaves the slash in front of "svc/", so the addresses below are the
    // root followed directly by the odd text.
    const std::string strRoot = svc.Base().substr(0, svc.Base().size() - 4); // without "svc/"
    // Only a place for output: the calls that use it are judged by their result and by the
    // requests that arrive.
    char buf[g_nBuf];

    // Blanks and line breaks: libcurl refuses the probe's URL, nothing is set.
    EXPECT_EQ(DBInit((strRoot + "a b").c_str(), true, p), -1);
    EXPECT_EQ(DBInit((strRoot + "svc\r\nX-Injected: 1").c_str(), true, p), -1);
    // Requests() leaves out the probe that bound the client, so nothing else may be listed here.
    EXPECT_TRUE(svc.Requests().empty());

    // A service id that is not UTF-8 goes out as U+FFFD.
    svc.Script("POST", "\xef\xbf\xbd/web/login", 200, R"({"code":0,"token":"t"})");
    // The single byte 0xFF is not valid UTF-8. The scripted path holds the three bytes of U+FFFD,
    // so a client that dropped the byte or sent it raw would miss that path and not get the token.
    // That the call reaches the service at all shows that the failed DBInit calls kept the old
    // address.
    EXPECT_EQ(DBLogin("", "\xff", "web", buf, sizeof(buf), true, p), 0);
    ASSERT_EQ(svc.Requests().size(), 1u);

    // A token with a line break never becomes a header of its own.
    svc.ClearRequests();
    // No Select answer is scripted in this test, so a request that went out would fail as well.
    // The result alone thus does not show where the token was stopped, and the headers are checked
    // too.
    EXPECT_EQ(DBDoInterface("s1", "web", "k\r\nX-Injected: 1", 1, "{}", buf, sizeof(buf), true, p), 1);
    // Passes with an empty list as well: the call may refuse the token or send it in a harmless
    // form, as long as no separate header arrives.
    for (const RecordedRequest& request : svc.Requests())
        EXPECT_FALSE(request.HasHeader("X-Injected"));

    // Non-Latin characters in the address reach the server.
    svc.Script("GET", "服务/info", 200, "ok");
    svc.ClearRequests();
    std::string strBuf = Filled(g_nBuf);
    // The empty parameter is accepted, unlike the null one in the table above. httplib decodes the
    // path before the handler lookup, so the script can name the characters as they are.
    EXPECT_EQ(DBGetServerInfo("服务", "", &strBuf[0], g_nBuf, true, p), 0);
    EXPECT_EQ(strBuf.substr(0, 2), "ok");

    // HTTP file queries: the URL cannot add a header either.
    svc.ClearRequests();
    // The results are dropped on purpose; only what reached the server counts here.
    DoGetHttpFileSize((svc.Base() + "f.bin\r\nX-Injected: 1").c_str());
    // A raw blank would end the target early in the request line, since HTTP separates method,
    // target and version by blanks.
    DoGetHttpFileSize((svc.Base() + "a b.bin").c_str());
    for (const RecordedRequest& request : svc.Requests())
        EXPECT_FALSE(request.HasHeader("X-Injected")) << request.strPath;
}

// FTP commands are lines ended by CR LF. If the name "a%0D%0ADELE%20keep.txt" were decoded and
// sent as it is, the server would read "DELE keep.txt" as a second command. The test plants that
// file, tries the name on uploads and a delete, and then looks at both the file and the commands
// received.
TEST(BadInput, FtpAddressCannotSmuggleACommand)
{
    // The macro has to expand to a string literal, because the compiler joins it with the path
    // that follows.
    TestFtpServer server(VESK_TEST_SOURCE_DIR "/support/ftpserver.py");
    // Stops the test here, since without a server the checks at the end would say nothing about
    // the client.
    ASSERT_TRUE(server.IsRunning());
    server.PutFile("keep.txt", "keep");
    OnInit();
    // DoUploadFtpFileContent has no parameters for user and password, so they travel in the
    // address; the DoCurl calls below take them as arguments and get the plain address.
    const std::string strLogin = server.UrlWithLogin(server.User(), server.Password());
    // Percent-encoded and raw line breaks, through both FTP roads.
    DoUploadFtpFileContent("x", 1, (strLogin + "a%0D%0ADELE%20keep.txt").c_str());
    // Results are ignored in all five calls: refusing the name and storing a file under an odd
    // name are both acceptable here.
    DoUploadFtpFileContent("x", 1, (strLogin + "a\r\nDELE keep.txt").c_str());
    DoCurlUploadFtpFileContent(server.User().c_str(), server.Password().c_str(), "x", 1,
                               server.Url("a%0D%0ADELE%20keep.txt").c_str());
    DoCurlUploadFtpFileContent(server.User().c_str(), server.Password().c_str(), "x", 1,
                               server.Url("a\r\nDELE keep.txt").c_str());
    // This call issues a delete of its own accord, so the danger is that the part after the line
    // break becomes its target.
    DoCurlDeleteFtpFile(server.User().c_str(), server.Password().c_str(),
                        server.Url("a%0D%0ADELE%20keep.txt").c_str());
    EXPECT_TRUE(server.HasFile("keep.txt"));
    // Checked besides the file, because a command that the server received but did not carry out
    // would leave the file in place.
    EXPECT_FALSE(server.Received("DELE keep.txt"));
    // With false as first argument the null client is accepted and the process-wide one is meant;
    // with true the table above expects -1 for it.
    DoRelease(false, nullptr);
}
