/*
 * Carries a job's outcome to the user: results go to standard output, messages to standard error,
 * and the exit status tells an unreached peer from other failures. A failure travels as an
 * stFailure, which CodeAndMeaning puts into words and ExitFor turns into a status; ReportAs does
 * both. Replies pass through EmitReply, which judges them, and Emit, which lays them out. The
 * error record read by ReadProcessError has no mark for a new entry, so file jobs compare a copy
 * from before the call with one from after it.
 */
#include "jobsupport.h"
#include "explain.h"
#include "terminal.h"

#include <QByteArray>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>

// Uses standard error, so that messages do not mix with a result that is piped on.
void Say(const QString& strText)
{
    const QByteArray ba = QStringLiteral("vesksql: %1\n").arg(strText).toUtf8();
    std::fwrite(ba.constData(), 1, static_cast<size_t>(ba.size()), stderr);
}

int ExitFor(const stFailure& failure)
{
    if (failure.nCode == -5)
        return EXIT_UNREACHED;
    // Only the transport's codes are searched for a curl result; a service error such as 1008 may
    // quote arbitrary text. Code -1 with "curl返回码7" gives 7 and so EXIT_UNREACHED.
    const int nCurl = failure.nCode == -1 || failure.nCode == 1 ? CurlCodeIn(failure.strText) : -1;
    return nCurl >= 0 && IsUnreached(nCurl) ? EXIT_UNREACHED : EXIT_FAILED;
}

namespace {

// The code in the user's words; a failed transfer by libcurl's result.
QString Explanation(const stFailure& failure)
{
    // The caller's own explanation comes first, as it may know more than the code says.
    if (!failure.strExplained.isEmpty())
        return failure.strExplained;
    // The transport's record (code -1, passed on as 1 or -1) names libcurl's result.
    const int nCurl = failure.nCode == -1 || failure.nCode == 1 ? CurlCodeIn(failure.strText) : -1;
    if (nCurl >= 0)
        return ExplainCurl(nCurl);
    QString strText = ExplainCode(failure.nCode);
    // ExplainCode gives an empty text for an unknown code.
    if (strText.isEmpty())
        strText = QStringLiteral("a code the library has no text for");
    // strText is printed beside the explanation anyway, so an identical reason would appear twice.
    if (!failure.strReason.isEmpty() && failure.strReason != failure.strText)
        strText += QStringLiteral("; the service says: ") + failure.strReason;
    return strText;
}

} // namespace

QString CodeAndMeaning(const stFailure& failure)
{
    const QString strLibrary = failure.strText.isEmpty() ? QString() : QLatin1Char(' ') + failure.strText;
    // The three values go in with one arg call, so a "%1" inside the library's text is not taken
    // for a placeholder. Code 1009 without a text gives "(code 1009: the operation name is
    // empty)".
    return QStringLiteral("(code %1%2: %3)").arg(QString::number(failure.nCode), strLibrary, Explanation(failure));
}

int ReportAs(const QString& strWhat, const stFailure& failure)
{
    Say(QStringLiteral("%1 failed %2").arg(strWhat, CodeAndMeaning(failure)));
    return ExitFor(failure);
}

int Report(const CRun& run, const stFailure& failure)
{
    return ReportAs(run.Name(), failure);
}

QByteArray UpToZero(const QByteArray& baBuffer)
{
    // The length is bounded by the buffer's size, so a buffer without a zero is copied whole.
    return QByteArray(baBuffer.constData(), static_cast<int>(qstrnlen(baBuffer.constData(), static_cast<uint>(baBuffer.size()))));
}

int NextBuffer(int nBuffer, int nMax)
{
    // Worked out in 64 bits, since 200 MiB times 16 does not fit in an int. A buffer of 1000 would
    // grow to 16000 and is raised to 1048576.
    const qint64 nNext = std::max<qint64>(static_cast<qint64>(nBuffer) * g_nGrowth, g_nMinRetryBuffer);
    // The cap wins over the minimum. At nMax the result no longer grows, so a retry loop must stop
    // there itself.
    return static_cast<int>(std::min<qint64>(nNext, nMax));
}

QString ServiceReason(const QStringList& lstLines, int nCode)
{
    static const QRegularExpression s_line(QStringLiteral("^错误码：(-?\\d+)，StatusCode: -?\\d+，(.*)$"));
    // Newest line first, as an older one may hold the same code from an earlier error.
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
    // Output is buffered, so a full disk may show only at the flush; the count alone would not
    // prove success.
    if (std::fflush(stdout) != 0 || nWritten != static_cast<size_t>(baOut.size())) {
        Say(QStringLiteral("cannot write the result to standard output"));
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int Emit(const CRun& run, const QByteArray& baReply, bool bAllowFormat)
{
    if (run.IsSet("raw"))
        return WriteOut(baReply);
    QByteArray baOut;
    const OutputFormat eFormat = run.Format();
    // When RenderRows cannot make rows of the reply, the JSON path below takes over and overwrites
    // baOut.
    if (bAllowFormat && eFormat != OutputFormat::Json && RenderRows(baReply, eFormat, baOut))
        return WriteOut(baOut);
    baOut = baReply;
    // A pipe gets the JSON as received unless --pretty is set.
    if (bAllowFormat && (run.IsSet("pretty") || IsTerminal(stdout)) && IsJsonDocument(baReply))
        baOut = IndentJson(baReply);
    // An empty reply stays empty instead of becoming a blank line.
    if (!baOut.isEmpty() && !baOut.endsWith('\n'))
        baOut += '\n';
    return WriteOut(baOut);
}

int EmitLine(const CRun& run, const QByteArray& baLine)
{
    // The line break is added here, so it is there even with --raw, and Emit does not add a second
    // one.
    return Emit(run, baLine + '\n', false);
}

int EnvelopeCode(const QJsonObject& obj)
{
    const QJsonValue code = obj.value(QLatin1String("code"));
    const double d = code.toDouble(0);
    // A string "1008", a fraction such as 1008.5 and a missing code all give 0, which EmitReply
    // takes for success.
    return code.isDouble() && d == static_cast<double>(static_cast<int>(d)) ? static_cast<int>(d) : 0;
}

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
    // For a JSON array object() is empty, so the code is 0 and the array passes as a good reply.
    const int nCode = EnvelopeCode(doc.object());
    const int nStatus = Emit(run, baReply);
    if (nCode != 0) {
        const QString strMessage = doc.object().value(QLatin1String("message")).toString();
        ReportAs(run.Name(), {nCode, strMessage, QString(), QString()});
        // Not the status from ReportAs: the service has answered, so even a code of -5 must not
        // count as unreached.
        return EXIT_FAILED;
    }
    if (IsTruncated(baReply))
        Say(QStringLiteral("warning: the result is truncated: the service left out the rows beyond its limit "
                           "(\"truncated\": true)"));
    // Truncation only warns; the status is that of the writing.
    return nStatus;
}

stProcessError ReadProcessError(const CRun& run)
{
    // The record answers "no error" and "buffer too small" alike, so one
    // generous buffer rather than a growing one. A text exactly as long as
    // the size passed may fill it; the byte beyond keeps a zero behind it.
    const int nLen = 64 * 1024;
    QByteArray baBuf(nLen + 1, '\0');
    int nCode = 0;
    stProcessError rec;
    // Any other result leaves rec at its defaults, which compare equal to an earlier reading
    // without a record.
    if (run.Fn().DBGetLastError(baBuf.data(), nLen, &nCode) == 0) {
        rec.bAny = true;
        rec.nCode = nCode;
        rec.baText = UpToZero(baBuf);
    }
    return rec;
}

stFailure ProcessFailure(const stProcessError& rec)
{
    // The last two fields stay empty, so Explanation works from the code and the text.
    return {rec.nCode, QString::fromUtf8(rec.baText), QString(), QString()};
}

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

QString CertificateRefusal(const QStringList& lstLines)
{
    static const QString s_strMarker = QStringLiteral("证书未被接受：");
    for (const QString& strLine : lstLines) {
        const QString strText = CLibraryLog::ErrorText(strLine);
        // The marker must match the library's wording exactly; what follows it is the reason
        // returned.
        if (strText.startsWith(s_strMarker))
            return strText.mid(s_strMarker.size());
    }
    return QString();
}

bool CheckText(const QString& strWhat, const QByteArray& baText)
{
    if (baText.contains('\0')) {
        Say(QStringLiteral("%1 holds a zero byte").arg(strWhat));
        return false;
    }
    const int nBad = InvalidUtf8At(baText);
    if (nBad >= 0) {
        // The cast to uchar keeps a byte above 0x7F from turning negative where char is signed.
        Say(QStringLiteral("%1 is not UTF-8: byte 0x%2 at offset %3 does not belong there (the library takes UTF-8 only)")
                .arg(strWhat, QString::number(static_cast<uchar>(baText[nBad]), 16).toUpper(), QString::number(nBad)));
        return false;
    }
    return true;
}

// On false the reason has been said, but baText may already hold the rejected bytes.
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
        // With bFiles false an argument such as "@name" lands here too and is taken as the text
        // itself.
        baText = CRun::RawArgument(strArg);
    }
    return CheckText(strWhat, baText);
}
