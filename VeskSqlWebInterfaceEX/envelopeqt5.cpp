#include "envelopeqt5.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <vector>

namespace {

// Qt 5.15 reads the byte after a backslash as a signed char and stores the
// code point it makes of that as a surrogate pair, cut to 16 bits: U+D7BF
// and U+DF80 to U+DFFF. Qt 6 keeps the byte as U+0080 to U+00FF. Writing
// the pair as \u escapes gives Qt 6 the code units Qt 5.15 produces.
QByteArray EscapeHighBytes(const QByteArray& baBody)
{
    static const char s_szHex[] = "0123456789abcdef";
    const int nSize = baBody.size();
    int i = baBody.indexOf('\\');
    while (i >= 0 && i + 1 < nSize && static_cast<uchar>(baBody.at(i + 1)) < 0x80)
        i = baBody.indexOf('\\', i + 2);
    if (i < 0 || i + 1 >= nSize)
        return baBody;
    QByteArray baOut;
    baOut.reserve(nSize + 64);
    baOut.append(baBody.constData(), i);
    for (; i < nSize; ++i) {
        const uchar c = static_cast<uchar>(baBody.at(i));
        if (c != '\\' || i + 1 == nSize) {
            baOut.append(static_cast<char>(c));
            continue;
        }
        const uchar cEscaped = static_cast<uchar>(baBody.at(++i));
        if (cEscaped < 0x80) {
            baOut.append('\\').append(static_cast<char>(cEscaped));
            continue;
        }
        baOut.append("\\ud7bf\\udf");
        baOut.append(s_szHex[cEscaped >> 4]).append(s_szHex[cEscaped & 0x0F]);
    }
    return baOut;
}

struct stMember
{
    int nKeyStart; // the key's opening quote
    int nKeyEnd;   // just after its closing quote
    int nValueStart;
    int nValueEnd;
};

// The end of the string whose opening quote is at i: just after its closing quote.
int SkipString(const QByteArray& baText, int i)
{
    const int nSize = baText.size();
    for (++i; i < nSize; ++i) {
        if (baText.at(i) == '\\')
            ++i;
        else if (baText.at(i) == '"')
            return i + 1;
    }
    return nSize;
}

int SkipSpace(const QByteArray& baText, int i)
{
    while (i < baText.size()) {
        const char c = baText.at(i);
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            break;
        ++i;
    }
    return i;
}

int SkipValue(const QByteArray& baText, int i)
{
    const int nSize = baText.size();
    int nDepth = 0;
    while (i < nSize) {
        const char c = baText.at(i);
        if (c == '"') {
            i = SkipString(baText, i);
            if (nDepth == 0)
                return i;
            continue;
        }
        if (c == '{' || c == '[') {
            ++nDepth;
        } else if (c == '}' || c == ']') {
            if (nDepth == 0)
                return i;
            if (--nDepth == 0)
                return i + 1;
        } else if (nDepth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            return i;
        }
        ++i;
    }
    return nSize;
}

// The top-level members of a text Qt has read as an object, in their order.
bool TopLevelMembers(const QByteArray& baText, std::vector<stMember>& members)
{
    int i = baText.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    i = SkipSpace(baText, i);
    if (i >= baText.size() || baText.at(i) != '{')
        return false;
    i = SkipSpace(baText, i + 1);
    while (i < baText.size() && baText.at(i) == '"') {
        stMember member;
        member.nKeyStart = i;
        member.nKeyEnd = SkipString(baText, i);
        i = SkipSpace(baText, member.nKeyEnd);
        if (i >= baText.size() || baText.at(i) != ':')
            return false;
        member.nValueStart = SkipSpace(baText, i + 1);
        member.nValueEnd = SkipValue(baText, member.nValueStart);
        members.push_back(member);
        i = SkipSpace(baText, member.nValueEnd);
        if (i < baText.size() && baText.at(i) == ',')
            i = SkipSpace(baText, i + 1);
    }
    return true;
}

// A member's value read the way Qt reads it inside a document.
QJsonValue ReadValue(const QByteArray& baText, const stMember& member)
{
    const QByteArray baArray = '[' + baText.mid(member.nValueStart, member.nValueEnd - member.nValueStart) + ']';
    return QJsonDocument::fromJson(baArray).array().at(0);
}

// A member's key as the sort sees it. Qt keeps the leading byte order mark
// of an unescaped key (such a key is not found under the name without it),
// while a string value loses it, so the key is read as a key.
QString ReadKey(const QByteArray& baText, const stMember& member)
{
    const QByteArray baKey = baText.mid(member.nKeyStart, member.nKeyEnd - member.nKeyStart);
    const QJsonObject obj = QJsonDocument::fromJson('{' + baKey + ":0}").object();
    QString strKey = obj.isEmpty() ? QString() : obj.begin().key();
    if (baKey.startsWith("\"\xEF\xBB\xBF"))
        strKey.prepend(QChar(0xFEFF));
    return strKey;
}

} // namespace

QJsonDocument EnvelopeDocumentAsQt5(const QByteArray& baBody, QJsonParseError* pError)
{
    const QByteArray baText = EscapeHighBytes(baBody);
    QJsonDocument doc = QJsonDocument::fromJson(baText, pError);
    if (!doc.isObject())
        return doc;
    std::vector<stMember> members;
    if (!TopLevelMembers(baText, members))
        return doc;
    QJsonObject obj = doc.object();
    if (members.size() <= static_cast<size_t>(obj.size()))
        return doc; // no equal keys

    // Equal keys. Both Qts sort the members by key and keep the last of each
    // run of equal keys; Qt 6 sorts stably, so the last in the text wins,
    // Qt 5.15 with std::sort, where the winner is the one its sort moved
    // last. The same sort over the same keys moves them alike.
    std::vector<QString> keys;
    keys.reserve(members.size());
    for (const stMember& member : members)
        keys.push_back(ReadKey(baText, member));
    std::vector<int> order(members.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&keys](int a, int b) { return keys[a] < keys[b]; });

    static const char* const s_aszNames[] = {"code", "message", "token"};
    bool bChanged = false;
    for (const char* szName : s_aszNames) {
        const QString strName = QString::fromLatin1(szName);
        int nLastInText = -1;
        int nLastSorted = -1;
        for (const int i : order) {
            if (keys[i] != strName)
                continue;
            nLastInText = std::max(nLastInText, i);
            nLastSorted = i;
        }
        if (nLastSorted != nLastInText) {
            obj.insert(strName, ReadValue(baText, members[nLastSorted]));
            bChanged = true;
        }
    }
    if (bChanged)
        doc.setObject(obj);
    return doc;
}
