// The vesksql program, run as a child process the way a user runs it, against
// a scripted service on loopback and a real FTP server.
#include "childprocess.h"
#include "ftpserver.h"
#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace vesktest;

namespace {

// The constructor of ScriptedVesk splices this value unescaped into a JSON reply, so it must hold
// no quote or backslash. The tests compare it with what login prints, with what a saved token file
// holds and with the Token header of later requests.
const char* const g_szToken = "tok-4711";

// Runs the built program to its end and hands back exit status, standard output and standard
// error. The variables in env go to the child along with strStdin, so a secret can reach the
// program without standing among its arguments.
stChildRun RunVesksql(const std::vector<std::string>& args, const std::string& strStdin = std::string(),
                 const std::vector<std::pair<std::string, std::string>>& env = {})
{
    stChildInput input;
    input.strStdin = strStdin;
    input.env = env;
    // Far above the 5 seconds a SilentPeer holds a request, so in the time-out tests it is the
    // program's own --timeout that ends the run and not this limit.
    input.nTimeOutMs = 60000;
    // LeakSanitizer's tracer crashes at this child's exit on a dynamic-TLS
    // record that the sanitizer runtime itself made up (docs/robustness.md).
    // The library's leaks are checked in process by the other suites.
    input.bLeakCheck = false;
    QStringList lstArgs;
    for (const std::string& strArg : args)
        lstArgs << Q(strArg);
    return RunChild(QStringLiteral(VESK_BINARY_DIR "/bin/vesksql"), lstArgs, input);
}

// A web database service under BaseUrl()+"svc/": it answers the address
// probe, grants g_szToken to s1/web, and answers each operation path with
// whatever the test scripts.
class ScriptedVesk
{
public:
    // Sets up the two routes a service command needs before its own request: the address probe and
    // the login. The login body is glued from three pieces into {"code":0,"token":"tok-4711"}. A
    // test that wants a refused login or another server list scripts the same path again and
    // relies on the later reply taking over.
    ScriptedVesk()
    {
        m_server.Reply("GET", "/svc/getserverlist", 200, R"([{"id":"s1"}])");
        m_server.Reply("POST", "/svc/s1/web/login", 200, std::string(R"({"code":0,"token":")") + g_szToken + "\"}");
    }
    // Has no closing slash, while the routes start with /svc/. A run that reaches them therefore
    // also shows that the slash between address and path is supplied on the other side.
    std::string Url() const { return m_server.BaseUrl() + "svc"; }
    // The tail is what follows /svc/, without a leading slash. The HTTP status is fixed at 200, so
    // an error scripted here lies in the body's code alone; a test that needs another status goes
    // through Server().
    void Script(const std::string& strMethod, const std::string& strTail, const std::string& strBody)
    {
        m_server.Reply(strMethod, "/svc/" + strTail, 200, strBody);
    }
    // The requests to one path, the probe left out.
    std::vector<RecordedRequest> To(const std::string& strTail) const
    {
        // Paths are compared whole, so s1/info and s1/info/ count as different requests, and the
        // method is not looked at. Asked for getserverlist itself, the list holds the probe as
        // well, which is why TheRetryStopsAtTheLimit adds one to its count.
        std::vector<RecordedRequest> lst;
        for (const RecordedRequest& req : m_server.Requests())
            if (req.strPath == "/svc/" + strTail)
                lst.push_back(req);
        return lst;
    }
    // For what Script cannot express: another status or content type, or a handler that holds the
    // request open as SilentPeer does.
    TestHttpServer& Server() { return m_server; }

private:
    TestHttpServer m_server;
};

// Both ways a host can pick its client: the process-wide one answers with
// the code itself, an own client with 1 and the code in its error record.
struct stMode
{
    const char* szName;
    // Program options, to be placed before the command. The process-wide row is empty because that
    // client is what the program uses when nothing is said.
    std::vector<std::string> args;
};
const stMode g_modes[] = {
    {"process-wide", {}},
    {"own instance", {"--own-instance"}},
};

// Takes its first list by value, so the caller's list stays as it was, and keeps the order of
// both. Nested calls rely on that: {--url, U} joined with {--own-instance} joined with {login, s1,
// web} gives --url U --own-instance login s1 web.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A file that cannot be opened and an empty file both give an empty string. The callers therefore
// compare with text that is not empty, so that a missing file fails the check.
std::string ReadFile(const QString& strPath)
{
    QFile file(strPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// ASSERT_TRUE needs a function returning void, and it leaves this function alone: after a failed
// open the calling test is marked failed but runs on. The QFile closes on return, so the text is
// on disk before the caller starts a child that reads it.
void WriteFile(const QString& strPath, const std::string& strText)
{
    QFile file(strPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(strText.data(), static_cast<qint64>(strText.size()));
}

} // namespace

TEST(Vesksql, LoginPrintsTheTokenAndSendsTheIp)
{
    // Both clients must give the same output and the same request. A new service for each mode
    // keeps the login count at one; a shared one would have seen two by the second round.
    for (const stMode& mode : g_modes) {
        ScriptedVesk service;
        const stChildRun run = RunVesksql(Join({"--url", service.Url()}, Join(mode.args, {"login", "s1", "web", "--ip", "10.1.2.3"})));
        EXPECT_EQ(run.nExit, 0) << mode.szName << "\n" << run;
        EXPECT_EQ(run.strOut, std::string(g_szToken) + "\n") << mode.szName;
        const auto logins = service.To("s1/web/login");
        ASSERT_EQ(logins.size(), 1u) << mode.szName;
        // The whole body is compared, so the address given with --ip must be the single field
        // sent.
        EXPECT_EQ(logins[0].strBody, R"({"clientIp":"10.1.2.3"})") << mode.szName;
    }
}

TEST(Vesksql, SelectTakesItsRequestFromEverySource)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string strFile = dir.filePath(QStringLiteral("request.json")).toStdString();
    {
        // The inner block ends the life of this QFile, which writes out its buffer before the
        // first child opens the same path.
        QFile file(Q(strFile));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"sql":"from file"})");
    }
    struct stRow
    {
        const char* szName;
        std::vector<std::string> tail; // after "select s1 web"
        std::string strStdin;
        std::string strSent;
    };
    // In the inline and @file rows standard input is empty, so a program that read it in place of
    // the argument would send an empty text and miss strSent. The two piped rows differ in whether
    // a dash stands for the request.
    const stRow rows[] = {
        {"inline", {R"({"sql":"inline"})"}, "", R"({"sql":"inline"})"},
        {"@file", {"@" + strFile}, "", R"({"sql":"from file"})"},
        {"standard input, no argument", {}, R"({"sql":"piped"})", R"({"sql":"piped"})"},
        {"standard input, dash", {"-"}, R"({"sql":"dash"})", R"({"sql":"dash"})"},
    };
    const std::string strReply = R"({"code":0,"rows":[[1,"a"]]})";
    for (const stRow& row : rows) {
        // The service is made anew for each row because the checks below expect exactly one login
        // and one select.
        ScriptedVesk service;
        service.Script("POST", "s1/web/Select", strReply);
        const stChildRun run = RunVesksql(Join({"--url", service.Url(), "select", "s1", "web"}, row.tail), row.strStdin);
        EXPECT_EQ(run.nExit, 0) << row.szName << "\n" << run;
        // Not a terminal: the reply byte for byte, and a line break.
        EXPECT_EQ(run.strOut, strReply + "\n") << row.szName;
        // No --token: it logs in first and sends the token it was granted.
        EXPECT_EQ(service.To("s1/web/login").size(), 1u) << row.szName;
        const auto selects = service.To("s1/web/Select");
        ASSERT_EQ(selects.size(), 1u) << row.szName;
        EXPECT_EQ(selects[0].strBody, row.strSent) << row.szName;
        EXPECT_EQ(selects[0].Header("Token"), g_szToken) << row.szName;
    }
}

TEST(Vesksql, EachOperationPostsToItsPathWithTheGivenToken)
{
    struct stRow
    {
        const char* szCommand;
        const char* szPath;
    };
    // The path is not always the command with a capital letter: transaction posts to
    // BatchTransaction. Since the row's own path is the one scripted and the one counted, a
    // request sent elsewhere leaves posts empty and stops the test.
    const stRow rows[] = {
        {"select", "Select"}, {"update", "Update"}, {"delete", "Delete"}, {"insert", "Insert"},
        {"procedure", "Procedure"}, {"batch", "Batch"}, {"transaction", "BatchTransaction"},
    };
    for (const stRow& row : rows) {
        ScriptedVesk service;
        service.Script("POST", std::string("s1/web/") + row.szPath, R"({"code":0})");
        const stChildRun run = RunVesksql({"--url", service.Url(), row.szCommand, "s1", "web", "--token", "T-given", "{}"});
        EXPECT_EQ(run.nExit, 0) << row.szCommand << "\n" << run;
        // A token on the command line must suppress the login entirely, not just replace its
        // result: the service would have granted one had it been asked.
        EXPECT_TRUE(service.To("s1/web/login").empty()) << row.szCommand;
        const auto posts = service.To(std::string("s1/web/") + row.szPath);
        ASSERT_EQ(posts.size(), 1u) << row.szCommand;
        EXPECT_EQ(posts[0].Header("Token"), "T-given") << row.szCommand;
    }
}

TEST(Vesksql, QueriesPrintTheReplyAsReceived)
{
    struct stRow
    {
        std::vector<std::string> command;
        const char* szTail;
    };
    // The last two info rows differ by a closing slash alone: info asks s1/info for the service,
    // while dbinfo, which carries a token, asks s1/info/. Losing the slash would turn one query
    // into the other.
    const stRow rows[] = {
        {{"servers"}, "getserverlist"},
        {{"info", "s1"}, "s1/info"},
        {{"channels", "s1"}, "s1/getchannels"},
        {{"dbinfo", "s1", "--token", "T9"}, "s1/info/"},
    };
    for (const stRow& row : rows) {
        ScriptedVesk service;
        // The reply names the path it was scripted for, for example {"for":"s1/info/"}, so the
        // printed text shows which route answered.
        const std::string strReply = std::string(R"({"for":")") + row.szTail + "\"}";
        service.Script("GET", row.szTail, strReply);
        const stChildRun run = RunVesksql(Join({"--url", service.Url()}, row.command));
        EXPECT_EQ(run.nExit, 0) << row.szTail << "\n" << run;
        EXPECT_EQ(run.strOut, strReply + "\n") << row.szTail;
    }
}

TEST(Vesksql, AServiceErrorGoesToStandardErrorWithItsCodeAndText)
{
    for (const stMode& mode : g_modes) {
        ScriptedVesk service;
        // The HTTP status stays 200; the failure is told by the code in the body. The message is a
        // word the library does not use, so its place in the output can be recognized.
        service.Script("POST", "s1/web/Select", R"({"code":1007,"message":"whatever"})");
        const stChildRun run = RunVesksql(Join({"--url", service.Url()}, Join(mode.args, {"select", "s1", "web", "--token", "T", "{}"})));
        EXPECT_EQ(run.nExit, 1) << mode.szName << "\n" << run;
        EXPECT_EQ(run.strOut, "") << mode.szName;
        // The service's code, read back from the client on both roads, the
        // library's message for it, and the service's own, which the
        // library's message replaced (taken from the library's log).
        EXPECT_TRUE(Contains(run.strErr, "select failed (code 1007 票据非法: the token is not valid for this service; "
                                         "the service says: whatever)\n"))
            << mode.szName << "\n" << run;
    }
}

TEST(Vesksql, FailuresBeforeAnyReply)
{
    ScriptedVesk service;
    // Takes the place of the login granted by the constructor. The service is shared by the rows
    // below, since none of them may get as far as a select.
    service.Script("POST", "s1/web/login", R"({"code":1001,"message":"no"})");
    struct stRow
    {
        const char* szName;
        std::vector<std::string> args;
        int nExit;
        const char* szErr;
    };
    // The exit status sorts the causes: 5 for a peer that was not reached, 2 for a wrong command
    // line, 1 for a refusal by the service, 3 for a library that cannot be loaded. The last row
    // uses pinyin, which needs no service address, so that a missing address cannot be reported in
    // place of the missing library.
    const stRow rows[] = {
        {"unreachable service", {"--url", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", "servers"}, 5,
         "the connection was refused"},
        {"no address", {"servers"}, 2, "needs the service address"},
        {"login refused", {"--url", service.Url(), "login", "s1", "web"}, 1,
         "login failed (code 1001 用户或密码有误，登录失败!: login refused"},
        {"login refused before a select", {"--url", service.Url(), "select", "s1", "web", "{}"}, 1,
         "logging in failed (code 1001 "},
        {"dbinfo without token or client type", {"--url", service.Url(), "dbinfo", "s1"}, 2, "--token"},
        {"unknown command", {"frobnicate"}, 2, "unknown command"},
        {"missing argument", {"--url", service.Url(), "select", "s1"}, 2, "usage: vesksql"},
        {"buffer below the minimum", {"--buffer", "8", "servers"}, 2, "--buffer"},
        {"library not found", {"--lib", "/nonexistent/libnothing.so", "pinyin", "x"}, 3,
         "cannot load the library: /nonexistent/libnothing.so: no such file\n"},
    };
    for (const stRow& row : rows) {
        const stChildRun run = RunVesksql(row.args);
        EXPECT_EQ(run.nExit, row.nExit) << row.szName << "\n" << run;
        EXPECT_TRUE(Contains(run.strErr, row.szErr)) << row.szName << "\n" << run;
        EXPECT_EQ(run.strOut, "") << row.szName;
    }
    // Covers the row whose login is refused before a select, and the one with an argument missing:
    // in neither case may the request go out without a token or half formed.
    EXPECT_TRUE(service.To("s1/web/Select").empty());
}

TEST(Vesksql, HelpForTheProgramAndEachCommand)
{
    const char* const commands[] = {"servers", "info", "channels", "dbinfo", "login", "select", "update",
                                    "delete", "insert", "procedure", "batch", "transaction", "file-size",
                                    "file-get", "ftp-put", "ftp-put-data", "ftp-delete", "pinyin"};
    const stChildRun program = RunVesksql({"--help"});
    EXPECT_EQ(program.nExit, 0) << program;
    for (const char* szCommand : commands) {
        // The blanks on both sides make it a match on the whole command name. Without the one at
        // the end, the line for ftp-put-data would also satisfy the search for ftp-put.
        EXPECT_TRUE(Contains(program.strOut, std::string("  ") + szCommand + " ")) << szCommand;
        const stChildRun run = RunVesksql({szCommand, "--help"});
        EXPECT_EQ(run.nExit, 0) << szCommand << "\n" << run;
        EXPECT_TRUE(Contains(run.strOut, std::string("Usage: vesksql [options] ") + szCommand)) << szCommand;
    }
}

TEST(Vesksql, AQueryRetriesWithALargerBuffer)
{
    // 5 MB: too big for the first 1 MiB, held by the 16 MiB of the retry.
    const std::string strBig = R"({"code":0,"data":")" + std::string(5 * 1000 * 1000, 'x') + "\"}";
    // 120 bytes in all: 18 before the run of x, 100 of them and 2 after. That is too much for a
    // buffer of 16 and little for 1 MiB.
    const std::string strSmall = R"({"code":0,"data":")" + std::string(100, 'x') + "\"}";
    struct stRow
    {
        const char* szName;
        std::vector<std::string> args;
        // Points at the two strings above, which outlive the rows, so the 5 MB text is not copied
        // into the table.
        const std::string* pReply;
        size_t nSends;
        const char* szErr; // with --verbose only
    };
    // Both rows need exactly two sends. The first goes from 1048576 to 16777216 bytes, a factor of
    // 16, and the reply of 5000020 bytes fits. In the second a growth by 16 would give 256, but
    // the program goes straight to 1048576.
    const stRow rows[] = {
        {"5 MB from the default buffer", {}, &strBig, 2u, "does not fit in 1048576 bytes; sending the request again with 16777216"},
        // A small first buffer grows to 1 MiB at once.
        {"a small --buffer", {"--buffer", "16"}, &strSmall, 2u, "does not fit in 16 bytes; sending the request again with 1048576"},
    };
    for (const stRow& row : rows) {
        for (const stMode& mode : g_modes) {
            for (bool bVerbose : {false, true}) {
                ScriptedVesk service;
                service.Script("POST", "s1/web/Select", *row.pReply);
                // These options stay in front of the command: --verbose is appended here, and the
                // command with its arguments is joined on afterwards.
                std::vector<std::string> args = Join({"--url", service.Url()}, Join(row.args, mode.args));
                if (bVerbose)
                    args.push_back("--verbose");
                const stChildRun run = RunVesksql(Join(args, {"select", "s1", "web", "--token", "T", "{}"}));
                const std::string strWhere = std::string(row.szName) + ", " + mode.szName + (bVerbose ? ", verbose" : "");
                EXPECT_EQ(run.nExit, 0) << strWhere << "\n" << run.strErr;
                // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a
                // mismatch, which for the first row means twice 5 MB.
                EXPECT_TRUE(run.strOut == *row.pReply + "\n") << strWhere;
                // The service answers the first request in full; it is the caller's buffer that is
                // too small. Fetching the reply again means a second request, which is acceptable
                // for a select and is refused for an insert in
                // AWriteWhoseReplyDoesNotFitIsNotSentAgain.
                EXPECT_EQ(service.To("s1/web/Select").size(), row.nSends) << strWhere;
                if (bVerbose)
                    EXPECT_TRUE(Contains(run.strErr, row.szErr)) << strWhere << "\n" << run.strErr;
                else
                    EXPECT_EQ(run.strErr, "") << strWhere << ": quiet without --verbose";
            }
        }
    }
}

TEST(Vesksql, TheRetryStopsAtTheLimit)
{
    // The first try has 16 bytes and the second would have 1 MiB, but --max-buffer holds it to 64.
    // The reply of 200 bytes fits neither, and as the limit is reached there is no third try: the
    // run ends with code -3.
    ScriptedVesk service;
    const std::string strReply = std::string(200, 'L');
    // The probe asks for the same path and gets this text too. It is not JSON, yet the run goes on
    // to the command itself, which the count at the end confirms.
    service.Script("GET", "getserverlist", strReply);
    const stChildRun run = RunVesksql({"--url", service.Url(), "--buffer", "16", "--max-buffer", "64", "servers"});
    EXPECT_EQ(run.nExit, 1) << run;
    EXPECT_TRUE(Contains(run.strErr, "servers failed (code -3 ")) << run;
    EXPECT_EQ(service.To("getserverlist").size(), 1u /* probe */ + 2u);
}

TEST(Vesksql, AWriteWhoseReplyDoesNotFitIsNotSentAgain)
{
    for (const stMode& mode : g_modes) {
        ScriptedVesk service;
        // The reply is longer than 100 bytes against a buffer of 16. The service has already
        // answered with code 0 by the time the client finds out, so a second request would insert
        // a second time.
        service.Script("POST", "s1/web/Insert", R"({"code":0,"inserted":")" + std::string(100, 'i') + "\"}");
        const stChildRun run = RunVesksql(
            Join({"--url", service.Url(), "--buffer", "16"}, Join(mode.args, {"insert", "s1", "web", "--token", "T", "{}"})));
        // An exit status of its own: carried out, but not shown.
        EXPECT_EQ(run.nExit, 4) << mode.szName << "\n" << run;
        EXPECT_EQ(service.To("s1/web/Insert").size(), 1u) << mode.szName;
        // One message: carried out, not "failed".
        EXPECT_EQ(run.strErr, "vesksql: the service has carried out the insert, but its reply did not fit in the buffer "
                              "(code -3 服务调用失败，缓存太小!: the result buffer is too small); it was not sent again "
                              "(give a larger --buffer)\n")
            << mode.szName << "\n" << run;
    }
}

TEST(Vesksql, PrettyKeepsNumbersOrderAndEscapes)
{
    ScriptedVesk service;
    // The number is above both the range of a signed 64-bit integer and what a double holds
    // exactly, so it survives only if its digits are copied as text. The key z before a shows that
    // keys are not sorted, and the string holds brackets, commas and an escaped quote that must
    // not be taken for structure.
    service.Script("GET", "getserverlist",
                   R"({"z":12345678901234567890,"a":[1, {}, []],"s":"x\"{,}:[]\\","e":{}})");
    const stChildRun pretty = RunVesksql({"--url", service.Url(), "--pretty", "servers"});
    EXPECT_EQ(pretty.nExit, 0) << pretty;
    EXPECT_EQ(pretty.strOut, "{\n"
                             "    \"z\": 12345678901234567890,\n"
                             "    \"a\": [\n"
                             "        1,\n"
                             "        {},\n"
                             "        []\n"
                             "    ],\n"
                             "    \"s\": \"x\\\"{,}:[]\\\\\",\n"
                             "    \"e\": {}\n"
                             "}\n");
    // Raw output keeps the blanks inside [1, {}, []], which the indented form drops, and adds no
    // line break at the end.
    const stChildRun raw = RunVesksql({"--url", service.Url(), "--raw", "servers"});
    EXPECT_EQ(raw.strOut, R"({"z":12345678901234567890,"a":[1, {}, []],"s":"x\"{,}:[]\\","e":{}})");
}

TEST(Vesksql, FileSizeAndContent)
{
    TestHttpServer server;
    const std::string strBody(300, 'f');
    // The HEAD route carries the same 300 bytes as the GET route so that the length it states is
    // the true one. That length is what file-size prints and what file-get uses to choose its
    // buffer.
    server.Reply("HEAD", "/files/a.bin", 200, strBody, "application/octet-stream");
    server.Reply("GET", "/files/a.bin", 200, strBody, "application/octet-stream");
    const std::string strUrl = server.BaseUrl() + "files/a.bin";

    const stChildRun size = RunVesksql({"file-size", strUrl});
    EXPECT_EQ(size.nExit, 0) << size;
    EXPECT_EQ(size.strOut, "300\n");

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString strOut = dir.filePath(QStringLiteral("out.bin"));
    // The stated size sizes the buffer: one GET, no rounds of retries.
    const stChildRun get = RunVesksql({"--buffer", "16", "file-get", strUrl, "-o", strOut.toStdString()});
    EXPECT_EQ(get.nExit, 0) << get;
    QFile file(strOut);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), strBody);
    // Counts the requests of both runs so far, so one GET also means that file-size fetched no
    // content. With the given 16 bytes as its first buffer, file-get would have needed a second
    // GET for the 300.
    int nGets = 0;
    for (const RecordedRequest& req : server.Requests())
        nGets += req.strMethod == "GET" ? 1 : 0;
    EXPECT_EQ(nGets, 1);

    // No server is needed for this row: the library refuses the scheme of the address itself with
    // code -2.
    const stChildRun bad = RunVesksql({"file-get", "ftp://127.0.0.1/x"});
    EXPECT_EQ(bad.nExit, 1) << bad;
    EXPECT_TRUE(Contains(bad.strErr, "file-get failed (code -2 获取网络文件大小，http地址非法!: ")) << bad;

    // Exit 1 and not 5, because the server was there and answered. With the same message but
    // nobody listening, APeerNotReachedHasAnExitStatusOfItsOwn expects 5.
    const stChildRun missing = RunVesksql({"file-get", server.BaseUrl() + "files/none"});
    EXPECT_EQ(missing.nExit, 1) << missing;
    EXPECT_TRUE(Contains(missing.strErr, "no content received")) << missing;
}

TEST(Vesksql, Pinyin)
{
    struct stRow
    {
        const char* szName;
        std::vector<std::string> args;
        std::string strStdin;
        int nExit;
        std::string strOut;
        const char* szErr;
    };
    // Digits and the full-width comma pass through unchanged, while each Chinese character becomes
    // one capital letter. Piped lines are converted one by one and keep their breaks. In the GBK
    // row 0xD6 would open a two-byte sequence in UTF-8, but 0xD0 cannot continue one, so the error
    // lies at offset 0.
    const stRow rows[] = {
        {"argument", {"pinyin", "数据库2024，测试"}, "", 0, "SJK2024，CS\n", ""},
        {"a pipe", {"pinyin"}, "数据库\n", 0, "SJK\n", ""},
        {"dash, two lines", {"pinyin", "-"}, "中国\n测试\n", 0, "ZG\nCS\n", ""},
        {"GBK bytes", {"pinyin", "-"}, "\xd6\xd0\xce\xc4", 1, "", "the text is not UTF-8: byte 0xD6 at offset 0"},
    };
    for (const stRow& row : rows) {
        const stChildRun run = RunVesksql(row.args, row.strStdin);
        EXPECT_EQ(run.nExit, row.nExit) << row.szName << "\n" << run;
        EXPECT_EQ(run.strOut, row.strOut) << row.szName;
        EXPECT_TRUE(Contains(run.strErr, row.szErr)) << row.szName << "\n" << run;
    }
}

TEST(Vesksql, FileGetChecksItsOutputBeforeItDownloads)
{
    TestHttpServer server;
    server.Reply("HEAD", "/files/a.bin", 200, "new content", "application/octet-stream");
    server.Reply("GET", "/files/a.bin", 200, "new content", "application/octet-stream");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The folders are never made, so opening the output must fail. The server offers the file all
    // the same, so an empty request list shows that the program checked first and sent not even a
    // HEAD.
    const std::string strMissingDir = dir.filePath(QStringLiteral("no/such/dir/out.bin")).toStdString();
    const stChildRun unwritable = RunVesksql({"file-get", server.BaseUrl() + "files/a.bin", "-o", strMissingDir});
    EXPECT_EQ(unwritable.nExit, 1) << unwritable;
    EXPECT_TRUE(Contains(unwritable.strErr, "cannot write " + strMissingDir)) << unwritable;
    EXPECT_TRUE(server.Requests().empty()) << "nothing is fetched for a file that cannot be written";

    // A failed download leaves an existing file as it was; a good one replaces it.
    const QString strKept = dir.filePath(QStringLiteral("kept.bin"));
    // The text has to survive the failed download below. Opening the output for writing before the
    // content has arrived would already have emptied it.
    WriteFile(strKept, "old content");
    const stChildRun missing = RunVesksql({"file-get", server.BaseUrl() + "files/none", "-o", strKept.toStdString()});
    EXPECT_EQ(missing.nExit, 1) << missing;
    EXPECT_EQ(ReadFile(strKept), "old content");
    // Here -o stands before the address, while the runs above put it after; both orders must work.
    const stChildRun good = RunVesksql({"file-get", "-o", strKept.toStdString(), server.BaseUrl() + "files/a.bin"});
    EXPECT_EQ(good.nExit, 0) << good;
    EXPECT_EQ(ReadFile(strKept), "new content");
}

TEST(Vesksql, APeerNotReachedHasAnExitStatusOfItsOwn)
{
    const std::string strClosed = "127.0.0.1:" + std::to_string(ClosedPort());
    struct stRow
    {
        const char* szName;
        std::vector<std::string> args;
        const char* szErr;
    };
    // The two HTTP rows report a missing size or missing content, just as a server that answers
    // without it would cause, so a script can tell the cases apart by the exit status alone.
    const stRow rows[] = {
        {"file-size", {"file-size", "http://" + strClosed + "/x"}, "the server stated no size"},
        {"file-get", {"file-get", "http://" + strClosed + "/x"}, "no content received"},
        {"ftp-put-data", {"ftp-put-data", "ftp://" + strClosed + "/x"}, "the connection was refused"},
    };
    for (const stRow& row : rows) {
        // The text on standard input is the content ftp-put-data would upload; the other two
        // commands take nothing from it.
        const stChildRun run = RunVesksql(row.args, "data");
        EXPECT_EQ(run.nExit, 5) << row.szName << "\n" << run;
        EXPECT_TRUE(Contains(run.strErr, row.szErr)) << row.szName << "\n" << run;
    }
}

TEST(Vesksql, ALibraryThatIsNotThereIsReportedWithThePathsTried)
{
    // vesksql alone in a folder: neither beside it nor in ../lib is a library.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The program gets a bin folder of its own so that ../lib also falls inside the temporary
    // directory. Placed directly in that directory, it would look for a lib folder next to it,
    // outside the test's control.
    ASSERT_TRUE(QDir().mkpath(dir.filePath(QStringLiteral("bin"))));
    const QString strCopy = dir.filePath(QStringLiteral("bin/vesksql"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VESK_BINARY_DIR "/bin/vesksql"), strCopy));
    stChildInput input;
    input.bLeakCheck = false;
    const stChildRun run = RunChild(strCopy, {QStringLiteral("pinyin"), QStringLiteral("中")}, input);
    EXPECT_EQ(run.nExit, 3) << run;
    // The program prints the resolved path of its folder, while the temporary directory may be
    // reached through a symbolic link. Without the canonical form the comparison would fail on
    // such a system.
    const std::string strDir = QDir(dir.path()).canonicalPath().toStdString();
    EXPECT_TRUE(Contains(run.strErr, "cannot load the library: tried " + strDir + "/bin/libVeskSqlWebInterface.")) << run;
    EXPECT_TRUE(Contains(run.strErr, "; " + strDir + "/lib/libVeskSqlWebInterface.")) << run;
    EXPECT_TRUE(Contains(run.strErr, ": no such file\n")) << run;
    // Not the names QLibrary makes up when the file is not there.
    EXPECT_FALSE(Contains(run.strErr, "liblib")) << run;

    // A file that is there but no library: the loader's own reason for it.
    const QString strJunk = dir.filePath(QStringLiteral("bin/not-a-library.so"));
    // The file exists, so the answer can no longer be that there is no such file. Its content
    // makes the dynamic loader refuse it, and the reason after the path must be the loader's.
    WriteFile(strJunk, "not a library\n");
    const stChildRun junk = RunChild(strCopy, {QStringLiteral("--lib"), strJunk, QStringLiteral("pinyin"),
                                               QStringLiteral("中")}, input);
    EXPECT_EQ(junk.nExit, 3) << junk;
    EXPECT_TRUE(Contains(junk.strErr, "cannot load the library: " + strJunk.toStdString() + ": ")) << junk;
    EXPECT_FALSE(Contains(junk.strErr, "Cannot load library")) << "Qt's wording, with its guesses\n" << junk;
}

// Gives each test a running FTP server, an empty temporary directory and a small local file to
// upload. The password travels through the environment: PasswordEnv() sets the variable in the
// child, and --password-env names it on the command line.
class VesksqlFtp : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests can take a live
        // server and an existing local file for granted.
        ASSERT_TRUE(m_ftp.IsRunning());
        ASSERT_TRUE(m_dir.isValid());
        m_strLocal = m_dir.filePath(QStringLiteral("local.txt")).toStdString();
        QFile file(Q(m_strLocal));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("local content\n");
    }
    // The URL with the user but never the password.
    std::string UrlWithUser(const std::string& strPath) const
    {
        return "ftp://" + m_ftp.User() + "@127.0.0.1:" + std::to_string(m_ftp.Port()) + "/" + strPath;
    }
    std::vector<std::pair<std::string, std::string>> PasswordEnv() const
    {
        // The name must match the one the tests give after --password-env. RefusedLogins asks for
        // a different name in one row to get a variable that is not set.
        return {{"VESK_TEST_FTP_PASSWORD", m_ftp.Password()}};
    }

    TestFtpServer m_ftp{VESK_TEST_SOURCE_DIR "/support/ftpserver.py"};
    QTemporaryDir m_dir;
    std::string m_strLocal;
};

TEST_F(VesksqlFtp, UploadWithThePasswordFromTheEnvironment)
{
    struct stRow
    {
        const char* szName;
        std::vector<std::string> args;
        std::string strStdin;
        std::string strRemote;
        std::string strContent;
    };
    // The first remote path lies in folders that this test does not create. The binary content is
    // built with an explicit length of 3, as a string made from the literal alone would end at the
    // zero byte and hold just the letter a.
    const stRow rows[] = {
        {"file through curl", {"ftp-put", m_strLocal, UrlWithUser("c/new/a.txt")}, "", "c/new/a.txt", "local content\n"},
        {"file through Qt", {"ftp-put", "--qt", m_strLocal, UrlWithUser("q.txt")}, "", "q.txt", "local content\n"},
        {"data through curl", {"ftp-put-data", UrlWithUser("d.bin")}, std::string("a\0b", 3), "d.bin", std::string("a\0b", 3)},
        {"data through Qt", {"ftp-put-data", "--qt", UrlWithUser("dq.bin")}, "piped", "dq.bin", "piped"},
        {"user as an option", {"ftp-put", "--user", m_ftp.User(), m_strLocal, m_ftp.Url("u.txt")}, "", "u.txt", "local content\n"},
    };
    for (const stRow& row : rows) {
        // The option is appended after the command's own arguments, so these rows also show that
        // options may follow them.
        const stChildRun run = RunVesksql(Join(row.args, {"--password-env", "VESK_TEST_FTP_PASSWORD"}), row.strStdin, PasswordEnv());
        EXPECT_EQ(run.nExit, 0) << row.szName << "\n" << run;
        EXPECT_EQ(m_ftp.FileContent(row.strRemote), row.strContent) << row.szName;
    }
}

TEST_F(VesksqlFtp, DeleteWithThePasswordFromTheEnvironment)
{
    m_ftp.PutFile("gone.txt", "x");
    const stChildRun run = RunVesksql({"ftp-delete", UrlWithUser("gone.txt"), "--password-env", "VESK_TEST_FTP_PASSWORD"}, "",
                                 PasswordEnv());
    EXPECT_EQ(run.nExit, 0) << run;
    // Checked on the server and not just by the exit status: the file was put there directly,
    // without the program, and must now be missing.
    EXPECT_FALSE(m_ftp.HasFile("gone.txt"));
    // The directory listing the deletion makes is not printed.
    EXPECT_EQ(run.strOut, "");
}

TEST_F(VesksqlFtp, RefusedLogins)
{
    struct stRow
    {
        const char* szName;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        const char* szErr;
        bool bReachesServer;
    };
    // Built with the right user and password, so the upload would succeed if the program let it
    // through. The refusal is about the password standing in the address.
    const std::string strWithPassword = m_ftp.UrlWithLogin(m_ftp.User(), m_ftp.Password(), "p.txt");
    const stRow rows[] = {
        {"password in the URL", {"ftp-put", m_strLocal, strWithPassword}, {}, "the URL carries a password", false},
        {"variable not set", {"ftp-put", m_strLocal, UrlWithUser("p.txt"), "--password-env", "VESK_TEST_UNSET_VARIABLE"},
         {}, "VESK_TEST_UNSET_VARIABLE is not set", false},
        {"wrong password", {"ftp-put", m_strLocal, UrlWithUser("p.txt"), "--password-env", "VESK_TEST_FTP_PASSWORD"},
         {{"VESK_TEST_FTP_PASSWORD", "wrong"}}, "ftp-put failed (code 1: the upload did not complete", true},
        {"local file missing", {"ftp-put", m_strLocal + ".none", UrlWithUser("p.txt"), "--password-env", "VESK_TEST_FTP_PASSWORD"},
         PasswordEnv(), "is not a readable file", false},
    };
    for (const stRow& row : rows) {
        // The rows share the fixture's server. Without clearing, the commands left by an earlier
        // row would make the check on bReachesServer see a visit that this row did not make.
        m_ftp.ClearCommands();
        const stChildRun run = RunVesksql(row.args, "", row.env);
        EXPECT_EQ(run.nExit, 1) << row.szName << "\n" << run;
        EXPECT_TRUE(Contains(run.strErr, row.szErr)) << row.szName << "\n" << run;
        // Only the wrong password can be found out by asking the server. The other three causes
        // are known locally, so there the command list must still be empty.
        EXPECT_EQ(!m_ftp.Commands().empty(), row.bReachesServer) << row.szName;
        EXPECT_FALSE(m_ftp.HasFile("p.txt")) << row.szName;
    }
    // The curl road would have created the missing local file.
    EXPECT_FALSE(QFile::exists(Q(m_strLocal + ".none")));
}

// ---- Replies, codes and reasons as a script and a person see them ----------------

namespace {

// A handler that keeps the request open until the test lets it go, or a
// few seconds have passed: a peer that accepts and then stays silent.
class SilentPeer
{
public:
    explicit SilentPeer(TestHttpServer& server, const std::string& strMethod, const std::string& strPath)
    {
        server.On(strMethod, strPath, [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The condition is tested before sleeping and after each wake-up, so a Release() that
            // came before the request is not missed and a spurious wake-up does not end the wait.
            // After 5 seconds the handler answers anyway, which keeps a client without a time-out
            // from hanging the server.
            m_cond.wait_for(lock, std::chrono::seconds(5), [this] { return m_bReleased; });
            res.set_content(R"({"code":0,"late":true})", "application/json");
        });
    }
    ~SilentPeer() { Release(); }
    void Release()
    {
        {
            // The flag changes under the same mutex the handler holds while it tests the flag.
            // Otherwise the change could fall between that test and the start of the wait, and the
            // notification would be lost.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bReleased = true;
        }
        m_cond.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    // Stays true once set, so later requests to the path are answered at once.
    bool m_bReleased = false;
};

} // namespace

TEST(VesksqlReply, ExitStatusFollowsTheReplyAndTheReplyIsStillPrinted)
{
    struct stRow
    {
        const char* szName;
        std::vector<std::string> command;
        std::string strPath;
        int nStatus;
        std::string strBody;
        int nExit;
        const char* szErr; // empty: nothing on standard error
    };
    const std::string strHtml = "<html><body>404 Not Found</body></html>";
    // The HTTP status alone does not decide: a 404 whose body names code 1005 is reported by that
    // code. A body counts as success when it is an array, has code 0, or has a code the library
    // reads as 0. The HTML row is the one case without a code in its message.
    const stRow rows[] = {
        {"HTML page from a plain web server", {"servers"}, "getserverlist", 404, strHtml, 1,
         "servers failed: the reply is not JSON"},
        {"unknown service", {"info", "nosvc"}, "nosvc/info", 404, R"({"code":1005,"message":"no such service"})", 1,
         "info failed (code 1005 no such service: no such service, or its database is not available)"},
        {"bad token", {"dbinfo", "s1", "--token", "bad"}, "s1/info/", 401, R"({"code":1007,"message":"unknown token"})",
         1, "dbinfo failed (code 1007 unknown token: the token is not valid for this service)"},
        {"code outside the table", {"channels", "s1"}, "s1/getchannels", 500, R"({"code":2500,"message":"oops"})", 1,
         "channels failed (code 2500 oops: a code the library has no text for)"},
        {"array", {"servers"}, "getserverlist", 200, R"([{"id":"s1"}])", 0, ""},
        // As the library reads "code": a string counts as 0.
        {"code as a string", {"info", "s1"}, "s1/info", 200, R"({"code":"1005"})", 0, ""},
        {"code 0", {"info", "s1"}, "s1/info", 200, R"({"code":0,"id":"s1"})", 0, ""},
    };
    for (const stRow& row : rows) {
        ScriptedVesk service;
        // In the rows for servers this also replaces the answer to the probe. The run must still
        // get past the address check on a 404 with an HTML page, since any HTTP answer here means
        // the service was reached: the expected status is 1 and not 5.
        service.Server().Reply("GET", "/svc/" + row.strPath, row.nStatus, row.strBody,
                               row.strBody[0] == '<' ? "text/html" : "application/json");
        const stChildRun run = RunVesksql(Join({"--url", service.Url()}, row.command));
        EXPECT_EQ(run.nExit, row.nExit) << row.szName << "\n" << run;
        // Query commands print the reply even when they fail, so a script can read the error body.
        // A failing select prints nothing on standard output, as
        // AServiceErrorGoesToStandardErrorWithItsCodeAndText expects.
        EXPECT_EQ(run.strOut, row.strBody + "\n") << row.szName;
        if (*row.szErr)
            EXPECT_TRUE(Contains(run.strErr, row.szErr)) << row.szName << "\n" << run;
        else
            EXPECT_EQ(run.strErr, "") << row.szName;
    }
}

TEST(VesksqlReply, EveryCodeIsExplainedBesideTheLibrarysText)
{
    struct stRow
    {
        std::string strReply;
        const char* szErr;
    };
    // Negative codes come from the library when the reply cannot be read; the others come from the
    // service. For 1002 and 1008 the service's own text is shown, for the remaining service codes
    // the library's. Expectations without a closing bracket are prefixes, used where the
    // explanation runs on.
    const stRow rows[] = {
        {"<html>busy</html>", "(code -101 解析json文件错误！: the reply is not JSON"},
        {R"({"rows":[]})", "(code -102 解析json文件错误！返回没有code字段: the reply is JSON without a \"code\")"},
        {R"([1,2])", "(code -103 解析json对象错误！: the reply is JSON but not an object)"},
        {R"({"code":1001,"message":"m"})", "(code 1001 用户或密码有误，登录失败!: login refused"},
        {R"({"code":1002,"message":"the service says so"})", "(code 1002 the service says so: the text is the service's own)"},
        {R"({"code":1003,"message":"m"})", "(code 1003 用户或密码有误，登录失败!: login refused"},
        {R"({"code":1004,"message":"m"})", "(code 1004 用户或密码有误，登录失败!: login refused"},
        {R"({"code":1005,"message":"m"})", "(code 1005 数据库不存在: no such service"},
        {R"({"code":1006,"message":"m"})", "(code 1006 票据不能为空: the request carries no token)"},
        {R"({"code":1007,"message":"m"})", "(code 1007 票据非法: the token is not valid for this service)"},
        {R"({"code":1008,"message":"no such table: t"})", "(code 1008 no such table: t: the statement failed"},
        {R"({"code":1009,"message":"m"})", "(code 1009 业务名称不能为空: the operation name is empty)"},
        {R"({"code":1010,"message":"m"})", "(code 1010 业务名称非法: no such operation)"},
        {R"({"code":1011,"message":"m"})", "(code 1011 参数格式错误: the service refused the request text)"},
        {R"({"code":1012,"message":"m"})", "(code 1012 客户端类型错误: this client type is not allowed)"},
        {R"({"code":1013,"message":"m"})", "(code 1013 票据和客户端类型不匹配: the token was issued for another client type)"},
        {R"({"code":1014,"message":"m"})", "(code 1014 客户端类型不匹配: the client type does not match)"},
        {R"({"code":1015,"message":"m"})", "(code 1015 票据过期: the token has expired; log in again)"},
        {R"({"code":1016,"message":"m"})", "(code 1016 仅仅管理员可以登录: only administrators may log in)"},
        {R"({"code":3000,"message":"m"})", "(code 3000 服务调用失败: a code the library has no text for)"},
    };
    for (const stRow& row : rows) {
        ScriptedVesk service;
        service.Script("POST", "s1/web/Select", row.strReply);
        const stChildRun run = RunVesksql({"--url", service.Url(), "select", "s1", "web", "--token", "T", "{}"});
        EXPECT_EQ(run.nExit, 1) << row.strReply << "\n" << run;
        // When the service's message m is appended, the bracket no longer closes after the
        // explanation. For code 1006 the expected end changes from "carries no token)" to "carries
        // no token;", followed by "the service says: m)". The prefixes without a bracket, such as
        // the one for 1001, need no change.
        std::string strErr = row.szErr;
        // Where the library's text replaced the service's "m", the service's follows.
        if (Contains(row.strReply, R"("message":"m")") && strErr.back() == ')')
            strErr.back() = ';';
        EXPECT_TRUE(Contains(run.strErr, "select failed " + strErr)) << row.strReply << "\n" << run;
        // Tested in both directions: the service's message must follow where the library's text
        // replaced it, and must be absent where it is already shown, as with 1002 and 1008, or
        // where the reply held none.
        EXPECT_EQ(Contains(run.strErr, "; the service says: m)"), Contains(row.strReply, R"("message":"m")"))
            << row.strReply << "\n" << run;
    }
    // The library's own checks: a blank token and a buffer too small.
    ScriptedVesk service;
    service.Script("POST", "s1/web/Select", R"({"code":0,"data":")" + std::string(100, 'x') + "\"}");
    // A blank token counts as given. Were it taken as missing, the program would log in, receive a
    // valid token and succeed.
    const stChildRun blank = RunVesksql({"--url", service.Url(), "select", "s1", "web", "--token", " ", "{}"});
    EXPECT_TRUE(Contains(blank.strErr, "(code -2 传入token为空!: an argument is blank or not valid)")) << blank;
    // First buffer and limit are equal, so there is no room to grow and the first failure, code
    // -3, is the final one.
    const stChildRun small = RunVesksql({"--url", service.Url(), "--buffer", "16", "--max-buffer", "16", "select", "s1",
                                    "web", "--token", "T", "{}"});
    EXPECT_TRUE(Contains(small.strErr, "(code -3 服务调用失败，缓存太小!: the result buffer is too small)")) << small;
}

TEST(VesksqlReply, ConnectionFailuresAreToldApart)
{
    // Accepts the connection and answers with the greeting of another protocol. This separates a
    // peer that is present but speaks no HTTP from a port where nothing listens.
    RawHttpServer notHttp("SSH-2.0-OpenSSH_9.2\r\n");
    ScriptedVesk slow;
    // Holds the select alone. The probe is still answered at once, so the failure falls on the
    // operation and reads "select failed" where the other two rows say that the service cannot be
    // reached.
    SilentPeer silent(slow.Server(), "POST", "/svc/s1/web/Select");
    struct stRow
    {
        const char* szName;
        std::vector<std::string> args;
        const char* szErr;
        const char* szWhy;
    };
    const stRow rows[] = {
        {"nothing listens", {"--url", "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/", "servers"},
         "cannot reach the service at http://127.0.0.1:", "the connection was refused"},
        {"not an HTTP service", {"--url", notHttp.BaseUrl(), "servers"}, "cannot reach the service at http://127.0.0.1:",
         "the peer's answer is not HTTP"},
        // Whole seconds work with every version of the library.
        {"silent after the address check",
         {"--url", slow.Url(), "--timeout", "1000", "select", "s1", "web", "--token", "T", "{}"},
         "select failed (code 1 post curl：", "返回码28: timed out)"},
    };
    for (const stRow& row : rows) {
        const stChildRun run = RunVesksql(row.args);
        // Not reached: a status of its own, apart from a refusal (1).
        EXPECT_EQ(run.nExit, 5) << row.szName << "\n" << run;
        // The two halves are looked for separately because text that changes from run to run, such
        // as the port number, stands between them.
        EXPECT_TRUE(Contains(run.strErr, row.szErr)) << row.szName << "\n" << run;
        EXPECT_TRUE(Contains(run.strErr, row.szWhy)) << row.szName << "\n" << run;
        EXPECT_EQ(run.strOut, "") << row.szName;
    }
}

TEST(VesksqlReply, ASubSecondTimeOutIsKept)
{
    ScriptedVesk service;
    // Waits up to 5 seconds and then answers with code 0. If the 300 ms were lost on the way and a
    // longer limit applied, that late reply could still arrive and the run would end with 0 in
    // place of 5.
    SilentPeer silent(service.Server(), "POST", "/svc/s1/web/Select");
    const stChildRun run = RunVesksql({"--url", service.Url(), "--timeout", "300", "select", "s1", "web", "--token", "T", "{}"});
    // The child is gone by now; this lets the handler return without sitting out the rest of its 5
    // seconds.
    silent.Release();
    EXPECT_EQ(run.nExit, 5) << run;
    EXPECT_TRUE(Contains(run.strErr, "timed out")) << run;
    EXPECT_EQ(run.strOut, "");
}

TEST(VesksqlReply, TimeOutOptionIsChecked)
{
    const stChildRun negative = RunVesksql({"--timeout", "-5", "servers"});
    EXPECT_EQ(negative.nExit, 2) << negative;
    EXPECT_TRUE(Contains(negative.strErr, "--timeout wants a whole number of at least 0")) << negative;
    ScriptedVesk service;
    // Above one second the fraction is dropped, 1500 to 1000, and the program says so on standard
    // error but still succeeds. The 300 ms in ASubSecondTimeOutIsKept are below one second and
    // stand as given.
    const stChildRun rounded = RunVesksql({"--url", service.Url(), "--timeout", "1500", "servers"});
    EXPECT_EQ(rounded.nExit, 0) << rounded;
    EXPECT_TRUE(Contains(rounded.strErr, "1500 acts as 1000")) << rounded;
    // The option has no effect on a command that contacts nobody. That is worth a warning, not a
    // failure, so the exit status stays 0.
    const stChildRun unreached = RunVesksql({"--timeout", "300", "pinyin", "中"});
    EXPECT_EQ(unreached.nExit, 0) << unreached;
    EXPECT_TRUE(Contains(unreached.strErr, "--timeout does not reach pinyin")) << unreached;
}

// ---- Tokens and addresses off the command line ---------------------------------------

TEST(VesksqlToken, TakenFromTheEnvironmentOrAFileInThatOrder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString strFile = dir.filePath(QStringLiteral("token"));
    // The line break is part of the file but not of the token: the header is later compared with
    // T-file alone.
    WriteFile(strFile, "T-file\n");
    // A token file that others can read draws a warning, and the rows below expect standard error
    // to be empty.
    QFile::setPermissions(strFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    struct stRow
    {
        const char* szName;
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        const char* szToken;
    };
    const std::string strFile8 = strFile.toStdString();
    // The last two rows offer several sources with different tokens, so the header shows which one
    // won: --token before --token-file before VESK_TOKEN.
    const stRow rows[] = {
        {"VESK_TOKEN", {}, {{"VESK_TOKEN", "T-env"}}, "T-env"},
        {"--token-file", {"--token-file", strFile8}, {}, "T-file"},
        {"--token-file before VESK_TOKEN", {"--token-file", strFile8}, {{"VESK_TOKEN", "T-env"}}, "T-file"},
        {"--token before both", {"--token", "T-arg", "--token-file", strFile8}, {{"VESK_TOKEN", "T-env"}}, "T-arg"},
    };
    for (const stRow& row : rows) {
        ScriptedVesk service;
        service.Script("POST", "s1/web/Select", R"({"code":0})");
        // The address from the environment too.
        auto env = row.env;
        // Added for each row, since each has a service with an address of its own, and no --url is
        // passed. The row is const, hence the copy of its list.
        env.push_back({"VESK_URL", service.Url()});
        const stChildRun run = RunVesksql(Join({"select", "s1", "web", "{}"}, row.args), "", env);
        EXPECT_EQ(run.nExit, 0) << row.szName << "\n" << run;
        EXPECT_EQ(run.strErr, "") << row.szName;
        EXPECT_TRUE(service.To("s1/web/login").empty()) << row.szName;
        const auto selects = service.To("s1/web/Select");
        ASSERT_EQ(selects.size(), 1u) << row.szName;
        EXPECT_EQ(selects[0].Header("Token"), row.szToken) << row.szName;
    }
}

TEST(VesksqlToken, LoginSavesTheTokenForTheOwnerOnly)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString strFile = dir.filePath(QStringLiteral("token"));
    // An existing file that others could read is narrowed as well.
    WriteFile(strFile, "old\n");
    // Creating a file with narrow permissions would not be enough here, as an existing file keeps
    // its mode when it is written again. The program has to change the mode itself.
    QFile::setPermissions(strFile, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                       | QFileDevice::ReadOther);
    ScriptedVesk service;
    const stChildRun login = RunVesksql({"--url", service.Url(), "login", "s1", "web", "--save", strFile.toStdString()});
    EXPECT_EQ(login.nExit, 0) << login;
    EXPECT_EQ(login.strOut, "") << "the token is not printed";
    EXPECT_EQ(ReadFile(strFile), std::string(g_szToken) + "\n");
    // Every permission bit of group and others. Masked with it, the file's mode must give nothing
    // at all, whatever the owner's bits are.
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
        | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    EXPECT_EQ(QFile::permissions(strFile) & others, QFileDevice::Permissions());
    EXPECT_TRUE(QFile::permissions(strFile) & QFileDevice::ReadOwner);

    service.Script("POST", "s1/web/Select", R"({"code":0})");
    // Closes the circle: the file written by login, with its line break, is read back and must
    // yield the same token in the header.
    const stChildRun select = RunVesksql({"--url", service.Url(), "select", "s1", "web", "--token-file",
                                     strFile.toStdString(), "{}"});
    EXPECT_EQ(select.nExit, 0) << select;
    ASSERT_EQ(service.To("s1/web/Select").size(), 1u);
    EXPECT_EQ(service.To("s1/web/Select")[0].Header("Token"), g_szToken);
}

TEST(VesksqlToken, TokenFileProblems)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString strEmpty = dir.filePath(QStringLiteral("empty"));
    WriteFile(strEmpty, "\n");
    const QString strOpen = dir.filePath(QStringLiteral("open"));
    WriteFile(strOpen, "T-open\n");
    QFile::setPermissions(strOpen, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
    // Shared by the three rows and ready to grant a login. The single select counted at the end
    // therefore shows that a missing or empty token file stops the run and does not fall back to
    // logging in.
    ScriptedVesk service;
    service.Script("POST", "s1/web/Select", R"({"code":0})");
    struct stRow
    {
        const char* szName;
        std::string strFile;
        int nExit;
        const char* szErr;
    };
    // Loose permissions bring a warning and the token is used all the same, with status 0. The
    // other two rows have no token to use and end with 1.
    const stRow rows[] = {
        {"missing", dir.filePath(QStringLiteral("none")).toStdString(), 1, "cannot read the token file"},
        {"empty", strEmpty.toStdString(), 1, "holds no token"},
        {"readable by others", strOpen.toStdString(), 0, "warning: other users can read the token file"},
    };
    for (const stRow& row : rows) {
        const stChildRun run = RunVesksql({"--url", service.Url(), "select", "s1", "web", "--token-file", row.strFile, "{}"});
        EXPECT_EQ(run.nExit, row.nExit) << row.szName << "\n" << run;
        EXPECT_TRUE(Contains(run.strErr, row.szErr)) << row.szName << "\n" << run;
    }
    EXPECT_EQ(service.To("s1/web/Select").size(), 1u) << "only the readable token is sent";
}

// ---- Output formats ---------------------------------------------------------------------

TEST(VesksqlOutput, RowsInEveryFormat)
{
    // The cells are chosen for what the formats must treat specially: a comma and quotes for CSV
    // and JSON, wide characters for the table, and a null.
    const std::string strReply =
        R"({"code":0,"message":"","columns":["id","name","note"],"rows":[[1,"张伟","a,\"b\""],[22,"Li",null]]})";
    struct stRow
    {
        const char* szFormat;
        std::string strOut;
    };
    // In CSV the cell a,"b" is put in quotes with its own quotes doubled, giving "a,""b""", and a
    // null becomes an empty field. In the table 张伟 is as wide as the heading name, so that column
    // stays at 4, while the note column grows to the 5 characters of a,"b" and shows the null as
    // NULL.
    const stRow rows[] = {
        {"json", strReply + "\n"},
        {"jsonl", "{\"id\":1,\"name\":\"张伟\",\"note\":\"a,\\\"b\\\"\"}\n{\"id\":22,\"name\":\"Li\",\"note\":null}\n"},
        {"csv", "id,name,note\r\n1,张伟,\"a,\"\"b\"\"\"\r\n22,Li,\r\n"},
        // Chinese characters take two columns; numbers stand right.
        {"table", "+----+------+-------+\n"
                  "| id | name | note  |\n"
                  "+----+------+-------+\n"
                  "|  1 | 张伟 | a,\"b\" |\n"
                  "| 22 | Li   | NULL  |\n"
                  "+----+------+-------+\n"
                  "(2 rows)\n"},
    };
    for (const stRow& row : rows) {
        ScriptedVesk service;
        service.Script("POST", "s1/web/Select", strReply);
        const stChildRun run = RunVesksql({"--url", service.Url(), "--format", row.szFormat, "select", "s1", "web",
                                      "--token", "T", "{}"});
        EXPECT_EQ(run.nExit, 0) << row.szFormat << "\n" << run;
        EXPECT_EQ(run.strOut, row.strOut) << row.szFormat;
    }
}

TEST(VesksqlOutput, TheTableEscapesEveryControlCharacter)
{
    // ESC would reach the terminal as a command; NEL (U+0085) and DEL too.
    ScriptedVesk service;
    // The JSON escapes stand for the real characters, which the program decodes before it prints.
    // Column widths are taken after its own escaping: NEL, DEL and a line feed become 6, 4 and 2
    // characters, so the first column is 12 wide.
    service.Script("POST", "s1/web/Select",
                   R"({"code":0,"columns":["a\tb","v"],"rows":[["x\u001b[2Jy",1],["\u0085\u007f\n",22]]})");
    const stChildRun run = RunVesksql({"--url", service.Url(), "--format", "table", "select", "s1", "web", "--token", "T", "{}"});
    EXPECT_EQ(run.nExit, 0) << run;
    EXPECT_EQ(run.strOut, "+--------------+----+\n"
                          "| a\\tb         | v  |\n"
                          "+--------------+----+\n"
                          "| x\\x1b[2Jy    |  1 |\n"
                          "| \\u0085\\x7f\\n | 22 |\n"
                          "+--------------+----+\n"
                          "(2 rows)\n")
        << run.strOut;
}

TEST(VesksqlOutput, BatchResultsRepliesWithoutRowsAndTruncation)
{
    ScriptedVesk service;
    // Three kinds of result in one reply: a bare change count, plain rows, and rows marked as
    // truncated. In CSV an empty line separates them, and the truncation is reported on standard
    // error, where it cannot mix with the data.
    service.Script("POST", "s1/web/Batch",
                   R"({"code":0,"results":[{"changes":1},{"columns":["n"],"rows":[[3]]},)"
                   R"({"columns":["a","b"],"rows":[[1,2]],"truncated":true}]})");
    service.Script("POST", "s1/web/Insert", R"({"code":0,"changes":1,"lastInsertId":7})");
    const stChildRun batch = RunVesksql({"--url", service.Url(), "--format", "csv", "batch", "s1", "web", "--token", "T", "{}"});
    EXPECT_EQ(batch.nExit, 0) << batch;
    // The statement without rows shows its changes as a row of its own.
    EXPECT_EQ(batch.strOut, "changes\r\n1\r\n\r\nn\r\n3\r\n\r\na,b\r\n1,2\r\n");
    EXPECT_TRUE(Contains(batch.strErr, "warning: the result is truncated")) << batch;

    // A reply without rows cannot fill a table, so the format gives way to JSON without an error
    // or a warning.
    const stChildRun insert = RunVesksql({"--url", service.Url(), "--format", "table", "insert", "s1", "web", "--token", "T", "{}"});
    EXPECT_EQ(insert.nExit, 0) << insert;
    EXPECT_EQ(insert.strOut, "{\"code\":0,\"changes\":1,\"lastInsertId\":7}\n") << "no rows: JSON";
    EXPECT_EQ(insert.strErr, "");

    const stChildRun raw = RunVesksql({"--url", service.Url(), "--raw", "insert", "s1", "web", "--token", "T", "{}"});
    EXPECT_EQ(raw.strOut, "{\"code\":0,\"changes\":1,\"lastInsertId\":7}") << "raw: exactly as received";

    const stChildRun bad = RunVesksql({"--url", service.Url(), "--format", "xml", "servers"});
    EXPECT_EQ(bad.nExit, 2) << bad;
    EXPECT_TRUE(Contains(bad.strErr, "--format wants json, jsonl, csv or table")) << bad;
}

// ---- Help and the library's log ------------------------------------------------------------

TEST(VesksqlUsage, OptionsBeforeTheCommandAndOptionsThatConflict)
{
    ScriptedVesk service;
    service.Script("POST", "s1/web/Select", R"({"code":0,"columns":["n"],"rows":[[1]]})");
    struct stRow
    {
        const char* szName;
        std::vector<std::string> args;
        int nExit;
        std::string strOut;
        const char* szErr;
    };
    // The first row alone is valid. Two options that contradict each other, or one that belongs to
    // a different command such as --save, end with status 2 and are not quietly ignored.
    const stRow rows[] = {
        {"command options before the command", {"--token", "T", "--format", "csv", "select", "s1", "web", "{}"}, 0,
         "n\r\n1\r\n", ""},
        {"an option the command does not take", {"--save", "f", "select", "s1", "web", "{}"}, 2, "",
         "select takes no option --save"},
        {"--raw with --format", {"--raw", "select", "s1", "web", "--token", "T", "--format", "csv", "{}"}, 2, "",
         "--raw and --format do not go together"},
        {"--raw with --pretty", {"--raw", "--pretty", "servers"}, 2, "", "--raw and --pretty do not go together"},
        {"no token and no client type", {"dbinfo", "s1"}, 2, "", "dbinfo needs a token"},
    };
    for (const stRow& row : rows) {
        const stChildRun run = RunVesksql(Join({"--url", service.Url()}, row.args));
        EXPECT_EQ(run.nExit, row.nExit) << row.szName << "\n" << run;
        EXPECT_EQ(run.strOut, row.strOut) << row.szName;
        EXPECT_TRUE(Contains(run.strErr, row.szErr)) << row.szName << "\n" << run;
    }
    EXPECT_EQ(service.To("s1/web/Select").size(), 1u) << "only the good row reaches the service";
    EXPECT_EQ(service.To("s1/web/Select")[0].Header("Token"), "T");
}

TEST(VesksqlHelp, ExamplesRequestTextsAndExitStatuses)
{
    const stChildRun program = RunVesksql({"--help"});
    // The exit statuses are looked for with their leading blanks and number, so the help must keep
    // in step with the values the other tests expect from 1 to 5 and with the meaning given for
    // each.
    for (const char* szPart : {"  0  success", "  1  the job failed", "  2  wrong usage", "  3  the library cannot",
                               "  4  a write was carried out", "  5  the service or server was not reached",
                               "Options may stand before the command", "may be sent again", "VESK_URL",
                               "VESK_TOKEN", "docs/protocol.md"})
        EXPECT_TRUE(Contains(program.strOut, szPart)) << szPart << "\n" << program.strOut;
    // Qt's own options mean nothing here.
    EXPECT_FALSE(Contains(program.strOut, "--help-all")) << program.strOut;
    EXPECT_FALSE(Contains(program.strOut, "Qt")) << program.strOut;
    EXPECT_TRUE(Contains(RunVesksql({"select", "--help"}).strOut, "A select may be sent again to fit its reply"));
    // Where --timeout does not reach; Qt wraps the option's text, so as one line.
    const QString strOptions = Q(program.strOut).simplified();
    EXPECT_TRUE(strOptions.contains(QStringLiteral("It does not reach the address check with which every service "
                                                   "command starts (the GET of getserverlist when the client is set "
                                                   "up: a fixed 30 s)")))
        << program.strOut;
    for (const char* szCommand : {"servers", "info", "channels", "dbinfo", "login", "select", "update", "delete",
                                  "insert", "procedure", "batch", "transaction", "file-size", "file-get", "ftp-put",
                                  "ftp-put-data", "ftp-delete", "pinyin"}) {
        const stChildRun run = RunVesksql({szCommand, "--help"});
        EXPECT_TRUE(Contains(run.strOut, "Example")) << szCommand;
        EXPECT_TRUE(Contains(run.strOut, std::string("vesksql ")) && Contains(run.strOut, std::string(" ") + szCommand + " "))
            << szCommand;
    }
    struct stShape
    {
        const char* szCommand;
        const char* szShape;
    };
    // Each shape is the beginning of a sample request: the SQL commands put their statement under
    // sql, procedure gives a name, and batch and transaction a list of statements. The type is
    // spelled out for each element because a braced list in a range loop needs one common type.
    for (const stShape& shape : {stShape{"select", "{\"sql\":\"SELECT"}, stShape{"update", "{\"sql\":\"UPDATE"},
                                 stShape{"delete", "{\"sql\":\"DELETE"}, stShape{"insert", "{\"sql\":\"INSERT"},
                                 stShape{"procedure", "{\"name\":"}, stShape{"batch", "{\"statements\":["},
                                 stShape{"transaction", "{\"statements\":["}}) {
        const stChildRun run = RunVesksql({shape.szCommand, "--help"});
        EXPECT_TRUE(Contains(run.strOut, "Request text")) << shape.szCommand;
        EXPECT_TRUE(Contains(run.strOut, shape.szShape)) << shape.szCommand;
    }
    EXPECT_TRUE(Contains(RunVesksql({"select", "--help"}).strOut, "--token-file"));
    EXPECT_TRUE(Contains(RunVesksql({"select", "--help"}).strOut, "process list"));
}

TEST(VesksqlLog, VerboseShowsTheLibrarysLinesForServiceAndFileJobs)
{
    ScriptedVesk service;
    service.Script("POST", "s1/web/Select", R"({"code":0})");
    // The baseline for the run below: without --verbose a successful select leaves standard error
    // empty, so the log lines seen there come from that option.
    const stChildRun quiet = RunVesksql({"--url", service.Url(), "select", "s1", "web", "--token", "T", "{}"});
    EXPECT_EQ(quiet.strErr, "");
    const stChildRun select = RunVesksql({"--url", service.Url(), "--verbose", "select", "s1", "web", "--token", "T", "{}"});
    EXPECT_EQ(select.nExit, 0) << select;
    EXPECT_TRUE(Contains(select.strErr, "library log: ")) << select;
    EXPECT_TRUE(Contains(select.strErr, "DBDoInterface成功")) << select;
    // A file job makes no client of its own, yet its log is there.
    const stChildRun pinyin = RunVesksql({"--verbose", "pinyin", "中国"});
    EXPECT_EQ(pinyin.strOut, "ZG\n");
    EXPECT_TRUE(Contains(pinyin.strErr, "汉字拼音简称：中国，ZG")) << pinyin;

    // Kept where the user says; read from there all the same.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The variable names the folder for the log file. The program must follow it when it reads the
    // lines back, and the file must remain afterwards, so the same line is looked for in both
    // places.
    const stChildRun kept = RunVesksql({"--verbose", "pinyin", "数据"}, "", {{"VESKQLOG_DIR", dir.path().toStdString()}});
    EXPECT_TRUE(Contains(kept.strErr, "汉字拼音简称：数据，SJ")) << kept;
    EXPECT_TRUE(Contains(ReadFile(dir.filePath(QStringLiteral("VeskSqlWebInterface.log"))), "汉字拼音简称：数据，SJ"));
}

TEST_F(VesksqlFtp, AFailedUploadShowsTheLibrarysReason)
{
    // The wrong password is itself the word wrong, so the last check can search the whole of
    // standard error for it.
    const stChildRun run = RunVesksql({"ftp-put", m_strLocal, UrlWithUser("p.txt"), "--password-env", "VESK_TEST_FTP_PASSWORD"},
                                 "", {{"VESK_TEST_FTP_PASSWORD", "wrong"}});
    EXPECT_EQ(run.nExit, 1) << run;
    // 530 is the FTP reply for a login that was not accepted and 67 is curl's code for a denied
    // login. The second check wants the same cause in words, for a reader who knows neither
    // number.
    EXPECT_TRUE(Contains(run.strErr, "library: 上传失败 ftp返回码530 curl返回码67")) << run;
    EXPECT_TRUE(Contains(run.strErr, "the upload did not complete: the FTP server refused the login")) << run;
    EXPECT_FALSE(Contains(run.strErr, "wrong")) << "no password in the output";
}

// On a terminal (a pseudo-terminal made by Python's pty module) rows become a
// table and JSON is indented.
TEST(VesksqlOutput, OnATerminalRowsAreATable)
{
    // Forks with a pseudo-terminal as the child's terminal and runs the program there. The parent
    // reads until the end of data or until the read fails, which is how Linux reports that the
    // other side has closed. The terminal turns line feeds into CR LF, which is undone at the end.
    // Standard error goes to the same terminal and would show up in the output.
    const char* const szOnPty = R"py(
import os, pty, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
out = b''
while True:
    try:
        data = os.read(fd, 65536)
    except OSError:
        break
    if not data:
        break
    out += data
os.waitpid(pid, 0)
sys.stdout.buffer.write(out.replace(b'\r\n', b'\n'))
)py";
    ScriptedVesk service;
    service.Script("POST", "s1/web/Select", R"({"code":0,"columns":["n"],"rows":[[7]]})");
    struct stRow
    {
        std::vector<std::string> command;
        std::string strOut;
    };
    // One row of data makes the count line read (1 row), where two give (2 rows). The second
    // command has no columns and rows to tabulate, so the same reply that a pipe gets unchanged is
    // indented here.
    const stRow rows[] = {
        {{"select", "s1", "web", "--token", "T", "{}"}, "+---+\n| n |\n+---+\n| 7 |\n+---+\n(1 row)\n"},
        {{"servers"}, "[\n    {\n        \"id\": \"s1\"\n    }\n]\n"},
    };
    for (const stRow& row : rows) {
        // With -c, Python puts what follows the script text into sys.argv from index 1, so the
        // program's path is the first element the script passes to execv and the options follow
        // it.
        QStringList lstArgs{QStringLiteral("-c"), QString::fromUtf8(szOnPty), QStringLiteral(VESK_BINARY_DIR "/bin/vesksql"),
                            QStringLiteral("--url"), Q(service.Url())};
        for (const std::string& strArg : row.command)
            lstArgs << Q(strArg);
        const stChildRun run = RunChild(QStringLiteral("/usr/bin/python3"), lstArgs);
        // This is the exit status of Python, as the script does not pass on that of the program.
        // It can tell that the run ended in time; whether the command succeeded is judged by the
        // text alone.
        ASSERT_NE(run.nExit, -1) << "did not finish in time";
        EXPECT_EQ(run.strOut, row.strOut) << run.strErr;
    }
}
