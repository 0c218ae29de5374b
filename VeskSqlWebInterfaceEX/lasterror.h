#ifndef LASTERROR_H
#define LASTERROR_H

#include "errorrecord.h"
#include "vesksqlwebinterface_global.h"

#include <QString>

// The process-wide error record, written by operations without a client.
// Its operations may run on several threads at once and take the record's
// lock; m_nerror and m_strerror are the record's fields themselves, exported
// as the int and the QString they are, for single-threaded inspection.
class VESK_API LastError
{
public:
    static int SetErrorInfo(QString strText, int nCode, QString strFallback, int nStatus);
    // An error of the library's own: no fallback, status 200; gives the code.
    static int Fail(const QString& strText, int nCode);
    // The same for an operation whose failure result is not the code.
    template <typename Result>
    static Result Fail(const QString& strText, int nCode, Result result)
    {
        Fail(strText, nCode);
        return result;
    }
    static QString GetErrorMsg(QString strText, int nCode, QString strFallback);
    static int GetLastError(char* pBuf, int nBufLen, int* pnCode);

    static int m_nerror;
    static QString m_strerror;

private:
    static CErrorRecord sm_record; // works on the two fields above

};

#endif
