// The jobs on text alone: pinyin.
#include "jobs.h"
#include "jobsupport.h"

#include <QByteArray>

#include <algorithm>

int RunPinyin(CRun& run)
{
    CLogClient logClient(run);
    QByteArray baText;
    if (!ReadInput(run, 0, false, QStringLiteral("the text"), baText))
        return EXIT_FAILED;
    // Every character becomes at most as many bytes as it had, so this
    // buffer always holds the result with a zero behind it.
    const int nBuffer = std::max<int>(g_nMinBuffer, baText.size() + 1);
    QByteArray baBuf(nBuffer, '\0');
    const int nResult = run.Fn().DoWord2Pyjc(baText.constData(), baBuf.data(), nBuffer);
    if (nResult != 0) {
        SayLoggedErrors(run, run.Log().TakeNew());
        return Report(run, {nResult, QString(), QStringLiteral("the conversion failed"), QString()});
    }
    return Emit(run, UpToZero(baBuf), false);
}
