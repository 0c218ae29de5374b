#include "curltransport.h"

#include "curlhandle.h"
#include "envelope.h"
#include "errorrecord.h"
#include "hostca.h"
#include "logtext.h"
#include "scanthread.h"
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

// The body is handed on in a QByteArray, which holds less than 2 GiB: a
// larger reply fails the transfer rather than being cut short.
const size_t g_nMaxReply = static_cast<size_t>(std::numeric_limits<int>::max()) - 64;

// A body is read on a thread of its own while it arrives when it is stated
// to reach the lower bound, or once it does: below that the thread costs
// more than it saves. A stated length up to the upper bound is reserved at
// once, so that the body does not move under the thread; above it the
// length is not taken on trust.
const size_t g_nAsideFrom = 256 * 1024;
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

// On the first piece of a body that the reader reads: room for a stated
// length, and true when that length is large. Without one the body grows as
// it arrives.
bool ReserveStatedLength(MemoryStruct& mem)
{
    curl_off_t nLength = -1;
    if (curl_easy_getinfo(static_cast<CURL*>(mem.pCurl), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &nLength) != CURLE_OK
        || nLength < static_cast<curl_off_t>(g_nAsideFrom))
        return false;
    if (nLength > g_nReserveUpTo)
        return true;
    // One byte more, for the terminating zero that KeepBytes allows for.
    try {
        mem.baBody.reserve(static_cast<int>(nLength) + 1);
        AskForLargePages(mem.baBody.constData(), static_cast<size_t>(mem.baBody.capacity()));
    } catch (const std::bad_alloc&) {
    }
    return true;
}

// Once the body reaches the lower bound. A thread that cannot start leaves
// the body to be read in the write callback, as a small one is.
void StartReadingAside(MemoryStruct& mem)
{
    try {
        std::unique_ptr<CScanThread> pScan(new CScanThread(*mem.pReader));
        if (pScan->Start())
            mem.pScan = std::move(pScan);
    } catch (const std::bad_alloc&) {
    }
}

// Ends the reading aside: the reader is the caller's again. A whole body is
// read on by the threads first, since together they read it faster.
void StopReadingAside(MemoryStruct& mem, bool bWhole)
{
    if (!mem.pScan)
        return;
    if (bWhole)
        mem.pScan->Complete();
    else
        mem.pScan->Stop();
    mem.pScan.reset();
}

// Appends n bytes to the body. Memory that runs out fails the transfer: no
// exception may cross libcurl.
bool KeepBytes(MemoryStruct& mem, const char* p, size_t n)
{
    // A block too small for the piece (and Qt's terminating zero) moves
    // when it grows: the thread lets go of it first.
    if (mem.pScan && static_cast<size_t>(mem.baBody.capacity() - mem.baBody.size()) < n + 1)
        mem.pScan->Hold();
    // append grows the array geometrically; large blocks move by remapping.
    try {
        mem.baBody.append(p, static_cast<int>(n));
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Hands the body so far to the reader: to its thread, or, for a body still
// small, by reading it here.
void ReadOn(MemoryStruct& mem, size_t nBefore)
{
    const size_t nSize = static_cast<size_t>(mem.baBody.size());
    if (!mem.pScan && nBefore < g_nAsideFrom && nSize >= g_nAsideFrom)
        StartReadingAside(mem);
    if (mem.pScan)
        mem.pScan->Publish(mem.baBody.constData(), nSize);
    else
        mem.pReader->Feed(mem.baBody.constData(), nSize);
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
    // A body stated to be large is read aside from its first byte.
    if (pMem->size == 0 && pMem->pReader && ReserveStatedLength(*pMem))
        StartReadingAside(*pMem);
    const char* pPiece = static_cast<const char*>(pData);
    const void* pZero = std::memchr(pPiece, '\0', n);
    const size_t nKeep = pZero ? static_cast<size_t>(static_cast<const char*>(pZero) - pPiece) : n;
    const size_t nBefore = static_cast<size_t>(pMem->baBody.size());
    if (!KeepBytes(*pMem, pPiece, nKeep))
        return 0;
    pMem->size += n;
    pMem->bEnded = pZero != nullptr;
    if (pMem->pReader)
        ReadOn(*pMem, nBefore);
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
                QByteArray& baReply, int nTimeOut, CEnvelopeReader* pReader, CErrorRecord& record)
{
    const QString strFailure = pBody ? QStringLiteral("post curl：%1，返回码%2")
                                     : QStringLiteral("get curl：%1，返回码%2");
    if (HasLineBreak(strToken)) {
        record.SetShort((pBody ? QStringLiteral("post curl：%1，token含有回车或换行")
                               : QStringLiteral("get curl：%1，token含有回车或换行"))
                            .arg(MaskedUrl(strUrl)));
        return 1;
    }
    CurlEasy curl(curl_easy_init());
    if (!curl)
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
    curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, g_nReceiveBufferBytes);
    SetTimeOutOptions(curl.get(), nTimeOut);
    SetLinkOptions(curl.get());
    const CURLcode res = curl_easy_perform(curl.get());
    StopReadingAside(chunk, res == CURLE_OK);
    headers.reset();
    curl.reset();

    if (res != CURLE_OK) {
        record.SetShort(strFailure.arg(MaskedUrl(strUrl), QString::number(static_cast<int>(res))));
        return 1;
    }
    // An empty body still gives an empty, not a null, array.
    baReply = chunk.baBody.isNull() ? QByteArray("", 0) : std::move(chunk.baBody);
    return 0;
}

int CurlProbe(const QString& strProbe, CErrorRecord& record)
{
    CurlEasy curl(curl_easy_init());
    if (!curl)
        return record.Fail(QStringLiteral("Curl初始化失败!"), 1);
    CurlList headers;
    CurlListAppend(headers, g_szContentType);
    const QByteArray baProbe = strProbe.toUtf8();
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
    curl.reset();

    if (res != CURLE_OK) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("初始化失败  curl返回码%2").arg(static_cast<int>(res)));
        return 1;
    }
    return 0;
}
