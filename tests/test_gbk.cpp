// The GBK conversion of FTP paths: every build gives the bytes the Qt 5
// build gives, for names inside GB2312, for the GBK-only characters of
// personal names, for traditional forms and for characters GBK lacks.
#include "fileaccess.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

namespace {

struct stGbkCase
{
    const char* szName;  // UTF-8
    const char* szBytes; // GBK, as the Qt 5 build writes it
    bool bRoundTrip;     // the bytes read back as the name
};

const stGbkCase g_gbkCases[] = {
    {"张伟", "\xd5\xc5\xce\xb0", true},
    {"王芳", "\xcd\xf5\xb7\xbc", true},
    {"陈静", "\xb3\xc2\xbe\xb2", true},
    {"司马懿", "\xcb\xbe\xc2\xed\xdc\xb2", true},
    // Outside GB2312: the two-byte forms GBK added.
    {"朱镕基", "\xd6\xec\xe9\x46\xbb\xf9", true},
    {"王喆", "\xcd\xf5\x86\xb4", true},
    {"李堃", "\xc0\xee\x88\xd2", true},
    {"张昇", "\xd5\xc5\x95\x4e", true},
    {"刘玥", "\xc1\xf5\xab\x68", true},
    {"陈赟", "\xb3\xc2\xda\x53", true},
    {"周犇", "\xd6\xdc\xa0\xc4", true},
    {"吴珺", "\xce\xe2\xac\x42", true},
    {"郑頔", "\xd6\xa3\xee\x45", true},
    {"龘", "\xfd\x93", true},
    {"丂乂", "\x81\x40\x81\x56", true},
    // Traditional forms.
    {"張偉", "\x8f\x88\x82\xa5", true},
    {"歐陽修", "\x9a\x57\xea\x96\xd0\xde", true},
    {"諸葛亮", "\xd6\x54\xb8\xf0\xc1\xc1", true},
    // Names in file paths, with ASCII and punctuation around them.
    {"李 明", "\xc0\xee\x20\xc3\xf7", true},
    {"王小明.txt", "\xcd\xf5\xd0\xa1\xc3\xf7.txt", true},
    {"報告_2024.xls", "\x88\xf3\xb8\xe6_2024.xls", true},
    {"Li Wei", "Li Wei", true},
    {"々〆ー·—～", "\xa1\xa9\xa9\x65\xa9\x60\xa1\xa4\xa1\xaa\xa1\xab", true},
    {"€", "\x80", true},
    // What GBK lacks becomes "?".
    {"𠮷野家", "?\xd2\xb0\xbc\xd2", false},
    {"金正恩김정은", "\xbd\xf0\xd5\xfd\xb6\xf7???", false},
};

} // namespace

TEST(Gbk, NamesGiveTheQt5BuildsBytes)
{
    for (const stGbkCase& row : g_gbkCases) {
        const QString strName = QString::fromUtf8(row.szName);
        const QByteArray baGbk = FileAccess::ToSpecialEncoding(strName).toLatin1();
        EXPECT_EQ(baGbk.toHex(' '), QByteArray(row.szBytes).toHex(' ')) << row.szName;
        const QString strBack = FileAccess::FromSpecialEncoding(QString::fromLatin1(row.szBytes));
        EXPECT_EQ(strBack == strName, row.bRoundTrip) << row.szName << ": " << strBack.toStdString();
    }
}
