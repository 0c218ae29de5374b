#include "pgdb.h"

#include "pgstatement.h"
#include "serviceconfig.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Types whose text form becomes a JSON number or boolean; everything else
// stays text. (OIDs from the server's catalog, fixed since long ago.)
enum : Oid { OID_BOOL = 16, OID_BYTEA = 17, OID_INT8 = 20, OID_INT2 = 21, OID_INT4 = 23, OID_OID = 26,
             OID_FLOAT4 = 700, OID_FLOAT8 = 701, OID_NUMERIC = 1700 };

struct PgResultFree
{
    void operator()(PGresult* pRes) const { PQclear(pRes); }
};
using PgResult = std::unique_ptr<PGresult, PgResultFree>;

QString FromUtf8(const char* sz)
{
    return QString::fromUtf8(sz ? sz : "").trimmed();
}

// The server's reason for a failed result, or libpq's for a lost connection.
QString ResultText(const PGresult* pRes, PGconn* pConn)
{
    const char* szPrimary = pRes ? PQresultErrorField(pRes, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (szPrimary)
        return FromUtf8(szPrimary);
    return FromUtf8(PQerrorMessage(pConn));
}

QString SqlState(const PGresult* pRes)
{
    const char* sz = pRes ? PQresultErrorField(pRes, PG_DIAG_SQLSTATE) : nullptr;
    return QString::fromLatin1(sz ? sz : "");
}

// The server's reasons quote names and values alike ("invalid input syntax
// for type integer: \"...\""): the log keeps neither.
QString WithoutQuoted(const QString& strReason)
{
    static const QRegularExpression s_quoted(QStringLiteral("\"[^\"]*(\"|$)"));
    QString strOut = strReason;
    return strOut.replace(s_quoted, QStringLiteral("\"…\""));
}

bool Succeeded(const PGresult* pRes)
{
    const ExecStatusType status = pRes ? PQresultStatus(pRes) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
}

QJsonValue CellValue(const PGresult* pRes, int nRow, int nColumn)
{
    if (PQgetisnull(pRes, nRow, nColumn))
        return QJsonValue(QJsonValue::Null);
    const char* sz = PQgetvalue(pRes, nRow, nColumn);
    const int nBytes = PQgetlength(pRes, nRow, nColumn);
    switch (PQftype(pRes, nColumn)) {
    case OID_BOOL:
        return QJsonValue(sz[0] == 't');
    case OID_INT2:
    case OID_INT4:
    case OID_INT8:
    case OID_OID:
        return QJsonValue(static_cast<qint64>(std::strtoll(sz, nullptr, 10)));
    case OID_FLOAT4:
    case OID_FLOAT8:
    case OID_NUMERIC: {
        bool bOk = false;
        const double d = QByteArray(sz, nBytes).toDouble(&bOk);
        // NaN and infinities have no JSON number; they stay text.
        return bOk && std::isfinite(d) ? QJsonValue(d) : QJsonValue(QString::fromLatin1(sz, nBytes));
    }
    case OID_BYTEA: {
        // Text form "\x0a1b...": the same base64 a SQLite blob gives.
        const QByteArray baHex = nBytes >= 2 ? QByteArray(sz + 2, nBytes - 2) : QByteArray();
        return QJsonValue(QString::fromLatin1(QByteArray::fromHex(baHex).toBase64()));
    }
    default:
        return QJsonValue(QString::fromUtf8(sz, nBytes));
    }
}

QByteArray TokenHash(const QString& strToken)
{
    return QCryptographicHash::hash(strToken.toUtf8(), QCryptographicHash::Sha256).toHex();
}

// ---- A session: one pooled connection for one request -------------------------------

class CPgStatement : public CDbStatement
{
public:
    QByteArray baName;
    int nParams = 0;
    QStringList names;
    std::vector<QByteArray> values;
    std::vector<bool> nulls;
    bool bWrites = false; // INSERT, UPDATE or DELETE: "changes" is reported
};

class CPgSession : public CDbSession
{
public:
    CPgSession(CPgPool& pool, PGconn* pConn, bool bReused, int nStatementTimeoutMs, const std::atomic<bool>* pStop)
        : m_pool(pool), m_pConn(pConn), m_bReused(bReused), m_nStatementTimeoutMs(nStatementTimeoutMs),
          m_pStop(pStop)
    {
    }

    ~CPgSession() override
    {
        Rollback();
        m_pool.Release(m_pConn);
    }

    int Prepare(const QString& strSql, StatementKind kind, DbStatement& prepared, QString& strMessage) override
    {
        stPgChecked checked;
        const int nCheck = CheckPgStatement(strSql, kind, checked, strMessage);
        if (nCheck != DB_OK)
            return nCheck;
        std::unique_ptr<CPgStatement> stmt(new CPgStatement);
        stmt->baName = "s" + QByteArray::number(++m_nPrepared);
        stmt->names = checked.names;
        stmt->bWrites = checked.bWrites;
        const QByteArray& baSql = checked.baSql;
        PgResult res(Call([&] { return PQprepare(m_pConn, stmt->baName.constData(), baSql.constData(), 0, nullptr); }));
        if (!Succeeded(res.get()))
            return Failure(res.get(), strMessage);
        PgResult desc(PQdescribePrepared(m_pConn, stmt->baName.constData()));
        if (!Succeeded(desc.get()))
            return Failure(desc.get(), strMessage);
        stmt->nParams = PQnparams(desc.get());
        prepared = std::move(stmt);
        return DB_OK;
    }

    int BindPositional(CDbStatement& prepared, const QJsonValue& params, QString& strMessage) override
    {
        CPgStatement& stmt = static_cast<CPgStatement&>(prepared);
        if (!params.isUndefined() && !params.isNull() && !params.isArray()) {
            strMessage = QStringLiteral("\"params\" must be an array");
            return DB_INVALID;
        }
        const QJsonArray values = params.toArray();
        if (values.size() != stmt.nParams) {
            strMessage = QStringLiteral("the statement takes %1 parameter(s), the request gives %2")
                             .arg(stmt.nParams)
                             .arg(values.size());
            return DB_FAILED;
        }
        for (int i = 0; i < values.size(); ++i) {
            const int nCode = BindValue(stmt, values.at(i), QString::number(i + 1), strMessage);
            if (nCode != DB_OK)
                return nCode;
        }
        return DB_OK;
    }

    int BindNamed(CDbStatement& prepared, const QJsonObject& params, QString& strMessage) override
    {
        CPgStatement& stmt = static_cast<CPgStatement&>(prepared);
        if (stmt.nParams != stmt.names.size()) {
            strMessage = QStringLiteral("procedure statements take named parameters only");
            return DB_INVALID;
        }
        for (const QString& strName : stmt.names) {
            if (!params.contains(strName)) {
                strMessage = QStringLiteral("missing parameter \"%1\"").arg(strName);
                return DB_FAILED;
            }
            const int nCode = BindValue(stmt, params.value(strName), strName, strMessage);
            if (nCode != DB_OK)
                return nCode;
        }
        return DB_OK;
    }

    int Run(CDbStatement& prepared, int nMaxRows, CReplyBudget& budget, QJsonObject& result,
            QString& strMessage) override
    {
        CPgStatement& stmt = static_cast<CPgStatement&>(prepared);
        // One time limit for the whole request: a batch's later statements get what is left of it.
        if (budget.Expired() || budget.ClientGone()) {
            strMessage = budget.OverTimeText();
            return DB_FAILED;
        }
        m_bCancelled = false;
        std::vector<const char*> values(stmt.values.size());
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = stmt.nulls[i] ? nullptr : stmt.values[i].constData();
        const int nSent = Call([&] {
            return PQsendQueryPrepared(m_pConn, stmt.baName.constData(), static_cast<int>(values.size()),
                                       values.data(), nullptr, nullptr, 0);
        });
        if (!nSent) {
            strMessage = FromUtf8(PQerrorMessage(m_pConn));
            return DB_UNAVAILABLE;
        }
        // Row by row, so that a huge result is never held whole; rows past the
        // bound are read and dropped.
        PQsetSingleRowMode(m_pConn);
        QJsonArray rows;
        QJsonArray columns;
        bool bTruncated = false;
        bool bHasColumns = false;
        QString strCommand;
        QString strChanges;
        QString strOver; // the reply's budget ran out; the rest is read and dropped
        PgResult failed;
        WaitForResult(budget);
        while (PGresult* pRaw = PQgetResult(m_pConn)) {
            PgResult res(pRaw);
            const ExecStatusType status = PQresultStatus(pRaw);
            if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
                if (!bHasColumns && PQnfields(pRaw) > 0) {
                    bHasColumns = true;
                    for (int c = 0; c < PQnfields(pRaw); ++c)
                        columns.append(QString::fromUtf8(PQfname(pRaw, c)));
                }
                for (int r = 0; r < PQntuples(pRaw) && strOver.isEmpty(); ++r) {
                    if (rows.size() >= nMaxRows) {
                        bTruncated = true;
                        continue;
                    }
                    if (budget.Expired()) {
                        strOver = budget.OverTimeText();
                        break;
                    }
                    QJsonArray row;
                    for (int c = 0; c < PQnfields(pRaw); ++c) {
                        // Bytes at least in the JSON reply, counted before the value is built.
                        if (!budget.Take(PQgetlength(pRaw, r, c) + 3)) {
                            strOver = budget.OverBytesText();
                            break;
                        }
                        row.append(CellValue(pRaw, r, c));
                    }
                    rows.append(row);
                }
            }
            if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                strCommand = QString::fromLatin1(PQcmdStatus(pRaw)).section(QLatin1Char(' '), 0, 0);
                strChanges = QString::fromLatin1(PQcmdTuples(pRaw));
            } else if (status != PGRES_SINGLE_TUPLE && !failed) {
                failed = std::move(res);
            }
            WaitForResult(budget);
        }
        if (failed || PQstatus(m_pConn) != CONNECTION_OK)
            return Failure(failed.get(), strMessage);
        if (!strOver.isEmpty()) {
            strMessage = strOver;
            return DB_FAILED;
        }
        if (bHasColumns) {
            result.insert(QStringLiteral("columns"), columns);
            result.insert(QStringLiteral("rows"), rows);
            if (bTruncated)
                result.insert(QStringLiteral("truncated"), true);
        }
        static const QStringList s_writes = {QStringLiteral("INSERT"), QStringLiteral("UPDATE"),
                                             QStringLiteral("DELETE"), QStringLiteral("MERGE")};
        if (stmt.bWrites || s_writes.contains(strCommand))
            result.insert(QStringLiteral("changes"), strChanges.toInt());
        return DB_OK;
    }

    int Begin(Tx tx, QString& strMessage) override
    {
        const int nCode = Exec(tx == Tx::ReadOnly ? "BEGIN READ ONLY" : "BEGIN", strMessage);
        if (nCode == DB_OK)
            m_tx = tx;
        m_bInTx = nCode == DB_OK;
        return nCode;
    }

    int Commit(QString& strMessage) override
    {
        if (!m_bInTx)
            return DB_OK;
        PgResult res(PQexec(m_pConn, "COMMIT"));
        m_bInTx = false;
        if (!Succeeded(res.get()))
            return Failure(res.get(), strMessage);
        // A transaction that failed inside ends in a rollback, not a commit.
        if (std::strcmp(PQcmdStatus(res.get()), "COMMIT") != 0) {
            strMessage = QStringLiteral("the transaction was rolled back");
            return DB_FAILED;
        }
        return DB_OK;
    }

    void Rollback() override
    {
        if (m_bInTx && PQstatus(m_pConn) == CONNECTION_OK)
            PgResult(PQexec(m_pConn, "ROLLBACK"));
        m_bInTx = false;
    }

    QString LogReason() const override { return m_strLogReason; }

    int Tables(QJsonArray& tables, QString& strMessage) override
    {
        // Tables and views of the schema the statements see first, less the service's own.
        static const char s_szQuery[] =
            "SELECT c.relname, CASE WHEN c.relkind = 'v' THEN 'view' ELSE 'table' END,"
            "  a.attname, format_type(a.atttypid, a.atttypmod), a.attnotnull,"
            "  COALESCE(a.attnum = ANY (i.indkey), false)"
            " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
            " JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped"
            " LEFT JOIN pg_index i ON i.indrelid = c.oid AND i.indisprimary"
            " WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'v', 'p', 'm')"
            "  AND c.relname <> 'vesksqld_tokens'"
            " ORDER BY c.relname, a.attnum";
        PgResult res(Call([&] { return PQexec(m_pConn, s_szQuery); }));
        if (!Succeeded(res.get()))
            return Failure(res.get(), strMessage);
        QJsonObject table;
        QJsonArray columns;
        auto flush = [&] {
            if (!table.isEmpty()) {
                table.insert(QStringLiteral("columns"), columns);
                tables.append(table);
            }
            table = QJsonObject();
            columns = QJsonArray();
        };
        for (int r = 0; r < PQntuples(res.get()); ++r) {
            const QString strName = QString::fromUtf8(PQgetvalue(res.get(), r, 0));
            if (table.value(QLatin1String("name")).toString() != strName) {
                flush();
                table.insert(QStringLiteral("name"), strName);
                table.insert(QStringLiteral("type"), QString::fromLatin1(PQgetvalue(res.get(), r, 1)));
            }
            QJsonObject column;
            column.insert(QStringLiteral("name"), QString::fromUtf8(PQgetvalue(res.get(), r, 2)));
            column.insert(QStringLiteral("type"), QString::fromUtf8(PQgetvalue(res.get(), r, 3)));
            column.insert(QStringLiteral("notNull"), PQgetvalue(res.get(), r, 4)[0] == 't');
            column.insert(QStringLiteral("primaryKey"), PQgetvalue(res.get(), r, 5)[0] == 't');
            columns.append(column);
        }
        flush();
        return DB_OK;
    }

    // A statement of the service's own (transactions, its token table).
    int Exec(const char* szSql, QString& strMessage)
    {
        PgResult res(Call([&] { return PQexec(m_pConn, szSql); }));
        return Succeeded(res.get()) ? DB_OK : Failure(res.get(), strMessage);
    }

    int ExecParams(const char* szSql, const std::vector<QByteArray>& params, PgResult& res, QString& strMessage)
    {
        std::vector<const char*> values;
        for (const QByteArray& ba : params)
            values.push_back(ba.constData());
        res.reset(Call([&] {
            return PQexecParams(m_pConn, szSql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                nullptr, 0);
        }));
        return Succeeded(res.get()) ? DB_OK : Failure(res.get(), strMessage);
    }

private:
    // The first command of a request may find a connection that the server
    // closed while it was idle (a restart); nothing has run yet, so it goes
    // again once on a new connection.
    template <typename F>
    auto Call(F fnCommand) -> decltype(fnCommand())
    {
        auto result = fnCommand();
        const bool bFirst = m_bFirst;
        m_bFirst = false;
        if (bFirst && m_bReused && PQstatus(m_pConn) != CONNECTION_OK) {
            Reset(result);
            QString strWhy;
            PGconn* pNew = m_pool.Replace(m_pConn, strWhy);
            m_pConn = pNew;
            if (!m_pConn)
                return decltype(fnCommand())();
            result = fnCommand();
        }
        return result;
    }
    // Waits for the server's next result without blocking in libpq, so that
    // the statement is cancelled when the request's time is up, its client
    // hangs up, or a stop of the service has run out of grace.
    void WaitForResult(CReplyBudget& budget)
    {
        const int nLookMs = 100;
        while (m_pConn && PQisBusy(m_pConn)) {
            const auto now = std::chrono::steady_clock::now();
            const auto untilDeadline =
                std::chrono::duration_cast<std::chrono::milliseconds>(budget.Deadline() - now).count() + 1;
            pollfd fd{PQsocket(m_pConn), POLLIN, 0};
            const int n = ::poll(&fd, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(nLookMs, untilDeadline))));
            if ((n < 0 && errno != EINTR) || (n > 0 && !PQconsumeInput(m_pConn)))
                return; // PQgetResult reports the broken connection
            if (!m_bCancelled && ((m_pStop && *m_pStop) || budget.Expired() || budget.ClientGone())) {
                m_bCancelled = true;
                if (PGcancel* pCancel = PQgetCancel(m_pConn)) {
                    char szError[256];
                    PQcancel(pCancel, szError, sizeof szError);
                    PQfreeCancel(pCancel);
                }
            }
        }
    }

    static void Reset(PGresult*& pRes) { PQclear(pRes); pRes = nullptr; }
    static void Reset(int&) {}

    int Failure(const PGresult* pRes, QString& strMessage)
    {
        if (!m_pConn || PQstatus(m_pConn) != CONNECTION_OK) {
            strMessage = m_pConn ? FromUtf8(PQerrorMessage(m_pConn)) : QStringLiteral("no connection to the server");
            return DB_UNAVAILABLE;
        }
        const QString strState = SqlState(pRes);
        m_strLogReason = QStringLiteral("SQLSTATE %1: %2").arg(strState, WithoutQuoted(ResultText(pRes, m_pConn)));
        if (strState == QLatin1String("57014") && m_pStop && *m_pStop) {
            strMessage = StoppingText();
            m_strLogReason = strMessage;
            return DB_FAILED;
        }
        if (strState == QLatin1String("57014")) {
            strMessage = QStringLiteral("interrupted: the run time limit of %1 ms was exceeded").arg(m_nStatementTimeoutMs);
            return DB_FAILED;
        }
        // A write inside Select's read-only transaction: the wrong kind of statement.
        if (strState == QLatin1String("25006") && m_bInTx && m_tx == Tx::ReadOnly) {
            strMessage = KindText(StatementKind::Read);
            return DB_INVALID;
        }
        strMessage = ResultText(pRes, m_pConn);
        return DB_FAILED;
    }

    static int BindValue(CPgStatement& stmt, const QJsonValue& value, const QString& strName, QString& strMessage)
    {
        QByteArray baText;
        switch (value.type()) {
        case QJsonValue::Null:
            break;
        case QJsonValue::Bool:
            baText = value.toBool() ? "true" : "false";
            break;
        case QJsonValue::Double: {
            const double d = value.toDouble();
            if (d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0)
                baText = QByteArray::number(static_cast<qint64>(d));
            else
                baText = QByteArray::number(d, 'g', 17);
            break;
        }
        case QJsonValue::String:
            baText = value.toString().toUtf8();
            break;
        default:
            strMessage = QStringLiteral("parameter %1 must be a string, a number, a boolean or null").arg(strName);
            return DB_INVALID;
        }
        stmt.values.push_back(baText);
        stmt.nulls.push_back(value.isNull());
        return DB_OK;
    }

    CPgPool& m_pool;
    PGconn* m_pConn;
    bool m_bReused;
    bool m_bFirst = true;
    bool m_bInTx = false;
    Tx m_tx = Tx::Write;
    int m_nStatementTimeoutMs;
    const std::atomic<bool>* m_pStop;
    bool m_bCancelled = false;
    QString m_strLogReason;
    int m_nPrepared = 0;
};

// Lends a session for one statement of the service's own.
int Lease(CPgPool& pool, int nStatementTimeoutMs, std::unique_ptr<CPgSession>& session, QString& strWhy,
          const std::atomic<bool>* pStop = nullptr)
{
    bool bReused = false;
    PGconn* pConn = pool.Acquire(strWhy, bReused);
    if (!pConn)
        return DB_UNAVAILABLE;
    session.reset(new CPgSession(pool, pConn, bReused, nStatementTimeoutMs, pStop));
    return DB_OK;
}

} // namespace

// ---- The pool ---------------------------------------------------------------------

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
    PGconn* pConn = PQconnectdbParams(szKeys, szValues, 1);
    if (PQstatus(pConn) != CONNECTION_OK) {
        strWhy = FromUtf8(PQerrorMessage(pConn));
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
    PgResult res(PQexec(pConn, m_baSettings.constData()));
    if (Succeeded(res.get()))
        return true;
    strWhy = ResultText(res.get(), pConn);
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
        PgResult res(PQexec(pConn, "DISCARD ALL"));
        QString strWhy;
        bHealthy = Succeeded(res.get()) && Settle(pConn, strWhy);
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

// ---- The backend ------------------------------------------------------------------

namespace {

// The token table, named as the service's own statements name it.
const char g_szTokens[] = "vesksqld.vesksqld_tokens";

// The tokens' connection, or the clients' own when none is configured.
const stPgConnection& TokenConnection(const stPgService& pg)
{
    return pg.tokens.strConnection.isEmpty() ? static_cast<const stPgConnection&>(pg) : pg.tokens;
}

int PoolSize(const stPgConnection& pg, int nDefault)
{
    return pg.nPoolSize > 0 ? pg.nPoolSize : nDefault;
}

QByteArray Sql(const char* szFormat)
{
    return QByteArray(szFormat).replace("%T", g_szTokens);
}

} // namespace

CPgBackend::CPgBackend(const stService& svc, const stServerConfig& cfg)
    : m_strServiceId(svc.strId), m_strInit(svc.strInit), m_bCreate(svc.bCreate),
      m_nStatementTimeoutMs(cfg.nStatementTimeoutMs), m_nMaxTokens(cfg.nMaxTokens), m_clients(svc.pg),
      m_tokens(TokenConnection(svc.pg)), m_bAllowSuperuser(svc.pg.bAllowSuperuser),
      m_pool(svc.pg, PoolSize(svc.pg, cfg.nThreads), cfg.nStatementTimeoutMs, CPgPool::Use::Clients),
      m_tokenPool(m_tokens, PoolSize(m_tokens, 2), cfg.nStatementTimeoutMs, CPgPool::Use::Service)
{
}

bool CPgBackend::Configure(const stPgConnection& pg, CPgPool& pool, QString& strDbName, QString& strError)
{
    char* szParseError = nullptr;
    const QByteArray baConnection = pg.strConnection.toUtf8();
    PQconninfoOption* pOptions = PQconninfoParse(baConnection.constData(), &szParseError);
    if (!pOptions) {
        strError = QStringLiteral("invalid PostgreSQL connection string: %1").arg(FromUtf8(szParseError));
        PQfreemem(szParseError);
        return false;
    }
    bool bHasPassword = false;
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
        while (baPassword.endsWith('\n') || baPassword.endsWith('\r'))
            baPassword.chop(1);
        pool.SetPassword(baPassword);
    }
    return true;
}

bool CPgBackend::Check(QString& strError)
{
    QString strTokenDb;
    return Configure(m_clients, m_pool, m_strDbName, strError) && Configure(m_tokens, m_tokenPool, strTokenDb, strError)
        && PrepareTokens(strError) && CheckClientRole(strError) && PrepareSchema(strError);
}

// Nodes starting together take turns (a lock of the transaction): the token
// table and the first filling of an empty schema happen once.
bool CPgBackend::PrepareTokens(QString& strError)
{
    std::unique_ptr<CPgSession> session;
    QString strWhy;
    if (Lease(m_tokenPool, m_nStatementTimeoutMs, session, strWhy) != DB_OK) {
        strError = QStringLiteral("cannot connect to PostgreSQL: %1").arg(strWhy);
        return false;
    }
    const QByteArray baLockName = "vesksqld:" + m_strServiceId.toUtf8();
    PgResult res;
    int nCode = session->Begin(CDbSession::Tx::Write, strWhy);
    if (nCode == DB_OK)
        nCode = session->ExecParams("SELECT pg_advisory_xact_lock(hashtext($1))", {baLockName}, res, strWhy);
    // Made only when missing: a role that may not create schemas can still use one made for it.
    if (nCode == DB_OK)
        nCode = session->ExecParams("SELECT count(*) FROM pg_namespace WHERE nspname = $1", {g_szPgServiceSchema}, res,
                                    strWhy);
    if (nCode == DB_OK && PQgetvalue(res.get(), 0, 0)[0] == '0')
        nCode = session->Exec("CREATE SCHEMA vesksqld", strWhy);
    if (nCode == DB_OK)
        nCode = session->ExecParams(Sql("SELECT to_regclass('%T') IS NULL").constData(), {}, res, strWhy);
    if (nCode == DB_OK && PQgetvalue(res.get(), 0, 0)[0] == 't') {
        nCode = session->Exec(Sql("CREATE TABLE %T (hash text PRIMARY KEY, service text NOT NULL,"
                                  " client_type text NOT NULL, expires timestamptz NOT NULL)").constData(),
                              strWhy);
        if (nCode == DB_OK)
            nCode = session->Exec(Sql("CREATE INDEX vesksqld_tokens_age ON %T (service, expires)").constData(), strWhy);
    }
    if (nCode == DB_OK)
        nCode = session->Commit(strWhy);
    if (nCode != DB_OK) {
        strError = QStringLiteral("the token table of PostgreSQL database %1 cannot be prepared: %2")
                       .arg(m_strDbName, strWhy);
        return false;
    }
    return true;
}

// Rights are the boundary: a client statement that got past the checks by
// mistake must still find the tokens out of its reach.
bool CPgBackend::CheckClientRole(QString& strError)
{
    std::unique_ptr<CPgSession> session;
    QString strWhy;
    if (Lease(m_pool, m_nStatementTimeoutMs, session, strWhy) != DB_OK) {
        strError = QStringLiteral("cannot connect to PostgreSQL: %1").arg(strWhy);
        return false;
    }
    PgResult res;
    const int nCode = session->ExecParams(
        "SELECT current_user, r.rolsuper, r.rolcreaterole, pg_has_role(current_user, c.relowner, 'MEMBER'),"
        "  has_table_privilege(current_user, c.oid, 'SELECT, INSERT, UPDATE, DELETE, TRUNCATE, REFERENCES, TRIGGER')"
        " FROM pg_roles r, pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
        " WHERE r.rolname = current_user AND n.nspname = $1 AND c.relname = $2",
        {g_szPgServiceSchema, g_szPgTokenTable}, res, strWhy);
    if (nCode != DB_OK || PQntuples(res.get()) != 1) {
        strError = QStringLiteral("the rights of the clients' PostgreSQL role cannot be read: %1")
                       .arg(nCode == DB_OK ? QStringLiteral("the token table is not visible") : strWhy);
        return false;
    }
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
    if (reasons.isEmpty() || m_bAllowSuperuser)
        return true;
    strError = QStringLiteral("the PostgreSQL role %1 that runs the clients' statements %2; give the tokens a role"
                              " of their own (\"tokens\", see docs/operations.md) or set \"allowSuperuser\": true")
                   .arg(FromUtf8(PQgetvalue(res.get(), 0, 0)), reasons.join(QStringLiteral(", ")));
    return false;
}

bool CPgBackend::PrepareSchema(QString& strError)
{
    std::unique_ptr<CPgSession> session;
    QString strWhy;
    if (Lease(m_pool, m_nStatementTimeoutMs, session, strWhy) != DB_OK) {
        strError = QStringLiteral("cannot connect to PostgreSQL: %1").arg(strWhy);
        return false;
    }
    const QByteArray baLockName = "vesksqld:" + m_strServiceId.toUtf8();
    PgResult res;
    int nCode = session->Begin(CDbSession::Tx::Write, strWhy);
    if (nCode == DB_OK)
        nCode = session->ExecParams("SELECT pg_advisory_xact_lock(hashtext($1))", {baLockName}, res, strWhy);
    QJsonArray tables;
    if (nCode == DB_OK)
        nCode = session->Tables(tables, strWhy);
    if (nCode == DB_OK && tables.isEmpty() && m_bCreate && !m_strInit.isEmpty()) {
        // The operator's script, any SQL: the simple protocol runs all of it.
        const QByteArray baInit = m_strInit.toUtf8();
        nCode = session->Exec(baInit.constData(), strWhy);
        if (nCode != DB_OK)
            strWhy = QStringLiteral("the init script failed: ") + strWhy;
    }
    if (nCode == DB_OK)
        nCode = session->Commit(strWhy);
    if (nCode != DB_OK) {
        strError = QStringLiteral("PostgreSQL database %1 cannot be prepared: %2").arg(m_strDbName, strWhy);
        return false;
    }
    return true;
}

int CPgBackend::Open(DbSession& session, const std::atomic<bool>* pStop, QString& strWhy)
{
    std::unique_ptr<CPgSession> pg;
    const int nCode = Lease(m_pool, m_nStatementTimeoutMs, pg, strWhy, pStop);
    session = std::move(pg);
    return nCode;
}

QString CPgBackend::DisplayName() const
{
    return m_strDbName;
}

int CPgBackend::IssueToken(const QString& strToken, const QString& strClientType, double dSeconds, QString& strWhy)
{
    std::unique_ptr<CPgSession> session;
    int nCode = Lease(m_tokenPool, m_nStatementTimeoutMs, session, strWhy);
    const QByteArray baSeconds = QByteArray::number(dSeconds, 'g', 17);
    const QByteArray baService = m_strServiceId.toUtf8();
    PgResult res;
    // Expired tokens stay one more lifetime, so that a client hears "expired".
    if (nCode == DB_OK)
        nCode = session->ExecParams(Sql("DELETE FROM %T WHERE expires < now() - $1 * interval '1 second'").constData(),
                                    {baSeconds}, res, strWhy);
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
    return nCode == DB_OK ? DB_OK : DB_UNAVAILABLE;
}

int CPgBackend::FindToken(const QString& strToken, stTokenRecord& record, QString& strWhy)
{
    std::unique_ptr<CPgSession> session;
    PgResult res;
    int nCode = Lease(m_tokenPool, m_nStatementTimeoutMs, session, strWhy);
    if (nCode == DB_OK)
        nCode = session->ExecParams(Sql("SELECT client_type, expires <= now() FROM %T WHERE hash = $1 AND service = $2")
                                        .constData(),
                                    {TokenHash(strToken), m_strServiceId.toUtf8()}, res, strWhy);
    if (nCode != DB_OK)
        return DB_UNAVAILABLE;
    if (PQntuples(res.get()) == 0)
        return DB_INVALID;
    record.strClientType = QString::fromUtf8(PQgetvalue(res.get(), 0, 0));
    record.bExpired = PQgetvalue(res.get(), 0, 1)[0] == 't';
    return DB_OK;
}

// Both pools: a node whose tokens cannot be read serves nobody.
int CPgBackend::Ping(QString& strWhy)
{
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
    QString strTokenDb;
    return Configure(m_clients, m_pool, m_strDbName, strError) && Configure(m_tokens, m_tokenPool, strTokenDb, strError);
}
