// The request text check of vesksqld: arbitrary SQL for each operation kind
// goes through the service's Prepare (the leading keyword, the statement, the
// "nothing follows" rule, the authorizer). Whatever it admits is prepared
// again on a second connection of the same schema whose authorizer only
// records, and every recorded action must lie within the operation's kind;
// whatever follows the admitted statement must hold no statement and no zero
// byte. A hang (the old zero-byte loop) shows as a libFuzzer time-out.
#include "sqlitedb.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char g_szSchema[] =
    "CREATE TABLE t (a INTEGER PRIMARY KEY AUTOINCREMENT, b TEXT UNIQUE);"
    "CREATE TABLE u (x INTEGER REFERENCES t(a) ON DELETE CASCADE ON UPDATE SET NULL, y BLOB);"
    "CREATE TABLE logt (m TEXT);"
    "CREATE VIEW v AS SELECT a, b FROM t;"
    "CREATE TRIGGER tr AFTER INSERT ON t BEGIN INSERT INTO logt VALUES (new.b); END;"
    "INSERT INTO t (b) VALUES ('x'), ('y');";

struct stAction
{
    int nAction;
    std::string strArg1, strArg2;
    bool bInTrigger;
};

int Record(void* pActions, int nAction, const char* szArg1, const char* szArg2, const char*, const char* szTrigger)
{
    static_cast<std::vector<stAction>*>(pActions)->push_back(
        {nAction, szArg1 ? szArg1 : "", szArg2 ? szArg2 : "", szTrigger != nullptr});
    return SQLITE_OK;
}

void Fail(const char* szWhy, const std::string& strSql, int nKind)
{
    std::fprintf(stderr, "request text check: %s (kind %d): %s\n", szWhy, nKind, strSql.c_str());
    std::abort();
}

bool Named(const std::string& str, const char* const* pNames, size_t nCount)
{
    for (size_t i = 0; i < nCount; ++i) {
        if (sqlite3_stricmp(str.c_str(), pNames[i]) == 0)
            return true;
    }
    return false;
}

struct stFixture
{
    CSqliteDb db;
    sqlite3* pOracle = nullptr;
    std::vector<stAction> actions;

    stFixture()
    {
        QString strError;
        if (!db.Open(QStringLiteral(":memory:"), 0, strError) || db.Exec(g_szSchema, strError) != DB_OK
            || sqlite3_open(":memory:", &pOracle) != SQLITE_OK
            || sqlite3_exec(pOracle, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK
            || sqlite3_exec(pOracle, g_szSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "fixture: %s\n", strError.toUtf8().constData());
            std::abort();
        }
        sqlite3_set_authorizer(pOracle, &Record, &actions);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    static stFixture s_fixture;
    if (nSize < 1)
        return 0;
    static const StatementKind s_kinds[] = {StatementKind::Read, StatementKind::Insert, StatementKind::Update,
                                            StatementKind::Delete, StatementKind::Any, StatementKind::Procedure};
    const int nKind = pData[0] % 6;
    const StatementKind kind = s_kinds[nKind];
    const QString strSql = QString::fromUtf8(reinterpret_cast<const char*>(pData + 1), static_cast<int>(nSize - 1));
    const QByteArray baSql = strSql.toUtf8(); // the bytes Prepare hands to SQLite

    DbStatement prepared;
    QString strMessage;
    if (s_fixture.db.Prepare(strSql, kind, prepared, strMessage) != DB_OK)
        return 0;
    const CSqliteStatement* pStmt = dynamic_cast<const CSqliteStatement*>(prepared.get());
    if (!pStmt || !pStmt->stmt)
        Fail("admitted without a statement", baSql.toStdString(), nKind);
    const SqliteStmt& stmt = pStmt->stmt;

    // Whatever follows the admitted statement holds nothing SQLite would run.
    const std::string strFirst = sqlite3_sql(stmt.get());
    if (baSql.size() < static_cast<int>(strFirst.size())
        || std::memcmp(baSql.constData(), strFirst.data(), strFirst.size()) != 0)
        Fail("the statement is not the start of the request text", baSql.toStdString(), nKind);
    const std::string strRest(baSql.constData() + strFirst.size(), baSql.size() - strFirst.size());
    if (strRest.find('\0') != std::string::npos)
        Fail("a zero byte follows the statement", baSql.toStdString(), nKind);
    const char* p = strRest.c_str();
    const char* pEnd = p + strRest.size();
    while (p < pEnd) {
        sqlite3_stmt* pNext = nullptr;
        const char* pTail = nullptr;
        const int rc = sqlite3_prepare_v2(s_fixture.pOracle, p, static_cast<int>(pEnd - p), &pNext, &pTail);
        sqlite3_finalize(pNext);
        if (rc != SQLITE_OK || pNext)
            Fail("a second statement follows", baSql.toStdString(), nKind);
        if (!pTail || pTail <= p)
            break;
        p = pTail;
    }

    // The admitted statement does only what its kind allows.
    s_fixture.actions.clear();
    sqlite3_stmt* pAgain = nullptr;
    const int rc = sqlite3_prepare_v2(s_fixture.pOracle, strFirst.c_str(), static_cast<int>(strFirst.size()), &pAgain,
                                      nullptr);
    const bool bReadOnly = pAgain && sqlite3_stmt_readonly(pAgain);
    sqlite3_finalize(pAgain);
    if (rc != SQLITE_OK)
        return 0; // the two connections' schemas part only where a statement fails anyway
    static const char* const s_deniedFunctions[] = {"fts3_tokenizer", "fts5", "load_extension", "sqlite_offset"};
    static const char* const s_deniedTables[] = {"dbstat", "sqlite_dbpage", "sqlite_dbdata", "sqlite_dbptr",
                                                 "sqlite_stmt"};
    static const int s_own[] = {0, SQLITE_INSERT, SQLITE_UPDATE, SQLITE_DELETE, 0, 0};
    bool bOwnWrite = false;
    for (const stAction& action : s_fixture.actions) {
        switch (action.nAction) {
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
            break;
        case SQLITE_READ:
            if (Named(action.strArg1, s_deniedTables, 5) || sqlite3_strnicmp(action.strArg1.c_str(), "pragma_", 7) == 0)
                Fail("an internal table was admitted", strFirst, nKind);
            break;
        case SQLITE_FUNCTION:
            if (Named(action.strArg2, s_deniedFunctions, 4))
                Fail("a function that exposes internals was admitted", strFirst, nKind);
            break;
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE: {
            // SQLite asks for this while it sets up a virtual table.
            if (action.nAction == SQLITE_UPDATE && !action.bInTrigger
                && sqlite3_stricmp(action.strArg1.c_str(), "sqlite_master") == 0)
                break;
            if (kind == StatementKind::Read)
                Fail("a write was admitted for Select", strFirst, nKind);
            bOwnWrite = bOwnWrite || (!action.bInTrigger && action.nAction == s_own[nKind]);
            break;
        }
        default:
            Fail("an action outside every operation was admitted", strFirst, nKind);
        }
    }
    if (kind == StatementKind::Read && !bReadOnly)
        Fail("a statement that writes was admitted for Select", strFirst, nKind);
    if (s_own[nKind] != 0 && !bOwnWrite)
        Fail("the statement does not do what its operation is for", strFirst, nKind);
    return 0;
}
