// The jobs of the command line, one function each, and the table that names
// them.
#include "cli.h"
#include "explain.h"
#include "terminal.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int g_nDefaultBuffer = 1024 * 1024;
const int g_nDefaultMaxBuffer = 64 * 1024 * 1024;
// The library refuses smaller result buffers.
const int g_nMinBuffer = 16;
// A query that does not fit is sent again, so the buffer grows in steps
// large enough that a big reply takes one retry, two at most.
const int g_nGrowth = 16;
const int g_nMinRetryBuffer = 1024 * 1024;
const int g_nErrorTextLimit = 1024 * 1024;

const char* const g_szTokenVariable = "VESK_TOKEN";
const char* const g_szUrlVariable = "VESK_URL";

// The library's code for a result buffer that is too small.
const int g_nBufferTooSmall = -3;
// What a client's error record holds before anything was recorded.
const int g_nNoErrorCode = -1;
// libcurl's CURLE_OPERATION_TIMEDOUT.
const int g_nCurlTimedOut = 28;

void Say(const QString& strText)
{
    const QByteArray ba = QStringLiteral("vesksql: %1\n").arg(strText).toUtf8();
    std::fwrite(ba.constData(), 1, static_cast<size_t>(ba.size()), stderr);
}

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
int ExitFor(const stFailure& failure)
{
    if (failure.nCode == -5)
        return EXIT_UNREACHED;
    const int nCurl = failure.nCode == -1 || failure.nCode == 1 ? CurlCodeIn(failure.strText) : -1;
    return nCurl >= 0 && IsUnreached(nCurl) ? EXIT_UNREACHED : EXIT_FAILED;
}

// The code in the user's words; a failed transfer by libcurl's result.
QString Explanation(const stFailure& failure)
{
    if (!failure.strExplained.isEmpty())
        return failure.strExplained;
    // The transport's record (code -1, passed on as 1 or -1) names libcurl's result.
    const int nCurl = failure.nCode == -1 || failure.nCode == 1 ? CurlCodeIn(failure.strText) : -1;
    if (nCurl >= 0)
        return ExplainCurl(nCurl);
    QString strText = ExplainCode(failure.nCode);
    if (strText.isEmpty())
        strText = QStringLiteral("a code the library has no text for");
    if (!failure.strReason.isEmpty() && failure.strReason != failure.strText)
        strText += QStringLiteral("; the service says: ") + failure.strReason;
    return strText;
}

// "(code 1011 参数格式错误: the service refused the request text; the service says: …)"
QString CodeAndMeaning(const stFailure& failure)
{
    const QString strLibrary = failure.strText.isEmpty() ? QString() : QLatin1Char(' ') + failure.strText;
    return QStringLiteral("(code %1%2: %3)").arg(QString::number(failure.nCode), strLibrary, Explanation(failure));
}

// "select failed (code …)"
int ReportAs(const QString& strWhat, const stFailure& failure)
{
    Say(QStringLiteral("%1 failed %2").arg(strWhat, CodeAndMeaning(failure)));
    return ExitFor(failure);
}

int Report(const CRun& run, const stFailure& failure)
{
    return ReportAs(run.Name(), failure);
}

// The bytes before the first zero: what a call that adds no terminating
// zero wrote into a buffer that was zero-filled before.
QByteArray UpToZero(const QByteArray& baBuffer)
{
    return QByteArray(baBuffer.constData(), static_cast<int>(qstrnlen(baBuffer.constData(), static_cast<uint>(baBuffer.size()))));
}

int NextBuffer(int nBuffer, int nMax)
{
    const qint64 nNext = std::max<qint64>(static_cast<qint64>(nBuffer) * g_nGrowth, g_nMinRetryBuffer);
    return static_cast<int>(std::min<qint64>(nNext, nMax));
}

// The service's own message of the last error the library logged with this
// code ("错误码：1011，StatusCode: 200，<message>"): the library records the
// text of its table instead for the codes it knows.
QString ServiceReason(const QStringList& lstLines, int nCode)
{
    static const QRegularExpression s_line(QStringLiteral("^错误码：(-?\\d+)，StatusCode: -?\\d+，(.*)$"));
    for (int i = lstLines.size() - 1; i >= 0; --i) {
        const QRegularExpressionMatch match = s_line.match(CLibraryLog::ErrorText(lstLines[i]));
        if (match.hasMatch() && match.captured(1).toInt() == nCode)
            return match.captured(2).trimmed();
    }
    return QString();
}

int WriteOut(const QByteArray& baOut)
{
    const size_t nWritten = std::fwrite(baOut.constData(), 1, static_cast<size_t>(baOut.size()), stdout);
    if (std::fflush(stdout) != 0 || nWritten != static_cast<size_t>(baOut.size())) {
        Say(QStringLiteral("cannot write the result to standard output"));
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Writes a reply to standard output: rows in the chosen format, other JSON
// re-indented when it is meant for a person, anything else as received.
// Only --raw leaves out the closing line break that pipes expect.
int Emit(const CRun& run, const QByteArray& baReply, bool bAllowFormat = true)
{
    if (run.IsSet("raw"))
        return WriteOut(baReply);
    QByteArray baOut;
    const OutputFormat eFormat = run.Format();
    if (bAllowFormat && eFormat != OutputFormat::Json && RenderRows(baReply, eFormat, baOut))
        return WriteOut(baOut);
    baOut = baReply;
    if (bAllowFormat && (run.IsSet("pretty") || IsTerminal(stdout)) && IsJsonDocument(baReply))
        baOut = IndentJson(baReply);
    if (!baOut.isEmpty() && !baOut.endsWith('\n'))
        baOut += '\n';
    return WriteOut(baOut);
}

int EmitLine(const CRun& run, const QByteArray& baLine)
{
    return Emit(run, baLine + '\n', false);
}

// The envelope's "code" as the library reads it: a whole JSON number, else 0.
int EnvelopeCode(const QJsonObject& obj)
{
    const QJsonValue code = obj.value(QLatin1String("code"));
    const double d = code.toDouble(0);
    return code.isDouble() && d == static_cast<double>(static_cast<int>(d)) ? static_cast<int>(d) : 0;
}

// Prints a reply the call accepted. A query's reply reaches the host unread,
// so it is judged here: one that is not JSON, or whose "code" is not 0, is a
// failure, printed all the same.
int EmitReply(const CRun& run, const QByteArray& baReply)
{
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(baReply, &err);
    if (err.error != QJsonParseError::NoError) {
        Emit(run, baReply, false);
        Say(QStringLiteral("%1 failed: the reply is not JSON (%2 bytes); is %3 the address of the database service?")
                .arg(run.Name(), QString::number(baReply.size()), run.Url()));
        return EXIT_FAILED;
    }
    const int nCode = EnvelopeCode(doc.object());
    const int nStatus = Emit(run, baReply);
    if (nCode != 0) {
        const QString strMessage = doc.object().value(QLatin1String("message")).toString();
        ReportAs(run.Name(), {nCode, strMessage, QString(), QString()});
        return EXIT_FAILED;
    }
    if (IsTruncated(baReply))
        Say(QStringLiteral("warning: the result is truncated: the service left out the rows beyond its limit "
                           "(\"truncated\": true)"));
    return nStatus;
}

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

stProcessError ReadProcessError(const CRun& run)
{
    // The record answers "no error" and "buffer too small" alike, so one
    // generous buffer rather than a growing one. A text exactly as long as
    // the size passed may fill it; the byte beyond keeps a zero behind it.
    const int nLen = 64 * 1024;
    QByteArray baBuf(nLen + 1, '\0');
    int nCode = 0;
    stProcessError rec;
    if (run.Fn().DBGetLastError(baBuf.data(), nLen, &nCode) == 0) {
        rec.bAny = true;
        rec.nCode = nCode;
        rec.baText = UpToZero(baBuf);
    }
    return rec;
}

stFailure ProcessFailure(const stProcessError& rec)
{
    return {rec.nCode, QString::fromUtf8(rec.baText), QString(), QString()};
}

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
void SayLoggedErrors(const CRun& run, const QStringList& lstLines)
{
    if (run.IsSet("verbose"))
        return;
    for (const QString& strLine : lstLines) {
        const QString strText = CLibraryLog::ErrorText(strLine);
        if (!strText.isEmpty())
            Say(QStringLiteral("library: %1").arg(strText));
    }
}

// The library's reason when a file query failed because the server's
// certificate was not accepted, or empty.
QString CertificateRefusal(const QStringList& lstLines)
{
    static const QString s_strMarker = QStringLiteral("证书未被接受：");
    for (const QString& strLine : lstLines) {
        const QString strText = CLibraryLog::ErrorText(strLine);
        if (strText.startsWith(s_strMarker))
            return strText.mid(s_strMarker.size());
    }
    return QString();
}

// ---- A client of the database service -----------------------------------------

class CServiceSession
{
public:
    explicit CServiceSession(CRun& run) : m_run(run) {}
    ~CServiceSession()
    {
        if (!m_pHttp)
            return;
        if (m_run.OwnInstance())
            m_run.Fn().DoRelease(true, m_pHttp);
        else
            m_run.Fn().DoRelease(false, nullptr);
    }
    CServiceSession(const CServiceSession&) = delete;
    CServiceSession& operator=(const CServiceSession&) = delete;

    // Gives the client its base address; prints why when that fails and
    // returns the exit status, EXIT_OK when the client is ready.
    int Open()
    {
        const QString strUrl = m_run.Url();
        if (strUrl.trimmed().isEmpty()) {
            Say(QStringLiteral("%1 needs the service address: --url URL or VESK_URL").arg(m_run.Name()));
            return EXIT_USAGE;
        }
        const QByteArray baUrl = strUrl.toUtf8();
        {
            CProgressLine line(QStringLiteral("connecting to %1").arg(strUrl));
            m_pHttp = m_run.Fn().DBInitex(baUrl.constData(), m_run.OwnInstance());
        }
        // The address check logs its libcurl result and records nothing.
        const int nCurl = CurlCodeIn(m_run.Log().TakeNew());
        if (!m_pHttp) {
            Say(nCurl >= 0 ? QStringLiteral("cannot reach the service at %1: %2").arg(strUrl, ExplainCurl(nCurl))
                           : QStringLiteral("the service at %1 does not answer (the library's log has the reason; "
                                            "--verbose shows it)").arg(strUrl));
            if (nCurl == g_nCurlTimedOut && m_run.IsSet("timeout"))
                Say(QStringLiteral("note: the address check has a fixed limit of 30 s, which --timeout does not change"));
            return EXIT_UNREACHED;
        }
        if (m_run.IsSet("timeout")) {
            m_run.Fn().SetHttpTimeOut(m_run.TimeOut(), UseInstance(), Instance());
            m_run.Log().TakeNew();
        }
        return EXIT_OK;
    }

    // The pair every database function ends with.
    bool UseInstance() const { return m_run.OwnInstance(); }
    CHttpInterface* Instance() const { return m_run.OwnInstance() ? m_pHttp : nullptr; }

    // What went wrong: on the process-wide client the result is the code;
    // on an own client the result is only 1 and the record holds the code.
    stFailure Failure(int nResult) const
    {
        stFailure failure;
        failure.nCode = nResult;
        for (int nLen = 1024; nLen <= g_nErrorTextLimit; nLen *= 4) {
            QByteArray baBuf(nLen, '\0');
            const int nCode = m_run.Fn().DBGetLastErrorEx(baBuf.data(), nLen, true, m_pHttp);
            const QByteArray baText = UpToZero(baBuf);
            // An untouched buffer with code 0 means the text did not fit.
            if (nCode == 0 && baText.isEmpty())
                continue;
            failure.strText = QString::fromUtf8(baText);
            const bool bRecorded = !(nCode == g_nNoErrorCode && baText.isEmpty());
            if (m_run.OwnInstance() && bRecorded)
                failure.nCode = nCode;
            break;
        }
        return failure;
    }

private:
    CRun& m_run;
    CHttpInterface* m_pHttp = nullptr;
};

enum class Retry { No, Yes };

struct stCallResult
{
    bool bOk = false;
    QByteArray baResult;
    stFailure failure;
};

// Runs one call that fills a result buffer. When the library answers that
// the buffer is too small and the call may be repeated, it runs again with
// a larger buffer, up to --max-buffer.
stCallResult CallWithBuffer(CRun& run, const CServiceSession& session, const QString& strLabel,
                            Retry eRetry, const std::function<int(char*, int)>& fnCall)
{
    stCallResult result;
    int nBuffer = run.Buffer();
    for (;;) {
        QByteArray baBuf(nBuffer, '\0');
        int nResult = 0;
        {
            CProgressLine line(strLabel);
            nResult = fnCall(baBuf.data(), nBuffer);
        }
        const QStringList lstLines = run.Log().TakeNew();
        if (nResult == 0) {
            result.bOk = true;
            result.baResult = UpToZero(baBuf);
            return result;
        }
        result.failure = session.Failure(nResult);
        result.failure.strReason = ServiceReason(lstLines, result.failure.nCode);
        if (result.failure.nCode != g_nBufferTooSmall || eRetry == Retry::No || nBuffer >= run.MaxBuffer())
            return result;
        const int nNext = NextBuffer(nBuffer, run.MaxBuffer());
        if (run.IsSet("verbose"))
            Say(QStringLiteral("the reply does not fit in %1 bytes; sending the request again with %2")
                    .arg(QString::number(nBuffer), QString::number(nNext)));
        nBuffer = nNext;
    }
}

bool Login(CRun& run, const CServiceSession& session, const QString& strService,
           const QString& strClientType, QByteArray& baToken, stFailure& failure)
{
    const QByteArray baService = strService.toUtf8();
    const QByteArray baType = strClientType.toUtf8();
    const QByteArray baIp = run.Value("ip").toUtf8();
    const char* szIp = run.IsSet("ip") ? baIp.constData() : nullptr;
    const stCallResult result = CallWithBuffer(run, session, QStringLiteral("logging in"), Retry::Yes,
        [&](char* pBuf, int nBufLen) {
            return run.Fn().DBLogin(szIp, baService.constData(), baType.constData(), pBuf, nBufLen,
                                    session.UseInstance(), session.Instance());
        });
    baToken = result.baResult;
    failure = result.failure;
    return result.bOk;
}

// A token file holds the token on its first line, as "login --save" writes it.
bool ReadTokenFile(const QString& strPath, QByteArray& baToken)
{
    QFile file(strPath);
    if (!file.open(QIODevice::ReadOnly)) {
        Say(QStringLiteral("cannot read the token file %1: %2").arg(strPath, file.errorString()));
        return false;
    }
    baToken = file.readLine(4096).trimmed();
    if (baToken.isEmpty()) {
        Say(QStringLiteral("the token file %1 holds no token").arg(strPath));
        return false;
    }
    if (file.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
        Say(QStringLiteral("warning: other users can read the token file %1 (chmod 600 it)").arg(strPath));
    return true;
}

// The token of --token, --token-file or VESK_TOKEN, in that order, or one
// from a login made now.
bool TokenFor(CRun& run, const CServiceSession& session, const QString& strService,
              const QString& strClientType, QByteArray& baToken, int& nExit)
{
    nExit = EXIT_FAILED;
    if (run.IsSet("token")) {
        baToken = run.Value("token").toUtf8();
        return true;
    }
    if (run.IsSet("token-file"))
        return ReadTokenFile(run.Value("token-file"), baToken);
    if (!qEnvironmentVariableIsEmpty(g_szTokenVariable)) {
        baToken = qgetenv(g_szTokenVariable);
        return true;
    }
    if (strClientType.isEmpty()) {
        Say(QStringLiteral("%1 needs a token (--token-file FILE, VESK_TOKEN or --token TOKEN), "
                           "or a CLIENT_TYPE to log in with").arg(run.Name()));
        nExit = EXIT_USAGE;
        return false;
    }
    stFailure failure;
    if (!Login(run, session, strService, strClientType, baToken, failure)) {
        nExit = ReportAs(QStringLiteral("logging in"), failure);
        return false;
    }
    return true;
}

// Writes the token for the owner's eyes only, also over an existing file.
bool SaveToken(const QString& strPath, const QByteArray& baToken)
{
    const QByteArray baPath = QFile::encodeName(strPath);
    const int fd = ::open(baPath.constData(), O_WRONLY | O_CREAT | O_TRUNC, S_IRUSR | S_IWUSR);
    bool bOk = fd >= 0 && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    const QByteArray baLine = baToken + '\n';
    bOk = bOk && ::write(fd, baLine.constData(), static_cast<size_t>(baLine.size())) == baLine.size();
    const int nError = errno;
    if (fd >= 0)
        bOk = ::close(fd) == 0 && bOk;
    if (!bOk)
        Say(QStringLiteral("cannot save the token in %1: %2").arg(strPath, QString::fromLocal8Bit(std::strerror(nError))));
    return bOk;
}

// ---- Service jobs ---------------------------------------------------------------

// A query whose call needs nothing but the buffer and the client.
int RunQuery(CRun& run, const std::function<int(const CServiceSession&, char*, int)>& fnCall)
{
    CServiceSession session(run);
    const int nOpen = session.Open();
    if (nOpen != EXIT_OK)
        return nOpen;
    const stCallResult result = CallWithBuffer(run, session, run.Name(), Retry::Yes,
        [&](char* pBuf, int nBufLen) { return fnCall(session, pBuf, nBufLen); });
    return result.bOk ? EmitReply(run, result.baResult) : Report(run, result.failure);
}

int RunServers(CRun& run)
{
    return RunQuery(run, [&](const CServiceSession& s, char* pBuf, int nBufLen) {
        return run.Fn().DBGetServerList(pBuf, nBufLen, s.UseInstance(), s.Instance());
    });
}

int RunInfo(CRun& run)
{
    const QByteArray baService = run.Arg(0).toUtf8();
    return RunQuery(run, [&](const CServiceSession& s, char* pBuf, int nBufLen) {
        return run.Fn().DBGetServerInfo(baService.constData(), "", pBuf, nBufLen, s.UseInstance(), s.Instance());
    });
}

int RunChannels(CRun& run)
{
    const QByteArray baService = run.Arg(0).toUtf8();
    return RunQuery(run, [&](const CServiceSession& s, char* pBuf, int nBufLen) {
        return run.Fn().DBGetChannelList(baService.constData(), pBuf, nBufLen, s.UseInstance(), s.Instance());
    });
}

int RunDbInfo(CRun& run)
{
    CServiceSession session(run);
    const int nOpen = session.Open();
    if (nOpen != EXIT_OK)
        return nOpen;
    QByteArray baToken;
    int nExit = EXIT_OK;
    if (!TokenFor(run, session, run.Arg(0), run.Arg(1), baToken, nExit))
        return nExit;
    const QByteArray baService = run.Arg(0).toUtf8();
    const stCallResult result = CallWithBuffer(run, session, run.Name(), Retry::Yes,
        [&](char* pBuf, int nBufLen) {
            return run.Fn().DoGetDBInfo(baService.constData(), baToken.constData(), pBuf, nBufLen,
                                        session.UseInstance(), session.Instance());
        });
    return result.bOk ? EmitReply(run, result.baResult) : Report(run, result.failure);
}

int RunLogin(CRun& run)
{
    CServiceSession session(run);
    const int nOpen = session.Open();
    if (nOpen != EXIT_OK)
        return nOpen;
    QByteArray baToken;
    stFailure failure;
    if (!Login(run, session, run.Arg(0), run.Arg(1), baToken, failure))
        return Report(run, failure);
    if (!run.IsSet("save"))
        return EmitLine(run, baToken);
    if (!SaveToken(run.Value("save"), baToken))
        return EXIT_FAILED;
    Say(QStringLiteral("the token is saved in %1 (readable by you only)").arg(run.Value("save")));
    return EXIT_OK;
}

// A text for the library: it takes UTF-8 up to the first zero byte, and
// would turn other bytes into U+FFFD or drop the rest without a word.
bool CheckText(const QString& strWhat, const QByteArray& baText)
{
    if (baText.contains('\0')) {
        Say(QStringLiteral("%1 holds a zero byte").arg(strWhat));
        return false;
    }
    const int nBad = InvalidUtf8At(baText);
    if (nBad >= 0) {
        Say(QStringLiteral("%1 is not UTF-8: byte 0x%2 at offset %3 does not belong there (the library takes UTF-8 only)")
                .arg(strWhat, QString::number(static_cast<uchar>(baText[nBad]), 16).toUpper(), QString::number(nBad)));
        return false;
    }
    return true;
}

// Text from an argument, a file ("@file") or standard input ("-" or none).
bool ReadInput(const CRun& run, int nIndex, bool bFiles, const QString& strWhat, QByteArray& baText)
{
    const QString strArg = run.Arg(nIndex);
    if (!run.HasArg(nIndex) || strArg == QLatin1String("-")) {
        if (IsTerminal(stdin))
            Say(QStringLiteral("reading %1 from the terminal; end it with Ctrl-D").arg(strWhat));
        if (!ReadStandardInput(baText)) {
            Say(QStringLiteral("cannot read %1 from standard input").arg(strWhat));
            return false;
        }
    } else if (bFiles && strArg.startsWith(QLatin1Char('@'))) {
        QFile file(strArg.mid(1));
        if (!file.open(QIODevice::ReadOnly)) {
            Say(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
            return false;
        }
        baText = file.readAll();
    } else {
        baText = CRun::RawArgument(strArg);
    }
    return CheckText(strWhat, baText);
}

// A JSON text that holds the text as one string.
QByteArray JsonString(const QByteArray& baText)
{
    const QByteArray ba = QJsonDocument(QJsonArray{QString::fromUtf8(baText)}).toJson(QJsonDocument::Compact);
    return ba.mid(1, ba.size() - 2);
}

struct stOperation
{
    const char* szName;
    int nType;
    // Only a query may be sent twice: the service has already carried out
    // a write whose reply did not fit.
    Retry eRetry;
    // vesksqld's request text around a bare statement (or procedure name),
    // offered when the service refuses one that is not JSON.
    const char* szJsonForm;
};

const stOperation g_operations[] = {
    {"select", 1, Retry::Yes, "{\"sql\":%1}"},
    {"update", 2, Retry::No, "{\"sql\":%1}"},
    {"delete", 3, Retry::No, "{\"sql\":%1}"},
    {"insert", 4, Retry::No, "{\"sql\":%1}"},
    {"procedure", 5, Retry::No, "{\"name\":%1,\"params\":{}}"},
    {"batch", 6, Retry::No, "{\"statements\":[{\"sql\":%1}]}"},
    {"transaction", 7, Retry::No, "{\"statements\":[{\"sql\":%1}]}"},
};

// The service code of a request text it refused.
const int g_nRequestRefused = 1011;

int RunOperation(CRun& run)
{
    const stOperation* pOp = nullptr;
    for (const stOperation& op : g_operations)
        if (run.Name() == QLatin1String(op.szName))
            pOp = &op;
    if (!pOp)
        return EXIT_USAGE;

    QByteArray baRequest;
    if (!ReadInput(run, 2, true, QStringLiteral("the request text"), baRequest))
        return EXIT_FAILED;
    CServiceSession session(run);
    const int nOpen = session.Open();
    if (nOpen != EXIT_OK)
        return nOpen;
    QByteArray baToken;
    int nExit = EXIT_OK;
    if (!TokenFor(run, session, run.Arg(0), run.Arg(1), baToken, nExit))
        return nExit;

    const QByteArray baService = run.Arg(0).toUtf8();
    const QByteArray baType = run.Arg(1).toUtf8();
    const stCallResult result = CallWithBuffer(run, session, run.Name(), pOp->eRetry,
        [&](char* pBuf, int nBufLen) {
            return run.Fn().DBDoInterface(baService.constData(), baType.constData(), baToken.constData(),
                                          pOp->nType, baRequest.constData(), pBuf, nBufLen,
                                          session.UseInstance(), session.Instance());
        });
    if (result.bOk)
        return EmitReply(run, result.baResult);
    // -3 on a write comes only after the service answered "code" 0: the
    // library refuses buffers below its minimum before sending, and this
    // program never passes one.
    if (result.failure.nCode == g_nBufferTooSmall && pOp->eRetry == Retry::No) {
        Say(QStringLiteral("the service has carried out the %1, but its reply did not fit in the buffer %2; "
                           "it was not sent again (give a larger --buffer)").arg(run.Name(), CodeAndMeaning(result.failure)));
        return EXIT_WRITTEN_NOT_SHOWN;
    }
    const int nStatus = Report(run, result.failure);
    if (result.failure.nCode == g_nRequestRefused && !IsJsonDocument(baRequest))
        Say(QStringLiteral("hint: the request text is JSON; this one as JSON: %1")
                .arg(QString::fromUtf8(QByteArray(pOp->szJsonForm).replace("%1", JsonString(baRequest.trimmed())))));
    return nStatus;
}

// ---- HTTP files -------------------------------------------------------------------

// The Qt network errors (QNetworkReply::NetworkError) of a server that was
// not reached or stopped answering.
const int g_qtUnreached[] = {1, 2, 3, 4, 5, 6, 7, 8, 99};

// A file query that failed without an HTTP status: the library logs the Qt
// network error with "StatusCode: 0".
int FileJobExit(const QStringList& lstLines)
{
    static const QRegularExpression s_line(QStringLiteral("错误码：(\\d+)，StatusCode: 0$"));
    for (const QString& strLine : lstLines) {
        const QRegularExpressionMatch match = s_line.match(CLibraryLog::ErrorText(strLine));
        if (match.hasMatch()
            && std::find(std::begin(g_qtUnreached), std::end(g_qtUnreached), match.captured(1).toInt())
                   != std::end(g_qtUnreached))
            return EXIT_UNREACHED;
    }
    return EXIT_FAILED;
}

int RunFileSize(CRun& run)
{
    CLogClient logClient(run);
    const QByteArray baUrl = run.Arg(0).toUtf8();
    const stProcessError recBefore = ReadProcessError(run);
    qint64 nSize = 0;
    {
        CProgressLine line(QStringLiteral("asking for the size of %1").arg(run.Arg(0)));
        nSize = run.Fn().DoGetHttpFileSize(baUrl.constData());
    }
    if (nSize > 0)
        return EmitLine(run, QByteArray::number(nSize));
    const QStringList lstLines = run.Log().TakeNew();
    SayLoggedErrors(run, lstLines);
    const stProcessError recAfter = ReadProcessError(run);
    if (recAfter != recBefore)
        return Report(run, ProcessFailure(recAfter));
    const QString strRefusal = CertificateRefusal(lstLines);
    if (!strRefusal.isEmpty()) {
        Say(QStringLiteral("%1: the server's certificate was not accepted (%2)").arg(run.Arg(0), strRefusal));
        return EXIT_FAILED;
    }
    Say(QStringLiteral("%1: the server stated no size (no Content-Length, or a status other than 200; "
                       "the library's log has the status)").arg(run.Arg(0)));
    return FileJobExit(lstLines);
}

int RunFileGet(CRun& run)
{
    CLogClient logClient(run);
    const QString strUrl = run.Arg(0);
    const QByteArray baUrl = strUrl.toUtf8();

    // The output is opened before anything is fetched, so that a file that
    // cannot be written costs no download; it replaces FILE only once the
    // content is whole.
    QSaveFile output(run.Value("output"));
    output.setDirectWriteFallback(true);
    if (run.IsSet("output") && !output.open(QIODevice::WriteOnly)) {
        Say(QStringLiteral("cannot write %1: %2").arg(output.fileName(), output.errorString()));
        return EXIT_FAILED;
    }

    // The stated size spares the rounds of a growing buffer, each of which
    // would fetch the whole file again.
    stProcessError recBefore = ReadProcessError(run);
    qint64 nStated = 0;
    {
        CProgressLine line(QStringLiteral("asking for the size of %1").arg(strUrl));
        nStated = run.Fn().DoGetHttpFileSize(baUrl.constData());
    }
    stProcessError recAfter = ReadProcessError(run);
    if (nStated == 0 && recAfter != recBefore) {
        SayLoggedErrors(run, run.Log().TakeNew());
        return Report(run, ProcessFailure(recAfter));
    }
    run.Log().TakeNew();
    if (nStated >= run.MaxBuffer()) {
        Say(QStringLiteral("%1 is %2 bytes long, more than --max-buffer allows")
                .arg(strUrl, QString::number(nStated)));
        return EXIT_FAILED;
    }
    int nBuffer = std::max<int>(run.Buffer(), static_cast<int>(nStated) + 1);

    bool bRetrying = false;
    for (;;) {
        recBefore = recAfter;
        QByteArray baBuf(nBuffer, '\0');
        qint64 nGot = 0;
        {
            CProgressLine line(QStringLiteral("fetching %1").arg(strUrl));
            nGot = run.Fn().DoGetHttpFileContent(baUrl.constData(), baBuf.data(), nBuffer);
        }
        if (nGot > 0) {
            run.Log().TakeNew();
            baBuf.truncate(static_cast<int>(nGot));
            // The content byte for byte: nothing formatted, nothing added.
            if (!run.IsSet("output"))
                return WriteOut(baBuf);
            if (output.write(baBuf) != baBuf.size() || !output.commit()) {
                Say(QStringLiteral("cannot write %1: %2").arg(output.fileName(), output.errorString()));
                return EXIT_FAILED;
            }
            return EXIT_OK;
        }
        recAfter = ReadProcessError(run);
        // The record is never cleared, so a second "too small" in a row
        // looks the same as the first.
        const bool bNew = recAfter != recBefore || (bRetrying && recAfter.nCode == g_nBufferTooSmall);
        const QStringList lstLines = run.Log().TakeNew();
        SayLoggedErrors(run, lstLines);
        const QString strRefusal = CertificateRefusal(lstLines);
        if (!bNew && !strRefusal.isEmpty()) {
            Say(QStringLiteral("%1: the server's certificate was not accepted (%2)").arg(strUrl, strRefusal));
            return EXIT_FAILED;
        }
        if (!bNew) {
            Say(QStringLiteral("%1: no content received (the file is empty, or the server did not answer "
                               "with status 200; the library's log has the status)").arg(strUrl));
            return FileJobExit(lstLines);
        }
        if (recAfter.nCode != g_nBufferTooSmall || nBuffer >= run.MaxBuffer())
            return Report(run, ProcessFailure(recAfter));
        const int nNext = NextBuffer(nBuffer, run.MaxBuffer());
        if (run.IsSet("verbose"))
            Say(QStringLiteral("the content does not fit in %1 bytes; fetching it again with %2")
                    .arg(QString::number(nBuffer), QString::number(nNext)));
        nBuffer = nNext;
        bRetrying = true;
    }
}

// ---- FTP ------------------------------------------------------------------------------

// User and password of an FTP job, and the URL without any login in it.
struct stFtpLogin
{
    QByteArray baUser;
    QByteArray baPassword;
    QString strUrl;

    ~stFtpLogin() { WipeSecret(baPassword); }
};

// Splits "scheme://[user@]host..." at its user information. The URL is
// otherwise kept as typed: the library sends its path as GBK, which a
// re-encoded (percent-escaped) URL would defeat.
bool SplitUserInfo(const QString& strUrl, QString& strUserInfo, QString& strWithout)
{
    const int nScheme = strUrl.indexOf(QLatin1String("://"));
    if (nScheme < 0)
        return false;
    const int nHost = nScheme + 3;
    int nEnd = strUrl.indexOf(QLatin1Char('/'), nHost);
    if (nEnd < 0)
        nEnd = strUrl.size();
    const int nAt = strUrl.lastIndexOf(QLatin1Char('@'), nEnd - 1);
    if (nAt < nHost) {
        strUserInfo.clear();
        strWithout = strUrl;
    } else {
        strUserInfo = strUrl.mid(nHost, nAt - nHost);
        strWithout = strUrl.left(nHost) + strUrl.mid(nAt + 1);
    }
    return true;
}

bool FtpLogin(const CRun& run, const QString& strUrl, stFtpLogin& login)
{
    QString strUserInfo;
    if (!SplitUserInfo(strUrl, strUserInfo, login.strUrl)) {
        Say(QStringLiteral("%1 is not a URL (ftp://[user@]host[:port]/path)").arg(strUrl));
        return false;
    }
    // Any process on the machine can read another's arguments.
    if (strUserInfo.contains(QLatin1Char(':'))) {
        Say(QStringLiteral("the URL carries a password; give the password through --password-env NAME "
                           "or at the prompt instead"));
        return false;
    }
    const QString strUser = run.IsSet("user") ? run.Value("user")
                                              : QUrl::fromPercentEncoding(strUserInfo.toUtf8());
    login.baUser = strUser.toUtf8();
    if (strUser.isEmpty())
        return true; // anonymous: the server decides

    if (run.IsSet("password-env")) {
        const QByteArray baName = run.Value("password-env").toLocal8Bit();
        if (!qEnvironmentVariableIsSet(baName.constData())) {
            Say(QStringLiteral("the environment variable %1 is not set").arg(run.Value("password-env")));
            return false;
        }
        login.baPassword = qgetenv(baName.constData());
    } else if (!PromptSecret(QStringLiteral("FTP password for %1: ").arg(strUser), login.baPassword)) {
        Say(QStringLiteral("no terminal to ask for the FTP password on; use --password-env NAME"));
        return false;
    }
    if (login.baPassword.isEmpty()) {
        // The library would silently log in anonymously instead.
        Say(QStringLiteral("the FTP password is empty"));
        return false;
    }
    return true;
}

// The URL for the Qt road, which takes the login inside the URL only.
QByteArray UrlWithLogin(const stFtpLogin& login)
{
    if (login.baUser.isEmpty())
        return login.strUrl.toUtf8();
    const int nHost = login.strUrl.indexOf(QLatin1String("://")) + 3;
    QByteArray baUrl = login.strUrl.left(nHost).toUtf8();
    baUrl += QUrl::toPercentEncoding(QString::fromUtf8(login.baUser));
    baUrl += ':';
    baUrl += QUrl::toPercentEncoding(QString::fromUtf8(login.baPassword));
    baUrl += '@';
    baUrl += login.strUrl.mid(nHost).toUtf8();
    return baUrl;
}

int ReportFtp(CRun& run, int nResult, const QString& strWhat)
{
    const QStringList lstLines = run.Log().TakeNew();
    SayLoggedErrors(run, lstLines);
    const int nCurl = CurlCodeIn(lstLines);
    stFailure failure{nResult, QString(), QStringLiteral("%1 did not complete").arg(strWhat), QString()};
    if (nCurl >= 0)
        failure.strExplained += QStringLiteral(": ") + ExplainCurl(nCurl);
    Report(run, failure);
    return nCurl >= 0 && IsUnreached(nCurl) ? EXIT_UNREACHED : EXIT_FAILED;
}

int RunFtpPut(CRun& run)
{
    CLogClient logClient(run);
    const QString strLocal = run.Arg(0);
    // The curl road opens the local file for appending, which would create
    // a missing one; so look first.
    const QFileInfo info(strLocal);
    if (!info.isFile() || !info.isReadable()) {
        Say(QStringLiteral("%1 is not a readable file").arg(strLocal));
        return EXIT_FAILED;
    }
    stFtpLogin login;
    if (!FtpLogin(run, run.Arg(1), login))
        return EXIT_FAILED;

    const QByteArray baLocal = strLocal.toUtf8();
    int nResult = 0;
    {
        CProgressLine line(QStringLiteral("uploading %1 (%2 bytes)").arg(info.fileName(), QString::number(info.size())));
        if (run.IsSet("qt")) {
            QByteArray baUrl = UrlWithLogin(login);
            nResult = run.Fn().DoUploadFtpFile(baLocal.constData(), baUrl.constData());
            WipeSecret(baUrl);
        } else {
            const QByteArray baUrl = login.strUrl.toUtf8();
            nResult = run.Fn().DoCurlUploadFtpFile(login.baUser.constData(), login.baPassword.constData(),
                                                   baLocal.constData(), baUrl.constData());
        }
    }
    return nResult == 0 ? EXIT_OK : ReportFtp(run, nResult, QStringLiteral("the upload"));
}

int RunFtpPutData(CRun& run)
{
    CLogClient logClient(run);
    QByteArray baData;
    if (!ReadStandardInput(baData)) {
        Say(QStringLiteral("cannot read the data from standard input"));
        return EXIT_FAILED;
    }
    if (baData.isEmpty() && run.IsSet("qt")) {
        Say(QStringLiteral("nothing to upload: standard input was empty (the Qt road sends no empty files)"));
        return EXIT_FAILED;
    }
    stFtpLogin login;
    if (!FtpLogin(run, run.Arg(0), login))
        return EXIT_FAILED;

    int nResult = 0;
    {
        CProgressLine line(QStringLiteral("uploading %1 bytes").arg(baData.size()));
        if (run.IsSet("qt")) {
            QByteArray baUrl = UrlWithLogin(login);
            nResult = run.Fn().DoUploadFtpFileContent(baData.constData(), baData.size(), baUrl.constData());
            WipeSecret(baUrl);
        } else {
            const QByteArray baUrl = login.strUrl.toUtf8();
            nResult = run.Fn().DoCurlUploadFtpFileContent(login.baUser.constData(), login.baPassword.constData(),
                                                          baData.constData(), baData.size(), baUrl.constData());
        }
    }
    return nResult == 0 ? EXIT_OK : ReportFtp(run, nResult, QStringLiteral("the upload"));
}

int RunFtpDelete(CRun& run)
{
    CLogClient logClient(run);
    stFtpLogin login;
    if (!FtpLogin(run, run.Arg(0), login))
        return EXIT_FAILED;
    const QByteArray baUrl = login.strUrl.toUtf8();
    int nResult = 0;
    {
        CProgressLine line(QStringLiteral("deleting %1").arg(login.strUrl));
        nResult = run.Fn().DoCurlDeleteFtpFile(login.baUser.constData(), login.baPassword.constData(),
                                               baUrl.constData());
    }
    return nResult == 0 ? EXIT_OK : ReportFtp(run, nResult, QStringLiteral("the deletion"));
}

// ---- Text ------------------------------------------------------------------------------

int RunPinyin(CRun& run)
{
    CLogClient logClient(run);
    QByteArray baText;
    if (!ReadInput(run, 0, false, QStringLiteral("the text"), baText))
        return EXIT_FAILED;
    // Every character becomes at most as many bytes as it had, so this
    // buffer always holds the result with a zero behind it.
    const int nBuffer = std::max<int>(g_nMinBuffer, baText.size() + 1);
    QByteArray baBuf(nBuffer, '\0');
    const int nResult = run.Fn().DoWord2Pyjc(baText.constData(), baBuf.data(), nBuffer);
    if (nResult != 0) {
        SayLoggedErrors(run, run.Log().TakeNew());
        return Report(run, {nResult, QString(), QStringLiteral("the conversion failed"), QString()});
    }
    return Emit(run, UpToZero(baBuf), false);
}

const char* const g_szRequestHelp =
    "Request text for the service: inline, @FILE to read it from a file, or - (or nothing) to read "
    "standard input.";

} // namespace

const std::vector<stOptionSpec>& GlobalOptions()
{
    static const std::vector<stOptionSpec> options = {
        {"url", nullptr, "URL", "Base address of the web database service (default: $VESK_URL)."},
        {"timeout", nullptr, "MS",
         "Time-out of each service request in milliseconds (library default 10000): login, the operations "
         "and the queries. 1 to 999 are kept in milliseconds; 1000 and above are counted in whole seconds, "
         "rounded down (1500 acts as 1000); 0 means no limit (libcurl still gives up connecting after 300 s). "
         "It does not reach the address check with which every service command starts (the GET of "
         "getserverlist when the client is set up: a fixed 30 s), nor file-size and file-get (a fixed 10 s) "
         "or the FTP jobs (the library's own limits)."},
        {"buffer", nullptr, "BYTES", "Size of the first result buffer (default 1048576, at least 16)."},
        {"max-buffer", nullptr, "BYTES",
         "Largest buffer a query's retry may grow to (default 67108864); each retry sends the query again "
         "with a buffer 16 times as large, at least 1 MiB."},
        {"own-instance", nullptr, nullptr, "Use a client of its own instead of the process-wide one."},
        {"format", nullptr, "FORMAT",
         "How replies with rows are printed: json (the reply itself; the default when the output is not a "
         "terminal), jsonl (one object per row), csv (a header line, then one line per row), table (the "
         "default on a terminal). Other replies are printed as JSON."},
        {"raw", nullptr, nullptr, "Print replies exactly as received: no format, no line break added."},
        {"pretty", nullptr, nullptr, "Indent JSON replies even when the output is not a terminal."},
        {"verbose", nullptr, nullptr, "Print the library's log lines of each call on standard error."},
        {"lib", nullptr, "PATH", "The library to load (default: the one installed or built beside this program)."},
    };
    return options;
}

const std::vector<stOptionSpec>& CommandOptions()
{
    static const std::vector<stOptionSpec> options = {
        {"token", nullptr, "TOKEN",
         "Token of an earlier login. Every user of the machine can read it in the process list: prefer "
         "--token-file or $VESK_TOKEN."},
        {"token-file", nullptr, "FILE", "Read the token from the first line of FILE (as login --save writes it)."},
        {"save", nullptr, "FILE", "Write the token to FILE, readable by you only, instead of printing it."},
        {"ip", nullptr, "IP", "Client IP to log in with (default 127.0.0.1)."},
        {"output", "o", "FILE", "Write the content to FILE instead of standard output."},
        {"qt", nullptr, nullptr, "Upload through the Qt network stack instead of libcurl."},
        {"user", nullptr, "USER", "FTP user (default: the user named in the URL; none: anonymous)."},
        {"password-env", nullptr, "NAME",
         "Environment variable that holds the FTP password; without it the password is asked for on the "
         "terminal. It is never taken from the command line."},
    };
    return options;
}

// Sentences the help of several commands shares, joined to their own text
// at compile time.
#define VESK_TOKEN_HELP \
    "The token comes from --token-file, $VESK_TOKEN or --token; without one the command logs in as " \
    "CLIENT_TYPE first.\n"
#define VESK_WRITE_HELP \
    "Never sent twice: when the service carried it out but its reply does not fit in the buffer " \
    "(--buffer), the exit status is 4.\n"

const std::vector<stCommand>& Commands()
{
    const stArgSpec argService = {"SERVICE", "Service id.", false};
    const stArgSpec argClientType = {"CLIENT_TYPE", "Client type.", false};
    const stArgSpec argRequest = {"REQUEST", g_szRequestHelp, true};
    const std::vector<const char*> tokenOptions = {"token", "token-file", "ip"};
    static const std::vector<stCommand> commands = {
        {"servers", "List the service's servers.",
         "Example:\n  vesksql --url http://127.0.0.1:8080/ servers",
         {}, {}, RunServers},
        {"info", "Show the information of one service.",
         "Example:\n  vesksql --url http://127.0.0.1:8080/ info demo",
         {argService}, {}, RunInfo},
        {"channels", "List the channels of one service.",
         "Example:\n  vesksql --url http://127.0.0.1:8080/ channels demo",
         {argService}, {}, RunChannels},
        {"dbinfo", "Show the database information of one service.",
         VESK_TOKEN_HELP "\nExample:\n  export VESK_URL=http://127.0.0.1:8080/\n  vesksql dbinfo demo --token-file ~/.vesk-token",
         {argService, {"CLIENT_TYPE", "Client type to log in with when no token is given.", true}},
         tokenOptions, RunDbInfo},
        {"login", "Log in and print the token.",
         "Prints the token, or with --save FILE writes it to FILE for the owner's eyes only.\n\n"
         "Example:\n  vesksql --url http://127.0.0.1:8080/ login demo web --save ~/.vesk-token\n"
         "  vesksql --url http://127.0.0.1:8080/ select demo web --token-file ~/.vesk-token '{\"sql\":\"SELECT 1\"}'",
         {argService, argClientType}, {"ip", "save"}, RunLogin},
        {"select", "Run a select.",
         VESK_TOKEN_HELP "A select may be sent again to fit its reply: when it does not fit in the buffer (--buffer, "
         "1 MiB by default), once more with one 16 times as large, up to --max-buffer.\n"
         "\nRequest text (vesksqld): one read-only statement, values bound to \"?\":\n"
         "  {\"sql\":\"SELECT id, name FROM customers WHERE id > ?\",\"params\":[1]}\n"
         "\nExample:\n  vesksql --format csv select demo web --token-file ~/.vesk-token \\\n"
         "    '{\"sql\":\"SELECT id, name, city FROM customers WHERE id > ?\",\"params\":[1]}'",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"update", "Run an update.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld):\n"
         "  {\"sql\":\"UPDATE customers SET city = ? WHERE id = ?\",\"params\":[\"深圳\",3]}\n"
         "\nExample:\n  vesksql update demo web --token-file ~/.vesk-token @update.json",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"delete", "Run a delete.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld):\n"
         "  {\"sql\":\"DELETE FROM orders WHERE id = ?\",\"params\":[2]}\n"
         "\nExample:\n  echo '{\"sql\":\"DELETE FROM orders WHERE id = ?\",\"params\":[2]}' | vesksql delete demo web",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"insert", "Run an insert.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld):\n"
         "  {\"sql\":\"INSERT INTO orders (customer_id, item, amount) VALUES (?, ?, ?)\",\"params\":[3,\"笔\",9.5]}\n"
         "\nExample:\n  vesksql insert demo web --token-file ~/.vesk-token @order.json",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"procedure", "Call a stored procedure.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld): a procedure of the service's configuration "
         "with named parameters:\n"
         "  {\"name\":\"add_order\",\"params\":{\"customer_id\":2,\"item\":\"扇子\",\"amount\":45}}\n"
         "\nExample:\n  vesksql procedure demo web --token-file ~/.vesk-token @add_order.json",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"batch", "Run a batch.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld): statements run in order, each committed "
         "on its own:\n"
         "  {\"statements\":[{\"sql\":\"INSERT INTO customers (name, city) VALUES (?, ?)\",\"params\":[\"赵敏\",\"杭州\"]},\n"
         "                 {\"sql\":\"SELECT count(*) AS n FROM customers\"}]}\n"
         "\nExample:\n  vesksql batch demo web --token-file ~/.vesk-token @batch.json",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"transaction", "Run a batch in one transaction.",
         VESK_TOKEN_HELP VESK_WRITE_HELP "\nRequest text (vesksqld): as for batch; a failing statement rolls "
         "back all of them:\n"
         "  {\"statements\":[{\"sql\":\"UPDATE orders SET amount = ? WHERE id = ?\",\"params\":[99,1]},\n"
         "                 {\"sql\":\"DELETE FROM orders WHERE id = ?\",\"params\":[2]}]}\n"
         "\nExample:\n  vesksql transaction demo web --token-file ~/.vesk-token @transaction.json",
         {argService, argClientType, argRequest}, tokenOptions, RunOperation},
        {"file-size", "Print the size an HTTP server states for a file.",
         "The library's fixed limit of 10 s applies.\n\nExample:\n  vesksql file-size http://127.0.0.1:8000/report.pdf",
         {{"URL", "http:// or https:// address of the file.", false}}, {}, RunFileSize},
        {"file-get", "Fetch a file from an HTTP server.",
         "The content is written byte for byte. The library's fixed limit of 10 s applies.\n\n"
         "Example:\n  vesksql file-get http://127.0.0.1:8000/report.pdf -o report.pdf",
         {{"URL", "http:// or https:// address of the file.", false}}, {"output"}, RunFileGet},
        {"ftp-put", "Upload a local file to an FTP server.",
         "Example (asks for the password):\n  vesksql ftp-put report.csv ftp://anna@127.0.0.1:2121/in/report.csv",
         {{"LOCAL", "The local file.", false}, {"URL", "ftp://[user@]host[:port]/path of the remote file.", false}},
         {"qt", "user", "password-env"}, RunFtpPut},
        {"ftp-put-data", "Upload standard input to an FTP server.",
         "Example:\n  gzip -c dump.sql | vesksql ftp-put-data ftp://anna@127.0.0.1:2121/dump.sql.gz "
         "--password-env FTP_PASSWORD",
         {{"URL", "ftp://[user@]host[:port]/path of the remote file.", false}},
         {"qt", "user", "password-env"}, RunFtpPutData},
        {"ftp-delete", "Delete a file on an FTP server.",
         "Example:\n  vesksql ftp-delete ftp://anna@127.0.0.1:2121/in/report.csv --password-env FTP_PASSWORD",
         {{"URL", "ftp://[user@]host[:port]/path of the remote file.", false}},
         {"user", "password-env"}, RunFtpDelete},
        {"pinyin", "Print the pinyin initials of a text.",
         "Example:\n  vesksql pinyin 数据库   (prints SJK)\n  echo 数据库 | vesksql pinyin",
         {{"TEXT", "The text, UTF-8; - (or nothing) to read standard input.", true}}, {}, RunPinyin},
    };
    return commands;
}

const stCommand* FindCommand(const QString& strName)
{
    for (const stCommand& cmd : Commands())
        if (strName == QLatin1String(cmd.szName))
            return &cmd;
    return nullptr;
}

namespace {

bool IsGlobalOption(const QString& strName)
{
    for (const stOptionSpec& opt : GlobalOptions())
        if (strName == QLatin1String(opt.szName))
            return true;
    return false;
}

} // namespace

bool CRun::IsSet(const char* szName) const
{
    // Asking a parser about an option it does not know makes Qt warn.
    const QString strName = QString::fromLatin1(szName);
    if (IsGlobalOption(strName))
        return m_sub.isSet(strName) || m_top.isSet(strName);
    for (const char* szOwn : m_cmd.options)
        if (strName == QLatin1String(szOwn))
            return m_sub.isSet(strName) || m_top.isSet(strName);
    return false;
}

namespace {

QList<QByteArray>& RawArguments()
{
    static QList<QByteArray> s_lst;
    return s_lst;
}

} // namespace

void CRun::KeepRawArguments(int argc, char** argv)
{
    for (int i = 0; i < argc; ++i)
        RawArguments() << QByteArray(argv[i]);
}

QByteArray CRun::RawArgument(const QString& strArg)
{
    for (const QByteArray& baRaw : RawArguments())
        if (QString::fromLocal8Bit(baRaw) == strArg)
            return baRaw;
    return strArg.toUtf8();
}

QString CRun::Value(const char* szName) const
{
    if (!IsSet(szName))
        return QString();
    const QString strName = QString::fromLatin1(szName);
    return m_sub.isSet(strName) ? m_sub.value(strName) : m_top.value(strName);
}

QString CRun::Url() const
{
    return IsSet("url") ? Value("url") : qEnvironmentVariable(g_szUrlVariable);
}

bool CRun::Prepare(QString& strError)
{
    struct stNumber
    {
        const char* szName;
        int nDefault;
        int nMin;
        int* pValue;
    };
    const stNumber numbers[] = {
        {"buffer", g_nDefaultBuffer, g_nMinBuffer, &m_nBuffer},
        {"max-buffer", g_nDefaultMaxBuffer, g_nMinBuffer, &m_nMaxBuffer},
        {"timeout", 0, 0, &m_nTimeOut},
    };
    for (const stNumber& num : numbers) {
        *num.pValue = num.nDefault;
        if (!IsSet(num.szName))
            continue;
        bool bOk = false;
        const int nValue = Value(num.szName).toInt(&bOk);
        if (!bOk || nValue < num.nMin) {
            strError = QStringLiteral("--%1 wants a whole number of at least %2, not \"%3\"")
                           .arg(QString::fromLatin1(num.szName), QString::number(num.nMin), Value(num.szName));
            return false;
        }
        *num.pValue = nValue;
    }
    m_nMaxBuffer = std::max(m_nMaxBuffer, m_nBuffer);
    if (IsSet("timeout") && m_nTimeOut >= 1000 && m_nTimeOut % 1000 != 0)
        Say(QStringLiteral("note: the library counts a --timeout of 1000 or more in whole seconds: %1 acts as %2")
                .arg(QString::number(m_nTimeOut), QString::number(m_nTimeOut / 1000 * 1000)));

    // Options that ask for opposite things.
    const struct { const char* szOne; const char* szOther; } conflicts[] = {
        {"raw", "format"},
        {"raw", "pretty"},
    };
    for (const auto& pair : conflicts) {
        if (IsSet(pair.szOne) && IsSet(pair.szOther)) {
            strError = QStringLiteral("--%1 and --%2 do not go together")
                           .arg(QString::fromLatin1(pair.szOne), QString::fromLatin1(pair.szOther));
            return false;
        }
    }

    m_eFormat = IsTerminal(stdout) ? OutputFormat::Table : OutputFormat::Json;
    if (IsSet("format") && !ParseOutputFormat(Value("format"), m_eFormat)) {
        strError = QStringLiteral("--format wants json, jsonl, csv or table, not \"%1\"").arg(Value("format"));
        return false;
    }
    m_log.Start(IsSet("verbose"));
    return true;
}
