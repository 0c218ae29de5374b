#include "netaccess.h"

#include "lasterror.h"
#include "logtext.h"
#include "veskqlogapi.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace {

const int g_nStatusOk = 200;

bool RecordFailure(const QString& strText, int nCode)
{
    LastError::SetErrorInfo(strText, nCode, QString(), g_nStatusOk);
    return false;
}

QNetworkReply* Issue(QNetworkAccessManager& manager, NetAccessMode eMode,
                     const QNetworkRequest& request, const QByteArray& baBody)
{
    switch (eMode) {
    case NAM_HEAD:
        return manager.head(request);
    case NAM_GET:
        return manager.get(request);
    case NAM_POST:
        return manager.post(request, baBody);
    case NAM_PUT:
        return manager.put(request, baBody);
    }
    return nullptr;
}

// Reads a reply's body as it arrives, so that no more of it is held than the
// caller can take: a 200 reply is abandoned once nMax bytes are in, any other
// keeps its first nMax bytes and drops the rest. Without a limit (nMax below
// 0) the body is read whole at the end, as Qt holds it.
class CBodyLimit
{
public:
    CBodyLimit(QNetworkReply& reply, qint64 nMax) : m_reply(reply), m_nMax(nMax)
    {
        if (m_nMax < 0)
            return;
        // Qt then stops reading from the socket (and inflating) while its
        // buffer is full, instead of gathering the whole body first.
        m_reply.setReadBufferSize(s_nChunk);
        QObject::connect(&m_reply, &QIODevice::readyRead, &m_reply, [this] { Read(); });
    }

    bool IsCut() const { return m_bCut; }

    QByteArray Take()
    {
        if (m_nMax < 0)
            return m_reply.readAll();
        if (!m_bCut)
            Read();
        return m_baBody;
    }

private:
    static const qint64 s_nChunk = 64 * 1024;

    void Read()
    {
        const bool bOk = m_reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
        while (!m_bCut && m_reply.bytesAvailable() > 0) {
            const QByteArray baPiece = m_reply.read(s_nChunk);
            if (baPiece.isEmpty())
                break;
            const qint64 nRoom = m_nMax - m_baBody.size();
            m_baBody.append(baPiece.constData(), static_cast<int>(qMin<qint64>(nRoom, baPiece.size())));
            // abort() finishes the reply at once, which ends the wait.
            if (bOk && baPiece.size() >= nRoom) {
                m_bCut = true;
                m_reply.abort();
            }
        }
    }

    QNetworkReply& m_reply;
    qint64 m_nMax;
    QByteArray m_baBody;
    bool m_bCut = false;
};

} // namespace

// Sends one request and waits for its reply or the time-out. True means the
// reply finished (whatever its error or status) and reply holds its outcome;
// false means nothing came back, and LastError says why.
bool NetAccess::Access(stNAMReply& reply, NetAccessMode eMode, const QString& strUrl,
                       const QByteArray& baBody, const QString& strToken, int nTimeOut,
                       qint64 nMaxBody)
{
    if (static_cast<int>(eMode) < NAM_HEAD || static_cast<int>(eMode) > NAM_PUT)
        return RecordFailure(QStringLiteral("传入请求方式非法!"), -2);

    QNetworkRequest request(QUrl(strUrl, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/json;charset=utf-8"));
    if (!strToken.isEmpty()) {
        // Qt passes CR/LF through, which would let a token add headers of its own.
        if (strToken.contains(QLatin1Char('\r')) || strToken.contains(QLatin1Char('\n')))
            return RecordFailure(QStringLiteral("传入token含有回车或换行!"), -2);
        request.setRawHeader(QByteArrayLiteral("Token"), strToken.toLocal8Bit());
    }
    // Qt offers gzip by itself, and a server that would compress leaves the
    // length out; a HEAD is sent for that length.
    if (eMode == NAM_HEAD)
        request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
#if QT_VERSION >= QT_VERSION_CHECK(6, 2, 0)
    // Qt 6 fails a body that inflates much (and then never finishes the
    // reply); the body limit below is what bounds it, as on Qt 5.
    request.setDecompressedSafetyCheckThreshold(-1);
#endif
    if (strUrl.trimmed().isEmpty())
        return RecordFailure(QStringLiteral("传入服务地址为空!"), -4);
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("服务地址：%1").arg(MaskedUrl(strUrl)));

    // Declared in this order so that the timer, the loop and then the manager
    // go first on return.
    std::unique_ptr<QNetworkAccessManager> manager(new QNetworkAccessManager());
    manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy, QString(), 0, QString(), QString()));
    // Qt 6 follows redirects unless told not to; a redirect is the server's answer.
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* pReply = Issue(*manager, eMode, request, baBody);
    QEventLoop loop;
    QObject::connect(manager.get(), &QNetworkAccessManager::finished, &loop, &QEventLoop::quit);
    CBodyLimit limit(*pReply, nMaxBody);
    QTimer timer;
    if (nTimeOut > 0) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &timer, [&loop, &timer] {
            loop.quit();
            timer.stop();
            LastError::SetErrorInfo(QStringLiteral("连接超时!"), -5, QString(), g_nStatusOk);
        }, Qt::DirectConnection);
        timer.start(nTimeOut);
    }
    // A reply that finished inside the call that issued it would never wake the loop.
    if (!pReply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    timer.disconnect();

    // Only the handler stops the timer, so an inactive one means it fired.
    if (nTimeOut > 0 && !timer.isActive()) {
        pReply->abort();
        pReply->close();
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("BlockAccess地址: %1").arg(MaskedUrl(strUrl)));
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS,
                                 QStringLiteral("BlockAccess参数: %1").arg(QString::fromUtf8(baBody)));
        LastError::SetErrorInfo(QStringLiteral("连接超时!"), -5, QString(), g_nStatusOk);
        delete pReply;
        return false;
    }

    if (limit.IsCut()) {
        reply.nError = QNetworkReply::NoError;
        reply.strError.clear();
        reply.bBodyCut = true;
    } else {
        reply.nError = pReply->error();
        reply.strError = pReply->errorString();
    }
    reply.nStatusCode = pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply.baData = limit.Take();
    reply.varContentLength = pReply->header(QNetworkRequest::ContentLengthHeader);
    pReply->abort();
    pReply->close();
    delete pReply;
    return true;
}

// An empty object goes out as an empty body, not as "{}".
bool NetAccess::Access(stNAMReply& reply, NetAccessMode eMode, const QString& strUrl,
                       const QJsonObject& jsonBody, const QString& strToken, int nTimeOut,
                       qint64 nMaxBody)
{
    QByteArray baBody;
    if (!jsonBody.isEmpty()) {
        baBody = QJsonDocument(jsonBody).toJson(QJsonDocument::Compact);
        CVeskQLogApi::DoWriteLog(LOG_TRACE,
                                 QStringLiteral("BlockAccess参数: %1").arg(QString::fromUtf8(baBody)));
    }
    return Access(reply, eMode, strUrl, baBody, strToken, nTimeOut, nMaxBody);
}
