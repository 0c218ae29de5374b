/*
 * Turns the JSON configuration text into a stServerConfig and, when that fails, helps to find the
 * line at fault. ParseConfig reads the global settings first and then each service through
 * ReadService, which hands PostgreSQL settings on to ReadPgService and ReadPgConnection. The
 * helpers return false with a message in strError, and reading stops at the first failure.
 * Optional numbers that are absent keep the value already in the target. ConfigErrorLine works
 * from the message alone, searching the text for the names quoted in it, so the wording of
 * messages matters to it.
 */
#include "serviceconfig.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>

namespace {

// "line L, column C" of the character before a byte offset (Qt's parser
// reports the offset after the character it stopped at); columns count
// characters, not bytes.
QString TextPosition(const QByteArray& baText, int nOffset)
{
    nOffset = qBound(0, nOffset - 1, static_cast<int>(baText.size()));
    int nLine = 1;
    int nColumn = 1;
    for (int i = 0; i < nOffset; ++i) {
        const unsigned char c = static_cast<unsigned char>(baText[i]);
        if (c == '\n') {
            ++nLine;
            nColumn = 1;
        } else if ((c & 0xC0) != 0x80) {
            // UTF-8 continuation bytes are skipped, so a Chinese character of three bytes moves
            // the column by one.
            ++nColumn;
        }
    }
    return QStringLiteral("line %1, column %2").arg(nLine).arg(nColumn);
}

// A misspelt key would silently fall back to a default, so unknown keys fail.
bool OnlyKnownKeys(const QJsonObject& obj, const QStringList& known, const QString& strWhere,
                   QString& strError)
{
    for (const QString& strKey : obj.keys()) {
        if (!known.contains(strKey)) {
            strError = QStringLiteral("%1: unknown key \"%2\"").arg(strWhere, strKey);
            return false;
        }
    }
    return true;
}

// An absent value leaves the list as it was, while an empty array clears it. On a wrong item the
// list is left partly filled, so callers must give up on false.
bool ReadStringList(const QJsonValue& value, QStringList& list, const QString& strWhere,
                    QString& strError)
{
    if (value.isUndefined())
        return true;
    if (!value.isArray()) {
        strError = QStringLiteral("%1 must be an array of strings").arg(strWhere);
        return false;
    }
    list.clear();
    for (const QJsonValue& item : value.toArray()) {
        if (!item.isString()) {
            strError = QStringLiteral("%1 must be an array of strings").arg(strWhere);
            return false;
        }
        list << item.toString();
    }
    return true;
}

// A script or statement may be written as one string or as an array of lines.
bool ReadText(const QJsonValue& value, QString& strText, const QString& strWhere, QString& strError)
{
    // An absent value gives an empty text, not an error. Anything that is neither a string nor an
    // array is refused by ReadStringList below.
    if (value.isUndefined() || value.isString()) {
        strText = value.toString();
        return true;
    }
    QStringList lines;
    if (!ReadStringList(value, lines, strWhere, strError))
        return false;
    strText = lines.join(QLatin1Char('\n'));
    return true;
}

// Numbers beyond their sensible range are refused: a typo of a few digits
// would otherwise overflow a count or keep tokens valid for centuries.
bool ReadNumber(const QJsonObject& obj, const char* szKey, double dMin, double dMax, bool bWhole,
                double& dValue, QString& strError)
{
    const QJsonValue value = obj.value(QLatin1String(szKey));
    if (value.isUndefined())
        return true;
    const double d = value.toDouble();
    // The range test is written as a negation so that a NaN would fail it too. With bWhole, 2.0 is
    // accepted and 2.5 is refused.
    if (!value.isDouble() || !(d >= dMin && d <= dMax) || (bWhole && d != std::floor(d))) {
        // Twelve digits show the largest limit in full, 1073741824; the default of six would print
        // 1.07374e+09.
        strError = QStringLiteral("\"%1\" must be a %2 from %3 to %4")
                       .arg(QLatin1String(szKey), QLatin1String(bWhole ? "whole number" : "number"),
                            QString::number(dMin, 'g', 12), QString::number(dMax, 'g', 12));
        return false;
    }
    dValue = d;
    return true;
}

// The present value of nValue goes in as the default and comes back unchanged when the key is
// absent, without being held against the range. The cast is not checked, so dMin and dMax must fit
// into T.
template <typename T>
bool ReadInt(const QJsonObject& obj, const char* szKey, double dMin, double dMax, T& nValue, QString& strError)
{
    double d = static_cast<double>(nValue);
    if (!ReadNumber(obj, szKey, dMin, dMax, true, d, strError))
        return false;
    nValue = static_cast<T>(d);
    return true;
}

// Serves both a service's own connection and its separate token connection. serviceKeys adds the
// keys that are valid only for the former, so "tokens" inside "tokens" is an unknown key.
bool ReadPgConnection(const QJsonValue& value, const QString& strBaseDir, stPgConnection& pg,
                      const QString& strWhere, QString& strError, const QStringList& serviceKeys = QStringList())
{
    static const QStringList s_keys = {QStringLiteral("connection"), QStringLiteral("passwordEnv"),
                                       QStringLiteral("passwordFile"), QStringLiteral("poolSize"),
                                       QStringLiteral("connectTimeoutSeconds")};
    const QJsonObject obj = value.toObject();
    // A value that is no object fails the first test before OnlyKnownKeys can write a message. The
    // empty strError then tells the two failures apart, so strError has to be empty on entry.
    if (!value.isObject() || !OnlyKnownKeys(obj, s_keys + serviceKeys, strWhere, strError)) {
        if (strError.isEmpty())
            strError = strWhere + QStringLiteral(" must be an object");
        return false;
    }
    pg.strConnection = obj.value(QLatin1String("connection")).toString();
    if (pg.strConnection.isEmpty()) {
        strError = strWhere + QStringLiteral(" needs a \"connection\" string");
        return false;
    }
    pg.strPasswordEnv = obj.value(QLatin1String("passwordEnv")).toString();
    const QString strFile = obj.value(QLatin1String("passwordFile")).toString();
    // A relative path is taken from strBaseDir and not from the process's working directory; an
    // absolute path stays as it is.
    if (!strFile.isEmpty())
        pg.strPasswordFile = QDir::cleanPath(QDir(strBaseDir).absoluteFilePath(strFile));
    if (!pg.strPasswordEnv.isEmpty() && !pg.strPasswordFile.isEmpty()) {
        strError = strWhere + QStringLiteral(" takes \"passwordEnv\" or \"passwordFile\", not both");
        return false;
    }
    // ReadInt names only the key, so its message is collected apart and put behind the place, as
    // in: service "a" postgres "poolSize" must be a whole number from 1 to 1000.
    QString strWhy;
    if (!ReadInt(obj, "poolSize", 1, 1000, pg.nPoolSize, strWhy)
        || !ReadInt(obj, "connectTimeoutSeconds", 1, 3600, pg.nConnectTimeoutSeconds, strWhy)) {
        strError = strWhere + QLatin1Char(' ') + strWhy;
        return false;
    }
    return true;
}

bool ReadPgService(const QJsonValue& value, const QString& strBaseDir, stPgService& pg, const QString& strWhere,
                   QString& strError)
{
    static const QStringList s_keys = {QStringLiteral("tokens"), QStringLiteral("allowSuperuser")};
    // The keys read further down must be passed along here, or the shared reader would refuse them
    // as unknown.
    if (!ReadPgConnection(value, strBaseDir, pg, strWhere, strError, s_keys))
        return false;
    const QJsonObject obj = value.toObject();
    const QJsonValue tokens = obj.value(QLatin1String("tokens"));
    if (!tokens.isUndefined()) {
        if (!ReadPgConnection(tokens, strBaseDir, pg.tokens, strWhere + QStringLiteral(" tokens"), strError))
            return false;
        // Tokens are one short statement per request: a small pool serves them.
        if (pg.tokens.nPoolSize == 0)
            pg.tokens.nPoolSize = 2;
    }
    const QJsonValue allow = obj.value(QLatin1String("allowSuperuser"));
    if (!allow.isUndefined() && !allow.isBool()) {
        strError = strWhere + QStringLiteral(" \"allowSuperuser\" must be true or false");
        return false;
    }
    // An absent key gives false; other types than a boolean were refused just above.
    pg.bAllowSuperuser = allow.toBool(false);
    return true;
}

bool ReadService(const QJsonObject& obj, const QString& strBaseDir, stService& svc, QString& strError)
{
    static const QStringList s_keys = {
        QStringLiteral("id"),         QStringLiteral("name"),         QStringLiteral("description"),
        QStringLiteral("database"),   QStringLiteral("init"),         QStringLiteral("clientTypes"),
        QStringLiteral("adminClientTypes"), QStringLiteral("adminOnly"), QStringLiteral("clientIps"),
        QStringLiteral("channels"),   QStringLiteral("procedures"),   QStringLiteral("postgres"),
        QStringLiteral("create")};
    // An entry that is no object arrives here as an empty one, and an id that is no string reads
    // as empty, so both end in the message about the id.
    svc.strId = obj.value(QLatin1String("id")).toString();
    // The id is one segment of every request path.
    if (svc.strId.isEmpty() || svc.strId.contains(QLatin1Char('/')) || svc.strId.trimmed() != svc.strId) {
        strError = QStringLiteral("every service needs an \"id\" without \"/\" or surrounding blanks");
        return false;
    }
    // Messages from here on begin with this prefix; ConfigErrorLine recognises its exact form to
    // find the service in the text.
    const QString strWhere = QStringLiteral("service \"%1\"").arg(svc.strId);
    if (!OnlyKnownKeys(obj, s_keys, strWhere, strError))
        return false;
    svc.strName = obj.value(QLatin1String("name")).toString(svc.strId);
    svc.strDescription = obj.value(QLatin1String("description")).toString();
    const QString strDb = obj.value(QLatin1String("database")).toString();
    const QJsonValue pg = obj.value(QLatin1String("postgres"));
    // The two sides are equal exactly when both or neither are given: with both, false == false;
    // with neither, true == true. An empty "database" string counts as not given.
    if (strDb.isEmpty() == pg.isUndefined()) {
        strError = strWhere + QStringLiteral(" needs either a \"database\" file or a \"postgres\" connection");
        return false;
    }
    if (!pg.isUndefined()) {
        svc.backend = stService::Backend::Postgres;
        if (!ReadPgService(pg, strBaseDir, svc.pg, strWhere + QStringLiteral(" postgres"), strError))
            return false;
    } else {
        svc.strDatabase = QDir::cleanPath(QDir(strBaseDir).absoluteFilePath(strDb));
    }
    const QJsonValue create = obj.value(QLatin1String("create"));
    // A value such as 1 or "true" is refused instead of being read as false by toBool.
    if (!create.isUndefined() && !create.isBool()) {
        strError = strWhere + QStringLiteral(" \"create\" must be true or false");
        return false;
    }
    svc.bCreate = create.toBool(false);
    if (!ReadText(obj.value(QLatin1String("init")), svc.strInit, strWhere + QStringLiteral(" init"), strError)
        || !ReadStringList(obj.value(QLatin1String("clientTypes")), svc.clientTypes,
                           strWhere + QStringLiteral(" clientTypes"), strError)
        || !ReadStringList(obj.value(QLatin1String("adminClientTypes")), svc.adminClientTypes,
                           strWhere + QStringLiteral(" adminClientTypes"), strError)
        || !ReadStringList(obj.value(QLatin1String("clientIps")), svc.clientIps,
                           strWhere + QStringLiteral(" clientIps"), strError))
        return false;
    // Catches both a missing list and an empty one, since ReadStringList accepts either.
    if (svc.clientTypes.isEmpty()) {
        strError = strWhere + QStringLiteral(" needs at least one client type");
        return false;
    }
    // Without a list only this machine may log in.
    if (!obj.contains(QLatin1String("clientIps")))
        svc.clientIps = QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("::1")};
    svc.bAdminOnly = obj.value(QLatin1String("adminOnly")).toBool(false);
    svc.channels = obj.value(QLatin1String("channels")).toArray();

    const QJsonObject procs = obj.value(QLatin1String("procedures")).toObject();
    for (auto it = procs.begin(); it != procs.end(); ++it) {
        stProcedure proc;
        QString strText;
        const QString strProcWhere = strWhere + QStringLiteral(" procedure \"%1\"").arg(it.key());
        // A string is one statement, and in an array each item is a statement of its own. This
        // differs from "init", where the items are lines joined into one text.
        if (it.value().isString()) {
            proc.statements << it.value().toString();
        } else if (!ReadStringList(it.value(), proc.statements, strProcWhere, strError)) {
            return false;
        }
        // An empty array passes ReadStringList, so it is caught here; an empty object or null has
        // already failed there.
        if (proc.statements.isEmpty()) {
            strError = strProcWhere + QStringLiteral(" has no statements");
            return false;
        }
        svc.procedures[it.key()] = proc;
    }
    return true;
}

} // namespace

// Gives a pointer into services, valid only while that container is unchanged, or null for an
// unknown id. The comparison is exact, including case; ParseConfig keeps ids unique, so the first
// match is the only one.
const stService* stServerConfig::FindService(const QString& strId) const
{
    for (const stService& svc : services) {
        if (svc.strId == strId)
            return &svc;
    }
    return nullptr;
}

// cfg comes in holding the defaults and is changed in place, so after a false return it may be
// partly overwritten and should not be used.
bool ParseConfig(const QByteArray& baJson, const QString& strBaseDir, stServerConfig& cfg,
                 QString& strError)
{
    // A new setting has to be listed here as well as read below, or configurations that use it are
    // refused.
    static const QStringList s_keys = {
        QStringLiteral("listen"),          QStringLiteral("port"),
        QStringLiteral("threads"),         QStringLiteral("tokenLifetimeSeconds"),
        QStringLiteral("maxBodyBytes"),    QStringLiteral("statementTimeoutMs"),
        QStringLiteral("busyTimeoutMs"),   QStringLiteral("maxRows"),
        QStringLiteral("maxReplyBytes"),   QStringLiteral("requestTimeoutMs"),
        QStringLiteral("keepAliveTimeoutMs"), QStringLiteral("maxConnections"),
        QStringLiteral("maxTokens"),       QStringLiteral("stopGraceMs"),
        QStringLiteral("logFormat"),       QStringLiteral("services")};
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(baJson, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        strError = QStringLiteral("%1: the configuration is not a JSON object: %2")
                       .arg(TextPosition(baJson, parseError.offset), parseError.errorString());
        return false;
    }
    if (!doc.isObject()) {
        strError = QStringLiteral("the configuration is not a JSON object");
        return false;
    }
    const QJsonObject root = doc.object();
    if (!OnlyKnownKeys(root, s_keys, QStringLiteral("configuration"), strError))
        return false;
    cfg.strListen = root.value(QLatin1String("listen")).toString(cfg.strListen);
    // One hour in milliseconds, the upper limit for the time settings ending in "Ms".
    const double dHour = 3600000;
    // The chain stops at the first bad number, so one message is reported at a time. The token
    // lifetime may have fractions, from a millisecond up to 366 * 86400 = 31622400 seconds.
    if (!ReadInt(root, "port", 0, 65535, cfg.nPort, strError)
        || !ReadInt(root, "threads", 1, 256, cfg.nThreads, strError)
        || !ReadNumber(root, "tokenLifetimeSeconds", 0.001, 366 * 86400, false, cfg.dTokenLifetimeSeconds, strError)
        || !ReadInt(root, "maxBodyBytes", 16, 1 << 30, cfg.nMaxBodyBytes, strError)
        || !ReadInt(root, "statementTimeoutMs", 1, dHour, cfg.nStatementTimeoutMs, strError)
        || !ReadInt(root, "busyTimeoutMs", 0, dHour, cfg.nBusyTimeoutMs, strError)
        || !ReadInt(root, "maxRows", 1, 100000000, cfg.nMaxRows, strError)
        || !ReadInt(root, "maxReplyBytes", 1024, 1 << 30, cfg.nMaxReplyBytes, strError)
        || !ReadInt(root, "requestTimeoutMs", 100, dHour, cfg.nRequestTimeoutMs, strError)
        || !ReadInt(root, "keepAliveTimeoutMs", 0, dHour, cfg.nKeepAliveTimeoutMs, strError)
        || !ReadInt(root, "maxConnections", 1, 10000, cfg.nMaxConnections, strError)
        || !ReadInt(root, "maxTokens", 1, 10000000, cfg.nMaxTokens, strError)
        || !ReadInt(root, "stopGraceMs", 0, dHour, cfg.nStopGraceMs, strError))
        return false;

    const QJsonValue logFormat = root.value(QLatin1String("logFormat"));
    // Comparing whole JSON values also refuses other types, such as a number or null. An absent
    // key passes and leaves the text format, because toString() is then empty.
    if (!logFormat.isUndefined() && logFormat != QJsonValue(QStringLiteral("text"))
        && logFormat != QJsonValue(QStringLiteral("json"))) {
        strError = QStringLiteral("\"logFormat\" must be \"text\" or \"json\"");
        return false;
    }
    cfg.bJsonLog = logFormat.toString() == QLatin1String("json");

    // Unlike the settings above, services already in cfg are not kept as defaults; the list is
    // built anew.
    cfg.services.clear();
    QSet<QString> ids;
    // A missing "services", or one that is not an array, yields an empty array here and is
    // reported after the loop as no service.
    for (const QJsonValue& value : root.value(QLatin1String("services")).toArray()) {
        stService svc;
        if (!ReadService(value.toObject(), strBaseDir, svc, strError))
            return false;
        // FindService returns the first match, so a second service with the same id could never be
        // reached.
        if (ids.contains(svc.strId)) {
            strError = QStringLiteral("service \"%1\" is defined twice").arg(svc.strId);
            return false;
        }
        ids.insert(svc.strId);
        cfg.services.push_back(svc);
    }
    if (cfg.services.empty()) {
        strError = QStringLiteral("the configuration defines no service");
        return false;
    }
    return true;
}

QString ConfigErrorLine(const QByteArray& baJson, const QString& strError)
{
    const QString strText = QString::fromUtf8(baJson);
    const auto lineAt = [&strText](int nPos) {
        return QStringLiteral("line %1").arg(strText.left(nPos).count(QLatin1Char('\n')) + 1);
    };
    QStringList names;
    // Collects what stands in quotes, in order. The message: service "a" postgres "poolSize" must
    // be ... gives a and poolSize.
    QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("\"([^\"]*)\"")).globalMatch(strError);
    while (it.hasNext())
        names << it.next().captured(1);
    // Inside a service's object the search starts at the brace before its id.
    int nFrom = 0;
    int nService = -1;
    static const QRegularExpression s_service(QStringLiteral("^service \"([^\"]*)\""));
    const QRegularExpressionMatch service = s_service.match(strError);
    if (service.hasMatch()) {
        // The id is escaped because it may hold characters with a meaning in a pattern: unescaped,
        // "a.b" would also match "axb".
        const QRegularExpression id(QStringLiteral("\"id\"\\s*:\\s*\"%1\"")
                                        .arg(QRegularExpression::escape(service.captured(1))));
        nService = strText.indexOf(id);
        // lastIndexOf gives -1 when no brace precedes the id, hence the lower bound of 0. If the
        // id itself is not found, the search runs from the start of the text.
        if (nService >= 0)
            nFrom = std::max(0, static_cast<int>(strText.lastIndexOf(QLatin1Char('{'), nService)));
        // The id is a value, not a key; left in the list, it could match a key of the same name
        // and point to the wrong line.
        names.removeFirst();
    }
    // The key named last is the most precise ("service "a" procedure "p" ...").
    for (int i = names.size() - 1; i >= 0; --i) {
        // The colon is required so that only keys match. For the message about "logFormat" the
        // names "json" and "text" are tried first, and unless they occur as keys the search moves
        // on to "logFormat".
        const QRegularExpression key(QStringLiteral("\"%1\"\\s*:").arg(QRegularExpression::escape(names.at(i))));
        const int nPos = strText.indexOf(key, nFrom);
        if (nPos >= 0)
            return lineAt(nPos);
    }
    // With no key found, the line of the service's id is the next best, as for a missing client
    // type. An empty result means the message gives nothing to search for or nothing matched.
    return nService >= 0 ? lineAt(nService) : QString();
}

// The text goes through the same rules as any configuration, so a key added here must be known to
// ParseConfig or ReadService. Settings left out keep their defaults.
QByteArray DefaultConfigText()
{
    // The delimiter "json" is needed because the SQL lines contain )" themselves, which would end
    // a plain raw string early. The "init" items are joined by newlines, so each SQL statement
    // carries its own semicolon, and the second CREATE TABLE spans four items.
    static const char s_szDefault[] = R"json({
  "listen": "127.0.0.1",
  "port": 8080,
  "tokenLifetimeSeconds": 1800,
  "services": [{
    "id": "demo",
    "name": "演示服务",
    "description": "Sample shop database of vesksqld",
    "database": "vesksqld-demo.sqlite",
    "create": true,
    "clientTypes": ["web", "desktop", "admin"],
    "adminClientTypes": ["admin"],
    "clientIps": ["127.0.0.1", "::1"],
    "channels": [{"id": "main", "name": "主频道"}, {"id": "backup", "name": "备用频道"}],
    "init": [
      "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, city TEXT NOT NULL);",
      "CREATE TABLE orders (id INTEGER PRIMARY KEY,",
      "  customer_id INTEGER NOT NULL REFERENCES customers(id),",
      "  item TEXT NOT NULL, amount REAL NOT NULL CHECK (amount > 0),",
      "  created TEXT NOT NULL DEFAULT (datetime('now')));",
      "INSERT INTO customers (id, name, city) VALUES (1, '张伟', '北京'), (2, '李娜', '上海'), (3, '王芳', '广州');",
      "INSERT INTO orders (id, customer_id, item, amount) VALUES (1, 1, '茶叶', 128.0), (2, 2, '瓷器', 560.5), (3, 1, '丝绸', 320.0);"
    ],
    "procedures": {
      "add_order": "INSERT INTO orders (customer_id, item, amount) VALUES (:customer_id, :item, :amount)",
      "customer_orders": "SELECT id, item, amount FROM orders WHERE customer_id = :customer_id ORDER BY id"
    }
  }]
})json";
    return QByteArray(s_szDefault);
}
