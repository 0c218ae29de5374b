// The reply envelope: the fast reader must give exactly what a whole
// QJsonDocument gives, for the corners of Qt's JSON reading as much as for
// ordinary replies, and must decide ordinary replies itself.
#include "envelope.h"
#include "envelopeqt5.h"
#include "jsonscan.h"
#include "qtjsonleaks.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>

#include <climits>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>


using namespace std::string_literals;

// Writes each UTF-16 unit as four hex digits and a space, so U+4E2D gives "4e2d ". Control
// characters, lone surrogates and byte order marks, which look alike or vanish when printed as
// text, can then be told apart in a failure.
static std::string Hex(const QString& str)
{
    std::string strOut;
    // Four digits, a space and the terminator need six bytes; a QChar holds 16 bits, so the format
    // cannot produce more digits than that.
    char sz[8];
    for (const QChar ch : str) {
        std::snprintf(sz, sizeof sz, "%04x ", ch.unicode());
        strOut += sz;
    }
    return strOut;
}

// How gtest shows an envelope that differs.
std::ostream& operator<<(std::ostream& os, const stEnvelope& env)
{
    return os << "{nParse " << env.nParse << ", bHasCode " << env.bHasCode << ", bHasToken "
              << env.bHasToken << ", nCode " << env.nCode << ", message [" << Hex(env.strMessage)
              << "], token [" << Hex(env.strToken) << "]}";
}

namespace {

// The length is passed along with the pointer, so an embedded U+0000 does not end the text, and
// lone surrogates go through unit by unit without any decoding.
QString Utf16(const std::u16string& str)
{
    // Not fromUtf16: that would take U+FEFF and U+FFFE for byte order marks.
    return QString(reinterpret_cast<const QChar*>(str.data()), static_cast<int>(str.size()));
}

// One body and the envelope expected from it. The tables fill rows by position, so a field added
// or moved here changes the meaning of every brace-initialised row below.
struct Row
{
    const char* szName;
    std::string strBody;
    // 0 for a top-level object, -101 for a body that is not acceptable JSON, -103 for a top-level
    // array.
    int nParse;
    bool bHasCode;
    // Stays 0 both when there is no code and when there is one that is no whole number within int;
    // bHasCode tells the two apart.
    int nCode;
    std::u16string strMessage;
    bool bHasToken;
    std::u16string strToken;
    bool bScanned; // decided by the fast reader alone
};

// Expects the fast reader to refuse the body by itself. A bad body that it hands to Qt instead has
// to be written out as a full row with bScanned false.
Row NotJson(const char* szName, std::string strBody)
{
    return {szName, std::move(strBody), -101, false, 0, u"", false, u"", true};
}

// For a body whose code is present but whose message and token are absent or empty; the fast
// reader must decide it.
Row Code(const char* szName, std::string strBody, int nCode)
{
    return {szName, std::move(strBody), 0, true, nCode, u"", false, u"", true};
}

// For a body with neither code nor token. Pass bScanned as false where the fast reader is expected
// to give up and leave the body to Qt.
Row Message(const char* szName, std::string strBody, std::u16string strMessage, bool bScanned = true)
{
    return {szName, std::move(strBody), 0, false, 0, std::move(strMessage), false, u"", bScanned};
}

// A top-level object of 17 members whose first two are named szName, with
// the values szFirst and szSecond, and then "k02":2 to "k16":16. Qt 5.15
// sorts the members of such an object with a sort that is not stable.
std::string Seventeen(const char* szName, const char* szFirst, const char* szSecond)
{
    // The values go in as raw JSON, so a string value must bring its own quotes: "\"a\"" for a
    // string, "0" for a number.
    std::string strBody = "{\""s + szName + "\":" + szFirst + ",\"" + szName + "\":" + szSecond;
    for (int i = 2; i < 17; ++i)
        strBody += ",\"k" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\":" + std::to_string(i);
    return strBody + "}";
}

// A top-level object holding nArrays nested arrays: nArrays + 1 open containers.
std::string Nested(int nArrays)
{
    // The code stands before the nesting, so an accepted body shows 3. Nested(1023) has 1024
    // containers open at its deepest point and is accepted; Nested(1024) has one more and is
    // refused.
    return R"({"code":3,"d":)" + std::string(size_t(nArrays), '[') + std::string(size_t(nArrays), ']') + "}";
}

// Holds each row to three readings: Qt's, the combined one, and the fast reader's alone. The
// checks are EXPECT rather than ASSERT, so one bad row does not hide the rows after it.
void ExpectRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows) {
        // The explicit size keeps zero bytes inside the body; built from the bare pointer, the
        // array would end at the first of them.
        const QByteArray baBody(row.strBody.data(), static_cast<int>(row.strBody.size()));
        stEnvelope expected;
        expected.nParse = row.nParse;
        expected.bHasCode = row.bHasCode;
        expected.nCode = row.nCode;
        expected.strMessage = Utf16(row.strMessage);
        expected.bHasToken = row.bHasToken;
        expected.strToken = Utf16(row.strToken);
        // Qt's reading is checked against the handwritten row too, so a wrong expectation fails
        // here as well and is not mistaken for a difference between the readers.
        EXPECT_EQ(ReadEnvelopeQt(baBody), expected) << "Qt reading, row " << row.szName;
        EXPECT_EQ(ReadEnvelope(baBody), expected) << "row " << row.szName;
        stEnvelope scanned;
        // A mismatch fails in both directions: also when the fast reader starts to decide a body
        // that the row says it leaves to Qt.
        EXPECT_EQ(ScanEnvelope(baBody, scanned), row.bScanned) << "row " << row.szName;
        // After a false return, what the fast reader has put into the envelope is not compared.
        if (row.bScanned) {
            EXPECT_EQ(scanned, expected) << "fast reader, row " << row.szName;
        }
    }
}

} // namespace

TEST(Envelope, DocumentShapeDecidesTheVerdict)
{
    // Bodies with a zero byte carry the s suffix. Without it the literal would be cut at that
    // byte, and "zero byte after" would test a plain valid object.
    ExpectRows({
        NotJson("empty body", ""),
        NotJson("blanks only", " \t\r\n"),
        NotJson("top-level number", "1001"),
        NotJson("top-level string", R"("code")"),
        NotJson("top-level null", "null"),
        {"empty array", "[]", -103, false, 0, u"", false, u"", true},
        {"array of envelopes", R"([{"code":1,"message":"m"}])", -103, false, 0, u"", false, u"", true},
        {"empty object", "{}", 0, false, 0, u"", false, u"", true},
        Code("byte order mark", "\xEF\xBB\xBF{\"code\":7}", 7),
        Code("byte order mark and blanks", "\xEF\xBB\xBF \r\n{\"code\":7}", 7),
        NotJson("byte order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}"),
        Code("blanks around", " \t\r\n{ \"code\" : 8 } \r\n\t", 8),
        NotJson("garbage after", R"({"code":1}x)"),
        NotJson("zero byte after", "{\"code\":1}\0"s),
        NotJson("zero byte before", "\0{\"code\":1}"s),
        NotJson("form feed is no blank", "\f{\"code\":1}"),
        NotJson("no-break space outside strings", "\xC2\xA0{\"code\":1}"),
        NotJson("invalid UTF-8 outside strings", "{\"code\":1,\xC3\xA9}"),
        NotJson("truncated", R"({"code":1,"message":"x")"),
        NotJson("trailing comma in object", R"({"code":1,})"),
        NotJson("trailing comma in array", R"({"code":1,"a":[1,]})"),
        NotJson("missing value", R"({"code":})"),
        NotJson("missing colon", R"({"code" 1})"),
        NotJson("unquoted key", R"({code:1})"),
        NotJson("single quotes", R"({'code':1})"),
        NotJson("mismatched close", R"({"code":[1}])"),
        NotJson("cut literal", R"({"code":nul})"),
        Code("1024 open containers", Nested(1023), 3),
        NotJson("1025 open containers", Nested(1024)),
    });
}

TEST(Envelope, StringsAreDecodedAsQtDoes)
{
    ExpectRows({
        Message("control bytes kept", "{\"message\":\"a\x01\x1f\x7f\t\"}", u"a\x01\x1f\x7f\t"),
        Message("zero byte kept", "{\"message\":\"a\0b\"}"s, u"a\0b"s),
        Message("standard escapes", R"({"message":"\u4e2D\n\t\/\\\"\b\f\r"})", u"\u4e2d\n\t/\\\"\b\f\r"),
        Message("unknown escape stands for itself", R"({"message":"\x\U0041"})", u"xU0041"),
        Message("escaped zero byte", "{\"message\":\"\\\0\"}"s, u"\0"s),
        Message("escaped surrogate pair", R"({"message":"\ud83d\ude00"})", u"\U0001F600"),
        Message("lone high surrogate", R"({"message":"\ud800"})", std::u16string(1, char16_t(0xD800))),
        Message("reversed pair", R"({"message":"\udc00\ud800"})",
                std::u16string{char16_t(0xDC00), char16_t(0xD800)}),
        NotJson("short \\u", R"({"message":"\u12"})"),
        NotJson("bad hex digit", R"({"message":"\u12G4"})"),
        NotJson("backslash at the end", "{\"message\":\"\\"),
        Message("backslash before a high byte", "{\"message\":\"\\\xC3\"}",
                std::u16string{char16_t(0xD7BF), char16_t(0xDFC3)}, false),
        {"backslash before a two-byte character", "{\"message\":\"\\\xC3\xA9\"}", -101, false, 0, u"", false,
         u"", false},
        NotJson("lone continuation byte", "{\"message\":\"\x80\"}"),
        NotJson("overlong form", "{\"message\":\"\xC0\x80\"}"),
        NotJson("encoded surrogate", "{\"message\":\"\xED\xA0\x80\"}"),
        NotJson("above U+10FFFF", "{\"message\":\"\xF4\x90\x80\x80\"}"),
        NotJson("truncated character", "{\"message\":\"\xE4\xB8\"}"),
        NotJson("invalid UTF-8 in a nested string", "{\"code\":0,\"d\":[\"\xFF\"]}"),
        Message("noncharacter kept", "{\"message\":\"\xEF\xBF\xBE\"}", u"\uFFFE"),
        Message("UTF-8 text", "{\"message\":\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"}", u"\u4e2d\U0001F600"),
        Message("leading byte order mark of a plain string dropped", "{\"message\":\"\xEF\xBB\xBFx\xEF\xBB\xBF\"}",
                u"x\uFEFF"),
        Message("byte order mark beside an escape kept", "{\"message\":\"\xEF\xBB\xBF\\n\"}", u"\uFEFF\n"),
    });
}

TEST(Envelope, MembersAreFoundAsInQtsObject)
{
    // Presence and text are separate: a token of 12 or null still counts as present, with empty
    // text. In the key with a byte order mark the c is written \x63, since a plain c after \xBF
    // would be taken as a further hex digit; that key is not equal to "code", so no code is found.
    ExpectRows({
        {"login reply", R"({"code":0,"message":"ok","token":"abc"})", 0, true, 0, u"ok", true, u"abc", true},
        Code("escaped key", R"({"\u0063ode":5})", 5),
        // Qt keeps the last of equal keys in small objects; the fast reader
        // leaves every repeated member to Qt.
        {"duplicate code", R"({"code":1,"a":0,"code":2,"z":1,"code":3})", 0, true, 3, u"", false, u"", false},
        {"duplicate through an escaped key", R"({"code":1,"\u0063ode":2})", 0, true, 2, u"", false, u"", false},
        Message("duplicate message", R"({"message":"x","b":1,"message":"y"})", u"y", false),
        Message("a later non-string message", R"({"message":"x","message":1})", u"", false),
        {"a later null token", R"({"token":"a","token":null})", 0, false, 0, u"", true, u"", false},
        Code("other keys repeated", R"({"a":1,"code":4,"a":2,"a":3})", 4),
        {"token not a string", R"({"token":12})", 0, false, 0, u"", true, u"", true},
        Code("nested code ignored", R"({"data":{"code":5},"code":6})", 6),
        {"only a nested code", R"({"data":{"code":5}})", 0, false, 0, u"", false, u"", true},
        Code("key in Chinese", "{\"\xE4\xB8\xAD\":1,\"code\":4}", 4),
        {"private-use key left to Qt", "{\"\xEE\x80\x80\":1,\"code\":5}", 0, true, 5, u"", false, u"", false},
        {"key with byte order mark left to Qt", "{\"\xEF\xBB\xBF\x63ode\":1}", 0, false, 0, u"", false, u"",
         false},
        {"escaped surrogate key left to Qt", R"({"\ud83d\ude00":1,"code":9})", 0, true, 9, u"", false, u"",
         false},
        Code("code as a string", R"({"code":"1001"})", 0),
        Code("code true", R"({"code":true})", 0),
        Code("code null", R"({"code":null})", 0),
        Code("code an object", R"({"code":{"v":1}})", 0),
        Code("code an array", R"({"code":[1001]})", 0),
        Message("message an object", R"({"message":{"t":"x"}})", u""),
        // Qt 5.15 keeps the first of these two, Qt 6 the second.
        {"duplicate code among 17 members", Seventeen("code", "0", "1"), 0, true, 0, u"", false, u"", false},
        Message("duplicate message among 17 members", Seventeen("message", "\"a\"", "\"b\""), u"a", false),
        {"duplicate token among 17 members", Seventeen("token", "\"a\"", "\"b\""), 0, false, 0, u"", true, u"a",
         false},
    });
}

TEST(Envelope, NumbersFollowQtsReading)
{
    // A number no double can hold spoils the whole body, wherever it stands, while one that merely
    // is no int gives code 0. So 1 with 308 zeros, 1e308, is still finite and reads as 0, but one
    // more zero overflows and is refused. At the small end 3e-324 lies above half of the smallest
    // subnormal, about 4.9e-324, and rounds up to it; 2e-324 lies below half, would become zero,
    // and is refused. 0e-400 is a true zero and is accepted.
    ExpectRows({
        Code("integer", R"({"code":1001})", 1001),
        Code("negative", R"({"code":-5})", -5),
        Code("minus zero", R"({"code":-0})", 0),
        Code("exponent", R"({"code":1.0e3})", 1000),
        Code("capital exponent with sign", R"({"code":1E+3})", 1000),
        Code("fraction", R"({"code":1.5})", 0),
        Code("fraction rounding to a whole value", R"({"code":1001.0000000000000001})", 1001),
        Code("above int", R"({"code":2147483648})", 0),
        Code("int minimum", R"({"code":-2147483648})", INT_MIN),
        Code("beyond 64 bits", R"({"code":99999999999999999999})", 0),
        Code("309 digits", "{\"code\":1" + std::string(308, '0') + "}", 0),
        NotJson("310 digits", "{\"code\":1" + std::string(309, '0') + "}"),
        Code("dot without digits after", R"({"code":1.})", 1),
        Code("dot without digits before", R"({"code":.5})", 0),
        Code("minus dot", R"({"code":-.5})", 0),
        Code("dot then exponent", R"({"code":1.e2})", 100),
        Code("zero with a huge negative exponent", R"({"code":0e-400})", 0),
        Code("smallest subnormal", R"({"code":5e-324})", 0),
        Code("rounds up to the smallest subnormal", R"({"code":3e-324})", 0),
        NotJson("underflow", R"({"code":2e-324})"),
        NotJson("far underflow", R"({"code":1e-400})"),
        NotJson("overflow", R"({"code":1.8e308})"),
        NotJson("far overflow", R"({"code":-1e400})"),
        NotJson("overflow elsewhere", R"({"code":0,"rows":[1e400]})"),
        NotJson("minus alone", R"({"code":-})"),
        NotJson("exponent without digits", R"({"code":1e})"),
        NotJson("exponent sign without digits", R"({"code":1e+})"),
        NotJson("dot alone", R"({"code":.})"),
        NotJson("dot and exponent only", R"({"code":.e5})"),
        NotJson("exponent only", R"({"code":e5})"),
        NotJson("leading zero", R"({"code":01})"),
        NotJson("plus sign", R"({"code":+1})"),
        NotJson("NaN", R"({"code":NaN})"),
        NotJson("Infinity", R"({"code":Infinity})"),
        NotJson("two dots", R"({"code":1.2.3})"),
    });
}

// Ordinary replies, rows of records as a select returns them, are read by
// the fast reader alone and agree with Qt.
TEST(Envelope, RowRepliesAreScannedWithoutQt)
{
    std::string strBody = R"({"code":0,"message":"成功","data":{"rows":[)";
    for (int i = 0; i < 20000; ++i) {
        if (i)
            strBody += ',';
        // In the raw literal \t remains a backslash and a t, so every name makes the reader decode
        // an escape. Row 3 has the price 3.25. The same keys recur in each record, but only
        // repeats at the top level send a body to Qt.
        strBody += R"({"id":)" + std::to_string(i) + R"(,"name":"名称\t)" + std::to_string(i)
            + R"(","price":)" + std::to_string(i) + R"(.25,"ratio":-1.5e-3,"ok":true,"note":null})";
    }
    strBody += R"(],"total":20000}})";
    const QByteArray baBody = QByteArray::fromStdString(strBody);
    stEnvelope scanned;
    // Stops the test on failure, since the checks below read the envelope filled here.
    ASSERT_TRUE(ScanEnvelope(baBody, scanned));
    EXPECT_EQ(scanned, ReadEnvelopeQt(baBody));
    // Two empty envelopes would be equal as well; this and the message check show that the members
    // were really read.
    EXPECT_TRUE(scanned.bHasCode);
    EXPECT_EQ(scanned.strMessage, QStringLiteral("成功"));

    // The same reply cut anywhere inside is no JSON, for both readers.
    for (int nCut : {1, 17, int(baBody.size() / 2), int(baBody.size() - 1)}) {
        // The cuts leave just the opening brace, then a body ending inside the key "message", then
        // half, then everything but the last brace.
        const QByteArray baCut = baBody.left(nCut);
        EXPECT_EQ(ReadEnvelope(baCut).nParse, -101) << "cut at " << nCut;
        EXPECT_EQ(ReadEnvelope(baCut), ReadEnvelopeQt(baCut)) << "cut at " << nCut;
    }
}

// Qt 6 reads some bodies otherwise than Qt 5.15, whose reading the envelope
// keeps on both. On the Qt 5 build, that reading is held to Qt's own over
// objects with many equal keys and escaped bytes above 0x7F; the rows above
// hold the Qt 6 build to the Qt 5 build's results.
TEST(Envelope, Qt5ReadingIsTheSameAsQt5s)
{
#if QT_VERSION_MAJOR >= 6
    // The macro returns from the test at once, but the code below is still compiled on Qt 6 and
    // has to build there.
    GTEST_SKIP() << "needs Qt 5's reader to compare with";
#endif
    VESK_IGNORE_QT_JSON_LEAKS();
    // Holds the looked-up names, the same names spelt with an escape, so that they collide after
    // decoding, and near misses such as "co", "codes" and "code" followed by U+0000. Entries are
    // pasted between quotes as they stand, so their backslashes are JSON escapes.
    static const char* const s_aszKeys[] = {
        "code", "message", "token", "\\u0063ode", "\\u006dessage", "\\u0074oken", "a", "co", "codes",
        "code\\u0000", "\\\xC3", "\\\xFF", "\xC3\xA9", "\xE4\xB8\xAD", "\xED\x9F\xBF", "\xEF\xBB\xBF", "\\u0000"};
    // Several distinct numbers and strings, so that the value found shows which of several equal
    // keys was kept.
    static const char* const s_aszValues[] = {"1", "2", "3", "-7", "\"m1\"", "\"m2\"", "\"\\\xC3\"", "null",
                                              "[1]", "{\"code\":9}", "true", "1e2", "\"\xEF\xBB\xBFx\""};
    // The fixed seed gives the same 3000 bodies on every run, so a failure can be repeated.
    // Changing a table's length or the order of draws changes the bodies.
    quint32 nSeed = 18;
    auto next = [&nSeed](quint32 nRange) {
        nSeed = nSeed * 1103515245u + 12345u;
        // The low bits of such a generator repeat quickly, the lowest simply alternating, so eight
        // are dropped before the remainder is taken. nRange must not be 0.
        return (nSeed >> 8) % nRange;
    };
    // Reduces a document to what an envelope takes from it. nParse keeps its initial value on both
    // sides, as the verdicts are compared separately through the parse errors.
    const auto members = [](const QJsonDocument& doc) {
        stEnvelope env;
        const QJsonObject obj = doc.object();
        env.bHasCode = obj.contains(QLatin1String("code"));
        env.bHasToken = obj.contains(QLatin1String("token"));
        env.nCode = obj.value(QLatin1String("code")).toInt();
        env.strMessage = obj.value(QLatin1String("message")).toString();
        env.strToken = obj.value(QLatin1String("token")).toString();
        return env;
    };
    for (int nCase = 0; nCase < 3000; ++nCase) {
        // From 1 to 60 members, which covers small objects as well as those large enough for Qt's
        // sort to reorder equal keys.
        const quint32 nMembers = 1 + next(60);
        std::string strBody = "{";
        for (quint32 i = 0; i < nMembers; ++i) {
            if (i)
                strBody += ',';
            // About half the keys come from the table, the others from a pool of nMembers / 2 + 1
            // names, so repeats are common: 60 members draw from k0 to k30.
            const std::string strKey = next(2) ? s_aszKeys[next(sizeof s_aszKeys / sizeof *s_aszKeys)]
                                               : "k" + std::to_string(next(nMembers / 2 + 1));
            strBody += '"' + strKey + "\":" + s_aszValues[next(sizeof s_aszValues / sizeof *s_aszValues)];
        }
        strBody += '}';
        const QByteArray baBody = QByteArray::fromStdString(strBody);
        QJsonParseError qtError;
        QJsonParseError ownError;
        const QJsonDocument qtDoc = QJsonDocument::fromJson(baBody, &qtError);
        const QJsonDocument ownDoc = EnvelopeDocumentAsQt5(baBody, &ownError);
        // The kind of error must agree before members are worth comparing, so a difference here
        // ends the test and prints the body.
        ASSERT_EQ(ownError.error, qtError.error) << strBody;
        EXPECT_EQ(members(ownDoc), members(qtDoc)) << strBody;
    }
}

// A body read while it arrives gets the verdict and members of the same body
// read at once: every seed of the envelope's fuzz corpus and a few bodies cut
// at their trickiest places, fed one byte at a time, in two pieces split at
// every place, and in pieces of growing size.
TEST(Envelope, BodyReadInPiecesMatchesBodyReadAtOnce)
{
    // None of these literals holds a zero byte, which would cut it short on conversion to
    // QByteArray.
    std::vector<QByteArray> bodies = {
        "{\"code\":12", "{\"code\":12}", "{\"code\":1.5e3}", "{ }", "[ ]", "{\"a\":[ ]}",
        "\xEF\xBB\xBF{\"code\":0}", "\xEF\xBB\xBF", "\xEF\xBB\xBF ", "{\"code\":0} x", "{\"code\":0}  ",
        "{\"message\":\"\xE4\xB8\xAD\\u4e2d\"}", "{\"code\":0,\"code\":1}", "{\"message\":\"a\\\xC3\xA9\"}",
        "{\"token\":tru}", "{\"token\":true}", "{\"code\":-0.0e-0}", "[1,2,3]", "{\"code\" : 7 , \"x\":null}",
    };
    const QDir corpus(QStringLiteral(VESK_TEST_SOURCE_DIR "/../fuzz/corpus/envelope"));
    for (const QString& strFile : corpus.entryList(QDir::Files)) {
        QFile file(corpus.filePath(strFile));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << strFile.toStdString();
        bodies.push_back(file.readAll());
    }
    // A missing corpus directory just lists no files, and the test would pass on the 19 bodies
    // above alone. This demands at least 22 seeds as well.
    ASSERT_GT(bodies.size(), 40u);
    for (const QByteArray& baBody : bodies) {
        SCOPED_TRACE(baBody.left(80).toStdString());
        const stEnvelope expected = ReadEnvelopeQt(baBody);
        // Settles first that the reading at once is right, so that a later failure points to the
        // feeding in pieces.
        ASSERT_EQ(ReadEnvelope(baBody), expected);
        {
            CEnvelopeReader reader;
            // Feed is given the start of the body and the length arrived so far, not the new piece
            // alone. The run begins with an empty prefix and ends with the full length, which
            // leaves Finish no further bytes.
            for (int n = 0; n <= baBody.size(); ++n)
                reader.Feed(baBody.constData(), static_cast<size_t>(n));
            ASSERT_EQ(reader.Finish(baBody), expected) << "one byte at a time";
        }
        // Split 0 leaves all the bytes to Finish, and a split at the size leaves it none. Every
        // split reads the body afresh, so the limit of 600 keeps long seeds from taking quadratic
        // time. A new reader is needed each time, as it carries its progress between calls.
        for (int nSplit = 0; nSplit <= baBody.size() && nSplit < 600; ++nSplit) {
            CEnvelopeReader reader;
            reader.Feed(baBody.constData(), static_cast<size_t>(nSplit));
            ASSERT_EQ(reader.Finish(baBody), expected) << "split at " << nSplit;
        }
        {
            CEnvelopeReader reader;
            // The prefixes are 1, 2, 4, 7, 11, 17, 26 bytes and so on; without the + 1 the length
            // would stay at 1 for ever. The loop ends short of the full size, so Finish has to
            // take in the last piece.
            for (int n = 1; n < baBody.size(); n = n * 3 / 2 + 1)
                reader.Feed(baBody.constData(), static_cast<size_t>(n));
            ASSERT_EQ(reader.Finish(baBody), expected) << "growing pieces";
        }
    }
}

