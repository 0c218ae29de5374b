/*
 * Records the last error, logs it and hands it to a caller. Errors enter through SetErrorInfo,
 * directly or by way of Fail, or through SetShort; each overwrites the previous code and text.
 * CopyOut reads those two fields and leaves them as they are, so it can be repeated.
 */
#include "errorrecord.h"

#include "veskqlogapi.h"

namespace {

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

CErrorRecord::CErrorRecord() : m_strerror(m_strOwnText), m_nerror(m_nOwnCode)
{
}

CErrorRecord::CErrorRecord(QString& strText, int& nCode) : m_strerror(strText), m_nerror(nCode)
{
}

int CErrorRecord::SetErrorInfo(const QString& strText, int nCode, const QString& strFallback,
                               int nStatus)
{
    m_nerror = nCode;
    // Logged before any conversion, so the log keeps the original text even when the table's
    // message replaces it in the record.
    CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("错误码：%1，StatusCode: %2，%3")
                                            .arg(nCode).arg(nStatus).arg(strText));
    if (strFallback.isEmpty()) {
        m_strerror = strText;
    } else {
        m_strerror = GetErrorMsg(strText, nCode, strFallback);
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("错误信息转换为：%1").arg(m_strerror));
    }
    return m_nerror;
}

int CErrorRecord::Fail(const QString& strText, int nCode)
{
    return SetErrorInfo(strText, nCode, QString(), g_nStatusOk);
}

void CErrorRecord::SetShort(const QString& strText)
{
    m_strerror = strText;
    m_nerror = -1;
    CVeskQLogApi::DoWriteLog(LOG_ERROR, m_strerror);
}

QString CErrorRecord::GetErrorMsg(const QString& strText, int nCode, const QString& strFallback)
{
    for (const stServiceCode& row : g_serviceCodes) {
        // A listed code never reaches the fallback: 1005 gives the table's message, 1002 has an
        // empty one and returns strText, while an unlisted 2000 falls through to the fallback.
        if (row.nCode == nCode)
            return *row.szMessage ? QString::fromUtf8(row.szMessage) : strText;
    }
    return strFallback.isEmpty() ? QStringLiteral("服务访问失败") : strFallback;
}

int CErrorRecord::CopyOut(char* pBuf, int nBufLen, int* pnCode, Fit eFit) const
{
    if (!pBuf || !pnCode) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("GetLastError：指针参数为NULL"));
        return 1;
    }
    // Length counts in UTF-8 bytes, not characters: "票据过期" is 4 characters but 12 bytes. The code
    // is written only after the copy succeeds, so a failed call leaves *pnCode untouched.
    if (!CopyToCaller(m_strerror.toUtf8(), pBuf, nBufLen, Terminator::None, eFit)) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("GetLastError：参数缓存太小"));
        return 1;
    }
    *pnCode = m_nerror;
    return 0;
}
