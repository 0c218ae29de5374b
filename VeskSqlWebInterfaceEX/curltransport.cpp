#include "curltransport.h"

#include "connectioncache.h"
#include "curlhandle.h"
#include "envelope.h"
#include "errorrecord.h"
#include "hostca.h"
#include "logtext.h"
#include "textchecks.h"
#include "veskqlogapi.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#if defined(__linux__)
#  include <sys/mman.h>
#endif

namespace {

const char g_szContentType[] = "content-type:application/json; charset=utf-8";

// The probe's own limits, whatever the client's time-out.
const long g_nProbeLimitSeconds = 30;

// How long a kept connection may stay idle and still carry a read: less than
// common servers keep an idle connection open (5 s for vesksqld and many
// others), so that a read seldom meets one the server is closing.
const long g_nKeptIdleSeconds = 4;

// The body is handed on in a QByteArray, which holds less than 2 GiB: a
// larger reply fails the transfer rather than being cut short.
const size_t g_nMaxReply = static_cast<size_t>(std::numeric_limits<int>::max()) - 64;

// A stated length from the lower bound up to the upper one is reserved at
// once, so that a large body is not copied as it grows; above it the length
// is not taken on trust.
const curl_off_t g_nReserveFrom = 256 * 1024;
const curl_off_t g_nReserveUpTo = 1024 * 1024 * 1024;

// libcurl's own receive buffer, the most it reads from the socket at once
// (libcurl clamps it to its maximum). Its default of 16 KiB costs a large
// reply a read and a write callback for every 16 KiB; after the first
// transfer the allocator serves the block from its heap, so a small call
// pays no more system calls for it.
const long g_nReceiveBufferBytes = 512 * 1024;

// Every fresh page of a large body costs a fault as the body fills it, and
// faults are dear, above all in a virtual machine: where the system offers
// them, the whole 2 MiB pages inside the block are asked to be large ones.
void AskForLargePages(const char* pBlock, size_t nSize)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t nPage = 2 * 1024 * 1024;
    const uintptr_t nStart = (reinterpret_cast<uintptr_t>(pBlock) + nPage - 1) & ~(nPage - 1);
    const uintptr_t nEnd = (reinterpret_cast<uintptr_t>(pBlock) + nSize) & ~(nPage - 1);
    if (nEnd > nStart)
        madvise(reinterpret_cast<void*>(nStart), nEnd - nStart, MADV_HUGEPAGE); // a hint: a refusal changes nothing
#else
    (void)pBlock;
    (void)nSize;
#endif
}

// On the first piece of a body: room for a large stated length. Without
// one the body grows as it arrives.
void ReserveStatedLength(MemoryStruct& mem)
{
    curl_off_t nLength = -1;
    if (curl_easy_getinfo(static_cast<CURL*>(mem.pCurl), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &nLength) != CURLE_OK
        || nLength < g_nReserveFrom || nLength > g_nReserveUpTo)
        return;
    // One byte more, for Qt's terminating zero.
    try {
        mem.baBody.reserve(static_cast<int>(nLength) + 1);
        AskForLargePages(mem.baBody.constData(), static_cast<size_t>(mem.baBody.capacity()));
    } catch (const std::bad_alloc&) {
    }
}

// Appends n bytes to the body. Memory that runs out fails the transfer: no
// exception may cross libcurl.
bool KeepBytes(MemoryStruct& mem, const char* p, size_t n)
{
    // append grows the array geometrically; large blocks move by remapping.
    try {
        mem.baBody.append(p, static_cast<int>(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Takes one piece of a reply body. The body ends at its first zero byte:
// what follows is counted, not kept.
size_t OnWriteData(void* pData, size_t nItemSize, size_t nItemCount, void* pUser)
{
    MemoryStruct* pMem = static_cast<MemoryStruct*>(pUser);
    const size_t n = nItemSize * nItemCount;
    if (n > g_nMaxReply - pMem->size)
        return 0;
    if (pMem->bEnded || n == 0) {
        pMem->size += n;
        return n;
    }
    if (pMem->size == 0)
        ReserveStatedLength(*pMem);
    const char* pPiece = static_cast<const char*>(pData);
    const void* pZero = std::memchr(pPiece, '\0', n);
    const size_t nKeep = pZero ? static_cast<size_t>(static_cast<const char*>(pZero) - pPiece) : n;
    if (!KeepBytes(*pMem, pPiece, nKeep))
        return 0;
    pMem->size += n;
    pMem->bEnded = pZero != nullptr;
    // The piece is still in the cache: the reader reads it now.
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

// A read may go on a connection its client kept. A write goes on one that
// carried no request before and carries none after: libcurl sends a request
// again when a kept connection turns out dead, and a write must not run twice.
void SetReuseOptions(CURL* pCurl, bool bRead)
{
    if (bRead) {
        curl_easy_setopt(pCurl, CURLOPT_MAXAGE_CONN, g_nKeptIdleSeconds);
        return;
    }
    curl_easy_setopt(pCurl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(pCurl, CURLOPT_FORBID_REUSE, 1L);
}

// TCP keep-alive probes on every connection: a peer that has gone (a
// partition, a host that died) ends a call that waits without a limit after
// g_nKeepIdleSeconds + g_nKeepCount * g_nKeepIntervalSeconds, 120 s, where
// a connection without probes would wait for good.
const long g_nKeepIdleSeconds = 60;
const long g_nKeepIntervalSeconds = 10;
const int g_nKeepCount = 6;

// libcurl 7.88 sets idle and interval only; the count, otherwise the
// system's own (9 on Linux), is set on the socket.
int SetKeepCount(void*, curl_socket_t nSocket, curlsocktype)
{
#ifdef TCP_KEEPCNT
    setsockopt(nSocket, IPPROTO_TCP, TCP_KEEPCNT, &g_nKeepCount, sizeof(g_nKeepCount));
#else
    (void)nSocket;
#endif
    return CURL_SOCKOPT_OK;
}

// The options of the link itself, on every handle of the service client:
// the host's certificate authorities and the keep-alive probes.
void SetLinkOptions(CURL* pCurl)
{
    UseHostCa(pCurl);
    curl_easy_setopt(pCurl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(pCurl, CURLOPT_TCP_KEEPIDLE, g_nKeepIdleSeconds);
    curl_easy_setopt(pCurl, CURLOPT_TCP_KEEPINTVL, g_nKeepIntervalSeconds);
    curl_easy_setopt(pCurl, CURLOPT_SOCKOPTFUNCTION, SetKeepCount);
}

} // namespace

MemoryStruct::MemoryStruct() : size(0), bEnded(false), pReader(nullptr), pCurl(nullptr) {}

MemoryStruct::~MemoryStruct() = default;

int CurlRequest(const QByteArray* pBody, const QString& strUrl, const QString& strToken,
                QByteArray& baReply, int nTimeOut, CEnvelopeReader* pReader, CErrorRecord& record,
                const void* pReadOf)
{
    const QString strFailure = pBody ? QStringLiteral("post curl：%1，返回码%2")
                                     : QStringLiteral("get curl：%1，返回码%2");
    if (HasLineBreak(strToken)) {
        record.SetShort((pBody ? QStringLiteral("post curl：%1，token含有回车或换行")
                               : QStringLiteral("get curl：%1，token含有回车或换行"))
                            .arg(MaskedUrl(strUrl)));
        return 1;
    }
    CCurlLease curl(pReadOf);
    if (!curl.get())
        return record.Fail(QStringLiteral("Curl初始化失败!"), 1);
    MemoryStruct chunk;
    chunk.pReader = pReader;
    chunk.pCurl = curl.get();
    CurlList headers;
    CurlListAppend(headers, g_szContentType);
    // UTF-8 here, local 8-bit on the Qt road: each road sends the header as
    // it always has, and for the ASCII tokens the service issues both agree.
    if (strToken != QString())
        CurlListAppend(headers, (QByteArrayLiteral("Token:") + strToken.toUtf8()).constData());

    const QByteArray baUrl = strUrl.toUtf8();
    SetReuseOptions(curl.get(), pReadOf != nullptr);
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
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, g_nReceiveBufferBytes);
    SetTimeOutOptions(curl.get(), nTimeOut);
    SetLinkOptions(curl.get());
    const CURLcode res = curl_easy_perform(curl.get());
    headers.reset();

    if (res != CURLE_OK) {
        record.SetShort(strFailure.arg(MaskedUrl(strUrl), QString::number(static_cast<int>(res))));
        return 1;
    }
    // An empty body still gives an empty, not a null, array.
    baReply = chunk.baBody.isNull() ? QByteArray("", 0) : std::move(chunk.baBody);
    return 0;
}

int CurlProbe(const QString& strProbe, CErrorRecord& record, const void* pClient)
{
    CCurlLease curl(pClient);
    if (!curl.get())
        return record.Fail(QStringLiteral("Curl初始化失败!"), 1);
    CurlList headers;
    CurlListAppend(headers, g_szContentType);
    const QByteArray baProbe = strProbe.toUtf8();
    SetReuseOptions(curl.get(), pClient != nullptr);
    curl_easy_setopt(curl.get(), CURLOPT_URL, baProbe.constData());
    curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, nullptr);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, DiscardWriteData);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, g_nProbeLimitSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, g_nProbeLimitSeconds);
    SetLinkOptions(curl.get());
    const CURLcode res = curl_easy_perform(curl.get());
    headers.reset();

    if (res != CURLE_OK) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("初始化失败  curl返回码%1").arg(static_cast<int>(res)));
        return 1;
    }
    return 0;
}
