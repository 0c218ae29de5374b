// The library end to end against vesksqld, the reference service, started as a
// child process on a free loopback port with its own configuration and database.
#include "testsupport.h"
#include "vesksqldprocess.h"
#include "vesksqlwebinterface.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using namespace vesktest;

namespace {

// Several tests lean on these exact values. The 1000 ms limit shows up in an expected message, the
// 65536 byte limit is passed by a text of 70000 letters, and TokenExpiresAfterItsLifetime replaces
// the tokenLifetimeSeconds text byte for byte, space included. The shop starts with pen 10 as id 1
// and ink 3 as id 2.
const char g_szShopConfig[] = R"json({
  "tokenLifetimeSeconds": 600,
  "statementTimeoutMs": 1000,
  "maxBodyBytes": 65536,
  "services": [
    {"id": "shop", "name": "商店", "database": "shop.sqlite", "create": true,
     "clientTypes": ["web", "desktop"], "clientIps": ["127.0.0.1"],
     "channels": [{"id": "c1", "name": "一号频道"}],
     "init": ["CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,",
              "  qty INTEGER NOT NULL CHECK (qty >= 0));",
              "INSERT INTO items (name, qty) VALUES ('pen', 10), ('ink', 3);"],
     "procedures": {"restock": ["UPDATE items SET qty = qty + :n WHERE name = :name",
                                "SELECT qty FROM items WHERE name = :name"]}},
    {"id": "vault", "database": "vault.sqlite", "create": true, "clientTypes": ["web", "admin"],
     "adminClientTypes": ["admin"], "adminOnly": true},
    {"id": "remote", "database": "remote.sqlite", "create": true, "clientTypes": ["web"], "clientIps": ["192.0.2.7"]}
  ]
})json";

// Text that is not a JSON object gives an empty object instead of an error. A member looked up in
// it is then undefined, so callers see a wrong value in their comparison, not a crash.
QJsonObject ParseObject(const std::string& strText)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(strText)).object();
}

// What one call of the library gave the host.
struct stOutcome
{
    // 0 is success. Positive values such as 1008 are codes of the service, while -2 in the error
    // table comes from the library before anything is sent.
    int nResult = 0;
    std::string strReply;
    std::string strError; // the client's error text after the call
};

std::string ErrorText(CHttpInterface* pHttp)
{
    // The buffer is filled with zeros, and returning through c_str() cuts the string at the first
    // zero byte. Without that cut the result would be 4096 characters long and equal to no
    // expected text.
    std::string buf(4096, '\0');
    DBGetLastErrorEx(&buf[0], static_cast<int>(buf.size()), true, pHttp);
    return buf.c_str();
}

// Calls on the process-wide client pass the codes on unchanged.
stOutcome Do(CHttpInterface* pHttp, const char* szService, const char* szType, const std::string& strToken,
             int nType, const std::string& strData)
{
    std::string buf(1 << 16, '\0');
    stOutcome out;
    // The call runs on the process-wide client, because it passes false and a null pointer. pHttp
    // serves only to read the error text afterwards, so it must be that same client, or strError
    // would tell of another client's call.
    out.nResult = DBDoInterface(szService, szType, strToken.c_str(), nType, strData.c_str(), &buf[0],
                                static_cast<int>(buf.size()), false, nullptr);
    // If the call copies nothing, the zero-filled buffer becomes an empty strReply. The rollback
    // test relies on this to see that a failed call leaves no reply.
    out.strReply = buf.c_str();
    // The text is taken at once, since a later call on the same client may replace it. Tests can
    // therefore run Rows() first and compare strError after it.
    out.strError = ErrorText(pHttp);
    return out;
}

// On success strReply holds the token to pass to Do() along with the same service and client type.
// A token used with another type of the same service is answered with 1013, and one from another
// service with 1007.
stOutcome Login(CHttpInterface* pHttp, const char* szIp, const char* szService, const char* szType)
{
    std::string buf(256, '\0');
    stOutcome out;
    out.nResult = DBLogin(szIp, szService, szType, &buf[0], static_cast<int>(buf.size()), false, nullptr);
    out.strReply = buf.c_str();
    out.strError = ErrorText(pHttp);
    return out;
}

// Building the request through QJsonDocument escapes quotes and backslashes in the SQL. Requests
// that must be malformed, or that bind by name, are written as raw JSON in the tests instead.
std::string Statement(const std::string& strSql, const QJsonArray& params = QJsonArray())
{
    QJsonObject obj{{QStringLiteral("sql"), QString::fromStdString(strSql)}};
    // An empty array is left out altogether, so this helper cannot send "params":[] to the
    // service.
    if (!params.isEmpty())
        obj.insert(QStringLiteral("params"), params);
    return QJsonDocument(obj).toJson(QJsonDocument::Compact).toStdString();
}

// Tests built on this fixture get a process and database of their own, so ids start again at 1 and
// no test sees rows left by another. SetUp also leaves a token for the shop as a web client, which
// Shop() and Rows() use.
class ServiceE2E : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A failed ASSERT here ends SetUp and GoogleTest skips the test body, but TearDown still
        // runs.
        ASSERT_TRUE(m_service.Start(QByteArray(g_szShopConfig))) << m_service.LogText();
        // A new client that is also the process-wide one, so results keep their codes.
        m_pHttp = DBInitex(m_service.BaseUrl().c_str(), true);
        ASSERT_NE(m_pHttp, nullptr);
        const stOutcome login = Login(m_pHttp, nullptr, "shop", "web");
        ASSERT_EQ(login.nResult, 0) << login.strError;
        m_strToken = login.strReply;
    }

    void TearDown() override
    {
        // The pointer is still null when the service did not start or the client could not be
        // made, and TearDown is reached in those cases too.
        if (m_pHttp)
            DoRelease(true, m_pHttp);
        // LogsNeitherTokensNorStatements has already stopped the service when it gets here, so
        // Stop() must also give 0 for a process that ended earlier.
        EXPECT_EQ(m_service.Stop(), 0) << "vesksqld did not stop cleanly:\n" << m_service.LogText();
    }

    stOutcome Shop(int nType, const std::string& strData) { return Do(m_pHttp, "shop", "web", m_strToken, nType, strData); }

    // The rows of a select, as compact JSON; on this fixture's own client, which
    // stays valid while other tests' clients replace the process-wide one.
    std::string Rows(const std::string& strSql)
    {
        // Unlike Do(), this call names its client with true and m_pHttp. The concurrency test
        // needs that, because the clients it makes take over the process-wide place before it
        // calls Rows(). The rows come back as text, so a query with several rows needs an ORDER BY
        // to compare reliably.
        std::string buf(1 << 16, '\0');
        EXPECT_EQ(DBDoInterface("shop", "web", m_strToken.c_str(), 1, Statement(strSql).c_str(), &buf[0],
                                static_cast<int>(buf.size()), true, m_pHttp),
                  0)
            << strSql << ": " << ErrorText(m_pHttp);
        return QJsonDocument(ParseObject(buf.c_str()).value(QStringLiteral("rows")).toArray())
            .toJson(QJsonDocument::Compact)
            .toStdString();
    }

    CVesksqld m_service;
    CHttpInterface* m_pHttp = nullptr;
    // Valid for the pair "shop" and "web" only, which is why both helpers have those names written
    // in.
    std::string m_strToken;
};

} // namespace

// ---- Queries ---------------------------------------------------------------------

TEST_F(ServiceE2E, QueriesListServersInfoChannelsAndTables)
{
    struct stRow
    {
        const char* szName;
        // The query functions take different arguments, so the rows wrap them in lambdas that
        // leave just the buffer and its size open.
        std::function<int(char*, int)> call;
        const char* szMember;    // member of the reply to look at
        const char* szExpected;  // its value as compact JSON
    };
    const std::string strToken = m_strToken;
    const stRow rows[] = {
        {"server list", [](char* p, int n) { return DBGetServerList(p, n, false, nullptr); }, "servers",
         R"([{"description":"","id":"shop","name":"商店"},{"description":"","id":"vault","name":"vault"},)"
         R"({"description":"","id":"remote","name":"remote"}])"},
        {"service info", [](char* p, int n) { return DBGetServerInfo("shop", "", p, n, false, nullptr); },
         "procedures", R"(["restock"])"},
        {"channels", [](char* p, int n) { return DBGetChannelList("shop", p, n, false, nullptr); }, "channels",
         R"([{"id":"c1","name":"一号频道"}])"},
        {"database info", [&](char* p, int n) { return DoGetDBInfo("shop", strToken.c_str(), p, n, false, nullptr); },
         "tables",
         R"([{"columns":[{"name":"id","notNull":false,"primaryKey":true,"type":"INTEGER"},)"
         R"({"name":"name","notNull":true,"primaryKey":false,"type":"TEXT"},)"
         R"({"name":"qty","notNull":true,"primaryKey":false,"type":"INTEGER"}],"name":"items","type":"table"}])"},
        // GET replies reach the host unread, errors included.
        {"unknown service info", [](char* p, int n) { return DBGetServerInfo("nosuch", "", p, n, false, nullptr); },
         "code", "1005"},
        {"database info, wrong token",
         [](char* p, int n) { return DoGetDBInfo("shop", "not-a-token", p, n, false, nullptr); }, "code", "1007"},
    };
    for (const stRow& row : rows) {
        std::string buf(1 << 16, '\0');
        // This holds for the two error rows as well: the call itself gives 0, and the service's
        // 1005 or 1007 is found in the "code" member of the reply.
        ASSERT_EQ(row.call(&buf[0], static_cast<int>(buf.size())), 0) << row.szName;
        const QJsonValue value = ParseObject(buf.c_str()).value(QLatin1String(row.szMember));
        // Qt keeps object keys sorted, so the expected text must list them alphabetically:
        // "description" stands before "id" although the configuration begins with "id". A member
        // that is not an array is compared as a whole number, and a missing one would read as 0.
        const std::string strValue = value.isArray()
            ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact).toStdString()
            : QString::number(value.toInt()).toStdString();
        EXPECT_EQ(strValue, row.szExpected) << row.szName;
    }
}

// ---- Operations --------------------------------------------------------------------

TEST_F(ServiceE2E, EveryOperationKindRunsAndAnswersItsMembers)
{
    // Rows run in order on one database; each names the reply members it must carry.
    struct stRow
    {
        // Kinds as the rows use them: 1 select, 2 update, 3 delete, 4 insert, 5 stored procedure,
        // 6 batch, 7 transaction.
        int nType;
        std::string strData;
        // Only the members named here are compared, so the reply may carry more. Binary values are
        // expected in base64: the bytes 00 ff come back as "AP8=".
        const char* szExpected; // members of the reply, as compact JSON
    };
    // The numbers follow from the order. The insert takes id 3 after pen and ink, pen goes from 10
    // to 8, ink is deleted, restock adds 5 to make 13, and ruler gets id 4 as the third row left.
    // The transaction sets ruler to 0 and deletes it, leaving pen and 纸 for the select. A new row
    // in between can shift the later ids and counts.
    const stRow rows[] = {
        {4, Statement("INSERT INTO items (name, qty) VALUES (?, ?)", {QStringLiteral("纸"), 7}),
         R"({"changes":1,"lastInsertId":3})"},
        {1, Statement("SELECT name, qty FROM items WHERE id = ?", {3}), R"({"columns":["name","qty"],"rows":[["纸",7]]})"},
        {2, Statement("UPDATE items SET qty = qty - ? WHERE name = ?", {2, QStringLiteral("pen")}), R"({"changes":1})"},
        {3, Statement("DELETE FROM items WHERE name = ?", {QStringLiteral("ink")}), R"({"changes":1})"},
        {5, R"({"name":"restock","params":{"n":5,"name":"pen"}})",
         R"({"results":[{"changes":1},{"columns":["qty"],"rows":[[13]]}]})"},
        {6, R"j({"statements":[{"sql":"INSERT INTO items (name, qty) VALUES (?, 1)","params":["ruler"]},)j"
            R"j({"sql":"SELECT count(*) AS n FROM items"}]})j",
         R"({"results":[{"changes":1,"lastInsertId":4},{"columns":["n"],"rows":[[3]]}]})"},
        {7, R"({"statements":[{"sql":"UPDATE items SET qty = 0 WHERE name = 'ruler'"},)"
            R"({"sql":"DELETE FROM items WHERE qty = 0"}]})",
         R"({"results":[{"changes":1},{"changes":1}]})"},
        // Any other kind is a select; a trailing comment is not a second statement.
        {0, Statement("SELECT name FROM items ORDER BY id; -- what is left"), R"({"rows":[["pen"],["纸"]]})"},
        {1, Statement("SELECT x'00ff' AS b, NULL AS n, 1.5 AS f"), R"({"rows":[["AP8=",null,1.5]]})"},
        // Table-valued functions that serve queries stay allowed, so do upserts.
        {1, Statement("SELECT count(*) FROM json_each('[1,2,3]')"), R"({"rows":[[3]]})"},
        {4, Statement("INSERT INTO items (name, qty) VALUES ('pen', 1) ON CONFLICT (name) DO UPDATE SET qty = qty + 1"),
         R"({"changes":1})"},
    };
    for (const stRow& row : rows) {
        const stOutcome out = Shop(row.nType, row.strData);
        // ASSERT and not EXPECT, because the rows after a failed one would start from a database
        // they do not expect.
        ASSERT_EQ(out.nResult, 0) << row.strData << ": " << out.strError;
        const QJsonObject reply = ParseObject(out.strReply);
        // The default of -1 keeps a reply without a "code" member from passing as success.
        EXPECT_EQ(reply.value(QStringLiteral("code")).toInt(-1), 0) << row.strData;
        const QJsonObject expected = ParseObject(row.szExpected);
        // szExpected has to be valid JSON, since ParseObject turns broken text into an empty
        // object and this loop would then have nothing to compare.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            EXPECT_EQ(reply.value(it.key()), it.value()) << row.strData << " member " << it.key().toStdString()
                                                         << " in " << out.strReply;
    }
}

TEST_F(ServiceE2E, FailingStatementRollsBackTheTransactionButNotAPlainBatch)
{
    // The second statement breaks CHECK (qty >= 0). The third is there to show that work stops at
    // the failure: 'lid' turns up in neither of the expected tables.
    const std::string strBatch =
        R"j({"statements":[{"sql":"INSERT INTO items (name, qty) VALUES ('cup', 1)"},)j"
        R"j({"sql":"UPDATE items SET qty = -1 WHERE name = 'pen'"},)j"
        R"j({"sql":"INSERT INTO items (name, qty) VALUES ('lid', 1)"}]})j";
    struct stRow
    {
        int nType;
        const char* szError;
        const char* szRowsAfter;
    };
    // The transaction must come first, as it leaves the table as it was. After the plain batch
    // 'cup' stays behind, and a second run would already fail at statement 1 on the unique name.
    const stRow rows[] = {
        {7, "statement 2 failed: CHECK constraint failed: qty >= 0; the transaction was rolled back",
         R"([["ink",3],["pen",10]])"},
        {6, "statement 2 failed: CHECK constraint failed: qty >= 0; the 1 statement(s) before it were applied",
         R"([["cup",1],["ink",3],["pen",10]])"},
    };
    for (const stRow& row : rows) {
        const stOutcome out = Shop(row.nType, strBatch);
        EXPECT_EQ(out.nResult, 1008) << row.nType;
        EXPECT_EQ(out.strError, row.szError) << row.nType; // 1008 passes the service's text on
        EXPECT_EQ(out.strReply, "") << "nothing is copied on failure";
        EXPECT_EQ(Rows("SELECT name, qty FROM items ORDER BY name"), row.szRowsAfter) << row.nType;
    }
}

TEST_F(ServiceE2E, RefusesRequestTextsNotValidForTheOperation)
{
    struct stRow
    {
        int nType;
        std::string strData;
    };
    // Kind and statement have to fit together, so harmless SQL is refused too when sent under the
    // wrong kind, such as a DELETE as kind 2. Other rows have valid SQL in a wrong envelope: a
    // nested array as a parameter, named parameters for a plain statement, or no JSON at all.
    const stRow rows[] = {
        {1, Statement("UPDATE items SET qty = 0")},
        {1, Statement("WITH x AS (SELECT 1) DELETE FROM items")},
        {1, Statement("SELECT 1; DROP TABLE items")},
        {1, Statement("ATTACH DATABASE 'other.sqlite' AS other")},
        {1, Statement("PRAGMA writable_schema = 1")},
        {1, Statement("BEGIN")},
        {2, Statement("DELETE FROM items")},
        {3, Statement("DROP TABLE items")},
        {4, Statement("SELECT * FROM items")},
        {4, Statement("CREATE TABLE t (x)")},
        {2, R"({"sql":"UPDATE items SET qty = 0 WHERE name = ?","params":[["pen"]]})"},
        {1, R"({"sql":"SELECT 1","params":{"a":1}})"},
        {1, R"({"query":"SELECT 1"})"},
        {1, "SELECT * FROM items"},
        {1, Statement("   ")},
        // A batch is checked whole before anything runs.
        {6, R"({"statements":[{"sql":"DELETE FROM items"},{"sql":"DROP TABLE items"}]})"},
        {7, R"({"statements":[{"sql":"DELETE FROM items"},{"sql":"COMMIT"}]})"},
        {6, R"({"statements":[]})"},
        {5, R"({"name":"no_such_procedure"})"},
        // Functions and tables that hand out internals, pragmas as tables.
        {1, Statement("SELECT fts3_tokenizer('simple')")},
        {4, Statement("INSERT INTO items (name, qty) SELECT hex(fts3_tokenizer('simple')), 1")},
        {1, Statement("SELECT file FROM pragma_database_list")},
        {6, R"j({"statements":[{"sql":"SELECT * FROM pragma_table_info('items')"}]})j"},
        {1, Statement("SELECT * FROM dbstat")},
        {1, Statement("SELECT sql FROM sqlite_stmt")},
        // Nothing but blanks and comments may follow the statement, a zero byte included.
        {1, R"({"sql":"SELECT 1\u0000"})"},
        {7, R"({"statements":[{"sql":"DELETE FROM items\u0000"}]})"},
    };
    for (const stRow& row : rows) {
        const stOutcome out = Shop(row.nType, row.strData);
        // 1011 means the request was turned down for its form. SQL that fits its kind but fails in
        // the database gives 1008, as the next test shows.
        EXPECT_EQ(out.nResult, 1011) << row.nType << " " << row.strData;
        EXPECT_EQ(out.strError, "参数格式错误") << row.strData;
    }
    // The unchanged rows prove that the batches beginning with DELETE FROM items were refused
    // before their first statement ran, and not halfway through.
    EXPECT_EQ(Rows("SELECT name, qty FROM items ORDER BY name"), R"([["ink",3],["pen",10]])");
}

// What the database itself explains reaches the host as 1008 with its reason.
TEST_F(ServiceE2E, FailuresTheDatabaseExplainsKeepTheirReason)
{
    struct stRow
    {
        int nType;
        std::string strData;
        const char* szMessage;
    };
    // Statements are counted from 1. Procedures and batches put "statement N:" before the reason,
    // while the single kinds give the reason alone.
    const stRow rows[] = {
        {1, Statement("SELECT * FROM no_such_table"), "no such table: no_such_table"},
        {1, Statement("SELECT nosuch FROM items"), "no such column: nosuch"},
        {1, Statement("SELECT FROM WHERE"), "near \"FROM\": syntax error"},
        {2, Statement("UPDATE items SET qty = ? WHERE name = ?", {1}),
         "the statement takes 2 parameter(s), the request gives 1"},
        {4, Statement("INSERT INTO items (name, qty) VALUES (?, ?)", {QStringLiteral("cap"), 1, 2}),
         "the statement takes 2 parameter(s), the request gives 3"},
        {5, R"({"name":"restock","params":{"n":1}})", "statement 1: missing parameter \"name\""},
        {6, R"({"statements":[{"sql":"SELECT 1"},{"sql":"DELETE FROM nosuch"}]})",
         "statement 2: no such table: nosuch"},
        // The schema itself is the database's to guard.
        {2, Statement("UPDATE sqlite_master SET sql = ''"), "table sqlite_master may not be modified"},
    };
    for (const stRow& row : rows) {
        const stOutcome out = Shop(row.nType, row.strData);
        EXPECT_EQ(out.nResult, 1008) << row.strData;
        EXPECT_EQ(out.strError, row.szMessage) << row.strData;
    }
    // The restock call without "name" must leave pen at 10, and the statements with a wrong number
    // of parameters must not have written anything.
    EXPECT_EQ(Rows("SELECT name, qty FROM items ORDER BY name"), R"([["ink",3],["pen",10]])");
}

TEST_F(ServiceE2E, StatementRunTimeIsBounded)
{
    // The recursion has no end condition, so the count would never finish and only the time limit
    // can end it. The 1000 ms in the expected text is statementTimeoutMs from g_szShopConfig.
    const stOutcome out =
        Shop(1, Statement("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c"));
    EXPECT_EQ(out.nResult, 1008);
    EXPECT_EQ(out.strError, "interrupted: the run time limit of 1000 ms was exceeded");
    // The two starting rows are read over the same client and token, so neither the connection nor
    // the login was lost with the interrupted statement.
    EXPECT_EQ(Rows("SELECT count(*) FROM items"), "[[2]]") << "the service goes on serving";
}

// ---- Error codes as the host sees them ------------------------------------------------

TEST_F(ServiceE2E, ErrorCodesReachTheHostWithTheLibrarysTexts)
{
    // These two logins supply real tokens for the mismatch rows below: one for the right service
    // but another client type, and one for another service.
    const stOutcome desktop = Login(m_pHttp, "", "shop", "desktop");
    ASSERT_EQ(desktop.nResult, 0);
    const stOutcome admin = Login(m_pHttp, "", "vault", "admin");
    ASSERT_EQ(admin.nResult, 0);
    const std::string strSelect = Statement("SELECT 1");
    // 70000 letters take the body past maxBodyBytes of 65536, though the statement in it is an
    // ordinary select.
    const std::string strBig = Statement("SELECT '" + std::string(70000, 'x') + "'");
    const std::string strToken = m_strToken;
    CHttpInterface* pHttp = m_pHttp;

    struct stRow
    {
        const char* szName;
        // The calls are stored and run one by one in the loop, so that each error text is read
        // right after the call it belongs to.
        std::function<stOutcome()> call;
        int nCode;
        const char* szText;
    };
    // The rows are chosen so that a single rule refuses them. "vault" lists web among its client
    // types, so a web login gets as far as the administrator rule and 1016. The login to "remote"
    // names an address from that service's list and is still refused, because the connection
    // really comes from loopback; the row before it shows that the named address counts as well.
    const stRow rows[] = {
        {"login from a named address not allowed", [&] { return Login(pHttp, "10.9.8.7", "shop", "web"); }, 1001,
         "用户或密码有误，登录失败!"},
        {"login from a peer not allowed", [&] { return Login(pHttp, "192.0.2.7", "remote", "web"); }, 1001,
         "用户或密码有误，登录失败!"},
        {"login to an unknown service", [&] { return Login(pHttp, "", "nosuch", "web"); }, 1005, "数据库不存在"},
        {"login with a client type not allowed", [&] { return Login(pHttp, "", "shop", "kiosk"); }, 1012,
         "客户端类型错误"},
        {"login of a non-administrator", [&] { return Login(pHttp, "", "vault", "web"); }, 1016, "仅仅管理员可以登录"},
        {"unknown service", [&] { return Do(pHttp, "nosuch", "web", strToken, 1, strSelect); }, 1005, "数据库不存在"},
        {"unknown token", [&] { return Do(pHttp, "shop", "web", std::string(32, '0'), 1, strSelect); }, 1007,
         "票据非法"},
        {"token of another service", [&] { return Do(pHttp, "shop", "web", admin.strReply, 1, strSelect); }, 1007,
         "票据非法"},
        {"token of another client type", [&] { return Do(pHttp, "shop", "web", desktop.strReply, 1, strSelect); },
         1013, "票据和客户端类型不匹配"},
        {"client type not allowed", [&] { return Do(pHttp, "shop", "kiosk", strToken, 1, strSelect); }, 1012,
         "客户端类型错误"},
        // A client type that would steer the path past the operation never leaves the library.
        {"client type ending the path early", [&] { return Do(pHttp, "shop", "web/?", strToken, 1, strSelect); },
         -2, "传入客户端类型非法!"},
        {"client type naming another operation", [&] { return Do(pHttp, "shop", "web/Drop?", strToken, 1, strSelect); },
         -2, "传入客户端类型非法!"},
        {"request text too large", [&] { return Do(pHttp, "shop", "web", strToken, 1, strBig); }, 1011,
         "参数格式错误"},
        {"statement failed", [&] { return Do(pHttp, "shop", "web", strToken, 4, Statement("INSERT INTO items (name, qty) VALUES ('pen', 1)")); },
         1008, "UNIQUE constraint failed: items.name"},
    };
    for (const stRow& row : rows) {
        const stOutcome out = row.call();
        // EXPECT lets the remaining rows run after a mismatch, which is fine here because no row
        // depends on the one before.
        EXPECT_EQ(out.nResult, row.nCode) << row.szName;
        EXPECT_EQ(out.strError, row.szText) << row.szName;
    }
}

// The library never sends a blank token, so only a plain HTTP client shows 1006.
TEST_F(ServiceE2E, RequestWithoutTokenIsRefused)
{
    // std::stoi stops at the first character that is not a digit, so a base URL ending in
    // ":40123/" still gives 40123.
    httplib::Client client("127.0.0.1", std::stoi(m_service.BaseUrl().substr(m_service.BaseUrl().rfind(':') + 1)));
    // This request has no Token header at all, while the next one sends a token of two blanks.
    // Both have to count as no token.
    const auto post = client.Post("/shop/web/Select", Statement("SELECT 1"), "application/json");
    const auto get = client.Get("/shop/info/", httplib::Headers{{"Token", "  "}});
    // An httplib result converts to false when no response came, and value() may only be used once
    // that is ruled out.
    ASSERT_TRUE(post && get);
    for (const auto* pRes : {&post.value(), &get.value()}) {
        EXPECT_EQ(pRes->status, 401);
        EXPECT_EQ(ParseObject(pRes->body).value(QStringLiteral("code")).toInt(), 1006) << pRes->body;
    }
}

TEST_F(ServiceE2E, LogsNeitherTokensNorStatements)
{
    // A literal found nowhere else, so if it appeared in the log it could only have come from this
    // statement.
    ASSERT_EQ(Shop(1, Statement("SELECT 'needle-8d1f' AS marker")).nResult, 0);
    ASSERT_EQ(Login(m_pHttp, "10.9.8.7", "shop", "web").nResult, 1001);
    // With the process ended, nothing can be added to the log after it is read.
    ASSERT_EQ(m_service.Stop(), 0);
    const std::string strLog = m_service.LogText();
    // The two lines that must be there come first. They prove that the log records requests, for
    // otherwise an empty log would satisfy the two checks after them.
    EXPECT_NE(strLog.find("POST /shop/web/Select -> 200"), std::string::npos) << strLog;
    // A refused login is logged with both addresses: the one the connection came from and the one
    // the client named.
    EXPECT_NE(strLog.find("login to shop refused for 127.0.0.1 (named 10.9.8.7)"), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find("needle-8d1f"), std::string::npos) << strLog;
    EXPECT_EQ(strLog.find(m_strToken), std::string::npos) << strLog;
}

// ---- Concurrency -------------------------------------------------------------------

TEST_F(ServiceE2E, ConcurrentClientsKeepTheirWorkApart)
{
    // With fewer than ten threads the names t0 to t7 sort the same as text and as numbers, and the
    // expected string further down depends on that.
    const int nThreads = 8;
    const int nRounds = 25;
    // Clients are made on the main thread; each is then used by one thread only.
    std::vector<CHttpInterface*> clients;
    for (int t = 0; t < nThreads; ++t) {
        // The newest client takes the process-wide place, so from here on m_pHttp no longer holds
        // it. The threads therefore name their client explicitly in their calls.
        clients.push_back(DBInitex(m_service.BaseUrl().c_str(), true));
        ASSERT_NE(clients.back(), nullptr);
    }
    // Sized before the threads start, so the slots do not move, and a thread writes only to its
    // own. That needs no lock, and the checks stay on the main thread.
    std::vector<std::vector<std::string>> failures(nThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        // t is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            CHttpInterface* pHttp = clients[t];
            std::vector<std::string>& failed = failures[t];
            std::string token(128, '\0');
            if (DBLogin(nullptr, "shop", t % 2 ? "web" : "desktop", &token[0], 128, true, pHttp) != 0) {
                failed.push_back("login: " + ErrorText(pHttp));
                // Without a token the rounds are pointless, so the thread ends early and leaves
                // its message for the main thread to report.
                return;
            }
            token = token.c_str();
            const char* szType = t % 2 ? "web" : "desktop";
            for (int i = 0; i < nRounds; ++i) {
                const std::string strName = "t" + std::to_string(t) + "-" + std::to_string(i);
                std::string buf(4096, '\0');
                if (DBDoInterface("shop", szType, token.c_str(), 4,
                                  Statement("INSERT INTO items (name, qty) VALUES (?, ?)", {QString::fromStdString(strName), i}).c_str(),
                                  &buf[0], 4096, true, pHttp) != 0) {
                    failed.push_back(strName + " insert: " + ErrorText(pHttp));
                    continue;
                }
                // lastInsertId must be the id of this thread's own insert even while seven others
                // insert into the same table. Reading that id back and comparing the name would
                // reveal a mix-up.
                const int nId = ParseObject(buf.c_str()).value(QStringLiteral("lastInsertId")).toInt();
                buf.assign(4096, '\0');
                if (DBDoInterface("shop", szType, token.c_str(), 1,
                                  Statement("SELECT name, qty FROM items WHERE id = ?", {nId}).c_str(), &buf[0], 4096,
                                  true, pHttp) != 0) {
                    failed.push_back(strName + " select: " + ErrorText(pHttp));
                    continue;
                }
                // QJsonArray::at() gives an undefined value past the end, so a reply without rows
                // becomes an empty name and is reported as a mismatch.
                const QJsonArray row = ParseObject(buf.c_str()).value(QStringLiteral("rows")).toArray().at(0).toArray();
                if (row.at(0).toString().toStdString() != strName || row.at(1).toInt() != i)
                    failed.push_back(strName + " read back " + buf.c_str());
            }
        });
    }
    // No ASSERT may stand between the start of the threads and this loop: returning with a thread
    // not yet joined would end the whole program.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < nThreads; ++t) {
        // GoogleTest evaluates the streamed message only when the check fails, so front() is not
        // called on an empty vector.
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].front();
        DoRelease(true, clients[t]);
    }
    // Every thread's rows arrived, each exactly once.
    std::string strExpected = "[";
    // Quantities run from 0 to 24, so each thread contributes 25 rows with the sum 25 * 24 / 2 =
    // 300, giving [["t0",25,300],["t1",25,300],...].
    for (int t = 0; t < nThreads; ++t)
        strExpected += (t ? ",[\"t" : "[\"t") + std::to_string(t) + "\"," + std::to_string(nRounds) + ","
            + std::to_string(nRounds * (nRounds - 1) / 2) + "]";
    strExpected += "]";
    // For "t3-17" the dash is at position 3, so the first two characters, "t3", name the thread.
    // The pattern keeps pen and ink out of the count.
    EXPECT_EQ(Rows("SELECT substr(name, 1, instr(name, '-') - 1) AS t, count(*), sum(qty) FROM items"
                   " WHERE name LIKE 't%-%' GROUP BY t ORDER BY t"),
              strExpected);
}

// ---- The process: expiry, default, signals, configuration ---------------------------------

// The lifetime leaves a loaded machine room for a login and a statement; the
// wait is counted from the login's reply, so the service issued the token
// before it starts and a slow machine only makes the token older.
TEST(ServiceProcessE2E, TokenExpiresAfterItsLifetime)
{
    const auto lifetime = std::chrono::seconds(3);
    CVesksqld service;
    QByteArray baConfig(g_szShopConfig);
    // Must agree with lifetime above. If the text is not found, replace() changes nothing, the
    // token keeps its 600 seconds, and the check for 1015 fails.
    baConfig.replace("\"tokenLifetimeSeconds\": 600", "\"tokenLifetimeSeconds\": 3");
    ASSERT_TRUE(service.Start(baConfig));
    CHttpInterface* pHttp = DBInitex(service.BaseUrl().c_str(), true);
    ASSERT_NE(pHttp, nullptr);
    const stOutcome login = Login(pHttp, nullptr, "shop", "web");
    const auto issued = std::chrono::steady_clock::now();
    ASSERT_EQ(login.nResult, 0);
    EXPECT_EQ(Do(pHttp, "shop", "web", login.strReply, 1, Statement("SELECT 1")).nResult, 0);

    // Waiting until a point in time, and not for a duration, absorbs the time the select took. The
    // 200 ms on top keep the request clear of the exact moment of expiry.
    std::this_thread::sleep_until(issued + lifetime + std::chrono::milliseconds(200));
    const stOutcome expired = Do(pHttp, "shop", "web", login.strReply, 1, Statement("SELECT 1"));
    // An expired token is told apart from one the service does not know, which gives 1007.
    EXPECT_EQ(expired.nResult, 1015);
    EXPECT_EQ(expired.strError, "票据过期");
    const stOutcome again = Login(pHttp, nullptr, "shop", "web");
    ASSERT_EQ(again.nResult, 0);
    EXPECT_NE(again.strReply, login.strReply);
    EXPECT_EQ(Do(pHttp, "shop", "web", again.strReply, 1, Statement("SELECT 1")).nResult, 0);
    DoRelease(true, pHttp);
    EXPECT_EQ(service.Stop(), 0);
}

TEST(ServiceProcessE2E, EmbeddedDefaultServesTheDemoAndKeepsItsData)
{
    CVesksqld service;
    ASSERT_TRUE(service.Start(QByteArray()));
    // rfind with position 0 can match only at the start, so this checks the prefix and nothing
    // further along.
    EXPECT_EQ(service.BaseUrl().rfind("http://127.0.0.1:", 0), 0u) << service.BaseUrl();
    CHttpInterface* pHttp = DBInitex(service.BaseUrl().c_str(), true);
    ASSERT_NE(pHttp, nullptr);
    stOutcome login = Login(pHttp, nullptr, "demo", "web");
    ASSERT_EQ(login.nResult, 0);
    const std::string strAdd = R"({"name":"add_order","params":{"customer_id":3,"item":"扇子","amount":45}})";
    ASSERT_EQ(Do(pHttp, "demo", "web", login.strReply, 5, strAdd).nResult, 0);
    EXPECT_EQ(service.Stop(SIGINT), 0);

    // A second start finds the database and does not run the sample script again.
    const QString strData = service.Dir().path();
    // The second process works in the directory of the first. Being declared later, this object is
    // destroyed before service is.
    CVesksqld second;
    ASSERT_TRUE(second.Start(QByteArray(), {QStringLiteral("--data"), strData}));
    // The existing client is pointed at the second process, which has its own port, so no second
    // client has to be released.
    ASSERT_EQ(DBInit(second.BaseUrl().c_str(), true, pHttp), 0);
    login = Login(pHttp, nullptr, "demo", "web");
    ASSERT_EQ(login.nResult, 0);
    // Three customers and a single 扇子 after the three sample items show both that the added order
    // was kept and that the samples were not inserted twice.
    const stOutcome out = Do(pHttp, "demo", "web", login.strReply, 1,
                             Statement("SELECT (SELECT count(*) FROM customers), group_concat(item, ',') FROM orders"));
    ASSERT_EQ(out.nResult, 0) << out.strError;
    EXPECT_EQ(QJsonDocument(ParseObject(out.strReply).value(QStringLiteral("rows")).toArray())
                  .toJson(QJsonDocument::Compact)
                  .toStdString(),
              R"([[3,"茶叶,瓷器,丝绸,扇子"]])");
    DoRelease(true, pHttp);
    EXPECT_EQ(second.Stop(), 0);
}

TEST(ServiceProcessE2E, StopsCleanlyOnInterruptAndTerminate)
{
    for (int nSignal : {SIGINT, SIGTERM}) {
        CVesksqld service;
        ASSERT_TRUE(service.Start(QByteArray(g_szShopConfig)));
        EXPECT_EQ(service.Stop(nSignal), 0) << nSignal << "\n" << service.LogText();
        EXPECT_NE(service.LogText().find("vesksqld stopped"), std::string::npos) << nSignal;
        // The null result shows that nothing answers at the old address any more, which an exit
        // code alone would not prove.
        EXPECT_EQ(DBInitex(service.BaseUrl().c_str(), true), nullptr) << "still listening after signal " << nSignal;
        DoRelease(false, nullptr); // the client that failed probe stays the process-wide one
    }
}

TEST(ServiceProcessE2E, RefusesABadConfiguration)
{
    struct stRow
    {
        const char* szConfig;
        // Looked for anywhere in the error output, so a part is enough. "database /" stops at the
        // slash because the path after it changes with the temporary directory.
        const char* szMessage;
        // Also decides the last check of the loop: a file placed beforehand must still exist
        // afterwards, and without one no a.sqlite may have appeared, not even in the row whose
        // "init" script fails.
        const char* szExisting = nullptr; // content of a.sqlite before the start
    };
    const stRow rows[] = {
        {"not json", "the configuration is not a JSON object"},
        {R"({"services":[]})", "the configuration defines no service"},
        {R"({"tokenLifetime":5,"services":[{"id":"a","database":"a.sqlite","clientTypes":["web"]}]})",
         "configuration: unknown key \"tokenLifetime\""},
        {R"({"services":[{"id":"a","clientTypes":["web"]}]})",
         "service \"a\" needs either a \"database\" file or a \"postgres\" connection"},
        {R"({"services":[{"id":"a","database":"a.sqlite","postgres":{"connection":"dbname=a"},"clientTypes":["web"]}]})",
         "service \"a\" needs either a \"database\" file or a \"postgres\" connection"},
        {R"({"services":[{"id":"a","database":"a.sqlite","create":"yes","clientTypes":["web"]}]})",
         "service \"a\" \"create\" must be true or false"},
        // A typo in a path is caught at start, not by every request.
        {R"({"services":[{"id":"a","database":"a.sqlite","clientTypes":["web"]}]})",
         "service \"a\": database /", nullptr},
        {R"({"services":[{"id":"a","database":"a.sqlite","clientTypes":["web"]}]})",
         "a.sqlite cannot be read: file is not a database", "this is a text file, not a database\n"},
        {R"({"services":[{"id":"a/b","database":"a.sqlite","clientTypes":["web"]}]})", "every service needs an \"id\""},
        {R"({"services":[{"id":"a","database":"a.sqlite","create":true,"clientTypes":["web"],"init":"CREATE TABLE"}]})",
         "service \"a\": cannot create"},
        // Numbers beyond their sensible range, named by their key.
        {R"({"threads":1e12,"services":[{"id":"a","database":"a.sqlite","clientTypes":["web"]}]})",
         "\"threads\" must be a whole number from 1 to 256"},
        {R"({"tokenLifetimeSeconds":1e10,"services":[{"id":"a","database":"a.sqlite","clientTypes":["web"]}]})",
         "\"tokenLifetimeSeconds\" must be a number from 0.001 to 31622400"},
        {R"({"maxReplyBytes":2.5,"services":[{"id":"a","database":"a.sqlite","clientTypes":["web"]}]})",
         "\"maxReplyBytes\" must be a whole number from 1024 to 1073741824"},
    };
    for (const stRow& row : rows) {
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("bad.json")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(row.szConfig);
        // Closing writes the buffered text to disk before the service reads the file.
        file.close();
        const QString strDb = dir.filePath(QStringLiteral("a.sqlite"));
        if (row.szExisting) {
            // Closed by its destructor at the end of this block, and so before the process starts.
            QFile existing(strDb);
            ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
            existing.write(row.szExisting);
        }
        QProcess proc;
        // Neither a data directory nor a working directory is given, so the planted a.sqlite is
        // found only if its relative path is taken from the directory of the configuration file.
        // Port 0 lets the system choose, so a configuration accepted by mistake would not collide
        // with another service.
        proc.start(QStringLiteral(VESK_BINARY_DIR "/bin/vesksqld"),
                   {QStringLiteral("--config"), file.fileName(), QStringLiteral("--port"), QStringLiteral("0")});
        // A service that accepted the configuration would keep running, so it shows up here as a
        // timeout.
        ASSERT_TRUE(proc.waitForFinished(10000)) << row.szConfig;
        EXPECT_EQ(proc.exitCode(), 1) << row.szConfig;
        const std::string strErr = proc.readAllStandardError().toStdString();
        EXPECT_NE(strErr.find(row.szMessage), std::string::npos) << row.szConfig << "\n" << strErr;
        EXPECT_EQ(QFile::exists(strDb), row.szExisting != nullptr) << "no half-made database";
    }
}

TEST(ServiceProcessE2E, ASecondServiceCannotShareThePort)
{
    CVesksqld first;
    ASSERT_TRUE(first.Start(QByteArray(g_szShopConfig)));
    // The slash at the end of the base URL stays in strPort, as in "40123/". It is removed for the
    // command line below and cut off again for the expected message.
    const std::string strPort = first.BaseUrl().substr(first.BaseUrl().rfind(':') + 1, std::string::npos);
    // With a data directory of its own and the default configuration, the second service has only
    // the port in common with the first.
    QTemporaryDir dir;
    QProcess second;
    second.start(QStringLiteral(VESK_BINARY_DIR "/bin/vesksqld"),
                 {QStringLiteral("--data"), dir.path(), QStringLiteral("--port"),
                  QString::fromStdString(strPort).remove(QLatin1Char('/'))});
    const bool bEnded = second.waitForFinished(10000);
    // A failing ASSERT leaves the test at once, so a service that did start has to be killed
    // before it.
    if (!bEnded)
        second.kill();
    ASSERT_TRUE(bEnded) << "a second service started on the port of the first";
    EXPECT_EQ(second.exitCode(), 1);
    const std::string strError = second.readAllStandardError().toStdString();
    EXPECT_NE(strError.find("cannot listen on 127.0.0.1 port " + strPort.substr(0, strPort.size() - 1) + ": "),
              std::string::npos) << strError;
    // The system's own text is looked up, since its wording differs between platforms.
    EXPECT_NE(strError.find(std::strerror(EADDRINUSE)), std::string::npos) << strError;
    // An empty directory shows that the service tries to listen before it creates any database
    // file.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList()) << "a start that could not listen made its database";
    // The first service must have come through the attempt and still stop normally.
    EXPECT_EQ(first.Stop(), 0);
}
