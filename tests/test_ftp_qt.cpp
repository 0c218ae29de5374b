// Upload through the Qt network stack against a real FTP server on loopback;
// the login travels in the URL.
#include "ftppeer.h"
#include "ftpserver.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

using namespace vesktest;

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// Qt's error texts may run over several lines; the pins compare them as one.
std::string Flattened(std::string strText)
{
    for (char& c : strText) {
        if (c == '\n')
            c = ' ';
    }
    return strText;
}

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class QtFtp : public FtpTest
{
protected:
    std::string LoginUrl(const std::string& strPath) const
    {
        return m_server.UrlWithLogin(m_server.User(), m_server.Password(), strPath);
    }
};

} // namespace

TEST_F(QtFtp, UploadsArriveByteExactAndUnlogged)
{
    struct stRow
    {
        const char* szName;
        bool bFromFile;
        std::string strContent;
    };
    const std::string strZeros("\0x\0\0y\0", 6);
    const std::vector<stRow> rows = {
        {"file, text", true, "hello qt"},
        {"file, zero bytes", true, strZeros},
        {"file, several MiB", true, PatternBytes(4 * 1024 * 1024 + 3)},
        {"memory, text", false, "hello memory"},
        {"memory, zero bytes", false, strZeros},
        {"memory, several MiB", false, PatternBytes(3 * 1024 * 1024 + 11)},
    };
    int nRow = 0;
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        const std::string strRemote = "qt" + std::to_string(nRow++) + ".bin";
        int nResult = -1;
        if (row.bFromFile) {
            const std::string strLocal = WriteLocalFile(m_local, strRemote, row.strContent);
            nResult = DoUploadFtpFile(strLocal.c_str(), LoginUrl(strRemote).c_str());
        } else {
            nResult = DoUploadFtpFileContent(row.strContent.data(), static_cast<int>(row.strContent.size()),
                                             LoginUrl(strRemote).c_str());
        }
        EXPECT_EQ(nResult, 0);
        EXPECT_TRUE(m_server.FileContent(strRemote) == row.strContent) << "content differs";
    }
    EXPECT_EQ(LoggedMessages(), Lines());
}

TEST_F(QtFtp, WrongPasswordFailsWithMaskedUrl)
{
    const std::string strWrong = "Not-The-Password-5";
    const std::string strUrl = m_server.UrlWithLogin(m_server.User(), strWrong, "denied.txt");
    const std::string strMasked = m_server.UrlWithLogin(m_server.User(), "***", "denied.txt");
    const std::string strLocal = WriteLocalFile(m_local, "denied.txt", "denied");
    // Qt reports a refused login as "authentication required".
    const std::string strErrorStart = "文件上传Ftp失败(" + std::to_string(204) + ")：";

    struct stRow
    {
        const char* szName;
        std::function<int()> fnCall;
        Lines leading; // the lines before the error line
    };
    const std::vector<stRow> rows = {
        {"file", [&] { return DoUploadFtpFile(strLocal.c_str(), strUrl.c_str()); },
         {{6, strMasked}, {6, strLocal}}},
        {"memory", [&] { return DoUploadFtpFileContent("denied", 6, strUrl.c_str()); }, {{6, strMasked}}},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        ClearLog();
        EXPECT_EQ(row.fnCall(), 1);
        Lines logged = LoggedMessages();
        ASSERT_EQ(logged.size(), row.leading.size() + 2);
        EXPECT_EQ(logged.back(), (std::pair<int, std::string>{2, "Ftp服务器最后答复：530 Authentication failed."}));
        logged.pop_back();
        const auto error = logged.back();
        logged.pop_back();
        EXPECT_EQ(logged, row.leading);
        EXPECT_EQ(error.first, 2);
        EXPECT_EQ(error.second.rfind(strErrorStart, 0), 0u) << error.second;
        EXPECT_GT(error.second.size(), strErrorStart.size()) << "Qt's error text is missing";
        for (const auto& line : LoggedMessages())
            EXPECT_EQ(line.second.find(strWrong), std::string::npos) << line.second;
    }
    EXPECT_FALSE(m_server.HasFile("denied.txt"));
}

TEST_F(QtFtp, MissingRemoteFolderFailsWithoutShowingThePassword)
{
    const std::string strMasked = m_server.UrlWithLogin(m_server.User(), "***", "nodir/x.bin");
    const std::string strErrorStart = "文件上传Ftp失败(" + std::to_string(201) + ")：";
    EXPECT_EQ(DoUploadFtpFileContent("x", 1, LoginUrl("nodir/x.bin").c_str()), 1);
    const Lines logged = LoggedMessages();
    ASSERT_EQ(logged.size(), 3u);
    EXPECT_EQ(logged[2], (std::pair<int, std::string>{2, "Ftp服务器最后答复：550 No such file or directory."}));
    EXPECT_EQ(logged[0], (std::pair<int, std::string>{6, strMasked}));
    EXPECT_EQ(logged[1].first, 2);
    EXPECT_EQ(logged[1].second.rfind(strErrorStart, 0), 0u) << logged[1].second;
    // Qt quotes the URL in its error text; it must arrive masked there too.
    EXPECT_NE(logged[1].second.find(strMasked), std::string::npos) << logged[1].second;
    for (const auto& line : logged)
        EXPECT_EQ(line.second.find(m_server.Password()), std::string::npos) << line.second;
}

TEST_F(QtFtp, MissingLocalFileSendsNothing)
{
    const std::string strMissing = m_local.filePath(QStringLiteral("absent.bin")).toStdString();
    EXPECT_EQ(DoUploadFtpFile(strMissing.c_str(), LoginUrl("absent.bin").c_str()), 1);
    EXPECT_EQ(LoggedMessages(), (Lines{{2, "文件上传Ftp失败，本地文件不存在：" + strMissing}}));
    EXPECT_TRUE(m_server.Commands().empty());
    EXPECT_FALSE(m_server.HasFile("absent.bin"));
}

TEST_F(QtFtp, UnreadableLocalPathsSendNothing)
{
    struct stRow
    {
        const char* szName;
        std::string strPath;
    };
    std::vector<stRow> rows;
    const std::string strDir = m_local.filePath(QStringLiteral("folder")).toStdString();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(strDir)));
    rows.push_back({"directory", strDir});
    if (geteuid() != 0) {
        // Root reads any file, so this row only bites for other users.
        const std::string strLocked = WriteLocalFile(m_local, "locked.bin", "locked");
        chmod(strLocked.c_str(), 0);
        rows.push_back({"no read permission", strLocked});
    }
    m_server.PutFile("held.bin", "server copy");
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        ClearLog();
        EXPECT_EQ(DoUploadFtpFile(row.strPath.c_str(), LoginUrl("held.bin").c_str()), 1);
        EXPECT_EQ(LoggedMessages(), (Lines{{2, "文件上传Ftp失败，本地文件无法读取：" + row.strPath}}));
    }
    EXPECT_TRUE(m_server.Commands().empty());
    EXPECT_EQ(m_server.FileContent("held.bin"), "server copy");
}

TEST_F(QtFtp, LineBreakInUrlIsRefused)
{
    m_server.PutFile("victim.bin", "v");
    const std::string strInjected = "%0D%0ADELE%20victim.bin";
    const std::string strLocal = WriteLocalFile(m_local, "l.bin", "l");
    struct stRow
    {
        const char* szName;
        std::string strUrl;
    };
    const std::vector<stRow> rows = {
        {"in the user", m_server.UrlWithLogin(m_server.User() + strInjected, m_server.Password(), "l.bin")},
        {"in the password", m_server.UrlWithLogin(m_server.User(), m_server.Password() + strInjected, "l.bin")},
        {"in the path", LoginUrl("l.bin" + strInjected)},
        {"raw in the path", LoginUrl("l.bin\r\nDELE victim.bin")},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        for (bool bFromFile : {true, false}) {
            SCOPED_TRACE(bFromFile ? "file" : "memory");
            ClearLog();
            const int nResult = bFromFile ? DoUploadFtpFile(strLocal.c_str(), row.strUrl.c_str())
                                          : DoUploadFtpFileContent("l", 1, row.strUrl.c_str());
            EXPECT_EQ(nResult, 1);
            const Lines logged = LoggedMessages();
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].first, 2);
            EXPECT_EQ(logged[0].second.find_first_of("\r\n"), std::string::npos);
        }
    }
    EXPECT_TRUE(m_server.Commands().empty());
    EXPECT_TRUE(m_server.HasFile("victim.bin"));
}

TEST_F(QtFtp, InvalidArgumentsFailSilently)
{
    const std::string strUrl = LoginUrl("n.bin");
    const std::string strLocal = WriteLocalFile(m_local, "n.bin", "n");
    struct stRow
    {
        const char* szName;
        std::function<int()> fnCall;
    };
    const std::vector<stRow> rows = {
        {"file, null path", [&] { return DoUploadFtpFile(nullptr, strUrl.c_str()); }},
        {"file, empty path", [&] { return DoUploadFtpFile("", strUrl.c_str()); }},
        {"file, null URL", [&] { return DoUploadFtpFile(strLocal.c_str(), nullptr); }},
        {"file, empty URL", [&] { return DoUploadFtpFile(strLocal.c_str(), ""); }},
        {"memory, null data", [&] { return DoUploadFtpFileContent(nullptr, 1, strUrl.c_str()); }},
        {"memory, length 0", [&] { return DoUploadFtpFileContent("n", 0, strUrl.c_str()); }},
        {"memory, negative length", [&] { return DoUploadFtpFileContent("n", -5, strUrl.c_str()); }},
        {"memory, null URL", [&] { return DoUploadFtpFileContent("n", 1, nullptr); }},
        {"memory, empty URL", [&] { return DoUploadFtpFileContent("n", 1, ""); }},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        EXPECT_EQ(row.fnCall(), 1);
    }
    EXPECT_EQ(LoggedMessages(), Lines());
    EXPECT_TRUE(m_server.Commands().empty());
    EXPECT_FALSE(m_server.HasFile("n.bin"));
}

TEST_F(QtFtp, FailuresCarryQtsCodeAndText)
{
    struct stRow
    {
        const char* szName;
        std::string strUrl;
        std::string strMasked;
        int nError;
        std::string strText;
        std::string strReply; // the server's last reply, when it said anything
    };
    const std::string strClosedPort = std::to_string(ClosedPort());
    const std::string strClosed = "ftp://u:p@127.0.0.1:" + strClosedPort + "/x.bin";
    const std::string strClosedMasked = "ftp://u:***@127.0.0.1:" + strClosedPort + "/x.bin";
    const auto masked = [&](const std::string& strPath) {
        return m_server.UrlWithLogin(m_server.User(), "***", strPath);
    };
    const std::vector<stRow> rows = {
        {"log-in refused", m_server.UrlWithLogin(m_server.User(), "Wrong-1", "a.bin"), masked("a.bin"), 204,
         "Logging in to 127.0.0.1 failed: authentication required", "530 Authentication failed."},
        {"missing remote folder", LoginUrl("nodir/a.bin"), masked("nodir/a.bin"), 201,
         "Error while uploading " + masked("nodir/a.bin") + ": Uploading file failed: No such file or directory.",
         "550 No such file or directory."},
        {"no file name", LoginUrl(""), masked(""), 202, "Cannot open " + masked("") + ": is a directory", ""},
        {"connection refused", strClosed, strClosedMasked, 1,
         "Connecting to host failed: Connection refused to host 127.0.0.1", ""},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        ClearLog();
        EXPECT_EQ(DoUploadFtpFileContent("data", 4, row.strUrl.c_str()), 1);
        Lines logged = LoggedMessages();
        for (auto& line : logged)
            line.second = Flattened(line.second);
        Lines expected{{6, row.strMasked}, {2, "文件上传Ftp失败(" + std::to_string(row.nError) + ")：" + row.strText}};
        if (!row.strReply.empty())
            expected.push_back({2, "Ftp服务器最后答复：" + row.strReply});
        EXPECT_EQ(logged, expected);
    }
    EXPECT_FALSE(m_server.HasFile("a.bin"));
}

TEST_F(QtFtp, FailureLineIsOneLine)
{
    const std::string strUrl = "ftp://u:p@127.0.0.1:" + std::to_string(ClosedPort()) + "/x.bin";
    EXPECT_EQ(DoUploadFtpFileContent("data", 4, strUrl.c_str()), 1);
    const Lines logged = LoggedMessages();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back().second.find_first_of("\r\n"), std::string::npos) << logged.back().second;
}

TEST_F(QtFtp, PathTravelsAsUtf8FromTheRoot)
{
    m_server.PutFile("sub/keep.txt", "keep");
    struct stRow
    {
        const char* szName;
        std::string strPath;
        std::string strStor;
    };
    const std::vector<stRow> rows = {
        {"blank, in a folder", "sub/a%20b.txt", "STOR /sub/a b.txt"},
        {"Chinese", "\xe4\xb8\xad\xe6\x96\x87.txt", "STOR /\xe4\xb8\xad\xe6\x96\x87.txt"},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        m_server.ClearCommands();
        EXPECT_EQ(DoUploadFtpFileContent("utf8", 4, LoginUrl(row.strPath).c_str()), 0);
        EXPECT_TRUE(m_server.Received(row.strStor)) << row.strStor;
    }
    EXPECT_EQ(m_server.FileContent("sub/a b.txt"), "utf8");
    EXPECT_EQ(LoggedMessages(), Lines());
}

TEST_F(QtFtp, LoginComesOnlyFromTheUrl)
{
    EXPECT_EQ(DoUploadFtpFileContent("anon", 4, m_server.Url("anon.bin").c_str()), 1);
    EXPECT_TRUE(m_server.Received("USER anonymous"));
    EXPECT_TRUE(LogContains(2, "文件上传Ftp失败(204)：Logging in to 127.0.0.1 failed: authentication required"));
    EXPECT_FALSE(m_server.HasFile("anon.bin"));
}

TEST(QtFtpLogin, LoginBytesAreQtsOwn)
{
    struct stRow
    {
        const char* szName;
        std::string strLogin; // user information of the URL, with its "@"
        std::string strUser;
        std::string strPass;
    };
    const std::vector<stRow> rows = {
        {"none: anonymous", "", "USER anonymous", "PASS anonymous@"},
        {"UTF-8, escaped", "us%C3%A9r:p%3As%C3%A9@", "USER us\xc3\xa9r", "PASS p:s\xc3\xa9"},
    };
    OnInit();
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        // The peer says yes to everything, which fails at the data connection.
        FtpPeer peer(FtpPeerMode::SilentOnCommand, "NONE");
        const std::string strUrl = peer.Url("l.bin").insert(6, row.strLogin);
        EXPECT_EQ(DoUploadFtpFileContent("l", 1, strUrl.c_str()), 1);
        const std::vector<std::string> commands = peer.Commands();
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands[0], row.strUser);
        EXPECT_EQ(commands[1], row.strPass);
    }
    DoRelease(false, nullptr);
}

TEST(QtFtpHttp, HttpUrlIsAnHttpPut)
{
    TestHttpServer server;
    std::string strBody;
    server.On("PUT", "/up.bin", [&](const httplib::Request& req, httplib::Response& res) {
        strBody = req.body;
        res.status = 201;
    });
    server.Reply("PUT", "/refused.bin", 403, "no");
    OnInit();
    ClearLog();
    const std::string strData("put\0data", 8);
    EXPECT_EQ(DoUploadFtpFileContent(strData.data(), static_cast<int>(strData.size()),
                                     (server.BaseUrl() + "up.bin").c_str()),
              0);
    EXPECT_TRUE(strBody == strData);
    ASSERT_EQ(server.RequestCount(), 1u);
    EXPECT_EQ(server.Requests()[0].strMethod, "PUT");

    EXPECT_EQ(DoUploadFtpFileContent("x", 1, (server.BaseUrl() + "refused.bin").c_str()), 1);
    const Lines logged = LoggedMessages();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], (std::pair<int, std::string>{6, server.BaseUrl() + "refused.bin"}));
    EXPECT_EQ(logged[1].second.rfind("文件上传Ftp失败(201)：", 0), 0u) << logged[1].second;
    DoRelease(false, nullptr);
}

TEST(QtFtpHostile, EndlessRepliesAreBounded)
{
    const std::vector<std::pair<const char*, FtpPeerMode>> modes = {
        {"endless reply line", FtpPeerMode::EndlessLine},
        {"endless greeting", FtpPeerMode::EndlessGreeting},
    };
    QTemporaryDir local;
    const std::string strLocal = WriteLocalFile(local, "h.bin", "hostile");
    OnInit();
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.first);
        FtpPeer peer(mode.second);
        const std::string strUrl = peer.UrlWithLogin("h.bin");
        const size_t nPeakBefore = PeakResidentBytes();
        ClearLog();
        EXPECT_EQ(DoUploadFtpFile(strLocal.c_str(), strUrl.c_str()), 1);
        EXPECT_EQ(DoUploadFtpFileContent("hostile", 7, strUrl.c_str()), 1);
        EXPECT_LT(PeakResidentBytes() - nPeakBefore, size_t(64) << 20);
        EXPECT_LT(peer.BytesStreamed(), FtpPeer::sm_nStreamBound) << "the client read to the peer's bound";
        const Lines logged = LoggedMessages();
        ASSERT_FALSE(logged.empty());
        EXPECT_EQ(logged.back().first, 2);
        EXPECT_EQ(logged.back().second.rfind("文件上传Ftp失败(", 0), 0u) << logged.back().second;
    }
    DoRelease(false, nullptr);
}

// ---- Limits that take their 30 seconds (ctest label "slow") -----------------------

namespace {

// Both Qt uploads against a server that accepts and never greets.
void ExpectSilentServerAbandoned(bool bFromFile)
{
    FtpPeer peer(FtpPeerMode::Silent);
    QTemporaryDir local;
    const std::string strLocal = WriteLocalFile(local, "s.bin", "silent");
    const std::string strUrl = peer.UrlWithLogin("s.bin");
    OnInit();
    ClearLog();
    const auto start = std::chrono::steady_clock::now();
    const int nResult = bFromFile ? DoUploadFtpFile(strLocal.c_str(), strUrl.c_str())
                                  : DoUploadFtpFileContent("silent", 6, strUrl.c_str());
    EXPECT_EQ(nResult, 1);
    EXPECT_GE(SecondsSince(start), 29.0);
    Lines expected = {{6, "ftp://u:***@127.0.0.1:" + strUrl.substr(strUrl.find("127.0.0.1:") + 10)}};
    if (bFromFile)
        expected.emplace_back(6, strLocal);
    expected.emplace_back(2, "文件上传Ftp失败(5)：Operation canceled");
    EXPECT_EQ(LoggedMessages(), expected);
    DoRelease(false, nullptr);
}

} // namespace

TEST(QtFtpSlow, SilentServerAbandonsMemoryUpload)
{
    ExpectSilentServerAbandoned(false);
}

TEST(QtFtpSlow, SilentServerAbandonsFileUpload)
{
    ExpectSilentServerAbandoned(true);
}

TEST(QtFtpSlow, ThrottledUploadThatKeepsMovingSucceeds)
{
    // About 64 KiB/s: the upload needs well over the 30 s of the inactivity limit.
    TestFtpServer server(VESK_TEST_SOURCE_DIR "/support/ftpserver.py", "vesk", "Pw-4711", "throttled");
    ASSERT_TRUE(server.IsRunning());
    const std::string strContent = PatternBytes(3500 * 1000);
    OnInit();
    ClearLog();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DoUploadFtpFileContent(strContent.data(), static_cast<int>(strContent.size()),
                                     server.UrlWithLogin(server.User(), server.Password(), "slow.bin").c_str()),
              0);
    EXPECT_GT(SecondsSince(start), 30.0) << "the throttle was too weak to show anything";
    EXPECT_TRUE(server.FileContent("slow.bin") == strContent) << "content differs";
    EXPECT_EQ(LoggedMessages(), Lines());
    DoRelease(false, nullptr);
}
