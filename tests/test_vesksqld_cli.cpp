// vesksqld as an operator meets it: its command line, its configuration
// errors, its request log, and a backup of its database while it runs.
#include "childprocess.h"
#include "testsupport.h"
#include "vesksqldprocess.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The tests that need further settings replace the text "services", quotes included, with new keys
// followed by "services" again. That works because the text occurs once here: QByteArray::replace
// changes every occurrence, so a second one would put the keys in twice. The row 'pen' and the
// UNIQUE name are relied on too, by the duplicate insert of the log test and by the backup test's
// list of names.
const char g_szConfig[] = R"json({
  "services": [
    {"id": "shop", "database": "shop.sqlite", "create": true, "clientTypes": ["web"],
     "init": "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE); INSERT INTO items (name) VALUES ('pen');"}
  ]
})json";

using vesktest::Contains;
using vesktest::CVesksqld;
using vesktest::RunChild;
using vesktest::stChildRun;

// Runs the built binary with these arguments and hands back its exit code and output. It suits
// command lines that end by themselves, such as --help, a usage error, --check-config or a refused
// start; a service that goes on serving is held by RunningService instead.
stChildRun RunVesksqld(const QStringList& lstArgs)
{
    return RunChild(QStringLiteral(VESK_BINARY_DIR "/bin/vesksqld"), lstArgs);
}

// The file name matters, because expected messages start with "vesksqld.json: line ...". If the
// file cannot be opened the path is returned all the same, and the caller's checks on vesksqld's
// exit code and messages have to show it.
QString WriteConfig(const QTemporaryDir& dir, const QByteArray& baText)
{
    const QString strPath = dir.filePath(QStringLiteral("vesksqld.json"));
    // The destructor closes the file on return, so the text is flushed before a child process is
    // given the path.
    QFile file(strPath);
    if (file.open(QIODevice::WriteOnly))
        file.write(baText);
    return strPath;
}

// vesksqld serving g_szConfig on a free port; its request log in a file.
class RunningService : public CVesksqld
{
public:
    // A constructor cannot return whether Start succeeded, and the result is dropped here. Tests
    // therefore begin by checking that Port() is above 0 before they send anything.
    explicit RunningService(const QByteArray& baConfig = QByteArray(g_szConfig)) { Start(baConfig); }

    // Stops it and gives back its request log.
    std::string StoppedLog()
    {
        // Stopping comes first, so that the log also holds what is written during the stop, such
        // as "vesksqld stopped".
        Stop();
        return LogText();
    }

    // Makes a client for each call, so calls share no connection and one may block in a second
    // thread, as the stop test does. An empty strToken sends no Token header at all rather than an
    // empty one. The result is false when no reply came, so check it before reading a status or
    // body.
    httplib::Result Post(const std::string& strPath, const std::string& strBody, const std::string& strToken = "")
    {
        httplib::Client client("127.0.0.1", Port());
        httplib::Headers headers;
        if (!strToken.empty())
            headers.insert({"Token", strToken});
        return client.Post(strPath.c_str(), headers, strBody, "application/json");
    }

    // Gives an empty string both when no reply came and when the reply has no "token" string, as
    // with a refusal, because toString() of a missing value is empty. Callers that need the token
    // test for empty before going on.
    std::string Login()
    {
        const auto res = Post("/shop/web/login", R"({"clientIp":"127.0.0.1"})");
        return res ? QJsonDocument::fromJson(QByteArray::fromStdString(res->body))
                         .object()
                         .value(QStringLiteral("token"))
                         .toString()
                         .toStdString()
                   : std::string();
    }

};

} // namespace

// Fixes the exit codes of the command line: 0 for --help and --version, 2 for a usage error. A
// usage error leaves stdout empty and points to --help on stderr. Errors in a configuration exit
// with 1, as the tests further down expect.
TEST(VesksqldCommandLine, HelpVersionAndUsageErrors)
{
    const stChildRun help = RunVesksqld({QStringLiteral("--help")});
    EXPECT_EQ(help.nExit, 0) << help;
    EXPECT_TRUE(Contains(help.strOut, "Usage: vesksqld")) << help;
    EXPECT_TRUE(Contains(help.strOut, "docs/protocol.md")) << help;
    EXPECT_TRUE(Contains(help.strOut, "PostgreSQL")) << help;
    EXPECT_TRUE(Contains(help.strOut, "--check-config FILE")) << help;
    EXPECT_EQ(help.strErr, "");
    const stChildRun version = RunVesksqld({QStringLiteral("--version")});
    EXPECT_EQ(version.nExit, 0) << version;
    // rfind with position 0 can match only at the start, so a result of 0 means the output begins
    // with this text. What follows "1." is left open.
    EXPECT_EQ(version.strOut.rfind("vesksqld 1.", 0), 0u) << version;

    struct stRow
    {
        QStringList args;
        const char* szErr;
    };
    // "http" is no number, while "70000" is one but lies above 65535; both get the message with
    // the range. The last two rows use valid options that do not go together. Nothing here creates
    // a.json, so the complaint must be about the options and not about a file that cannot be read.
    const stRow rows[] = {
        {{QStringLiteral("--frob")}, "unknown option \"--frob\""},
        {{QStringLiteral("extra")}, "unexpected argument \"extra\""},
        {{QStringLiteral("--port")}, "--port needs a value"},
        {{QStringLiteral("--port"), QStringLiteral("http")}, "--port wants a number from 0 to 65535, not \"http\""},
        {{QStringLiteral("--port"), QStringLiteral("70000")}, "not \"70000\""},
        {{QStringLiteral("--quiet"), QStringLiteral("--config")}, "--config needs a value"},
        {{QStringLiteral("--config"), QStringLiteral("a.json"), QStringLiteral("--data"), QStringLiteral("/tmp")},
         "--data is for the demo service"},
        {{QStringLiteral("--check-config"), QStringLiteral("a.json"), QStringLiteral("--config"), QStringLiteral("a.json")},
         "--check-config takes the configuration itself"},
    };
    for (const stRow& row : rows) {
        const stChildRun run = RunVesksqld(row.args);
        // The code 2 is what tells a bad command line from a bad configuration, which gives 1.
        EXPECT_EQ(run.nExit, 2) << row.szErr << "\n" << run;
        EXPECT_TRUE(Contains(run.strErr, row.szErr)) << run;
        EXPECT_TRUE(Contains(run.strErr, "vesksqld --help")) << run;
        EXPECT_EQ(run.strOut, "");
    }
}

TEST(VesksqldCommandLine, ConfigurationSyntaxErrorsNameLineAndColumn)
{
    struct stRow
    {
        const char* szText;
        const char* szErr;
    };
    const stRow rows[] = {
        // The second member lacks its comma: the parser stops at the quote of its name.
        {"{\n  \"port\": 0,\n  \"services\": [\n    {\"id\": \"a\" \"database\": \"a.sqlite\"}\n  ]\n}\n",
         "vesksqld.json: line 4, column 16: the configuration is not a JSON object"},
        // Columns count characters, not bytes.
        {"{\n  \"名字\": 1 x\n}\n", "vesksqld.json: line 2, column 11: "},
        {"", "vesksqld.json: line 1, column 1: "},
    };
    for (const stRow& row : rows) {
        QTemporaryDir dir;
        // Port 0 lets the system choose, so a port already in use cannot be the reason for the
        // exit code 1.
        const stChildRun run = RunVesksqld({QStringLiteral("--config"), WriteConfig(dir, row.szText), QStringLiteral("--port"),
                                       QStringLiteral("0")});
        EXPECT_EQ(run.nExit, 1) << row.szText << "\n" << run;
        EXPECT_TRUE(Contains(run.strErr, row.szErr)) << run;
    }
}

// Like nginx -t: the verdict of a start, with nothing created or written.
TEST(VesksqldCommandLine, CheckConfigJudgesWithoutCreatingAnything)
{
    struct stRow
    {
        const char* szText;
        // Three kinds of value: nullptr leaves the file out, "made" has the sqlite3 tool create a
        // real database, and other text is written to the file as it stands.
        const char* szExisting; // shop.sqlite before the check, as a database made by a start
        int nExit;
        const char* szOut;
        const char* szErr;
    };
    const stRow rows[] = {
        {"{\"services\": [{\"id\": \"shop\", \"database\": \"shop.sqlite\", \"create\": true,\n"
         "  \"clientTypes\": [\"web\"], \"init\": \"CREATE TABLE t (a)\"}]}\n",
         nullptr, 0, "vesksqld: the configuration ", ""},
        {"{\"services\": [{\"id\": \"shop\", \"database\": \"shop.sqlite\", \"clientTypes\": [\"web\"]}]}\n", "made", 0,
         " is good\n", ""},
        {"{\n  \"port\": 0,\n  \"services\": [\n    {\"id\": \"shop\", \"database\": \"shop.sqlite\",\n"
         "     \"databse\": 1, \"clientTypes\": [\"web\"]}\n  ]\n}\n",
         nullptr, 1, "", "vesksqld.json: line 5: service \"shop\": unknown key \"databse\"\n"},
        {"{\n  \"threads\": 0,\n  \"services\": []\n}\n", nullptr, 1, "",
         "vesksqld.json: line 2: \"threads\" must be a whole number from 1 to 256\n"},
        {"{\"services\": [\n  {\"id\": \"a\", \"clientTypes\": [\"web\"], \"database\": \"shop.sqlite\"},\n"
         "  {\"id\": \"b\", \"clientTypes\": [\"web\"],\n   \"database\": \"missing.sqlite\"}]}\n",
         "made", 1, "", "vesksqld.json: line 4: service \"b\": database "},
        {"{\"services\": [{\"id\": \"shop\", \"database\": \"shop.sqlite\", \"clientTypes\": [\"web\"]}]}\n",
         "not a database, a text file of some length\n", 1, "", "shop.sqlite cannot be read: "},
    };
    for (const stRow& row : rows) {
        QTemporaryDir dir;
        const QString strConfig = WriteConfig(dir, row.szText);
        if (row.szExisting && std::string(row.szExisting) == "made") {
            // A database as a start leaves it: in WAL mode, with its journals.
            const stChildRun made = RunChild(QStringLiteral("sqlite3"), {dir.filePath(QStringLiteral("shop.sqlite")),
                                                                         QStringLiteral("PRAGMA journal_mode = WAL; CREATE TABLE t (a);")});
            // Without the database the row would test a missing file instead, so a failing or
            // absent sqlite3 tool ends the test here.
            ASSERT_EQ(made.nExit, 0) << made;
        } else if (row.szExisting) {
            QFile file(dir.filePath(QStringLiteral("shop.sqlite")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(row.szExisting);
        }
        // Listed after the setup, so the configuration and a prepared shop.sqlite belong to the
        // expected state. Opening a database in WAL mode can create -wal and -shm files beside it,
        // and a leftover one would show up as an extra name. Names are compared, not contents.
        const QStringList before = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
        const stChildRun run = RunVesksqld({QStringLiteral("--check-config"), strConfig});
        EXPECT_EQ(run.nExit, row.nExit) << row.szText << "\n" << run;
        EXPECT_TRUE(Contains(run.strOut, row.szOut)) << run;
        // An empty szErr demands that stderr is empty, so a good configuration must pass without a
        // warning; otherwise the text has to occur somewhere in it.
        EXPECT_TRUE(row.szErr[0] ? Contains(run.strErr, row.szErr) : run.strErr.empty()) << run;
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files, QDir::Name), before) << row.szText;
    }
}

// Sends a login and three refused requests, then reads the log after the stop. The made-up token
// and parameter are distinctive strings, so finding one in the log can only mean that the
// request's own value was written there.
TEST(VesksqldLog, EachRefusalCarriesItsCodeAndReasonButNoTokenOrParameter)
{
    RunningService service;
    ASSERT_GT(service.Port(), 0);
    const std::string strToken = service.Login();
    ASSERT_FALSE(strToken.empty());
    const auto badToken = service.Post("/shop/web/Select", R"({"sql":"SELECT 1"})", "needle-token-0451");
    ASSERT_TRUE(badToken);
    // The row 'pen' exists since the init statement, so the UNIQUE name refuses this insert. The
    // raw string needs its delimiter j because the SQL holds a closing parenthesis followed by a
    // quote, which would end a plain R"( literal.
    const auto duplicate = service.Post("/shop/web/Insert",
                                        R"j({"sql":"INSERT INTO items (name) VALUES (?)","params":["pen"]})j", strToken);
    // The unknown column makes the statement fail while a parameter is bound to it. The reason may
    // name the column, which stands in the SQL text, but must not show the parameter's value.
    const auto secret = service.Post(
        "/shop/web/Select", R"j({"sql":"SELECT * FROM items WHERE name = ? AND nosuch = 1","params":["needle-param-77"]})j",
        strToken);
    ASSERT_TRUE(duplicate && secret);
    const std::string strLog = service.StoppedLog();
    // Time with its zone, client, request, status, duration and sizes, then code and reason.
    const QString strHead = QStringLiteral("\\n\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) 127\\.0\\.0\\.1 ");
    // Both sizes must start with a digit from 1 to 9, so a size logged as 0 fails the match.
    const QString strSizes = QStringLiteral(" \\(\\d+\\.\\d ms, [1-9]\\d* B in, [1-9]\\d* B out\\)");
    for (const char* szLine : {"POST /shop/web/login -> 200%1\\n", "POST /shop/web/Select -> 401%1 code 1007: unknown token\\n",
                               "POST /shop/web/Insert -> 409%1 code 1008: UNIQUE constraint failed: items\\.name\\n",
                               "POST /shop/web/Select -> 409%1 code 1008: no such column: nosuch\\n"}) {
        // The %1 in each pattern stands where the duration and sizes go, between the status and
        // the code. With \n at both ends the pattern has to cover a whole log line, so extra text
        // in it is noticed.
        const QRegularExpression line(strHead + QString::fromLatin1(szLine).arg(strSizes));
        // The newline put in front lets the first line of the log match as well, since the pattern
        // begins with one.
        EXPECT_TRUE(line.match(QString::fromStdString("\n" + strLog)).hasMatch()) << szLine << "\n" << strLog;
    }
    for (const std::string& strSecret : {strToken, std::string("needle-token-0451"), std::string("needle-param-77")})
        EXPECT_FALSE(Contains(strLog, strSecret)) << strSecret << "\n" << strLog;
}

// One process per SQLite file: a second would keep tokens of its own.
TEST(VesksqldStart, ASecondProcessOnTheSameDatabaseRefusesToStart)
{
    RunningService service;
    ASSERT_GT(service.Port(), 0);
    // The second process gets the same configuration file and so the same database, but port 0.
    // The two cannot collide over a port, which leaves the database as the reason for the refusal.
    const stChildRun second = RunVesksqld({QStringLiteral("--config"), service.DataPath("vesksqld.json"),
                                           QStringLiteral("--port"), QStringLiteral("0")});
    EXPECT_EQ(second.nExit, 1) << second;
    EXPECT_TRUE(Contains(second.strErr, "shop.sqlite is served by another vesksqld (it holds ")) << second;
    // The refused start must not disturb the process that holds the database.
    EXPECT_TRUE(service.Running());
    service.Stop();
    // The lock goes with the process.
    RunningService again;
    EXPECT_GT(again.Port(), 0);
}

TEST(VesksqldStart, ListeningEverywhereWithAnyClientAddressWarns)
{
    struct stRow
    {
        const char* szListen;
        const char* szIps;
        bool bWarns;
    };
    // The warning needs both conditions: a listen address that takes in all interfaces and "*"
    // among the client addresses. The second row has "*" behind another entry, so looking at the
    // first entry alone would miss it. The last two rows each lack one condition.
    const stRow rows[] = {
        {"0.0.0.0", "[\"*\"]", true},
        {"::", "[\"10.0.0.1\", \"*\"]", true},
        {"0.0.0.0", "[\"10.0.0.1\"]", false},
        {"127.0.0.1", "[\"*\"]", false},
    };
    for (const stRow& row : rows) {
        QTemporaryDir dir;
        const std::string strConfig = std::string("{\"listen\": \"") + row.szListen
            + "\", \"services\": [{\"id\": \"shop\", \"database\": \"shop.sqlite\", \"create\": true,"
              " \"clientTypes\": [\"web\"], \"clientIps\": " + row.szIps + "}]}";
        // --check-config gives the warning without opening a port. The exit code stays 0, since a
        // warning does not make the configuration a bad one.
        const stChildRun run = RunVesksqld({QStringLiteral("--check-config"), WriteConfig(dir, QByteArray::fromStdString(strConfig))});
        EXPECT_EQ(run.nExit, 0) << run;
        // Comparing with bWarns checks both directions: the text must be there in the first two
        // rows and must be absent in the last two.
        EXPECT_EQ(Contains(run.strErr, "vesksqld: warning: listening on " + std::string(row.szListen)
                                           + ", and service \"shop\" lets any address log in"),
                  row.bWarns)
            << strConfig << "\n" << run;
    }
}

// Ranges are not served, so no reply says they are.
TEST(VesksqldHttp, NoReplyAnnouncesRanges)
{
    RunningService service;
    ASSERT_GT(service.Port(), 0);
    httplib::Client client("127.0.0.1", service.Port());
    for (const char* szPath : {"/getserverlist", "/livez", "/shop/info"}) {
        const auto head = client.Head(szPath);
        // Asks for the first four bytes. A server that honoured the range would answer 206 with a
        // part, so the status 200 below shows the header was passed over.
        const auto get = client.Get(szPath, {{"Range", "bytes=0-3"}});
        ASSERT_TRUE(head && get) << szPath;
        EXPECT_EQ(head->status, 200) << szPath;
        EXPECT_EQ(get->status, 200) << szPath;
        EXPECT_FALSE(head->has_header("Accept-Ranges")) << szPath;
        EXPECT_FALSE(get->has_header("Accept-Ranges")) << szPath;
    }
}

// A statement still running when the grace period of a stop is over is
// interrupted, and the log says so, not that its time limit ran out.
TEST(VesksqldStop, AStatementEndedByTheStopIsLoggedAsStopped)
{
    QByteArray baConfig(g_szConfig);
    // The limit of 600000 ms is ten minutes, far longer than the test runs, so it cannot be what
    // ends the statement. The grace period of 200 ms keeps the stop short.
    baConfig.replace("\"services\"", "\"statementTimeoutMs\": 600000, \"stopGraceMs\": 200, \"services\"");
    RunningService service(baConfig);
    ASSERT_GT(service.Port(), 0);
    const std::string strToken = service.Login();
    ASSERT_FALSE(strToken.empty());
    // Post blocks until the request ends, so it runs in a thread while this one sends the signal.
    // The thread uses service and strToken by reference and must be joined before they go. No
    // ASSERT may stand between here and the join: its early return would destroy a joinable
    // thread, which calls std::terminate.
    std::thread endless([&] {
        // The recursion has no LIMIT, so count(*) never comes to its single row and the statement
        // ends only by an interrupt. The reply is dropped; the log is what gets checked.
        service.Post("/shop/web/Select",
                     R"({"sql":"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"})",
                     strToken);
    });
    // Until the request has reached a worker: its connection stays open, no reply yet.
    QThread::msleep(300);
    service.Signal(SIGTERM);
    endless.join();
    // A stop that had to interrupt a statement still counts as an orderly one, with exit code 0.
    EXPECT_EQ(service.WaitForExit(10000), 0);
    const std::string strLog = service.StoppedLog();
    EXPECT_TRUE(Contains(strLog, "code 1008: interrupted: the service is stopping\n")) << strLog;
    EXPECT_FALSE(Contains(strLog, "run time limit")) << strLog;
    EXPECT_TRUE(Contains(strLog, "vesksqld stopped\n")) << strLog;
}

// systemd's side of Type=notify: a datagram socket named in NOTIFY_SOCKET.
// READY=1 comes only once the service listens; a reload and a stop say so too.
TEST(VesksqldSystemd, TellsSystemdWhenItListensReloadsAndStops)
{
#ifndef VESK_TEST_SD_NOTIFY
    GTEST_SKIP() << "vesksqld was built without libsystemd";
#else
    QTemporaryDir dir;
    const QByteArray baSocket = QFile::encodeName(dir.filePath(QStringLiteral("notify")));
    // A datagram socket keeps message borders, so one recv returns one notification and the
    // comparisons below can ask for exact strings.
    const int nSocket = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(nSocket, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves room for the closing zero byte. The memcpy does not copy it; it is
    // there because addr was zeroed when it was declared.
    ASSERT_LT(static_cast<size_t>(baSocket.size()), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, baSocket.constData(), static_cast<size_t>(baSocket.size()));
    // The socket has to be bound before the service is launched, or its first message would find
    // no receiver.
    ASSERT_EQ(::bind(nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The next datagram, waited for up to 10 s; empty when none came.
    const auto next = [nSocket] {
        pollfd fd{nSocket, POLLIN, 0};
        char buf[512];
        // poll returns 0 on a timeout and -1 on an error; both give the empty string, which equals
        // none of the expected messages.
        if (::poll(&fd, 1, 10000) != 1)
            return std::string();
        const ssize_t n = ::recv(nSocket, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };
    // Starts from the environment of the test process and adds one variable, so PATH and the
    // library paths stay as they are for the child.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("NOTIFY_SOCKET"), QString::fromLocal8Bit(baSocket));
    CVesksqld service;
    // Launch and Ready are called separately here, so that the notification can be read between
    // them.
    ASSERT_TRUE(service.Launch(g_szConfig, {}, env));
    EXPECT_EQ(next(), "READY=1");
    // It listens by then: its first line is out.
    EXPECT_TRUE(service.Ready());
    // The port is chosen at the start, so just the part of the address before it can be compared.
    EXPECT_EQ(service.BaseUrl().rfind("http://127.0.0.1:", 0), 0u) << service.BaseUrl();
    service.Signal(SIGHUP);
    // The order is part of the protocol: a service that announces a reload has to send READY=1
    // again once it is done, or systemd goes on treating it as reloading.
    EXPECT_EQ(next(), "RELOADING=1");
    EXPECT_EQ(next(), "READY=1");
    service.Signal(SIGTERM);
    EXPECT_EQ(next(), "STOPPING=1");
    // -1 means the process did not end within the 10 s. The exit code itself is checked through
    // Stop on the next line.
    EXPECT_NE(service.WaitForExit(10000), -1) << "still running";
    EXPECT_EQ(service.Stop(), 0);
    ::close(nSocket);
#endif
}

// "logFormat": "json": every line one object; a reason is cut at 300
// characters, between two characters, never inside one's UTF-8 bytes.
TEST(VesksqldLog, JsonLinesCarryClientDurationSizesAndACutReason)
{
    QByteArray baConfig(g_szConfig);
    baConfig.replace("\"services\"", "\"logFormat\": \"json\", \"services\"");
    RunningService service(baConfig);
    ASSERT_GT(service.Port(), 0);
    const std::string strToken = service.Login();
    ASSERT_FALSE(strToken.empty());
    QString strTable;
    for (int i = 0; i < 400; ++i)
        strTable += QStringLiteral("表");
    // No such table exists, so SQLite's message repeats the name of 400 characters and becomes
    // longer than the log's limit for a reason.
    const auto res = service.Post("/shop/web/Select", "{\"sql\":\"SELECT * FROM " + strTable.toStdString() + "\"}", strToken);
    ASSERT_TRUE(res);
    const std::string strLog = service.StoppedLog();
    int nLines = 0;
    QJsonObject select;
    // The log ends with a newline, so split yields an empty last piece, which is skipped. Every
    // other piece has to parse as JSON by itself.
    for (const QByteArray& baLine : QByteArray::fromStdString(strLog).split('\n')) {
        if (baLine.isEmpty())
            continue;
        ++nLines;
        QJsonParseError error;
        const QJsonObject obj = QJsonDocument::fromJson(baLine, &error).object();
        EXPECT_EQ(error.error, QJsonParseError::NoError) << baLine.constData();
        EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-.*T.*(Z|[+-]\\d\\d:\\d\\d)$"))
                        .match(obj.value(QStringLiteral("time")).toString())
                        .hasMatch())
            << baLine.constData();
        // One request goes to this path, so the object kept is that of the failed select.
        if (obj.value(QStringLiteral("path")) == QStringLiteral("/shop/web/Select"))
            select = obj;
    }
    // A lower bound, so further lines, such as those of the start, do no harm as long as they are
    // JSON too.
    EXPECT_GE(nLines, 3) << strLog; // login, the select, "vesksqld stopped"
    EXPECT_EQ(select.value(QStringLiteral("client")).toString(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(select.value(QStringLiteral("status")).toInt(), 409);
    EXPECT_EQ(select.value(QStringLiteral("code")).toInt(), 1008);
    EXPECT_TRUE(select.value(QStringLiteral("ms")).isDouble());
    EXPECT_GT(select.value(QStringLiteral("bytesIn")).toInt(), 1200); // 400 characters of 3 bytes in the body
    EXPECT_GT(select.value(QStringLiteral("bytesOut")).toInt(), 0);
    // "no such table: " has 15 characters, which leaves 285 of the name's 400 within the limit of
    // 300; the ellipsis comes on top, as character 301. A limit counted in bytes would have kept
    // 95 of them, at three bytes each.
    const QString strReason = QStringLiteral("no such table: ") + strTable.left(300 - 15) + QStringLiteral("…");
    EXPECT_EQ(select.value(QStringLiteral("reason")).toString(), strReason) << strLog;
    EXPECT_TRUE(Contains(strLog, "\"message\":\"vesksqld stopped\"")) << strLog;
}

// A scrape in the Prometheus text format; the counters move with the requests.
TEST(VesksqldMetrics, AScrapeCountsRequestsByServiceOperationAndCode)
{
    RunningService service;
    ASSERT_GT(service.Port(), 0);
    // Uses EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
    // return a string. Without a reply the text is empty, and each series then reads as -1.
    const auto scrape = [&service] {
        httplib::Client client("127.0.0.1", service.Port());
        const auto res = client.Get("/metrics");
        EXPECT_TRUE(res && res->status == 200);
        EXPECT_TRUE(res && Contains(res->get_header_value("Content-Type"), "text/plain; version=0.0.4"));
        return res ? res->body : std::string();
    };
    // The value of one series, -1 when it is not there.
    const auto value = [](const std::string& strText, const std::string& strSeries) {
        // The newline in front lets a series on the first line be found, and the blank behind
        // keeps a name from matching a longer one. The added newline shifts positions by one, so
        // nAt is also where the line starts in strText. For "a 5" and the series "a", nAt is 0 and
        // the number is read from 0 + 1 + 1 = 2.
        const size_t nAt = ("\n" + strText).find("\n" + strSeries + " ");
        return nAt == std::string::npos ? -1.0 : std::stod(strText.substr(nAt + strSeries.size() + 1));
    };
    const std::string strBefore = scrape();
    const std::string strLogin = "vesksqld_requests_total{service=\"shop\",operation=\"login\",code=\"0\"}";
    const std::string strRefused = "vesksqld_requests_total{service=\"shop\",operation=\"Select\",code=\"1007\"}";
    const std::string strOther = "vesksqld_requests_total{service=\"\",operation=\"other\",code=\"1010\"}";
    const std::string strCount = "vesksqld_request_duration_seconds_count";
    // A series with labels for an operation and code is absent until the first such request, hence
    // -1 and not 0. The gauges below are there from the start with 0.
    EXPECT_EQ(value(strBefore, strLogin), -1) << strBefore;
    EXPECT_EQ(value(strBefore, "vesksqld_tokens_stored"), 0) << strBefore;
    EXPECT_EQ(value(strBefore, "vesksqld_db_connections_in_use{service=\"shop\"}"), 0) << strBefore;
    EXPECT_EQ(value(strBefore, "vesksqld_db_connections_waiting{service=\"shop\"}"), 0) << strBefore;
    ASSERT_FALSE(service.Login().empty());
    ASSERT_TRUE(service.Post("/shop/web/Select", R"({"sql":"SELECT 1"})", "no-such-token"));
    // The path has four segments, which no route takes. It must be counted under an empty service
    // and the operation "other", so that clients inventing paths cannot make the scrape grow.
    ASSERT_TRUE(service.Post("/made-up-" + std::to_string(std::rand()) + "/x/y/z", "{}"));
    const std::string strAfter = scrape();
    EXPECT_EQ(value(strAfter, strLogin), 1) << strAfter;
    EXPECT_EQ(value(strAfter, strRefused), 1) << strAfter;
    EXPECT_EQ(value(strAfter, strOther), 1) << "a made-up path makes no series of its own\n" << strAfter;
    // A scrape is not yet part of the count it reports. The first one therefore appears in the
    // second text, next to the login, the refused select and the made-up path: 1 + 3 = 4.
    EXPECT_EQ(value(strAfter, strCount) - value(strBefore, strCount), 4) << strAfter; // three requests and a scrape
    // In a Prometheus histogram the buckets are cumulative, so the one without an upper limit has
    // to equal the total count.
    EXPECT_EQ(value(strAfter, "vesksqld_request_duration_seconds_bucket{le=\"+Inf\"}"), value(strAfter, strCount));
    // The login stored one token; the refused request with an unknown token must not add another.
    EXPECT_EQ(value(strAfter, "vesksqld_tokens_stored"), 1) << strAfter;
    EXPECT_TRUE(Contains(strAfter, "# TYPE vesksqld_request_duration_seconds histogram\n")) << strAfter;
}

// SIGHUP applies who may log in and the procedures at once, keeps every
// token (on SQLite they live in the process), and names what waits for a
// restart; a configuration with errors changes nothing. SIGUSR1 is no stop.
TEST(VesksqldSignals, HangUpReloadsAndUserOneIsIgnored)
{
    RunningService service;
    ASSERT_GT(service.Port(), 0);
    const std::string strToken = service.Login();
    ASSERT_FALSE(strToken.empty());
    // -2 stands for no reply and -1 for a reply without a numeric "code". Neither equals a code
    // expected below, so both fail the comparison and can be told apart in its message.
    const auto code = [](const httplib::Result& res) {
        return res ? QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object().value(QStringLiteral("code")).toInt(-1)
                   : -2;
    };
    QByteArray baNext(g_szConfig);
    baNext.replace("\"clientTypes\": [\"web\"],",
                   "\"clientTypes\": [\"web\"], \"clientIps\": [\"10.1.2.3\"],"
                   " \"procedures\": {\"count\": \"SELECT count(*) AS n FROM items\"},");
    // "threads" is the setting that cannot change while the service runs, so the log line has to
    // name it.
    baNext.replace("\"services\"", "\"threads\": 3, \"services\"");
    // replace does nothing when its search text is missing. If g_szConfig were reworded so that
    // neither replacement fits, the test would stop here instead of reloading the same text.
    ASSERT_NE(baNext, QByteArray(g_szConfig));
    service.Rewrite(baNext);
    service.Signal(SIGHUP);
    // A signal is handled some time after it was sent. Waiting for the log line makes sure the new
    // configuration is in force before the requests below rely on it.
    ASSERT_TRUE(service.WaitForLog("configuration reloaded; these keep their running value until a restart: \"threads\"\n"))
        << service.LogText();
    EXPECT_EQ(code(service.Post("/shop/web/login", R"({"clientIp":"127.0.0.1"})")), 1001);
    EXPECT_EQ(code(service.Post("/shop/web/Procedure", R"({"name":"count"})", strToken)), 0) << "the new procedure";
    EXPECT_EQ(code(service.Post("/shop/web/Select", R"({"sql":"SELECT 1"})", strToken)), 0) << "the token survives";

    // The text breaks off inside the array, so it is not valid JSON and the reload has to fail as
    // a whole.
    service.Rewrite("{\"services\": [");
    service.Signal(SIGHUP);
    ASSERT_TRUE(service.WaitForLog("configuration not reloaded, the running one stays: ")) << service.LogText();
    EXPECT_TRUE(Contains(service.LogText(), "vesksqld.json: line 1, column ")) << service.LogText();
    // The first configuration had no procedures. That "count" still answers shows the reloaded
    // configuration is the one that stayed, not the one from the start.
    EXPECT_EQ(code(service.Post("/shop/web/Procedure", R"({"name":"count"})", strToken)), 0);

    // The default action of SIGUSR1 ends a process, so a service that did nothing about the signal
    // would be gone by the next request.
    service.Signal(SIGUSR1);
    EXPECT_EQ(code(service.Post("/shop/web/Select", R"({"sql":"SELECT 1"})", strToken)), 0);
    EXPECT_TRUE(service.Running());
    const std::string strLog = service.StoppedLog();
    EXPECT_TRUE(Contains(strLog, "vesksqld stopped\n")) << strLog;
}

// The commands of docs/vesksqld.md, run against a service that is serving.
TEST(VesksqldBackup, OnlineBackupAndVacuumIntoWhileRunning)
{
    RunningService service;
    ASSERT_GT(service.Port(), 0);
    const std::string strToken = service.Login();
    // Writes through the running service, so the copies can be checked for a row that was added
    // after the database was made.
    const auto insert = service.Post("/shop/web/Insert",
                                     R"j({"sql":"INSERT INTO items (name) VALUES (?)","params":["ink"]})j", strToken);
    ASSERT_TRUE(insert);
    ASSERT_EQ(insert->status, 200) << insert->body;

    const QString strDb = service.DataPath("shop.sqlite");
    const QString strBackup = service.DataPath("backup.sqlite");
    const QString strVacuumed = service.DataPath("vacuumed.sqlite");
    const QString strSqlite = QStringLiteral("sqlite3");
    // As the page says: with umask 077 in the shell that runs them.
    const auto inShell = [](const QString& strCommand) {
        // umask has to run in the same shell as the command, since it applies to that shell and
        // its children. The && keeps sqlite3 from running with other rights should umask fail.
        return RunChild(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("umask 077 && ") + strCommand});
    };
    // The arg call with two values fills both places in one pass, so a path that itself holds a
    // percent sign and a digit is not filled in again.
    const stChildRun backup = inShell(QStringLiteral("sqlite3 '%1' \".backup '%2'\"").arg(strDb, strBackup));
    ASSERT_EQ(backup.nExit, 0) << backup;
    // VACUUM INTO fails when its target already exists with content, so it gets a file name of its
    // own and not that of the backup.
    const stChildRun vacuum = inShell(QStringLiteral("sqlite3 '%1' \"VACUUM INTO '%2'\"").arg(strDb, strVacuumed));
    ASSERT_EQ(vacuum.nExit, 0) << vacuum;
    // Mode 600 shows as four flags, because Qt reports the owner's rights and, separately, those
    // of the current user, who is the owner here.
    EXPECT_EQ(QFileInfo(strDb).permissions(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
    for (const QString& strCopy : {strBackup, strVacuumed}) {
        EXPECT_EQ(QFileInfo(strCopy).permissions(), QFileInfo(strDb).permissions()) << strCopy.toStdString();
        const stChildRun check = RunChild(strSqlite, {strCopy, QStringLiteral("PRAGMA integrity_check; SELECT group_concat(name) FROM items;")});
        // "ok" is the answer of integrity_check. The second line shows that the copy holds both
        // the row from the init statement and the one inserted over HTTP.
        EXPECT_EQ(check.strOut, "ok\npen,ink\n") << strCopy.toStdString() << "\n" << check;
    }
    // The service goes on writing.
    const auto after = service.Post("/shop/web/Insert",
                                    R"j({"sql":"INSERT INTO items (name) VALUES (?)","params":["cup"]})j", strToken);
    ASSERT_TRUE(after);
    // Neither copy may leave a lock behind that would keep the service from writing.
    EXPECT_EQ(after->status, 200) << after->body;
}
