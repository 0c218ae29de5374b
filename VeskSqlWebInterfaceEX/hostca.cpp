#include "hostca.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QNetworkRequest>
#include <QSet>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <mutex>

#include <sys/stat.h>

namespace {

QList<QSslCertificate> CertificatesOfFile(const QString& strPath)
{
    if (!QFileInfo(strPath).isFile())
        return QList<QSslCertificate>();
    return QSslCertificate::fromPath(strPath, QSsl::Pem);
}

// When a path last changed, and its size, by stat(2): QFileInfo's times go
// through the local time zone, whose set-up (tzset) calls on other threads
// would race with.
QString ChangeOf(const QString& strPath)
{
    struct stat st;
    if (::stat(QFile::encodeName(strPath).constData(), &st) != 0)
        return QStringLiteral("-");
#if defined(__APPLE__)
    const long nNanoseconds = st.st_mtimespec.tv_nsec;
#else
    const long nNanoseconds = st.st_mtim.tv_nsec;
#endif
    return QStringLiteral("%1.%2:%3")
        .arg(static_cast<qint64>(st.st_mtime))
        .arg(static_cast<qint64>(nNanoseconds))
        .arg(static_cast<qint64>(st.st_size));
}

QStringList Folders(const QString& strFolders)
{
    return strFolders.split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

// What the variables name, as it stands now: their values and the times the
// file and the folders last changed. A store read once is read again only
// when this changes.
QString Stamp(const QString& strFile, const QString& strFolders)
{
    QString strStamp = strFile + QLatin1Char('\n') + strFolders;
    QStringList lstPaths = Folders(strFolders);
    lstPaths.prepend(strFile);
    for (const QString& strPath : lstPaths)
        strStamp += QLatin1Char('\n') + ChangeOf(strPath);
    return strStamp;
}

// The certificates of the file and of every PEM file in the folders, each
// once (hashed names are links to the same files), without those already
// in lstKnown.
QList<QSslCertificate> ReadStore(const QString& strFile, const QString& strFolders,
                                 const QList<QSslCertificate>& lstKnown)
{
    QSet<QSslCertificate> seen(lstKnown.begin(), lstKnown.end());
    QList<QSslCertificate> certificates;
    const auto take = [&](const QList<QSslCertificate>& lstFound) {
        for (const QSslCertificate& certificate : lstFound) {
            if (!seen.contains(certificate)) {
                seen.insert(certificate);
                certificates.append(certificate);
            }
        }
    };
    take(CertificatesOfFile(strFile));
    for (const QString& strFolder : Folders(strFolders)) {
        for (const QFileInfo& info : QDir(strFolder).entryInfoList(QDir::Files | QDir::Readable, QDir::Name))
            take(CertificatesOfFile(info.filePath()));
    }
    return certificates;
}

// Hosts often name the system's own store here, hundreds of certificates:
// parsed once, not at every request. The file queries may run on several
// threads at once.
struct stStoreCache
{
    std::mutex mutex;
    QString strStamp;
    QList<QSslCertificate> certificates;
};

} // namespace

void UseHostCa(CURL* pCurl)
{
    const QByteArray baFile = qgetenv("SSL_CERT_FILE");
    if (!baFile.isEmpty())
        curl_easy_setopt(pCurl, CURLOPT_CAINFO, baFile.constData());
    const QByteArray baFolders = qgetenv("SSL_CERT_DIR");
    if (!baFolders.isEmpty())
        curl_easy_setopt(pCurl, CURLOPT_CAPATH, baFolders.constData());
}

void UseHostCa(QNetworkRequest& request)
{
    const QString strFile = QString::fromLocal8Bit(qgetenv("SSL_CERT_FILE"));
    const QString strFolders = QString::fromLocal8Bit(qgetenv("SSL_CERT_DIR"));
    if (strFile.isEmpty() && strFolders.isEmpty())
        return;
    // Qt may load the system's certificates only as a handshake needs them,
    // and a configuration given certificates of its own stops doing so: the
    // system's go in first, read once per process.
    static const QList<QSslCertificate> s_system = QSslConfiguration::systemCaCertificates();
    static stStoreCache s_cache;
    QList<QSslCertificate> certificates;
    {
        const QString strStamp = Stamp(strFile, strFolders);
        std::lock_guard<std::mutex> lock(s_cache.mutex);
        if (s_cache.strStamp != strStamp) {
            s_cache.certificates = ReadStore(strFile, strFolders, s_system);
            s_cache.strStamp = strStamp;
        }
        certificates = s_cache.certificates;
    }
    QSslConfiguration configuration = request.sslConfiguration();
    if (configuration.caCertificates().isEmpty())
        configuration.addCaCertificates(s_system);
    configuration.addCaCertificates(certificates);
    request.setSslConfiguration(configuration);
}
