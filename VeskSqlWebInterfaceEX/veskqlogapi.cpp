#include "veskqlogapi.h"

#include <QLibrary>

QLibrary* CVeskQLogApi::sm_pLib = nullptr;
CVeskQLogApi::FnInitial CVeskQLogApi::fnDoInitial = nullptr;
CVeskQLogApi::FnWriteLog CVeskQLogApi::fnDoWriteLog = nullptr;
CVeskQLogApi::FnWriteFileLog CVeskQLogApi::fnDoWriteFileLog = nullptr;
QString CVeskQLogApi::sm_strLogName;

// Binds the log library once; a loader that failed is kept, so there is no retry.
bool CVeskQLogApi::Load(const QString& strPath)
{
    if (sm_pLib)
        return true;
    sm_pLib = new QLibrary(strPath);
    if (!sm_pLib->load())
        return false;
    fnDoInitial = reinterpret_cast<FnInitial>(sm_pLib->resolve("Initial"));
    fnDoWriteLog = reinterpret_cast<FnWriteLog>(sm_pLib->resolve("WriteLog"));
    fnDoWriteFileLog = reinterpret_cast<FnWriteFileLog>(sm_pLib->resolve("WriteFileLog"));
    return fnDoInitial && fnDoWriteLog && fnDoWriteFileLog;
}

bool CVeskQLogApi::UnLoad()
{
    if (!sm_pLib)
        return false;
    sm_pLib->unload();
    sm_pLib->deleteLater();
    sm_pLib = nullptr;
    fnDoInitial = nullptr;
    fnDoWriteLog = nullptr;
    fnDoWriteFileLog = nullptr;
    return true;
}

int CVeskQLogApi::DoInitial(const QString& strLogName)
{
    sm_strLogName = strLogName;
    if (!fnDoInitial)
        return -1;
    return fnDoInitial(strLogName.toUtf8().constData());
}

int CVeskQLogApi::DoWriteLog(int nLevel, const QString& strText)
{
    return DoWriteLogEx(sm_strLogName, nLevel, strText);
}

int CVeskQLogApi::DoWriteLogEx(const QString& strLogName, int nLevel, const QString& strText)
{
    if (!fnDoWriteLog)
        return -1;
    return fnDoWriteLog(strLogName.toUtf8().constData(), nLevel, strText.toUtf8().constData());
}

int CVeskQLogApi::DoWriteFileLog(const QString& strFirst, const QString& strSecond)
{
    if (!fnDoWriteFileLog)
        return -1;
    return fnDoWriteFileLog(strFirst.toUtf8().constData(), strSecond.toUtf8().constData());
}
