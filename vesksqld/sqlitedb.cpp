#include "sqlitedb.h"

#include "serviceconfig.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>

namespace {

// True when the rest of a request text after its statement holds only blanks,
// comments and semicolons. Read here rather than by preparing the rest: SQLite
// stops at a zero byte without moving on, and anything else is a second statement.
bool OnlyBlanksAndComments(const char* p, const char* pEnd)
{
    // SQLite reads no further than a zero byte, so none may hide in a comment either.
    if (std::memchr(p, '\0', static_cast<size_t>(pEnd - p)))
        return false;
    while (p < pEnd) {
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\f' || *p == '\r' || *p == ';') {
            ++p;
        } else if (pEnd - p >= 2 && p[0] == '-' && p[1] == '-') {
            while (p < pEnd && *p != '\n')
                ++p;
        } else if (pEnd - p >= 3 && p[0] == '/' && p[1] == '*') { // SQLite reads a final "/*" as a slash
            p += 2;
            while (p < pEnd && !(pEnd - p >= 2 && p[0] == '*' && p[1] == '/'))
                ++p;
            p = p < pEnd ? p + 2 : pEnd;
        } else {
            return false;
        }
    }
    return true;
}

// Functions and tables that hand out internals: addresses, pointers, pages,
// other statements, file paths. Table-valued pragmas are refused as pragmas.
const char* const g_deniedFunctions[] = {"fts3_tokenizer", "fts5", "load_extension", "sqlite_offset"};
const char* const g_deniedTables[] = {"dbstat", "sqlite_dbpage", "sqlite_dbdata", "sqlite_dbptr", "sqlite_stmt"};

bool NameIn(const char* szName, const char* const* pNames, size_t nCount)
{
    for (size_t i = 0; szName && i < nCount; ++i) {
        if (sqlite3_stricmp(szName, pNames[i]) == 0)
            return true;
    }
    return false;
}

// What a client statement of an operation may do. Reads, the functions not
// denied and recursive queries serve every operation; writes serve every
// operation but Select, whichever table they reach: foreign key actions,
// upserts and REPLACE make each kind of write reach other tables, and the
// leading keyword already fixes what the statement itself does. Pragmas,
// ATTACH, DDL and transactions serve none. Returns what was refused, or null.
const char* RefusedAction(StatementKind kind, int nAction, const char* szArg1, const char* szArg2,
                          const char* szTrigger)
{
    switch (nAction) {
    case SQLITE_SELECT:
    case SQLITE_RECURSIVE:
        return nullptr;
    case SQLITE_READ:
        return NameIn(szArg1, g_deniedTables, sizeof(g_deniedTables) / sizeof(*g_deniedTables))
                || (szArg1 && sqlite3_strnicmp(szArg1, "pragma_", 7) == 0)
            ? "this table" : nullptr;
    case SQLITE_FUNCTION:
        return NameIn(szArg2, g_deniedFunctions, sizeof(g_deniedFunctions) / sizeof(*g_deniedFunctions))
            ? "this function" : nullptr;
    case SQLITE_UPDATE:
        // Asked for while SQLite sets up a virtual table; it refuses real
        // writes to the schema itself (defensive mode).
        if (szArg1 && (sqlite3_stricmp(szArg1, "sqlite_master") == 0 || sqlite3_stricmp(szArg1, "sqlite_schema") == 0)
            && !szTrigger)
            return nullptr;
        [[fallthrough]];
    case SQLITE_INSERT:
    case SQLITE_DELETE:
        if (kind == StatementKind::Read)
            return "writing";
        // The service's own tables (sqlite_sequence, sqlite_stat1) are SQLite's to write.
        if (!szTrigger && szArg1 && sqlite3_strnicmp(szArg1, "sqlite_", 7) == 0)
            return "writing this table";
        return nullptr;
    case SQLITE_PRAGMA:
        return "PRAGMA";
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
        return "ATTACH or DETACH";
    case SQLITE_TRANSACTION:
    case SQLITE_SAVEPOINT:
        return "transaction control";
    default:
        return "schema changes and maintenance statements";
    }
}

int BindValue(sqlite3_stmt* pStmt, int nIndex, const QJsonValue& value, const QString& strName,
              QString& strMessage)
{
    int rc = SQLITE_OK;
    switch (value.type()) {
    case QJsonValue::Null:
        rc = sqlite3_bind_null(pStmt, nIndex);
        break;
    case QJsonValue::Bool:
        rc = sqlite3_bind_int(pStmt, nIndex, value.toBool() ? 1 : 0);
        break;
    case QJsonValue::Double: {
        // Whole numbers stay integers so that they compare equal to INTEGER columns.
        const double d = value.toDouble();
        if (d == std::trunc(d) && std::fabs(d) <= 9007199254740992.0)
            rc = sqlite3_bind_int64(pStmt, nIndex, static_cast<sqlite3_int64>(d));
        else
            rc = sqlite3_bind_double(pStmt, nIndex, d);
        break;
    }
    case QJsonValue::String: {
        const QByteArray baText = value.toString().toUtf8();
        rc = sqlite3_bind_text(pStmt, nIndex, baText.constData(), baText.size(), SQLITE_TRANSIENT);
        break;
    }
    default:
        strMessage = QStringLiteral("parameter %1 must be a string, a number, a boolean or null").arg(strName);
        return DB_INVALID;
    }
    if (rc != SQLITE_OK) {
        strMessage = QStringLiteral("parameter %1: %2").arg(strName, QString::fromUtf8(sqlite3_errstr(rc)));
        return DB_INVALID;
    }
    return DB_OK;
}

// The bytes a value takes at least in the JSON reply, known before the value
// is fetched: a large blob or text is refused before it is copied.
qint64 ReplyBytes(sqlite3_stmt* pStmt, int nColumn)
{
    switch (sqlite3_column_type(pStmt, nColumn)) {
    case SQLITE_INTEGER:
    case SQLITE_FLOAT:
        return 8;
    case SQLITE_TEXT:
        return sqlite3_column_bytes(pStmt, nColumn) + 3;
    case SQLITE_BLOB:
        return (static_cast<qint64>(sqlite3_column_bytes(pStmt, nColumn)) + 2) / 3 * 4 + 3;
    default:
        return 5;
    }
}

QJsonValue ColumnValue(sqlite3_stmt* pStmt, int nColumn)
{
    switch (sqlite3_column_type(pStmt, nColumn)) {
    case SQLITE_INTEGER:
        return QJsonValue(static_cast<qint64>(sqlite3_column_int64(pStmt, nColumn)));
    case SQLITE_FLOAT:
        return QJsonValue(sqlite3_column_double(pStmt, nColumn));
    case SQLITE_TEXT: {
        const char* p = reinterpret_cast<const char*>(sqlite3_column_text(pStmt, nColumn));
        return QJsonValue(QString::fromUtf8(p, sqlite3_column_bytes(pStmt, nColumn)));
    }
    case SQLITE_BLOB: {
        const char* p = static_cast<const char*>(sqlite3_column_blob(pStmt, nColumn));
        // Encoded straight from SQLite's bytes: a copy would double the peak for large blobs.
        const QByteArray ba = QByteArray::fromRawData(p, sqlite3_column_bytes(pStmt, nColumn));
        return QJsonValue(QString::fromLatin1(ba.toBase64()));
    }
    default:
        return QJsonValue(QJsonValue::Null);
    }
}

} // namespace

CSqliteDb::~CSqliteDb()
{
    sqlite3_close_v2(m_pDb);
}

bool CSqliteDb::Open(const QString& strPath, int nBusyTimeoutMs, QString& strError)
{
    const QByteArray baPath = QFile::encodeName(strPath);
    const int rc = sqlite3_open_v2(baPath.constData(), &m_pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
        strError = QString::fromUtf8(m_pDb ? sqlite3_errmsg(m_pDb) : sqlite3_errstr(rc));
        return false;
    }
    sqlite3_busy_timeout(m_pDb, nBusyTimeoutMs);
    // Clients must not be able to corrupt the file through the schema tables,
    // nor register or read tokenizer pointers.
    sqlite3_db_config(m_pDb, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(m_pDb, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_set_authorizer(m_pDb, &CSqliteDb::OnAuthorize, this);
    return Exec("PRAGMA foreign_keys = ON", strError) == DB_OK;
}

bool CSqliteDb::Create(const QString& strPath, const QString& strInit, QString& strError)
{
    if (QFileInfo::exists(strPath))
        return true;
    sqlite3* pDb = nullptr;
    const QByteArray baPath = QFile::encodeName(strPath);
    // Made owner-only before SQLite opens it; its journals take the file's mode.
    const int nFd = ::open(baPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (nFd < 0) {
        strError = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    ::close(nFd);
    int rc = sqlite3_open_v2(baPath.constData(), &pDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char* szError = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(pDb, "PRAGMA journal_mode = WAL", nullptr, nullptr, &szError);
    if (rc == SQLITE_OK && !strInit.isEmpty()) {
        const QByteArray baScript = "BEGIN;\n" + strInit.toUtf8() + "\nCOMMIT;";
        rc = sqlite3_exec(pDb, baScript.constData(), nullptr, nullptr, &szError);
    }
    if (rc != SQLITE_OK)
        strError = QString::fromUtf8(szError ? szError : (pDb ? sqlite3_errmsg(pDb) : sqlite3_errstr(rc)));
    sqlite3_free(szError);
    sqlite3_close_v2(pDb);
    if (rc != SQLITE_OK) {
        // A half-made file would be taken for a finished one at the next start.
        for (const char* szSuffix : {"", "-wal", "-shm"})
            QFile::remove(strPath + QLatin1String(szSuffix));
        return false;
    }
    return true;
}

void CSqliteDb::LimitRunTime(int nMilliseconds, const std::atomic<bool>* pStop)
{
    m_pStop = pStop;
    m_nLimitMs = nMilliseconds;
    m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMilliseconds);
    sqlite3_progress_handler(m_pDb, 1000, &CSqliteDb::OnProgress, this);
}

int CSqliteDb::OnProgress(void* pSelf)
{
    const CSqliteDb* pDb = static_cast<CSqliteDb*>(pSelf);
    return (pDb->m_pStop && *pDb->m_pStop) || std::chrono::steady_clock::now() > pDb->m_deadline ? 1 : 0;
}

QString CSqliteDb::FailureText() const
{
    if (m_nLimitMs > 0 && sqlite3_errcode(m_pDb) == SQLITE_INTERRUPT)
        return QStringLiteral("interrupted: the run time limit of %1 ms was exceeded").arg(m_nLimitMs);
    return QString::fromUtf8(sqlite3_errmsg(m_pDb));
}

int CSqliteDb::OnAuthorize(void* pSelf, int nAction, const char* szArg1, const char* szArg2, const char*,
                           const char* szTrigger)
{
    CSqliteDb* pDb = static_cast<CSqliteDb*>(pSelf);
    if (pDb->m_nServiceWork > 0)
        return SQLITE_OK;
    const char* szRefused = RefusedAction(pDb->m_clientKind, nAction, szArg1, szArg2, szTrigger);
    if (!szRefused)
        return SQLITE_OK;
    if (pDb->m_strRefused.isEmpty()) {
        const char* szName = nAction == SQLITE_FUNCTION ? szArg2 : szArg1;
        pDb->m_strRefused = QString::fromLatin1(szRefused)
            + (szName ? QStringLiteral(" (%1)").arg(QString::fromUtf8(szName)) : QString());
    }
    return SQLITE_DENY;
}

int CSqliteDb::Prepare(const QString& strSql, StatementKind kind, DbStatement& prepared, QString& strMessage)
{
    if (!KeywordFits(LeadingKeyword(strSql), kind)) {
        strMessage = KindText(kind);
        return DB_INVALID;
    }
    std::unique_ptr<CSqliteStatement> holder(new CSqliteStatement);
    SqliteStmt& stmt = holder->stmt;
    const QByteArray baSql = strSql.toUtf8();
    const char* szEnd = baSql.constData() + baSql.size();
    const char* szTail = nullptr;
    sqlite3_stmt* pStmt = nullptr;
    m_clientKind = kind;
    m_strRefused.clear();
    const int rc = sqlite3_prepare_v2(m_pDb, baSql.constData(), baSql.size(), &pStmt, &szTail);
    // A statement SQLite prepares again later (the schema changed) is held to every operation's rules.
    m_clientKind = StatementKind::Any;
    if (rc == SQLITE_AUTH || (rc != SQLITE_OK && !m_strRefused.isEmpty())) {
        strMessage = QStringLiteral("not allowed in a request: %1").arg(m_strRefused);
        return DB_INVALID;
    }
    // SQLite explains why a statement does not compile; the client hears it.
    if (rc != SQLITE_OK) {
        strMessage = QString::fromUtf8(sqlite3_errmsg(m_pDb));
        return DB_FAILED;
    }
    stmt.reset(pStmt);
    if (!stmt) {
        strMessage = QStringLiteral("the request holds no statement");
        return DB_INVALID;
    }
    if (!OnlyBlanksAndComments(szTail ? szTail : szEnd, szEnd)) {
        strMessage = QStringLiteral("only one statement is allowed per request text");
        stmt.reset();
        return DB_INVALID;
    }
    if (kind == StatementKind::Read && !sqlite3_stmt_readonly(stmt.get())) {
        strMessage = KindText(kind);
        stmt.reset();
        return DB_INVALID;
    }
    prepared = std::move(holder);
    return DB_OK;
}

int CSqliteDb::BindPositional(CDbStatement& prepared, const QJsonValue& params, QString& strMessage)
{
    sqlite3_stmt* pStmt = static_cast<CSqliteStatement&>(prepared).stmt.get();
    if (!params.isUndefined() && !params.isNull() && !params.isArray()) {
        strMessage = QStringLiteral("\"params\" must be an array");
        return DB_INVALID;
    }
    const QJsonArray values = params.toArray();
    const int nCount = sqlite3_bind_parameter_count(pStmt);
    if (values.size() != nCount) {
        strMessage = QStringLiteral("the statement takes %1 parameter(s), the request gives %2")
                         .arg(nCount)
                         .arg(values.size());
        return DB_FAILED;
    }
    for (int i = 0; i < nCount; ++i) {
        const int nCode = BindValue(pStmt, i + 1, values.at(i), QString::number(i + 1), strMessage);
        if (nCode != DB_OK)
            return nCode;
    }
    return DB_OK;
}

int CSqliteDb::BindNamed(CDbStatement& prepared, const QJsonObject& params, QString& strMessage)
{
    sqlite3_stmt* pStmt = static_cast<CSqliteStatement&>(prepared).stmt.get();
    const int nCount = sqlite3_bind_parameter_count(pStmt);
    for (int i = 1; i <= nCount; ++i) {
        const char* szName = sqlite3_bind_parameter_name(pStmt, i);
        if (!szName || szName[0] == '?') {
            strMessage = QStringLiteral("procedure statements take named parameters only");
            return DB_INVALID;
        }
        const QString strKey = QString::fromUtf8(szName + 1);
        if (!params.contains(strKey)) {
            strMessage = QStringLiteral("missing parameter \"%1\"").arg(strKey);
            return DB_FAILED;
        }
        const int nCode = BindValue(pStmt, i, params.value(strKey), strKey, strMessage);
        if (nCode != DB_OK)
            return nCode;
    }
    return DB_OK;
}

void CSqliteDb::LimitValueBytes(int nBytes)
{
    sqlite3_limit(m_pDb, SQLITE_LIMIT_LENGTH, nBytes);
}

int CSqliteDb::Run(CDbStatement& prepared, int nMaxRows, CReplyBudget& budget, QJsonObject& result,
                   QString& strMessage)
{
    sqlite3_stmt* pStmt = static_cast<CSqliteStatement&>(prepared).stmt.get();
    const int nColumns = sqlite3_column_count(pStmt);
    const bool bWrites = !sqlite3_stmt_readonly(pStmt);
    QJsonArray rows;
    bool bTruncated = false;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        if (rows.size() >= nMaxRows) {
            bTruncated = true;
            break;
        }
        // Building the rows counts against the time limit like running the statement.
        if (budget.Expired()) {
            strMessage = budget.OverTimeText();
            return DB_FAILED;
        }
        QJsonArray row;
        for (int c = 0; c < nColumns; ++c) {
            if (!budget.Take(ReplyBytes(pStmt, c))) {
                strMessage = budget.OverBytesText();
                return DB_FAILED;
            }
            row.append(ColumnValue(pStmt, c));
        }
        rows.append(row);
    }
    if (rc != SQLITE_DONE && !bTruncated) {
        strMessage = FailureText();
        return DB_FAILED;
    }
    if (nColumns > 0) {
        QJsonArray columns;
        for (int c = 0; c < nColumns; ++c)
            columns.append(QString::fromUtf8(sqlite3_column_name(pStmt, c)));
        result.insert(QStringLiteral("columns"), columns);
        result.insert(QStringLiteral("rows"), rows);
        if (bTruncated)
            result.insert(QStringLiteral("truncated"), true);
    }
    if (bWrites)
        result.insert(QStringLiteral("changes"), sqlite3_changes(m_pDb));
    // Only an insert sets the row id; for other statements it would be a stale one.
    if (KeywordFits(LeadingKeyword(QString::fromUtf8(sqlite3_sql(pStmt))), StatementKind::Insert))
        result.insert(QStringLiteral("lastInsertId"), static_cast<qint64>(sqlite3_last_insert_rowid(m_pDb)));
    return DB_OK;
}

// A single read statement is atomic and checked read-only at Prepare; only
// writes need a transaction of their own.
int CSqliteDb::Begin(Tx tx, QString& strMessage)
{
    if (tx == Tx::ReadOnly)
        return DB_OK;
    const int nCode = Exec("BEGIN IMMEDIATE", strMessage);
    m_bInTx = nCode == DB_OK;
    return nCode;
}

int CSqliteDb::Commit(QString& strMessage)
{
    if (!m_bInTx)
        return DB_OK;
    const int nCode = Exec("COMMIT", strMessage);
    if (nCode != DB_OK)
        Rollback();
    m_bInTx = false;
    return nCode;
}

void CSqliteDb::Rollback()
{
    QString strIgnored;
    if (m_bInTx)
        Exec("ROLLBACK", strIgnored);
    m_bInTx = false;
}

int CSqliteDb::Exec(const char* szSql, QString& strMessage)
{
    const CServiceWork work(*this);
    if (sqlite3_exec(m_pDb, szSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        strMessage = FailureText();
        return DB_FAILED;
    }
    return DB_OK;
}

int CSqliteDb::Tables(QJsonArray& tables, QString& strMessage)
{
    const CServiceWork work(*this);
    sqlite3_stmt* pRaw = nullptr;
    sqlite3_prepare_v2(m_pDb,
                       "SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view')"
                       " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name",
                       -1, &pRaw, nullptr);
    SqliteStmt list(pRaw);
    pRaw = nullptr;
    sqlite3_prepare_v2(m_pDb, "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1)", -1, &pRaw,
                       nullptr);
    SqliteStmt info(pRaw);
    if (!list || !info) {
        strMessage = QString::fromUtf8(sqlite3_errmsg(m_pDb));
        return DB_FAILED;
    }
    while (sqlite3_step(list.get()) == SQLITE_ROW) {
        QJsonObject table;
        table.insert(QStringLiteral("name"), ColumnValue(list.get(), 0));
        table.insert(QStringLiteral("type"), ColumnValue(list.get(), 1));
        sqlite3_bind_value(info.get(), 1, sqlite3_column_value(list.get(), 0));
        QJsonArray columns;
        while (sqlite3_step(info.get()) == SQLITE_ROW) {
            QJsonObject column;
            column.insert(QStringLiteral("name"), ColumnValue(info.get(), 0));
            column.insert(QStringLiteral("type"), ColumnValue(info.get(), 1));
            column.insert(QStringLiteral("notNull"), sqlite3_column_int(info.get(), 2) != 0);
            column.insert(QStringLiteral("primaryKey"), sqlite3_column_int(info.get(), 3) != 0);
            columns.append(column);
        }
        sqlite3_reset(info.get());
        table.insert(QStringLiteral("columns"), columns);
        tables.append(table);
    }
    return DB_OK;
}

// ---- The backend ------------------------------------------------------------------

CSqliteBackend::CSqliteBackend(const stService& svc, const stServerConfig& cfg)
    : m_strPath(svc.strDatabase), m_strInit(svc.strInit), m_bCreate(svc.bCreate),
      m_nBusyTimeoutMs(cfg.nBusyTimeoutMs), m_nStatementTimeoutMs(cfg.nStatementTimeoutMs),
      m_nMaxValueBytes(static_cast<int>(std::max(cfg.nMaxReplyBytes, cfg.nMaxBodyBytes)))
{
}

// A path with a typo, or a file that is not a database, is caught here rather
// than by every request.
bool CSqliteBackend::Check(QString& strError)
{
    if (!QFileInfo::exists(m_strPath)) {
        if (!m_bCreate) {
            strError = QStringLiteral("database %1 does not exist (\"create\": true creates it)").arg(m_strPath);
            return false;
        }
        QString strWhy;
        if (!CSqliteDb::Create(m_strPath, m_strInit, strWhy)) {
            strError = QStringLiteral("cannot create %1: %2").arg(m_strPath, strWhy);
            return false;
        }
    }
    CSqliteDb db;
    QString strWhy;
    QJsonArray tables;
    if (!db.Open(m_strPath, m_nBusyTimeoutMs, strWhy) || db.Tables(tables, strWhy) != DB_OK) {
        strError = QStringLiteral("database %1 cannot be read: %2").arg(m_strPath, strWhy);
        return false;
    }
    return true;
}

int CSqliteBackend::Open(DbSession& session, const std::atomic<bool>* pStop, QString& strWhy)
{
    std::unique_ptr<CSqliteDb> db(new CSqliteDb);
    if (!db->Open(m_strPath, m_nBusyTimeoutMs, strWhy))
        return DB_UNAVAILABLE;
    db->LimitRunTime(m_nStatementTimeoutMs, pStop);
    // A value that could never be sent is not built either.
    db->LimitValueBytes(m_nMaxValueBytes);
    session = std::move(db);
    return DB_OK;
}

QString CSqliteBackend::DisplayName() const
{
    return QFileInfo(m_strPath).fileName();
}
