#ifndef CHTTPINTERFACE_H
#define CHTTPINTERFACE_H

#include "vesksqlwebinterface_global.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstddef>

class CEnvelopeReader;

// Receive buffer of one curl request: the body up to its first zero byte,
// grown geometrically, and how many bytes arrived in all.
struct VESK_API MemoryStruct
{
    MemoryStruct();
    ~MemoryStruct();
    MemoryStruct(const MemoryStruct&) = delete;
    MemoryStruct& operator=(const MemoryStruct&) = delete;

    QByteArray baBody;
    size_t size;  // every byte received, the zero byte and what follows included
    bool bEnded;  // a zero byte has ended the body
    CEnvelopeReader* pReader; // reads the body as it arrives, or null
};

// Client of the web database service: base address, time-out, transport and
// an error record of its own.
class VESK_API CHttpInterface : public QObject
{
    Q_OBJECT

public:
    explicit CHttpInterface(QObject* parent = nullptr);
    ~CHttpInterface() override;

    int SetDBUrl(QString strUrl);
    int SetHttpTimeOut(int nTimeOut);

    int SetErrorInfo(QString strText, int nCode, QString strFallback, int nStatus);
    void SetErrorInfo(const QString& strText);
    QString GetErrorMsg(QString strText, int nCode, QString strFallback);
    QString GetLastError();
    int GetLastError(char* pBuf, int nBufLen, int* pnCode);

    int Login(QString strClientIp, QString strServiceId, QString strClientType, char* pBuf,
              int nBufLen);
    int DBDoInterface(QString strServiceId, QString strClientType, QString strToken, int nType,
                      const char* szData, char* pBuf, int nBufLen);
    int GetSerList(char* pBuf, int nBufLen);
    int GetServerInfo(const char* szServiceId, const char* szParam, char* pBuf, int nBufLen);
    int GetChannelList(QString strServiceId, char* pBuf, int nBufLen);
    int GetDBInfo(QString strServiceId, QString strToken, char* pBuf, int nBufLen);

    int GetHttp(const QString& strUrl, const QString& strToken, QByteArray& baReply, int nTimeOut);
    // pReader, when given, reads the reply's envelope while it arrives.
    int PostHttp(const QByteArray& baBody, const QString& strUrl, const QString& strToken,
                 QByteArray& baReply, int nTimeOut, CEnvelopeReader* pReader = nullptr);
    int GetCurl(const QString& strUrl, const QString& strToken, QByteArray& baReply, int nTimeOut);
    int PostCurl(const QByteArray& baBody, const QString& strUrl, const QString& strToken,
                 QByteArray& baReply, int nTimeOut, CEnvelopeReader* pReader = nullptr);

private:
    friend class CHttpInterfaceTestAccess; // lets tests drive the Qt road and the reply judges
    struct stQueryTexts;

    int Fail(const QString& strText, int nCode);
    QString ServiceUrl(const QString& strTail) const;
    int CurlRequest(const QByteArray* pBody, const QString& strUrl, const QString& strToken,
                    QByteArray& baReply, int nTimeOut, CEnvelopeReader* pReader = nullptr);
    int NetAccessRequest(int nMode, const QByteArray& baBody, const QString& strUrl,
                         const QString& strToken, QByteArray& baReply, int nTimeOut);
    int RunQuery(const stQueryTexts& texts, const QString& strUrl, const QString& strToken,
                 char* pBuf, int nBufLen);
    int JudgeLoginReply(const QByteArray& baReply, char* pBuf, int nBufLen);
    int JudgeOperationReply(const QString& strUrl, const char* szData, const QByteArray& baReply,
                            char* pBuf, int nBufLen, CEnvelopeReader* pReader = nullptr);

    QString m_strDBUrl;
    int m_nTimeOut;
    bool m_bDBUrlInited;
    QString m_strerror;
    int m_nerror;
    bool m_bUseCurl;
};

#endif
