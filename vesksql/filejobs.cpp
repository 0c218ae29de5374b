// The jobs on HTTP files: size and content.
#include "jobs.h"
#include "jobsupport.h"
#include "terminal.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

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

} // namespace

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
