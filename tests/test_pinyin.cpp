// Pinyin initials: the caller's buffer, the log lines and the letter table.
#include "testsupport.h"
#include "vesksqlwebinterface.h"
#include "word2pyjc.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>

using namespace vesktest;

namespace {

const char* const g_szEmptyText = "汉字拼音简称：文本内容为空!";
const char* const g_szTooSmall = "汉字拼音简称：内存地址太小!";
const char* const g_szBufferShort = "汉字拼音简称：缓存太小!";

// One call of DoWord2Pyjc and what it must leave behind. A refused call has an empty strBytes,
// which makes the test demand that the whole buffer is unchanged.
struct stCopyCase
{
    const char* szName;
    const char* szText;   // nullptr: no text
    bool bNullBuffer;
    int nBufLen;
    int nResult;
    std::string strBytes; // what lands at the start of the buffer
    const char* szError;  // level-2 message expected, or nullptr
};

// A size of 8 or less is refused whatever the text, and beyond that the result must be shorter
// than the buffer. "Hello SJ!" has 9 bytes, so 9 is refused and 10 fits. "SJK2024，CS" has 3 + 4 +
// 3 + 2 = 12 bytes, as the comma takes three in UTF-8, so 12 is refused and 13 fits.
const stCopyCase g_copyCases[] = {
    {"two ideographs in 9 bytes", "中国", false, 9, 0, "ZG", nullptr},
    {"city name", "北京市", false, 9, 0, "BJS", nullptr},
    {"result as long as the buffer", "Hello 世界!", false, 9, 1, "", g_szBufferShort},
    {"result one byte shorter", "Hello 世界!", false, 10, 0, "Hello SJ!", nullptr},
    {"chong qing keeps Z", "重庆", false, 9, 0, "ZQ", nullptr},
    {"chang sha keeps Z", "长沙", false, 9, 0, "ZS", nullptr},
    {"size 8", "中", false, 8, 1, "", g_szTooSmall},
    {"size 0", "中", false, 0, 1, "", g_szTooSmall},
    {"negative size", "中", false, -5, 1, "", g_szTooSmall},
    {"null text", nullptr, false, 16, 1, "", g_szEmptyText},
    {"null buffer", "中国", true, 16, 1, "", g_szEmptyText},
    {"null text before size", nullptr, false, 0, 1, "", g_szEmptyText},
    {"empty text", "", false, 9, 0, "", nullptr},
    {"extension A passes through", "㐀乙", false, 9, 0, "㐀Y", nullptr},
    {"last entry and the next code point", "龥龦", false, 9, 0, "Y龦", nullptr},
    {"full-width comma counts three bytes", "数据库2024，测试", false, 12, 1, "", g_szBufferShort},
    {"full-width comma fits", "数据库2024，测试", false, 13, 0, "SJK2024，CS", nullptr},
    {"outside the basic plane", "𠀀中", false, 9, 0, "𠀀Z", nullptr},
    {"invalid UTF-8 becomes U+FFFD", "\xff中", false, 9, 0, "\xEF\xBF\xBDZ", nullptr},
    {"lower case and digits", "abc123", false, 9, 0, "abc123", nullptr},
};

// Goes through QString and skips the caller's buffer and its size rules. Invalid UTF-8 has already
// become U+FFFD when ToChineseSpell sees the text.
std::string Convert(const std::string& strText)
{
    return CWord2Pyjc::ToChineseSpell(QString::fromStdString(strText)).toStdString();
}

} // namespace

// Every row: the result, the copied bytes, an untouched tail and the error line.
TEST(Pinyin, CopiesIntoCallerBufferByTheRules)
{
    OnInit();
    for (const stCopyCase& row : g_copyCases) {
        SCOPED_TRACE(row.szName);
        ClearLog();
        // Eight spare bytes lie behind the size that the call is told, so a write past the end
        // shows up in the comparison. The maximum with 0 keeps a negative size from turning into a
        // huge size_t: -5 gives 8 bytes, 9 gives 17.
        const size_t nSize = static_cast<size_t>(std::max(row.nBufLen, 0)) + 8;
        std::string strBuf = Filled(nSize);
        char* pBuf = row.bNullBuffer ? nullptr : &strBuf[0];

        EXPECT_EQ(DoWord2Pyjc(row.szText, pBuf, row.nBufLen), row.nResult);
        EXPECT_EQ(strBuf.substr(0, row.strBytes.size()), row.strBytes);
        // The tail starts directly behind the result, so this also fixes that no terminating zero
        // is written. Callers have to fill the buffer with zeros beforehand if they want to read
        // it as a C string.
        EXPECT_EQ(strBuf.substr(row.strBytes.size()), Filled(nSize - row.strBytes.size()))
            << "bytes after the result were written";
        if (row.szError) {
            EXPECT_TRUE(LogContains(2, row.szError));
        } else {
            // A successful call may log its input and result, but nothing at level 2, the level of
            // the errors.
            for (const auto& message : LoggedMessages())
                EXPECT_NE(message.first, 2) << message.second;
        }
    }
}

// The checks come before the text is read or logged.
TEST(Pinyin, RefusedCallLogsOnlyItsError)
{
    OnInit();
    // 8 is the largest size refused outright. The log must hold the error alone, without the
    // level-1 line that otherwise repeats the input.
    for (int nBufLen : {8, 0, -1}) {
        ClearLog();
        char buf[16] = {};
        EXPECT_EQ(DoWord2Pyjc("中国", buf, nBufLen), 1);
        const std::vector<std::pair<int, std::string>> expected = {{2, g_szTooSmall}};
        EXPECT_EQ(LoggedMessages(), expected) << "nBufLen " << nBufLen;
    }
}

// A successful call logs the input at level 1 and then input and result together at level 6, also
// for an empty text. The row with %1 and %2 guards the way the second line is built: with chained
// QString::arg calls, a placeholder inside the text would be replaced by the next argument.
TEST(Pinyin, LogsInputAndResultLines)
{
    OnInit();
    struct stRow
    {
        const char* szText;
        std::vector<std::pair<int, std::string>> lines;
    };
    const stRow rows[] = {
        {"中国", {{1, "中国"}, {6, "汉字拼音简称：中国，ZG"}}},
        {"", {{1, ""}, {6, "汉字拼音简称：，"}}},
        // Placeholders inside the text stay as they are.
        {"中%1国%2", {{1, "中%1国%2"}, {6, "汉字拼音简称：中%1国%2，Z%1G%2"}}},
    };
    for (const stRow& row : rows) {
        ClearLog();
        char buf[64] = {};
        EXPECT_EQ(DoWord2Pyjc(row.szText, buf, sizeof(buf)), 0) << row.szText;
        EXPECT_EQ(LoggedMessages(), row.lines) << row.szText;
    }
}

// The length of the result is known only after converting, so this refusal comes later than the
// one for a size of 8 or less: both normal lines are logged first and the error follows. The
// result has 9 bytes, exactly the size of the buffer.
TEST(Pinyin, BufferTooShortLogsAfterTheResultLine)
{
    OnInit();
    ClearLog();
    char buf[9] = {};
    EXPECT_EQ(DoWord2Pyjc("Hello 世界!", buf, sizeof(buf)), 1);
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "Hello 世界!"}, {6, "汉字拼音简称：Hello 世界!，Hello SJ!"}, {2, g_szBufferShort}};
    EXPECT_EQ(LoggedMessages(), expected);
}

// No initialisation and no log library bound: the conversion still works.
TEST(Pinyin, WorksBeforeInitialisationAndSilently)
{
    // OnInit() is not called here. The two letters take the first 2 of 16 bytes, and the other 14
    // must keep their filling.
    std::string strBuf = Filled(16);
    EXPECT_EQ(DoWord2Pyjc("汉字", &strBuf[0], 16), 0);
    EXPECT_EQ(strBuf, "HZ" + Filled(14));
    EXPECT_TRUE(RecordedLog().empty());
}

// The table has one letter per character and takes no account of the word around it. 行, 长 and 重
// have several readings, and these rows pin the letter chosen for each. 一 and 龥 are the first and
// the last entry.
TEST(PinyinTable, TellingEntries)
{
    struct stEntry
    {
        const char* szChar;
        char cLetter;
    };
    const stEntry entries[] = {
        {"一", 'Y'}, {"丁", 'D'}, {"七", 'Q'}, {"中", 'Z'}, {"国", 'G'}, {"汉", 'H'},
        {"字", 'Z'}, {"行", 'H'}, {"长", 'Z'}, {"重", 'Z'}, {"龥", 'Y'},
    };
    for (const stEntry& entry : entries)
        EXPECT_EQ(Convert(entry.szChar), std::string(1, entry.cLetter)) << entry.szChar;
}

// One common character for each letter in use, spread over the whole block,
// so that a shifted or reordered table shows.
TEST(PinyinTable, CommonCharactersGiveTheirInitials)
{
    // The 23 letters are the alphabet without I, U and V, with which no pinyin syllable begins.
    EXPECT_EQ(Convert("爱北测的儿发国汉京库了们你欧平七人数天我学一中"), "ABCDEFGHJKLMNOPQRSTWXYZ");
    EXPECT_EQ(Convert("我们的数据库服务器在上海和广州"), "WMDSJKFWQZSHHGZ");
}

TEST(PinyinTable, CoversTheBlockWithRealLetters)
{
    const QString& strTable = CWord2Pyjc::strChineseFirstPY;
    // The block runs from U+4E00 to U+9FA5, which makes 20902 entries. The index is the distance
    // from U+4E00, so one missing or extra entry would shift the letters of all characters behind
    // it.
    ASSERT_EQ(strTable.size(), 20902);
    for (int i = 0; i < strTable.size(); ++i) {
        const ushort c = strTable.at(i).unicode();
        // I, U and V are shut out as well, since they could only come from a damaged table.
        const bool bLetter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'U' && c != 'V';
        ASSERT_TRUE(bLetter) << "U+" << std::hex << (0x4E00 + i) << " has " << char(c);
    }
}

// Conversion keeps the number and places of the UTF-16 units.
TEST(PinyinTable, KeepsUnitCountAndPlaces)
{
    // The character outside the basic plane takes two UTF-16 units, so this text has 9 units for 8
    // characters. Both halves must pass through unchanged, as must the comma and the two
    // ideographs outside the table.
    const QString strText = QString::fromUtf8("a中\xF0\xA0\x80\x80，龦㐀国z");
    const QString strResult = CWord2Pyjc::ToChineseSpell(strText);
    ASSERT_EQ(strResult.size(), strText.size());
    EXPECT_EQ(strResult, QString::fromUtf8("aZ\xF0\xA0\x80\x80，龦㐀Gz"));
    // A null QString is accepted and gives an empty result.
    EXPECT_TRUE(CWord2Pyjc::ToChineseSpell(QString()).isEmpty());
}

// The conversion reads UTF-8 itself; it must give the bytes of the Qt road
// (decode, convert, encode) for every kind of malformed input and with every
// buffer size around the result's length and around three bytes per input
// byte, where it changes how it builds the result.
TEST(Pinyin, MatchesQtDecodingByteForByte)
{
    struct stRow
    {
        const char* szName;
        std::string strText;
        std::string strExpected; // as Qt 5.15 decodes it
    };
    const std::string strFffd = "\xEF\xBF\xBD";
    // Each byte that cannot be decoded becomes its own U+FFFD of three bytes, so a result can be
    // longer than its input: the two bytes of the cut byte order mark turn into six. In the row
    // cut by ASCII the literal is split because a is a hex digit and would otherwise be read as
    // part of the escape.
    const stRow rows[] = {
        {"leading byte order mark dropped", "\xEF\xBB\xBF中", "Z"},
        {"second byte order mark kept", "\xEF\xBB\xBF\xEF\xBB\xBF中", "\xEF\xBB\xBFZ"},
        {"byte order mark after text kept", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
        {"byte order mark alone", "\xEF\xBB\xBF", ""},
        {"cut byte order mark", "\xEF\xBB", strFffd + strFffd},
        {"overlong slash", "\xC0\xAF中", strFffd + strFffd + "Z"},
        {"overlong three bytes", "\xE0\x80\xAF", strFffd + strFffd + strFffd},
        {"encoded surrogate", "\xED\xA0\x80中", strFffd + strFffd + strFffd + "Z"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", strFffd + strFffd + strFffd + strFffd},
        {"lead byte F5", "\xF5\x80", strFffd + strFffd},
        {"stray continuation", "\x80国\xBF", strFffd + "G" + strFffd},
        {"ideograph cut at the end", "中\xE4\xB8", "Z" + strFffd + strFffd},
        {"ideograph cut by ASCII", "\xE4\xB8" "a", strFffd + strFffd + "a"},
        {"non-BMP then ideograph", "\xF0\x9F\x98\x80中", "\xF0\x9F\x98\x80Z"},
        {"noncharacter passes", "\xEF\xBF\xBF中", "\xEF\xBF\xBFZ"},
        {"table edges", "\xE4\xB7\xBF一龥\xE9\xBE\xA6", "\xE4\xB7\xBFYY\xE9\xBE\xA6"},
        {"long ASCII run", std::string(40, 'x') + "中" + std::string(9, 'y'),
         std::string(40, 'x') + "Z" + std::string(9, 'y')},
    };
    OnInit();
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        // Checks the expected text against Qt first, so that a wrong expectation is not blamed on
        // DoWord2Pyjc.
        ASSERT_EQ(Convert(row.strText), row.strExpected) << "the Qt road itself";
        const int nResult = static_cast<int>(row.strExpected.size());
        // Three bytes for each input byte is the most a result can need, reached when every byte
        // is invalid: F4 90 80 80 gives 12. The 3 added on top let the loop run past that limit.
        const int nMax = 3 * static_cast<int>(row.strText.size()) + 3;
        // Starts at 9 because smaller sizes are refused before the text is read. The long ASCII
        // run has 52 bytes of input and 50 of result, so sizes 9 to 50 must be refused and 51 to
        // 159 must succeed.
        for (int nBufLen = 9; nBufLen <= std::max(nMax, nResult + 2); ++nBufLen) {
            std::string strBuf = Filled(static_cast<size_t>(nBufLen));
            const int nCalled = DoWord2Pyjc(row.strText.c_str(), &strBuf[0], nBufLen);
            if (nResult < nBufLen) {
                ASSERT_EQ(nCalled, 0) << "nBufLen " << nBufLen;
                ASSERT_EQ(strBuf, row.strExpected + Filled(strBuf.size() - row.strExpected.size()))
                    << "nBufLen " << nBufLen;
            } else {
                ASSERT_EQ(nCalled, 1) << "nBufLen " << nBufLen;
                // A refused call must not leave part of a result behind, even if the lack of room
                // is noticed late in the conversion.
                ASSERT_EQ(strBuf, Filled(strBuf.size())) << "nBufLen " << nBufLen;
            }
        }
    }
}
