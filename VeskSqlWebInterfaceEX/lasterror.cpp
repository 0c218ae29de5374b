#include "lasterror.h"

#include "callerbuffer.h"
#include "veskqlogapi.h"

#include <mutex>

int LastError::m_nerror = -1;
QString LastError::m_strerror;

namespace {

// Host threads may run file queries side by side: the record is written and
// read under this lock, so that a reader sees one whole record.
std::mutex g_recordMutex;

// The service's vocabulary of error codes. An empty message means that the
// service's own text is kept.
struct stServiceCode
{
    int nCode;
    const char* szMessage;
};

const stServiceCode g_serviceCodes[] = {
    {1001, "用户或密码有误，登录失败!"},
    {1002, ""},
    {1003, "用户或密码有误，登录失败!"},
    {1004, "用户或密码有误，登录失败!"},
    {1005, "数据库不存在"},
    {1006, "票据不能为空"},
    {1007, "票据非法"},
    {1008, ""},
    {1009, "业务名称不能为空"},
    {1010, "业务名称非法"},
    {1011, "参数格式错误"},
    {1012, "客户端类型错误"},
    {1013, "票据和客户端类型不匹配"},
    {1014, "客户端类型不匹配"},
    {1015, "票据过期"},
    {1016, "仅仅管理员可以登录"},
};

} // namespace

int RecordError(int& nCode, QString& strStored, const QString& strText, int nNewCode,
                const QString& strFallback, int nStatus)
{
    nCode = nNewCode;
    CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("错误码：%1，StatusCode: %2，%3")
                                            .arg(nNewCode).arg(nStatus).arg(strText));
    if (strFallback.isEmpty()) {
        strStored = strText;
    } else {
        strStored = LastError::GetErrorMsg(strText, nNewCode, strFallback);
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("错误信息转换为：%1").arg(strStored));
    }
    return nCode;
}

int LastError::SetErrorInfo(QString strText, int nCode, QString strFallback, int nStatus)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    return RecordError(m_nerror, m_strerror, strText, nCode, strFallback, nStatus);
}

// The message the table gives for a code; outside the table the fallback text.
QString LastError::GetErrorMsg(QString strText, int nCode, QString strFallback)
{
    for (const stServiceCode& row : g_serviceCodes) {
        if (row.nCode == nCode)
            return *row.szMessage ? QString::fromUtf8(row.szMessage) : strText;
    }
    return strFallback.isEmpty() ? QStringLiteral("服务访问失败") : strFallback;
}

// Copies the record's text out; unlike a client's record, a text that fills
// the whole buffer is copied too.
int LastError::GetLastError(char* pBuf, int nBufLen, int* pnCode)
{
    int nCode = 0;
    QByteArray baText;
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        nCode = m_nerror;
        baText = m_strerror.toUtf8();
    }
    if (baText.isEmpty()) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("GetLastError：没有错误信息"));
        return 1;
    }
    if (!pnCode || !pBuf) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("GetLastError：指针参数为NULL"));
        return 1;
    }
    if (!CopyToCaller(baText, pBuf, nBufLen, Terminator::None, Fit::AllowFull)) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("GetLastError：参数缓存太小"));
        return 1;
    }
    *pnCode = nCode;
    return 0;
}
