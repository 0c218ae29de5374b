// The project's log library, VeskQLogd.so: every line is in its file when
// the call that wrote it returns, whole and in the format a reader expects,
// whether it comes straight from a host or through the library's bridge.
#include "testsupport.h"
#include "veskqlogapi.h"
#include "vesksqlwebinterface.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLibrary>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using FnInitial = int (*)(const char*);
using FnWriteLog = int (*)(const char*, int, const char*);

QString ProjectLogLibrary()
{
    return QStringLiteral(VESK_BINARY_DIR "/bin/VeskQLogd.so");
}

// A log name of this process alone, and its file beside the executable.
std::string UniqueName(const char* szWhat)
{
    return std::string("veskqlog-test-") + szWhat + "-" + std::to_string(QCoreApplication::applicationPid());
}

QString LogPath(const std::string& strName)
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/log/") + QString::fromStdString(strName)
        + QStringLiteral(".log");
}

std::vector<std::string> FileLines(const std::string& strName)
{
    return vesktest::NonEmptyLines(LogPath(strName).toStdString());
}

class CProjectLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_lib.setFileName(ProjectLogLibrary());
        ASSERT_TRUE(m_lib.load()) << m_lib.errorString().toStdString();
        m_fnInitial = reinterpret_cast<FnInitial>(m_lib.resolve("Initial"));
        m_fnWriteLog = reinterpret_cast<FnWriteLog>(m_lib.resolve("WriteLog"));
        ASSERT_TRUE(m_fnInitial && m_fnWriteLog);
    }
    void TearDown() override
    {
        for (const std::string& strName : m_names)
            QFile::remove(LogPath(strName));
    }
    std::string Name(const char* szWhat)
    {
        m_names.push_back(UniqueName(szWhat));
        QFile::remove(LogPath(m_names.back()));
        return m_names.back();
    }

    QLibrary m_lib;
    FnInitial m_fnInitial = nullptr;
    FnWriteLog m_fnWriteLog = nullptr;
    std::vector<std::string> m_names;
};

} // namespace

// Read back after each call, with the library still loaded: nothing waits in
// a buffer for a later call or for the unload.
TEST_F(CProjectLog, EachLineIsInTheFileWhenTheCallReturns)
{
    const std::string strName = Name("each");
    ASSERT_EQ(m_fnInitial(strName.c_str()), 0);
    const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} \\[(.*)\\] (-?\\d+) (.*)$"));
    const struct
    {
        int nLevel;
        const char* szText;
    } rows[] = {{1, "第一行"}, {6, ""}, {2, "with %s and %d inside"}, {-7, "negative level"}};
    for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
        ASSERT_EQ(m_fnWriteLog(strName.c_str(), rows[i].nLevel, rows[i].szText), 0);
        const std::vector<std::string> lines = FileLines(strName);
        ASSERT_EQ(lines.size(), i + 1) << "line " << i << " not on disk when the call returned";
        const QRegularExpressionMatch match = line.match(QString::fromStdString(lines.back()));
        ASSERT_TRUE(match.hasMatch()) << lines.back();
        EXPECT_EQ(match.captured(1).toStdString(), strName);
        EXPECT_EQ(match.captured(2).toInt(), rows[i].nLevel);
        EXPECT_EQ(match.captured(3).toStdString(), rows[i].szText);
    }
}

// Lines of two logs interleaved, from several threads: each lands whole in
// its own file, none lost.
TEST_F(CProjectLog, InterleavedLogsAndThreadsKeepEveryLineWhole)
{
    const std::string strFirst = Name("first");
    const std::string strSecond = Name("second");
    const int nThreads = 4;
    const int nLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < nThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < nLines; ++i) {
                const std::string strText = "t" + std::to_string(t) + " line " + std::to_string(i);
                m_fnWriteLog((i % 2 ? strSecond : strFirst).c_str(), 6, strText.c_str());
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& strName : {strFirst, strSecond}) {
        const std::vector<std::string> lines = FileLines(strName);
        ASSERT_EQ(lines.size(), static_cast<size_t>(nThreads * nLines / 2)) << strName;
        for (const std::string& strLine : lines)
            EXPECT_NE(strLine.find("] 6 t"), std::string::npos) << strLine;
    }
}

// Through the bridge, as a host sees it: the lines of a call are on disk
// when the exported function returns.
TEST_F(CProjectLog, LinesOfAnExportedCallAreOnDiskWhenItReturns)
{
    const std::string strName = Name("bridge");
    ASSERT_TRUE(CVeskQLogApi::Load(ProjectLogLibrary()));
    CVeskQLogApi::DoInitial(QString::fromStdString(strName));
    char buf[32] = {};
    ASSERT_EQ(DoWord2Pyjc("中国", buf, sizeof(buf)), 0);
    const std::vector<std::string> lines = FileLines(strName);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] 1 中国"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("] 6 汉字拼音简称：中国，ZG"), std::string::npos) << lines[1];
    CVeskQLogApi::UnLoad();
}
