#ifndef CHTTPINTERFACE_H
#define CHTTPINTERFACE_H

#include "errorrecord.h"
#include "servicetransport.h"
#include "vesksqlwebinterface_global.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class CEnvelopeReader;
class CServiceTransport;
struct stClientState;

// Client of the web database service: its settings (base address, time-out,
// transport switch), an error record of its own, and the service operations.
// The requests go through the transport seam (servicetransport.h); its reads
// reuse connections the client keeps apart from itself (connectioncache.h).
//
// The object's size and the order of its members are those of the declared
// data model, since a host may allocate it from this declaration: any other
// per-client state goes into stClientState (clientstate.h), reached through
// State(), never into a new member here.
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

    // A GET is a read; a POST is a write unless eKind says otherwise.
    int GetHttp(const QString& strUrl, const QString& strToken, QByteArray& baReply, int nTimeOut);
    int PostHttp(const QByteArray& baBody, const QString& strUrl, const QString& strToken,
                 QByteArray& baReply, int nTimeOut);
    int GetCurl(const QString& strUrl, const QString& strToken, QByteArray& baReply, int nTimeOut);
    int PostCurl(const QByteArray& baBody, const QString& strUrl, const QString& strToken,
                 QByteArray& baReply, int nTimeOut);

private:
    struct stQueryTexts;

    // pReader, when given, reads the reply's envelope while it arrives; a
    // read may go on the client's kept connection, a write never does.
    int PostHttp(const QByteArray& baBody, const QString& strUrl, const QString& strToken,
                 QByteArray& baReply, int nTimeOut, CEnvelopeReader* pReader, RequestKind eKind);
    stClientState& State();
    CErrorRecord& Record();
    CServiceTransport Transport();
    QString ServiceUrl(const QString& strTail) const;
    int RunQuery(const stQueryTexts& texts, const QString& strUrl, const QString& strToken,
                 char* pBuf, int nBufLen);

    QString m_strDBUrl;
    int m_nTimeOut;
    bool m_bDBUrlInited;
    QString m_strerror; // the error record, through Record()
    int m_nerror;
    bool m_bUseCurl; // the road of every request; no operation changes it
};

#endif
