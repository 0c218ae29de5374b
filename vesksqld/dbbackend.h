#ifndef VESKSQLD_DBBACKEND_H
#define VESKSQLD_DBBACKEND_H

// The database side of vesksqld, written once for every backend: a backend
// per service (SQLite file or PostgreSQL server) hands out sessions, one per
// request, through which every client statement is prepared, bound and run.
// The kinds of statement each operation admits and their refusal texts live
// here; each backend judges a statement its own way (PostgreSQL with its own
// parser, SQLite with the leading keyword and its authorizer).

#include "replybudget.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <memory>

class CTokenKeeper;
struct stService;
struct stServerConfig;

enum class StatementKind { Read, Insert, Update, Delete, Any, Procedure };

// Codes the database layer hands back; they are the service's reply codes.
enum : int {
    DB_OK = 0,
    DB_UNAVAILABLE = 1005,  // the database cannot be opened or reached
    DB_FAILED = 1008,       // the database refused or failed the statement; the message says why
    DB_INVALID = 1011,      // the request text is not valid for the operation
};

// The first keyword of a statement, after blanks and comments, in upper case
// (as SQLite reads them).
QString LeadingKeyword(const QString& strSql);
// Whether an operation of this kind admits a statement with this leading keyword.
bool KeywordFits(const QString& strKeyword, StatementKind kind);
// The refusal text for a statement of the wrong kind.
QString KindText(StatementKind kind);
// The reason of a statement interrupted because the service stops (the grace
// period of SIGTERM or SIGINT ran out), not because of its time limit.
inline QString StoppingText()
{
    return QStringLiteral("interrupted: the service is stopping");
}

// A prepared client statement; its backend knows what is inside.
class CDbStatement
{
public:
    virtual ~CDbStatement() = default;
};
using DbStatement = std::unique_ptr<CDbStatement>;

// One connection to a service's database, held for one request.
class CDbSession
{
public:
    enum class Tx { ReadOnly, Write };

    virtual ~CDbSession() = default;

    // Admits exactly one statement of the kind the operation allows.
    virtual int Prepare(const QString& strSql, StatementKind kind, DbStatement& stmt, QString& strMessage) = 0;
    // Binds "params" (absent, null or an array) to the placeholders in order.
    virtual int BindPositional(CDbStatement& stmt, const QJsonValue& params, QString& strMessage) = 0;
    // Binds a procedure's named parameters (":name") from the request's object.
    virtual int BindNamed(CDbStatement& stmt, const QJsonObject& params, QString& strMessage) = 0;
    // Runs a prepared statement to its end; rows beyond nMaxRows are left out.
    // The rows count against the reply's budget of bytes and time.
    virtual int Run(CDbStatement& stmt, int nMaxRows, CReplyBudget& budget, QJsonObject& result,
                    QString& strMessage) = 0;

    // Transactions from the service itself, never from a client.
    virtual int Begin(Tx tx, QString& strMessage) = 0;
    virtual int Commit(QString& strMessage) = 0;
    virtual void Rollback() = 0;

    // Tables and views with their columns, for the database info query.
    virtual int Tables(QJsonArray& tables, QString& strMessage) = 0;

    // The reason of the last failure as the log may keep it, where the
    // client's message could quote a bound value; empty: the message itself.
    virtual QString LogReason() const { return QString(); }
};
using DbSession = std::unique_ptr<CDbSession>;

// One service's database.
class CDbBackend
{
public:
    virtual ~CDbBackend() = default;

    static std::unique_ptr<CDbBackend> Make(const stService& svc, const stServerConfig& cfg);

    // At start: opens the database (creating it when the configuration asks),
    // reads its schema; false stops the start, with the reason.
    virtual bool Check(QString& strError) = 0;
    // For --check-config: what Check would refuse that can be seen without
    // writing or creating anything.
    virtual bool Validate(QString& strError) = 0;
    // A session for one request; DB_UNAVAILABLE with the reason for the log.
    // Its statements stop once *pStop (if given) turns true, where the backend can.
    virtual int Open(DbSession& session, const std::atomic<bool>* pStop, QString& strWhy) = 0;
    // The database's name in the info query (never a password or a path).
    virtual QString DisplayName() const = 0;
    // One round trip to the database, for the readiness check; DB_OK or
    // DB_UNAVAILABLE with the reason for the log.
    virtual int Ping(QString& strWhy) = 0;
    // Connections lent to requests now, and requests waiting for one (0
    // where there is no pool).
    virtual int InUse() const = 0;
    virtual int Waiting() const { return 0; }

    // The keeper of the service's tokens where they must live in the database
    // (every node sees them); nullptr: the process keeps them.
    virtual CTokenKeeper* TokenKeeper() { return nullptr; }
};

#endif
