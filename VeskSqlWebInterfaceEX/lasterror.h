#ifndef LASTERROR_H
#define LASTERROR_H

#include "vesksqlwebinterface_global.h"

#include <QString>

// Records an error into a (code, text) pair the way both error records do:
// logs the code line, stores the text or, with a fallback, the table's message.
int RecordError(int& nCode, QString& strStored, const QString& strText, int nNewCode,
                const QString& strFallback, int nStatus);

// The process-wide error record, written by operations without a client.
// SetErrorInfo and GetLastError may run on several threads at once; the
// members are for single-threaded inspection only.
class VESK_API LastError
{
public:
    static int SetErrorInfo(QString strText, int nCode, QString strFallback, int nStatus);
    static QString GetErrorMsg(QString strText, int nCode, QString strFallback);
    static int GetLastError(char* pBuf, int nBufLen, int* pnCode);

    static int m_nerror;
    static QString m_strerror;
};

#endif
