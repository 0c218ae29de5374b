// The validating JSON scanner: its verdict must be Qt 5.15's
// (QJsonDocument::fromJson) for every body it decides, read at once or in
// pieces, and it must decide ordinary bodies itself. Run in a build with
// VESK_SCAN_PORTABLE too, so that both forms of the long-run search are held
// to the same verdicts.
#include "envelopeqt5.h"
#include "jsonscan.h"
#include "qtjsonleaks.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonParseError>

#include <string>
#include <vector>


using namespace std::string_literals;

namespace {

// Holds ScanJson and CJsonScanner to fixed verdicts over tables of JSON bodies, and holds Qt's
// reading to the same verdicts in most of them. Rows made by Valid, Invalid and LeftToQt go
// through ExpectRows to ExpectVerdict, which scans each body whole, one byte at a time and split
// in two. A CJsonScanner keeps its state between calls of Run, so each call passes the same body
// from its first byte with a length that does not shrink, and the last call says that the body is
// complete. The tests after the tables build their bodies in loops to move a critical byte across
// block edges, cut bodies at many places, and record what a member sink receives.
const char* VerdictName(eJsonVerdict verdict)
{
    switch (verdict) {
    case eJsonVerdict::Accepted: return "accepted";
    case eJsonVerdict::Refused: return "refused";
    case eJsonVerdict::Unsure: return "unsure";
    case eJsonVerdict::More: return "more";
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so a
    // compiler that checks switches over enums can point out an enumerator added later.
    return "?";
}

// Qt 5.15's verdict, through Qt 5 itself or, on Qt 6, the library's Qt 5.15 reading.
eJsonVerdict QtVerdict(const QByteArray& baBody)
{
    VESK_IGNORE_QT_JSON_LEAKS();
    QJsonParseError error;
    const QJsonDocument doc = JsonDocumentAsQt5(baBody, &error);
    // Acceptance needs both no error and a document that is not null; everything else counts as
    // refused. This function therefore never yields Unsure or More.
    return error.error == QJsonParseError::NoError && !doc.isNull() ? eJsonVerdict::Accepted
                                                                      : eJsonVerdict::Refused;
}

eJsonVerdict Scan(const std::string& strBody)
{
    // The size is passed along, so zero bytes inside the body are scanned like other bytes instead
    // of ending it.
    return ScanJson(QByteArray(strBody.data(), static_cast<int>(strBody.size())));
}

// The verdict of the body fed as it would arrive: the body so far after
// each piece, then the whole body as final.
eJsonVerdict ScanInPieces(const std::string& strBody, const std::vector<size_t>& pieces)
{
    const uchar* p = reinterpret_cast<const uchar*>(strBody.data());
    CJsonScanner scanner;
    // Each entry is the total length available so far, not the size of the next piece: {3, 7} runs
    // over the first 3 bytes and then over the first 7, from the same start.
    for (const size_t n : pieces) {
        // A verdict other than More ends the feeding. A body may thus be refused before all of it
        // has arrived, and the result still compares with the verdict on the whole body.
        const eJsonVerdict verdict = scanner.Run(p, n, false);
        if (verdict != eJsonVerdict::More)
            return verdict;
    }
    // Only this call tells the scanner that nothing follows. "[1,2" still waits for more in the
    // loop above and is refused here.
    return scanner.Run(p, strBody.size(), true);
}

struct Row
{
    // Not owned; the rows below point it at string literals, which outlive them.
    const char* szName;
    std::string strBody;
    eJsonVerdict verdict; // the scanner's; Qt's is the same unless Unsure
};

// A plain literal converted to std::string ends at its first zero byte, so rows that contain one
// are written with the s suffix.
Row Valid(const char* szName, std::string strBody)
{
    return {szName, std::move(strBody), eJsonVerdict::Accepted};
}

Row Invalid(const char* szName, std::string strBody)
{
    return {szName, std::move(strBody), eJsonVerdict::Refused};
}

// For bodies that the scanner must decline to judge. ExpectVerdict then expects Unsure on every
// path and does not ask Qt.
Row LeftToQt(const char* szName, std::string strBody)
{
    return {szName, std::move(strBody), eJsonVerdict::Unsure};
}

// The verdict at once and in pieces (one byte at a time, and two pieces
// split at every place), and Qt's where the scanner decides.
void ExpectVerdict(const std::string& strName, const std::string& strBody, eJsonVerdict expected)
{
    SCOPED_TRACE(strName);
    const QByteArray baBody(strBody.data(), static_cast<int>(strBody.size()));
    // The names are compared instead of the enumerators, so that a failure prints words such as
    // "refused".
    EXPECT_STREQ(VerdictName(Scan(strBody)), VerdictName(expected));
    // QtVerdict knows only Accepted and Refused, so there is nothing to compare an expected Unsure
    // with.
    if (expected != eJsonVerdict::Unsure) {
        EXPECT_STREQ(VerdictName(QtVerdict(baBody)), VerdictName(expected)) << "Qt";
    }
    std::vector<size_t> bytewise;
    // Starts at 0 and includes the full size: for "{}" the scanner sees lengths 0, 1 and 2 as
    // unfinished, then 2 again as final. An empty first piece and a last call that brings no new
    // byte are thereby covered.
    for (size_t n = 0; n <= strBody.size(); ++n)
        bytewise.push_back(n);
    EXPECT_STREQ(VerdictName(ScanInPieces(strBody, bytewise)), VerdictName(expected)) << "one byte at a time";
    // The cap bounds the work on big bodies: the row with 1024 open arrays has 2048 bytes and is
    // split only at 0 to 299. Shorter bodies are split at every place, both ends included.
    for (size_t nSplit = 0; nSplit <= strBody.size() && nSplit < 300; ++nSplit) {
        // The first wrong split ends the loop, so one defect does not print up to 300 similar
        // failures.
        const eJsonVerdict verdict = ScanInPieces(strBody, {nSplit});
        EXPECT_STREQ(VerdictName(verdict), VerdictName(expected)) << "split at " << nSplit;
        if (verdict != expected)
            break;
    }
}

void ExpectRows(const std::vector<Row>& rows)
{
    for (const Row& row : rows)
        ExpectVerdict(row.szName, row.strBody, row.verdict);
}

// Nested(3, '[', ']') gives "[[[]]]". nOpen must not be negative, since the cast to size_t would
// turn it into a huge length.
std::string Nested(int nOpen, char cOpen, char cClose)
{
    return std::string(size_t(nOpen), cOpen) + std::string(size_t(nOpen), cClose);
}

} // namespace

// The depth limit is 1024 containers open at once, objects and arrays counted together: one object
// around 1023 arrays passes, around 1024 arrays it does not. The last row opens 2047 containers in
// all but never more than 1024 at a time, so a scanner that failed to count closes would refuse it
// wrongly.
TEST(JsonScan, ShapesAndNesting)
{
    ExpectRows({
        Valid("empty object", "{}"),
        Valid("empty array", "[]"),
        Valid("nested empties", R"({"a":{},"b":[],"c":[{}],"d":[[]]})"),
        Invalid("empty body", ""),
        Invalid("blanks only", " \t\r\n"),
        Invalid("top-level number", "1"),
        Invalid("top-level string", R"("x")"),
        Invalid("top-level literal", "true"),
        Invalid("unclosed object", "{"),
        Invalid("unclosed array", "[1,2"),
        Invalid("close without open", "}"),
        Invalid("mismatched close", "[1}"),
        Invalid("mismatched close in object", R"({"a":[1}])"),
        Invalid("two top-level values", "{}{}"),
        Invalid("trailing comma in object", R"({"a":1,})"),
        Invalid("trailing comma in array", "[1,]"),
        Invalid("leading comma", "[,1]"),
        Invalid("double comma", "[1,,2]"),
        Invalid("missing colon", R"({"a" 1})"),
        Invalid("double colon", R"({"a"::1})"),
        Invalid("missing value", R"({"a":})"),
        Invalid("unquoted key", "{a:1}"),
        Invalid("number as key", "{1:1}"),
        Invalid("single quotes", "{'a':1}"),
        Invalid("array where a key belongs", R"({[1]:1})"),
        Valid("1024 open arrays", Nested(1024, '[', ']')),
        Invalid("1025 open arrays", Nested(1025, '[', ']')),
        Valid("1024 open containers mixed", "{\"a\":" + Nested(1023, '[', ']') + "}"),
        Invalid("1025 open containers mixed", "{\"a\":" + Nested(1024, '[', ']') + "}"),
        Valid("deep and closed again, then deep again",
              "[" + Nested(1023, '[', ']') + "," + Nested(1023, '[', ']') + "]"),
    });
}

// A byte order mark counts only as the very first bytes, and once; after a blank it is an ordinary
// wrong byte. The runs of 100 and 37 blanks are no multiples of 16, so a search by blocks of 16
// has 4 and 5 bytes left over.
TEST(JsonScan, BlanksAndWhatSurroundsTheDocument)
{
    ExpectRows({
        Valid("the four blanks everywhere", " \t\r\n{ \t\r\n\"a\" \t\r\n: \t\r\n[ 1 , 2 ] \t\r\n} \t\r\n"),
        Valid("byte order mark", "\xEF\xBB\xBF{}"),
        Valid("byte order mark then blanks", "\xEF\xBB\xBF \n[]"),
        Invalid("byte order mark alone", "\xEF\xBB\xBF"),
        Invalid("blanks then byte order mark", " \xEF\xBB\xBF{}"),
        Invalid("byte order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}"),
        Invalid("cut byte order mark", "\xEF\xBB{}"),
        Invalid("form feed is no blank", "\f{}"),
        Invalid("vertical tab is no blank", "[1,\v2]"),
        Invalid("no-break space is no blank", "[1,\xC2\xA0 2]"),
        Invalid("zero byte after", "{}\0"s),
        Invalid("zero byte before", "\0{}"s),
        Invalid("zero byte between tokens", "[1,\0 2]"s),
        Invalid("garbage after", "{} x"),
        Invalid("comment after", "{}//"),
        Valid("long run of blanks", "{" + std::string(100, ' ') + "\"a\"" + std::string(37, '\n') + ":1}"),
    });
}

// A literal must match byte for byte and be followed by a blank, a comma or a close. "nullx" and
// "truefalse" fail at the byte after a complete literal, "[fals" at the end of the body.
TEST(JsonScan, Literals)
{
    ExpectRows({
        Valid("three literals", "[true,false,null]"),
        Invalid("cut true", "[tru]"),
        Invalid("cut false at the end", "[fals"),
        Invalid("capital literal", "[True]"),
        Invalid("literal with a tail", "[nullx]"),
        Invalid("literal run into the next", "[truefalse]"),
        Invalid("NaN", "[NaN]"),
        Invalid("Infinity", "[Infinity]"),
    });
}

// The range of a double decides, not the count of digits: 1 with 308 zeros is 1e308 and fits, one
// more zero overflows. At the small end 3e-324 lies above half the smallest subnormal and rounds
// up to it, while 2e-324 rounds to zero and is refused. A number whose digits are all zero is a
// true zero and passes with any exponent.
TEST(JsonScan, NumbersAsQtReadsThem)
{
    // The accepted forms are wider than the JSON grammar in one respect: digits may be missing on
    // one side of the dot, as in "1." and ".5", but not on both. Leading zeros and a plus sign
    // stay refused.
    ExpectRows({
        Valid("integers", "[0,-0,1,-1,1001,123456789012345678]"),
        Valid("fractions and exponents", "[1.5,-0.25,1e3,1E+3,1e-3,2.5E-7]"),
        Valid("beyond 64 bits", "[99999999999999999999]"),
        Valid("309 digits", "[1" + std::string(308, '0') + "]"),
        Invalid("310 digits", "[1" + std::string(309, '0') + "]"),
        Valid("largest double", "[1.7976931348623157e308]"),
        Invalid("overflow", "[1.8e308]"),
        Invalid("far overflow", "[-1e400]"),
        Valid("smallest subnormal", "[5e-324]"),
        Valid("rounds up to the smallest subnormal", "[3e-324]"),
        Invalid("underflow", "[2e-324]"),
        Invalid("far underflow", "[1e-400]"),
        Valid("zero with a huge exponent", "[0e-400,0.000e999]"),
        Valid("long exponent of zeros", "[1e0000000000000001]"),
        Valid("dot without digits after", "[1.]"),
        Valid("dot without digits before", "[.5,-.5]"),
        Valid("dot then exponent", "[1.e2]"),
        Invalid("minus alone", "[-]"),
        Invalid("exponent without digits", "[1e]"),
        Invalid("exponent sign without digits", "[1e+]"),
        Invalid("dot alone", "[.]"),
        Invalid("dot and exponent only", "[.e5]"),
        Invalid("exponent only", "[e5]"),
        Invalid("leading zero", "[01]"),
        Invalid("plus sign", "[+1]"),
        Invalid("two dots", "[1.2.3]"),
        Invalid("two exponents", "[1e2e3]"),
        Invalid("hexadecimal", "[0x10]"),
        Invalid("number into a letter", "[12a]"),
        Valid("number before blanks and a close", "{\"a\":12 \n}"),
    });
}

TEST(JsonScan, StringsEscapesAndSurrogates)
{
    // A backslash before a byte above 0x7F is what the scanner leaves to Qt, whether or not that
    // byte begins a complete character. A backslash before other unknown bytes, even a zero byte,
    // is simply accepted.
    ExpectRows({
        Valid("standard escapes", R"(["\"\\\/\b\f\n\r\t"])"),
        Valid("unknown escape stands for itself", R"(["\x\U0041\a\ "])"),
        Valid("escaped zero byte", "[\"\\\0\"]"s),
        Valid("\\u in every case of hex digit", R"(["\u00e9\u00E9\uABCD\uabcd"])"),
        Valid("escaped surrogate pair", R"(["\ud83d\ude00"])"),
        Valid("lone high surrogate", R"(["\ud800"])"),
        Valid("lone low surrogate", R"(["\udc00"])"),
        Valid("reversed pair", R"(["\udc00\ud800"])"),
        Invalid("short \\u", R"(["\u12"])"),
        Invalid("bad hex digit", R"(["\u12G4"])"),
        Invalid("\\u at the end", "[\"\\u00"),
        Invalid("backslash at the end", "[\"\\"),
        Invalid("unclosed string", "[\"abc"),
        Valid("control bytes and zero kept", "[\"\x01\x1f\x7f\t\n\0\"]"s),
        LeftToQt("backslash before a high byte", "[\"\\\xC3\"]"),
        LeftToQt("backslash before a two-byte character", "[\"\\\xC3\xA9\"]"),
        Valid("key with escapes", R"({"\u0063ode\n":1})"),
    });
}

// The accepted edges are the first and last code points of each length and both sides of the
// surrogate gap: U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000 and U+10FFFF. Several
// refused rows lie one step outside: ED A0 80 would be U+D800, F4 90 80 80 would be U+110000.
TEST(JsonScan, Utf8AsStrictAsQt)
{
    ExpectRows({
        Valid("two, three and four bytes", "[\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\"]"),
        Valid("edges of each length", "[\"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                                       "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\"]"),
        Valid("noncharacters", "[\"\xEF\xBF\xBE\xEF\xBF\xBF\"]"),
        Valid("byte order mark inside a string", "[\"\xEF\xBB\xBFx\"]"),
        Invalid("lone continuation byte", "[\"\x80\"]"),
        Invalid("overlong two bytes", "[\"\xC0\x80\"]"),
        Invalid("overlong C1", "[\"\xC1\xBF\"]"),
        Invalid("overlong three bytes", "[\"\xE0\x9F\xBF\"]"),
        Invalid("overlong four bytes", "[\"\xF0\x8F\xBF\xBF\"]"),
        Invalid("encoded high surrogate", "[\"\xED\xA0\x80\"]"),
        Invalid("encoded low surrogate", "[\"\xED\xBF\xBF\"]"),
        Invalid("above U+10FFFF", "[\"\xF4\x90\x80\x80\"]"),
        Invalid("F5 lead byte", "[\"\xF5\x80\x80\x80\"]"),
        Invalid("FF byte", "[\"\xFF\"]"),
        Invalid("truncated before the quote", "[\"\xE4\xB8\"]"),
        Invalid("truncated at the end", "[\"\xF0\x9F\x98"),
        Invalid("lead byte then ASCII", "[\"\xE4x\xAD\"]"),
        Invalid("invalid UTF-8 in a key", "{\"\xFF\":1}"),
        Invalid("UTF-8 outside strings", "[\xC3\xA9]"),
    });
}

// Strings and blank runs long enough for the 16-byte search, with the byte
// that ends the run (or breaks the rule) at every place relative to the
// blocks and to the end of the body.
TEST(JsonScan, LongRunsEndWhereTheirFirstStopIs)
{
    static const struct
    {
        const char* szName;
        std::string strStop; // inserted into a run of plain bytes
        // Whether the body is accepted with strStop inserted; everything around it is valid, so
        // the stop alone decides.
        bool bValid;
    } s_stops[] = {
        {"escaped quote", "\\\"", true}, {"backslash pair", "\\\\", true}, {"\\u escape", "\\u4e2d", true},
        {"two-byte character", "\xC3\xA9", true}, {"three-byte character", "\xE4\xB8\xAD", true},
        {"four-byte character", "\xF0\x9F\x98\x80", true}, {"control byte", "\x1f", true},
        {"DEL", "\x7f", true}, {"zero byte", "\0"s, true}, {"invalid byte", "\xFF", false},
        {"lone continuation", "\xBF", false}, {"cut character", "\xE4\xB8", false},
        {"bad \\u", "\\u4e2g", false},
    };
    for (const auto& stop : s_stops) {
        // 0 to 39 bytes in front span more than two blocks of 16, so the stop falls on each place
        // within a block at least twice.
        for (size_t nBefore = 0; nBefore < 40; ++nBefore) {
            // The lengths sit on both sides of one block (15, 16, 17) and just past two (33),
            // while 0 and 1 put the stop close to the end of the body, where a full block no
            // longer fits.
            for (size_t nAfter : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(17), size_t(33)}) {
                const std::string strBody = "[\"" + std::string(nBefore, 'a') + stop.strStop
                    + std::string(nAfter, 'b') + "\"]";
                const eJsonVerdict expected = stop.bValid ? eJsonVerdict::Accepted : eJsonVerdict::Refused;
                const std::string strName = std::string(stop.szName) + " after " + std::to_string(nBefore)
                    + " bytes, " + std::to_string(nAfter) + " before the quote";
                // ASSERT ends the whole test at the first mismatch; the loops make 3120 bodies,
                // and one defect could otherwise fail in a great many of them.
                ASSERT_STREQ(VerdictName(Scan(strBody)), VerdictName(expected)) << strName;
                ASSERT_STREQ(VerdictName(QtVerdict(QByteArray::fromStdString(strBody))), VerdictName(expected))
                    << "Qt, " << strName;
            }
        }
    }
    // The same for runs of blanks, ended by a token or by a byte that is no blank.
    static const struct
    {
        const char* szName;
        // Some stops below are split before the digit 1 because "\01" and "\xA01" would each be
        // read as a single escape.
        std::string strStop;
        bool bValid;
    } s_blankStops[] = {
        {"a value", "1", true}, {"a close", "]", true}, {"form feed", "\f1", false},
        {"zero byte", "\0"s "1", false}, {"no-break space", "\xC2\xA0" "1", false},
    };
    static const char s_blanks[] = " \t\r\n";
    for (const auto& stop : s_blankStops) {
        for (size_t nBefore = 0; nBefore < 40; ++nBefore) {
            // The run cycles through space, tab, carriage return and line feed, so a search that
            // misses one of the four stops too early from the run length that first includes it.
            std::string strRun;
            for (size_t i = 0; i < nBefore; ++i)
                strRun += s_blanks[i % 4];
            // The run follows a comma, where a value must come. A stop that is a blank in other
            // notations, such as a form feed, must therefore be refused however long the run is.
            const std::string strBody = "[0," + strRun + stop.strStop + "]";
            // "]" right after the comma is a trailing comma.
            const bool bValid = stop.bValid && stop.strStop != "]";
            const eJsonVerdict expected = bValid ? eJsonVerdict::Accepted : eJsonVerdict::Refused;
            const std::string strName = std::string(stop.szName) + " after " + std::to_string(nBefore) + " blanks";
            ASSERT_STREQ(VerdictName(Scan(strBody)), VerdictName(expected)) << strName;
            ASSERT_STREQ(VerdictName(QtVerdict(QByteArray::fromStdString(strBody))), VerdictName(expected))
                << "Qt, " << strName;
            // Here the run follows a number, where a close may come, so the body is accepted; with
            // no blanks it is just "[0]".
            const std::string strTail = "[0" + strRun + "]"; // blanks before a close
            ASSERT_STREQ(VerdictName(Scan(strTail)), "accepted") << strName;
        }
    }
}

// Long runs of text that is not ASCII are judged 16 bytes at a time: a
// sequence that breaks the rule, one at the edges of the rule and one that
// ends the run, at every place relative to the blocks, after a run that
// began with a character and before one that goes on, read at once, one
// byte at a time and cut anywhere. Qt's verdict is the same.
TEST(JsonScan, LongTextJudgedInBlocksKeepsTheVerdict)
{
    static const struct
    {
        const char* szName;
        std::string strInsert;
        bool bValid;
    } s_inserts[] = {
        {"two-byte edges", "\xC2\x80\xDF\xBF", true}, {"three-byte edges", "\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF", true},
        {"four-byte edges", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true}, {"escaped quote", "\\\"", true},
        {"\\u escape", "\\u4e2d", true}, {"control byte", "\x01", true},
        {"lone continuation", "\x80", false}, {"overlong two bytes", "\xC0\x80", false},
        {"overlong C1", "\xC1\xBF", false}, {"overlong three bytes", "\xE0\x9F\xBF", false},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false}, {"encoded surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false}, {"F5 lead byte", "\xF5\x80\x80\x80", false},
        {"FF byte", "\xFF", false}, {"lead byte then ASCII", "\xE4x\xAD", false},
        {"a continuation too many", "\xC3\xA9\xA9", false}, {"cut four bytes, then a lead", "\xF0\x9F\x98\xE4\xB8\xAD", false},
    };
    std::string strAfter;
    // Adds whole three-byte characters, so the text ends at 42 bytes and never inside a character.
    // It keeps non-ASCII text going for more than two blocks after the insert.
    while (strAfter.size() < 40)
        strAfter += "\xE4\xB8\xAD";
    for (const auto& insert : s_inserts) {
        // Each ASCII byte moves the insert by one. It starts at offset 11 + nAscii, from 11 to 51,
        // and so meets every place within a block of 16.
        for (size_t nAscii = 0; nAscii <= 40; ++nAscii) {
            const std::string strBody = "[\"\xE4\xB8\xAD" + std::string(nAscii, 'a') + "\xC3\xA9\xF0\x9F\x98\x80"
                + insert.strInsert + strAfter + "\"]";
            // These bodies are little more than a hundred bytes long, below the cap of 300 in
            // ExpectVerdict, so each is also split at every place.
            ExpectVerdict(std::string(insert.szName) + " after " + std::to_string(nAscii) + " ASCII bytes", strBody,
                          insert.bValid ? eJsonVerdict::Accepted : eJsonVerdict::Refused);
        }
    }
}

// Every prefix of a valid body is refused as a whole body and waits for more
// while it arrives; the body itself is accepted however it was cut.
TEST(JsonScan, BodyInPiecesGetsTheVerdictOfTheWholeBody)
{
    const std::string strBody = "\xEF\xBB\xBF {\"code\" : -12.5e+3, \"message\":\"\xE4\xB8\xAD\\u4e2d\\n\","
                                "\"rows\":[{\"id\":1,\"ok\":true,\"v\":null},[false, 0.5 ,\"" +
        std::string(40, 'x') + "\"]], \"pad\" : \"\" } \r\n";
    ASSERT_EQ(Scan(strBody), eJsonVerdict::Accepted);
    for (size_t n = 0; n < strBody.size(); ++n) {
        // The body ends in a brace and three blanks. The prefix that is three bytes short already
        // ends with that brace and is a complete document, so it and the two longer ones are left
        // out.
        const std::string strPrefix = strBody.substr(0, n);
        // Blanks after the top-level object belong to it.
        if (n >= strBody.size() - 3)
            continue;
        EXPECT_EQ(Scan(strPrefix), eJsonVerdict::Refused) << "prefix of " << n;
        // A new scanner for each prefix, since one that has run keeps its place in the body. Even
        // a cut inside a number, an escape or a character must give More, because the missing
        // bytes may still come.
        CJsonScanner scanner;
        EXPECT_EQ(scanner.Run(reinterpret_cast<const uchar*>(strBody.data()), n, false), eJsonVerdict::More)
            << "prefix of " << n;
    }
    std::vector<size_t> growing;
    // Gives the lengths 1, 2, 4, 7, 11, 17, 26 and so on. Without the + 1 the loop would never
    // end, as 1 * 3 / 2 is 1 again.
    for (size_t n = 1; n < strBody.size(); n = n * 3 / 2 + 1)
        growing.push_back(n);
    EXPECT_EQ(ScanInPieces(strBody, growing), eJsonVerdict::Accepted);
}

// Rows of records, deep nesting and tokens cut anywhere: read at once and
// in two pieces split at every place, the verdict is the one given.
TEST(JsonScan, RowsAndDepthsCutAnywhereKeepTheVerdict)
{
    const std::string strDeep(1000, '[');
    const std::string strDeepEnd(1000, ']');
    // Hides the Row of the enclosing namespace within this test. These rows are checked against
    // the scanner alone; Qt is not asked.
    struct Row
    {
        const char* szName;
        std::string strBody;
        eJsonVerdict verdict;
    };
    // The string row holds "},{" as text, which must not pass for a border between records. The
    // last two rows frame the depth limit: 960 arrays, one object and 70 arrays make 1031 and are
    // refused, with 63 arrays they make exactly 1024 and are accepted.
    const Row rows[] = {
        {"rows in an object", "{\"code\":0,\"rows\":[{\"a\":1},{\"b\":[1,2.5e3]},{\"c\":\"x\"}]}",
         eJsonVerdict::Accepted},
        {"rows at the top", "[{},{\"a\":{}},{}, {} ,{\"z\":null}]", eJsonVerdict::Accepted},
        {"row starts inside a string", "{\"m\":\"},{\\\"a\\\":1},{\",\"rows\":[{},{}]}",
         eJsonVerdict::Accepted},
        {"a value in an object, not in an array", "{\"a\":{},\"b\":{}}", eJsonVerdict::Accepted},
        {"the array closes, members follow",
         "{\"rows\":[{},{\"y\":[]}],\"x\":[{},{\"y\":2}],\"code\":1}", eJsonVerdict::Accepted},
        {"the top array closes, bytes follow", "[{},{}] x", eJsonVerdict::Refused},
        {"the top array closes, blanks follow", "[{},{}] \n", eJsonVerdict::Accepted},
        {"a bad literal after a row start", "[{},{\"a\":tru},{}]", eJsonVerdict::Refused},
        {"a bad byte after a row start", "[{},{\"a\":\"\xC3\x28\"},{}]", eJsonVerdict::Refused},
        {"an escape Qt reads oddly", "[{},{\"a\":\"\\\xC3\xA9\"},{}]", eJsonVerdict::Unsure},
        {"numbers of every length", "[{},{\"a\":12345},{\"b\":-0.5},{\"c\":1e400}]", eJsonVerdict::Refused},
        {"a close that does not match", "[{},{}}", eJsonVerdict::Refused},
        {"the end before the close", "[{},{}", eJsonVerdict::Refused},
        {"rows deep down", strDeep + "{},{}" + strDeepEnd, eJsonVerdict::Accepted},
        {"deep inside a row", "[[{},{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}]]",
         eJsonVerdict::Accepted},
        {"past the limit of depth inside a row",
         std::string(960, '[') + "{},{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}"
             + std::string(960, ']'),
         eJsonVerdict::Refused},
        {"just inside the limit of depth",
         std::string(960, '[') + "{},{\"a\":" + std::string(63, '[') + std::string(63, ']') + "}"
             + std::string(960, ']'),
         eJsonVerdict::Accepted},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.szName);
        ASSERT_EQ(Scan(row.strBody), row.verdict);
        // No cap here, unlike in ExpectVerdict: the deep bodies of about 2000 bytes are cut at
        // every place too, so a body's length weighs quadratically on the run time.
        for (size_t nAt = 0; nAt <= row.strBody.size(); ++nAt)
            ASSERT_EQ(ScanInPieces(row.strBody, {nAt}), row.verdict) << "cut at " << nAt;
    }
}

// The members of a top-level object reach the sink once each, in order,
// however the body was cut; nested members and array elements do not.
TEST(JsonScan, TopLevelMembersReachTheSinkOnceEach)
{
    // Writes each call into one string, so a single comparison checks the order, the number and
    // the content of the calls.
    class CRecorder final : public CJsonMemberSink
    {
    public:
        eJsonVerdict OnKey(const uchar* pStart, const uchar* pEnd, bool bEscaped) override
        {
            m_str += "key:" + std::string(reinterpret_cast<const char*>(pStart), size_t(pEnd - pStart))
                + (bEscaped ? "(escaped)" : "") + " ";
            return eJsonVerdict::Accepted;
        }
        eJsonVerdict OnValue(const stJsonValue& value) override
        {
            // Indexed by the numeric value of eJsonKind, so the names must keep the order of its
            // enumerators.
            static const char* const s_aszKinds[] = {"string", "number", "literal", "object", "array"};
            m_str += s_aszKinds[static_cast<int>(value.kind)];
            // An object or array is recorded by kind alone. It arrives as one value, and the
            // members inside it cause no calls of their own.
            if (value.kind == eJsonKind::String || value.kind == eJsonKind::Number)
                m_str += ":" + std::string(reinterpret_cast<const char*>(value.pStart),
                                           size_t(value.pEnd - value.pStart));
            // JsonNumberValue must give the number whether or not bHasValue is set: the expected
            // text has 12 without the mark and .5 with it. std::to_string prints six decimals,
            // hence 0.500000.
            if (value.kind == eJsonKind::Number)
                m_str += "=" + std::to_string(JsonNumberValue(value)) + (value.bHasValue ? "(read)" : "");
            m_str += " ";
            return eJsonVerdict::Accepted;
        }
        std::string m_str;
    };
    const std::string strBody =
        R"({"a":"x\"y","\u0062":12,"c":{"d":1},"e":[1,{"f":2}],"g":true,"h":1e400,"i":.5})";
    // The value 1e400 overflows, so the record stops after the key h. What came before has already
    // reached the sink, so a sink's content counts only once the scan has ended in Accepted.
    const std::string strOverflow = "key:a string:x\\\"y key:\\u0062(escaped) number:12=12.000000 key:c object "
                                    "key:e array key:g literal key:h ";
    const std::string strExpected = "key:a string:x\\\"y key:\\u0062(escaped) number:12=12.000000 key:c object "
                                    "key:e array key:g literal key:i number:.5=0.500000(read) ";
    const std::string strValid = R"({"a":"x\"y","\u0062":12,"c":{"d":1},"e":[1,{"f":2}],"g":true,"i":.5})";
    // The split runs through every key, escape and value; a member cut in two must be reported
    // once, not once for each call of Run.
    for (size_t nSplit = 0; nSplit <= strValid.size(); ++nSplit) {
        CRecorder recorder;
        CJsonScanner scanner(&recorder);
        const uchar* p = reinterpret_cast<const uchar*>(strValid.data());
        // More is due even when nSplit is the full size: the object is closed, but further bytes
        // could still make the body invalid.
        ASSERT_EQ(scanner.Run(p, nSplit, false), eJsonVerdict::More);
        ASSERT_EQ(scanner.Run(p, strValid.size(), true), eJsonVerdict::Accepted);
        EXPECT_TRUE(scanner.TopIsObject());
        ASSERT_EQ(recorder.m_str, strExpected) << "split at " << nSplit;
    }
    CRecorder recorder;
    CJsonScanner scanner(&recorder);
    EXPECT_EQ(scanner.Run(reinterpret_cast<const uchar*>(strBody.data()), strBody.size(), true),
              eJsonVerdict::Refused);
    EXPECT_EQ(recorder.m_str, strOverflow);

    // With an array on top the sink receives nothing, not even the members of an object that is an
    // element of it.
    CRecorder arrays;
    CJsonScanner arrayScanner(&arrays);
    const std::string strArray = R"([{"a":1},"b"])";
    EXPECT_EQ(arrayScanner.Run(reinterpret_cast<const uchar*>(strArray.data()), strArray.size(), true),
              eJsonVerdict::Accepted);
    EXPECT_FALSE(arrayScanner.TopIsObject());
    EXPECT_EQ(arrays.m_str, "");
}
