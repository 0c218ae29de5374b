#include "librarylog.h"

#include <QFile>

#include <cstdio>

namespace {

const char* const g_szDirVariable = "VESKQLOG_DIR";
// The log name the library opens its log under.
const char* const g_szLogFile = "VeskSqlWebInterface.log";

} // namespace

void CLibraryLog::Start(bool bVerbose)
{
    m_bVerbose = bVerbose;
    // A folder the user chose keeps the log; otherwise it goes with the run.
    if (qEnvironmentVariableIsEmpty(g_szDirVariable)) {
        m_pDir.reset(new QTemporaryDir());
        if (!m_pDir->isValid())
            return;
        m_strDir = m_pDir->path();
        qputenv(g_szDirVariable, QFile::encodeName(m_strDir));
    } else {
        m_strDir = qEnvironmentVariable(g_szDirVariable);
    }
    m_nOffset = QFile(FilePath()).size();
}

QString CLibraryLog::FilePath() const
{
    return m_strDir + QLatin1Char('/') + QLatin1String(g_szLogFile);
}

bool CLibraryLog::Exists() const
{
    return !m_strDir.isEmpty() && QFile::exists(FilePath());
}

QStringList CLibraryLog::TakeNew()
{
    QStringList lstNew;
    QFile file(FilePath());
    if (m_strDir.isEmpty() || !file.open(QIODevice::ReadOnly) || !file.seek(m_nOffset))
        return lstNew;
    const QByteArray baText = file.readAll();
    // Only whole lines: the rest is read when it is complete.
    const int nEnd = baText.lastIndexOf('\n');
    if (nEnd < 0)
        return lstNew;
    m_nOffset += nEnd + 1;
    for (const QByteArray& baLine : baText.left(nEnd).split('\n'))
        lstNew << QString::fromUtf8(baLine);
    m_lstAll += lstNew;
    if (m_bVerbose) {
        for (const QString& strLine : lstNew) {
            const QByteArray ba = QStringLiteral("vesksql: library log: %1\n").arg(strLine).toUtf8();
            std::fwrite(ba.constData(), 1, static_cast<size_t>(ba.size()), stderr);
        }
        std::fflush(stderr);
    }
    return lstNew;
}

QString CLibraryLog::ErrorText(const QString& strLine)
{
    // "<date> <time> [<name>] <level> <text>"
    static const QLatin1String s_marker("] 2 ");
    const int nAt = strLine.indexOf(s_marker);
    return nAt < 0 ? QString() : strLine.mid(nAt + s_marker.size());
}

QStringList CLibraryLog::All()
{
    TakeNew();
    return m_lstAll;
}
