#ifndef VESKSQLD_PGSESSION_H
#define VESKSQLD_PGSESSION_H

// One pooled PostgreSQL connection held for one request: the client's
// statements through the extended protocol, and the service's own statements
// (transactions, its token table). Given back to its pool when destroyed.

#include "dbbackend.h"

#include <libpq-fe.h>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

class CPgPool;

struct PgResultFree
{
    void operator()(PGresult* pRes) const { PQclear(pRes); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

// libpq's text (possibly null) as a trimmed string.
QString PgText(const char* sz);
// The server's reason for a failed result, or libpq's for a lost connection.
QString PgResultText(const PGresult* pRes, PGconn* pConn);
bool PgSucceeded(const PGresult* pRes);

class CPgSession : public CDbSession
{
public:
    // A statement of the service's own, never a client's.
    virtual int Exec(const char* szSql, QString& strMessage) = 0;
    virtual int ExecParams(const char* szSql, const std::vector<QByteArray>& params, PgResult& res,
                           QString& strMessage) = 0;
};

// A session on a connection of the pool; DB_UNAVAILABLE and the reason when
// none can be had in time. Its statements stop once *pStop (if given) turns true.
int Lease(CPgPool& pool, int nStatementTimeoutMs, std::unique_ptr<CPgSession>& session, QString& strWhy,
          const std::atomic<bool>* pStop = nullptr);

#endif
