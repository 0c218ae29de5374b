// The jobs on the database service: its lists, the login and the operations.
#include "jobs.h"
#include "jobsupport.h"
#include "explain.h"
#include "terminal.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// The first steps of a job on a service's database: the client, then the
// token for the service and client type of the first two arguments. The exit
// status, EXIT_OK when both are ready.
int OpenWithToken(CRun& run, CServiceSession& session, QByteArray& baToken)
{
    const int nOpen = session.Open();
    if (nOpen != EXIT_OK)
        return nOpen;
    int nExit = EXIT_OK;
    return TokenFor(run, session, run.Arg(0), run.Arg(1), baToken, nExit) ? EXIT_OK : nExit;
}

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

} // namespace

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
    QByteArray baToken;
    const int nReady = OpenWithToken(run, session, baToken);
    if (nReady != EXIT_OK)
        return nReady;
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

namespace {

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

} // namespace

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
    QByteArray baToken;
    const int nReady = OpenWithToken(run, session, baToken);
    if (nReady != EXIT_OK)
        return nReady;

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
