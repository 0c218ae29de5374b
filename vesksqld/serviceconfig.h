#ifndef VESKSQLD_SERVICECONFIG_H
#define VESKSQLD_SERVICECONFIG_H

// The configuration of vesksqld: one JSON file, or the embedded demo default.

#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <map>
#include <vector>

// A named procedure: statements from the configuration, run in one transaction
// with named parameters (":name") taken from the request.
struct stProcedure
{
    QStringList statements;
};

// A PostgreSQL connection: a libpq connection string without a password; the
// password comes from the environment or a file, never from the configuration.
struct stPgConnection
{
    QString strConnection;
    QString strPasswordEnv;     // name of an environment variable
    QString strPasswordFile;    // absolute path of a file holding the password
    int nPoolSize = 0;          // connections per node; 0: as many as worker threads
    int nConnectTimeoutSeconds = 5;
};

// A PostgreSQL service: client statements on one role, the service's own
// tokens on another that the clients' role has no right on.
struct stPgService : stPgConnection
{
    stPgConnection tokens;      // "tokens"; its connection empty: the clients' own
    bool bAllowSuperuser = false; // start even when the clients' role could reach the tokens
};

struct stService
{
    enum class Backend { Sqlite, Postgres };

    QString strId;
    QString strName;
    QString strDescription;
    Backend backend = Backend::Sqlite;
    QString strDatabase;        // absolute path of the SQLite file
    stPgService pg;
    bool bCreate = false;       // create a missing SQLite file / fill an empty PostgreSQL schema
    QString strInit;            // script run once when the database is created
    QStringList clientTypes;    // client types that may log in
    QStringList adminClientTypes;
    bool bAdminOnly = false;    // only admin client types may log in
    QStringList clientIps;      // addresses allowed to log in; "*" allows any
    QJsonArray channels;
    std::map<QString, stProcedure> procedures;

    bool AllowsClientType(const QString& strType) const { return clientTypes.contains(strType); }
    bool IsAdminType(const QString& strType) const { return adminClientTypes.contains(strType); }
    bool AllowsIp(const QString& strIp) const
    {
        return clientIps.contains(QStringLiteral("*")) || clientIps.contains(strIp);
    }
};

struct stServerConfig
{
    QString strListen = QStringLiteral("127.0.0.1");
    int nPort = 8080;
    int nThreads = 8;
    double dTokenLifetimeSeconds = 1800;
    qint64 nMaxBodyBytes = 1024 * 1024;
    int nStatementTimeoutMs = 5000;
    int nBusyTimeoutMs = 5000;
    int nMaxRows = 10000;
    qint64 nMaxReplyBytes = 16 * 1024 * 1024;
    int nRequestTimeoutMs = 5000;
    int nKeepAliveTimeoutMs = 5000;
    int nMaxConnections = 256;
    int nMaxTokens = 100000;
    int nStopGraceMs = 2000;
    bool bJsonLog = false;      // "logFormat": "json", one JSON object per line
    std::vector<stService> services;

    const stService* FindService(const QString& strId) const;
};

// Reads a configuration text; relative database paths are taken from strBaseDir.
bool ParseConfig(const QByteArray& baJson, const QString& strBaseDir, stServerConfig& cfg,
                 QString& strError);

// "line N" of the configuration text where the key (or the service) that an
// error of ParseConfig names stands; empty when it cannot be placed.
QString ConfigErrorLine(const QByteArray& baJson, const QString& strError);

// The embedded default: a demo service on a sample database in strDataDir.
QByteArray DefaultConfigText();

#endif
