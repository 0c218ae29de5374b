#include "netaccess.h"

#include "hostca.h"
#include "lasterror.h"
#include "logtext.h"
#include "textchecks.h"
#include "veskqlogapi.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QSslError>
#include <QStringList>
#include <QTimer>
#include <QUrl>

#include <cstring>
#include <memory>

#include <zlib.h>

namespace {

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

// Inflates a gzip or deflate body piece by piece, never more at once than
// the room it is given, so that a small body that inflates without end
// costs no more than that room.
class CInflater
{
public:
    CInflater() = default;
    ~CInflater()
    {
        if (m_bOpen)
            inflateEnd(&m_stream);
    }
    CInflater(const CInflater&) = delete;
    CInflater& operator=(const CInflater&) = delete;

    // "deflate" may come as zlib data or as raw deflate data; both are read.
    void Open(bool bDeflate)
    {
        m_bDeflate = bDeflate;
        m_bOpen = inflateInit2(&m_stream, 15 + 32) == Z_OK;
    }

    // Appends what the nIn bytes at pIn inflate to, until baOut holds nMax
    // bytes; the input beyond that is dropped. False when the data is corrupt.
    bool Feed(const char* pIn, int nIn, QByteArray& baOut, qint64 nMax)
    {
        if (!m_bOpen)
            return false;
        if (m_bEnded)
            return true;
        m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pIn));
        m_stream.avail_in = static_cast<uInt>(nIn);
        while (m_stream.avail_in > 0 && baOut.size() < nMax) {
            const int nOld = baOut.size();
            const int nRoom = static_cast<int>(qMin<qint64>(nMax - nOld, s_nStep));
            baOut.resize(nOld + nRoom);
            m_stream.next_out = reinterpret_cast<Bytef*>(baOut.data() + nOld);
            m_stream.avail_out = static_cast<uInt>(nRoom);
            int nResult = inflate(&m_stream, Z_NO_FLUSH);
            if (nResult == Z_DATA_ERROR && m_bDeflate && !m_bRaw && m_stream.total_out == 0) {
                // Not zlib data: start again from the first byte as raw deflate.
                m_bRaw = true;
                baOut.resize(nOld);
                inflateEnd(&m_stream);
                m_bOpen = inflateInit2(&m_stream, -15) == Z_OK;
                if (!m_bOpen)
                    return false;
                m_stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(pIn));
                m_stream.avail_in = static_cast<uInt>(nIn);
                continue;
            }
            baOut.resize(nOld + nRoom - static_cast<int>(m_stream.avail_out));
            if (nResult == Z_STREAM_END) {
                // Qt reads the first member of a gzip body only; so does this.
                m_bEnded = true;
                break;
            }
            if (nResult != Z_OK && nResult != Z_BUF_ERROR)
                return false;
        }
        return true;
    }

private:
    static const int s_nStep = 64 * 1024;

    z_stream m_stream{};
    bool m_bOpen = false;
    bool m_bDeflate = false;
    bool m_bRaw = false;
    bool m_bEnded = false;
};

// Reads a reply's body as it arrives, so that no more of it is held than the
// caller can take: a 200 reply is abandoned once nMax bytes are in, any other
// keeps its first nMax bytes and drops the rest. A compressed body is
// inflated here, within that bound, since Qt would inflate whatever arrives
// in one piece. Without a limit (nMax below 0) the body is read whole at the
// end, as Qt holds it.
class CBodyLimit
{
public:
    CBodyLimit(QNetworkReply& reply, qint64 nMax) : m_reply(reply), m_nMax(nMax)
    {
        if (m_nMax < 0)
            return;
        // Qt then stops reading from the socket while its buffer is full,
        // instead of gathering the whole body first. Each read from it costs
        // a round trip to Qt's network thread, so plain bytes are left there
        // until they make a batch; the buffer holds a batch and a piece more,
        // so that Qt never waits for a read that waits for Qt.
        m_nBatch = qMin(m_nMax, s_nBatch);
        m_reply.setReadBufferSize(2 * m_nBatch + s_nChunk);
        QObject::connect(&m_reply, &QIODevice::readyRead, &m_reply, [this] { Read(false); });
    }

    // The body is left to this class when a limit is set: the request then
    // offers the encodings itself, which keeps Qt from inflating.
    static void PrepareRequest(QNetworkRequest& request, qint64 nMax)
    {
        if (nMax >= 0)
            request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("gzip, deflate"));
    }

    bool IsCut() const { return m_bCut; }
    bool IsCorrupt() const { return m_bCorrupt; }

    // The body once the reply has finished; one that fits pRoom goes there.
    QByteArray Take(stBodyRoom* pRoom)
    {
        if (m_nMax < 0)
            return m_reply.readAll();
        if (m_bCut || m_bCorrupt)
            return m_baBody;
        if (pRoom && pRoom->pBuf && !m_inflater && m_bOk && m_reply.error() == QNetworkReply::NoError) {
            // What was read in batches, then the rest straight from Qt's buffer.
            const qint64 nHeld = m_baBody.size();
            const qint64 nTotal = nHeld + m_reply.bytesAvailable();
            if (nTotal < pRoom->nBufLen) {
                if (nHeld > 0)
                    std::memcpy(pRoom->pBuf, m_baBody.constData(), static_cast<size_t>(nHeld));
                qint64 nDone = nHeld;
                while (nDone < nTotal) {
                    const qint64 nGot = m_reply.read(pRoom->pBuf + nDone, nTotal - nDone);
                    if (nGot <= 0)
                        break;
                    nDone += nGot;
                }
                if (nDone == nTotal) {
                    pRoom->nPlaced = nTotal;
                    return QByteArray();
                }
                // Qt gave less than it said it held: the bytes read so far
                // become the body, as the reading below would have made it.
                m_baBody = QByteArray(pRoom->pBuf, static_cast<int>(nDone));
            }
        }
        Read(true);
        return m_baBody;
    }

private:
    static constexpr qint64 s_nChunk = 64 * 1024;
    static constexpr qint64 s_nBatch = 4 * 1024 * 1024;

    // bAll: the reply has finished, and whatever is left is read now.
    void Read(bool bAll)
    {
        if (!m_bStarted) {
            m_bStarted = true;
            // Status and headers are in before the first byte of the body.
            m_bOk = m_reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200;
            const QByteArray baEncoding = m_reply.rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed().toLower();
            if (baEncoding == "gzip" || baEncoding == "x-gzip" || baEncoding == "deflate") {
                m_inflater.reset(new CInflater);
                m_inflater->Open(baEncoding == "deflate");
            } else {
                // A stated length beyond a batch is room taken once, not
                // grown into; a shorter body is read in one go at the end.
                const qint64 nLength = m_reply.header(QNetworkRequest::ContentLengthHeader).toLongLong();
                if (nLength > m_nBatch)
                    m_baBody.reserve(static_cast<int>(qMin(nLength, m_nMax)));
            }
        }
        while (!m_bCut && !m_bCorrupt) {
            const qint64 nAvailable = m_reply.bytesAvailable();
            if (nAvailable <= 0)
                break;
            const qint64 nRoom = m_nMax - m_baBody.size();
            if (m_inflater || nRoom <= 0) {
                // Inflated or dropped: the bytes pass through a piece of their own.
                m_baPiece.resize(static_cast<int>(qMin(nAvailable, s_nChunk)));
                const qint64 nGot = m_reply.read(m_baPiece.data(), m_baPiece.size());
                if (nGot <= 0)
                    break;
                if (m_inflater)
                    m_bCorrupt = !m_inflater->Feed(m_baPiece.constData(), static_cast<int>(nGot), m_baBody, m_nMax);
            } else {
                // A batch, or what fills the room, or the rest at the end.
                if (!bAll && nAvailable < m_nBatch && nAvailable < nRoom)
                    break;
                // Straight into the body, no further than the limit.
                const int nOld = m_baBody.size();
                m_baBody.resize(nOld + static_cast<int>(qMin(nAvailable, nRoom)));
                const qint64 nGot = m_reply.read(m_baBody.data() + nOld, m_baBody.size() - nOld);
                m_baBody.resize(nOld + static_cast<int>(qMax<qint64>(nGot, 0)));
                if (nGot <= 0)
                    break;
            }
            // abort() finishes the reply at once, which ends the wait.
            if (m_bCorrupt) {
                m_reply.abort();
            } else if (m_bOk && m_baBody.size() >= m_nMax) {
                m_bCut = true;
                m_reply.abort();
            }
        }
    }

    QNetworkReply& m_reply;
    qint64 m_nMax;
    qint64 m_nBatch = 0;
    QByteArray m_baBody;
    QByteArray m_baPiece; // reused for every piece that does not go straight into the body
    std::unique_ptr<CInflater> m_inflater;
    bool m_bStarted = false;
    bool m_bOk = false;
    bool m_bCut = false;
    bool m_bCorrupt = false;
};

} // namespace

// Sends one request and waits for its reply or the time-out. True means the
// reply finished (whatever its error or status) and reply holds its outcome;
// false means nothing came back, and LastError says why.
bool NetAccess::AccessBounded(stNAMReply& reply, NetAccessMode eMode, const QString& strUrl,
                              const QByteArray& baBody, const QString& strToken, int nTimeOut,
                              qint64 nMaxBody, stBodyRoom* pRoom)
{
    if (static_cast<int>(eMode) < NAM_HEAD || static_cast<int>(eMode) > NAM_PUT)
        return LastError::Fail(QStringLiteral("传入请求方式非法!"), -2, false);

    QNetworkRequest request(QUrl(strUrl, QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QByteArrayLiteral("application/json;charset=utf-8"));
    if (!strToken.isEmpty()) {
        // Qt passes CR/LF through, which would let a token add headers of its own.
        if (HasLineBreak(strToken))
            return LastError::Fail(QStringLiteral("传入token含有回车或换行!"), -2, false);
        request.setRawHeader(QByteArrayLiteral("Token"), strToken.toLocal8Bit());
    }
    // Qt offers gzip by itself, and a server that would compress leaves the
    // length out; a HEAD is sent for that length.
    if (eMode == NAM_HEAD)
        request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
    else
        CBodyLimit::PrepareRequest(request, nMaxBody);
    UseHostCa(request);
#if QT_VERSION >= QT_VERSION_CHECK(6, 2, 0)
    // Qt 6 fails a body that inflates much (and then never finishes the
    // reply); the body limit below is what bounds it, as on Qt 5.
    request.setDecompressedSafetyCheckThreshold(-1);
#endif
    if (strUrl.trimmed().isEmpty())
        return LastError::Fail(QStringLiteral("传入服务地址为空!"), -4, false);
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
    // Qt's reply says only that the handshake failed; the checks that
    // refused the certificate come with this signal.
    QStringList lstCertificateErrors;
    QObject::connect(pReply, &QNetworkReply::sslErrors, pReply, [&lstCertificateErrors](const QList<QSslError>& errors) {
        for (const QSslError& error : errors)
            lstCertificateErrors.append(error.errorString());
    });
    QTimer timer;
    if (nTimeOut > 0) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &timer, [&loop, &timer] {
            loop.quit();
            timer.stop();
            LastError::Fail(QStringLiteral("连接超时!"), -5);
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
        LastError::Fail(QStringLiteral("连接超时!"), -5);
        delete pReply;
        return false;
    }

    if (limit.IsCut()) {
        reply.nError = QNetworkReply::NoError;
        reply.strError.clear();
        reply.bBodyCut = true;
    } else if (limit.IsCorrupt()) {
        // What Qt reports for a body it cannot inflate.
        reply.nError = QNetworkReply::ProtocolFailure;
        reply.strError = QStringLiteral("Data corrupted");
    } else {
        reply.nError = pReply->error();
        reply.strError = pReply->errorString();
    }
    reply.strCertificateErrors = lstCertificateErrors.join(QStringLiteral("; "));
    reply.nStatusCode = pReply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply.baData = limit.Take(pRoom);
    reply.varContentLength = pReply->header(QNetworkRequest::ContentLengthHeader);
    pReply->abort();
    pReply->close();
    delete pReply;
    return true;
}

// An empty object goes out as an empty body, not as "{}".
bool NetAccess::Access(stNAMReply& reply, NetAccessMode eMode, const QString& strUrl,
                       const QByteArray& baBody, const QString& strToken, int nTimeOut)
{
    return AccessBounded(reply, eMode, strUrl, baBody, strToken, nTimeOut, -1, nullptr);
}

bool NetAccess::Access(stNAMReply& reply, NetAccessMode eMode, const QString& strUrl,
                       const QJsonObject& jsonBody, const QString& strToken, int nTimeOut)
{
    QByteArray baBody;
    if (!jsonBody.isEmpty()) {
        baBody = QJsonDocument(jsonBody).toJson(QJsonDocument::Compact);
        CVeskQLogApi::DoWriteLog(LOG_TRACE,
                                 QStringLiteral("BlockAccess参数: %1").arg(QString::fromUtf8(baBody)));
    }
    return Access(reply, eMode, strUrl, baBody, strToken, nTimeOut);
}
