#include "vesksqlwebinterface.h"

#include "chttpinterface.h"
#include "connectioncache.h"
#include "fileaccess.h"
#include "lasterror.h"
#include "veskqlogapi.h"
#include "word2pyjc.h"

#include <QCoreApplication>
#include <QFile>
#include <QString>

#include <new>

void LoadVeskQLogAPI();

namespace {

bool g_bInited = false;
CHttpInterface* g_phttp = nullptr;

const int g_nFileQueryTimeOut = 10000;

QString FromHost(const char* szText)
{
    return QString::fromUtf8(szText);
}

// The client a call acts on: the caller's own when it asks for it (null if it
// passed none), otherwise the process-wide one once the library is initialised.
CHttpInterface* SelectClient(bool bUseInstance, CHttpInterface* pHttp)
{
    if (bUseInstance)
        return pHttp;
    return g_bInited ? g_phttp : nullptr;
}

// Runs fnCall and turns anything thrown (only allocation failures can be)
// into nFailure, so that no exception reaches the host.
template <typename Result, typename Call>
Result Guarded(Result nFailure, Call fnCall)
{
    try {
        return fnCall();
    } catch (...) {
        return nFailure;
    }
}

// How a database function picks its client and passes the result back: -1
// without a client (see SelectClient); on the caller's own client 0 for
// success and 1 for any failure, on the process-wide one the result unchanged.
template <typename Operation>
int CallClient(bool bUseInstance, CHttpInterface* pHttp, Operation fnOperation)
{
    CHttpInterface* pClient = SelectClient(bUseInstance, pHttp);
    if (!pClient)
        return -1;
    const int nResult = Guarded(1, [&] { return fnOperation(*pClient); });
    if (bUseInstance)
        return nResult == 0 ? 0 : 1;
    return nResult;
}

} // namespace

// Binds the log library that sits beside the host executable, if there is one.
void LoadVeskQLogAPI()
{
    const QString strPath = QCoreApplication::applicationDirPath() + QLatin1String("/VeskQLogd.so");
    if (!QFile::exists(strPath))
        return;
    CVeskQLogApi::Load(strPath);
    CVeskQLogApi::DoInitial(QStringLiteral("VeskSqlWebInterface"));
}

// A client that cannot be made leaves the process-wide one as it was.
CHttpInterface* OnInit()
{
    return Guarded<CHttpInterface*>(nullptr, []() -> CHttpInterface* {
        g_bInited = true;
        LoadVeskQLogAPI();
        CHttpInterface* pClient = new (std::nothrow) CHttpInterface(nullptr);
        if (!pClient)
            return nullptr;
        // The client replaced stays usable, but a host may never release it:
        // its kept connection goes now, so that initialising again and again
        // holds no socket per client.
        if (g_phttp)
            CCurlLease::Forget(g_phttp);
        g_phttp = pClient;
        return pClient;
    });
}

extern "C" {

int DBInit(const char* szUrl, bool bUseInstance, CHttpInterface* pHttp)
{
    return Guarded(-1, [&] {
        CHttpInterface* pClient = nullptr;
        if (!g_bInited || !bUseInstance) {
            pClient = OnInit();
        } else {
            if (!g_phttp)
                return -1;
            pClient = pHttp;
        }
        if (!pClient)
            return -1;
        return pClient->SetDBUrl(FromHost(szUrl)) == 0 ? 0 : -1;
    });
}

CHttpInterface* DBInitex(const char* szUrl, bool bNewInstance)
{
    return Guarded<CHttpInterface*>(nullptr, [&]() -> CHttpInterface* {
        CHttpInterface* pClient = g_phttp;
        if (!g_bInited || bNewInstance)
            pClient = OnInit();
        if (!pClient)
            return nullptr;
        return pClient->SetDBUrl(FromHost(szUrl)) == 0 ? pClient : nullptr;
    });
}

int SetHttpTimeOut(int nTimeOut, bool bUseInstance, CHttpInterface* pHttp)
{
    CHttpInterface* pClient = SelectClient(bUseInstance, pHttp);
    if (!pClient)
        return -1;
    return Guarded(0, [&] { return pClient->SetHttpTimeOut(nTimeOut) != 0 ? 1 : 0; });
}

int DBGetLastErrorEx(char* pBuf, int nBufLen, bool /*bUseInstance*/, CHttpInterface* pHttp)
{
    int nCode = 0;
    if (pHttp)
        Guarded(1, [&] { return pHttp->GetLastError(pBuf, nBufLen, &nCode); });
    return nCode;
}

int DoRelease(bool bUseInstance, CHttpInterface* pHttp)
{
    CHttpInterface* pClient = SelectClient(bUseInstance, pHttp);
    if (!pClient)
        return -1;
    // The process-wide selection must never point at a destroyed client.
    if (pClient == g_phttp)
        g_phttp = nullptr;
    delete pClient;
    return 0;
}

int DBLogin(const char* szClientIp, const char* szServiceId, const char* szClientType, char* pBuf,
            int nBufLen, bool bUseInstance, CHttpInterface* pHttp)
{
    return CallClient(bUseInstance, pHttp, [&](CHttpInterface& client) {
        return client.Login(FromHost(szClientIp), FromHost(szServiceId), FromHost(szClientType),
                            pBuf, nBufLen);
    });
}

int DBDoInterface(const char* szServiceId, const char* szClientType, const char* szToken,
                  int nType, const char* szData, char* pBuf, int nBufLen, bool bUseInstance,
                  CHttpInterface* pHttp)
{
    return CallClient(bUseInstance, pHttp, [&](CHttpInterface& client) {
        return client.DBDoInterface(FromHost(szServiceId), FromHost(szClientType),
                                    FromHost(szToken), nType, szData, pBuf, nBufLen);
    });
}

int DBGetServerList(char* pBuf, int nBufLen, bool bUseInstance, CHttpInterface* pHttp)
{
    return CallClient(bUseInstance, pHttp,
                      [&](CHttpInterface& client) { return client.GetSerList(pBuf, nBufLen); });
}

int DBGetServerInfo(const char* szServiceId, const char* szParam, char* pBuf, int nBufLen,
                    bool bUseInstance, CHttpInterface* pHttp)
{
    return CallClient(bUseInstance, pHttp, [&](CHttpInterface& client) {
        return client.GetServerInfo(szServiceId, szParam, pBuf, nBufLen);
    });
}

int DBGetChannelList(const char* szServiceId, char* pBuf, int nBufLen, bool bUseInstance,
                     CHttpInterface* pHttp)
{
    return CallClient(bUseInstance, pHttp, [&](CHttpInterface& client) {
        return client.GetChannelList(FromHost(szServiceId), pBuf, nBufLen);
    });
}

int DoGetDBInfo(const char* szServiceId, const char* szToken, char* pBuf, int nBufLen,
                bool bUseInstance, CHttpInterface* pHttp)
{
    return CallClient(bUseInstance, pHttp, [&](CHttpInterface& client) {
        return client.GetDBInfo(FromHost(szServiceId), FromHost(szToken), pBuf, nBufLen);
    });
}

int64_t DoGetHttpFileSize(const char* szUrl)
{
    return Guarded<int64_t>(0, [&] {
        return FileAccess::GetHttpFileSize(FromHost(szUrl), g_nFileQueryTimeOut);
    });
}

int64_t DoGetHttpFileContent(const char* szUrl, char* pBuf, int nBufLen)
{
    return Guarded<int64_t>(0, [&] {
        return FileAccess::GetHttpFileContent(FromHost(szUrl), pBuf, nBufLen, g_nFileQueryTimeOut);
    });
}

int DoUploadFtpFile(const char* szLocalFile, const char* szFtpUrl)
{
    return Guarded(1, [&] { return FileAccess::UploadFtpFile(szLocalFile, szFtpUrl); });
}

int DoUploadFtpFileContent(const char* pData, int nDataLen, const char* szFtpUrl)
{
    return Guarded(1, [&] { return FileAccess::UploadFtpFileContent(pData, nDataLen, szFtpUrl); });
}

int DoCurlUploadFtpFile(const char* szUser, const char* szPassword, const char* szLocalFile,
                        const char* szFtpUrl)
{
    return Guarded(1, [&] {
        return FileAccess::CurlUploadFtpFile(szUser, szPassword, szLocalFile, szFtpUrl);
    });
}

int DoCurlUploadFtpFileContent(const char* szUser, const char* szPassword, const char* pData,
                               int nDataLen, const char* szFtpUrl)
{
    return Guarded(1, [&] {
        return FileAccess::CurlUploadFtpFileContent(szUser, szPassword, pData, nDataLen, szFtpUrl);
    });
}

int DoCurlDeleteFtpFile(const char* szUser, const char* szPassword, const char* szFtpUrl)
{
    return Guarded(1, [&] { return FileAccess::CurlDeleteFtpFile(szUser, szPassword, szFtpUrl); });
}

int DBGetLastError(char* pBuf, int nBufLen, int* pnCode)
{
    return Guarded(1, [&] { return LastError::GetLastError(pBuf, nBufLen, pnCode); });
}

int DoWord2Pyjc(const char* szText, char* pBuf, int nBufLen)
{
    return Guarded(1, [&] { return CWord2Pyjc::Word2Pyjc(szText, pBuf, nBufLen); });
}

} // extern "C"
