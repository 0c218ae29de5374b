#ifndef JOBSUPPORT_H
#define JOBSUPPORT_H

// What the jobs of every kind share: reporting a failure, writing a reply
// out, the process-wide error record of the file and FTP calls, the
// library's log around a call, and reading a request text.

#include "run.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// A query that does not fit is sent again, so the buffer grows in steps
// large enough that a big reply takes one retry, two at most.
const int g_nGrowth = 16;
const int g_nMinRetryBuffer = 1024 * 1024;
const int g_nErrorTextLimit = 1024 * 1024;

const char* const g_szTokenVariable = "VESK_TOKEN";

// The library's code for a result buffer that is too small.
const int g_nBufferTooSmall = -3;
// What a client's error record holds before anything was recorded.
const int g_nNoErrorCode = -1;
// libcurl's CURLE_OPERATION_TIMEDOUT.
const int g_nCurlTimedOut = 28;

void Say(const QString& strText);

struct stFailure
{
    int nCode = 0;
    QString strText;      // the library's text
    QString strExplained; // what happened, when the code alone does not say
    QString strReason;    // the service's own words, where the library's text replaced them
};

// The exit status of a failure: a request that did not get through (the
// transport's record names libcurl's result, or the Qt road timed out) is
// told apart from a refusal.
int ExitFor(const stFailure& failure);

// "(code 1011 参数格式错误: the service refused the request text; the service says: …)"
QString CodeAndMeaning(const stFailure& failure);

// "select failed (code …)"
int ReportAs(const QString& strWhat, const stFailure& failure);

int Report(const CRun& run, const stFailure& failure);

// The bytes before the first zero: what a call that adds no terminating
// zero wrote into a buffer that was zero-filled before.
QByteArray UpToZero(const QByteArray& baBuffer);

int NextBuffer(int nBuffer, int nMax);

// The service's own message of the last error the library logged with this
// code ("错误码：1011，StatusCode: 200，<message>"): the library records the
// text of its table instead for the codes it knows.
QString ServiceReason(const QStringList& lstLines, int nCode);

int WriteOut(const QByteArray& baOut);

// Writes a reply to standard output: rows in the chosen format, other JSON
// re-indented when it is meant for a person, anything else as received.
// Only --raw leaves out the closing line break that pipes expect.
int Emit(const CRun& run, const QByteArray& baReply, bool bAllowFormat = true);

int EmitLine(const CRun& run, const QByteArray& baLine);

// The envelope's "code" as the library reads it: a whole JSON number, else 0.
int EnvelopeCode(const QJsonObject& obj);

// Prints a reply the call accepted. A query's reply reaches the host unread,
// so it is judged here: one that is not JSON, or whose "code" is not 0, is a
// failure, printed all the same.
int EmitReply(const CRun& run, const QByteArray& baReply);

// ---- The process-wide error record of the file queries -----------------------
struct stProcessError
{
    bool bAny = false;
    int nCode = 0;
    QByteArray baText;

    bool operator==(const stProcessError& o) const
    {
        return bAny == o.bAny && nCode == o.nCode && baText == o.baText;
    }
    bool operator!=(const stProcessError& o) const { return !(*this == o); }
};

stProcessError ReadProcessError(const CRun& run);

stFailure ProcessFailure(const stProcessError& rec);

// The file jobs use no client, but the library loads its log library only
// when it creates one; so they make one, and give it back at the end.
class CLogClient
{
public:
    explicit CLogClient(CRun& run) : m_run(run)
    {
        if (m_run.IsSet("timeout"))
            Say(QStringLiteral("note: --timeout does not reach %1; the library's own limits apply").arg(m_run.Name()));
        m_run.Fn().OnInit();
        m_run.Log().TakeNew();
    }
    ~CLogClient() { m_run.Fn().DoRelease(false, nullptr); }
    CLogClient(const CLogClient&) = delete;
    CLogClient& operator=(const CLogClient&) = delete;

private:
    CRun& m_run;
};

// After a failed file job: the library's own error lines of the call, which
// hold the server's and libcurl's codes. With --verbose they are out already.
void SayLoggedErrors(const CRun& run, const QStringList& lstLines);

// The library's reason when a file query failed because the server's
// certificate was not accepted, or empty.
QString CertificateRefusal(const QStringList& lstLines);

// A text for the library: it takes UTF-8 up to the first zero byte, and
// would turn other bytes into U+FFFD or drop the rest without a word.
bool CheckText(const QString& strWhat, const QByteArray& baText);

// Text from an argument, a file ("@file") or standard input ("-" or none).
bool ReadInput(const CRun& run, int nIndex, bool bFiles, const QString& strWhat, QByteArray& baText);

#endif
