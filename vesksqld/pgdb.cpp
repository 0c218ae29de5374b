/*
 * Runs one service on PostgreSQL, with one connection pool for the clients' statements and another
 * for the service's login tokens. Check has to succeed first: it gives both pools their passwords,
 * makes the token table, tests the rights of the clients' role and fills an empty schema. After
 * that Open leases client sessions, Issue and Find write and read tokens through the token pool,
 * and Ping tries both. Validate does only the part of Check that needs no server. Results travel
 * as DB_ codes with a reason in strWhy, which the start-up steps turn into a message in strError.
 */
#include "pgdb.h"

#include "pgsession.h"
#include "pgstatement.h"
#include "serviceconfig.h"
#include "tokenstore.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstring>

namespace {

// The table holds this hash, 64 hex digits, and not the token itself. Issue and Find must hash in
// the same way: after a change here no token already stored would be found.
QByteArray TokenHash(const QString& strToken)
{
    return QCryptographicHash::hash(strToken.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// The token table, named as the service's own statements name it.
const char g_szTokens[] = "vesksqld.vesksqld_tokens";

// The tokens' connection, or the clients' own when none is configured.
const stPgConnection& TokenConnection(const stPgService& pg)
{
    // The connection string alone decides. When it is empty, the other fields of pg.tokens are
    // ignored too, and the clients' password source and pool size apply to the tokens as well.
    return pg.tokens.strConnection.isEmpty() ? static_cast<const stPgConnection&>(pg) : pg.tokens;
}

int PoolSize(const stPgConnection& pg, int nDefault)
{
    // Zero or less means "not configured". With no size set, the clients' pool gets one connection
    // per thread and the token pool 2; with no token connection and a size of 8, both get 8.
    return pg.nPoolSize > 0 ? pg.nPoolSize : nDefault;
}

QByteArray Sql(const char* szFormat)
{
    // Replaces every "%T" in the text. Only the fixed table name is put in this way; values go
    // through $1, $2 and so on.
    return QByteArray(szFormat).replace("%T", g_szTokens);
}

} // namespace

// Members are initialised in the order of their declaration, so m_tokens must be declared before
// m_tokenPool, which is built from it. The passwords are not in the pools yet; Configure adds
// them.
CPgBackend::CPgBackend(const stService& svc, const stServerConfig& cfg)
    : m_strServiceId(svc.strId), m_strInit(svc.strInit), m_bCreate(svc.bCreate),
      m_nStatementTimeoutMs(cfg.nStatementTimeoutMs), m_nMaxTokens(cfg.nMaxTokens), m_dTokenSeconds(cfg.dTokenLifetimeSeconds), m_clients(svc.pg),
      m_tokens(TokenConnection(svc.pg)), m_bAllowSuperuser(svc.pg.bAllowSuperuser),
      m_pool(svc.pg, PoolSize(svc.pg, cfg.nThreads), cfg.nStatementTimeoutMs, CPgPool::Use::Clients),
      m_tokenPool(m_tokens, PoolSize(m_tokens, 2), cfg.nStatementTimeoutMs, CPgPool::Use::Service)
{
}

// Checks one connection string and gives the pool its password, which must happen before the first
// lease. strDbName is changed only when the string names a database.
bool CPgBackend::Configure(const stPgConnection& pg, CPgPool& pool, QString& strDbName, QString& strError)
{
    char* szParseError = nullptr;
    const QByteArray baConnection = pg.strConnection.toUtf8();
    PQconninfoOption* pOptions = PQconninfoParse(baConnection.constData(), &szParseError);
    if (!pOptions) {
        strError = QStringLiteral("invalid PostgreSQL connection string: %1").arg(PgText(szParseError));
        PQfreemem(szParseError);
        return false;
    }
    bool bHasPassword = false;
    // libpq lists every option it knows, ending with a null keyword; those the string does not set
    // have a null val, hence the tests of p->val.
    for (PQconninfoOption* p = pOptions; p->keyword; ++p) {
        if (std::strcmp(p->keyword, "password") == 0 && p->val)
            bHasPassword = true;
        if (std::strcmp(p->keyword, "dbname") == 0 && p->val)
            strDbName = QString::fromUtf8(p->val);
    }
    PQconninfoFree(pOptions);
    if (bHasPassword) {
        strError = QStringLiteral("the PostgreSQL connection string holds a password; give it in"
                                  " \"passwordEnv\" or \"passwordFile\" instead");
        return false;
    }
    // The environment variable comes before the file. When it is named but not set, this fails and
    // does not fall back to the file; a variable set to an empty text counts as set.
    if (!pg.strPasswordEnv.isEmpty()) {
        const QByteArray baName = pg.strPasswordEnv.toLocal8Bit();
        if (!qEnvironmentVariableIsSet(baName.constData())) {
            strError = QStringLiteral("the environment variable %1 (\"passwordEnv\") is not set").arg(pg.strPasswordEnv);
            return false;
        }
        pool.SetPassword(qgetenv(baName.constData()));
    } else if (!pg.strPasswordFile.isEmpty()) {
        QFile file(pg.strPasswordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            strError = QStringLiteral("cannot read the password file %1: %2").arg(pg.strPasswordFile, file.errorString());
            return false;
        }
        QByteArray baPassword = file.readAll();
        // Editors end a file with a line break that is not part of the password: "abc\r\n" becomes
        // "abc". Spaces are kept.
        while (baPassword.endsWith('\n') || baPassword.endsWith('\r'))
            baPassword.chop(1);
        pool.SetPassword(baPassword);
    }
    return true;
}

// The order matters, and the first failure ends the chain with its own message. The role check
// needs the token table that PrepareTokens makes, and the init script runs only after the clients'
// role has been accepted.
bool CPgBackend::Check(QString& strError)
{
    QString strTokenDb;
    return Configure(m_clients, m_pool, m_strDbName, strError) && Configure(m_tokens, m_tokenPool, strTokenDb, strError)
        && PrepareTokens(strError) && CheckClientRole(strError) && PrepareSchema(strError);
}

// Leases a session for a start-up step and words the failure for the operator.
bool CPgBackend::LeaseAtStart(CPgPool& pool, std::unique_ptr<CPgSession>& session, QString& strError)
{
    QString strWhy;
    if (Lease(pool, m_nStatementTimeoutMs, session, strWhy) != DB_OK) {
        strError = QStringLiteral("cannot connect to PostgreSQL: %1").arg(strWhy);
        return false;
    }
    return true;
}

// Nodes starting together take turns (a lock of the transaction): the token
// table and the first filling of an empty schema happen once.
bool CPgBackend::PrepareInTurn(CPgPool& pool, const PrepareSteps& fnSteps, const QString& strFailure,
                               QString& strError)
{
    std::unique_ptr<CPgSession> session;
    if (!LeaseAtStart(pool, session, strError))
        return false;
    QString strWhy;
    // The service id is part of the lock's name, so nodes of one service wait for each other and
    // different services normally do not.
    const QByteArray baLockName = "vesksqld:" + m_strServiceId.toUtf8();
    PgResult res;
    int nCode = session->Begin(CDbSession::Tx::Write, strWhy);
    // The lock belongs to the transaction and goes with its commit or rollback, so no path has to
    // release it. It is taken before fnSteps looks at anything: a node that had to wait then sees
    // what the first one committed and makes nothing twice.
    if (nCode == DB_OK)
        nCode = session->ExecParams("SELECT pg_advisory_xact_lock(hashtext($1))", {baLockName}, res, strWhy);
    if (nCode == DB_OK)
        nCode = fnSteps(*session, strWhy);
    // Reached only when every step succeeded, so a table without its index, or half an init
    // script, is not committed from here.
    if (nCode == DB_OK)
        nCode = session->Commit(strWhy);
    if (nCode != DB_OK) {
        // Both places are filled in one call, so a "%2" inside the database name is not replaced
        // by the reason.
        strError = strFailure.arg(m_strDbName, strWhy);
        return false;
    }
    return true;
}

bool CPgBackend::PrepareTokens(QString& strError)
{
    return PrepareInTurn(m_tokenPool, [](CPgSession& session, QString& strWhy) {
        PgResult res;
        // Made only when missing: a role that may not create schemas can still use one made for it.
        int nCode = session.ExecParams("SELECT count(*) FROM pg_namespace WHERE nspname = $1", {g_szPgServiceSchema},
                                       res, strWhy);
        // Schema names are unique, so the count is 0 or 1 and its first character is enough.
        if (nCode == DB_OK && PQgetvalue(res.get(), 0, 0)[0] == '0')
            nCode = session.Exec("CREATE SCHEMA vesksqld", strWhy);
        // to_regclass gives null for a missing table. Naming the table directly would raise an
        // error, and that would spoil the whole transaction.
        if (nCode == DB_OK)
            nCode = session.ExecParams(Sql("SELECT to_regclass('%T') IS NULL").constData(), {}, res, strWhy);
        if (nCode == DB_OK && PQgetvalue(res.get(), 0, 0)[0] == 't') {
            nCode = session.Exec(Sql("CREATE TABLE %T (hash text PRIMARY KEY, service text NOT NULL,"
                                     " client_type text NOT NULL, expires timestamptz NOT NULL)").constData(),
                                 strWhy);
            // Serves the statement in Issue that looks for a service's oldest tokens by expiry.
            if (nCode == DB_OK)
                nCode = session.Exec(Sql("CREATE INDEX vesksqld_tokens_age ON %T (service, expires)").constData(),
                                     strWhy);
        }
        return nCode;
    }, QStringLiteral("the token table of PostgreSQL database %1 cannot be prepared: %2"), strError);
}

// Rights are the boundary: a client statement that got past the checks by
// mistake must still find the tokens out of its reach.
bool CPgBackend::CheckClientRole(QString& strError)
{
    std::unique_ptr<CPgSession> session;
    if (!LeaseAtStart(m_pool, session, strError))
        return false;
    QString strWhy;
    PgResult res;
    // The MEMBER test also finds ownership through another role, and has_table_privilege is true
    // when the role holds at least one of the listed rights. Column 0 is used only for the
    // message; the others are the findings.
    const int nCode = session->ExecParams(
        "SELECT current_user, r.rolsuper, r.rolcreaterole, pg_has_role(current_user, c.relowner, 'MEMBER'),"
        "  has_table_privilege(current_user, c.oid, 'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER')"
        " FROM pg_roles r, pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
        " WHERE r.rolname = current_user AND n.nspname = $1 AND c.relname = $2",
        {g_szPgServiceSchema, g_szPgTokenTable}, res, strWhy);
    // No row means the table was not found in the database the clients use. That is refused even
    // with m_bAllowSuperuser, because nothing could be tested.
    if (nCode != DB_OK || PQntuples(res.get()) != 1) {
        strError = QStringLiteral("the rights of the clients' PostgreSQL role cannot be read: %1")
                       .arg(nCode == DB_OK ? QStringLiteral("the token table is not visible") : strWhy);
        return false;
    }
    // nColumn is the position in the SELECT list above, so the two have to change together.
    static const struct { int nColumn; const char* szWhat; } s_reasons[] = {
        {1, "is a superuser"},
        {2, "may create roles"},
        {3, "owns the token table"},
        {4, "has rights on the token table"},
    };
    QStringList reasons;
    for (const auto& row : s_reasons) {
        if (PQgetvalue(res.get(), 0, row.nColumn)[0] == 't')
            reasons << QLatin1String(row.szWhat);
    }
    // The setting waives all four reasons, not only the first. A start with one connection for
    // clients and tokens needs it when that role created the token table, since the creator is the
    // owner.
    if (reasons.isEmpty() || m_bAllowSuperuser)
        return true;
    strError = QStringLiteral("the PostgreSQL role %1 that runs the clients' statements %2; give the tokens a role"
                              " of their own (\"tokens\", see docs/operations.md) or set \"allowSuperuser\": true")
                   .arg(PgText(PQgetvalue(res.get(), 0, 0)), reasons.join(QStringLiteral(", ")));
    return false;
}

// Fills the schema through the clients' pool, so their role owns what the script creates.
bool CPgBackend::PrepareSchema(QString& strError)
{
    return PrepareInTurn(m_pool, [this](CPgSession& session, QString& strWhy) {
        QJsonArray tables;
        int nCode = session.Tables(tables, strWhy);
        // Existing tables mean the script is skipped, so a changed script has no effect on a
        // filled database. A script that creates no tables runs again at each start.
        if (nCode == DB_OK && tables.isEmpty() && m_bCreate && !m_strInit.isEmpty()) {
            // The operator's script, any SQL: the simple protocol runs all of it.
            const QByteArray baInit = m_strInit.toUtf8();
            nCode = session.Exec(baInit.constData(), strWhy);
            if (nCode != DB_OK)
                strWhy = QStringLiteral("the init script failed: ") + strWhy;
        }
        return nCode;
    }, QStringLiteral("PostgreSQL database %1 cannot be prepared: %2"), strError);
}

int CPgBackend::Open(DbSession& session, const std::atomic<bool>* pStop, QString& strWhy)
{
    std::unique_ptr<CPgSession> pg;
    // The clients' sessions are the only ones leased with pStop. The caller has to go by the
    // returned code, as session is overwritten on failure too.
    const int nCode = Lease(m_pool, m_nStatementTimeoutMs, pg, strWhy, pStop);
    session = std::move(pg);
    return nCode;
}

QString CPgBackend::DisplayName() const
{
    return m_strDbName;
}

// The backend keeps only its own service's tokens.
bool CPgBackend::Issue(const QString& /*strServiceId*/, const QString& strClientType, QString& strToken,
                       QString& strWhy)
{
    // Set before anything is stored, so the caller may hand it out only when this returns true.
    strToken = CTokenStore::NewToken();
    std::unique_ptr<CPgSession> session;
    int nCode = Lease(m_tokenPool, m_nStatementTimeoutMs, session, strWhy);
    // 17 digits carry a double over without loss. With a lifetime of 3600 s, a token that expired
    // at 12:00 is deleted by the first login after 13:00.
    const QByteArray baSeconds = QByteArray::number(m_dTokenSeconds, 'g', 17);
    const QByteArray baService = m_strServiceId.toUtf8();
    PgResult res;
    // Expired tokens stay one more lifetime, so that a client hears "expired".
    if (nCode == DB_OK)
        nCode = session->ExecParams(Sql("DELETE FROM %T WHERE expires < now() - $1 * interval '1 second'").constData(),
                                    {baSeconds}, res, strWhy);
    // The database's clock sets the expiry, and Find compares with the same clock, so nodes whose
    // own clocks differ still agree.
    if (nCode == DB_OK)
        nCode = session->ExecParams(
            Sql("INSERT INTO %T (hash, service, client_type, expires)"
                " VALUES ($1, $2, $3, now() + $4 * interval '1 second')").constData(),
            {TokenHash(strToken), baService, strClientType.toUtf8(), baSeconds}, res, strWhy);
    // At most maxTokens per service, as in memory: beyond it the oldest go.
    if (nCode == DB_OK)
        nCode = session->ExecParams(
            Sql("DELETE FROM %T WHERE service = $1 AND expires <= (SELECT expires FROM %T WHERE service = $1"
                " ORDER BY expires DESC OFFSET $2 LIMIT 1)").constData(),
            {baService, QByteArray::number(m_nMaxTokens)}, res, strWhy);
    // With m_nMaxTokens at 3, OFFSET 3 finds the fourth newest expiry, and that token goes
    // together with all older ones. With three or fewer the subquery gives null, the comparison is
    // not true, and nothing is deleted.
    return nCode == DB_OK;
}

CTokenKeeper::Check CPgBackend::Find(const QString& strToken, stTokenInfo& info, QString& strWhy)
{
    std::unique_ptr<CPgSession> session;
    PgResult res;
    int nCode = Lease(m_tokenPool, m_nStatementTimeoutMs, session, strWhy);
    if (nCode == DB_OK)
        nCode = session->ExecParams(Sql("SELECT client_type, expires <= now() FROM %T WHERE hash = $1 AND service = $2")
                                        .constData(),
                                    {TokenHash(strToken), m_strServiceId.toUtf8()}, res, strWhy);
    // Kept apart from Unknown, so that a database failure does not look like a bad token.
    if (nCode != DB_OK)
        return Check::Unavailable;
    // A token issued for another service in the same table ends here too, because the query asks
    // for both hash and service.
    if (PQntuples(res.get()) == 0)
        return Check::Unknown;
    // Filled for an expired token as well, so the caller must go by the result and not by info. A
    // token expiring at this very moment counts as expired.
    info.strServiceId = m_strServiceId;
    info.strClientType = QString::fromUtf8(PQgetvalue(res.get(), 0, 0));
    return PQgetvalue(res.get(), 0, 1)[0] == 't' ? Check::Expired : Check::Valid;
}

// Both pools: a node whose tokens cannot be read serves nobody.
int CPgBackend::Ping(QString& strWhy)
{
    // The session lives inside the loop body, so the first is given up before the second pool is
    // asked. The query makes a round trip, which shows that the connection still works and not
    // just that one could be leased.
    for (CPgPool* pPool : {&m_pool, &m_tokenPool}) {
        std::unique_ptr<CPgSession> session;
        if (Lease(*pPool, m_nStatementTimeoutMs, session, strWhy) != DB_OK || session->Exec("SELECT 1", strWhy) != DB_OK)
            return DB_UNAVAILABLE;
    }
    return DB_OK;
}

// The connection strings and passwords; no connection is made.
bool CPgBackend::Validate(QString& strError)
{
    // The password's environment variable or file is read as well, so a missing one fails here.
    // The tokens' database name is dropped; DisplayName shows the clients' one.
    QString strTokenDb;
    return Configure(m_clients, m_pool, m_strDbName, strError) && Configure(m_tokens, m_tokenPool, strTokenDb, strError);
}
