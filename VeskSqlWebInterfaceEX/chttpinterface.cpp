/*
 * Carries out a client's calls to the web database service over HTTP. An operation checks its
 * arguments and state, builds a URL on the base address, sends one request, and then either copies
 * the reply body to the caller's buffer or passes it to a judging function. SetDBUrl has to
 * succeed first: until then the service operations refuse with -4. Refusals and transport calls
 * share the client's one error record, kept in a process-wide table under the object's address
 * until the destructor removes it.
 */
#include "chttpinterface.h"

#include "callerbuffer.h"
#include "clientstate.h"
#include "connectioncache.h"
#include "curltransport.h"
#include "envelope.h"
#include "logtext.h"
#include "replyjudge.h"
#include "servicetransport.h"
#include "veskqlogapi.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// One argument or state check of an operation: when bRefused holds, the
// operation records szMessage under nCode and returns nCode.
struct stCheck
{
    // Computed while the list is built, before FirstRefusal looks at any entry, so a condition
    // must be harmless to evaluate even when an earlier one already refuses.
    bool bRefused;
    // Must not be 0, since callers take a zero result to mean that all checks passed.
    int nCode;
    // UTF-8, decoded only when the check refuses.
    const char* szMessage;
};

// Runs an operation's checks in their documented order: the first refused
// one is recorded and its code returned; 0 when all pass.
int FirstRefusal(CErrorRecord& record, std::initializer_list<stCheck> checks)
{
    // Position in the list decides which code the caller sees when several checks refuse at once,
    // so reordering entries changes results.
    for (const stCheck& check : checks) {
        if (check.bRefused)
            return record.Fail(QString::fromUtf8(check.szMessage), check.nCode);
    }
    return 0;
}

// What trimmed() would leave empty, without building the trimmed copy.
bool IsBlank(const QString& strText)
{
    // all_of is true for an empty range, so null and empty texts count as blank too.
    return std::all_of(strText.cbegin(), strText.cend(), [](QChar c) { return c.isSpace(); });
}

// A service id or client type goes into the URL path unescaped, so it must
// name one path segment and nothing else: no separator, no query or fragment,
// no escape, no control byte, and not a step up or aside.
bool IsUrlSegment(const QString& strText)
{
    // Only the whole text matters here: "a..b" is an ordinary name and passes.
    if (strText == QLatin1String(".") || strText == QLatin1String(".."))
        return false;
    static const QLatin1String s_forbidden("/\\?#%");
    for (const QChar c : strText) {
        // A space (0x20) and an empty text both get through, which is why callers put an IsBlank
        // check in front where such an id must be refused.
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || s_forbidden.contains(c))
            return false;
    }
    return true;
}

// The limit itself is accepted: with g_nMinBufLen at 16, a length of 16 passes and 15 is refused.
bool IsCallerBuffer(const char* pBuf, int nBufLen)
{
    return pBuf && nBufLen >= g_nMinBufLen;
}

// One database operation kind: its path, and whether the service only reads
// for it (the service runs a select read-only).
struct stOperation
{
    // Begins with its own slash, as it is appended directly to the client type.
    const char* szPath;
    // Handed down to the transport, where a read may use the client's kept connection and a write
    // may not.
    RequestKind eKind;
};

// The operation of each nType; anything else is a select.
const stOperation& Operation(int nType)
{
    // The position is the meaning: entry i serves nType i + 1. A new kind goes at the end,
    // together with a new upper bound in the test below.
    static const stOperation s_operations[] = {
        {"/Select", RequestKind::Read},          {"/Update", RequestKind::Write},
        {"/Delete", RequestKind::Write},         {"/Insert", RequestKind::Write},
        {"/Procedure", RequestKind::Write},      {"/Batch", RequestKind::Write},
        {"/BatchTransaction", RequestKind::Write},
    };
    if (nType < 1 || nType > 7)
        return s_operations[0];
    // For example, nType 2 gives index 1, "/Update"; 0, -1 and 8 were already turned into
    // "/Select" above.
    return s_operations[nType - 1];
}

// The side table of per-client state: clients on different threads come and
// go at once, so the table itself is locked; an entry is its client's alone.
struct stStateTable
{
    // Held only while the map is searched or changed, not while a client works with its entry.
    std::mutex mutex;
    // The key is an address that a later client may get again, so an entry must not outlive its
    // client: its record would still refer to the old object's members. The pointer lets the
    // destructor move a state out and delete it after unlocking.
    std::unordered_map<const CHttpInterface*, std::unique_ptr<stClientState>> states;
};

// Never destroyed: a client may be released after this file's statics are
// gone, at the host's exit.
stStateTable& StateTable()
{
    // The language makes this first initialization thread-safe, so two clients starting at once
    // get the same table.
    static stStateTable* const s_pTable = new stStateTable;
    return *s_pTable;
}

} // namespace

// Texts that set one read-only query apart from the others.
struct CHttpInterface::stQueryTexts
{
    const char* szParams;   // "%1" the URL
    const char* szTooSmall; // "%1" the buffer size, "%2" the reply size
    const char* szSuccess;
};

// Starts without a base address and with error code -1. The entry in the state table is not made
// here but on the first call of State().
CHttpInterface::CHttpInterface(QObject* parent)
    : QObject(parent),
      m_nTimeOut(10000),
      m_bDBUrlInited(false),
      m_nerror(-1),
      m_bUseCurl(true)
{
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("启动：超时时间默认10秒"));
}

// The state's record refers to m_strerror and m_nerror, so it has to go in this body, while those
// members still exist.
CHttpInterface::~CHttpInterface()
{
    CCurlLease::Forget(this);
    stStateTable& table = StateTable();
    // Declared before the lock because locals are destroyed in reverse order: the mutex is open
    // again by the time the state is deleted.
    std::unique_ptr<stClientState> pState; // released outside the lock
    std::lock_guard<std::mutex> lock(table.mutex);
    const auto it = table.states.find(this);
    if (it == table.states.end())
        return;
    pState = std::move(it->second);
    table.states.erase(it);
}

// The returned reference stays good after the lock is released, since only this client's
// destructor erases the entry.
stClientState& CHttpInterface::State()
{
    stStateTable& table = StateTable();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Inserts a null pointer for a client not seen before. If building the state then throws, the
    // null stays and the next call tries again.
    std::unique_ptr<stClientState>& pState = table.states[this];
    if (!pState)
        pState.reset(new stClientState(m_strerror, m_nerror));
    return *pState;
}

CErrorRecord& CHttpInterface::Record()
{
    return State().error;
}

// ---- Settings -----------------------------------------------------------------

int CHttpInterface::SetHttpTimeOut(int nTimeOut)
{
    // Any value is stored; zero or less is logged as "no time-out configured". The stored value is
    // also the return value, so it is not a status code.
    m_nTimeOut = nTimeOut;
    if (m_nTimeOut > 0)
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("设置超时时间(单位毫秒)：%1").arg(m_nTimeOut));
    else
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS,
                                 QStringLiteral("设置超时时间(单位毫秒)：%1，小于等于零表示不配置超时").arg(m_nTimeOut));
    return m_nTimeOut;
}

// Keeps the address only when a GET of address + "getserverlist" completes;
// the reply's status and body are not looked at.
int CHttpInterface::SetDBUrl(QString strUrl)
{
    // A refusal here, like a failed probe below, leaves an address set earlier in use.
    if (IsBlank(strUrl))
        return Record().Fail(QStringLiteral("初始化失败，传入服务地址为空!"), -4);
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("初始化服务地址：%1").arg(MaskedUrl(strUrl)));
    // ServiceUrl only joins texts, so the stored address has to end in a slash.
    if (!strUrl.endsWith(QLatin1Char('/')))
        strUrl += QLatin1Char('/');
    const QString strProbe = strUrl + QLatin1String("getserverlist");
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("调试地址：%1").arg(MaskedUrl(strProbe)));
    // Any failure of the probe becomes 1. The client's own time-out is not passed along.
    if (CurlProbe(strProbe, Record(), this) != 0)
        return 1;
    // Set only after the probe, so the flag and the address change together and only on success.
    m_bDBUrlInited = true;
    m_strDBUrl = strUrl;
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("初始化成功：%1").arg(MaskedUrl(m_strDBUrl)));
    return 0;
}

// ---- Error record -------------------------------------------------------------

int CHttpInterface::SetErrorInfo(QString strText, int nCode, QString strFallback, int nStatus)
{
    return Record().SetErrorInfo(strText, nCode, strFallback, nStatus);
}

void CHttpInterface::SetErrorInfo(const QString& strText)
{
    Record().SetShort(strText);
}

// Works on its arguments alone and leaves this client's record as it is.
QString CHttpInterface::GetErrorMsg(QString strText, int nCode, QString strFallback)
{
    return CErrorRecord::GetErrorMsg(strText, nCode, strFallback);
}

// Reads the member directly, which is enough because the record writes its text there; no table
// entry is made for it.
QString CHttpInterface::GetLastError()
{
    return m_strerror;
}

int CHttpInterface::GetLastError(char* pBuf, int nBufLen, int* pnCode)
{
    return Record().CopyOut(pBuf, nBufLen, pnCode, Fit::Shorter);
}

// ---- Transport ------------------------------------------------------------------

CServiceTransport CHttpInterface::Transport()
{
    // A fresh object for each request, tied to this client's record and to the client itself as
    // the key of its kept connection.
    return CServiceTransport(m_bUseCurl ? ServiceRoad::Curl : ServiceRoad::NetAccess, Record(), this);
}

int CHttpInterface::GetHttp(const QString& strUrl, const QString& strToken, QByteArray& baReply,
                            int nTimeOut)
{
    return Transport().Get(strUrl, strToken, baReply, nTimeOut);
}

// Without a reader or a kind to go by, the request is treated as a write.
int CHttpInterface::PostHttp(const QByteArray& baBody, const QString& strUrl,
                             const QString& strToken, QByteArray& baReply, int nTimeOut)
{
    return PostHttp(baBody, strUrl, strToken, baReply, nTimeOut, nullptr, RequestKind::Write);
}

int CHttpInterface::PostHttp(const QByteArray& baBody, const QString& strUrl,
                             const QString& strToken, QByteArray& baReply, int nTimeOut,
                             CEnvelopeReader* pReader, RequestKind eKind)
{
    return Transport().Post(baBody, strUrl, strToken, baReply, nTimeOut, pReader, eKind);
}

// The null body makes this a GET; passing this as the client lets it lease the kept connection.
int CHttpInterface::GetCurl(const QString& strUrl, const QString& strToken, QByteArray& baReply,
                            int nTimeOut)
{
    return CurlRequest(nullptr, strUrl, strToken, baReply, nTimeOut, nullptr, Record(), this);
}

// The last argument is null on purpose: without a client the request gets a handle of its own, as
// connectioncache.h demands for writes. Curl is used whatever m_bUseCurl says.
int CHttpInterface::PostCurl(const QByteArray& baBody, const QString& strUrl,
                             const QString& strToken, QByteArray& baReply, int nTimeOut)
{
    return CurlRequest(&baBody, strUrl, strToken, baReply, nTimeOut, nullptr, Record(), nullptr);
}

// Before SetDBUrl has succeeded the base is empty and the result is only the tail, so callers
// check m_bDBUrlInited first.
QString CHttpInterface::ServiceUrl(const QString& strTail) const
{
    return m_strDBUrl + strTail;
}

// ---- Login ------------------------------------------------------------------

int CHttpInterface::Login(QString strClientIp, QString strServiceId, QString strClientType,
                          char* pBuf, int nBufLen)
{
    // Only an empty text is replaced; one made of spaces is sent as given.
    if (strClientIp.isEmpty())
        strClientIp = QStringLiteral("127.0.0.1");
    if (const int nRefused = FirstRefusal(Record(), {
            {!m_bDBUrlInited, -4, "登录失败，未初始化服务地址!"},
            {IsBlank(strServiceId), -2, "登录失败，传入服务id为空!"},
            {!IsUrlSegment(strServiceId), -2, "登录失败，传入服务id非法!"},
            {IsBlank(strClientType), -2, "登录失败，传入客户端类型为空!"},
            {!IsUrlSegment(strClientType), -2, "登录失败，传入客户端类型非法!"},
            {!IsCallerBuffer(pBuf, nBufLen), -3, "登录失败，内存地址小于16!"},
        }))
        return nRefused;
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS,
                             QStringLiteral("登录参数：服务ID:%1 IP:%2").arg(strServiceId, strClientIp));

    const QString strUrl = ServiceUrl(strServiceId + QLatin1Char('/') + strClientType
                                      + QLatin1String("/login"));
    // The JSON classes escape the address text, so quotes in it cannot break the body.
    QJsonObject body;
    body.insert(QLatin1String("clientIp"), strClientIp);
    QByteArray baReply;
    const int nSent = PostHttp(QJsonDocument(body).toJson(QJsonDocument::Compact), strUrl,
                               QString(), baReply, m_nTimeOut);
    // The transport's code is passed on unchanged, and the caller's buffer has not been touched
    // yet.
    if (nSent != 0)
        return nSent;
    return JudgeLoginReply(baReply, pBuf, nBufLen, Record());
}

// ---- Database operations ------------------------------------------------------

int CHttpInterface::DBDoInterface(QString strServiceId, QString strClientType, QString strToken,
                                  int nType, const char* szData, char* pBuf, int nBufLen)
{
    // Arguments are checked before the address here, the reverse of Login: with a blank service id
    // and no address set, this returns -2 where Login returns -4. Null data shares the code and
    // text of a bad buffer.
    if (const int nRefused = FirstRefusal(Record(), {
            {IsBlank(strServiceId), -2, "传入服务id为空!"},
            {!IsUrlSegment(strServiceId), -2, "传入服务id非法!"},
            {IsBlank(strClientType), -2, "传入客户端类型为空!"},
            {!IsUrlSegment(strClientType), -2, "传入客户端类型非法!"},
            {IsBlank(strToken), -2, "传入token为空!"},
            {!szData || !IsCallerBuffer(pBuf, nBufLen), -3, "内存地址小于16!"},
            {!m_bDBUrlInited, -4, "服务调用失败，未初始化服务地址!"},
        }))
        return nRefused;

    const stOperation& operation = Operation(nType);
    const QString strUrl = ServiceUrl(strServiceId + QLatin1Char('/') + strClientType
                                      + QLatin1String(operation.szPath));
    if (CVeskQLogApi::IsLogging()) // not built when nobody logs
        CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("DBDoInterface地址: %1").arg(MaskedUrl(strUrl)));
    // Wraps the caller's bytes without copying them, so szData must stay alive and unchanged until
    // the request is over. The body ends at the first zero byte.
    const QByteArray baBody = QByteArray::fromRawData(szData, static_cast<int>(strlen(szData)));
    QByteArray baReply;
    // Declared out here because both the request and the judging of its reply use the same reader.
    CEnvelopeReader reader; // scans the reply while the service still sends
    const int nSent = PostHttp(baBody, strUrl, strToken, baReply, m_nTimeOut, &reader, operation.eKind);
    if (nSent != 0)
        return nSent;
    return JudgeOperationReply(strUrl, szData, baReply, pBuf, nBufLen, Record(), &reader);
}

// ---- Read-only queries ----------------------------------------------------------

// Sends one query and hands its reply body back unread.
int CHttpInterface::RunQuery(const stQueryTexts& texts, const QString& strUrl,
                             const QString& strToken, char* pBuf, int nBufLen)
{
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QString::fromUtf8(texts.szParams).arg(MaskedUrl(strUrl)));
    QByteArray baReply;
    const int nSent = GetHttp(strUrl, strToken, baReply, m_nTimeOut);
    if (nSent != 0)
        return nSent;
    // The reply must be strictly shorter than the buffer: 15 bytes fit into 16, but 16 do not, and
    // the message then reads 16<=16. No zero byte is added, so a caller that wants a C string has
    // to clear the buffer beforehand. An empty reply succeeds and writes nothing.
    if (!CopyToCaller(baReply, pBuf, nBufLen))
        return Record().Fail(QString::fromUtf8(texts.szTooSmall).arg(nBufLen).arg(baReply.size()), -3);
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QString::fromUtf8(texts.szSuccess));
    return 0;
}

int CHttpInterface::GetSerList(char* pBuf, int nBufLen)
{
    static const stQueryTexts s_texts = {"获取服务参数：%1", "获取服务失败，内存地址太小(%1<=%2)!",
                                         "获取服务成功"};
    if (const int nRefused = FirstRefusal(Record(), {
            {!m_bDBUrlInited, -4, "获取服务失败，未初始化服务地址!"},
            {!IsCallerBuffer(pBuf, nBufLen), -3, "获取服务失败，内存地址小于16!"},
        }))
        return nRefused;
    return RunQuery(s_texts, ServiceUrl(QStringLiteral("getserverlist")), QString(), pBuf, nBufLen);
}

int CHttpInterface::GetServerInfo(const char* szServiceId, const char* szParam, char* pBuf,
                                  int nBufLen)
{
    // The too-small text is the channel list's: the service shares it.
    static const stQueryTexts s_texts = {"获取服务信息参数：%1", "获取频道失败，内存地址太小(%1<=%2)!",
                                         "获取服务信息成功"};
    const QString strServiceId = QString::fromUtf8(szServiceId); // a null pointer gives a null text
    // Unlike the other queries, this one takes any buffer of at least one byte, and a bad buffer
    // gives -2 rather than -3. The segment check also runs for a null id, on the null text made
    // above, but the null check stands before it and decides.
    if (const int nRefused = FirstRefusal(Record(), {
            {!m_bDBUrlInited, -4, "获取服务端信息失败，未初始化服务地址!"},
            {!szServiceId || !szParam || !pBuf || nBufLen <= 0, -2, "获取服务端信息失败，参数无效!"},
            {!IsUrlSegment(strServiceId), -2, "获取服务端信息失败，传入服务id非法!"},
        }))
        return nRefused;
    return RunQuery(s_texts, ServiceUrl(strServiceId + QLatin1String("/info")), QString(), pBuf,
                    nBufLen);
}

int CHttpInterface::GetChannelList(QString strServiceId, char* pBuf, int nBufLen)
{
    static const stQueryTexts s_texts = {"获取频道参数：%1", "获取频道失败，内存地址太小(%1<=%2)!",
                                         "获取频道成功"};
    // The blank check is needed beside the segment check, because an id of spaces alone would pass
    // as a segment.
    if (const int nRefused = FirstRefusal(Record(), {
            {!m_bDBUrlInited, -4, "获取频道失败，未初始化服务地址!"},
            {IsBlank(strServiceId), -2, "获取频道失败，传入服务id为空!"},
            {!IsUrlSegment(strServiceId), -2, "获取频道失败，传入服务id非法!"},
            {!IsCallerBuffer(pBuf, nBufLen), -3, "获取频道失败，内存地址小于16!"},
        }))
        return nRefused;
    return RunQuery(s_texts, ServiceUrl(strServiceId + QLatin1String("/getchannels")), QString(),
                    pBuf, nBufLen);
}

int CHttpInterface::GetDBInfo(QString strServiceId, QString strToken, char* pBuf, int nBufLen)
{
    static const stQueryTexts s_texts = {"获取数据库信息参数：%1",
                                         "获取数据库信息失败，内存地址太小(%1<=%2)!",
                                         "获取数据库信息成功"};
    // With no address set and a buffer that is too small, the result is -4, since the buffer comes
    // last.
    if (const int nRefused = FirstRefusal(Record(), {
            {IsBlank(strServiceId), -2, "传入服务id为空!"},
            {!IsUrlSegment(strServiceId), -2, "传入服务id非法!"},
            {IsBlank(strToken), -2, "传入token为空!"},
            {!m_bDBUrlInited, -4, "获取数据库信息失败，未初始化服务地址!"},
            {!IsCallerBuffer(pBuf, nBufLen), -3, "获取数据库信息失败，内存地址小于16!"},
        }))
        return nRefused;
    // The closing slash and the token set this request apart from GetServerInfo's "/info", so the
    // slash must stay.
    return RunQuery(s_texts, ServiceUrl(strServiceId + QLatin1String("/info/")), strToken, pBuf,
                    nBufLen);
}
