#ifndef BENCHDATA_H
#define BENCHDATA_H

// Payloads shared by the benchmark server and client, the same on every run.

#include <cstddef>
#include <cstdio>
#include <random>
#include <string>

namespace vbench {

// A service reply envelope of exactly nSize bytes (at least 64): "code" 0
// and rows of records, as a select returns them, padded to the size.
inline std::string ServiceReply(size_t nSize)
{
    static const char szHead[] = "{\"code\":0,\"message\":\"\",\"rows\":[";
    static const char szTail[] = "],\"pad\":\"\"}";
    const size_t nTail = sizeof(szTail) - 1;
    std::string str(szHead);
    str.reserve(nSize);
    char szRow[128];
    for (unsigned n = 1;; ++n) {
        const int nRow = std::snprintf(szRow, sizeof(szRow),
                                       "%s{\"id\":%u,\"name\":\"用户%u\",\"score\":%u.5,\"active\":%s}",
                                       n == 1 ? "" : ",", n, n, n % 100, n % 3 ? "true" : "false");
        if (str.size() + size_t(nRow) + nTail > nSize)
            break;
        str.append(szRow, size_t(nRow));
    }
    str += "],\"pad\":\"";
    str.append(nSize > str.size() + 2 ? nSize - str.size() - 2 : 0, 'x');
    str += "\"}";
    return str;
}

// The same envelope with its payload in one string member, which is far
// lighter to parse than rows of records.
inline std::string ServiceReplyString(size_t nSize)
{
    std::string str = "{\"code\":0,\"message\":\"\",\"data\":\"";
    str.append(nSize > str.size() + 2 ? nSize - str.size() - 2 : 0, 'd');
    str += "\"}";
    return str;
}

// nSize bytes of every value, zero included.
inline std::string PatternFile(size_t nSize)
{
    std::string str(nSize, '\0');
    for (size_t i = 0; i < nSize; ++i)
        str[i] = char((i * 131u + (i >> 12)) & 0xFF);
    return str;
}

// Words of ideographs from the table's block between ASCII words and
// punctuation, cut to whole characters; the same seed gives the same text
// on every run.
inline std::string MixedText(size_t nBytes)
{
    std::mt19937 gen(20902);
    std::uniform_int_distribution<int> ideograph(0x4E00, 0x9FA5);
    std::uniform_int_distribution<int> wordLen(1, 6);
    std::uniform_int_distribution<int> letter('a', 'z');
    static const char* const szPunct[] = {" ", "，", "。", ", ", "2024", "!"};
    std::string str;
    str.reserve(nBytes + 64);
    while (str.size() < nBytes) {
        for (int i = wordLen(gen); i > 0; --i) {
            // Every ideograph of the block is three bytes of UTF-8.
            const int c = ideograph(gen);
            str += char(0xE0 | (c >> 12));
            str += char(0x80 | ((c >> 6) & 0x3F));
            str += char(0x80 | (c & 0x3F));
        }
        str += szPunct[gen() % 6];
        for (int i = wordLen(gen); i > 0; --i)
            str += char(letter(gen));
        str += ' ';
    }
    str.resize(nBytes);
    while (!str.empty() && (static_cast<unsigned char>(str.back()) & 0xC0) == 0x80)
        str.pop_back();
    if (!str.empty() && static_cast<unsigned char>(str.back()) >= 0xC0)
        str.pop_back();
    return str;
}

// The envelope around a payload of values made by fnValue(n), n from 1 on,
// separated by commas, to exactly nSize bytes (padded as ServiceReply is).
template <typename FnValue>
std::string EnvelopeOf(size_t nSize, FnValue fnValue)
{
    static const char szHead[] = "{\"code\":0,\"message\":\"\",\"rows\":[";
    static const char szTail[] = "],\"pad\":\"\"}";
    const size_t nTail = sizeof(szTail) - 1;
    std::string str(szHead);
    str.reserve(nSize);
    std::string strValue;
    for (unsigned n = 1;; ++n) {
        strValue = n == 1 ? "" : ",";
        fnValue(n, strValue);
        if (str.size() + strValue.size() + nTail > nSize)
            break;
        str += strValue;
    }
    str += "],\"pad\":\"";
    str.append(nSize > str.size() + 2 ? nSize - str.size() - 2 : 0, 'x');
    str += "\"}";
    return str;
}

// Long strings: rows of texts of about 4 KiB, ASCII words between ideographs.
inline std::string LongStrings(size_t nSize)
{
    const std::string strText = MixedText(64 * 1024);
    return EnvelopeOf(nSize, [&](unsigned n, std::string& str) {
        const size_t nFrom = (n * 977u) % (strText.size() - 5000);
        size_t nStart = nFrom;
        while ((static_cast<unsigned char>(strText[nStart]) & 0xC0) == 0x80)
            ++nStart;
        size_t nEnd = nStart + 4000;
        while ((static_cast<unsigned char>(strText[nEnd]) & 0xC0) == 0x80)
            ++nEnd;
        str += '"';
        str.append(strText, nStart, nEnd - nStart);
        str += '"';
    });
}

// Number-heavy arrays: rows of 16 numbers, integers, fractions and exponents.
inline std::string NumberArrays(size_t nSize)
{
    return EnvelopeOf(nSize, [](unsigned n, std::string& str) {
        char sz[64];
        str += '[';
        for (unsigned i = 0; i < 16; ++i) {
            const unsigned v = n * 16 + i;
            switch (i % 4) {
            case 0: std::snprintf(sz, sizeof sz, "%u", v * 2654435761u); break;
            case 1: std::snprintf(sz, sizeof sz, "-%u.%02u", v % 100000, v % 100); break;
            case 2: std::snprintf(sz, sizeof sz, "%u.%06ue%d", v % 10, v % 1000000, int(v % 40) - 20); break;
            default: std::snprintf(sz, sizeof sz, "%u", v % 1000); break;
            }
            if (i)
                str += ',';
            str += sz;
        }
        str += ']';
    });
}

// Nested objects: rows of 20 members, two of them objects of 20 members.
inline std::string NestedObjects(size_t nSize)
{
    const auto members = [](unsigned n, unsigned nDepth, std::string& str, const auto& self) -> void {
        char sz[96];
        str += '{';
        for (unsigned i = 0; i < 20; ++i) {
            if (i)
                str += ',';
            std::snprintf(sz, sizeof sz, "\"field_%u\":", i);
            str += sz;
            if (nDepth == 0 && (i == 7 || i == 15)) {
                self(n + i, 1, str, self);
                continue;
            }
            switch (i % 5) {
            case 0: std::snprintf(sz, sizeof sz, "%u", n * 31 + i); break;
            case 1: std::snprintf(sz, sizeof sz, "\"value %u\"", n + i); break;
            case 2: std::snprintf(sz, sizeof sz, "%s", (n + i) % 2 ? "true" : "null"); break;
            case 3: std::snprintf(sz, sizeof sz, "%u.25", (n + i) % 1000); break;
            default: std::snprintf(sz, sizeof sz, "\"名称%u\"", n % 97); break;
            }
            str += sz;
        }
        str += '}';
    };
    return EnvelopeOf(nSize, [&](unsigned n, std::string& str) { members(n, 0, str, members); });
}

} // namespace vbench

#endif
