#ifndef VESKSQLD_SQLITEDB_H
#define VESKSQLD_SQLITEDB_H

// The SQLite backend: one connection to a service's database file, opened
// for one request. Every statement that comes from a client goes through
// Prepare, which admits exactly one statement of the kind the operation allows.

#include "dbbackend.h"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

struct StmtFinalizer
{
    void operator()(sqlite3_stmt* pStmt) const { sqlite3_finalize(pStmt); }
};
using SqliteStmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class CSqliteStatement : public CDbStatement
{
public:
    SqliteStmt stmt;
};

class CSqliteDb : public CDbSession
{
public:
    CSqliteDb() = default;
    ~CSqliteDb() override;
    CSqliteDb(const CSqliteDb&) = delete;
    CSqliteDb& operator=(const CSqliteDb&) = delete;

    // What SQLite may allocate for this connection, on the thread that opens
    // it, uses and closes it: a row is refused before it is built larger.
    // Called before Open; without it nothing is bounded.
    void LimitMemory(qint64 nBytes);
    bool Open(const QString& strPath, int nBusyTimeoutMs, QString& strError);
    // Counted in nInUse while this session lives.
    void CountIn(std::atomic<int>& nInUse)
    {
        m_pInUse = &nInUse;
        ++nInUse;
    }
    // Creates the file in WAL mode and runs the trusted init script once.
    static bool Create(const QString& strPath, const QString& strInit, QString& strError);

    // Every statement of this connection is interrupted once nMilliseconds
    // from now are over (one limit for the whole request, however many
    // statements it runs), or once *pStop (if given) turns true.
    void LimitRunTime(int nMilliseconds, const std::atomic<bool>* pStop = nullptr);

    int Prepare(const QString& strSql, StatementKind kind, DbStatement& stmt, QString& strMessage) override;
    int BindPositional(CDbStatement& stmt, const QJsonValue& params, QString& strMessage) override;
    int BindNamed(CDbStatement& stmt, const QJsonObject& params, QString& strMessage) override;
    // No single value may grow beyond nBytes, inside SQLite either.
    void LimitValueBytes(int nBytes);

    int Run(CDbStatement& stmt, int nMaxRows, CReplyBudget& budget, QJsonObject& result,
            QString& strMessage) override;
    int Begin(Tx tx, QString& strMessage) override;
    int Commit(QString& strMessage) override;
    void Rollback() override;
    int Tables(QJsonArray& tables, QString& strMessage) override;

    // Statements from the service itself, never from a client.
    int Exec(const char* szSql, QString& strMessage);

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

    // A built-in function whose one call may do work no interrupt cuts
    // (printf(), instr(), like(), ...), registered over SQLite's own: each
    // call is first weighed, and one within its bound runs SQLite's own.
    struct stGuarded
    {
        CSqliteDb* pDb;
        int nFunction; // index in the table of guarded functions
    };
    static void OnGuarded(sqlite3_context* pContext, int nArg, sqlite3_value** apArg);
    sqlite3_stmt* BuiltinStatement(int nFunction, int nArg);
    // Admits in a client statement only what its operation needs.
    static int OnAuthorize(void* pSelf, int nAction, const char* szArg1, const char* szArg2, const char* szDb,
                           const char* szTrigger);
    QString FailureText() const;

    sqlite3* m_pDb = nullptr;
    std::atomic<int>* m_pInUse = nullptr; // the backend's count of open sessions, this one included
    sqlite3* m_pBuiltinDb = nullptr;         // a connection where every function is SQLite's own
    std::map<std::pair<int, int>, SqliteStmt> m_builtins; // "SELECT f(?1, ...)" by function and argument count
    std::vector<stGuarded> m_guarded;        // the user data of the functions registered over SQLite's
    bool m_bMemoryLimited = false;
    qint64 m_nMemoryBytes = 0;
    qint64 m_nOuterMemoryLimit = 0;          // the thread's bound before this connection
    bool m_bRunTimeWatched = false;
    int m_nLimitMs = 0;
    const std::atomic<bool>* m_pStop = nullptr; // turns true when the service stops
    int m_nServiceWork = 0;
    bool m_bInTx = false;
    StatementKind m_clientKind = StatementKind::Any;
    QString m_strRefused;    // what the authorizer refused first in the last Prepare
    std::chrono::steady_clock::time_point m_deadline;
};

class CSqliteBackend : public CDbBackend
{
public:
    CSqliteBackend(const stService& svc, const stServerConfig& cfg);
    ~CSqliteBackend() override;
    CSqliteBackend(const CSqliteBackend&) = delete;
    CSqliteBackend& operator=(const CSqliteBackend&) = delete;

    bool Check(QString& strError) override;
    bool Validate(QString& strError) override;
    int Open(DbSession& session, const std::atomic<bool>* pStop, QString& strWhy) override;
    QString DisplayName() const override;
    int Ping(QString& strWhy) override;
    int InUse() const override { return m_nInUse.load(); }

private:
    std::atomic<int> m_nInUse{0};
    int m_nLockFd = -1;  // "<database>.lock", held while the process serves the file
    QString m_strPath;
    QString m_strInit;
    bool m_bCreate;
    int m_nBusyTimeoutMs;
    int m_nStatementTimeoutMs;
    int m_nMaxValueBytes;
    qint64 m_nMaxMemoryBytes;
};

#endif
