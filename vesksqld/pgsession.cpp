/*
 * Runs one request's statements on a borrowed PostgreSQL connection and turns the answers into
 * JSON and DB_ codes. Lease takes the connection from the pool; the session holds it until its
 * destructor rolls back and returns it. A client statement is prepared, bound and then run, in
 * that order, optionally between Begin and Commit. Call guards the first command against a
 * connection that died while idle, and WaitForResult cancels a running statement when time, client
 * or service gives out. Failure turns a server error into one text for the client and another for
 * the log.
 */
#include "pgsession.h"

#include "pgpool.h"
#include "pgstatement.h"

#include <QRegularExpression>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

QString PgText(const char* sz)
{
    return QString::fromUtf8(sz ? sz : "").trimmed();
}

// The primary message alone carries no severity prefix, detail or hint. Without a result, or
// without that field, the connection's own last error stands in.
QString PgResultText(const PGresult* pRes, PGconn* pConn)
{
    const char* szPrimary = pRes ? PQresultErrorField(pRes, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    if (szPrimary)
        return PgText(szPrimary);
    return PgText(PQerrorMessage(pConn));
}

// A null result counts as a failure: libpq returns it when it could not send the command or ran
// out of memory. An empty query counts as a failure too.
bool PgSucceeded(const PGresult* pRes)
{
    const ExecStatusType status = pRes ? PQresultStatus(pRes) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_SINGLE_TUPLE;
}

namespace {

// Types whose text form becomes a JSON number or boolean; everything else
// stays text. (OIDs from the server's catalog, fixed since long ago.)
enum : Oid { OID_BOOL = 16, OID_BYTEA = 17, OID_INT8 = 20, OID_INT2 = 21, OID_INT4 = 23, OID_OID = 26,
             OID_FLOAT4 = 700, OID_FLOAT8 = 701, OID_NUMERIC = 1700 };

QString SqlState(const PGresult* pRes)
{
    const char* sz = pRes ? PQresultErrorField(pRes, PG_DIAG_SQLSTATE) : nullptr;
    return QString::fromLatin1(sz ? sz : "");
}

// The server's reasons quote names and values alike ("invalid input syntax
// for type integer: \"...\""): the log keeps neither.
QString WithoutQuoted(const QString& strReason)
{
    // The second alternative takes a quote that is never closed, up to the end of the text: type
    // integer: "12ab becomes type integer: "…".
    static const QRegularExpression s_quoted(QStringLiteral("\"[^\"]*(\"|$)"));
    QString strOut = strReason;
    return strOut.replace(s_quoted, QStringLiteral("\"…\""));
}

QJsonValue CellValue(const PGresult* pRes, int nRow, int nColumn)
{
    // PQgetvalue gives an empty string for NULL, so without this test a null text cell would look
    // like an empty one.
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
        // Skipping the two-character prefix leaves 0a1b in the example, two bytes whose base64 is
        // Chs=.
        return QJsonValue(QString::fromLatin1(QByteArray::fromHex(baHex).toBase64()));
    }
    default:
        return QJsonValue(QString::fromUtf8(sz, nBytes));
    }
}
// What Prepare hands back and the binders fill. values and nulls run in parallel, one entry per
// parameter in $1, $2 order; binding appends to them, so a statement is bound once and run after
// that.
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

class CPooledSession final : public CPgSession
{
public:
    CPooledSession(CPgPool& pool, PGconn* pConn, bool bReused, int nStatementTimeoutMs, const std::atomic<bool>* pStop)
        : m_pool(pool), m_pConn(pConn), m_bReused(bReused), m_nStatementTimeoutMs(nStatementTimeoutMs),
          m_pStop(pStop)
    {
    }

    ~CPooledSession() override
    {
        // Release keeps a connection only if no transaction is open on it, so an unfinished one
        // has to end first or the connection would be closed.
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
        // Numbering starts at s1 in each session. That works because DISCARD ALL drops prepared
        // statements when a Clients connection goes back; a Service connection would still hold an
        // earlier s1.
        stmt->baName = "s" + QByteArray::number(++m_nPrepared);
        stmt->names = checked.names;
        stmt->bWrites = checked.bWrites;
        const QByteArray& baSql = checked.baSql;
        // With no parameter types given the server infers them, and the text values bound later
        // are parsed accordingly.
        PgResult res(Call([&] { return PQprepare(m_pConn, stmt->baName.constData(), baSql.constData(), 0, nullptr); }));
        if (!PgSucceeded(res.get()))
            return Failure(res.get(), strMessage);
        // Asks the server how many parameters it found, which the binders compare with what they
        // are given. This goes out directly, not through Call, as the statement exists on this
        // connection alone.
        PgResult desc(PQdescribePrepared(m_pConn, stmt->baName.constData()));
        if (!PgSucceeded(desc.get()))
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
        // Names must account for every parameter. A statement with nParams 1 and no names is
        // refused, since nothing says which argument would feed $1.
        if (stmt.nParams != stmt.names.size()) {
            strMessage = QStringLiteral("procedure statements take named parameters only");
            return DB_INVALID;
        }
        // Follows the statement's order, not the request's, so that the values land on the right $
        // number. Arguments the statement does not name are ignored.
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
        // These pointers borrow the bytes held in stmt. A null pointer means SQL NULL, whereas an
        // empty string is sent as a pointer to empty text.
        std::vector<const char*> values(stmt.values.size());
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = stmt.nulls[i] ? nullptr : stmt.values[i].constData();
        // The final 0 asks for text results, the form CellValue parses.
        const int nSent = Call([&] {
            return PQsendQueryPrepared(m_pConn, stmt.baName.constData(), static_cast<int>(values.size()),
                                       values.data(), nullptr, nullptr, 0);
        });
        if (!nSent) {
            strMessage = PgText(PQerrorMessage(m_pConn));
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
        // libpq accepts the next command only after PQgetResult has returned null, so the loop
        // goes on to the end even after an error or an exhausted budget.
        while (PGresult* pRaw = PQgetResult(m_pConn)) {
            PgResult res(pRaw);
            const ExecStatusType status = PQresultStatus(pRaw);
            if (status == PGRES_SINGLE_TUPLE || status == PGRES_TUPLES_OK) {
                // The closing zero-row PGRES_TUPLES_OK carries the column descriptions too, so an
                // empty result still reports its columns.
                if (!bHasColumns && PQnfields(pRaw) > 0) {
                    bHasColumns = true;
                    for (int c = 0; c < PQnfields(pRaw); ++c)
                        columns.append(QString::fromUtf8(PQfname(pRaw, c)));
                }
                for (int r = 0; r < PQntuples(pRaw) && strOver.isEmpty(); ++r) {
                    // With nMaxRows 2 and five rows, the third sets bTruncated and rows three to
                    // five are dropped; exactly two rows leave it false.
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
                            // The row stays incomplete, but a non-empty strOver makes the reply
                            // fail below, so it is not delivered.
                            strOver = budget.OverBytesText();
                            break;
                        }
                        row.append(CellValue(pRaw, r, c));
                    }
                    rows.append(row);
                }
            }
            if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                // For a tag such as INSERT 0 3 this keeps INSERT, and PQcmdTuples gives 3.
                strCommand = QString::fromLatin1(PQcmdStatus(pRaw)).section(QLatin1Char(' '), 0, 0);
                strChanges = QString::fromLatin1(PQcmdTuples(pRaw));
            } else if (status != PGRES_SINGLE_TUPLE && !failed) {
                failed = std::move(res);
            }
            WaitForResult(budget);
        }
        // A server error comes before an exhausted budget. The status test catches a connection
        // lost without an error result.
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
        // Sent directly, not through Call: a fresh connection would have no transaction to commit.
        PgResult res(PQexec(m_pConn, "COMMIT"));
        // Cleared before the outcome is looked at, so the destructor sends no ROLLBACK for a
        // transaction that COMMIT has already ended.
        m_bInTx = false;
        if (!PgSucceeded(res.get()))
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
        if (!PgSucceeded(res.get()))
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
            // Rows come sorted by table name, one per column, so a changed name means a new table.
            // Rows a.id, a.x, b.id give table a with two columns, then b with one.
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
        // No name change follows the last table, so it is added here.
        flush();
        return DB_OK;
    }

    int Exec(const char* szSql, QString& strMessage) override
    {
        PgResult res(Call([&] { return PQexec(m_pConn, szSql); }));
        return PgSucceeded(res.get()) ? DB_OK : Failure(res.get(), strMessage);
    }

    int ExecParams(const char* szSql, const std::vector<QByteArray>& params, PgResult& res, QString& strMessage) override
    {
        std::vector<const char*> values;
        // constData is not null even for a null QByteArray, so such a parameter arrives as empty
        // text; SQL NULL cannot be passed this way.
        for (const QByteArray& ba : params)
            values.push_back(ba.constData());
        res.reset(Call([&] {
            return PQexecParams(m_pConn, szSql, static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                nullptr, 0);
        }));
        return PgSucceeded(res.get()) ? DB_OK : Failure(res.get(), strMessage);
    }

private:
    // The first command of a request may find a connection that the server
    // closed while it was idle (a restart); nothing has run yet, so it goes
    // again once on a new connection.
    template <typename F>
    auto Call(F fnCommand) -> decltype(fnCommand())
    {
        // The callers' lambdas read m_pConn through this, so the same one works again on the
        // replaced connection.
        auto result = fnCommand();
        const bool bFirst = m_bFirst;
        m_bFirst = false;
        if (bFirst && m_bReused && PQstatus(m_pConn) != CONNECTION_OK) {
            Reset(result);
            QString strWhy;
            PGconn* pNew = m_pool.Replace(m_pConn, strWhy);
            // The old pointer is already closed, so null is stored on failure. Replace has then
            // freed the slot, and Release ignores the null.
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
        // A raised stop flag or a departed client does not wake poll, so both are looked at again
        // after at most this long.
        const int nLookMs = 100;
        while (m_pConn && PQisBusy(m_pConn)) {
            // The added 1 makes up for the truncated fraction: 0.4 ms left becomes 1. With 250 ms
            // left the poll lasts at most 100; past the deadline the value is held at 0, since a
            // negative timeout would wait forever.
            const auto now = std::chrono::steady_clock::now();
            const auto untilDeadline =
                std::chrono::duration_cast<std::chrono::milliseconds>(budget.Deadline() - now).count() + 1;
            pollfd fd{PQsocket(m_pConn), POLLIN, 0};
            const int n = ::poll(&fd, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(nLookMs, untilDeadline))));
            if ((n < 0 && errno != EINTR) || (n > 0 && !PQconsumeInput(m_pConn)))
                return; // PQgetResult reports the broken connection
            if (!m_bCancelled && ((m_pStop && *m_pStop) || budget.Expired() || budget.ClientGone())) {
                // One cancel per statement, sent over a separate connection. The loop carries on,
                // because the statement ends only when the server's answer, normally error 57014,
                // has been read.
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
        // A lost connection yields DB_UNAVAILABLE, so a caller can tell it from a statement the
        // server refused.
        if (!m_pConn || PQstatus(m_pConn) != CONNECTION_OK) {
            strMessage = m_pConn ? PgText(PQerrorMessage(m_pConn)) : QStringLiteral("no connection to the server");
            return DB_UNAVAILABLE;
        }
        const QString strState = SqlState(pRes);
        // For a bad integer the log gets SQLSTATE 22P02: invalid input syntax for type integer:
        // "…", while the client gets the full text.
        m_strLogReason = QStringLiteral("SQLSTATE %1: %2").arg(strState, WithoutQuoted(PgResultText(pRes, m_pConn)));
        // 57014 means cancelled, whether by PQcancel or by statement_timeout. The stop flag is
        // tested first, as otherwise a stop would be reported as a time limit.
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
        strMessage = PgResultText(pRes, m_pConn);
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
            // Up to 2^53 a double holds whole numbers exactly, so 3.0 goes out as 3. Others get 17
            // significant digits, enough to read the same double back: 0.1 becomes
            // 0.10000000000000001.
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
    // Only quoted in the message; the limit itself is set by the pool's statement_timeout.
    int m_nStatementTimeoutMs;
    const std::atomic<bool>* m_pStop;
    bool m_bCancelled = false;
    QString m_strLogReason;
    int m_nPrepared = 0;
};

} // namespace

// On failure session is left untouched and strWhy holds the pool's reason. The pool must outlive
// the session, whose destructor hands the connection back to it.
int Lease(CPgPool& pool, int nStatementTimeoutMs, std::unique_ptr<CPgSession>& session, QString& strWhy,
          const std::atomic<bool>* pStop)
{
    bool bReused = false;
    PGconn* pConn = pool.Acquire(strWhy, bReused);
    if (!pConn)
        return DB_UNAVAILABLE;
    session.reset(new CPooledSession(pool, pConn, bReused, nStatementTimeoutMs, pStop));
    return DB_OK;
}
