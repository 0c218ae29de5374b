/*
 * Answers the service's HTTP requests: a route picks the handler, which for a database operation
 * checks the client type and the token, opens a session on the service's backend and runs the
 * statements. Send turns the handler's reply into a JSON envelope and an HTTP status, and the
 * reply is then logged and counted. Two configurations are kept side by side: m_cfg, fixed at the
 * start, and a live one that Reload replaces as a whole. PrepareDatabases must have succeeded
 * before requests come in, because backends and token keepers are found by their service's
 * position.
 */
#include "vesksqldserver.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// The service's reply codes, as the client library's table reads them.
enum : int {
    CODE_LOGIN_REFUSED = 1001,
    CODE_NO_SERVICE = 1005,
    CODE_EMPTY_TOKEN = 1006,
    CODE_INVALID_TOKEN = 1007,
    CODE_EMPTY_OPERATION = 1009,
    CODE_INVALID_OPERATION = 1010,
    CODE_BAD_REQUEST = 1011,
    CODE_CLIENT_TYPE = 1012,
    CODE_TOKEN_CLIENT_TYPE = 1013,
    CODE_EXPIRED_TOKEN = 1015,
    CODE_ADMIN_ONLY = 1016,
    // Inside the service only: the service exists but its database does not
    // answer now. Sent as 1005 with 503, so that a balancer and a client's
    // retry logic see something passing, not "no such thing".
    CODE_DB_DOWN = -CODE_NO_SERVICE,
};

// HTTP status sent with each code; the client library reads only the body.
int StatusOf(int nCode)
{
    // Looked up with the code used inside the service, so CODE_DB_DOWN (-1005) finds 503 where
    // CODE_NO_SERVICE (1005) finds 404. Turning the one into the other before this lookup would
    // lose the difference.
    static const struct { int nCode; int nStatus; } s_table[] = {
        {0, 200},
        {CODE_LOGIN_REFUSED, 403},
        {CODE_NO_SERVICE, 404},
        {CODE_DB_DOWN, 503},
        {CODE_EMPTY_TOKEN, 401},
        {CODE_INVALID_TOKEN, 401},
        {DB_FAILED, 409},
        {CODE_EMPTY_OPERATION, 404},
        {CODE_INVALID_OPERATION, 404},
        {CODE_BAD_REQUEST, 400},
        {CODE_CLIENT_TYPE, 403},
        {CODE_TOKEN_CLIENT_TYPE, 403},
        {CODE_EXPIRED_TOKEN, 401},
        {CODE_ADMIN_ONLY, 403},
    };
    for (const auto& row : s_table) {
        if (row.nCode == nCode)
            return row.nStatus;
    }
    // A code without a row counts as a server error. The envelope for a router failure, whose code
    // is 500 itself, ends up here too.
    return 500;
}

// Operation compares these names with the last part of the path, case included, and hands the kind
// on to Prepare, which refuses a statement of another kind.
const struct { const char* szName; StatementKind kind; } g_singleOps[] = {
    {"Select", StatementKind::Read},
    {"Update", StatementKind::Update},
    {"Delete", StatementKind::Delete},
    {"Insert", StatementKind::Insert},
};

// The size is passed along, so a zero byte inside the text does not end it. Bytes that are not
// valid UTF-8 come out as replacement characters.
QString FromStd(const std::string& str)
{
    return QString::fromUtf8(str.data(), static_cast<int>(str.size()));
}

// Caller text in the log: control characters could forge log lines, and
// format and separator characters (U+2028, U+202E, ...) could break or
// reorder them in a viewer; a client may send megabytes where an address
// belongs, so only the first nMaxChars characters are kept, followed by "…".
// The cut falls between two characters, never inside one's UTF-8 bytes.
QString Printable(const std::string& str, int nMaxChars = 128)
{
    static const QChar::Category s_hidden[] = {QChar::Other_Control, QChar::Other_Format, QChar::Separator_Line,
                                               QChar::Separator_Paragraph};
    // A UTF-8 character takes at most four bytes, so 128 of them fit into 512. The four extra
    // bytes let at least one more character through, by which the test at the end notices that
    // something was cut. What lies beyond is not decoded at all.
    size_t nBytes = std::min(str.size(), static_cast<size_t>(nMaxChars) * 4 + 4);
    // Bytes of the form 10xxxxxx continue a character. While the first byte left out is one of
    // them, the cut moves back until it stands before the character's first byte.
    while (nBytes < str.size() && nBytes > 0 && (static_cast<unsigned char>(str[nBytes]) & 0xC0) == 0x80)
        --nBytes;
    const QString strIn = QString::fromUtf8(str.data(), static_cast<int>(nBytes));
    QString strOut;
    strOut.reserve(strIn.size());
    // Counts characters, not UTF-16 units: a surrogate pair is one step here, although i moves on
    // by two.
    int nChars = 0;
    int i = 0;
    for (; i < strIn.size() && nChars < nMaxChars; ++i, ++nChars) {
        // Tag characters and other format characters lie beyond the BMP too.
        const bool bPair = strIn.at(i).isHighSurrogate() && i + 1 < strIn.size() && strIn.at(i + 1).isLowSurrogate();
        const uint nCode = bPair ? QChar::surrogateToUcs4(strIn.at(i), strIn.at(i + 1)) : strIn.at(i).unicode();
        // One "?" replaces one hidden character, so the log still shows that something stood
        // there.
        if (std::find(std::begin(s_hidden), std::end(s_hidden), QChar::category(nCode)) != std::end(s_hidden))
            strOut += QLatin1Char('?');
        else
            strOut += bPair ? strIn.mid(i, 2) : QString(strIn.at(i));
        i += bPair ? 1 : 0;
    }
    // Two cuts are possible: the character count leaves i short of the end, and the byte bound may
    // have shortened the input before the loop began.
    if (i < strIn.size() || nBytes < str.size())
        strOut += QStringLiteral("…");
    return strOut;
}

// The longest reason the log keeps, in characters.
const int g_nMaxLoggedReason = 300;

// The code and reason of a reply for the log and the metrics: 0 for a
// success, -1 for a reply without an envelope (the health checks, the
// metrics). SQLite's reasons may quote a word of the statement, never a
// bound value.
int ReplyCodeOf(const stHttpReply& res, QString& strReason)
{
    if (res.nStatus == 200)
        return 0;
    // Without a positive code strReason is left as it came, so the caller starts with an empty
    // one.
    if (res.nCode > 0)
        strReason = Printable(res.strLogReason, g_nMaxLoggedReason);
    return res.nCode;
}

// The service (a configured id, else empty) and the operation of a request
// path, for the metrics: a client cannot make up new series.
void Classify(const stServerConfig& cfg, const std::string& strMethod, const std::string& strPath,
              QString& strService, QString& strOperation)
{
    static const char* const s_posts[] = {"login",  "Select",    "Update", "Delete",
                                          "Insert", "Procedure", "Batch",  "BatchTransaction"};
    static const struct { const char* szTail; const char* szName; } s_gets[] = {
        {"/info", "info"}, {"/info/", "databaseinfo"}, {"/getchannels", "getchannels"}};
    // The leading slash makes the first part empty: "/sales/info/" gives "", "sales", "info" and
    // "". The service is therefore part 1, and two parts mean a path of a single name. A query
    // after "?" is cut off first.
    const QStringList parts = FromStd(strPath.substr(0, strPath.find('?'))).split(QLatin1Char('/'));
    // These defaults stand where nothing below matches: a made-up path is counted as "other", and
    // an unknown first name leaves the service empty.
    strOperation = QStringLiteral("other");
    strService.clear();
    if (parts.size() < 2)
        return;
    if (parts.size() == 2 && strMethod == "GET") {
        for (const char* szName : {"getserverlist", "livez", "readyz", "metrics"}) {
            if (parts.at(1) == QLatin1String(szName))
                strOperation = QLatin1String(szName);
        }
        return;
    }
    if (!cfg.FindService(parts.at(1)))
        return;
    strService = parts.at(1);
    // The slashes are put back because a trailing one matters: "/sales/info" has the tail "/info"
    // and counts as info, while "/sales/info/" has the tail "/info/" and counts as databaseinfo.
    const QString strTail = QStringList(parts.mid(2)).join(QLatin1Char('/')).prepend(QLatin1Char('/'));
    if (strMethod == "GET") {
        for (const auto& row : s_gets) {
            if (strTail == QLatin1String(row.szTail))
                strOperation = QLatin1String(row.szName);
        }
    } else if (strMethod == "POST" && parts.size() == 4) {
        for (const char* szName : s_posts) {
            if (parts.at(3) == QLatin1String(szName))
                strOperation = QLatin1String(szName);
        }
    }
}

// Text that is not a JSON object gives an empty object, so a caller may look up members before it
// tests bOk, as Login does; a lookup then yields an undefined value.
QJsonObject ParseRequest(const std::string& strBody, bool& bOk)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(strBody), &error);
    bOk = error.error == QJsonParseError::NoError && doc.isObject();
    return doc.object();
}

// Copied when the server is constructed and not again, which is why RestartOnlyChanges has a row
// for each setting used here.
stFrontEndLimits FrontEndLimits(const stServerConfig& cfg)
{
    stFrontEndLimits limits;
    limits.nThreads = cfg.nThreads;
    limits.nMaxBodyBytes = static_cast<size_t>(cfg.nMaxBodyBytes);
    limits.nRequestTimeoutMs = cfg.nRequestTimeoutMs;
    limits.nKeepAliveTimeoutMs = cfg.nKeepAliveTimeoutMs;
    limits.nMaxConnections = cfg.nMaxConnections;
    limits.nStopGraceMs = cfg.nStopGraceMs;
    return limits;
}

} // namespace

// The callbacks registered here keep a plain pointer to this object, so it must not go away while
// the front end can still call them.
CVeskSqlServer::CVeskSqlServer(const stServerConfig& cfg, bool bQuiet)
    : m_cfg(cfg), m_pLive(std::make_shared<const stServerConfig>(cfg)), m_bQuiet(bQuiet), m_tokens(cfg.dTokenLifetimeSeconds, static_cast<size_t>(cfg.nMaxTokens)),
      m_front(FrontEndLimits(cfg), m_router,
              [this](const CHttpFrontEnd::stRefused& refused) { return Refused(refused); })
{
    // OpenDatabase hands the address of this flag to the session it opens, so setting it
    // interrupts statements that are still running when the grace time of a stop is over.
    m_front.OnGraceOver([this] { m_bStopStatements = true; });

    // Health for a balancer or an orchestrator: the process serves (livez),
    // and every service's database answers (readyz).
    m_router.Get("/livez", [](const stHttpRequest&, stHttpReply& res) {
        res.Set(200, "ok\n", "text/plain; charset=utf-8");
    });
    m_router.Get("/readyz", [this](const stHttpRequest&, stHttpReply& res) { OnReady(res); });
    m_router.Get("/metrics", [this](const stHttpRequest&, stHttpReply& res) { OnMetrics(res); });
    m_router.Get("/getserverlist", [this](const stHttpRequest& req, stHttpReply& res) { OnServerList(req, res); });
    m_router.Get("/{service}/info", ForService(&CVeskSqlServer::ServiceInfo));
    // Only the trailing slash tells this route from the one above. This one asks for a token and
    // lists the tables of the database; the other answers from the configuration alone.
    m_router.Get("/{service}/info/", ForService(&CVeskSqlServer::DatabaseInfo));
    m_router.Get("/{service}/getchannels", ForService(&CVeskSqlServer::Channels));
    // The reply limit is passed here because rows come back through this route. An empty operation
    // name is let through on purpose of the pattern, and Operation has a code of its own for it.
    m_router.Post("/{service}/{clientType?}/{operation?}", ForService(&CVeskSqlServer::Post, m_cfg.nMaxReplyBytes));

    // What the router turns away gets an envelope too.
    m_router.OnRefusal([](int nStatus, stHttpReply& res) {
        stReply reply;
        if (nStatus == 500) {
            reply.nCode = 500;
            reply.strMessage = QStringLiteral("internal error");
        } else {
            reply.nCode = CODE_INVALID_OPERATION;
            reply.strMessage = QStringLiteral("no such request path");
        }
        Send(res, reply);
        // Send has just set a status derived from the code, 404 for 1010. The status the router
        // chose replaces it, so this line has to come after Send.
        res.nStatus = nStatus;
    });
    // Method, path, status and the reason of a refusal: never the headers
    // (the token) or the body (SQL and its parameters).
    m_router.OnReply([this](const stHttpRequest& req, const stHttpReply& res, size_t nBytesOut) {
        stRequestLine line;
        line.strClient = req.strClientIp;
        line.strMethod = req.strMethod;
        line.strPath = req.strPath;
        line.nStatus = res.nStatus;
        // Fills line.strReason as well as giving the code.
        line.nCode = ReplyCodeOf(res, line.strReason);
        line.dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - req.since).count();
        line.nBytesIn = req.nBytesIn;
        line.nBytesOut = nBytesOut;
        LogRequest(line);
    });
}

// Fills m_backends and m_keepers in the order of m_cfg.services, one entry for each service. The
// first service that fails ends the loop and leaves both lists shorter than the services, so the
// server must not serve requests after a false: IndexOf's callers and OnMetrics index into the
// lists without a check.
bool CVeskSqlServer::PrepareDatabases(QString& strError)
{
    m_backends.clear();
    m_keepers.clear();
    for (const stService& svc : m_cfg.services) {
        std::unique_ptr<CDbBackend> backend = CDbBackend::Make(svc, m_cfg);
        QString strWhy;
        if (!backend) {
            strError = QStringLiteral("service \"%1\": this vesksqld was built without PostgreSQL").arg(svc.strId);
            return false;
        }
        if (!backend->Check(strWhy)) {
            strError = QStringLiteral("service \"%1\": %2").arg(svc.strId, strWhy);
            return false;
        }
        CTokenKeeper* pKeeper = backend->TokenKeeper();
        // A backend without a keeper of its own uses the in-process store, which it shares with
        // other such services. That is why CheckToken compares the service a token was issued for.
        m_keepers.push_back(pKeeper ? pKeeper : &m_tokens);
        m_backends.push_back(std::move(backend));
    }
    return true;
}

// Compares ids and not addresses: a request brings its service from the live configuration, which
// is a separate copy of the one in m_cfg.
size_t CVeskSqlServer::IndexOf(const stService& svc) const
{
    // Reloads keep the services and their order: the backend sits at the same place.
    for (size_t i = 0; i < m_cfg.services.size(); ++i) {
        if (m_cfg.services[i].strId == svc.strId)
            return i;
    }
    return 0; // not reached: every live service is a started one
}

// The reference stays good until PrepareDatabases runs again, since that destroys the backends.
CDbBackend& CVeskSqlServer::BackendOf(const stService& svc) const
{
    return *m_backends[IndexOf(svc)];
}

CTokenKeeper& CVeskSqlServer::KeeperOf(const stService& svc) const
{
    return *m_keepers[IndexOf(svc)];
}

// Splits a failure in two: the database's own reason goes to the log, a fixed text to the client.
// Some callers pass the same string as strWhy and strMessage, so the log line must be written
// before strMessage is set; the other way round the reason would be lost.
int CVeskSqlServer::Unavailable(const stService& svc, const QString& strWhy, QString& strMessage) const
{
    Log(QStringLiteral("service %1: its database cannot be opened: %2").arg(svc.strId, strWhy));
    strMessage = QStringLiteral("the database of this service is not available");
    return CODE_DB_DOWN;
}

// Gives back the front end's result unchanged. strError is overwritten in either case, so an
// earlier text in it does not survive.
int CVeskSqlServer::Bind(QString& strError)
{
    std::string strWhy;
    const int nPort = m_front.Bind(m_cfg.strListen.toStdString(), m_cfg.nPort, strWhy);
    strError = QString::fromLocal8Bit(strWhy.c_str());
    return nPort;
}

bool CVeskSqlServer::Run()
{
    return m_front.Run();
}

void CVeskSqlServer::Stop()
{
    m_front.Stop();
}

void CVeskSqlServer::RefuseReload(const QString& strWhy) const
{
    Log(QStringLiteral("configuration not reloaded, the running one stays: %1").arg(strWhy));
}

// The lock covers just the copying of the pointer. The caller's copy keeps its configuration alive
// after Reload has put another in place, so references into it are good for as long as the pointer
// is held.
std::shared_ptr<const stServerConfig> CVeskSqlServer::Live() const
{
    std::lock_guard<std::mutex> lock(m_liveMutex);
    return m_pLive;
}

namespace {

// Used for a service's main connection and for its token connection alike. The password settings
// are compared as the configuration's own strings; nothing is read from the environment or from a
// file here, so a new password behind an unchanged setting does not count as a difference.
bool SamePg(const stPgConnection& a, const stPgConnection& b)
{
    return a.strConnection == b.strConnection && a.strPasswordEnv == b.strPasswordEnv
        && a.strPasswordFile == b.strPasswordFile && a.nPoolSize == b.nPoolSize
        && a.nConnectTimeoutSeconds == b.nConnectTimeoutSeconds;
}

// A service's database and how it is made: fixed while the process runs.
bool SameDatabase(const stService& a, const stService& b)
{
    return a.backend == b.backend && a.strDatabase == b.strDatabase && a.bCreate == b.bCreate
        && a.strInit == b.strInit && SamePg(a.pg, b.pg) && SamePg(a.pg.tokens, b.pg.tokens)
        && a.pg.bAllowSuperuser == b.pg.bAllowSuperuser;
}

// The keys that only a restart applies, and whether they differ.
QStringList RestartOnlyChanges(const stServerConfig& now, const stServerConfig& next)
{
    // A setting that Reload does not take over needs a row here, or a changed value would be
    // ignored without a word in the log.
    const struct { const char* szKey; bool bSame; } s_keys[] = {
        {"listen", now.strListen == next.strListen},
        {"port", now.nPort == next.nPort},
        {"threads", now.nThreads == next.nThreads},
        {"tokenLifetimeSeconds", now.dTokenLifetimeSeconds == next.dTokenLifetimeSeconds},
        {"maxBodyBytes", now.nMaxBodyBytes == next.nMaxBodyBytes},
        {"statementTimeoutMs", now.nStatementTimeoutMs == next.nStatementTimeoutMs},
        {"busyTimeoutMs", now.nBusyTimeoutMs == next.nBusyTimeoutMs},
        {"maxRows", now.nMaxRows == next.nMaxRows},
        {"maxReplyBytes", now.nMaxReplyBytes == next.nMaxReplyBytes},
        {"requestTimeoutMs", now.nRequestTimeoutMs == next.nRequestTimeoutMs},
        {"keepAliveTimeoutMs", now.nKeepAliveTimeoutMs == next.nKeepAliveTimeoutMs},
        {"maxConnections", now.nMaxConnections == next.nMaxConnections},
        {"maxTokens", now.nMaxTokens == next.nMaxTokens},
        {"stopGraceMs", now.nStopGraceMs == next.nStopGraceMs},
        {"logFormat", now.bJsonLog == next.bJsonLog},
    };
    QStringList changed;
    for (const auto& row : s_keys) {
        if (!row.bSame)
            changed << QStringLiteral("\"%1\"").arg(QLatin1String(row.szKey));
    }
    QStringList nowIds, nextIds;
    for (const stService& svc : now.services)
        nowIds << svc.strId;
    for (const stService& svc : next.services)
        nextIds << svc.strId;
    // The lists are compared in order, because backends are found by position: with "a, b" running
    // and "b, a" in the new configuration, the services count as changed although the same two are
    // there.
    if (nowIds != nextIds)
        changed << QStringLiteral("the services (%1, now %2)").arg(nextIds.join(QStringLiteral(", ")), nowIds.join(QStringLiteral(", ")));
    for (const stService& svc : next.services) {
        const stService* pNow = now.FindService(svc.strId);
        // A service that does not run yet has no pNow and is skipped; the comparison of the ids
        // has already reported it.
        if (pNow && !SameDatabase(*pNow, svc))
            changed << QStringLiteral("service \"%1\"'s database").arg(svc.strId);
    }
    return changed;
}

} // namespace

void CVeskSqlServer::Reload(const stServerConfig& cfg)
{
    // Starts from the running configuration and takes over the fields assigned below, so whatever
    // is not assigned keeps its value. The changes go into a private copy: requests that hold the
    // old pointer go on reading an object that nobody writes to.
    std::shared_ptr<stServerConfig> pNext = std::make_shared<stServerConfig>(*Live());
    for (stService& svc : pNext->services) {
        const stService* pNew = cfg.FindService(svc.strId);
        // A service missing from the new configuration keeps running with what it had, and one
        // that is new there is not added. Either way the list of ids differs, which the log line
        // below tells.
        if (!pNew)
            continue;
        svc.strName = pNew->strName;
        svc.strDescription = pNew->strDescription;
        svc.clientTypes = pNew->clientTypes;
        svc.adminClientTypes = pNew->adminClientTypes;
        svc.bAdminOnly = pNew->bAdminOnly;
        svc.clientIps = pNew->clientIps;
        svc.channels = pNew->channels;
        svc.procedures = pNew->procedures;
    }
    {
        // Requests take this mutex in Live, so it is held for the exchange of the pointer and not
        // for the copying above.
        std::lock_guard<std::mutex> lock(m_liveMutex);
        m_pLive = pNext;
    }
    // Compared with the configuration of the start, so a change that waits for a restart is named
    // again at each later reload that still contains it.
    const QStringList kept = RestartOnlyChanges(m_cfg, cfg);
    Log(kept.isEmpty() ? QStringLiteral("configuration reloaded")
                       : QStringLiteral("configuration reloaded; these keep their running value until a restart: %1")
                             .arg(kept.join(QStringLiteral(", "))));
}

// Requests the connection layer turns away before they are whole.
std::string CVeskSqlServer::Refused(const CHttpFrontEnd::stRefused& refused)
{
    // No handler runs for these requests, so the envelope and the log line are made here. The body
    // goes back to the front end, and the code is 1011 whatever HTTP status was chosen there.
    QJsonObject obj;
    obj.insert(QStringLiteral("code"), CODE_BAD_REQUEST);
    obj.insert(QStringLiteral("message"), QLatin1String(refused.szReason));
    std::string strBody = QJsonDocument(obj).toJson(QJsonDocument::Compact).toStdString();
    stRequestLine line;
    line.strClient = refused.strClient;
    line.strMethod = refused.strMethod;
    line.strPath = refused.strPath;
    line.nStatus = refused.nStatus;
    line.nCode = CODE_BAD_REQUEST;
    line.strReason = QLatin1String(refused.szReason);
    line.dSeconds = refused.dSeconds;
    line.nBytesIn = refused.nBytesIn;
    line.nBytesOut = strBody.size();
    LogRequest(line);
    return strBody;
}

// Code and message are inserted after the handler's members, so a member with one of these names
// would be overwritten. An nMaxBytes of 0 means that the size is not checked.
void CVeskSqlServer::Send(stHttpReply& res, const stReply& reply, qint64 nMaxBytes)
{
    QJsonObject obj = reply.members;
    obj.insert(QStringLiteral("code"), reply.nCode == CODE_DB_DOWN ? CODE_NO_SERVICE : reply.nCode);
    obj.insert(QStringLiteral("message"), reply.strMessage);
    QByteArray baBody = QJsonDocument(obj).toJson(QJsonDocument::Compact);
    int nCode = reply.nCode;
    // The envelope carries strMessage in any case; a separate strLogReason, where one is set,
    // replaces it in the log alone.
    QString strLogReason = reply.strLogReason.isEmpty() ? reply.strMessage : reply.strLogReason;
    // The rows were counted while they were built; escapes can still make the text longer.
    if (nMaxBytes > 0 && baBody.size() > nMaxBytes) {
        // The whole reply is given up, not shortened: with a limit of 1000 bytes and a text of
        // 1200, the client gets DB_FAILED with status 409 and a message about the size, without
        // the members. The short replacement is not measured again.
        baBody.clear();
        nCode = DB_FAILED;
        strLogReason = CReplyBudget(nMaxBytes, 0).OverBytesText();
        QJsonObject over;
        over.insert(QStringLiteral("code"), nCode);
        over.insert(QStringLiteral("message"), strLogReason);
        baBody = QJsonDocument(over).toJson(QJsonDocument::Compact);
    }
    res.Set(StatusOf(nCode), baBody.toStdString(), "application/json; charset=utf-8");
    // The status has been chosen by now, so -1005 can become 1005: the log and the metrics then
    // show the code that the client saw.
    res.nCode = nCode == CODE_DB_DOWN ? CODE_NO_SERVICE : nCode;
    res.strLogReason = strLogReason.toStdString();
}

namespace {

// Local time with its offset from UTC, so lines from hosts in other zones compare.
QString LogTime()
{
    const QDateTime now = QDateTime::currentDateTime();
    // Qt writes a local time in ISO form without any offset. Converted to a time with a fixed
    // offset, the same moment ends in, say, "+02:00".
    return now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

// The caller passes the whole line with its line break, and it goes out in one fwrite. The stream
// is locked for the length of a call, so lines from two threads do not get mixed.
void WriteLine(const QByteArray& baLine)
{
    std::fwrite(baLine.constData(), 1, static_cast<size_t>(baLine.size()), stderr);
}

} // namespace

// The JSON form escapes line breaks in strText, while the plain form writes it as it comes. A
// caller that quotes a client therefore passes the quoted part through Printable first, as Login
// does.
void CVeskSqlServer::Log(const QString& strText) const
{
    if (m_bQuiet)
        return;
    if (m_cfg.bJsonLog) {
        const QJsonObject obj{{QStringLiteral("time"), LogTime()}, {QStringLiteral("message"), strText}};
        WriteLine(QJsonDocument(obj).toJson(QJsonDocument::Compact) + '\n');
        return;
    }
    WriteLine((LogTime() + QLatin1Char(' ') + strText + QLatin1Char('\n')).toUtf8());
}

// The metrics count every request, also when the log is quiet.
void CVeskSqlServer::LogRequest(const stRequestLine& line)
{
    QString strService, strOperation;
    // m_cfg will do here although a live configuration exists: a reload neither adds nor removes
    // services, so both know the same ids.
    Classify(m_cfg, line.strMethod, line.strPath, strService, strOperation);
    m_metrics.Count(strService, strOperation, line.nCode, line.dSeconds);
    if (m_bQuiet)
        return;
    // 0.01234 s becomes "12.3" in the plain line; the JSON line takes the unrounded number of
    // milliseconds.
    const QString strMs = QString::number(line.dSeconds * 1000, 'f', 1);
    if (m_cfg.bJsonLog) {
        // JSON escapes what could forge a line; the path and reason are cut all the same.
        QJsonObject obj{{QStringLiteral("time"), LogTime()},
                        {QStringLiteral("client"), FromStd(line.strClient)},
                        {QStringLiteral("method"), Printable(line.strMethod)},
                        {QStringLiteral("path"), Printable(line.strPath)},
                        {QStringLiteral("status"), line.nStatus},
                        {QStringLiteral("ms"), line.dSeconds * 1000},
                        {QStringLiteral("bytesIn"), static_cast<qint64>(line.nBytesIn)},
                        {QStringLiteral("bytesOut"), static_cast<qint64>(line.nBytesOut)}};
        // Code and reason are written for refusals and failures alone; 0 and -1 have no reason to
        // show.
        if (line.nCode > 0) {
            obj.insert(QStringLiteral("code"), line.nCode);
            obj.insert(QStringLiteral("reason"), line.strReason);
        }
        WriteLine(QJsonDocument(obj).toJson(QJsonDocument::Compact) + '\n');
        return;
    }
    // The seven values go into a single arg call, which replaces the markers in one pass. With
    // chained calls, a "%5" in a client's path would be taken for a marker and filled with a later
    // value.
    QString strText = QStringLiteral("%1 %2 %3 -> %4 (%5 ms, %6 B in, %7 B out)")
                          .arg(FromStd(line.strClient), Printable(line.strMethod), Printable(line.strPath),
                               QString::number(line.nStatus), strMs, QString::number(line.nBytesIn),
                               QString::number(line.nBytesOut));
    if (line.nCode > 0)
        strText += QStringLiteral(" code %1: %2").arg(QString::number(line.nCode), line.strReason);
    Log(strText);
}

// Adds the state of the moment, read from the backends and the token store, to the counters that
// LogRequest keeps up.
void CVeskSqlServer::OnMetrics(stHttpReply& res) const
{
    QString str = m_metrics.Text();
    str += QStringLiteral(
        "# HELP vesksqld_db_connections_in_use Database connections lent to requests now.\n"
        "# TYPE vesksqld_db_connections_in_use gauge\n");
    // Goes over the services twice, once for each gauge, because the Prometheus text format wants
    // the samples of one metric together under its own HELP and TYPE lines. The index i fits both
    // lists, as PrepareDatabases filled them in the same order.
    for (size_t i = 0; i < m_cfg.services.size(); ++i) {
        str += QStringLiteral("vesksqld_db_connections_in_use{service=%1} %2\n")
                   .arg(CMetrics::Label(m_cfg.services[i].strId))
                   .arg(m_backends[i]->InUse());
    }
    str += QStringLiteral(
        "# HELP vesksqld_db_connections_waiting Requests waiting for a free pooled connection.\n"
        "# TYPE vesksqld_db_connections_waiting gauge\n");
    for (size_t i = 0; i < m_cfg.services.size(); ++i) {
        str += QStringLiteral("vesksqld_db_connections_waiting{service=%1} %2\n")
                   .arg(CMetrics::Label(m_cfg.services[i].strId))
                   .arg(m_backends[i]->Waiting());
    }
    // One figure without a service label, since the services that use m_tokens share it.
    str += QStringLiteral(
        "# HELP vesksqld_tokens_stored Tokens this process keeps in memory (SQLite services), expired ones"
        " still answered included; PostgreSQL services keep theirs in the database.\n"
        "# TYPE vesksqld_tokens_stored gauge\n"
        "vesksqld_tokens_stored %1\n").arg(m_tokens.Count());
    res.Set(200, str.toStdString(), "text/plain; version=0.0.4; charset=utf-8");
}

// ---- Health --------------------------------------------------------------------

void CVeskSqlServer::OnReady(stHttpReply& res)
{
    QString strWhy;
    const bool bReady = Ready(strWhy);
    // The database's own reason goes to the log only: the check answers anyone.
    res.Set(bReady ? 200 : 503, bReady ? "ok\n" : "not ready: " + strWhy.toStdString() + "\n",
            "text/plain; charset=utf-8");
}

// Works with two locks: m_ready.mutex guards the stored answer and is held briefly, while
// m_ready.checking is held by the one caller that pings the databases. Where both are held,
// checking was taken first; a change has to keep that order, or two callers could wait for each
// other.
bool CVeskSqlServer::Ready(QString& strWhy)
{
    using Clock = std::chrono::steady_clock;
    // The last answer, when there is one young enough (any age: bAnyAge).
    const auto last = [this, &strWhy](bool bAnyAge, bool& bReady) {
        std::lock_guard<std::mutex> lock(m_ready.mutex);
        // An answer is young for less than one second after its check ended: one that is 0.9 s old
        // is given again, one that is 1.0 s old leads to a new check. With bAnyAge it is enough
        // that some check has ended before.
        if (!m_ready.bKnown || (!bAnyAge && Clock::now() - m_ready.when >= std::chrono::seconds(1)))
            return false;
        strWhy = m_ready.strWhy;
        bReady = m_ready.bReady;
        return true;
    };
    bool bLast = false;
    if (last(false, bLast))
        return bLast;
    // A check that waits for a database holds no other request: they take the last answer.
    std::unique_lock<std::mutex> checking(m_ready.checking, std::try_to_lock);
    // Somebody else is checking now. If a database takes five seconds to fail, callers in the
    // meantime get the previous answer at once, even though it is older than a second.
    if (!checking.owns_lock()) {
        if (last(true, bLast))
            return bLast;
        // Reached when no check has ever ended, as just after the start. The caller waits for the
        // running one and then looks for its answer before starting a check of its own.
        checking.lock();
        if (last(false, bLast))
            return bLast;
    }
    bool bReady = true;
    QString strFailed;
    for (const stService& svc : m_cfg.services) {
        QString strReason;
        // The first database that fails decides and the rest are not asked, so strWhy names at
        // most one service.
        if (BackendOf(svc).Ping(strReason) != DB_OK) {
            bReady = false;
            strFailed = QStringLiteral("the database of service \"%1\" does not answer").arg(svc.strId);
            Log(QStringLiteral("service %1: its database cannot be opened: %2").arg(svc.strId, strReason));
            break;
        }
    }
    // Taken after the pings, so a slow database does not block readers of the stored answer. The
    // checking lock is released only when the function returns, hence after the answer is stored,
    // and a caller waiting for it finds that answer.
    std::lock_guard<std::mutex> lock(m_ready.mutex);
    m_ready.bKnown = true;
    m_ready.bReady = bReady;
    m_ready.strWhy = strFailed;
    m_ready.when = Clock::now();
    strWhy = strFailed;
    return bReady;
}

// ---- GET queries -------------------------------------------------------------

void CVeskSqlServer::OnServerList(const stHttpRequest&, stHttpReply& res)
{
    QJsonArray servers;
    // The loop reads services owned by this configuration, so the pointer is kept until it is
    // done.
    const std::shared_ptr<const stServerConfig> live = Live();
    for (const stService& svc : live->services) {
        QJsonObject server;
        server.insert(QStringLiteral("id"), svc.strId);
        server.insert(QStringLiteral("name"), svc.strName);
        server.insert(QStringLiteral("description"), svc.strDescription);
        servers.append(server);
    }
    stReply reply;
    reply.members.insert(QStringLiteral("servers"), servers);
    Send(res, reply);
}

// Wraps a member function as a route handler: it finds the service named by the first path part,
// calls the handler with it and sends the reply. pSvc points into the configuration that live
// holds, so live has to last until the handler has returned.
CHttpRouter::Handler CVeskSqlServer::ForService(ServiceHandler handler, qint64 nMaxBytes)
{
    return [this, handler, nMaxBytes](const stHttpRequest& req, stHttpReply& res) {
        stReply reply;
        // The service stays as it was when the request began, also through a reload.
        const std::shared_ptr<const stServerConfig> live = Live();
        const stService* pSvc = live->FindService(FromStd(req.params[0]));
        if (!pSvc) {
            reply.nCode = CODE_NO_SERVICE;
            reply.strMessage = QStringLiteral("no such service");
        } else {
            reply = (this->*handler)(*pSvc, req);
        }
        Send(res, reply, nMaxBytes);
    };
}

CVeskSqlServer::stReply CVeskSqlServer::ServiceInfo(const stService& svc, const stHttpRequest&)
{
    stReply reply;
    QJsonArray procedures;
    // Only the names go out; the statements behind a procedure stay in the service.
    for (const auto& proc : svc.procedures)
        procedures.append(proc.first);
    reply.members.insert(QStringLiteral("id"), svc.strId);
    reply.members.insert(QStringLiteral("name"), svc.strName);
    reply.members.insert(QStringLiteral("description"), svc.strDescription);
    reply.members.insert(QStringLiteral("clientTypes"), QJsonArray::fromStringList(svc.clientTypes));
    reply.members.insert(QStringLiteral("adminOnly"), svc.bAdminOnly);
    reply.members.insert(QStringLiteral("procedures"), procedures);
    return reply;
}

CVeskSqlServer::stReply CVeskSqlServer::Channels(const stService& svc, const stHttpRequest&)
{
    stReply reply;
    reply.members.insert(QStringLiteral("channels"), svc.channels);
    return reply;
}

// Each step runs only if the one before gave 0, and the failing step leaves its code and message
// in the reply. The session ends with db when the function returns.
CVeskSqlServer::stReply CVeskSqlServer::DatabaseInfo(const stService& svc, const stHttpRequest& req)
{
    stReply reply;
    DbSession db;
    QJsonArray tables;
    // This path names no client type, so an empty one is passed, and CheckToken accepts a token of
    // this service whatever client type it was issued for.
    if ((reply.nCode = CheckToken(svc, QString(), req, reply.strMessage)) == 0
        && (reply.nCode = OpenDatabase(svc, db, reply.strMessage)) == 0) {
        reply.nCode = db->Tables(tables, reply.strMessage);
        if (reply.nCode == DB_UNAVAILABLE) {
            reply.nCode = Unavailable(svc, reply.strMessage, reply.strMessage);
        } else if (reply.nCode == DB_OK) {
            reply.members.insert(QStringLiteral("database"), BackendOf(svc).DisplayName());
            reply.members.insert(QStringLiteral("tables"), tables);
        }
    }
    return reply;
}

// ---- POST: login and the database operations ------------------------------------

CVeskSqlServer::stReply CVeskSqlServer::Post(const stService& svc, const stHttpRequest& req)
{
    const QString strClientType = FromStd(req.params[1]);
    const QString strOp = FromStd(req.params[2]);
    // Sorted out before Operation, because a client that logs in has no token to show yet.
    if (strOp == QLatin1String("login"))
        return Login(svc, strClientType, req);
    return Operation(svc, strClientType, strOp, req);
}

// Both the address the client names and the one it connects from must be
// allowed: the named one alone is whatever the client chooses to say.
CVeskSqlServer::stReply CVeskSqlServer::Login(const stService& svc, const QString& strClientType,
                                              const stHttpRequest& req)
{
    stReply reply;
    bool bOk = false;
    // Parsed first but judged later: a client type that is not allowed gets its own code even when
    // the body is malformed, since bOk is tested after the checks on the type.
    const QJsonObject request = ParseRequest(req.strBody, bOk);
    const QJsonValue clientIp = request.value(QLatin1String("clientIp"));
    if (!svc.AllowsClientType(strClientType)) {
        reply.nCode = CODE_CLIENT_TYPE;
        reply.strMessage = QStringLiteral("client type not allowed for this service");
    } else if (svc.bAdminOnly && !svc.IsAdminType(strClientType)) {
        reply.nCode = CODE_ADMIN_ONLY;
        reply.strMessage = QStringLiteral("only administrators may log in to this service");
    } else if (!bOk || !clientIp.isString()) {
        reply.nCode = CODE_BAD_REQUEST;
        reply.strMessage = QStringLiteral("the login text must be a JSON object with a string \"clientIp\"");
    } else if (!svc.AllowsIp(clientIp.toString()) || !svc.AllowsIp(FromStd(req.strClientIp))) {
        reply.nCode = CODE_LOGIN_REFUSED;
        reply.strMessage = QStringLiteral("login refused: the client address is not allowed for this service");
        // Written in addition to the request's own log line, which does not have the address that
        // the client named.
        Log(QStringLiteral("login to %1 refused for %2 (named %3)")
                .arg(svc.strId, Printable(req.strClientIp), Printable(clientIp.toString().toStdString())));
    } else {
        QString strToken, strWhy;
        if (!KeeperOf(svc).Issue(svc.strId, strClientType, strToken, strWhy)) {
            reply.nCode = Unavailable(svc, strWhy, reply.strMessage);
        } else {
            reply.members.insert(QStringLiteral("token"), strToken);
            // The same setting that m_tokens was constructed with. A reload changes neither, so
            // the time told to the client matches the store.
            reply.members.insert(QStringLiteral("expiresIn"), m_cfg.dTokenLifetimeSeconds);
        }
    }
    return reply;
}

// Returns 0 for a token that fits, else the reply code with its text in strMessage. The keeper
// only knows whether a token exists and is in time; whether it belongs to this service and client
// type is decided here.
int CVeskSqlServer::CheckToken(const stService& svc, const QString& strClientType,
                               const stHttpRequest& req, QString& strMessage) const
{
    // A header that is missing or holds nothing but spaces ends in the same reply, without asking
    // the keeper.
    const QString strToken = FromStd(req.Header("Token")).trimmed();
    if (strToken.isEmpty()) {
        strMessage = QStringLiteral("the request carries no token");
        return CODE_EMPTY_TOKEN;
    }
    stTokenInfo info;
    QString strWhy;
    switch (KeeperOf(svc).Find(strToken, info, strWhy)) {
    case CTokenKeeper::Check::Unavailable:
        return Unavailable(svc, strWhy, strMessage);
    case CTokenKeeper::Check::Unknown:
        strMessage = QStringLiteral("unknown token");
        return CODE_INVALID_TOKEN;
    // Decided before the service is compared, so an expired token issued for another service is
    // reported as expired, not as invalid.
    case CTokenKeeper::Check::Expired:
        strMessage = QStringLiteral("the token has expired; log in again");
        return CODE_EXPIRED_TOKEN;
    case CTokenKeeper::Check::Valid:
        break;
    }
    // The in-process store finds a token no matter which service it was issued for. Without this
    // comparison, a login to one service would open the others that share the store.
    if (info.strServiceId != svc.strId) {
        strMessage = QStringLiteral("the token was issued for another service");
        return CODE_INVALID_TOKEN;
    }
    if (!strClientType.isEmpty() && info.strClientType != strClientType) {
        strMessage = QStringLiteral("the token was issued for another client type");
        return CODE_TOKEN_CLIENT_TYPE;
    }
    return 0;
}

// Whatever keeps the session from opening is reported as CODE_DB_DOWN. The stop flag goes along by
// address, so the server object must outlive the session.
int CVeskSqlServer::OpenDatabase(const stService& svc, DbSession& db, QString& strMessage) const
{
    QString strWhy;
    if (BackendOf(svc).Open(db, &m_bStopStatements, strWhy) != DB_OK)
        return Unavailable(svc, strWhy, strMessage);
    return 0;
}

// Refuses in a fixed order: operation name, client type, token, body. The session is opened last,
// so a request turned away by these checks takes up none.
CVeskSqlServer::stReply CVeskSqlServer::Operation(const stService& svc, const QString& strClientType,
                                                  const QString& strOp, const stHttpRequest& req)
{
    stReply reply;
    enum class Op { None, Single, Procedure, Batch, BatchTransaction } op = Op::None;
    StatementKind kind = StatementKind::Read;
    for (const auto& row : g_singleOps) {
        if (strOp == QLatin1String(row.szName)) {
            op = Op::Single;
            kind = row.kind;
        }
    }
    if (strOp == QLatin1String("Procedure"))
        op = Op::Procedure;
    else if (strOp == QLatin1String("Batch"))
        op = Op::Batch;
    else if (strOp == QLatin1String("BatchTransaction"))
        op = Op::BatchTransaction;

    // An empty name leaves op at None as well, so this test must stand before the next one, or the
    // client would get 1010 instead of 1009.
    if (strOp.isEmpty()) {
        reply.nCode = CODE_EMPTY_OPERATION;
        reply.strMessage = QStringLiteral("the operation name is empty");
        return reply;
    }
    if (op == Op::None) {
        reply.nCode = CODE_INVALID_OPERATION;
        reply.strMessage = QStringLiteral("no such operation");
        return reply;
    }
    // Asked again although Login has asked before: svc comes from the live configuration, so a
    // client type removed by a reload is refused here even with a token that is still valid.
    if (!svc.AllowsClientType(strClientType)) {
        reply.nCode = CODE_CLIENT_TYPE;
        reply.strMessage = QStringLiteral("client type not allowed for this service");
        return reply;
    }
    if ((reply.nCode = CheckToken(svc, strClientType, req, reply.strMessage)) != 0)
        return reply;
    bool bOk = false;
    const QJsonObject request = ParseRequest(req.strBody, bOk);
    if (!bOk) {
        reply.nCode = CODE_BAD_REQUEST;
        reply.strMessage = QStringLiteral("the request text is not a JSON object");
        return reply;
    }
    DbSession db;
    if ((reply.nCode = OpenDatabase(svc, db, reply.strMessage)) != 0)
        return reply;
    // One budget serves the whole request. RunPrepared hands the same object to each statement, so
    // the replies of a batch count together against maxReplyBytes.
    CReplyBudget budget(m_cfg.nMaxReplyBytes, m_cfg.nStatementTimeoutMs);
    // A client that hangs up has its statements cancelled: nobody waits for them.
    budget.WatchClient(req.nClientSocket);
    switch (op) {
    case Op::Single: reply = RunSingle(*db, budget, kind, request); break;
    case Op::Procedure: reply = RunProcedure(*db, budget, svc, request); break;
    case Op::Batch: reply = RunBatch(*db, budget, request, false); break;
    case Op::BatchTransaction: reply = RunBatch(*db, budget, request, true); break;
    case Op::None: break;
    }
    // The run functions return a new reply that replaces the earlier one, so the log reason can be
    // added only now, while the session is still open to be asked for it.
    if (reply.nCode != DB_OK)
        reply.strLogReason = db->LogReason();
    // A connection lost halfway: whatever ran in a transaction was rolled back.
    if (reply.nCode == DB_UNAVAILABLE) {
        reply.nCode = Unavailable(svc, reply.strMessage, reply.strMessage);
        // Results and a failed statement's number would contradict a reply that says the database
        // is not available.
        reply.members = QJsonObject();
    }
    return reply;
}

// A read runs in a read-only transaction where the backend has one; a single
// write commits on its own.
CVeskSqlServer::stReply CVeskSqlServer::RunSingle(CDbSession& db, CReplyBudget& budget, StatementKind kind,
                                                  const QJsonObject& request)
{
    // Prepares and binds before a transaction begins, so a malformed statement does not start one.
    // The chain stops at the first step that fails, with that step's code and message in the
    // reply.
    stReply reply;
    const QJsonValue sql = request.value(QLatin1String("sql"));
    const QJsonValue params = request.value(QLatin1String("params"));
    DbStatement stmt;
    if (!sql.isString()) {
        reply.nCode = DB_INVALID;
        reply.strMessage = QStringLiteral("\"sql\" must be a string");
    } else if ((reply.nCode = db.Prepare(sql.toString(), kind, stmt, reply.strMessage)) == DB_OK
               && (reply.nCode = db.BindPositional(*stmt, params, reply.strMessage)) == DB_OK
               && (kind != StatementKind::Read
                   || (reply.nCode = db.Begin(CDbSession::Tx::ReadOnly, reply.strMessage)) == DB_OK)
               && (reply.nCode = db.Run(*stmt, m_cfg.nMaxRows, budget, reply.members, reply.strMessage)) == DB_OK) {
        // Also reached by a write, for which Begin was not called. A backend must therefore accept
        // Commit, and Rollback below, without an open transaction.
        reply.nCode = db.Commit(reply.strMessage);
    }
    if (reply.nCode != DB_OK) {
        db.Rollback();
        // Run writes straight into these members, so after a failure, also one of Commit, they are
        // emptied and no rows go out with an error code.
        reply.members = QJsonObject();
    }
    return reply;
}

// Every statement is checked and bound before the first one runs, so a badly
// formed batch changes nothing.
CVeskSqlServer::stReply CVeskSqlServer::RunBatch(CDbSession& db, CReplyBudget& budget, const QJsonObject& request,
                                                 bool bTransaction)
{
    stReply reply;
    // A missing member and one that is not an array both become an empty array here and get the
    // same message.
    const QJsonArray statements = request.value(QLatin1String("statements")).toArray();
    if (statements.isEmpty()) {
        reply.nCode = DB_INVALID;
        reply.strMessage = QStringLiteral("\"statements\" must be a non-empty array");
        return reply;
    }
    // Owns the statements until the run is over. An early return releases those prepared so far.
    std::vector<DbStatement> prepared(static_cast<size_t>(statements.size()));
    for (int i = 0; i < statements.size(); ++i) {
        // An element that is not an object becomes an empty one, has no "sql" and is refused by
        // the test below.
        const QJsonObject one = statements.at(i).toObject();
        const QJsonValue sql = one.value(QLatin1String("sql"));
        QString strWhy;
        // Starts as DB_INVALID for the branch that finds no string and calls nothing that would
        // set a code.
        int nCode = DB_INVALID;
        if (!sql.isString())
            strWhy = QStringLiteral("\"sql\" must be a string");
        else if ((nCode = db.Prepare(sql.toString(), StatementKind::Any, prepared[i], strWhy)) == DB_OK)
            nCode = db.BindPositional(*prepared[i], one.value(QLatin1String("params")), strWhy);
        if (nCode != DB_OK) {
            reply.nCode = nCode;
            reply.strMessage = QStringLiteral("statement %1: %2").arg(QString::number(i + 1), strWhy);
            return reply;
        }
    }
    return RunPrepared(db, budget, prepared, bTransaction);
}

// Runs checked statements in order. In a transaction a failing statement rolls
// back all of them; outside one, those before it stay applied.
CVeskSqlServer::stReply CVeskSqlServer::RunPrepared(CDbSession& db, CReplyBudget& budget,
                                                    std::vector<DbStatement>& prepared, bool bTransaction)
{
    stReply reply;
    if (bTransaction && (reply.nCode = db.Begin(CDbSession::Tx::Write, reply.strMessage)) != DB_OK)
        return reply;
    QJsonArray results;
    for (size_t i = 0; i < prepared.size(); ++i) {
        QJsonObject result;
        QString strWhy;
        // The row limit is passed anew for each statement, while the budget is the one shared by
        // the request.
        const int nCode = db.Run(*prepared[i], m_cfg.nMaxRows, budget, result, strWhy);
        if (nCode != DB_OK) {
            // Called outside a transaction as well; the statements before this one have then been
            // committed on their own and stay.
            db.Rollback();
            if (nCode == DB_UNAVAILABLE) {
                reply.nCode = nCode;
                // The bare reason is enough, because Operation logs it and puts its own text in
                // its place.
                reply.strMessage = strWhy;
                return reply;
            }
            reply.nCode = nCode;
            // Counts from 1 for the client: if the third statement fails, i is 2, so the text
            // names statement 3 and, outside a transaction, 2 statements applied before it.
            // failedStatement is 3 as well.
            reply.strMessage = bTransaction
                ? QStringLiteral("statement %1 failed: %2; the transaction was rolled back")
                      .arg(QString::number(i + 1), strWhy)
                : QStringLiteral("statement %1 failed: %2; the %3 statement(s) before it were applied")
                      .arg(QString::number(i + 1), strWhy, QString::number(i));
            reply.members.insert(QStringLiteral("failedStatement"), static_cast<int>(i + 1));
            return reply;
        }
        results.append(result);
    }
    if (bTransaction && (reply.nCode = db.Commit(reply.strMessage)) != DB_OK)
        return reply;
    // Added only after Commit has succeeded, so a client does not see results of a transaction
    // that was not kept.
    reply.members.insert(QStringLiteral("results"), results);
    return reply;
}

// Runs SQL from the configuration; the client supplies a name and parameters. The procedure is
// looked up in the service of the live configuration, so a reload takes effect with the next
// request.
CVeskSqlServer::stReply CVeskSqlServer::RunProcedure(CDbSession& db, CReplyBudget& budget, const stService& svc,
                                                     const QJsonObject& request)
{
    stReply reply;
    // A missing name, or one that is not a string, becomes an empty text and is looked up like any
    // other.
    const QString strName = request.value(QLatin1String("name")).toString();
    const QJsonValue params = request.value(QLatin1String("params"));
    const auto it = svc.procedures.find(strName);
    if (it == svc.procedures.end()) {
        reply.nCode = DB_INVALID;
        reply.strMessage = QStringLiteral("no such procedure");
        return reply;
    }
    // The member may be left out, which later counts as an empty object. A JSON null is present
    // but not an object, so it is refused.
    if (!params.isUndefined() && !params.isObject()) {
        reply.nCode = DB_INVALID;
        reply.strMessage = QStringLiteral("\"params\" must be an object");
        return reply;
    }
    const QStringList& statements = it->second.statements;
    std::vector<DbStatement> prepared(static_cast<size_t>(statements.size()));
    for (int i = 0; i < statements.size(); ++i) {
        QString strWhy;
        // All statements are prepared and bound before the first one runs, each with the same
        // parameter object. A failure here returns before any transaction has begun.
        int nCode = db.Prepare(statements.at(i), StatementKind::Procedure, prepared[i], strWhy);
        if (nCode == DB_OK)
            nCode = db.BindNamed(*prepared[i], params.toObject(), strWhy);
        if (nCode != DB_OK) {
            reply.nCode = nCode;
            reply.strMessage = QStringLiteral("statement %1: %2").arg(QString::number(i + 1), strWhy);
            return reply;
        }
    }
    // The last argument makes a procedure one transaction: if a later statement fails, the earlier
    // ones are undone too.
    return RunPrepared(db, budget, prepared, true);
}
