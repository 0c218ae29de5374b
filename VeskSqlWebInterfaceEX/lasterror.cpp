#include "lasterror.h"

#include "veskqlogapi.h"

#include <mutex>

int LastError::m_nerror = -1;
QString LastError::m_strerror;
CErrorRecord LastError::sm_record(LastError::m_strerror, LastError::m_nerror);

namespace {

// Host threads may run file queries side by side: the record is written and
// read under this lock, so that a reader sees one whole record.
std::mutex g_recordMutex;

} // namespace

int LastError::SetErrorInfo(QString strText, int nCode, QString strFallback, int nStatus)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    return sm_record.SetErrorInfo(strText, nCode, strFallback, nStatus);
}

int LastError::Fail(const QString& strText, int nCode)
{
    std::lock_guard<std::mutex> lock(g_recordMutex);
    return sm_record.Fail(strText, nCode);
}

QString LastError::GetErrorMsg(QString strText, int nCode, QString strFallback)
{
    return CErrorRecord::GetErrorMsg(strText, nCode, strFallback);
}

// Unlike a client's record, an empty record is refused, before the pointers
// are looked at, and a text that fills the whole buffer is copied too.
int LastError::GetLastError(char* pBuf, int nBufLen, int* pnCode)
{
    CErrorRecord record;
    {
        std::lock_guard<std::mutex> lock(g_recordMutex);
        record.m_strerror = sm_record.m_strerror;
        record.m_nerror = sm_record.m_nerror;
    }
    if (record.m_strerror.isEmpty()) {
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("GetLastError：没有错误信息"));
        return 1;
    }
    return record.CopyOut(pBuf, nBufLen, pnCode, Fit::AllowFull);
}
