#include "vesksqlapi.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#if defined(Q_OS_UNIX)
#  include <dlfcn.h>
#endif

#ifndef VESK_LIBDIR_FROM_BINDIR
#  define VESK_LIBDIR_FROM_BINDIR "../lib"
#endif

namespace {

// The file with the library's major version in its name, the one its SONAME
// names, so that an incompatible library is never picked up. Spelt out in
// full: left to QLibrary, a directory of the same stem stops the search.
#if defined(Q_OS_MACOS)
const char* const g_szLibraryFile = "libVeskSqlWebInterface.1.dylib";
#else
const char* const g_szLibraryFile = "libVeskSqlWebInterface.so.1";
#endif

// The dynamic loader's own reason for a file that exists but does not load
// (another architecture, a missing dependency).
QString LoaderReason(const QString& strPath, const QString& strQtText)
{
#if defined(Q_OS_UNIX)
    const QByteArray baPath = QFile::encodeName(strPath);
    void* pHandle = dlopen(baPath.constData(), RTLD_LAZY | RTLD_LOCAL);
    if (!pHandle) {
        const char* szError = dlerror();
        // glibc names the file first; it is named already.
        const QString strReason = szError ? QString::fromLocal8Bit(szError) : QString();
        const QString strNamed = strPath + QLatin1String(": ");
        if (!strReason.isEmpty())
            return strReason.startsWith(strNamed) ? strReason.mid(strNamed.size()) : strReason;
    } else {
        dlclose(pHandle);
    }
#else
    Q_UNUSED(strPath);
#endif
    return strQtText;
}

} // namespace

QStringList CVeskSqlApi::DefaultCandidates()
{
    const QDir dirApp(QCoreApplication::applicationDirPath());
    const QString strFile = QString::fromLatin1(g_szLibraryFile);
    return {dirApp.filePath(strFile),
            QDir::cleanPath(dirApp.filePath(QStringLiteral(VESK_LIBDIR_FROM_BINDIR "/") + strFile))};
}

bool CVeskSqlApi::LoadOne(const QString& strPath, QString& strError)
{
    // Asked for a file that is not there, QLibrary tries names of its own
    // making and reports the last of them; the path given is what counts.
    if (!QFileInfo(strPath).isFile()) {
        strError = QStringLiteral("%1: no such file").arg(strPath);
        return false;
    }
    m_lib.setFileName(strPath);
    if (!m_lib.load()) {
        strError = QStringLiteral("%1: %2").arg(strPath, LoaderReason(strPath, m_lib.errorString()));
        return false;
    }

    QStringList lstMissing;
    // OnInit is exported under its C++ name only.
    m_fn.OnInit = reinterpret_cast<decltype(m_fn.OnInit)>(m_lib.resolve("_Z6OnInitv"));
    if (!m_fn.OnInit)
        lstMissing << QStringLiteral("OnInit");
#define VESK_RESOLVE(name) \
    m_fn.name = reinterpret_cast<decltype(m_fn.name)>(m_lib.resolve(#name)); \
    if (!m_fn.name) \
        lstMissing << QStringLiteral(#name);
    VESK_PLAIN_FUNCTIONS(VESK_RESOLVE)
#undef VESK_RESOLVE

    if (!lstMissing.isEmpty()) {
        strError = QStringLiteral("%1 lacks %2").arg(m_lib.fileName(), lstMissing.join(QStringLiteral(", ")));
        m_fn = stVeskFunctions();
        m_lib.unload();
        return false;
    }
    return true;
}

bool CVeskSqlApi::Load(const QString& strPath, QString& strError)
{
    if (!strPath.isEmpty())
        return LoadOne(strPath, strError);

    QStringList lstErrors;
    for (const QString& strCandidate : DefaultCandidates()) {
        QString strOne;
        if (LoadOne(strCandidate, strOne))
            return true;
        lstErrors << strOne;
    }
    strError = QStringLiteral("tried ") + lstErrors.join(QStringLiteral("; "));
    return false;
}
