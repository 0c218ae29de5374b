/*
 * Lends out a bounded number of libpq connections and takes them back. m_nOpen counts slots, lent
 * or idle, and a slot is taken before its connection is made, so the slow connect runs outside the
 * mutex without breaking the bound. Acquire prefers an idle connection and otherwise opens one;
 * Release either shelves the connection or closes it and frees the slot, then wakes one waiter.
 * Borrowers must give their connections back before the pool is destroyed, since the destructor
 * closes the idle ones alone.
 */
#include "pgpool.h"

#include "pgsession.h"

CPgPool::CPgPool(const stPgConnection& pg, int nPoolSize, int nStatementTimeoutMs, Use use)
    : m_use(use),
      m_baSettings("SET statement_timeout = " + QByteArray::number(nStatementTimeoutMs)
                   + "; SET client_encoding = 'UTF8'"
                   // Nothing a client made in a schema of its own can stand in for a built-in.
                   + (use == Use::Service ? "; SET search_path = pg_catalog, pg_temp" : "")),
      m_baConnection(pg.strConnection.toUtf8()),
      m_baConnectTimeout(QByteArray::number(pg.nConnectTimeoutSeconds)),
      m_nMax(nPoolSize), m_wait(pg.nConnectTimeoutSeconds)
{
}

CPgPool::~CPgPool()
{
    for (PGconn* pConn : m_idle)
        PQfinish(pConn);
}

// Notices ("already exists, skipping") are the server talking to itself.
static void DropNotice(void*, const char*)
{
}

PGconn* CPgPool::Connect(QString& strWhy)
{
    // The connection string's own keywords win over these defaults, except the password.
    const char* const szKeys[] = {"connect_timeout", "application_name", "client_encoding", "dbname",
                                  m_baPassword.isNull() ? nullptr : "password", nullptr};
    const char* const szValues[] = {m_baConnectTimeout.constData(), "vesksqld", "UTF8", m_baConnection.constData(),
                                    m_baPassword.constData(), nullptr};
    // The 1 lets libpq expand dbname as a whole connection string. Later entries win, so the
    // password stands after it; a null password ends the key list there.
    PGconn* pConn = PQconnectdbParams(szKeys, szValues, 1);
    if (PQstatus(pConn) != CONNECTION_OK) {
        strWhy = PgText(PQerrorMessage(pConn));
        PQfinish(pConn);
        return nullptr;
    }
    PQsetNoticeProcessor(pConn, &DropNotice, nullptr);
    if (!Settle(pConn, strWhy)) {
        PQfinish(pConn);
        return nullptr;
    }
    return pConn;
}

bool CPgPool::Settle(PGconn* pConn, QString& strWhy) const
{
    // All the SETs travel in one string and the server stops at the first error, so the single
    // result answers for them all.
    PgResult res(PQexec(pConn, m_baSettings.constData()));
    if (PgSucceeded(res.get()))
        return true;
    strWhy = PgResultText(res.get(), pConn);
    return false;
}

PGconn* CPgPool::Acquire(QString& strWhy, bool& bReused)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + m_wait;
    while (m_idle.empty() && m_nOpen >= m_nMax) {
        ++m_nWaiting;
        const bool bTimedOut = m_freed.wait_until(lock, deadline) == std::cv_status::timeout;
        --m_nWaiting;
        // A timeout can coincide with a release, so the state is checked again before giving up.
        if (bTimedOut && m_idle.empty() && m_nOpen >= m_nMax) {
            strWhy = QStringLiteral("all %1 connections stayed busy").arg(m_nMax);
            return nullptr;
        }
    }
    if (!m_idle.empty()) {
        PGconn* pConn = m_idle.back();
        m_idle.pop_back();
        lock.unlock();
        // Reads what the server sent while the connection was idle: a closed
        // connection (server restart) shows up here without a round trip.
        if (PQconsumeInput(pConn) && PQstatus(pConn) == CONNECTION_OK && !PQisBusy(pConn)) {
            bReused = true;
            return pConn;
        }
        // The dead connection's slot stays counted and passes to the one made below.
        PQfinish(pConn);
    } else {
        ++m_nOpen;
        lock.unlock();
    }
    bReused = false;
    PGconn* pConn = Connect(strWhy);
    if (!pConn) {
        lock.lock();
        --m_nOpen;
        m_freed.notify_one();
    }
    return pConn;
}

// The broken connection is closed whatever happens next. On failure its slot is freed here, so the
// caller must not release the old pointer.
PGconn* CPgPool::Replace(PGconn* pBroken, QString& strWhy)
{
    PQfinish(pBroken);
    PGconn* pConn = Connect(strWhy);
    if (!pConn) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_nOpen;
        m_freed.notify_one();
    }
    return pConn;
}

void CPgPool::Release(PGconn* pConn)
{
    if (!pConn)
        return;
    bool bHealthy = PQstatus(pConn) == CONNECTION_OK && PQtransactionStatus(pConn) == PQTRANS_IDLE;
    // Settings, prepared statements, temporary tables, advisory locks, LISTEN: all go.
    if (bHealthy && m_use == Use::Clients) {
        // DISCARD ALL cannot run inside a transaction, hence the idle test above, and it resets
        // the settings, hence Settle after it.
        PgResult res(PQexec(pConn, "DISCARD ALL"));
        QString strWhy;
        bHealthy = PgSucceeded(res.get()) && Settle(pConn, strWhy);
    }
    if (!bHealthy)
        PQfinish(pConn);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (bHealthy)
        m_idle.push_back(pConn);
    else
        --m_nOpen;
    m_freed.notify_one();
}
