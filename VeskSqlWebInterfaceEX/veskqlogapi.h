#ifndef VESKQLOGAPI_H
#define VESKQLOGAPI_H

#include "vesksqlwebinterface_global.h"

#include <QByteArray>
#include <QString>

class QLibrary;

// Bridge to the external log library, bound at run time. Without it every
// log call does nothing and returns -1.
class VESK_API CVeskQLogApi
{
public:
    static bool Load(const QString& strPath);
    static bool UnLoad();
    static int DoInitial(const QString& strLogName);
    static int DoWriteLog(int nLevel, const QString& strText);
    static int DoWriteLogEx(const QString& strLogName, int nLevel, const QString& strText);
    static int DoWriteFileLog(const QString& strFirst, const QString& strSecond);
    // True when messages reach a log library; lets a caller skip building a
    // large message that would go nowhere.
    static bool IsLogging() { return fnDoWriteLog != nullptr; }

private:
    typedef int (*FnInitial)(const char*);
    typedef int (*FnWriteLog)(const char*, int, const char*);
    typedef int (*FnWriteFileLog)(const char*, const char*);

    static QLibrary* sm_pLib;
    static FnInitial fnDoInitial;
    static FnWriteLog fnDoWriteLog;
    static FnWriteFileLog fnDoWriteFileLog;
    static QString sm_strLogName;
    static QByteArray sm_baLogName; // sm_strLogName as UTF-8
};

// Log levels in use.
enum { LOG_TRACE = 1, LOG_ERROR = 2, LOG_PROGRESS = 6 };

#endif
