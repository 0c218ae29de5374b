#include "sqlitedb.h"

#include "serviceconfig.h"

#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

// ---- Memory: what SQLite holds for the connections of one thread -------------------
//
// SQLite builds a whole row before it hands out its first value, and the
// length limit bounds each value, not the row: sixty values at the limit are
// sixty times the limit. SQLite has no bound per connection, and its heap
// limit is one for the process, which one request could take from all the
// others. So every allocation is counted for the thread that makes it (each
// connection lives on one thread), and a bounded thread gets no more.

struct stThreadMemory
{
    qint64 nUsed = 0;       // allocated on this thread less freed on it (may drift below 0)
    qint64 nLimit = 0;      // nUsed may not grow beyond it; 0: unbounded
    bool bRefused = false;  // an allocation was refused since the bound was set
};

thread_local stThreadMemory t_memory;
sqlite3_mem_methods g_systemMemory; // SQLite's own allocator, under the counting one

void* CountedMalloc(int nBytes)
{
    stThreadMemory& mem = t_memory;
    if (mem.nLimit > 0 && mem.nUsed + nBytes > mem.nLimit) {
        mem.bRefused = true;
        return nullptr;
    }
    void* p = g_systemMemory.xMalloc(nBytes);
    if (p)
        mem.nUsed += g_systemMemory.xSize(p);
    return p;
}

void CountedFree(void* p)
{
    if (p)
        t_memory.nUsed -= g_systemMemory.xSize(p);
    g_systemMemory.xFree(p);
}

void* CountedRealloc(void* p, int nBytes)
{
    stThreadMemory& mem = t_memory;
    const int nOld = g_systemMemory.xSize(p); // SQLite never reallocates a null pointer
    if (mem.nLimit > 0 && nBytes > nOld && mem.nUsed + (nBytes - nOld) > mem.nLimit) {
        mem.bRefused = true;
        return nullptr;
    }
    void* pNew = g_systemMemory.xRealloc(p, nBytes);
    if (pNew)
        mem.nUsed += g_systemMemory.xSize(pNew) - nOld;
    return pNew;
}

// Puts the counting allocator under SQLite once, before its first use; false
// when SQLite was already in use (then nothing is bounded).
bool CountSqliteMemory()
{
    static const bool s_bCounting = [] {
        static sqlite3_mem_methods s_counted;
        if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_systemMemory) != SQLITE_OK)
            return false;
        s_counted = g_systemMemory;
        s_counted.xMalloc = &CountedMalloc;
        s_counted.xFree = &CountedFree;
        s_counted.xRealloc = &CountedRealloc;
        return sqlite3_config(SQLITE_CONFIG_MALLOC, &s_counted) == SQLITE_OK;
    }();
    return s_bCounting;
}

// ---- Time: one thread interrupts connections whose request is over its limit -------
//
// A progress handler runs only every so many steps of SQLite's machine, and a
// step may be one large function call; sqlite3_interrupt() from here is seen
// at the next row or jump of whatever runs. The interrupt is repeated while
// the connection stays over its limit, since SQLite forgets it once no
// statement runs.

class CInterruptWatch
{
public:
    static CInterruptWatch& Instance()
    {
        static CInterruptWatch s_watch;
        return s_watch;
    }

    void Add(sqlite3* pDb, Clock::time_point deadline, const std::atomic<bool>* pStop)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_watched.push_back({pDb, deadline, pStop});
        }
        m_cond.notify_one();
    }

    // After it returns, pDb is not interrupted any more and may be closed.
    void Remove(sqlite3* pDb)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_watched.erase(std::remove_if(m_watched.begin(), m_watched.end(),
                                       [pDb](const stWatched& w) { return w.pDb == pDb; }),
                        m_watched.end());
    }

    CInterruptWatch(const CInterruptWatch&) = delete;
    CInterruptWatch& operator=(const CInterruptWatch&) = delete;

private:
    struct stWatched
    {
        sqlite3* pDb;
        Clock::time_point deadline;
        const std::atomic<bool>* pStop;
    };

    // How often a stop flag is looked at, and an interrupt repeated.
    static constexpr std::chrono::milliseconds sm_poll{20};

    CInterruptWatch() : m_thread([this] { Watch(); }) {}
    ~CInterruptWatch()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bEnd = true;
        }
        m_cond.notify_one();
        m_thread.join();
    }

    void Watch()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_bEnd) {
            if (m_watched.empty()) {
                m_cond.wait(lock);
                continue;
            }
            const Clock::time_point now = Clock::now();
            Clock::time_point wake = now + sm_poll;
            for (const stWatched& w : m_watched) {
                if (now >= w.deadline || (w.pStop && *w.pStop))
                    sqlite3_interrupt(w.pDb);
                else
                    wake = std::min(wake, w.deadline);
            }
            m_cond.wait_until(lock, wake);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<stWatched> m_watched;
    bool m_bEnd = false;
    std::thread m_thread; // last: it starts once everything above is made
};

// ---- printf(): what its %c conversions write ---------------------------------------
//
// SQLite 3.40 writes each repetition of "%.Nc" on its own, and past the
// length limit it goes on counting them without writing: printf('%.*c',
// 1000000000, 'x') takes seconds inside one call, where no interrupt reaches.
// A call whose %c runs alone pass the limit could never succeed, so it is
// refused before SQLite starts.
// Read as SQLite reads the format: flags, a width, a precision ('*' takes the
// next argument as a 32-bit int, its sign dropped), "l" or "ll", the
// conversion; every conversion but %% and %n takes an argument, and an
// unknown one, %T or %S ends the formatting.
sqlite3_int64 CharRunBytes(int nArg, sqlite3_value** apArg)
{
    const char* p = nArg > 0 ? reinterpret_cast<const char*>(sqlite3_value_text(apArg[0])) : nullptr;
    int nNext = 1;
    const auto starArg = [&]() -> sqlite3_int64 {
        const int n = nNext < nArg ? static_cast<int>(sqlite3_value_int64(apArg[nNext++])) : 0;
        return n < 0 ? -static_cast<sqlite3_int64>(n) : n;
    };
    const auto digits = [&p]() -> sqlite3_int64 {
        unsigned int n = 0;
        for (; *p >= '0' && *p <= '9'; ++p)
            n = n * 10 + static_cast<unsigned int>(*p - '0');
        return n & 0x7fffffffu;
    };
    sqlite3_int64 nTotal = 0;
    while (p && (p = std::strchr(p, '%')) != nullptr) {
        ++p;
        while (*p && std::strchr("-+ #!0,", *p))
            ++p;
        if (*p == '*') {
            starArg();
            ++p;
        } else {
            digits();
        }
        sqlite3_int64 nPrecision = 0;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                nPrecision = starArg();
                ++p;
            } else {
                nPrecision = digits();
            }
        }
        for (int i = 0; i < 2 && *p == 'l'; ++i)
            ++p;
        const char cConversion = *p ? *p++ : '\0';
        if (cConversion == '%' || cConversion == 'n')
            continue;
        if (!cConversion || !std::strchr("dsgzqQwcouxXfeEGipr", cConversion))
            break;
        if (cConversion == 'c')
            nTotal += nPrecision;
        ++nNext;
    }
    return nTotal;
}

// ---- Functions whose one call does work that no interrupt reaches ------------------
//
// instr(), replace(), like(), glob() and trim() with a set of characters hold
// each place of one argument against the whole of another: over a text at
// the length limit one call takes minutes. Their worst case grows with the
// product of the two lengths, so a call is weighed by that product and
// refused above a bound that keeps it within about a second of work.
// Measured with SQLite 3.40: a byte pair costs up to 3 ns in like(), glob()
// and trim(), and 0.02 ns in instr() and replace(), which compare with memcmp.
// substr(), unicode(), char(), hex() and zeroblob() are linear and stay as
// they are.

sqlite3_int64 ArgumentBytes(sqlite3_value* pValue)
{
    switch (sqlite3_value_type(pValue)) {
    case SQLITE_TEXT:
    case SQLITE_BLOB:
        return sqlite3_value_bytes(pValue);
    case SQLITE_NULL:
        return 0;
    default:
        return 32; // a number as text
    }
}

// The first two arguments' bytes multiplied.
sqlite3_int64 PairWork(int nArg, sqlite3_value** apArg)
{
    return nArg < 2 ? 0 : ArgumentBytes(apArg[0]) * ArgumentBytes(apArg[1]);
}

constexpr sqlite3_int64 g_nCompareBound = sqlite3_int64(1) << 28; // like(), glob(), trim()
constexpr sqlite3_int64 g_nMemcmpBound = sqlite3_int64(1) << 35;  // instr(), replace()

struct stGuardedFunction
{
    const char* szName;
    int nArg;                                      // -1: any number
    sqlite3_int64 (*pWork)(int, sqlite3_value**);
    sqlite3_int64 nBound;                          // 0: the length limit, refused as too big
};

// The LIKE, GLOB and ESCAPE operators call like() and glob(); the one-argument
// trims are linear and stay SQLite's own.
const stGuardedFunction g_guardedFunctions[] = {
    {"printf", -1, &CharRunBytes, 0},
    {"format", -1, &CharRunBytes, 0},
    {"instr", 2, &PairWork, g_nMemcmpBound},
    {"replace", 3, &PairWork, g_nMemcmpBound},
    {"like", 2, &PairWork, g_nCompareBound},
    {"like", 3, &PairWork, g_nCompareBound},
    {"glob", 2, &PairWork, g_nCompareBound},
    {"trim", 2, &PairWork, g_nCompareBound},
    {"ltrim", 2, &PairWork, g_nCompareBound},
    {"rtrim", 2, &PairWork, g_nCompareBound},
};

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
    if (m_bRunTimeWatched)
        CInterruptWatch::Instance().Remove(m_pDb);
    m_builtins.clear();
    sqlite3_close_v2(m_pBuiltinDb);
    sqlite3_close_v2(m_pDb);
    if (m_pInUse)
        --*m_pInUse;
    if (m_bMemoryLimited)
        t_memory.nLimit = m_nOuterMemoryLimit;
}

void CSqliteDb::LimitMemory(qint64 nBytes)
{
    if (m_bMemoryLimited || m_pDb || !CountSqliteMemory())
        return;
    m_bMemoryLimited = true;
    m_nMemoryBytes = nBytes;
    m_nOuterMemoryLimit = t_memory.nLimit;
    const qint64 nLimit = std::max<qint64>(1, t_memory.nUsed + nBytes);
    t_memory.nLimit = m_nOuterMemoryLimit > 0 ? std::min(m_nOuterMemoryLimit, nLimit) : nLimit;
    t_memory.bRefused = false;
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
    // Filled before any is registered: SQLite keeps pointers into it.
    const int nGuarded = static_cast<int>(sizeof(g_guardedFunctions) / sizeof(*g_guardedFunctions));
    for (int i = 0; i < nGuarded; ++i)
        m_guarded.push_back({this, i});
    for (stGuarded& guarded : m_guarded) {
        const stGuardedFunction& func = g_guardedFunctions[guarded.nFunction];
        sqlite3_create_function_v2(m_pDb, func.szName, func.nArg, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                   &guarded, &CSqliteDb::OnGuarded, nullptr, nullptr, nullptr);
    }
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
    if (m_bRunTimeWatched || !m_pDb)
        return;
    m_nLimitMs = nMilliseconds;
    m_pStop = pStop;
    m_deadline = Clock::now() + std::chrono::milliseconds(nMilliseconds);
    CInterruptWatch::Instance().Add(m_pDb, m_deadline, pStop);
    m_bRunTimeWatched = true;
}

QString CSqliteDb::FailureText() const
{
    const int nCode = sqlite3_errcode(m_pDb);
    if (nCode == SQLITE_INTERRUPT && m_pStop && *m_pStop)
        return StoppingText();
    if (m_nLimitMs > 0 && nCode == SQLITE_INTERRUPT)
        return QStringLiteral("interrupted: the run time limit of %1 ms was exceeded").arg(m_nLimitMs);
    if (m_bMemoryLimited && nCode == SQLITE_NOMEM && t_memory.bRefused)
        return QStringLiteral("the statement would take more memory than the limit of %1 bytes").arg(m_nMemoryBytes);
    return QString::fromUtf8(sqlite3_errmsg(m_pDb));
}

void CSqliteDb::OnGuarded(sqlite3_context* pContext, int nArg, sqlite3_value** apArg)
{
    const stGuarded& guarded = *static_cast<const stGuarded*>(sqlite3_user_data(pContext));
    CSqliteDb* pSelf = guarded.pDb;
    const stGuardedFunction& func = g_guardedFunctions[guarded.nFunction];
    const sqlite3_int64 nWork = func.pWork(nArg, apArg);
    if (func.nBound == 0 && nWork > sqlite3_limit(pSelf->m_pDb, SQLITE_LIMIT_LENGTH, -1)) {
        sqlite3_result_error_toobig(pContext);
        return;
    }
    if (func.nBound > 0 && nWork > func.nBound) {
        const QByteArray baWhy = QByteArray(func.szName)
            + "() would take more work than the limit of " + QByteArray::number(func.nBound)
            + " (the bytes of its first two arguments multiplied)";
        sqlite3_result_error(pContext, baWhy.constData(), baWhy.size());
        return;
    }
    sqlite3_stmt* pStmt = pSelf->BuiltinStatement(guarded.nFunction, nArg);
    if (!pStmt) {
        sqlite3_result_error_nomem(pContext);
        return;
    }
    for (int i = 0; i < nArg; ++i)
        sqlite3_bind_value(pStmt, i + 1, apArg[i]);
    const int rc = sqlite3_step(pStmt);
    if (rc == SQLITE_ROW) {
        sqlite3_result_value(pContext, sqlite3_column_value(pStmt, 0));
    } else if (rc == SQLITE_NOMEM) {
        sqlite3_result_error_nomem(pContext);
    } else {
        sqlite3_result_error(pContext, sqlite3_errmsg(pSelf->m_pBuiltinDb), -1);
        sqlite3_result_error_code(pContext, rc);
    }
    sqlite3_reset(pStmt);
    sqlite3_clear_bindings(pStmt);
}

sqlite3_stmt* CSqliteDb::BuiltinStatement(int nFunction, int nArg)
{
    SqliteStmt& stmt = m_builtins[{nFunction, nArg}];
    if (stmt)
        return stmt.get();
    if (!m_pBuiltinDb) {
        if (sqlite3_open_v2(":memory:", &m_pBuiltinDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
            != SQLITE_OK) {
            sqlite3_close_v2(m_pBuiltinDb);
            m_pBuiltinDb = nullptr;
            return nullptr;
        }
        sqlite3_limit(m_pBuiltinDb, SQLITE_LIMIT_LENGTH, sqlite3_limit(m_pDb, SQLITE_LIMIT_LENGTH, -1));
    }
    QByteArray baSql = QByteArray("SELECT ") + g_guardedFunctions[nFunction].szName + '(';
    for (int i = 1; i <= nArg; ++i)
        baSql += (i > 1 ? ", ?" : "?") + QByteArray::number(i);
    baSql += ')';
    sqlite3_stmt* pStmt = nullptr;
    sqlite3_prepare_v2(m_pBuiltinDb, baSql.constData(), baSql.size(), &pStmt, nullptr);
    stmt.reset(pStmt);
    return pStmt;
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
    for (sqlite3* pDb : {m_pDb, m_pBuiltinDb}) {
        if (pDb)
            sqlite3_limit(pDb, SQLITE_LIMIT_LENGTH, nBytes);
    }
}

int CSqliteDb::Run(CDbStatement& prepared, int nMaxRows, CReplyBudget& budget, QJsonObject& result,
                   QString& strMessage)
{
    sqlite3_stmt* pStmt = static_cast<CSqliteStatement&>(prepared).stmt.get();
    const int nColumns = sqlite3_column_count(pStmt);
    const bool bWrites = !sqlite3_stmt_readonly(pStmt);
    // A failed statement gives its values back at once, before a rollback needs room.
    const auto fail = [pStmt, &strMessage](const QString& strWhy) {
        strMessage = strWhy;
        sqlite3_reset(pStmt);
        return DB_FAILED;
    };
    // The request's limit may be over before this statement starts.
    if (m_nLimitMs > 0 && Clock::now() > m_deadline)
        return fail(budget.OverTimeText());
    QJsonArray rows;
    bool bTruncated = false;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(pStmt)) == SQLITE_ROW) {
        if (rows.size() >= nMaxRows) {
            bTruncated = true;
            break;
        }
        // Building the rows counts against the time limit like running the statement.
        if (budget.Expired())
            return fail(budget.OverTimeText());
        QJsonArray row;
        for (int c = 0; c < nColumns; ++c) {
            if (!budget.Take(ReplyBytes(pStmt, c)))
                return fail(budget.OverBytesText());
            row.append(ColumnValue(pStmt, c));
        }
        rows.append(row);
    }
    if (rc != SQLITE_DONE && !bTruncated)
        return fail(FailureText());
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
      m_nMaxValueBytes(static_cast<int>(std::max(cfg.nMaxReplyBytes, cfg.nMaxBodyBytes))),
      // A few copies of the largest value (bound, built, sorted) and room for
      // SQLite's caches; a row larger than that could never be sent.
      m_nMaxMemoryBytes(4 * static_cast<qint64>(m_nMaxValueBytes) + 32 * 1024 * 1024)
{
    // Before SQLite is first used in this process: afterwards it keeps its allocator.
    CountSqliteMemory();
}

CSqliteBackend::~CSqliteBackend()
{
    if (m_nLockFd >= 0)
        ::close(m_nLockFd);
}

// A path with a typo, or a file that is not a database, is caught here rather
// than by every request. A second process on the same file would keep tokens
// of its own: the lock beside the file lets only one serve it.
bool CSqliteBackend::Check(QString& strError)
{
    if (!m_bCreate && !QFileInfo::exists(m_strPath)) {
        strError = QStringLiteral("database %1 does not exist (\"create\": true creates it)").arg(m_strPath);
        return false;
    }
    const QString strLock = m_strPath + QStringLiteral(".lock");
    if (m_nLockFd < 0)
        m_nLockFd = ::open(QFile::encodeName(strLock).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_nLockFd < 0) {
        strError = QStringLiteral("cannot open the lock file %1: %2").arg(strLock, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (::flock(m_nLockFd, LOCK_EX | LOCK_NB) != 0) {
        strError = errno == EWOULDBLOCK
            ? QStringLiteral("database %1 is served by another vesksqld (it holds %2)").arg(m_strPath, strLock)
            : QStringLiteral("cannot lock %1: %2").arg(strLock, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Made under the lock: two starts at once do not both fill it.
    QString strWhy;
    if (!QFileInfo::exists(m_strPath) && !CSqliteDb::Create(m_strPath, m_strInit, strWhy)) {
        strError = QStringLiteral("cannot create %1: %2").arg(m_strPath, strWhy);
        return false;
    }
    CSqliteDb db;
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
    db->CountIn(m_nInUse);
    db->LimitMemory(m_nMaxMemoryBytes);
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

// The file is there, opens and reads (the schema's first page).
int CSqliteBackend::Ping(QString& strWhy)
{
    CSqliteDb db;
    if (!db.Open(m_strPath, m_nBusyTimeoutMs, strWhy) || db.Exec("SELECT count(*) FROM sqlite_schema", strWhy) != DB_OK)
        return DB_UNAVAILABLE;
    return DB_OK;
}

// An existing file is read without locks or journals (immutable), so not even
// a -shm file appears; a missing one needs "create" and a folder to make it in.
bool CSqliteBackend::Validate(QString& strError)
{
    if (!QFileInfo::exists(m_strPath)) {
        const QFileInfo folder(QFileInfo(m_strPath).absolutePath());
        if (!m_bCreate)
            strError = QStringLiteral("database %1 does not exist (\"create\": true creates it)").arg(m_strPath);
        else if (!folder.isDir() || !folder.isWritable())
            strError = QStringLiteral("cannot create %1: the folder %2 is missing or not writable")
                           .arg(m_strPath, folder.filePath());
        return strError.isEmpty();
    }
    QUrl url = QUrl::fromLocalFile(m_strPath);
    url.setScheme(QStringLiteral("file"));
    url.setQuery(QStringLiteral("immutable=1"));
    sqlite3* pDb = nullptr;
    int rc = sqlite3_open_v2(url.toEncoded().constData(), &pDb, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(pDb, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        strError = QStringLiteral("database %1 cannot be read: %2")
                       .arg(m_strPath, QString::fromUtf8(pDb ? sqlite3_errmsg(pDb) : sqlite3_errstr(rc)));
    sqlite3_close_v2(pDb);
    return rc == SQLITE_OK;
}
