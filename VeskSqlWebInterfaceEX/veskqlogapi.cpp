/*
 * Forwards log calls to a library bound at run time, through function pointers shared by the whole
 * process. Load fills them, DoInitial sets the name that DoWriteLog sends with its text, and
 * UnLoad clears the pointers but keeps that name. A wrapper whose pointer is null returns -1.
 */
#include "veskqlogapi.h"

#include <QByteArray>
#include <QLibrary>

QLibrary* CVeskQLogApi::sm_pLib = nullptr;
CVeskQLogApi::FnInitial CVeskQLogApi::fnDoInitial = nullptr;
CVeskQLogApi::FnWriteLog CVeskQLogApi::fnDoWriteLog = nullptr;
CVeskQLogApi::FnWriteFileLog CVeskQLogApi::fnDoWriteFileLog = nullptr;
QString CVeskQLogApi::sm_strLogName;
QByteArray CVeskQLogApi::sm_baLogName;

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
    // One missing export gives false, yet the pointers that did resolve stay set: without
    // WriteFileLog, DoWriteLog still reaches the library.
    return fnDoInitial && fnDoWriteLog && fnDoWriteFileLog;
}

bool CVeskQLogApi::UnLoad()
{
    if (!sm_pLib)
        return false;
    sm_pLib->unload();
    sm_pLib->deleteLater();
    sm_pLib = nullptr;
    // These addresses may be unmapped after the unload; null sends later calls to the -1 path.
    fnDoInitial = nullptr;
    fnDoWriteLog = nullptr;
    fnDoWriteFileLog = nullptr;
    return true;
}

int CVeskQLogApi::DoInitial(const QString& strLogName)
{
    // Stored before the check, so a name given before Load still serves later DoWriteLog calls.
    sm_strLogName = strLogName;
    sm_baLogName = strLogName.toUtf8();
    if (!fnDoInitial)
        return -1;
    return fnDoInitial(sm_baLogName.constData());
}

// The log name goes out in the UTF-8 that DoInitial made of it once.
int CVeskQLogApi::DoWriteLog(int nLevel, const QString& strText)
{
    if (!fnDoWriteLog)
        return -1;
    return fnDoWriteLog(sm_baLogName.constData(), nLevel, strText.toUtf8().constData());
}

int CVeskQLogApi::DoWriteLogEx(const QString& strLogName, int nLevel, const QString& strText)
{
    if (!fnDoWriteLog)
        return -1;
    // The temporary UTF-8 buffers live only until this call returns.
    return fnDoWriteLog(strLogName.toUtf8().constData(), nLevel, strText.toUtf8().constData());
}

int CVeskQLogApi::DoWriteFileLog(const QString& strFirst, const QString& strSecond)
{
    if (!fnDoWriteFileLog)
        return -1;
    return fnDoWriteFileLog(strFirst.toUtf8().constData(), strSecond.toUtf8().constData());
}
