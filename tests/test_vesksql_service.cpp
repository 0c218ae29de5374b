// vesksql against the real reference service: vesksqld with its demo data,
// started by each test and stopped at its end. The service's own refusals,
// parser and storage decide; vesksql only has to show them.
#include "childprocess.h"
#include "testsupport.h"
#include "vesksqldprocess.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include <sys/types.h>

using namespace vesktest;

namespace {

// VESK_BINARY_DIR has to be a string literal, since the path is joined to it at compile time.
const char* const g_szVesksql = VESK_BINARY_DIR "/bin/vesksql";

// vesksqld on a free loopback port with the demo service in a folder of its own.
class CDemoService : public CVesksqld
{
public:
    // A fatal gtest assertion cannot stand in a constructor, so the outcome of Start() is not
    // checked here. Each test asserts Running() first, and that reads an empty base URL as a
    // failed start.
    CDemoService() { Start(); }
    bool Running() const { return !BaseUrl().empty(); }
    const std::string& Url() const { return BaseUrl(); }
    std::string Path(const char* szName) const { return DataPath(szName).toStdString(); }
};

// Runs vesksql to its end and returns the exit code and output. A non-empty strStdin is for the
// calls that leave the request text off the command line.
stChildRun Vesksql(const std::vector<std::string>& args, const std::string& strStdin = std::string())
{
    stChildInput input;
    input.strStdin = strStdin;
    input.nTimeOutMs = 60000;
    // As in test_vesksql: LeakSanitizer's tracer fails at this child's exit.
    input.bLeakCheck = false;
    QStringList lstArgs;
    for (const std::string& strArg : args)
        lstArgs << Q(strArg);
    return RunChild(QString::fromUtf8(g_szVesksql), lstArgs, input);
}

// The same, with the last argument made by printf(1) from an escaped text:
// bytes that are not UTF-8 cannot pass through QProcess's arguments.
stChildRun VesksqlWithRawLast(const std::vector<std::string>& args, const std::string& strPrintf)
{
    stChildInput input;
    input.nTimeOutMs = 60000;
    input.bLeakCheck = false;
    // The "sh" after the script becomes $0, so "$@" is vesksql and its arguments, and the printf
    // result follows as one quoted last argument. With exec, vesksql replaces the shell, and the
    // exit code seen is its own.
    QStringList lstArgs{QStringLiteral("-c"), QStringLiteral("exec \"$@\" \"$(printf \"$VESK_RAW\")\""),
                        QStringLiteral("sh"), QString::fromUtf8(g_szVesksql)};
    for (const std::string& strArg : args)
        lstArgs << Q(strArg);
    // The escaped text is plain ASCII here and turns into raw bytes only inside the shell. printf
    // takes it as its format, so a literal % or backslash in it would have to be doubled.
    input.env = {{"VESK_RAW", strPrintf}};
    return RunChild(QStringLiteral("/bin/sh"), lstArgs, input);
}

// Takes a by value, so a caller's shared argument list stays as it was.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TEST(VesksqlService, RefusalsCarryTheServicesReasonAndBareSqlAHint)
{
    CDemoService service;
    ASSERT_TRUE(service.Running());
    struct stRow
    {
        const char* szName;
        const char* szCommand;
        std::string strRequest;
        const char* szReason;
        const char* szHint; // empty: no hint
    };
    // The batch row pins only the start of the reason, so the service's wording after it is free
    // to differ. The last row is valid JSON that is refused for its SQL, so it expects no hint.
    const stRow rows[] = {
        {"bare SQL", "select", "SELECT id FROM customers", "the service says: the request text is not a JSON object",
         "hint: the request text is JSON; this one as JSON: {\"sql\":\"SELECT id FROM customers\"}\n"},
        {"bare SQL in a batch", "batch", "DELETE FROM orders", "the service says: ",
         "hint: the request text is JSON; this one as JSON: {\"statements\":[{\"sql\":\"DELETE FROM orders\"}]}\n"},
        {"a write through select", "select", R"({"sql":"DELETE FROM orders"})",
         "the service says: Select runs only read-only SELECT, WITH or VALUES statements", ""},
    };
    for (const stRow& row : rows) {
        const stChildRun run = Vesksql({"--url", service.Url(), row.szCommand, "demo", "web", row.strRequest});
        EXPECT_EQ(run.nExit, 1) << row.szName << "\n" << run;
        EXPECT_TRUE(Contains(run.strErr, std::string(row.szCommand) + " failed (code 1011 参数格式错误: the service "
                                             "refused the request text; " + row.szReason))
            << row.szName << "\n" << run;
        // Checks both ways: a missing hint fails, and so does a hint on a row whose szHint is
        // empty.
        EXPECT_EQ(Contains(run.strErr, "hint:"), *row.szHint != 0) << row.szName << "\n" << run;
        if (*row.szHint) {
            EXPECT_TRUE(Contains(run.strErr, row.szHint)) << row.szName << "\n" << run;
        }
    }
}

TEST(VesksqlService, ARequestTextThatIsNotUtf8IsRefusedAndNothingIsStored)
{
    CDemoService service;
    ASSERT_TRUE(service.Running());
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // "\xc4\xe3" is 你 in GBK; "\xed\xa0\x80" a UTF-16 surrogate written as UTF-8.
    const std::string strInsert = R"j({"sql":"INSERT INTO customers (name, city) VALUES (?, 'gbk')","params":[")j";
    // strInsert is 73 bytes of ASCII: 8 up to the SQL, 52 of SQL and 13 up to the parameter's
    // text. The first bad byte is therefore at offset 73, counted from zero, and any edit to
    // strInsert moves the offsets expected below.
    const std::string strGbk = strInsert + "\xc4\xe3\"]}";
    // 0xED may start a valid sequence, but not with 0xA0 after it. The message is still expected
    // to name the first byte of the sequence, 0xED at 73.
    const std::string strSurrogate = strInsert + "\xed\xa0\x80\"]}";
    const QString strFile = dir.filePath(QStringLiteral("gbk.json"));
    {
        // The enclosing block closes the file, which flushes its bytes before vesksql reads it.
        QFile file(strFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(strGbk.data(), static_cast<qint64>(strGbk.size()));
    }
    // Ends before the request text: the runs below add it as a last argument or send it through
    // standard input.
    const std::vector<std::string> head = {"--url", service.Url(), "insert", "demo", "web"};
    struct stRow
    {
        const char* szName;
        stChildRun run;
        const char* szErr;
    };
    // All three runs happen while this array is built, so each insert has been tried before the
    // first check. Octal 304 and 343 are 0xC4 and 0xE3.
    const stRow rows[] = {
        // printf's octal escapes: the same GBK bytes.
        {"inline", VesksqlWithRawLast(head, strInsert + "\\304\\343\"]}"),
         "the request text is not UTF-8: byte 0xC4 at offset 73"},
        {"@file", Vesksql({"--url", service.Url(), "insert", "demo", "web", "@" + strFile.toStdString()}),
         "the request text is not UTF-8: byte 0xC4 at offset 73"},
        {"standard input", Vesksql(head, strSurrogate), "the request text is not UTF-8: byte 0xED at offset 73"},
    };
    for (const stRow& row : rows) {
        EXPECT_EQ(row.run.nExit, 1) << row.szName << "\n" << row.run;
        EXPECT_TRUE(Contains(row.run.strErr, row.szErr)) << row.szName << "\n" << row.run;
    }
    // Nothing reached the table; a UTF-8 text does.
    const std::string strCount = R"j({"sql":"SELECT count(*) AS n FROM customers WHERE city = 'gbk'"})j";
    // The city is a literal in the SQL, so a stored row would be counted even if its name had been
    // garbled.
    EXPECT_EQ(Vesksql({"--url", service.Url(), "--format", "csv", "select", "demo", "web", strCount}).strOut, "n\r\n0\r\n");
    const stChildRun good = Vesksql(Join(head, {strInsert + "你\"]}"}));
    EXPECT_EQ(good.nExit, 0) << good;
    const std::string strName = R"j({"sql":"SELECT name FROM customers WHERE city = 'gbk'"})j";
    EXPECT_EQ(Vesksql({"--url", service.Url(), "--format", "csv", "select", "demo", "web", strName}).strOut, "name\r\n你\r\n");
}

TEST(VesksqlService, OptionsBeforeTheCommandAndABatchsChangesInEveryFormat)
{
    CDemoService service;
    ASSERT_TRUE(service.Running());
    const std::string strToken = service.Path("token");
    // Every option before the command, a command's own ones too.
    const stChildRun login = Vesksql({"--url", service.Url(), "--save", strToken, "login", "demo", "web"});
    // Fatal, because the batches below use the token file this login is told to save.
    ASSERT_EQ(login.nExit, 0) << login;
    struct stRow
    {
        const char* szFormat;
        const char* szChanges; // how the insert's result shows
    };
    // The jsonl and csv texts stop just before the id, so its value is not pinned; for table only
    // the header is checked.
    const stRow rows[] = {
        {"jsonl", "{\"changes\":1,\"lastInsertId\":"},
        {"csv", "changes,lastInsertId\r\n1,"},
        {"table", "| changes | lastInsertId |"},
    };
    for (const stRow& row : rows) {
        // Names are unique in the demo's table: one of its own per row.
        const std::string strName = std::string("客户-") + row.szFormat;
        // The second statement reads back the row that the first one inserts, so the name in the
        // output shows that both results were printed.
        const std::string strBatch =
            R"j({"statements":[{"sql":"INSERT INTO customers (name, city) VALUES (?, '测试')","params":[")j" + strName
            + R"j("]},{"sql":"SELECT name FROM customers WHERE name = ?","params":[")j" + strName + "\"]}]}";
        const stChildRun run = Vesksql({"--url", service.Url(), "--token-file", strToken, "--format", row.szFormat,
                                        "batch", "demo", "web", strBatch});
        EXPECT_EQ(run.nExit, 0) << row.szFormat << "\n" << run;
        EXPECT_TRUE(Contains(run.strOut, row.szChanges)) << row.szFormat << "\n" << run;
        EXPECT_TRUE(Contains(run.strOut, strName)) << row.szFormat << "\n" << run;
    }
}

TEST(VesksqlService, AServiceThatIsGoneIsNotAServiceThatRefuses)
{
    CDemoService service;
    ASSERT_TRUE(service.Running());
    // A copy, since Url() returns a reference into the service object, which is stopped before the
    // second run.
    const std::string strUrl = service.Url();
    // With the service up, an unknown name gives exit code 1; once it has stopped, the same
    // request text must give 5, so a script can tell a refusal from an unreachable service.
    const stChildRun refused = Vesksql({"--url", strUrl, "select", "nosuch", "web", "{}"});
    EXPECT_EQ(refused.nExit, 1) << refused;
    service.Stop();
    const stChildRun gone = Vesksql({"--url", strUrl, "select", "demo", "web", "{}"});
    EXPECT_EQ(gone.nExit, 5) << gone;
    EXPECT_TRUE(Contains(gone.strErr, "cannot reach the service at " + strUrl)) << gone;
}
