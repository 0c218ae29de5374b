// The jobs of the command line, one function each, and the table that names
// them.
#include "cli.h"
#include "terminal.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

const int g_nDefaultBuffer = 64 * 1024;
const int g_nDefaultMaxBuffer = 64 * 1024 * 1024;
// The library refuses smaller result buffers.
const int g_nMinBuffer = 16;
// A retry grows the buffer by this factor.
const int g_nGrowth = 4;
const int g_nErrorTextLimit = 1024 * 1024;

// The library's code for a result buffer that is too small.
const int g_nBufferTooSmall = -3;
// What a client's error record holds before anything was recorded.
const int g_nNoErrorCode = -1;

void Say(const QString& strText)
{
    const QByteArray ba = QStringLiteral("vesksql: %1\n").arg(strText).toUtf8();
    std::fwrite(ba.constData(), 1, static_cast<size_t>(ba.size()), stderr);
}

struct stFailure
{
    int nCode = 0;
    QString strText;
};

int ReportAs(const QString& strWhat, const stFailure& failure)
{
    const QString strText = failure.strText.isEmpty() ? QStringLiteral("(no error text recorded)") : failure.strText;
    Say(QStringLiteral("%1 failed (code %2): %3").arg(strWhat, QString::number(failure.nCode), strText));
    return EXIT_FAILED;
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
    return static_cast<int>(std::min<qint64>(static_cast<qint64>(nBuffer) * g_nGrowth, nMax));
}

// Writes a reply to standard output: re-indented when it is JSON and meant
// for a person, byte for byte otherwise.
int Emit(const CRun& run, const QByteArray& baReply, bool bAllowIndent = true)
{
    const bool bTerminal = IsTerminal(stdout);
    QByteArray baOut = baReply;
    if (bAllowIndent && !run.IsSet("raw") && (run.IsSet("pretty") || bTerminal) && IsJsonDocument(baReply))
        baOut = IndentJson(baReply);
    else if (bTerminal && !baOut.isEmpty() && !baOut.endsWith('\n'))
        baOut += '\n';
    const size_t nWritten = std::fwrite(baOut.constData(), 1, static_cast<size_t>(baOut.size()), stdout);
    if (std::fflush(stdout) != 0 || nWritten != static_cast<size_t>(baOut.size())) {
        Say(QStringLiteral("cannot write the result to standard output"));
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int EmitLine(const CRun& run, const QByteArray& baLine)
{
    return Emit(run, baLine + '\n', false);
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
    return {rec.nCode, QString::fromUtf8(rec.baText)};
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

    // Gives the client its base address; prints why when that fails.
    bool Open()
    {
        const QString strUrl = m_run.Value("url");
        if (strUrl.trimmed().isEmpty()) {
            Say(QStringLiteral("%1 needs the service address: --url URL").arg(m_run.Name()));
            return false;
        }
        const QByteArray baUrl = strUrl.toUtf8();
        {
            CProgressLine line(QStringLiteral("connecting to %1").arg(strUrl));
            m_pHttp = m_run.Fn().DBInitex(baUrl.constData(), m_run.OwnInstance());
        }
        if (!m_pHttp) {
            Say(QStringLiteral("the service at %1 does not answer").arg(strUrl));
            return false;
        }
        if (m_run.IsSet("timeout"))
            m_run.Fn().SetHttpTimeOut(m_run.Value("timeout").toInt(), UseInstance(), Instance());
        return true;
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
stCallResult CallWithBuffer(const CRun& run, const CServiceSession& session, const QString& strLabel,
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
        if (nResult == 0) {
            result.bOk = true;
            result.baResult = UpToZero(baBuf);
            return result;
        }
        result.failure = session.Failure(nResult);
        if (result.failure.nCode != g_nBufferTooSmall || eRetry == Retry::No || nBuffer >= run.MaxBuffer())
            return result;
        const int nNext = NextBuffer(nBuffer, run.MaxBuffer());
        Say(QStringLiteral("the reply does not fit in %1 bytes; trying again with %2")
                .arg(QString::number(nBuffer), QString::number(nNext)));
        nBuffer = nNext;
    }
}

bool Login(const CRun& run, const CServiceSession& session, const QString& strService,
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

// The token of --token, or one from a login made now.
bool TokenFor(const CRun& run, const CServiceSession& session, const QString& strService,
              const QString& strClientType, QByteArray& baToken, int& nExit)
{
    if (run.IsSet("token")) {
        baToken = run.Value("token").toUtf8();
        return true;
    }
    if (strClientType.isEmpty()) {
        Say(QStringLiteral("%1 needs --token TOKEN, or a CLIENT_TYPE to log in with").arg(run.Name()));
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

// ---- Service jobs ---------------------------------------------------------------

// A query whose call needs nothing but the buffer and the client.
int RunQuery(CRun& run, const std::function<int(const CServiceSession&, char*, int)>& fnCall)
{
    CServiceSession session(run);
    if (!session.Open())
        return EXIT_FAILED;
    const stCallResult result = CallWithBuffer(run, session, run.Name(), Retry::Yes,
        [&](char* pBuf, int nBufLen) { return fnCall(session, pBuf, nBufLen); });
    return result.bOk ? Emit(run, result.baResult) : Report(run, result.failure);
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
    if (!session.Open())
        return EXIT_FAILED;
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
    return result.bOk ? Emit(run, result.baResult) : Report(run, result.failure);
}

int RunLogin(CRun& run)
{
    CServiceSession session(run);
    if (!session.Open())
        return EXIT_FAILED;
    QByteArray baToken;
    stFailure failure;
    if (!Login(run, session, run.Arg(0), run.Arg(1), baToken, failure))
        return Report(run, failure);
    return EmitLine(run, baToken);
}

// The request text: inline, "@file", or standard input for "-" or none.
bool ReadRequest(const CRun& run, int nIndex, QByteArray& baRequest)
{
    const QString strArg = run.Arg(nIndex);
    if (!run.HasArg(nIndex) || strArg == QLatin1String("-")) {
        if (IsTerminal(stdin))
            Say(QStringLiteral("reading the request from the terminal; end it with Ctrl-D"));
        if (!ReadStandardInput(baRequest)) {
            Say(QStringLiteral("cannot read the request from standard input"));
            return false;
        }
    } else if (strArg.startsWith(QLatin1Char('@'))) {
        QFile file(strArg.mid(1));
        if (!file.open(QIODevice::ReadOnly)) {
            Say(QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString()));
            return false;
        }
        baRequest = file.readAll();
    } else {
        baRequest = strArg.toUtf8();
    }
    // The library takes the request up to its first zero byte; the rest
    // would be dropped without a word.
    if (baRequest.contains('\0')) {
        Say(QStringLiteral("the request holds a zero byte"));
        return false;
    }
    return true;
}

struct stOperation
{
    const char* szName;
    int nType;
    // Only a query may be sent twice: the service has already carried out
    // a write whose reply did not fit.
    Retry eRetry;
};

const stOperation g_operations[] = {
    {"select", 1, Retry::Yes},
    {"update", 2, Retry::No},
    {"delete", 3, Retry::No},
    {"insert", 4, Retry::No},
    {"procedure", 5, Retry::No},
    {"batch", 6, Retry::No},
    {"transaction", 7, Retry::No},
};

int RunOperation(CRun& run)
{
    const stOperation* pOp = nullptr;
    for (const stOperation& op : g_operations)
        if (run.Name() == QLatin1String(op.szName))
            pOp = &op;
    if (!pOp)
        return EXIT_USAGE;

    QByteArray baRequest;
    if (!ReadRequest(run, 2, baRequest))
        return EXIT_FAILED;
    CServiceSession session(run);
    if (!session.Open())
        return EXIT_FAILED;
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
        return Emit(run, result.baResult);
    const int nStatus = Report(run, result.failure);
    if (result.failure.nCode == g_nBufferTooSmall && pOp->eRetry == Retry::No)
        Say(QStringLiteral("the service has carried out the %1, but its reply did not fit in the buffer; "
                           "it was not sent again (give a larger --buffer)").arg(run.Name()));
    return nStatus;
}

// ---- HTTP files -------------------------------------------------------------------

int RunFileSize(CRun& run)
{
    const QByteArray baUrl = run.Arg(0).toUtf8();
    const stProcessError recBefore = ReadProcessError(run);
    qint64 nSize = 0;
    {
        CProgressLine line(QStringLiteral("asking for the size of %1").arg(run.Arg(0)));
        nSize = run.Fn().DoGetHttpFileSize(baUrl.constData());
    }
    if (nSize > 0)
        return EmitLine(run, QByteArray::number(nSize));
    const stProcessError recAfter = ReadProcessError(run);
    if (recAfter != recBefore)
        return Report(run, ProcessFailure(recAfter));
    Say(QStringLiteral("%1: the server stated no size (no Content-Length, or a status other than 200; "
                       "the library's log has the status)").arg(run.Arg(0)));
    return EXIT_FAILED;
}

int RunFileGet(CRun& run)
{
    const QString strUrl = run.Arg(0);
    const QByteArray baUrl = strUrl.toUtf8();

    // The stated size spares the rounds of a growing buffer, each of which
    // would fetch the whole file again.
    stProcessError recBefore = ReadProcessError(run);
    qint64 nStated = 0;
    {
        CProgressLine line(QStringLiteral("asking for the size of %1").arg(strUrl));
        nStated = run.Fn().DoGetHttpFileSize(baUrl.constData());
    }
    stProcessError recAfter = ReadProcessError(run);
    if (nStated == 0 && recAfter != recBefore)
        return Report(run, ProcessFailure(recAfter));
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
            baBuf.truncate(static_cast<int>(nGot));
            if (!run.IsSet("output"))
                return Emit(run, baBuf);
            QFile file(run.Value("output"));
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(baBuf) != baBuf.size()
                || !file.flush()) {
                Say(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
                return EXIT_FAILED;
            }
            return EXIT_OK;
        }
        recAfter = ReadProcessError(run);
        // The record is never cleared, so a second "too small" in a row
        // looks the same as the first.
        const bool bNew = recAfter != recBefore || (bRetrying && recAfter.nCode == g_nBufferTooSmall);
        if (!bNew) {
            Say(QStringLiteral("%1: no content received (the file is empty, or the server did not answer "
                               "with status 200; the library's log has the status)").arg(strUrl));
            return EXIT_FAILED;
        }
        if (recAfter.nCode != g_nBufferTooSmall || nBuffer >= run.MaxBuffer())
            return Report(run, ProcessFailure(recAfter));
        const int nNext = NextBuffer(nBuffer, run.MaxBuffer());
        Say(QStringLiteral("the content does not fit in %1 bytes; trying again with %2")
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

int ReportFtp(const CRun& run, int nResult, const QString& strWhat)
{
    return Report(run, {nResult, QStringLiteral("%1 did not complete; the library's log has the server's and "
                                                "libcurl's codes").arg(strWhat)});
}

int RunFtpPut(CRun& run)
{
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
    const QByteArray baText = run.Arg(0).toUtf8();
    // Every character becomes at most as many bytes as it had, so this
    // buffer always holds the result with a zero behind it.
    const int nBuffer = std::max<int>(g_nMinBuffer, baText.size() + 1);
    QByteArray baBuf(nBuffer, '\0');
    const int nResult = run.Fn().DoWord2Pyjc(baText.constData(), baBuf.data(), nBuffer);
    if (nResult != 0)
        return Report(run, {nResult, QStringLiteral("the conversion failed; the library's log has the reason")});
    return EmitLine(run, UpToZero(baBuf));
}

const char* const g_szRequestHelp =
    "Request text for the service: inline, @FILE to read it from a file, or - (or nothing) to read "
    "standard input.";

} // namespace

const std::vector<stOptionSpec>& GlobalOptions()
{
    static const std::vector<stOptionSpec> options = {
        {"url", nullptr, "URL", "Base address of the web database service."},
        {"timeout", nullptr, "MS", "Time-out of each service request in milliseconds (library default 10000)."},
        {"buffer", nullptr, "BYTES", "Size of the first result buffer (default 65536, at least 16)."},
        {"max-buffer", nullptr, "BYTES", "Largest buffer a retry may grow to (default 67108864)."},
        {"own-instance", nullptr, nullptr, "Use a client of its own instead of the process-wide one."},
        {"raw", nullptr, nullptr, "Print replies exactly as received."},
        {"pretty", nullptr, nullptr, "Indent JSON replies even when the output is not a terminal."},
        {"lib", nullptr, "PATH", "The library to load (default: the one installed or built beside this program)."},
    };
    return options;
}

const std::vector<stOptionSpec>& CommandOptions()
{
    static const std::vector<stOptionSpec> options = {
        {"token", nullptr, "TOKEN", "Token of an earlier login; without it the command logs in first."},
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

const std::vector<stCommand>& Commands()
{
    const stArgSpec argService = {"SERVICE", "Service id.", false};
    const stArgSpec argClientType = {"CLIENT_TYPE", "Client type.", false};
    const stArgSpec argRequest = {"REQUEST", g_szRequestHelp, true};
    static const std::vector<stCommand> commands = {
        {"servers", "List the service's servers.", "", {}, {}, RunServers},
        {"info", "Show the information of one service.", "", {argService}, {}, RunInfo},
        {"channels", "List the channels of one service.", "", {argService}, {}, RunChannels},
        {"dbinfo", "Show the database information of one service.",
         "Sends --token, or logs in as CLIENT_TYPE first.",
         {argService, {"CLIENT_TYPE", "Client type to log in with when no --token is given.", true}},
         {"token", "ip"}, RunDbInfo},
        {"login", "Log in and print the token.", "", {argService, argClientType}, {"ip"}, RunLogin},
        {"select", "Run a select.", "Sends --token, or logs in first.", {argService, argClientType, argRequest},
         {"token", "ip"}, RunOperation},
        {"update", "Run an update.", "Sends --token, or logs in first. Never sent twice.",
         {argService, argClientType, argRequest}, {"token", "ip"}, RunOperation},
        {"delete", "Run a delete.", "Sends --token, or logs in first. Never sent twice.",
         {argService, argClientType, argRequest}, {"token", "ip"}, RunOperation},
        {"insert", "Run an insert.", "Sends --token, or logs in first. Never sent twice.",
         {argService, argClientType, argRequest}, {"token", "ip"}, RunOperation},
        {"procedure", "Call a stored procedure.", "Sends --token, or logs in first. Never sent twice.",
         {argService, argClientType, argRequest}, {"token", "ip"}, RunOperation},
        {"batch", "Run a batch.", "Sends --token, or logs in first. Never sent twice.",
         {argService, argClientType, argRequest}, {"token", "ip"}, RunOperation},
        {"transaction", "Run a batch in one transaction.", "Sends --token, or logs in first. Never sent twice.",
         {argService, argClientType, argRequest}, {"token", "ip"}, RunOperation},
        {"file-size", "Print the size an HTTP server states for a file.", "",
         {{"URL", "http:// or https:// address of the file.", false}}, {}, RunFileSize},
        {"file-get", "Fetch a file from an HTTP server.", "",
         {{"URL", "http:// or https:// address of the file.", false}}, {"output"}, RunFileGet},
        {"ftp-put", "Upload a local file to an FTP server.", "",
         {{"LOCAL", "The local file.", false}, {"URL", "ftp://[user@]host[:port]/path of the remote file.", false}},
         {"qt", "user", "password-env"}, RunFtpPut},
        {"ftp-put-data", "Upload standard input to an FTP server.", "",
         {{"URL", "ftp://[user@]host[:port]/path of the remote file.", false}},
         {"qt", "user", "password-env"}, RunFtpPutData},
        {"ftp-delete", "Delete a file on an FTP server.", "",
         {{"URL", "ftp://[user@]host[:port]/path of the remote file.", false}},
         {"user", "password-env"}, RunFtpDelete},
        {"pinyin", "Print the pinyin initials of a text.", "", {{"TEXT", "The text, UTF-8.", false}}, {}, RunPinyin},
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
            return m_sub.isSet(strName);
    return false;
}

QString CRun::Value(const char* szName) const
{
    if (!IsSet(szName))
        return QString();
    const QString strName = QString::fromLatin1(szName);
    return m_sub.isSet(strName) ? m_sub.value(strName) : m_top.value(strName);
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
    int nTimeOut = 0;
    const stNumber numbers[] = {
        {"buffer", g_nDefaultBuffer, g_nMinBuffer, &m_nBuffer},
        {"max-buffer", g_nDefaultMaxBuffer, g_nMinBuffer, &m_nMaxBuffer},
        {"timeout", 0, INT_MIN, &nTimeOut},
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
    return true;
}
