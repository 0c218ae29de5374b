#include "chttpinterface.h"

#include "callerbuffer.h"
#include "curlhandle.h"
#include "envelope.h"
#include "lasterror.h"
#include "logtext.h"
#include "netaccess.h"
#include "veskqlogapi.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace {

const char g_szContentType[] = "content-type:application/json; charset=utf-8";
const int g_nStatusOk = 200;

// A header value with CR or LF would smuggle headers of its own into the request.
bool HasLineBreak(const QString& strText)
{
    return strText.contains(QLatin1Char('\r')) || strText.contains(QLatin1Char('\n'));
}

// A service id or client type goes into the URL path unescaped, so it must
// name one path segment and nothing else: no separator, no query or fragment,
// no escape, no control byte, and not a step up or aside.
bool IsUrlSegment(const QString& strText)
{
    if (strText == QLatin1String(".") || strText == QLatin1String(".."))
        return false;
    static const QLatin1String s_forbidden("/\\?#%");
    for (const QChar c : strText) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F || s_forbidden.contains(c))
            return false;
    }
    return true;
}

// Takes one piece of a reply body. The body ends at its first zero byte:
// what follows is counted, not kept.
size_t OnWriteData(void* pData, size_t nItemSize, size_t nItemCount, void* pUser)
{
    // The body is handed on in a QByteArray, which holds less than 2 GiB: a
    // larger reply fails the transfer rather than being cut short.
    static const size_t s_nMaxReply = static_cast<size_t>(std::numeric_limits<int>::max()) - 64;
    MemoryStruct* pMem = static_cast<MemoryStruct*>(pUser);
    const size_t n = nItemSize * nItemCount;
    if (n > s_nMaxReply - pMem->size)
        return 0;
    if (pMem->bEnded || n == 0) {
        pMem->size += n;
        return n;
    }
    const char* pPiece = static_cast<const char*>(pData);
    const void* pZero = std::memchr(pPiece, '\0', n);
    const size_t nKeep = pZero ? static_cast<size_t>(static_cast<const char*>(pZero) - pPiece) : n;
    // append grows the array geometrically; large blocks move by remapping.
    // Memory that runs out fails the transfer: no exception may cross libcurl.
    try {
        pMem->baBody.append(pPiece, static_cast<int>(nKeep));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    pMem->size += n;
    pMem->bEnded = pZero != nullptr;
    if (pMem->pReader)
        pMem->pReader->Feed(pMem->baBody.constData(), static_cast<size_t>(pMem->baBody.size()));
    return n;
}

// Connection and transfer limits of one request from the client's time-out in
// milliseconds: whole seconds from 1000 on; below that the milliseconds
// themselves, since 0 seconds would be libcurl's "no limit". Zero or less
// configures none, as the time-out's own log line says.
void SetTimeOutOptions(CURL* pCurl, int nTimeOut)
{
    if (nTimeOut > 0 && nTimeOut < 1000) {
        curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(nTimeOut));
        curl_easy_setopt(pCurl, CURLOPT_TIMEOUT_MS, static_cast<long>(nTimeOut));
        return;
    }
    const long nSeconds = nTimeOut / 1000;
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, nSeconds);
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, nSeconds);
}

// Path of each database operation kind; anything else is a select.
const char* OperationPath(int nType)
{
    static const char* const s_paths[] = {"/Select", "/Update",    "/Delete",          "/Insert",
                                          "/Procedure", "/Batch", "/BatchTransaction"};
    if (nType < 1 || nType > 7)
        return s_paths[0];
    return s_paths[nType - 1];
}

} // namespace

MemoryStruct::MemoryStruct() : size(0), bEnded(false), pReader(nullptr) {}

MemoryStruct::~MemoryStruct() = default;

// Texts that set one read-only query apart from the others.
struct CHttpInterface::stQueryTexts
{
    const char* szParams;   // "%1" the URL
    const char* szTooSmall; // "%1" the buffer size, "%2" the reply size
    const char* szSuccess;
};

CHttpInterface::CHttpInterface(QObject* parent)
    : QObject(parent),
      m_nTimeOut(10000),
      m_bDBUrlInited(false),
      m_nerror(-1),
      m_bUseCurl(true)
{
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("启动：超时时间默认10秒"));
}

CHttpInterface::~CHttpInterface() = default;

int CHttpInterface::SetHttpTimeOut(int nTimeOut)
{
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
    if (strUrl.trimmed().isEmpty())
        return Fail(QStringLiteral("初始化失败，传入服务地址为空!"), -4);
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("初始化服务地址：%1").arg(MaskedUrl(strUrl)));
    if (!strUrl.endsWith(QLatin1Char('/')))
        strUrl += QLatin1Char('/');
    const QString strProbe = strUrl + QLatin1String("getserverlist");
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("调试地址：%1").arg(MaskedUrl(strProbe)));

    CurlEasy curl(curl_easy_init());
    if (!curl)
        return Fail(QStringLiteral("Curl初始化失败!"), 1);
    CurlList headers;
    CurlListAppend(headers, g_szContentType);
    const QByteArray baProbe = strProbe.toUtf8();
    curl_easy_setopt(curl.get(), CURLOPT_URL, baProbe.constData());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, DiscardWriteData);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    const CURLcode res = curl_easy_perform(curl.get());
    headers.reset();
    curl.reset();

    if (res != CURLE_OK) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("初始化失败  curl返回码%2").arg(static_cast<int>(res)));
        return 1;
    }
    m_bDBUrlInited = true;
    m_strDBUrl = strUrl;
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("初始化成功：%1").arg(MaskedUrl(m_strDBUrl)));
    return 0;
}

int CHttpInterface::SetErrorInfo(QString strText, int nCode, QString strFallback, int nStatus)
{
    return RecordError(m_nerror, m_strerror, strText, nCode, strFallback, nStatus);
}

void CHttpInterface::SetErrorInfo(const QString& strText)
{
    m_strerror = strText;
    m_nerror = -1;
    CVeskQLogApi::DoWriteLog(LOG_ERROR, m_strerror);
}

QString CHttpInterface::GetErrorMsg(QString strText, int nCode, QString strFallback)
{
    return LastError::GetErrorMsg(strText, nCode, strFallback);
}

QString CHttpInterface::GetLastError()
{
    return m_strerror;
}

int CHttpInterface::GetLastError(char* pBuf, int nBufLen, int* pnCode)
{
    if (!pBuf || !pnCode) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("GetLastError：指针参数为NULL"));
        return 1;
    }
    if (!CopyToCaller(m_strerror.toUtf8(), pBuf, nBufLen)) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("GetLastError：参数缓存太小"));
        return 1;
    }
    *pnCode = m_nerror;
    return 0;
}

// ---- Transport --------------------------------------------------------------

int CHttpInterface::GetHttp(const QString& strUrl, const QString& strToken, QByteArray& baReply,
                            int nTimeOut)
{
    if (m_bUseCurl)
        return GetCurl(strUrl, strToken, baReply, nTimeOut);
    return NetAccessRequest(NAM_GET, QByteArray(), strUrl, strToken, baReply, nTimeOut);
}

int CHttpInterface::PostHttp(const QByteArray& baBody, const QString& strUrl,
                             const QString& strToken, QByteArray& baReply, int nTimeOut,
                             CEnvelopeReader* pReader)
{
    if (m_bUseCurl)
        return PostCurl(baBody, strUrl, strToken, baReply, nTimeOut, pReader);
    return NetAccessRequest(NAM_POST, baBody, strUrl, strToken, baReply, nTimeOut);
}

int CHttpInterface::GetCurl(const QString& strUrl, const QString& strToken, QByteArray& baReply,
                            int nTimeOut)
{
    return CurlRequest(nullptr, strUrl, strToken, baReply, nTimeOut);
}

int CHttpInterface::PostCurl(const QByteArray& baBody, const QString& strUrl,
                             const QString& strToken, QByteArray& baReply, int nTimeOut,
                             CEnvelopeReader* pReader)
{
    return CurlRequest(&baBody, strUrl, strToken, baReply, nTimeOut, pReader);
}

// One request through libcurl: a GET, or a POST of *pBody. Any completed
// transfer is a success, whatever its HTTP status.
int CHttpInterface::CurlRequest(const QByteArray* pBody, const QString& strUrl,
                                const QString& strToken, QByteArray& baReply, int nTimeOut,
                                CEnvelopeReader* pReader)
{
    const QString strFailure = pBody ? QStringLiteral("post curl：%1，返回码%2")
                                     : QStringLiteral("get curl：%1，返回码%2");
    if (HasLineBreak(strToken)) {
        SetErrorInfo((pBody ? QStringLiteral("post curl：%1，token含有回车或换行")
                            : QStringLiteral("get curl：%1，token含有回车或换行"))
                         .arg(MaskedUrl(strUrl)));
        return 1;
    }
    CurlEasy curl(curl_easy_init());
    if (!curl)
        return Fail(QStringLiteral("Curl初始化失败!"), 1);
    MemoryStruct chunk;
    chunk.pReader = pReader;
    CurlList headers;
    CurlListAppend(headers, g_szContentType);
    if (strToken != QString())
        CurlListAppend(headers, QStringLiteral("Token:%1").arg(strToken).toUtf8().constData());

    const QByteArray baUrl = strUrl.toUtf8();
    curl_easy_setopt(curl.get(), CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_URL, baUrl.constData());
    if (pBody) {
        curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
        curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, pBody->constData());
    }
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, OnWriteData);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &chunk);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    SetTimeOutOptions(curl.get(), nTimeOut);
    const CURLcode res = curl_easy_perform(curl.get());
    headers.reset();
    curl.reset();

    if (res != CURLE_OK) {
        SetErrorInfo(strFailure.arg(MaskedUrl(strUrl), QString::number(static_cast<int>(res))));
        return 1;
    }
    // An empty body still gives an empty, not a null, array.
    baReply = chunk.baBody.isNull() ? QByteArray("", 0) : std::move(chunk.baBody);
    return 0;
}

// The Qt road, used only when the curl transport is switched off.
int CHttpInterface::NetAccessRequest(int nMode, const QByteArray& baBody, const QString& strUrl,
                                     const QString& strToken, QByteArray& baReply, int nTimeOut)
{
    if (HasLineBreak(strToken))
        return Fail(QStringLiteral("传入token含有回车或换行!"), -2);
    stNAMReply reply;
    const bool bDone = nMode == NAM_GET
        ? NetAccess::Access(reply, NAM_GET, strUrl, QJsonObject(), strToken, nTimeOut)
        : NetAccess::Access(reply, NAM_POST, strUrl, baBody, strToken, nTimeOut);
    if (!bDone)
        return Fail(QStringLiteral("连接超时!"), -5);
    // Without an HTTP status no exchange took place (refused, unreachable):
    // that is a failed transfer, as on the curl road, not a success.
    if (!reply.IsOK() && reply.nStatusCode == 0) {
        SetErrorInfo((nMode == NAM_GET ? QStringLiteral("get NetAccess：%1，错误码%2")
                                       : QStringLiteral("post NetAccess：%1，错误码%2"))
                         .arg(MaskedUrl(strUrl), QString::number(reply.nError)));
        return 1;
    }
    baReply = reply.baData;
    return reply.IsOK() ? 0 : reply.nStatusCode;
}

// ---- Shared steps of the service operations ---------------------------------

int CHttpInterface::Fail(const QString& strText, int nCode)
{
    return SetErrorInfo(strText, nCode, QString(), g_nStatusOk);
}

QString CHttpInterface::ServiceUrl(const QString& strTail) const
{
    return m_strDBUrl + strTail;
}

// ---- Login ------------------------------------------------------------------

int CHttpInterface::Login(QString strClientIp, QString strServiceId, QString strClientType,
                          char* pBuf, int nBufLen)
{
    if (strClientIp.isEmpty())
        strClientIp = QStringLiteral("127.0.0.1");
    if (!m_bDBUrlInited)
        return Fail(QStringLiteral("登录失败，未初始化服务地址!"), -4);
    if (strServiceId.trimmed().isEmpty())
        return Fail(QStringLiteral("登录失败，传入服务id为空!"), -2);
    if (!IsUrlSegment(strServiceId))
        return Fail(QStringLiteral("登录失败，传入服务id非法!"), -2);
    if (strClientType.trimmed().isEmpty())
        return Fail(QStringLiteral("登录失败，传入客户端类型为空!"), -2);
    if (!IsUrlSegment(strClientType))
        return Fail(QStringLiteral("登录失败，传入客户端类型非法!"), -2);
    if (!pBuf || nBufLen < 16)
        return Fail(QStringLiteral("登录失败，内存地址小于16!"), -3);
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS,
                             QStringLiteral("登录参数：服务ID:%1 IP:%2").arg(strServiceId, strClientIp));

    const QString strUrl = ServiceUrl(strServiceId + QLatin1Char('/') + strClientType
                                      + QLatin1String("/login"));
    QJsonObject body;
    body.insert(QLatin1String("clientIp"), strClientIp);
    QByteArray baReply;
    const int nSent = PostHttp(QJsonDocument(body).toJson(QJsonDocument::Compact), strUrl,
                               QString(), baReply, m_nTimeOut);
    if (nSent != 0)
        return nSent;
    return JudgeLoginReply(baReply, pBuf, nBufLen);
}

// What a login makes of the service's answer, once the transfer completed.
int CHttpInterface::JudgeLoginReply(const QByteArray& baReply, char* pBuf, int nBufLen)
{
    const QString strReply = QString::fromUtf8(baReply);
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("登录返回token: %1").arg(QStringLiteral("***")));
    const stEnvelope env = ReadEnvelope(strReply.toUtf8());
    if (env.nParse == -101)
        return Fail(QStringLiteral("登录失败，解析json文件错误！"), -101);
    if (env.nParse == -103)
        return Fail(QStringLiteral("登录失败，解析json对象错误！"), -103);
    // A token that is no non-empty string is no token: the reply is judged
    // by its "code" as one without "token".
    if (env.bHasToken && !env.strToken.isEmpty()) {
        const QByteArray baToken = env.strToken.toLatin1();
        if (!CopyToCaller(baToken, pBuf, nBufLen, Terminator::Zero))
            return Fail(QStringLiteral("登陆失败，内存地址太小(%1<=%2)!").arg(nBufLen).arg(baToken.size()), -3);
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("登录成功"));
        return 0;
    }
    if (env.bHasCode) {
        if (env.nCode != 0)
            return SetErrorInfo(env.strMessage, env.nCode, QStringLiteral("登录失败"), g_nStatusOk);
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("登录失败"));
        return 1;
    }
    return Fail(QStringLiteral("登录失败，解析json文件错误！返回没有code字段"), -102);
}

// ---- Database operations ------------------------------------------------------

int CHttpInterface::DBDoInterface(QString strServiceId, QString strClientType, QString strToken,
                                  int nType, const char* szData, char* pBuf, int nBufLen)
{
    if (strServiceId.trimmed().isEmpty())
        return Fail(QStringLiteral("传入服务id为空!"), -2);
    if (!IsUrlSegment(strServiceId))
        return Fail(QStringLiteral("传入服务id非法!"), -2);
    if (strClientType.trimmed().isEmpty())
        return Fail(QStringLiteral("传入客户端类型为空!"), -2);
    if (!IsUrlSegment(strClientType))
        return Fail(QStringLiteral("传入客户端类型非法!"), -2);
    if (strToken.trimmed().isEmpty())
        return Fail(QStringLiteral("传入token为空!"), -2);
    if (!szData || !pBuf || nBufLen < 16)
        return Fail(QStringLiteral("内存地址小于16!"), -3);
    if (!m_bDBUrlInited)
        return Fail(QStringLiteral("服务调用失败，未初始化服务地址!"), -4);

    const QString strUrl = ServiceUrl(strServiceId + QLatin1Char('/') + strClientType
                                      + QLatin1String(OperationPath(nType)));
    if (CVeskQLogApi::IsLogging()) // not built when nobody logs
        CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("DBDoInterface地址: %1").arg(MaskedUrl(strUrl)));
    const QByteArray baBody = QByteArray::fromRawData(szData, static_cast<int>(strlen(szData)));
    QByteArray baReply;
    CEnvelopeReader reader; // scans the reply while the service still sends
    const int nSent = PostHttp(baBody, strUrl, strToken, baReply, m_nTimeOut, &reader);
    if (nSent != 0)
        return nSent;
    return JudgeOperationReply(strUrl, szData, baReply, pBuf, nBufLen, &reader);
}

// What a database operation makes of the service's answer, once the transfer
// completed.
int CHttpInterface::JudgeOperationReply(const QString& strUrl, const char* szData,
                                        const QByteArray& baReply, char* pBuf, int nBufLen,
                                        CEnvelopeReader* pReader)
{
    // Every failure from here on is preceded by the request it answers.
    auto fail = [&](const QString& strText, int nCode, const QString& strFallback) {
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("DBDoInterface地址: %1").arg(MaskedUrl(strUrl)));
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS,
                                 QStringLiteral("DBDoInterface参数: %1").arg(QString::fromUtf8(szData)));
        return SetErrorInfo(strText, nCode, strFallback, g_nStatusOk);
    };
    const stEnvelope env = pReader ? pReader->Finish(baReply) : ReadEnvelope(baReply);
    if (env.nParse == -101)
        return fail(QStringLiteral("解析json文件错误！"), -101, QString());
    if (env.nParse == -103)
        return fail(QStringLiteral("解析json对象错误！"), -103, QString());
    if (!env.bHasCode)
        return fail(QStringLiteral("解析json文件错误！返回没有code字段"), -102, QString());
    if (env.nCode != 0)
        return fail(env.strMessage, env.nCode, QStringLiteral("服务调用失败"));
    if (!CopyToCaller(baReply, pBuf, nBufLen))
        return fail(QStringLiteral("服务调用失败，缓存太小!"), -3, QString());
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("DBDoInterface成功"));
    return 0;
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
    if (!CopyToCaller(baReply, pBuf, nBufLen))
        return Fail(QString::fromUtf8(texts.szTooSmall).arg(nBufLen).arg(baReply.size()), -3);
    CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QString::fromUtf8(texts.szSuccess));
    return 0;
}

int CHttpInterface::GetSerList(char* pBuf, int nBufLen)
{
    static const stQueryTexts s_texts = {"获取服务参数：%1", "获取服务失败，内存地址太小(%1<=%2)!",
                                         "获取服务成功"};
    if (!m_bDBUrlInited)
        return Fail(QStringLiteral("获取服务失败，未初始化服务地址!"), -4);
    if (!pBuf || nBufLen < 16)
        return Fail(QStringLiteral("获取服务失败，内存地址小于16!"), -3);
    return RunQuery(s_texts, ServiceUrl(QStringLiteral("getserverlist")), QString(), pBuf, nBufLen);
}

int CHttpInterface::GetServerInfo(const char* szServiceId, const char* szParam, char* pBuf,
                                  int nBufLen)
{
    // The too-small text is the channel list's: the service shares it.
    static const stQueryTexts s_texts = {"获取服务信息参数：%1", "获取频道失败，内存地址太小(%1<=%2)!",
                                         "获取服务信息成功"};
    if (!m_bDBUrlInited)
        return Fail(QStringLiteral("获取服务端信息失败，未初始化服务地址!"), -4);
    if (!szServiceId || !szParam || !pBuf || nBufLen <= 0)
        return Fail(QStringLiteral("获取服务端信息失败，参数无效!"), -2);
    const QString strServiceId = QString::fromUtf8(szServiceId);
    if (!IsUrlSegment(strServiceId))
        return Fail(QStringLiteral("获取服务端信息失败，传入服务id非法!"), -2);
    return RunQuery(s_texts, ServiceUrl(strServiceId + QLatin1String("/info")), QString(), pBuf,
                    nBufLen);
}

int CHttpInterface::GetChannelList(QString strServiceId, char* pBuf, int nBufLen)
{
    static const stQueryTexts s_texts = {"获取频道参数：%1", "获取频道失败，内存地址太小(%1<=%2)!",
                                         "获取频道成功"};
    if (!m_bDBUrlInited)
        return Fail(QStringLiteral("获取频道失败，未初始化服务地址!"), -4);
    if (strServiceId.trimmed().isEmpty())
        return Fail(QStringLiteral("获取频道失败，传入服务id为空!"), -2);
    if (!IsUrlSegment(strServiceId))
        return Fail(QStringLiteral("获取频道失败，传入服务id非法!"), -2);
    if (!pBuf || nBufLen < 16)
        return Fail(QStringLiteral("获取频道失败，内存地址小于16!"), -3);
    return RunQuery(s_texts, ServiceUrl(strServiceId + QLatin1String("/getchannels")), QString(),
                    pBuf, nBufLen);
}

int CHttpInterface::GetDBInfo(QString strServiceId, QString strToken, char* pBuf, int nBufLen)
{
    static const stQueryTexts s_texts = {"获取数据库信息参数：%1",
                                         "获取数据库信息失败，内存地址太小(%1<=%2)!",
                                         "获取数据库信息成功"};
    if (strServiceId.trimmed().isEmpty())
        return Fail(QStringLiteral("传入服务id为空!"), -2);
    if (!IsUrlSegment(strServiceId))
        return Fail(QStringLiteral("传入服务id非法!"), -2);
    if (strToken.trimmed().isEmpty())
        return Fail(QStringLiteral("传入token为空!"), -2);
    if (!m_bDBUrlInited)
        return Fail(QStringLiteral("获取数据库信息失败，未初始化服务地址!"), -4);
    if (!pBuf || nBufLen < 16)
        return Fail(QStringLiteral("获取数据库信息失败，内存地址小于16!"), -3);
    return RunQuery(s_texts, ServiceUrl(strServiceId + QLatin1String("/info/")), strToken, pBuf,
                    nBufLen);
}
