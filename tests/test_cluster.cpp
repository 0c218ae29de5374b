// vesksqld on PostgreSQL as two interchangeable nodes, through the library:
// a real server started by the test, two nodes with their own configuration
// files, and haproxy in front where a balancer is what the case is about.
#include "pgcluster.h"
#include "testsupport.h"
#include "vesksqldprocess.h"
#include "vesksqlwebinterface.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

using namespace vesktest;

namespace {

const char g_szPasswordEnv[] = "VESK_TEST_PG_PASSWORD";
const char g_szTokenPasswordEnv[] = "VESK_TEST_PG_TOKEN_PASSWORD";

// A node's configuration: node A reads the password from the environment,
// node B from a file.
// strLimits: the node's own limits, as JSON members; strTokens: the members
// of "postgres" that give the tokens their own role.
std::string NodeConfig(const std::string& strConnection, const std::string& strPasswordKey,
                       const std::string& strLimits = R"("statementTimeoutMs": 2000, "tokenLifetimeSeconds": 600)",
                       const std::string& strTokens = std::string())
{
    return R"json({
  "threads": 6, )json" + strLimits + R"json(,
  "services": [{
    "id": "shop", "name": "商店", "create": true,
    "postgres": {"connection": ")json" + strConnection + R"json(", )json" + strPasswordKey + R"json(,
                 "poolSize": 4, "connectTimeoutSeconds": 5)json" + strTokens + R"json(},
    "clientTypes": ["web", "desktop"], "clientIps": ["127.0.0.1"],
    "init": ["CREATE TABLE items (id bigserial PRIMARY KEY, name text NOT NULL UNIQUE,",
             "  qty integer NOT NULL CHECK (qty >= 0));",
             "CREATE TABLE events (id bigserial PRIMARY KEY, writer integer NOT NULL, seq integer NOT NULL);",
             "INSERT INTO items (name, qty) VALUES ('pen', 10), ('ink', 3);",
             "CREATE FUNCTION stock_of(p_name text) RETURNS integer LANGUAGE sql",
             "  AS $$ SELECT qty FROM items WHERE name = p_name $$;",
             "CREATE PROCEDURE add_item(p_name text, p_qty integer) LANGUAGE sql",
             "  AS $$ INSERT INTO items (name, qty) VALUES (p_name, p_qty) $$;"],
    "procedures": {"restock": ["UPDATE items SET qty = qty + :n WHERE name = :name",
                               "SELECT qty FROM items WHERE name = :name"],
                   "stock": "SELECT stock_of(:name) AS qty, ':name is text' AS note, :n::int * 2 AS twice",
                   "add": ["CALL add_item(:name, :qty)", "SELECT count(*) FROM items"],
                   "echo": "SELECT '笔' AS item, /* :no */ :name AS name, $q$:no$q$ AS text, :name || :n AS again -- :no"}
  }]
})json";
}

std::string Statement(const std::string& strSql, const QJsonArray& params = QJsonArray())
{
    QJsonObject obj{{QStringLiteral("sql"), QString::fromStdString(strSql)}};
    if (!params.isEmpty())
        obj.insert(QStringLiteral("params"), params);
    return QJsonDocument(obj).toJson(QJsonDocument::Compact).toStdString();
}

// The client's last error: its code (a call on a client of one's own
// answers only 0 or 1) and its text.
std::string ErrorText(CHttpInterface* pHttp, int* pnCode = nullptr)
{
    std::string buf(4096, '\0');
    const int nCode = DBGetLastErrorEx(&buf[0], static_cast<int>(buf.size()), true, pHttp);
    if (pnCode)
        *pnCode = nCode;
    return buf.c_str();
}

struct stOutcome
{
    int nResult = 0;
    std::string strReply;
    std::string strError;

    QJsonObject Reply() const { return QJsonDocument::fromJson(QByteArray::fromStdString(strReply)).object(); }
    std::string Rows() const
    {
        return QJsonDocument(Reply().value(QStringLiteral("rows")).toArray()).toJson(QJsonDocument::Compact).toStdString();
    }
};

// One client of the library, bound to one address (a node or the balancer).
class CClient
{
public:
    explicit CClient(const std::string& strUrl) : m_pHttp(DBInitex(strUrl.c_str(), true)) {}
    ~CClient()
    {
        if (m_pHttp)
            DoRelease(true, m_pHttp);
    }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    bool Ok() const { return m_pHttp != nullptr; }

    stOutcome Login(const char* szType = "web")
    {
        std::string buf(256, '\0');
        stOutcome out;
        const int nResult = DBLogin(nullptr, "shop", szType, &buf[0], static_cast<int>(buf.size()), true, m_pHttp);
        out.strReply = buf.c_str();
        out.strError = ErrorText(m_pHttp, &out.nResult);
        if (nResult == 0)
            out.nResult = 0;
        return out;
    }

    stOutcome Do(const std::string& strToken, int nType, const std::string& strData, const char* szType = "web")
    {
        std::string buf(1 << 16, '\0');
        stOutcome out;
        const int nResult = DBDoInterface("shop", szType, strToken.c_str(), nType, strData.c_str(), &buf[0],
                                          static_cast<int>(buf.size()), true, m_pHttp);
        out.strReply = buf.c_str();
        out.strError = ErrorText(m_pHttp, &out.nResult);
        if (nResult == 0)
            out.nResult = 0;
        return out;
    }

private:
    CHttpInterface* m_pHttp;
};

class Cluster : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::string strWhy = CPgServer::Unavailable();
        if (!strWhy.empty())
            GTEST_SKIP() << "PostgreSQL tests skipped: " << strWhy;
        std::string strError;
        ASSERT_TRUE(m_pg.Start(strError)) << strError;
        ASSERT_TRUE(m_pg.CreateDatabase("shop", strError)) << strError;
        ASSERT_TRUE(StartNode(m_a, "A")) << m_a.LogText();
        ASSERT_TRUE(StartNode(m_b, "B")) << m_b.LogText();
        m_pClientA.reset(new CClient(m_a.BaseUrl()));
        m_pClientB.reset(new CClient(m_b.BaseUrl()));
        ASSERT_TRUE(m_pClientA->Ok() && m_pClientB->Ok());
        const stOutcome login = m_pClientA->Login();
        ASSERT_EQ(login.nResult, 0) << login.strError;
        m_strToken = login.strReply;
    }

    void TearDown() override
    {
        m_pClientA.reset();
        m_pClientB.reset();
        // A node that is still running stops cleanly, its pool closed.
        for (CVesksqld* pNode : {&m_a, &m_b}) {
            if (pNode->Running()) {
                EXPECT_EQ(pNode->Stop(), 0) << pNode->LogText();
            }
        }
    }

    bool StartNode(CVesksqld& node, const std::string& strName,
                   const std::string& strLimits = R"("statementTimeoutMs": 2000, "tokenLifetimeSeconds": 600)",
                   const std::string& strDatabase = "shop")
    {
        return LaunchNode(node, strName, strLimits, strDatabase) && node.Ready();
    }

    bool LaunchNode(CVesksqld& node, const std::string& strName, const std::string& strLimits,
                    const std::string& strDatabase)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("PGPASSWORD"));
        std::string strKey;
        std::string strTokenKey;
        if (strName == "A") {
            env.insert(QString::fromLatin1(g_szPasswordEnv), QString::fromStdString(CPgServer::Password()));
            env.insert(QString::fromLatin1(g_szTokenPasswordEnv), QString::fromStdString(CPgServer::TokenPassword()));
            strKey = std::string("\"passwordEnv\": \"") + g_szPasswordEnv + "\"";
            strTokenKey = std::string("\"passwordEnv\": \"") + g_szTokenPasswordEnv + "\"";
        } else {
            for (const auto& file : {std::make_pair("pg-password", CPgServer::Password()),
                                     std::make_pair("pg-token-password", CPgServer::TokenPassword())}) {
                QFile out(node.DataPath(file.first));
                if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::fromStdString(file.second + "\n")) < 0)
                    return false;
            }
            strKey = "\"passwordFile\": \"pg-password\"";
            strTokenKey = "\"passwordFile\": \"pg-token-password\"";
        }
        const std::string strTokens = R"(, "tokens": {"connection": ")" + m_pg.Connection(strDatabase, CPgServer::TokenRole())
            + "\", " + strTokenKey + "}";
        return node.Launch(QByteArray::fromStdString(NodeConfig(m_pg.Connection(strDatabase), strKey, strLimits, strTokens)),
                           {}, env);
    }

    std::string Rows(CClient& client, const std::string& strSql, const QJsonArray& params = QJsonArray())
    {
        const stOutcome out = client.Do(m_strToken, 1, Statement(strSql, params));
        EXPECT_EQ(out.nResult, 0) << strSql << ": " << out.strError;
        return out.Rows();
    }

    CPgServer m_pg;
    CVesksqld m_a;
    CVesksqld m_b;
    std::unique_ptr<CClient> m_pClientA;
    std::unique_ptr<CClient> m_pClientB;
    std::string m_strToken;
};

TEST_F(Cluster, LoginOnOneNodeIsValidOnTheOther)
{
    EXPECT_EQ(Rows(*m_pClientB, "SELECT name, qty FROM items WHERE qty > $1 ORDER BY name", {1}),
              R"([["ink",3],["pen",10]])");
    // The token keeps its client type on every node.
    const stOutcome wrongType = m_pClientB->Do(m_strToken, 1, Statement("SELECT 1"), "desktop");
    EXPECT_EQ(wrongType.nResult, 1013) << wrongType.strError;
    const stOutcome unknown = m_pClientB->Do(std::string(32, 'a'), 1, Statement("SELECT 1"));
    EXPECT_EQ(unknown.nResult, 1007);
    // The database keeps only a hash of it, with its client type and expiry.
    EXPECT_EQ(m_pg.Query("shop", "SELECT count(*), min(client_type), min(length(hash)),"
                                 " bool_and(expires > now() + interval '500 seconds') FROM vesksqld.vesksqld_tokens"),
              "1|web|64|t");
    EXPECT_EQ(m_pg.Query("shop", "SELECT count(*) FROM vesksqld.vesksqld_tokens WHERE hash = '" + m_strToken + "'"), "0");
    // Clients cannot reach the token table.
    const stOutcome forged = m_pClientB->Do(
        m_strToken, 4, Statement("INSERT INTO vesksqld_tokens VALUES ('x', 'shop', 'desktop', now() + interval '1 day')"));
    EXPECT_EQ(forged.nResult, 1011);
    EXPECT_EQ(m_pClientA->Do(m_strToken, 1, Statement("SELECT * FROM \"vesksqld_tokens\"")).nResult, 1011);

    std::string buf(1 << 16, '\0');
    CHttpInterface* pInfo = DBInitex(m_b.BaseUrl().c_str(), true);
    ASSERT_EQ(DoGetDBInfo("shop", m_strToken.c_str(), &buf[0], static_cast<int>(buf.size()), true, pInfo), 0);
    DoRelease(true, pInfo);
    const QJsonObject info = QJsonDocument::fromJson(QByteArray(buf.c_str())).object();
    EXPECT_EQ(info.value(QStringLiteral("database")).toString(), QStringLiteral("shop"));
    EXPECT_EQ(QJsonDocument(info.value(QStringLiteral("tables")).toArray().at(1).toObject()).toJson(QJsonDocument::Compact).toStdString(),
              R"({"columns":[{"name":"id","notNull":true,"primaryKey":true,"type":"bigint"},)"
              R"({"name":"name","notNull":true,"primaryKey":false,"type":"text"},)"
              R"({"name":"qty","notNull":true,"primaryKey":false,"type":"integer"}],"name":"items","type":"table"})");
}

// Nodes that start at the same time on an empty database take turns: the
// schema is made once, and both serve it.
TEST_F(Cluster, NodesStartingTogetherFillAnEmptyDatabaseOnce)
{
    std::string strError;
    ASSERT_TRUE(m_pg.CreateDatabase("fresh", strError)) << strError;
    const std::string strLimits = R"("statementTimeoutMs": 2000)";
    CVesksqld first;
    CVesksqld second;
    ASSERT_TRUE(LaunchNode(first, "A", strLimits, "fresh"));
    ASSERT_TRUE(LaunchNode(second, "B", strLimits, "fresh"));
    EXPECT_TRUE(first.Ready()) << first.LogText();
    EXPECT_TRUE(second.Ready()) << second.LogText();
    EXPECT_EQ(m_pg.Query("fresh", "SELECT count(*) FROM items"), "2");
    EXPECT_EQ(m_pg.Query("fresh", "SELECT count(*) FROM pg_tables WHERE schemaname = 'vesksqld' AND tablename = 'vesksqld_tokens'"), "1");
    EXPECT_EQ(first.Stop(), 0);
    EXPECT_EQ(second.Stop(), 0);
}

// The expiry is kept with the token: one issued by a node with a short
// lifetime is expired on every node, whatever their own lifetime.
TEST_F(Cluster, ATokenExpiresOnEveryNode)
{
    CVesksqld shortLived;
    ASSERT_TRUE(StartNode(shortLived, "A", R"("tokenLifetimeSeconds": 0.5)")) << shortLived.LogText();
    CClient client(shortLived.BaseUrl());
    const stOutcome login = client.Login();
    ASSERT_EQ(login.nResult, 0) << login.strError;
    QThread::msleep(1200);
    for (CClient* pClient : {m_pClientA.get(), m_pClientB.get(), &client}) {
        const stOutcome out = pClient->Do(login.strReply, 1, Statement("SELECT 1"));
        EXPECT_EQ(out.nResult, 1015) << out.strError;
    }
    EXPECT_EQ(Rows(*m_pClientB, "SELECT 1"), "[[1]]") << "the other token lives on";
    EXPECT_EQ(shortLived.Stop(), 0);
}

// The database's rights are the boundary: the clients' role cannot reach the
// tokens even with a statement that no check stands in front of.
TEST_F(Cluster, TheClientsRoleHasNoRightOnTheTokens)
{
    for (const char* szSql : {"SELECT count(*) FROM vesksqld.vesksqld_tokens",
                              "INSERT INTO vesksqld.vesksqld_tokens VALUES ('x', 'shop', 'web', now())",
                              "SELECT query_to_xml('select * from vesksqld.vesksqld_tokens', true, false, '')"}) {
        const std::string strOut = m_pg.Query("shop", szSql, CPgServer::Role());
        EXPECT_NE(strOut.find("permission denied for schema vesksqld"), std::string::npos) << szSql << ": " << strOut;
    }
    EXPECT_EQ(m_pg.Query("shop", "SELECT count(*) FROM vesksqld.vesksqld_tokens"), "1");
}

// A node whose clients' role could reach the tokens does not start, unless
// the configuration says so.
TEST_F(Cluster, ANodeRefusesAClientsRoleThatCouldReachTheTokens)
{
    ASSERT_EQ(m_pg.Query("postgres", "CREATE ROLE vesk_creator LOGIN CREATEROLE PASSWORD '" + CPgServer::Password()
                                         + "'; CREATE ROLE vesk_reader LOGIN PASSWORD '" + CPgServer::Password() + "'"),
              "");
    ASSERT_EQ(m_pg.Query("shop", "GRANT USAGE ON SCHEMA vesksqld TO vesk_reader;"
                                 " GRANT SELECT ON vesksqld.vesksqld_tokens TO vesk_reader"),
              "");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(g_szPasswordEnv), QString::fromStdString(CPgServer::Password()));
    env.insert(QString::fromLatin1(g_szTokenPasswordEnv), QString::fromStdString(CPgServer::TokenPassword()));
    const std::string strKey = std::string("\"passwordEnv\": \"") + g_szPasswordEnv + "\"";
    const std::string strTokens = R"(, "tokens": {"connection": ")" + m_pg.Connection("shop", CPgServer::TokenRole())
        + R"(", "passwordEnv": ")" + g_szTokenPasswordEnv + "\"}";
    struct stRow
    {
        std::string strRole;
        std::string strTokens;
        const char* szWhy;
    };
    const stRow rows[] = {
        {CPgServer::Superuser(), strTokens, "the PostgreSQL role vesk_admin that runs the clients' statements is a superuser"},
        {"vesk_creator", strTokens, "the PostgreSQL role vesk_creator that runs the clients' statements may create roles"},
        {"vesk_reader", strTokens, "the PostgreSQL role vesk_reader that runs the clients' statements has rights on the token table"},
        // No role of their own for the tokens: the clients' role owns them.
        {CPgServer::TokenRole(), "", "the PostgreSQL role vesk_service that runs the clients' statements owns the token table"},
    };
    for (const stRow& row : rows) {
        std::string strConfig = NodeConfig(m_pg.Connection("shop", row.strRole), row.strRole == CPgServer::TokenRole()
                                                                                     ? R"("passwordEnv": "VESK_TEST_PG_TOKEN_PASSWORD")"
                                                                                     : strKey,
                                           R"("statementTimeoutMs": 2000)", row.strTokens);
        CVesksqld refused;
        EXPECT_FALSE(refused.Start(QByteArray::fromStdString(strConfig), {}, env)) << row.strRole;
        EXPECT_EQ(refused.Stop(), 1) << row.strRole;
        EXPECT_NE(refused.LogText().find(row.szWhy), std::string::npos) << refused.LogText();
        CVesksqld allowed;
        EXPECT_TRUE(allowed.Start(QByteArray::fromStdString(NodeConfig(
                                      m_pg.Connection("shop", row.strRole),
                                      row.strRole == CPgServer::TokenRole()
                                          ? R"("passwordEnv": "VESK_TEST_PG_TOKEN_PASSWORD")"
                                          : strKey,
                                      R"("statementTimeoutMs": 2000)", row.strTokens + R"(, "allowSuperuser": true)")),
                                  {}, env))
            << allowed.LogText();
        EXPECT_EQ(allowed.Stop(), 0) << row.strRole;
    }
}

// Nothing a request leaves in its session reaches the next one on the same
// connection; the pool hands out the connection used last.
TEST_F(Cluster, AConnectionGoesBackToThePoolClean)
{
    const stOutcome insert = m_pClientA->Do(m_strToken, 4, Statement("INSERT INTO items (name, qty) VALUES ('seq', 1) RETURNING id"));
    ASSERT_EQ(insert.nResult, 0) << insert.strError;
    for (const char* szSql : {"SELECT lastval()", "SELECT currval('items_id_seq')"}) {
        const stOutcome out = m_pClientA->Do(m_strToken, 1, Statement(szSql));
        EXPECT_EQ(out.nResult, 1008) << szSql << ": " << out.strReply;
        EXPECT_NE(out.strError.find("not yet defined in this session"), std::string::npos) << out.strError;
    }
}

// As in memory, the database keeps at most maxTokens tokens of a service:
// the oldest go first.
TEST_F(Cluster, TheDatabaseKeepsAtMostMaxTokens)
{
    CVesksqld node;
    ASSERT_TRUE(StartNode(node, "A", R"("statementTimeoutMs": 2000, "maxTokens": 3)")) << node.LogText();
    CClient client(node.BaseUrl());
    std::vector<std::string> tokens;
    for (int i = 0; i < 6; ++i) {
        const stOutcome login = client.Login();
        ASSERT_EQ(login.nResult, 0) << login.strError;
        tokens.push_back(login.strReply);
    }
    EXPECT_EQ(m_pg.Query("shop", "SELECT count(*) FROM vesksqld.vesksqld_tokens"), "3");
    EXPECT_EQ(client.Do(tokens.front(), 1, Statement("SELECT 1")).nResult, 1007);
    EXPECT_EQ(client.Do(tokens.back(), 1, Statement("SELECT 1")).nResult, 0);
    EXPECT_EQ(node.Stop(), 0);
}

TEST_F(Cluster, TheSameRulesHoldOnPostgreSQL)
{
    struct stRow
    {
        int nType;
        std::string strData;
        int nCode;
        const char* szMessage; // the library's text for 1011, the database's for 1008
    };
    const stRow rows[] = {
        {1, Statement("SELECT 1; SELECT 2"), 1011, "参数格式错误"},
        {1, Statement("SELECT 'a;b' AS x; DELETE FROM items"), 1011, "参数格式错误"},
        {1, R"({"sql":"SELECT 1\u0000 DELETE FROM items"})", 1011, "参数格式错误"},
        {1, Statement("UPDATE items SET qty = 0"), 1011, "参数格式错误"},
        {1, Statement("WITH gone AS (DELETE FROM items RETURNING id) SELECT count(*) FROM gone"), 1011, "参数格式错误"},
        {1, Statement("SELECT nextval('items_id_seq')"), 1011, "参数格式错误"},
        {2, Statement("DELETE FROM items"), 1011, "参数格式错误"},
        {4, Statement("CREATE TABLE t (x int)"), 1011, "参数格式错误"},
        {6, R"({"statements":[{"sql":"DELETE FROM items"},{"sql":"COMMIT"}]})", 1011, "参数格式错误"},
        {1, Statement("SELECT * FROM nosuch"), 1008, "relation \"nosuch\" does not exist"},
        {1, Statement("SELECT nosuch FROM items"), 1008, "column \"nosuch\" does not exist"},
        {2, Statement("UPDATE items SET qty = $1 WHERE name = $2", {1}), 1008,
         "the statement takes 2 parameter(s), the request gives 1"},
        {4, Statement("INSERT INTO items (name, qty) VALUES ('pen', 1)"), 1008,
         "duplicate key value violates unique constraint \"items_name_key\""},
        {1, Statement("SELECT pg_sleep(60)"), 1008, "interrupted: the run time limit of 2000 ms was exceeded"},
    };
    for (const stRow& row : rows) {
        const stOutcome out = m_pClientA->Do(m_strToken, row.nType, row.strData);
        EXPECT_EQ(out.nResult, row.nCode) << row.strData << ": " << out.strError;
        EXPECT_EQ(out.strError, row.szMessage) << row.strData;
    }
    EXPECT_EQ(Rows(*m_pClientB, "SELECT name, qty FROM items ORDER BY name"), R"([["ink",3],["pen",10]])");

    // Every operation, each answering its members.
    const stOutcome insert = m_pClientA->Do(
        m_strToken, 4, Statement("INSERT INTO items (name, qty) VALUES ($1, $2) RETURNING name, qty", {QStringLiteral("笔"), 7}));
    ASSERT_EQ(insert.nResult, 0) << insert.strError;
    EXPECT_EQ(insert.strReply, R"({"changes":1,"code":0,"columns":["name","qty"],"message":"","rows":[["笔",7]]})");
    EXPECT_EQ(m_pClientB->Do(m_strToken, 2, Statement("UPDATE items SET qty = qty + $1 WHERE qty < $2", {1, 5})).strReply,
              R"({"changes":1,"code":0,"message":""})");
    EXPECT_EQ(m_pClientB->Do(m_strToken, 5, R"({"name":"restock","params":{"n":5,"name":"pen"}})").strReply,
              R"({"code":0,"message":"","results":[{"changes":1},{"columns":["qty"],"rows":[[15]]}]})");
    EXPECT_EQ(m_pClientA->Do(m_strToken, 3, Statement("DELETE FROM items WHERE name = $1", {QStringLiteral("笔")})).strReply,
              R"({"changes":1,"code":0,"message":""})");
    EXPECT_EQ(Rows(*m_pClientA, "SELECT $1::text, $2::int, $3::float8, $4::boolean, $5::text IS NULL, '\\x00ff'::bytea",
                   {QStringLiteral("文字"), 42, 2.5, true, QJsonValue()}),
              R"([["文字",42,2.5,true,true,"AP8="]])");
}

// PostgreSQL's own grammar reads the text: what its lexer makes of comments,
// quotes and escapes is what is judged, per operation.
TEST_F(Cluster, TheDatabasesGrammarJudgesEveryStatement)
{
    enum { Select = 1, Update = 2, Delete = 3, Insert = 4, Batch = 6, BatchTransaction = 7 };
    struct stRow
    {
        int nType;
        std::string strSql;
        int nCode;
    };
    const stRow rows[] = {
        // Refused: a statement of another kind behind comments the way the server reads them.
        {Insert, "/* /* */ INSERT */ CREATE TABLE pwn(x int)", 1011},
        {Insert, "-- \rCREATE TABLE pwn2(x int) /*\nINSERT */", 1011},
        {Insert, "/* /* */ INSERT */ DO $$BEGIN CREATE TABLE pwn3(x int); END$$", 1011},
        {Insert, "/* /* */ INSERT */ ALTER TABLE items ADD COLUMN y int", 1011},
        {Insert, "/* /* */ INSERT */ CREATE VIEW v AS SELECT 1", 1011},
        {Select, "/* /* */ SELECT */ SET statement_timeout = 0", 1011},
        {Select, "/* /* */ SELECT */ COPY (SELECT 1) TO PROGRAM 'id'", 1011},
        {Select, "SELECT 1; SELECT 2", 1011},
        {Select, "", 1011},
        {Select, "SELECT * FROM items FOR UPDATE", 1011},
        {Select, "SELECT * INTO items_copy FROM items", 1011},
        {Insert, "WITH gone AS (DELETE FROM items RETURNING id) INSERT INTO items (name, qty) SELECT 'x', count(*) FROM gone",
         1011},
        // Refused: the service's tables under every spelling the parser resolves.
        {Select, R"(SELECT * FROM U&"vesksqld\005ftokens")", 1011},
        {Select, R"(SELECT * FROM U&"vesksqld!005ftokens" UESCAPE '!')", 1011},
        {Select, R"(SELECT * FROM "vesksqld_tokens")", 1011},
        {Select, "SELECT * FROM VESKSQLD.Vesksqld_Tokens", 1011},
        {Insert, R"(INSERT INTO U&"vesksqld\005ftokens" (hash, service, client_type, expires))"
                 R"( VALUES ('x', 'shop', 'web', now() + interval '100 years'))", 1011},
        // Refused: functions that reach beyond the request.
        {Select, "SELECT query_to_xml('select * from vesksqld'||'_tokens', true, false, '')", 1011},
        {Select, "SELECT schema_to_xml(current_schema(), true, false, '')", 1011},
        {Select, "SELECT set_config('statement_timeout', '0', false)", 1011},
        {Select, R"(SELECT pg_catalog."set_config"('search_path', 'pg_catalog', false))", 1011},
        {Select, "SELECT pg_advisory_lock(hashtext('vesksqld:shop'))", 1011},
        {Select, "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid()", 1011},
        {Select, "SELECT x FROM (SELECT pg_cancel_backend(1) AS x) s", 1011},
        {Select, "SELECT lo_import('/etc/hostname')", 1011},
        {Select, "SELECT pg_read_file('/etc/hostname')", 1011},
        // Admitted: CTEs, subqueries, quoted identifiers, comments and dollar quotes.
        {Select, "WITH t AS (SELECT name FROM items) SELECT count(*) FROM t", 0},
        {Select, "SELECT (SELECT max(qty) FROM items) AS m, 'vesksqld_tokens' AS word", 0},
        {Select, "VALUES (1, 'a')", 0},
        {Select, "SELECT \"name\" FROM \"items\" -- a comment ended by CR\r", 0},
        {Select, "/* a /* nested */ comment */ SELECT 1", 0},
        {Select, "SELECT $tag$ ; DELETE FROM items; $tag$ AS t", 0},
        {Insert, "INSERT INTO items (name, qty) SELECT 'sub' || count(*), 1 FROM items WHERE qty > 0", 0},
        {Insert, "INSERT INTO items (name, qty) VALUES ('x1', 1) ON CONFLICT (name) DO UPDATE SET qty = 2", 0},
        {Update, "UPDATE items SET qty = qty WHERE name IN (SELECT name FROM items WHERE qty > 100)", 0},
        {Delete, "DELETE FROM items WHERE name = 'nosuch' AND EXISTS (SELECT 1)", 0},
    };
    for (const stRow& row : rows) {
        const stOutcome out = m_pClientA->Do(m_strToken, row.nType, Statement(row.strSql));
        EXPECT_EQ(out.nResult, row.nCode) << row.strSql << ": " << out.strError;
    }
    // In a batch transaction no statement ends the transaction.
    for (int nType : {Batch, BatchTransaction}) {
        const stOutcome batch = m_pClientA->Do(m_strToken, nType, R"js({"statements":[
            {"sql":"INSERT INTO items (name, qty) VALUES ('c1', 1)"},
            {"sql":"/* /* */ SELECT */ COMMIT"},{"sql":"SELECT 1/0"}]})js");
        EXPECT_EQ(batch.nResult, 1011) << batch.strError;
    }
    EXPECT_EQ(m_pg.Query("shop", "SELECT count(*) FROM pg_class WHERE relname IN ('pwn', 'pwn2', 'pwn3', 'v', 'items_copy')"),
              "0");
    EXPECT_EQ(m_pg.Query("shop", "SELECT count(*) FROM items WHERE name = 'c1'"), "0");
}

TEST_F(Cluster, AFailingTransactionLeavesNothingOnEitherNode)
{
    const stOutcome out = m_pClientA->Do(m_strToken, 7, R"js({"statements":[
        {"sql":"INSERT INTO items (name, qty) VALUES ($1, 1)","params":["half"]},
        {"sql":"UPDATE items SET qty = qty - 100 WHERE name = $1","params":["pen"]}]})js");
    EXPECT_EQ(out.nResult, 1008);
    EXPECT_EQ(out.strError, "statement 2 failed: new row for relation \"items\" violates check constraint "
                            "\"items_qty_check\"; the transaction was rolled back");
    for (CClient* pClient : {m_pClientA.get(), m_pClientB.get()})
        EXPECT_EQ(Rows(*pClient, "SELECT name, qty FROM items ORDER BY name"), R"([["ink",3],["pen",10]])");
    // A plain batch keeps what ran before the failing statement.
    const stOutcome batch = m_pClientB->Do(m_strToken, 6, R"js({"statements":[
        {"sql":"INSERT INTO items (name, qty) VALUES ($1, 1)","params":["kept"]},
        {"sql":"INSERT INTO items (name, qty) VALUES ($1, -1)","params":["refused"]}]})js");
    EXPECT_EQ(batch.nResult, 1008);
    EXPECT_EQ(Rows(*m_pClientA, "SELECT name FROM items ORDER BY name"), R"([["ink"],["kept"],["pen"]])");
}

// Procedures are the configuration's statements; on PostgreSQL they call the
// database's functions and stored procedures.
TEST_F(Cluster, ProceduresCallTheDatabasesFunctionsAndProcedures)
{
    EXPECT_EQ(m_pClientA->Do(m_strToken, 5, R"({"name":"stock","params":{"name":"pen","n":21}})").strReply,
              R"({"code":0,"message":"","results":[{"columns":["qty","note","twice"],"rows":[[10,":name is text",42]]}]})");
    EXPECT_EQ(m_pClientB->Do(m_strToken, 5, R"({"name":"add","params":{"name":"cap","qty":4}})").strReply,
              R"({"code":0,"message":"","results":[{},{"columns":["count"],"rows":[[3]]}]})");
    // A failing call rolls the whole procedure back, with the database's reason.
    const stOutcome failed = m_pClientB->Do(m_strToken, 5, R"({"name":"add","params":{"name":"cap","qty":1}})");
    EXPECT_EQ(failed.nResult, 1008);
    EXPECT_EQ(failed.strError, "statement 1 failed: duplicate key value violates unique constraint \"items_name_key\";"
                               " the transaction was rolled back");
    const stOutcome missing = m_pClientA->Do(m_strToken, 5, R"({"name":"stock","params":{"name":"pen"}})");
    EXPECT_EQ(missing.nResult, 1008);
    EXPECT_EQ(missing.strError, "statement 1: missing parameter \"n\"");
    // Only the parser says which ":name" is a parameter: not those in strings or comments.
    EXPECT_EQ(m_pClientA->Do(m_strToken, 5, R"({"name":"echo","params":{"name":"墨","n":2}})").strReply,
              R"({"code":0,"message":"","results":[{"columns":["item","name","text","again"],"rows":[["笔","墨",":no","墨2"]]}]})");
    // CALL is the operator's: a client's own statements cannot use it.
    EXPECT_EQ(m_pClientA->Do(m_strToken, 6, R"js({"statements":[{"sql":"CALL add_item('x', 1)"}]})js").nResult, 1011);
}

// Writers on both nodes at once: every row arrives exactly once.
TEST_F(Cluster, ConcurrentWritersOnBothNodesLoseAndDuplicateNothing)
{
    const int nWriters = 8;
    const int nRows = 25;
    std::vector<std::unique_ptr<CClient>> clients;
    for (int w = 0; w < nWriters; ++w) {
        clients.emplace_back(new CClient(w % 2 ? m_b.BaseUrl() : m_a.BaseUrl()));
        ASSERT_TRUE(clients.back()->Ok());
    }
    std::vector<std::string> failures(nWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < nWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < nRows && failures[w].empty(); ++i) {
                const stOutcome out = clients[w]->Do(
                    m_strToken, 4, Statement("INSERT INTO events (writer, seq) VALUES ($1, $2)", {w, i}));
                if (out.nResult != 0)
                    failures[w] = std::to_string(i) + ": " + out.strError;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int w = 0; w < nWriters; ++w)
        EXPECT_EQ(failures[w], "") << "writer " << w;
    std::string strExpected;
    for (int w = 0; w < nWriters; ++w)
        strExpected += (w ? "\n" : "") + std::to_string(w) + "|" + std::to_string(nRows) + "|" + std::to_string(nRows);
    EXPECT_EQ(m_pg.Query("shop", "SELECT writer, count(*), count(DISTINCT seq) FROM events GROUP BY writer ORDER BY writer"),
              strExpected);
    // Each node holds at most its pool of connections for the clients
    // ("poolSize": 4) and the small one for the tokens (2), kept for reuse.
    const std::string strConnections =
        m_pg.Query("shop", "SELECT count(*) FILTER (WHERE usename = 'vesk'), count(*) FILTER (WHERE usename = 'vesk_service')"
                           " FROM pg_stat_activity WHERE application_name = 'vesksqld'");
    const size_t nBar = strConnections.find('|');
    ASSERT_NE(nBar, std::string::npos) << strConnections;
    EXPECT_GE(std::stoi(strConnections.substr(0, nBar)), 2) << strConnections;
    EXPECT_LE(std::stoi(strConnections.substr(0, nBar)), 8) << strConnections;
    EXPECT_LE(std::stoi(strConnections.substr(nBar + 1)), 4) << strConnections;
}

// One node dies in the middle of the load; its clients go on through the
// other with the same token. A retried insert that had committed after all
// is refused by the unique name, so every row is there exactly once.
TEST_F(Cluster, ClientsRetryOnTheOtherNodeWhenOneStops)
{
    const int nWriters = 8;
    const int nRows = 30;
    std::vector<std::unique_ptr<CClient>> onA;
    std::vector<std::unique_ptr<CClient>> onB;
    for (int w = 0; w < nWriters; ++w) {
        onA.emplace_back(new CClient(m_a.BaseUrl()));
        onB.emplace_back(new CClient(m_b.BaseUrl()));
        ASSERT_TRUE(onA.back()->Ok() && onB.back()->Ok());
    }
    std::atomic<int> nCommitted(0);
    std::atomic<int> nMovedOver(0);
    std::vector<std::string> failures(nWriters);
    std::vector<std::thread> threads;
    for (int w = 0; w < nWriters; ++w) {
        threads.emplace_back([&, w] {
            CClient* pClient = w % 2 ? onB[w].get() : onA[w].get();
            for (int i = 0; i < nRows && failures[w].empty(); ++i) {
                const std::string strData = Statement("INSERT INTO items (name, qty) VALUES ($1, $2)",
                                                      {QStringLiteral("w%1-%2").arg(w).arg(i), i});
                for (int nTry = 0;; ++nTry) {
                    const stOutcome out = pClient->Do(m_strToken, 4, strData);
                    if (out.nResult == 0
                        || (nTry > 0 && out.strError.find("duplicate key") != std::string::npos)) {
                        ++nCommitted;
                        break;
                    }
                    if (nTry >= 3) {
                        failures[w] = std::to_string(i) + ": " + out.strError;
                        break;
                    }
                    // Anything else than a database's answer: the node is gone.
                    if (pClient == onA[w].get()) {
                        pClient = onB[w].get();
                        ++nMovedOver;
                    }
                }
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (nCommitted < nWriters * nRows / 3 && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(5);
    EXPECT_EQ(m_a.Stop(SIGKILL), -1);
    for (std::thread& thread : threads)
        thread.join();
    for (int w = 0; w < nWriters; ++w)
        EXPECT_EQ(failures[w], "") << "writer " << w;
    EXPECT_GT(nMovedOver.load(), 0) << "node A was stopped after the load had ended";
    EXPECT_EQ(m_pg.Query("shop", "SELECT count(*), count(DISTINCT name) FROM items WHERE name LIKE 'w%'"),
              std::to_string(nWriters * nRows) + "|" + std::to_string(nWriters * nRows));
}

// The server goes away and comes back: requests meanwhile are answered at
// once with "database cannot be opened", and both nodes serve again after,
// with the tokens issued before.
TEST_F(Cluster, NodesRecoverWhenTheDatabaseRestarts)
{
    EXPECT_EQ(Rows(*m_pClientA, "SELECT count(*) FROM items"), "[[2]]");
    EXPECT_EQ(Rows(*m_pClientB, "SELECT count(*) FROM items"), "[[2]]");
    ASSERT_TRUE(m_pg.Stop());
    for (CClient* pClient : {m_pClientA.get(), m_pClientB.get()}) {
        const stOutcome down = pClient->Do(m_strToken, 1, Statement("SELECT count(*) FROM items"));
        EXPECT_EQ(down.nResult, 1005) << down.strError;
        EXPECT_EQ(down.strError, "数据库不存在");
    }
    EXPECT_NE(m_a.LogText().find("service shop: its database cannot be opened: "), std::string::npos) << m_a.LogText();
    // Over plain HTTP a database that is down is a passing 503, an unknown service stays 404.
    struct stRow
    {
        const char* szPath;
        int nStatus;
    };
    for (const stRow& row : {stRow{"/shop/web/Select", 503}, stRow{"/shop/web/login", 503}, stRow{"/noshop/web/Select", 404}}) {
        httplib::Client http("127.0.0.1", m_a.Port());
        const auto res = http.Post(row.szPath, {{"Token", m_strToken}}, R"({"clientIp":"127.0.0.1","sql":"SELECT 1"})",
                                   "application/json");
        ASSERT_TRUE(res) << row.szPath;
        EXPECT_EQ(res->status, row.nStatus) << row.szPath << ": " << res->body;
        EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(res->body)).object().value(QStringLiteral("code")).toInt(),
                  1005)
            << row.szPath << ": " << res->body;
    }
    std::string strError;
    ASSERT_TRUE(m_pg.Launch(strError)) << strError;
    for (CClient* pClient : {m_pClientA.get(), m_pClientB.get()})
        EXPECT_EQ(Rows(*pClient, "SELECT count(*) FROM items"), "[[2]]");
    // A restart with idle connections in the pools: the first request already works.
    ASSERT_TRUE(m_pg.Restart(strError)) << strError;
    for (CClient* pClient : {m_pClientA.get(), m_pClientB.get(), m_pClientA.get()})
        EXPECT_EQ(Rows(*pClient, "SELECT count(*) FROM items"), "[[2]]");
    const stOutcome login = m_pClientB->Login("desktop");
    EXPECT_EQ(login.nResult, 0) << login.strError;
}

// A stop waits for running statements only as long as its grace period;
// then the database cancels them, long before their own time limit.
TEST_F(Cluster, AStopCancelsStatementsAfterItsGracePeriod)
{
    CVesksqld node;
    ASSERT_TRUE(StartNode(node, "A", R"("statementTimeoutMs": 600000, "stopGraceMs": 300)")) << node.LogText();
    CClient client(node.BaseUrl());
    ASSERT_TRUE(client.Ok());
    stOutcome sleeper;
    std::thread thread([&] { sleeper = client.Do(m_strToken, 1, Statement("SELECT pg_sleep(600)")); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_pg.Query("shop", "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'") != "1"
           && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(50);
    // The sleeper holds one connection of the clients' pool; the token's went back.
    httplib::Client http("127.0.0.1", node.Port());
    const auto metrics = http.Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("\nvesksqld_db_connections_in_use{service=\"shop\"} 1\n"), std::string::npos) << metrics->body;
    EXPECT_NE(metrics->body.find("\nvesksqld_db_connections_waiting{service=\"shop\"} 0\n"), std::string::npos) << metrics->body;
    EXPECT_EQ(node.Stop(), 0) << "still waiting for the statement:\n" << node.LogText();
    thread.join();
    EXPECT_NE(sleeper.nResult, 0);
    EXPECT_EQ(m_pg.Query("shop", "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'"), "0");
    EXPECT_NE(node.LogText().find("code 1008: interrupted: the service is stopping\n"), std::string::npos) << node.LogText();
}

// The client hears PostgreSQL's whole reason; the log keeps its SQLSTATE and
// the reason without what it quotes, which can be a bound value.
TEST_F(Cluster, NoParameterValueReachesTheLog)
{
    const stOutcome out = m_pClientA->Do(m_strToken, 1, Statement("SELECT $1::int", {QStringLiteral("card-4111111111111111")}));
    EXPECT_EQ(out.nResult, 1008);
    EXPECT_EQ(out.strError, "invalid input syntax for type integer: \"card-4111111111111111\"");
    const stOutcome batch = m_pClientA->Do(m_strToken, 7, R"js({"statements":[
        {"sql":"INSERT INTO items (name, qty) VALUES ($1, 1)","params":["pen"]}]})js");
    EXPECT_EQ(batch.nResult, 1008);
    EXPECT_NE(batch.strError.find("duplicate key value violates unique constraint"), std::string::npos) << batch.strError;
    const std::string strLog = m_a.LogText();
    EXPECT_EQ(strLog.find("4111111111111111"), std::string::npos) << strLog;
    EXPECT_NE(strLog.find(" code 1008: SQLSTATE 22P02: invalid input syntax for type integer: \"…\"\n"), std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("POST /shop/web/Select -> 409 ("), std::string::npos)
        << strLog;
    EXPECT_NE(strLog.find("code 1008: SQLSTATE 23505: "), std::string::npos) << strLog;
}

// One time limit for the whole request: a batch of statements that are each
// well within it is cut once their sum is not.
TEST_F(Cluster, ABatchHasOneTimeLimitForAllItsStatements)
{
    for (int nType : {6, 7}) {
        const stOutcome out = m_pClientA->Do(m_strToken, nType, R"js({"statements":[
            {"sql":"SELECT pg_sleep(0.9)"},{"sql":"SELECT pg_sleep(0.9)"},{"sql":"SELECT pg_sleep(0.9)"},
            {"sql":"SELECT pg_sleep(0.9)"}]})js");
        EXPECT_EQ(out.nResult, 1008) << out.strReply;
        EXPECT_NE(out.strError.find("interrupted: the run time limit of 2000 ms was exceeded"), std::string::npos)
            << out.strError;
    }
}

// A client that hangs up has its statement cancelled, long before the time
// limit (ten minutes here). Waits up to 10 s for the server to show it.
TEST_F(Cluster, AClientThatHangsUpHasItsStatementCancelled)
{
    CVesksqld node;
    ASSERT_TRUE(StartNode(node, "A", R"("statementTimeoutMs": 600000)")) << node.LogText();
    const int nSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(nSocket, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(node.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string strBody = Statement("SELECT pg_sleep(600)");
    const std::string strRequest = "POST /shop/web/Select HTTP/1.1\r\nHost: 127.0.0.1\r\nToken: " + m_strToken
        + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" + strBody;
    ASSERT_EQ(SendPeer(nSocket, strRequest.data(), strRequest.size()), static_cast<ssize_t>(strRequest.size()));
    const std::string strSleeping = "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep%'";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_pg.Query("shop", strSleeping) != "1" && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(50);
    ASSERT_EQ(m_pg.Query("shop", strSleeping), "1");
    ::close(nSocket);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_pg.Query("shop", strSleeping) != "0" && std::chrono::steady_clock::now() < deadline)
        QThread::msleep(50);
    EXPECT_EQ(m_pg.Query("shop", strSleeping), "0") << "the statement still runs";
    EXPECT_EQ(node.Stop(), 0) << node.LogText();
}

// Round robin through haproxy: a login answered by one node, then work that
// both nodes answer.
TEST_F(Cluster, ABalancerSpreadsOneSessionOverBothNodes)
{
    if (!CBalancer::Available())
        GTEST_SKIP() << "haproxy not found";
    CBalancer balancer;
    std::string strError;
    ASSERT_TRUE(balancer.Start({m_a.Port(), m_b.Port()}, strError)) << strError;
    CClient client(balancer.BaseUrl());
    ASSERT_TRUE(client.Ok());
    const stOutcome login = client.Login();
    ASSERT_EQ(login.nResult, 0) << login.strError;
    for (int i = 0; i < 6; ++i) {
        const stOutcome out = client.Do(login.strReply, 4, Statement("INSERT INTO items (name, qty) VALUES ($1, $2)",
                                                                     {QStringLiteral("lb%1").arg(i), i}));
        EXPECT_EQ(out.nResult, 0) << out.strError;
    }
    EXPECT_EQ(Rows(*m_pClientA, "SELECT count(*) FROM items WHERE name LIKE 'lb%'"), "[[6]]");
    for (CVesksqld* pNode : {&m_a, &m_b})
        EXPECT_NE(pNode->LogText().find("POST /shop/web/Insert -> 200"), std::string::npos) << pNode->LogText();
}

// The node whose database goes away leaves the rotation by its readiness
// check and comes back with it; the other node serves all the while. Waits
// up to 30 s for haproxy at each turn (checks every 300 ms).
TEST_F(Cluster, ABalancerTakesOutTheNodeWhoseDatabaseIsGone)
{
    if (!CBalancer::Available())
        GTEST_SKIP() << "haproxy not found";
    std::string strError;
    ASSERT_TRUE(m_pg.CreateDatabase("other", strError)) << strError;
    CVesksqld other;
    ASSERT_TRUE(StartNode(other, "A", R"("statementTimeoutMs": 2000)", "other")) << other.LogText();
    CBalancer balancer;
    ASSERT_TRUE(balancer.Start({m_a.Port(), other.Port()}, strError, "/readyz")) << strError;
    const auto status = [](int nPort, const char* szPath) {
        httplib::Client http("127.0.0.1", nPort);
        const auto res = http.Get(szPath);
        return res ? res->status : -1;
    };
    // The readiness answer may be up to a second old.
    const auto settles = [&status](int nPort, int nExpected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (status(nPort, "/readyz") != nExpected && std::chrono::steady_clock::now() < deadline)
            QThread::msleep(100);
        return status(nPort, "/readyz");
    };
    // Which nodes answer through the balancer, until the set is as expected.
    const auto waitForNodes = [&balancer](const std::set<std::string>& expected) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::set<std::string> seen;
        while (std::chrono::steady_clock::now() < deadline) {
            seen.clear();
            for (int i = 0; i < 8; ++i) {
                httplib::Client http("127.0.0.1", balancer.Port());
                const auto res = http.Get("/getserverlist");
                if (res && res->status == 200)
                    seen.insert(res->get_header_value("X-Node"));
            }
            if (seen == expected)
                return true;
            QThread::msleep(100);
        }
        return false;
    };
    EXPECT_TRUE(waitForNodes({"n0", "n1"}));
    EXPECT_EQ(status(other.Port(), "/readyz"), 200);

    ASSERT_EQ(m_pg.Query("shop", "ALTER DATABASE other WITH ALLOW_CONNECTIONS false"), "");
    m_pg.Query("shop", "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = 'other'");
    EXPECT_EQ(settles(other.Port(), 503), 503) << other.LogText();
    EXPECT_EQ(status(other.Port(), "/livez"), 200);
    EXPECT_EQ(status(m_a.Port(), "/readyz"), 200);
    EXPECT_TRUE(waitForNodes({"n0"})) << "the node without its database stays in the rotation";
    EXPECT_NE(other.LogText().find("GET /readyz -> 503"), std::string::npos) << other.LogText();

    ASSERT_EQ(m_pg.Query("shop", "ALTER DATABASE other WITH ALLOW_CONNECTIONS true"), "");
    EXPECT_TRUE(waitForNodes({"n0", "n1"})) << "the node whose database came back stays out";
    EXPECT_EQ(settles(other.Port(), 200), 200);
}

// Start-time checks of a PostgreSQL service; no server is needed for them.
TEST(ClusterStart, ANodeThatCannotUseItsDatabaseDoesNotStart)
{
    const std::string strClosed = "host=127.0.0.1 port=" + std::to_string(ClosedPort()) + " dbname=shop user=vesk";
    struct stRow
    {
        std::string strConnection;
        std::string strPasswordKey;
        const char* szMessage;
    };
    const stRow rows[] = {
        {strClosed, "\"poolSize\": 1", "service \"shop\": cannot connect to PostgreSQL: "},
        {"host=127.0.0.1 password=secret dbname=shop", "\"poolSize\": 1",
         "service \"shop\": the PostgreSQL connection string holds a password"},
        {"host=127.0.0.1 nosuchkey=1", "\"poolSize\": 1", "service \"shop\": invalid PostgreSQL connection string: "},
        {strClosed, "\"passwordEnv\": \"VESK_TEST_UNSET_PASSWORD\"",
         "the environment variable VESK_TEST_UNSET_PASSWORD (\"passwordEnv\") is not set"},
        {strClosed, "\"passwordFile\": \"no-such-file\"", "cannot read the password file "},
    };
    for (const stRow& row : rows) {
        CVesksqld node;
        EXPECT_FALSE(node.Start(QByteArray::fromStdString(NodeConfig(row.strConnection, row.strPasswordKey))))
            << row.strConnection;
        EXPECT_EQ(node.Stop(), 1) << row.strConnection;
        EXPECT_NE(node.LogText().find(row.szMessage), std::string::npos) << node.LogText();
        EXPECT_EQ(node.LogText().find("secret"), std::string::npos) << "no password in the log";
    }
}

} // namespace
