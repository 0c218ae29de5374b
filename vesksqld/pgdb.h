#ifndef VESKSQLD_PGDB_H
#define VESKSQLD_PGDB_H

// The PostgreSQL backend: a bounded pool of libpq connections per node, one
// lent to each request and given back clean. Client statements go through
// PostgreSQL's own parser (pgstatement.h), then the extended protocol
// (PQprepare), which admits one statement and binds every parameter ($1, $2,
// ...). Tokens live in a table of the service's database, so every node sees
// every login, under a role of their own that the clients' role cannot reach.

#include "dbbackend.h"
#include "serviceconfig.h"

#include <libpq-fe.h>

#include <QByteArray>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// A bounded set of connections; a broken one is dropped and a new one made.
class CPgPool
{
public:
    // Clients: connections for client statements, cleaned after each request.
    // Service: the service's own statements only, which leave nothing behind;
    // they resolve names in pg_catalog alone.
    enum class Use { Clients, Service };

    CPgPool(const stPgConnection& pg, int nPoolSize, int nStatementTimeoutMs, Use use);
    ~CPgPool();
    CPgPool(const CPgPool&) = delete;
    CPgPool& operator=(const CPgPool&) = delete;

    void SetPassword(const QByteArray& baPassword) { m_baPassword = baPassword; }
    // A live connection, or nullptr and the reason when none can be had in time.
    PGconn* Acquire(QString& strWhy, bool& bReused);
    // Takes the connection back, for clients clean (DISCARD ALL, then the
    // pool's settings): nothing a request set or locked outlives it. One that
    // is not idle and healthy, or cannot be cleaned, is closed.
    void Release(PGconn* pConn);
    // A new connection in place of a broken one, within the same slot.
    PGconn* Replace(PGconn* pBroken, QString& strWhy);
    // Requests waiting for a connection now.
    int Waiting() const { return m_nWaiting.load(); }
    int InUse() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nOpen - static_cast<int>(m_idle.size());
    }

private:
    PGconn* Connect(QString& strWhy);
    // The session's settings, on a new connection and after each DISCARD ALL.
    bool Settle(PGconn* pConn, QString& strWhy) const;

    Use m_use;
    QByteArray m_baSettings;
    QByteArray m_baConnection;
    QByteArray m_baPassword;
    QByteArray m_baConnectTimeout;
    int m_nMax;
    std::chrono::seconds m_wait;
    mutable std::mutex m_mutex;
    std::condition_variable m_freed;
    std::vector<PGconn*> m_idle;
    int m_nOpen = 0; // lent and idle
    std::atomic<int> m_nWaiting{0};
};

class CPgBackend : public CDbBackend
{
public:
    CPgBackend(const stService& svc, const stServerConfig& cfg);

    bool Check(QString& strError) override;
    bool Validate(QString& strError) override;
    int Open(DbSession& session, const std::atomic<bool>* pStop, QString& strWhy) override;
    QString DisplayName() const override;
    int Ping(QString& strWhy) override;
    int InUse() const override { return m_pool.InUse() + m_tokenPool.InUse(); }
    int Waiting() const override { return m_pool.Waiting() + m_tokenPool.Waiting(); }

    bool KeepsTokens() const override { return true; }
    int IssueToken(const QString& strToken, const QString& strClientType, double dSeconds,
                   QString& strWhy) override;
    int FindToken(const QString& strToken, stTokenRecord& record, QString& strWhy) override;

private:
    // Reads the connection string's database and the password into the pool.
    static bool Configure(const stPgConnection& pg, CPgPool& pool, QString& strDbName, QString& strError);
    bool PrepareTokens(QString& strError);
    // The clients' role may not reach the tokens, unless the operator allows it.
    bool CheckClientRole(QString& strError);
    bool PrepareSchema(QString& strError);

    QString m_strServiceId;
    QString m_strInit;
    bool m_bCreate;
    int m_nStatementTimeoutMs;
    int m_nMaxTokens;
    stPgConnection m_clients;
    stPgConnection m_tokens;
    bool m_bAllowSuperuser;
    QString m_strDbName;
    CPgPool m_pool;       // client statements
    CPgPool m_tokenPool;  // the service's own statements on its tokens
};

#endif
