// The fast envelope reader against a whole QJsonDocument, for arbitrary
// bytes: every field must agree, whether the fast reader decided the body
// itself or handed it on.
#include "envelope.h"
#include "fuzzsupport.h"

#include <sanitizer/lsan_interface.h>

namespace {

// Qt 5.15's parser leaks the container of a duplicate key it drops
// ({"a":[1],"a":2}); that is Qt's, so only what goes through Qt is exempt
// from the leak check, and the fast reader stays under it.
template <typename Read>
stEnvelope ThroughQt(Read read)
{
    __lsan::ScopedDisabler noLeakCheck;
    return read();
}

void Dump(const char* szName, const stEnvelope& env)
{
    std::fprintf(stderr, "%s: nParse=%d bHasCode=%d bHasToken=%d nCode=%d\n  message=%s\n  token=%s\n",
                 szName, env.nParse, env.bHasCode, env.bHasToken, env.nCode,
                 env.strMessage.toUtf8().toHex().constData(), env.strToken.toUtf8().toHex().constData());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize)
{
    veskfuzz::Client(); // the application object a host has
    const QByteArray baBody(reinterpret_cast<const char*>(pData), static_cast<int>(nSize));
    const stEnvelope expected = ThroughQt([&] { return ReadEnvelopeQt(baBody); });
    stEnvelope scanned;
    const bool bDecided = ScanEnvelope(baBody, scanned);
    const stEnvelope actual =
        bDecided ? ReadEnvelope(baBody) : ThroughQt([&] { return ReadEnvelope(baBody); });
    if (!(actual == expected) || (bDecided && !(scanned == expected))) {
        Dump("Qt", expected);
        Dump("ReadEnvelope", actual);
        if (bDecided)
            Dump("ScanEnvelope", scanned);
        std::abort();
    }
    return 0;
}
