#ifndef VESKSQLD_VESKSQLDSERVER_H
#define VESKSQLD_VESKSQLDSERVER_H

// The HTTP side of vesksqld: routes every request the client library sends,
// checks service, client type and token, and answers in the reply envelope
// {"code": ..., "message": ..., ...}.

#include "dbbackend.h"
#include "httpfrontend.h"
#include "httprouter.h"
#include "metrics.h"
#include "serviceconfig.h"
#include "tokenstore.h"

#include <QJsonObject>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

class CVeskSqlServer
{
public:
    CVeskSqlServer(const stServerConfig& cfg, bool bQuiet);

    // Opens every service's database and reads its schema, creating those the
    // configuration asks for; false names the first one that fails.
    bool PrepareDatabases(QString& strError);
    // Binds the configured address exclusively; returns the port, or -1 and why.
    int Bind(QString& strError);
    // Serves until Stop; returns false when serving could not start.
    bool Run();
    // Safe from any thread, also before Run.
    void Stop();
    // Takes what can change while serving from a newly read configuration
    // (who may log in, the procedures, the channels, names); the rest keeps its
    // running value until a restart. Logs what it took and what it left.
    void Reload(const stServerConfig& cfg);
    // A reload whose configuration has errors: logged, and nothing changes.
    void RefuseReload(const QString& strWhy) const;
    // A line of the service's log (standard error), in the configured format.
    void Log(const QString& strText) const;

private:
    struct stReply
    {
        int nCode = 0;
        QString strMessage;
        QJsonObject members;
        QString strLogReason; // for the log in place of the message, when it could hold a value
    };

    void OnServerList(const stHttpRequest& req, stHttpReply& res);
    // The routes under "/{service}": a handler answers for a configured
    // service; ForService answers the others and sends the envelope.
    using ServiceHandler = stReply (CVeskSqlServer::*)(const stService& svc, const stHttpRequest& req);
    CHttpRouter::Handler ForService(ServiceHandler handler, qint64 nMaxBytes = 0);
    stReply ServiceInfo(const stService& svc, const stHttpRequest& req);
    stReply Channels(const stService& svc, const stHttpRequest& req);
    stReply DatabaseInfo(const stService& svc, const stHttpRequest& req);
    stReply Post(const stService& svc, const stHttpRequest& req);
    void OnReady(stHttpReply& res);
    // Whether every service's database answers; asks them at most once a second.
    bool Ready(QString& strWhy);

    stReply Login(const stService& svc, const QString& strClientType, const stHttpRequest& req);
    stReply Operation(const stService& svc, const QString& strClientType, const QString& strOp,
                      const stHttpRequest& req);
    // 0 when the request carries a live token of svc (and of strClientType, unless empty).
    int CheckToken(const stService& svc, const QString& strClientType, const stHttpRequest& req,
                   QString& strMessage) const;
    int OpenDatabase(const stService& svc, DbSession& db, QString& strMessage) const;
    size_t IndexOf(const stService& svc) const;
    CDbBackend& BackendOf(const stService& svc) const;
    CTokenKeeper& KeeperOf(const stService& svc) const;
    // The reason of an unreachable database goes to the log, not to the client.
    int Unavailable(const stService& svc, const QString& strWhy, QString& strMessage) const;

    stReply RunSingle(CDbSession& db, CReplyBudget& budget, StatementKind kind, const QJsonObject& request);
    stReply RunBatch(CDbSession& db, CReplyBudget& budget, const QJsonObject& request, bool bTransaction);
    stReply RunProcedure(CDbSession& db, CReplyBudget& budget, const stService& svc, const QJsonObject& request);
    stReply RunPrepared(CDbSession& db, CReplyBudget& budget, std::vector<DbStatement>& prepared, bool bTransaction);

    std::string Refused(const CHttpFrontEnd::stRefused& refused);
    void OnMetrics(stHttpReply& res) const;

    // One line of the request log, and one count of the metrics.
    struct stRequestLine
    {
        std::string strClient, strMethod, strPath;
        int nStatus = 0;
        int nCode = -1;       // of the envelope; -1: the reply has none
        QString strReason;
        double dSeconds = 0;
        size_t nBytesIn = 0, nBytesOut = 0;
    };
    void LogRequest(const stRequestLine& line);
    // nMaxBytes > 0 bounds the reply: a larger one is answered by an error instead.
    static void Send(stHttpReply& res, const stReply& reply, qint64 nMaxBytes = 0);

    // The services as requests see them now; each request keeps the one it began with.
    std::shared_ptr<const stServerConfig> Live() const;

    stServerConfig m_cfg;   // as the process started: listen, limits, databases
    mutable std::mutex m_liveMutex;
    std::shared_ptr<const stServerConfig> m_pLive;
    bool m_bQuiet;
    CTokenStore m_tokens;
    CMetrics m_metrics;
    std::vector<std::unique_ptr<CDbBackend>> m_backends; // one per service, in the same order
    std::vector<CTokenKeeper*> m_keepers;                 // the backend's own, or m_tokens
    std::atomic<bool> m_bStopStatements{false}; // set when the grace period of a stop is over
    struct stReadiness
    {
        std::mutex checking;  // one check at a time; others take the last answer
        std::mutex mutex;     // guards the fields below
        std::chrono::steady_clock::time_point when;
        bool bKnown = false;
        bool bReady = false;
        QString strWhy;
    };
    stReadiness m_ready;
    CHttpRouter m_router;
    CHttpFrontEnd m_front;
};

#endif
