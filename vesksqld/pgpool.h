#ifndef VESKSQLD_PGPOOL_H
#define VESKSQLD_PGPOOL_H

// libpq connections of one PostgreSQL node, lent one per request.

#include "serviceconfig.h"

#include <libpq-fe.h>

#include <QByteArray>
#include <QString>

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

#endif
