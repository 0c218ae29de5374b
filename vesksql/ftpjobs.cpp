// The jobs on FTP servers: uploads and deletes.
#include "jobs.h"
#include "jobsupport.h"
#include "explain.h"
#include "terminal.h"

#include <QByteArray>
#include <QFileInfo>
#include <QUrl>

namespace {

// User and password of an FTP job, and the URL without any login in it.
struct stFtpLogin
{
    // UTF-8, already percent-decoded; empty means an anonymous login, and then the password stays
    // empty too.
    QByteArray baUser;
    QByteArray baPassword;
    QString strUrl;

    // Runs on each way out of a job, early returns included, so the jobs need no wiping of this
    // password themselves.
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
    // Without a path the host part runs to the end of the URL.
    if (nEnd < 0)
        nEnd = strUrl.size();
    // Searching backwards from the end of the host part keeps an "@" in the path out of it, and
    // takes the last one, so "a@b@host" gives the user "a@b".
    const int nAt = strUrl.lastIndexOf(QLatin1Char('@'), nEnd - 1);
    // Covers both no "@" at all (-1) and one that stands before the host part.
    if (nAt < nHost) {
        strUserInfo.clear();
        strWithout = strUrl;
    } else {
        strUserInfo = strUrl.mid(nHost, nAt - nHost);
        strWithout = strUrl.left(nHost) + strUrl.mid(nAt + 1);
    }
    return true;
}

// Fills login from the options, the URL, the environment or a prompt. On false the reason has been
// said already, so callers just return EXIT_FAILED.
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
    // --user wins over the user in the URL. Only the URL's user is percent-decoded ("a%40b"
    // becomes "a@b"); the option is taken literally.
    const QString strUser = run.IsSet("user") ? run.Value("user")
                                              : QUrl::fromPercentEncoding(strUserInfo.toUtf8());
    login.baUser = strUser.toUtf8();
    if (strUser.isEmpty())
        return true; // anonymous: the server decides

    if (run.IsSet("password-env")) {
        const QByteArray baName = run.Value("password-env").toLocal8Bit();
        // Tells an unset variable from an empty one, which qgetenv alone would not; the empty one
        // is turned down further on.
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
    // An anonymous login leaves the URL as it is, without a stray ":@".
    if (login.baUser.isEmpty())
        return login.strUrl.toUtf8();
    // "://" is sure to be found, because SplitUserInfo fails without it and keeps it in the URL it
    // returns.
    const int nHost = login.strUrl.indexOf(QLatin1String("://")) + 3;
    QByteArray baUrl = login.strUrl.left(nHost).toUtf8();
    // Encoding keeps separators inside the login from splitting the URL: user "a@b" with password
    // "p:q" gives "a%40b:p%3Aq@".
    baUrl += QUrl::toPercentEncoding(QString::fromUtf8(login.baUser));
    baUrl += ':';
    baUrl += QUrl::toPercentEncoding(QString::fromUtf8(login.baPassword));
    baUrl += '@';
    // Host and path are appended as typed, not encoded.
    baUrl += login.strUrl.mid(nHost).toUtf8();
    return baUrl;
}

// Called for a nonzero result only. The log supplies the cause, since nResult alone does not tell
// a refused login from a dead host.
int ReportFtp(CRun& run, int nResult, const QString& strWhat)
{
    const QStringList lstLines = run.Log().TakeNew();
    SayLoggedErrors(run, lstLines);
    const int nCurl = CurlCodeIn(lstLines);
    // A filled strExplained takes the place of the table text for nResult. With curl code 7 in the
    // log it reads "the upload did not complete: the connection was refused, or the host cannot be
    // reached".
    stFailure failure{nResult, QString(), QStringLiteral("%1 did not complete").arg(strWhat), QString()};
    if (nCurl >= 0)
        failure.strExplained += QStringLiteral(": ") + ExplainCurl(nCurl);
    Report(run, failure);
    // The status returned by Report is dropped: strText is empty here, so ExitFor could not find
    // the curl code. It is judged from the log instead.
    return nCurl >= 0 && IsUnreached(nCurl) ? EXIT_UNREACHED : EXIT_FAILED;
}

} // namespace

int RunFtpPut(CRun& run)
{
    // Declared first and so destroyed last: the client is released only after ReportFtp has read
    // the log.
    CLogClient logClient(run);
    const QString strLocal = run.Arg(0);
    // The curl road opens the local file for appending, which would create
    // a missing one; so look first.
    const QFileInfo info(strLocal);
    if (!info.isFile() || !info.isReadable()) {
        Say(QStringLiteral("%1 is not a readable file").arg(strLocal));
        return EXIT_FAILED;
    }
    // The login comes after the file check, so nobody is asked for a password for a file that
    // cannot be sent.
    stFtpLogin login;
    if (!FtpLogin(run, run.Arg(1), login))
        return EXIT_FAILED;

    const QByteArray baLocal = strLocal.toUtf8();
    int nResult = 0;
    {
        // The inner block ends the progress line's life before ReportFtp prints.
        CProgressLine line(QStringLiteral("uploading %1 (%2 bytes)").arg(info.fileName(), QString::number(info.size())));
        if (run.IsSet("qt")) {
            // Not const, because this copy holds the password as well and is wiped after the call.
            QByteArray baUrl = UrlWithLogin(login);
            nResult = run.Fn().DoUploadFtpFile(baLocal.constData(), baUrl.constData());
            WipeSecret(baUrl);
        } else {
            // The curl road takes the login as separate arguments, so its URL carries none.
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
    // Turned down before the login is asked for. On the curl road empty input goes through as an
    // upload of zero bytes.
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
            // The size goes along with the pointer, since data from standard input may hold zero
            // bytes.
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

// Deleting has the curl road only; --qt is not looked at here.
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
