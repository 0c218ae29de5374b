#ifndef VESKSQLD_PGDB_H
#define VESKSQLD_PGDB_H

// The PostgreSQL backend: a bounded pool of libpq connections per node
// (pgpool.h), one lent to each request as a session (pgsession.h) and given
// back clean. Client statements go through
// PostgreSQL's own parser (pgstatement.h), then the extended protocol
// (PQprepare), which admits one statement and binds every parameter ($1, $2,
// ...). Tokens live in a table of the service's database, so every node sees
// every login, under a role of their own that the clients' role cannot reach.

#include "dbbackend.h"
#include "pgpool.h"
#include "serviceconfig.h"
#include "tokenkeeper.h"

#include <atomic>
#include <functional>
#include <memory>

class CPgSession;

class CPgBackend : public CDbBackend, public CTokenKeeper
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

    CTokenKeeper* TokenKeeper() override { return this; }
    bool Issue(const QString& strServiceId, const QString& strClientType, QString& strToken,
               QString& strWhy) override;
    CTokenKeeper::Check Find(const QString& strToken, stTokenInfo& info, QString& strWhy) override;

private:
    // Reads the connection string's database and the password into the pool.
    static bool Configure(const stPgConnection& pg, CPgPool& pool, QString& strDbName, QString& strError);
    // A session for the checks at start, or "cannot connect to PostgreSQL: …".
    bool LeaseAtStart(CPgPool& pool, std::unique_ptr<CPgSession>& session, QString& strError);
    // Statements of a preparation, run inside its transaction; a DB_ code.
    using PrepareSteps = std::function<int(CPgSession& session, QString& strWhy)>;
    // Runs fnSteps in a write transaction behind the service's lock; on a
    // failure strError is strFailure with the database name and the reason.
    bool PrepareInTurn(CPgPool& pool, const PrepareSteps& fnSteps, const QString& strFailure, QString& strError);
    bool PrepareTokens(QString& strError);
    // The clients' role may not reach the tokens, unless the operator allows it.
    bool CheckClientRole(QString& strError);
    bool PrepareSchema(QString& strError);

    QString m_strServiceId;
    QString m_strInit;
    bool m_bCreate;
    int m_nStatementTimeoutMs;
    int m_nMaxTokens;
    double m_dTokenSeconds;
    stPgConnection m_clients;
    stPgConnection m_tokens;
    bool m_bAllowSuperuser;
    QString m_strDbName;
    CPgPool m_pool;       // client statements
    CPgPool m_tokenPool;  // the service's own statements on its tokens
};

#endif
