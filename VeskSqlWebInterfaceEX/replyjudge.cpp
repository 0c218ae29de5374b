#include "replyjudge.h"

#include "callerbuffer.h"
#include "envelope.h"
#include "errorrecord.h"
#include "logtext.h"
#include "veskqlogapi.h"

int JudgeLoginReply(const QByteArray& baReply, char* pBuf, int nBufLen, CErrorRecord& record)
{
    // Read as text and encoded again, as the reply has always been read:
    // malformed UTF-8 becomes U+FFFD before the envelope is looked at.
    const QString strReply = QString::fromUtf8(baReply);
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("登录返回token: %1").arg(QStringLiteral("***")));
    const stEnvelope env = ReadEnvelope(strReply.toUtf8());
    if (env.nParse == -101)
        return record.Fail(QStringLiteral("登录失败，解析json文件错误！"), -101);
    if (env.nParse == -103)
        return record.Fail(QStringLiteral("登录失败，解析json对象错误！"), -103);
    // A token that is no non-empty string is no token: the reply is judged
    // by its "code" as one without "token".
    if (env.bHasToken && !env.strToken.isEmpty()) {
        // One byte per character, the form hosts have always received; the
        // service's tokens are ASCII, which Latin-1 keeps as it is.
        const QByteArray baToken = env.strToken.toLatin1();
        if (!CopyToCaller(baToken, pBuf, nBufLen, Terminator::Zero))
            return record.Fail(QStringLiteral("登陆失败，内存地址太小(%1<=%2)!").arg(nBufLen).arg(baToken.size()), -3);
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("登录成功"));
        return 0;
    }
    if (env.bHasCode) {
        if (env.nCode != 0)
            return record.SetErrorInfo(env.strMessage, env.nCode, QStringLiteral("登录失败"), g_nStatusOk);
        CVeskQLogApi::DoWriteLog(LOG_ERROR, QStringLiteral("登录失败"));
        return 1;
    }
    return record.Fail(QStringLiteral("登录失败，解析json文件错误！返回没有code字段"), -102);
}

int JudgeOperationReply(const QString& strUrl, const char* szData, const QByteArray& baReply,
                        char* pBuf, int nBufLen, CErrorRecord& record, CEnvelopeReader* pReader)
{
    // Every failure from here on is preceded by the request it answers.
    auto fail = [&](const QString& strText, int nCode, const QString& strFallback) {
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS, QStringLiteral("DBDoInterface地址: %1").arg(MaskedUrl(strUrl)));
        CVeskQLogApi::DoWriteLog(LOG_PROGRESS,
                                 QStringLiteral("DBDoInterface参数: %1").arg(QString::fromUtf8(szData)));
        return record.SetErrorInfo(strText, nCode, strFallback, g_nStatusOk);
    };
    const stEnvelope env = pReader ? pReader->Finish(baReply) : ReadEnvelope(baReply);
    if (env.nParse == -101)
        return fail(QStringLiteral("解析json文件错误！"), -101, QString());
    if (env.nParse == -103)
        return fail(QStringLiteral("解析json对象错误！"), -103, QString());
    if (!env.bHasCode)
        return fail(QStringLiteral("解析json文件错误！返回没有code字段"), -102, QString());
    if (env.nCode != 0)
        return fail(env.strMessage, env.nCode, QStringLiteral("服务调用失败"));
    if (!CopyToCaller(baReply, pBuf, nBufLen))
        return fail(QStringLiteral("服务调用失败，缓存太小!"), -3, QString());
    CVeskQLogApi::DoWriteLog(LOG_TRACE, QStringLiteral("DBDoInterface成功"));
    return 0;
}
