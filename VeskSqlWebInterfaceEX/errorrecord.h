#ifndef ERRORRECORD_H
#define ERRORRECORD_H

#include "callerbuffer.h"

#include <QString>

// The status in the error log line of every error of the library's own and
// of every error the service reported in its envelope: the envelope came in
// an HTTP 200, and hosts' log readers have always found 200 there.
const int g_nStatusOk = 200;

// One error record: the code and the text of the last error, the service's
// table of error codes, and the copy-out into a caller's buffer. A record
// keeps its two fields itself, or works on two fields kept elsewhere: a
// client's members and the process-wide statics, whose places and types are
// part of the exported interface. Every error is recorded in one of three
// ways: SetErrorInfo (an error the service reported) and Fail (an error of
// the library's own), which return the code, and SetShort (the transport's
// failures: code -1 and the text as it stands).
class CErrorRecord
{
public:
    // A record of its own: code -1, empty text.
    CErrorRecord();
    // A record in fields kept elsewhere, which must outlive it.
    CErrorRecord(QString& strText, int& nCode);
    CErrorRecord(const CErrorRecord&) = delete;
    CErrorRecord& operator=(const CErrorRecord&) = delete;

    // Stores the code and, with an empty fallback, the text; otherwise the
    // table's message for the code. Logs the code line (and the converted text).
    int SetErrorInfo(const QString& strText, int nCode, const QString& strFallback, int nStatus);
    // An error of the library's own: no fallback, status 200.
    int Fail(const QString& strText, int nCode);
    // The transport's form: code -1, and the text logged as it stands.
    void SetShort(const QString& strText);
    // The message the table gives for a code; outside the table the fallback.
    static QString GetErrorMsg(const QString& strText, int nCode, const QString& strFallback);
    // Copies the text's UTF-8 bytes out without a zero byte, then the code;
    // eFit tells whether a text exactly as long as the buffer fits. 0 or 1.
    int CopyOut(char* pBuf, int nBufLen, int* pnCode, Fit eFit) const;

private:
    QString m_strOwnText;
    int m_nOwnCode = -1;

public:
    QString& m_strerror;
    int& m_nerror;
};

#endif
