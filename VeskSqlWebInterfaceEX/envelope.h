#ifndef ENVELOPE_H
#define ENVELOPE_H

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>

// The reply envelope of the service: a JSON object with "code", "message"
// and, for a login, "token". A member counts as present whatever its value;
// "code" counts only as a whole JSON number, "message" and "token" only as
// strings.
//
// The contract of every reader below: for any body, the same stEnvelope as
// QJsonDocument::fromJson gives (ReadEnvelopeQt), without building a
// document tree where the fast scan can decide alone.
struct stEnvelope
{
    int nParse = 0; // 0, or -101 not JSON, -103 not an object
    bool bHasCode = false;
    bool bHasToken = false;
    int nCode = 0;
    QString strMessage;
    QString strToken;
};

inline bool operator==(const stEnvelope& a, const stEnvelope& b)
{
    return a.nParse == b.nParse && a.bHasCode == b.bHasCode && a.bHasToken == b.bHasToken
        && a.nCode == b.nCode && a.strMessage == b.strMessage && a.strToken == b.strToken;
}

// Reads the envelope of a body while it arrives: Feed it the body so far
// after each piece (the same bytes, grown at the end), then Finish it with
// the whole body; it may be finished without a Feed.
class CEnvelopeReader
{
public:
    CEnvelopeReader();
    ~CEnvelopeReader();
    CEnvelopeReader(const CEnvelopeReader&) = delete;
    CEnvelopeReader& operator=(const CEnvelopeReader&) = delete;

    void Feed(const char* pBody, size_t nSize);
    stEnvelope Finish(const QByteArray& baBody);
    // ScanEnvelope on the whole body, going on from where Feed got to.
    bool Decide(const QByteArray& baBody, stEnvelope& env);

private:
    struct stScan;
    std::unique_ptr<stScan> m_pScan;
};

// The fast scan, and the Qt reader where the scan leaves the body to it.
stEnvelope ReadEnvelope(const QByteArray& baBody);

// The same through a whole QJsonDocument: what ReadEnvelope falls back on.
stEnvelope ReadEnvelopeQt(const QByteArray& baBody);

// The fast reader alone: false when the body holds something it leaves to
// ReadEnvelopeQt (env is then unspecified), true with env filled otherwise.
bool ScanEnvelope(const QByteArray& baBody, stEnvelope& env);

#endif
