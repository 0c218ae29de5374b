#include "hostca.h"

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

namespace {

// A variable's value, or an empty one when it is unset.
QByteArray Variable(const char* szName)
{
    return qgetenv(szName);
}

QList<QSslCertificate> CertificatesOfFile(const QString& strPath)
{
    if (!QFileInfo(strPath).isFile())
        return QList<QSslCertificate>();
    return QSslCertificate::fromPath(strPath, QSsl::Pem);
}

// Every PEM file of the folders; hashed names are links to the same files,
// and a certificate met twice is added once.
QList<QSslCertificate> CertificatesOfFolders(const QString& strFolders)
{
    QList<QSslCertificate> certificates;
    for (const QString& strFolder : strFolders.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QDir dir(strFolder);
        for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Readable, QDir::Name)) {
            for (const QSslCertificate& certificate : CertificatesOfFile(info.filePath())) {
                if (!certificates.contains(certificate))
                    certificates.append(certificate);
            }
        }
    }
    return certificates;
}

} // namespace

void UseHostCa(CURL* pCurl)
{
    const QByteArray baFile = Variable("SSL_CERT_FILE");
    if (!baFile.isEmpty())
        curl_easy_setopt(pCurl, CURLOPT_CAINFO, baFile.constData());
    const QByteArray baFolders = Variable("SSL_CERT_DIR");
    if (!baFolders.isEmpty())
        curl_easy_setopt(pCurl, CURLOPT_CAPATH, baFolders.constData());
}

void UseHostCa(QNetworkRequest& request)
{
    const QString strFile = QString::fromLocal8Bit(Variable("SSL_CERT_FILE"));
    const QString strFolders = QString::fromLocal8Bit(Variable("SSL_CERT_DIR"));
    if (strFile.isEmpty() && strFolders.isEmpty())
        return;
    QList<QSslCertificate> certificates = CertificatesOfFile(strFile);
    certificates += CertificatesOfFolders(strFolders);
    if (certificates.isEmpty())
        return;
    QSslConfiguration configuration = request.sslConfiguration();
    // Qt may load the system's certificates only as a handshake needs them,
    // and a configuration given certificates of its own stops doing so: the
    // system's go in first, read once per process.
    static const QList<QSslCertificate> s_system = QSslConfiguration::systemCaCertificates();
    if (configuration.caCertificates().isEmpty())
        configuration.addCaCertificates(s_system);
    configuration.addCaCertificates(certificates);
    request.setSslConfiguration(configuration);
}
