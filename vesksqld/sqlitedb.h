#ifndef VESKSQLD_SQLITEDB_H
#define VESKSQLD_SQLITEDB_H

// One connection to a service's SQLite database, opened for one request.
// Every statement that comes from a client goes through Prepare, which admits
// exactly one statement of the kind the operation allows.

#include "replybudget.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>

enum class StatementKind { Read, Insert, Update, Delete, Any };

struct StmtFinalizer
{
    void operator()(sqlite3_stmt* pStmt) const { sqlite3_finalize(pStmt); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Codes the database layer hands back; they are the service's reply codes.
enum : int {
    DB_OK = 0,
    DB_UNAVAILABLE = 1005,  // the database file cannot be opened
    DB_FAILED = 1008,       // the statement ran and failed; the message says why
    DB_INVALID = 1011,      // the request text is not valid for the operation
};

class CSqliteDb
{
public:
    CSqliteDb() = default;
    ~CSqliteDb();
    CSqliteDb(const CSqliteDb&) = delete;
    CSqliteDb& operator=(const CSqliteDb&) = delete;

    bool Open(const QString& strPath, int nBusyTimeoutMs, QString& strError);
    // Creates the file in WAL mode and runs the trusted init script once.
    static bool Create(const QString& strPath, const QString& strInit, QString& strError);

    // Every statement of this connection is interrupted once the limit is
    // over, or once *pStop (if given) turns true.
    void LimitRunTime(int nMilliseconds, const std::atomic<bool>* pStop = nullptr);

    int Prepare(const QString& strSql, StatementKind kind, SqliteStmt& stmt, QString& strMessage);
    int BindPositional(sqlite3_stmt* pStmt, const QJsonValue& params, QString& strMessage);
    int BindNamed(sqlite3_stmt* pStmt, const QJsonObject& params, QString& strMessage);
    // No single value may grow beyond nBytes, inside SQLite either.
    void LimitValueBytes(int nBytes);

    // Runs a prepared statement to its end; rows beyond nMaxRows are left out.
    // The rows count against the reply's budget of bytes and time.
    int Run(sqlite3_stmt* pStmt, int nMaxRows, CReplyBudget& budget, QJsonObject& result, QString& strMessage);
    // Transaction control from the service itself, never from a client.
    int Exec(const char* szSql, QString& strMessage);

    QJsonArray Tables(QString& strMessage);

private:
    // The service's own statements pass the authorizer while one of these lives.
    class CServiceWork
    {
    public:
        explicit CServiceWork(CSqliteDb& db) : m_db(db) { ++m_db.m_nServiceWork; }
        ~CServiceWork() { --m_db.m_nServiceWork; }
        CServiceWork(const CServiceWork&) = delete;
        CServiceWork& operator=(const CServiceWork&) = delete;

    private:
        CSqliteDb& m_db;
    };

    static int OnProgress(void* pSelf);
    // Admits in a client statement only what its operation needs.
    static int OnAuthorize(void* pSelf, int nAction, const char* szArg1, const char* szArg2, const char* szDb,
                           const char* szTrigger);
    QString FailureText() const;

    sqlite3* m_pDb = nullptr;
    int m_nLimitMs = 0;
    int m_nServiceWork = 0;
    StatementKind m_clientKind = StatementKind::Any;
    QString m_strRefused;    // what the authorizer refused first in the last Prepare
    std::chrono::steady_clock::time_point m_deadline;
    const std::atomic<bool>* m_pStop = nullptr;
};

#endif
