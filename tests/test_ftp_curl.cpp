// Upload and delete through libcurl against a real FTP server on loopback.
#include "ftppeer.h"
#include "ftpserver.h"
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vesktest;

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// Adjacent literals are joined at compile time, so the macro must expand to a string literal.
// Tests that start a server of their own pass this path; the fixture's tests use m_server.
const char* const g_szScript = VESK_TEST_SOURCE_DIR "/support/ftpserver.py";

// Tests on this fixture share one pattern: call an exported function, then compare its result (0
// for success, 1 for failure), the files on m_server, the commands the server received and the
// logged lines. Local files go into m_local. A logged line is a pair of level and text, compared
// in order.
class CurlFtp : public FtpTest
{
protected:
    const std::string& User() const { return m_server.User(); }
    const std::string& Password() const { return m_server.Password(); }
};

bool LogLibraryLoaded()
{
    const QByteArray baPath = (QCoreApplication::applicationDirPath() + "/VeskQLogd.so").toLocal8Bit();
    // RTLD_NOLOAD returns a handle only if the library is already in the process, so asking
    // doesn't load it. A handle that is returned still counts as a reference, hence the dlclose.
    void* pLib = dlopen(baPath.constData(), RTLD_NOW | RTLD_NOLOAD);
    if (pLib)
        dlclose(pLib);
    return pLib != nullptr;
}

// Searches the text of every logged line whatever its level, for checks that something must not
// appear anywhere.
bool AnyLineContains(const std::string& strPart)
{
    for (const auto& line : LoggedMessages()) {
        if (line.second.find(strPart) != std::string::npos)
            return true;
    }
    return false;
}

} // namespace

// File and memory uploads run through one table, since they must store the same bytes and differ
// only in the success text. The rows cover what tends to break a transfer: zero bytes, an empty
// file, content larger than one buffer and directories that don't exist yet.
TEST_F(CurlFtp, UploadsArriveByteExact)
{
    struct stRow
    {
        const char* szName;
        bool bFromFile;
        std::string strContent;
        std::string strRemote;
    };
    // The length is given explicitly because construction from a plain literal would stop at the
    // first zero byte and keep only "a". The seven bytes are a, 0, b, 0, 0, c, 0.
    const std::string strZeros("a\0b\0\0c\0", 7);
    const std::vector<stRow> rows = {
        {"file, text", true, "hello ftp\r\n", "plain.txt"},
        {"file, zero bytes", true, strZeros, "zeros.bin"},
        {"file, several MiB", true, PatternBytes(5 * 1024 * 1024 + 17), "big.bin"},
        {"file, empty", true, std::string(), "empty.bin"},
        {"file, missing directories", true, "deep", "x/y/z/deep.txt"},
        {"memory, text", false, "hello memory", "mem.txt"},
        {"memory, zero bytes", false, strZeros, "memzeros.bin"},
        {"memory, several MiB", false, PatternBytes(6 * 1024 * 1024 + 5), "membig.bin"},
        {"memory, missing directories", false, "deep", "m/n/deep.txt"},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        ClearLog();
        const std::string strUrl = m_server.Url(row.strRemote);
        int nResult = -1;
        Lines expected;
        // Both kinds of upload log the size in bytes first, so this line is expected before the
        // branch. For the "hello ftp" row it ends in 11, counting the carriage return and line
        // feed.
        expected.emplace_back(1, "获取文件大小: " + std::to_string(row.strContent.size()));
        if (row.bFromFile) {
            // Takes the part after the last slash: "x/y/z/deep.txt" gives "deep.txt". For a name
            // without a slash, rfind returns npos, and adding 1 wraps to 0, so the whole name is
            // kept.
            const std::string strLocal = WriteLocalFile(m_local, row.strRemote.substr(row.strRemote.rfind('/') + 1),
                                                        row.strContent);
            nResult = DoCurlUploadFtpFile(User().c_str(), Password().c_str(), strLocal.c_str(), strUrl.c_str());
            expected.emplace_back(6, "上传成功: " + strUrl);
        } else {
            nResult = DoCurlUploadFtpFileContent(User().c_str(), Password().c_str(), row.strContent.data(),
                                                 static_cast<int>(row.strContent.size()), strUrl.c_str());
            expected.emplace_back(6, "上传内存成功: " + strUrl);
        }
        EXPECT_EQ(nResult, 0);
        ASSERT_TRUE(m_server.HasFile(row.strRemote));
        // Compared inside EXPECT_TRUE so that a mismatch prints a short note and not several MiB
        // of binary data.
        EXPECT_TRUE(m_server.FileContent(row.strRemote) == row.strContent) << "content differs";
        EXPECT_EQ(LoggedMessages(), expected);
    }
}

// A length of 0 is a valid upload even with a null pointer, while null data with length 1 is
// refused in InvalidArgumentsFailSilently. Only the length decides whether the pointer matters.
TEST_F(CurlFtp, EmptyMemoryBlockUploadsEmptyFile)
{
    struct stRow
    {
        const char* szName;
        const char* pData;
        std::string strRemote;
    };
    static const char s_cByte = 'x';
    const std::vector<stRow> rows = {
        {"pointer given", &s_cByte, "zero1.bin"},
        {"null pointer", nullptr, "zero2.bin"},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        // Existing content makes the check meaningful: the upload has to replace it with an empty
        // file, and a call that sent nothing would leave "old content" behind.
        m_server.PutFile(row.strRemote, "old content");
        EXPECT_EQ(DoCurlUploadFtpFileContent(User().c_str(), Password().c_str(), row.pData, 0,
                                             m_server.Url(row.strRemote).c_str()),
                  0);
        EXPECT_TRUE(m_server.HasFile(row.strRemote));
        EXPECT_EQ(m_server.FileContent(row.strRemote), "");
    }
}

// Names are passed in as UTF-8 and must reach the server as GBK, for upload and delete alike. The
// content isn't converted: it comes back exactly as written.
TEST_F(CurlFtp, ChineseNamesTravelAsGbk)
{
    const std::string strRemote = "报表/中文.txt";
    const std::string strContent = "内容";
    const std::string strLocal = WriteLocalFile(m_local, "本地.txt", strContent);
    const std::string strUrl = m_server.Url(strRemote);

    ASSERT_EQ(DoCurlUploadFtpFile(User().c_str(), Password().c_str(), strLocal.c_str(), strUrl.c_str()), 0);
    // The server decodes GBK: a UTF-8 name would land under another name.
    EXPECT_TRUE(m_server.Received("STOR \xd6\xd0\xce\xc4.txt"));
    EXPECT_TRUE(m_server.HasFile(strRemote));
    EXPECT_EQ(m_server.FileContent(strRemote), strContent);
    EXPECT_TRUE(LogContains(6, "上传成功: " + strUrl)) << "the URL is logged as given, not as GBK";

    const std::string strMemRemote = "报表/内存中文.bin";
    ASSERT_EQ(DoCurlUploadFtpFileContent(User().c_str(), Password().c_str(), "abc", 3,
                                         m_server.Url(strMemRemote).c_str()),
              0);
    EXPECT_EQ(m_server.FileContent(strMemRemote), "abc");

    m_server.ClearCommands();
    ASSERT_EQ(DoCurlDeleteFtpFile(User().c_str(), Password().c_str(), strUrl.c_str()), 0);
    EXPECT_TRUE(m_server.Received("DELE \xd6\xd0\xce\xc4.txt"));
    EXPECT_FALSE(m_server.HasFile(strRemote));
}

TEST_F(CurlFtp, WrongPasswordFailsAndKeepsPasswordsOutOfLog)
{
    const std::string strWrong = "Wrong-Secret-93";
    const std::string strLocal = WriteLocalFile(m_local, "w.txt", "data");
    m_server.PutFile("keep.txt", "keep");
    const std::string strPlain = m_server.Url("w.txt");
    const std::string strWithLogin = m_server.UrlWithLogin(User(), strWrong, "w.txt");
    const std::string strMasked = m_server.UrlWithLogin(User(), "***", "w.txt");
    const std::string strDelete = m_server.Url("keep.txt");
    const std::string strCodes = " ftp返回码530 curl返回码" + std::to_string(CURLE_LOGIN_DENIED);
    const std::pair<int, std::string> reply{2, "Ftp服务器最后答复：530 Authentication failed."};

    struct stRow
    {
        const char* szName;
        std::function<int()> fnCall;
        Lines expected;
    };
    const std::vector<stRow> rows = {
        {"file, password argument",
         [&] { return DoCurlUploadFtpFile(User().c_str(), strWrong.c_str(), strLocal.c_str(), strPlain.c_str()); },
         {{1, "获取文件大小: 4"}, {6, "上传失败: " + strPlain}, {2, "上传失败" + strCodes}, reply}},
        {"file, password in URL",
         [&] { return DoCurlUploadFtpFile("", "", strLocal.c_str(), strWithLogin.c_str()); },
         {{1, "获取文件大小: 4"}, {6, "上传失败: " + strMasked}, {2, "上传失败" + strCodes}, reply}},
        {"memory, password argument",
         [&] { return DoCurlUploadFtpFileContent(User().c_str(), strWrong.c_str(), "data", 4, strPlain.c_str()); },
         {{1, "获取文件大小: 4"}, {6, "上传内存失败: " + strPlain}, {2, "上传内存失败" + strCodes}, reply}},
        {"memory, password in URL",
         [&] { return DoCurlUploadFtpFileContent("", "", "data", 4, strWithLogin.c_str()); },
         {{1, "获取文件大小: 4"}, {6, "上传内存失败: " + strMasked}, {2, "上传内存失败" + strCodes}, reply}},
        {"delete, password argument",
         [&] { return DoCurlDeleteFtpFile(User().c_str(), strWrong.c_str(), strDelete.c_str()); },
         {{1, m_server.Url()}, {1, "keep.txt"}, {6, "删除失败: " + strDelete}, {2, "删除失败" + strCodes}, reply}},
        {"delete, password in URL",
         [&] {
             return DoCurlDeleteFtpFile("", "", m_server.UrlWithLogin(User(), strWrong, "keep.txt").c_str());
         },
         {{1, m_server.UrlWithLogin(User(), "***")},
          {1, "keep.txt"},
          {6, "删除失败: " + m_server.UrlWithLogin(User(), "***", "keep.txt")},
          {2, "删除失败" + strCodes}, reply}},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        ClearLog();
        EXPECT_EQ(row.fnCall(), 1);
        EXPECT_EQ(LoggedMessages(), row.expected);
        EXPECT_FALSE(AnyLineContains(strWrong));
    }
    EXPECT_FALSE(m_server.HasFile("w.txt"));
    EXPECT_TRUE(m_server.HasFile("keep.txt"));
}

// A login argument counts only when user and password are both non-empty. Otherwise the login in
// the URL applies, and without one libcurl logs in as "anonymous", which this server refuses. So
// the row with a user but an empty password must not send that user name.
TEST_F(CurlFtp, IncompleteCredentialsLogInAsTheUrlSays)
{
    struct stRow
    {
        const char* szName;
        std::string strUser;
        std::string strPassword;
        bool bLoginInUrl;
        int nExpected;
    };
    const std::vector<stRow> rows = {
        {"empty user", "", Password(), false, 1},
        {"empty password", User(), "", false, 1},
        {"both empty", "", "", false, 1},
        {"both empty, login in URL", "", "", true, 0},
    };
    const std::string strLocal = WriteLocalFile(m_local, "anon.txt", "anon");
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        const std::string strUrl = row.bLoginInUrl ? m_server.UrlWithLogin(User(), Password(), "anon.txt")
                                                   : m_server.Url("anon.txt");
        struct stCall
        {
            const char* szOperation;
            std::function<int()> fnCall;
        };
        // The order matters in the row that logs in: the uploads create anon.txt, and the delete
        // that follows needs it to exist to return 0.
        const std::vector<stCall> calls = {
            {"file", [&] { return DoCurlUploadFtpFile(row.strUser.c_str(), row.strPassword.c_str(),
                                                      strLocal.c_str(), strUrl.c_str()); }},
            {"memory", [&] { return DoCurlUploadFtpFileContent(row.strUser.c_str(), row.strPassword.c_str(),
                                                               "anon", 4, strUrl.c_str()); }},
            {"delete", [&] { return DoCurlDeleteFtpFile(row.strUser.c_str(), row.strPassword.c_str(),
                                                        strUrl.c_str()); }},
        };
        for (const stCall& call : calls) {
            SCOPED_TRACE(call.szOperation);
            // Without clearing, a USER line from the previous call would satisfy the check for
            // this one.
            m_server.ClearCommands();
            EXPECT_EQ(call.fnCall(), row.nExpected);
            const std::string strUserLine = "USER " + (row.bLoginInUrl ? User() : std::string("anonymous"));
            EXPECT_TRUE(m_server.Received(strUserLine)) << strUserLine;
        }
    }
}

TEST_F(CurlFtp, DeletesExistingFileWithoutPrintingTheListing)
{
    m_server.PutFile("dir/a.txt", "to go");
    // The neighbour would show up in a listing of the directory, and it also proves that the
    // delete removes only the named file.
    m_server.PutFile("dir/listed-neighbour.txt", "stays");
    const std::string strUrl = m_server.Url("dir/a.txt");

    // libcurl writes received data to standard output unless told otherwise, so a directory
    // listing fetched along the way would appear there. The capture has to end before the checks,
    // so that their own output isn't swallowed.
    testing::internal::CaptureStdout();
    const int nResult = DoCurlDeleteFtpFile(User().c_str(), Password().c_str(), strUrl.c_str());
    const std::string strStdout = testing::internal::GetCapturedStdout();

    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(strStdout, "");
    EXPECT_FALSE(m_server.HasFile("dir/a.txt"));
    EXPECT_TRUE(m_server.HasFile("dir/listed-neighbour.txt"));
    EXPECT_TRUE(m_server.Received("DELE a.txt"));
    // The URL is split at its last slash: the part up to and including the slash is logged first,
    // then the name, then the outcome with the whole URL.
    EXPECT_EQ(LoggedMessages(), (Lines{{1, m_server.Url("dir/")}, {1, "a.txt"}, {6, "删除成功: " + strUrl}}));
}

TEST_F(CurlFtp, DeleteFailuresCarryTheServersCode)
{
    struct stRow
    {
        const char* szName;
        std::string strPath;
        std::string strDirUrl;
        std::string strName;
        std::string strCommand;
        long nFtpCode;
        std::string strReply;
    };
    m_server.PutFile("dir/other.txt", "stays");
    const std::vector<stRow> rows = {
        {"missing file", "dir/missing.txt", m_server.Url("dir/"), "missing.txt", "DELE missing.txt", 550,
         "550 No such file or directory."},
        {"URL ends with a slash", "dir/", m_server.Url("dir/"), "", "DELE ", 501,
         "501 Syntax error: command needs an argument."},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        ClearLog();
        m_server.ClearCommands();
        const std::string strUrl = m_server.Url(row.strPath);
        EXPECT_EQ(DoCurlDeleteFtpFile(User().c_str(), Password().c_str(), strUrl.c_str()), 1);
        EXPECT_TRUE(m_server.Received(row.strCommand));
        EXPECT_EQ(LoggedMessages(),
                  (Lines{{1, row.strDirUrl},
                         {1, row.strName},
                         {6, "删除失败: " + strUrl},
                         {2, "删除失败 ftp返回码" + std::to_string(row.nFtpCode) + " curl返回码" +
                                 std::to_string(CURLE_QUOTE_ERROR)},
                         {2, "Ftp服务器最后答复：" + row.strReply}}));
    }
    EXPECT_TRUE(m_server.HasFile("dir/other.txt"));
}

// "x" can't be split, so the directory and the name are both logged as empty and no connection is
// made. Only the level of the last line is checked, which leaves its codes open.
TEST_F(CurlFtp, DeleteUrlWithoutSlashFailsWithoutContact)
{
    EXPECT_EQ(DoCurlDeleteFtpFile(User().c_str(), Password().c_str(), "x"), 1);
    const Lines logged = LoggedMessages();
    ASSERT_EQ(logged.size(), 4u);
    EXPECT_EQ(logged[0], (std::pair<int, std::string>{1, ""}));
    EXPECT_EQ(logged[1], (std::pair<int, std::string>{1, ""}));
    EXPECT_EQ(logged[2], (std::pair<int, std::string>{6, "删除失败: x"}));
    EXPECT_EQ(logged[3].first, 2);
    EXPECT_TRUE(m_server.Commands().empty());
}

// A line break ends an FTP command, so the text after it would go out as a second command and
// delete b.txt. Raw CR, LF and CRLF are covered as well as their percent-encoded forms in upper
// and lower case, because the name is decoded before it is sent.
TEST_F(CurlFtp, LineBreakInDeleteNameIsRefused)
{
    m_server.PutFile("dir/a.txt", "a");
    m_server.PutFile("dir/b.txt", "b");
    for (const std::string& strTail :
         {std::string("a.txt\r\nDELE b.txt"), std::string("a.txt\nDELE b.txt"), std::string("a.txt\rDELE b.txt"),
          std::string("a.txt%0D%0ADELE%20b.txt"), std::string("a.txt%0aDELE%20b.txt")}) {
        SCOPED_TRACE(strTail);
        ClearLog();
        EXPECT_EQ(DoCurlDeleteFtpFile(User().c_str(), Password().c_str(), m_server.Url("dir/" + strTail).c_str()),
                  1);
        const Lines logged = LoggedMessages();
        // A single line of level 2 shows that the call stops before the point where the directory
        // and name are normally logged. Its text must hold no line break either, or one message
        // would look like several.
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].first, 2);
        EXPECT_EQ(logged[0].second.find_first_of("\r\n"), std::string::npos) << "the line break reached the log";
    }
    EXPECT_TRUE(m_server.Commands().empty());
    EXPECT_TRUE(m_server.HasFile("dir/a.txt"));
    EXPECT_TRUE(m_server.HasFile("dir/b.txt"));
}

// The same rule as for names applies to the login, since user and password are sent as the
// arguments of USER and PASS. All three operations must refuse before connecting, so the command
// list stays empty.
TEST_F(CurlFtp, LineBreakInLoginIsRefused)
{
    m_server.PutFile("victim.txt", "v");
    const std::string strLocal = WriteLocalFile(m_local, "l.txt", "l");
    const std::string strUrl = m_server.Url("l.txt");
    const std::string strInjected = "\r\nDELE victim.txt";
    const std::string strUser = User() + strInjected;
    const std::string strPassword = Password() + strInjected;
    struct stRow
    {
        const char* szName;
        std::function<int()> fnCall;
    };
    const std::vector<stRow> rows = {
        {"file, user", [&] { return DoCurlUploadFtpFile(strUser.c_str(), Password().c_str(), strLocal.c_str(), strUrl.c_str()); }},
        {"file, password", [&] { return DoCurlUploadFtpFile(User().c_str(), strPassword.c_str(), strLocal.c_str(), strUrl.c_str()); }},
        {"memory, user", [&] { return DoCurlUploadFtpFileContent(strUser.c_str(), Password().c_str(), "l", 1, strUrl.c_str()); }},
        {"memory, password", [&] { return DoCurlUploadFtpFileContent(User().c_str(), strPassword.c_str(), "l", 1, strUrl.c_str()); }},
        {"delete, user", [&] { return DoCurlDeleteFtpFile(strUser.c_str(), Password().c_str(), strUrl.c_str()); }},
        {"delete, password", [&] { return DoCurlDeleteFtpFile(User().c_str(), strPassword.c_str(), strUrl.c_str()); }},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        ClearLog();
        EXPECT_EQ(row.fnCall(), 1);
        const Lines logged = LoggedMessages();
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].first, 2);
        // Searching for the genuine password also covers the altered one, because that begins with
        // it.
        EXPECT_EQ(logged[0].second.find(Password()), std::string::npos) << "the password reached the log";
    }
    EXPECT_TRUE(m_server.Commands().empty());
    EXPECT_TRUE(m_server.HasFile("victim.txt"));
}

// Bad arguments return 1 without a log line and without contact, unlike a missing local file,
// which is logged. Not even the size line may appear, so the arguments are checked before anything
// else happens.
TEST_F(CurlFtp, InvalidArgumentsFailSilently)
{
    const std::string strUrl = m_server.Url("n.txt");
    const std::string strLocal = WriteLocalFile(m_local, "n.txt", "n");
    // User() and Password() return references, so these pointers remain usable in the lambdas
    // below and don't point into temporaries.
    const char* szUser = User().c_str();
    const char* szPassword = Password().c_str();
    struct stRow
    {
        const char* szName;
        std::function<int()> fnCall;
    };
    const std::vector<stRow> rows = {
        {"file, null user", [&] { return DoCurlUploadFtpFile(nullptr, szPassword, strLocal.c_str(), strUrl.c_str()); }},
        {"file, null password", [&] { return DoCurlUploadFtpFile(szUser, nullptr, strLocal.c_str(), strUrl.c_str()); }},
        {"file, null URL", [&] { return DoCurlUploadFtpFile(szUser, szPassword, strLocal.c_str(), nullptr); }},
        {"file, null path", [&] { return DoCurlUploadFtpFile(szUser, szPassword, nullptr, strUrl.c_str()); }},
        {"file, empty path", [&] { return DoCurlUploadFtpFile(szUser, szPassword, "", strUrl.c_str()); }},
        {"memory, null user", [&] { return DoCurlUploadFtpFileContent(nullptr, szPassword, "n", 1, strUrl.c_str()); }},
        {"memory, null password", [&] { return DoCurlUploadFtpFileContent(szUser, nullptr, "n", 1, strUrl.c_str()); }},
        {"memory, null URL", [&] { return DoCurlUploadFtpFileContent(szUser, szPassword, "n", 1, nullptr); }},
        {"memory, negative length", [&] { return DoCurlUploadFtpFileContent(szUser, szPassword, "n", -1, strUrl.c_str()); }},
        {"memory, null data", [&] { return DoCurlUploadFtpFileContent(szUser, szPassword, nullptr, 1, strUrl.c_str()); }},
        {"delete, null user", [&] { return DoCurlDeleteFtpFile(nullptr, szPassword, strUrl.c_str()); }},
        {"delete, null password", [&] { return DoCurlDeleteFtpFile(szUser, nullptr, strUrl.c_str()); }},
        {"delete, null URL", [&] { return DoCurlDeleteFtpFile(szUser, szPassword, nullptr); }},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        EXPECT_EQ(row.fnCall(), 1);
    }
    EXPECT_EQ(LoggedMessages(), Lines());
    EXPECT_TRUE(m_server.Commands().empty());
}

// Opening a file in a mode that creates it would turn a missing path into an empty upload and wipe
// the server's copy. The checks cover both halves: no local file appears, and the remote one keeps
// its content.
TEST_F(CurlFtp, MissingLocalFileIsNeitherCreatedNorSent)
{
    m_server.PutFile("held.txt", "the server's copy");
    const std::string strMissing = m_local.filePath(QStringLiteral("absent.txt")).toStdString();

    EXPECT_EQ(DoCurlUploadFtpFile(User().c_str(), Password().c_str(), strMissing.c_str(),
                                  m_server.Url("held.txt").c_str()),
              1);
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(strMissing)));
    EXPECT_EQ(m_server.FileContent("held.txt"), "the server's copy");
    EXPECT_TRUE(m_server.Commands().empty());
    EXPECT_EQ(LoggedMessages(), (Lines{{2, "文件上传Ftp失败，本地文件不存在：" + strMissing}}));
}

// A directory exists but can't be read as a file, so it gets the "cannot be read" text and not the
// "does not exist" text of the previous test.
TEST_F(CurlFtp, UnusableLocalPathsAreRefusedBeforeSending)
{
    const std::string strDir = m_local.filePath(QStringLiteral("subdir")).toStdString();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(strDir)));
    EXPECT_EQ(DoCurlUploadFtpFile(User().c_str(), Password().c_str(), strDir.c_str(), m_server.Url("d.txt").c_str()),
              1);
    EXPECT_EQ(LoggedMessages(), (Lines{{2, "文件上传Ftp失败，本地文件无法读取：" + strDir}}));
    EXPECT_TRUE(m_server.Commands().empty());
}

TEST_F(CurlFtp, ReadOnlyLocalFileUploadsUnchanged)
{
    const std::string strLocal = WriteLocalFile(m_local, "ro.txt", "read only");
    // Without write permission the upload works only if the file is opened for reading alone.
    ASSERT_EQ(chmod(strLocal.c_str(), 0444), 0);
    EXPECT_EQ(DoCurlUploadFtpFile(User().c_str(), Password().c_str(), strLocal.c_str(), m_server.Url("ro.txt").c_str()),
              0);
    EXPECT_EQ(m_server.FileContent("ro.txt"), "read only");
    QFile file(QString::fromStdString(strLocal));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll().toStdString(), "read only");
}

TEST_F(CurlFtp, UnreadableLocalFileIsRefused)
{
    // Permission bits don't stop root from reading, so under root the upload would succeed and the
    // check would mean nothing.
    if (geteuid() == 0)
        GTEST_SKIP() << "root reads any file";
    const std::string strLocal = WriteLocalFile(m_local, "locked.txt", "locked");
    ASSERT_EQ(chmod(strLocal.c_str(), 0), 0);
    EXPECT_EQ(DoCurlUploadFtpFile(User().c_str(), Password().c_str(), strLocal.c_str(),
                                  m_server.Url("locked.txt").c_str()),
              1);
    EXPECT_EQ(LoggedMessages(), (Lines{{2, "文件上传Ftp失败，本地文件无法读取：" + strLocal}}));
    EXPECT_TRUE(m_server.Commands().empty());
}

// These calls create no client, so without one the log library stays unbound.
TEST(CurlFtpSilent, WorksWithoutLogLibrary)
{
    // Another test in the same process may already have loaded the log library, and then its
    // absence can't be tested.
    if (LogLibraryLoaded())
        GTEST_SKIP() << "needs a process of its own, as ctest runs it";
    TestFtpServer server(g_szScript);
    ASSERT_TRUE(server.IsRunning());
    EXPECT_EQ(DoCurlUploadFtpFileContent(server.User().c_str(), server.Password().c_str(), "quiet", 5,
                                         server.Url("quiet.txt").c_str()),
              0);
    EXPECT_EQ(server.FileContent("quiet.txt"), "quiet");
    EXPECT_EQ(DoCurlDeleteFtpFile(server.User().c_str(), server.Password().c_str(),
                                  server.Url("quiet.txt").c_str()),
              0);
    EXPECT_FALSE(server.HasFile("quiet.txt"));
    // Upload and delete have both succeeded by now, so an empty record shows that they work
    // without a log and don't load one themselves.
    EXPECT_TRUE(RecordedLog().empty());
}

// A character that GBK lacks must stop the call before it connects. If the name were cut at that
// character, "q/a" would remain, so a file with exactly that name is placed on the server to show
// whether it was touched.
TEST_F(CurlFtp, UrlThatGbkCannotCarryIsRefusedBeforeSending)
{
    m_server.PutFile("q/a", "the file a stays");
    const std::string strLocal = WriteLocalFile(m_local, "emoji.txt", "emoji");
    struct stRow
    {
        const char* szName;
        std::string strUrl;
        std::string strLogged;
        std::function<int(const std::string&)> fnCall;
    };
    // The literal is split after \x80 because a hex escape takes in every hex digit that follows,
    // and the b of "b.txt" is one. Joined together, it would be read as part of the escape.
    const std::string strLoginUrl = m_server.UrlWithLogin(User(), Password(), "q/a\xf0\x9f\x98\x80" "b.txt");
    const std::vector<stRow> rows = {
        {"file, emoji", m_server.Url("q/a\xf0\x9f\x98\x80" "b.txt"), m_server.Url("q/a\xf0\x9f\x98\x80" "b.txt"),
         [&](const std::string& u) { return DoCurlUploadFtpFile(User().c_str(), Password().c_str(), strLocal.c_str(), u.c_str()); }},
        {"memory, Hangul", m_server.Url("q/a\xed\x95\x9c" "b.txt"), m_server.Url("q/a\xed\x95\x9c" "b.txt"),
         [&](const std::string& u) { return DoCurlUploadFtpFileContent(User().c_str(), Password().c_str(), "x", 1, u.c_str()); }},
        {"delete, emoji, password in the URL", strLoginUrl,
         m_server.UrlWithLogin(User(), "***", "q/a\xf0\x9f\x98\x80" "b.txt"),
         [&](const std::string& u) { return DoCurlDeleteFtpFile("", "", u.c_str()); }},
    };
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        ClearLog();
        EXPECT_EQ(row.fnCall(row.strUrl), 1);
        // The URL is logged in its original UTF-8 form, since it has no GBK form. A password in it
        // is masked here too.
        EXPECT_EQ(LoggedMessages(), (Lines{{2, "Ftp地址含有GBK无法表示的字符: " + row.strLogged}}));
    }
    EXPECT_TRUE(m_server.Commands().empty());
    EXPECT_EQ(m_server.FileContent("q/a"), "the file a stays");
}

// An upload decodes the URL, so delete has to decode the name the same way before building its
// command: "a%20b%25.txt" becomes "a b%.txt". Sending the encoded text would ask for a file that
// doesn't exist.
TEST_F(CurlFtp, PercentEncodedNameIsDeletedByTheUrlThatUploadedIt)
{
    const std::string strUrl = m_server.Url("dir%20x/a%20b%25.txt");
    ASSERT_EQ(DoCurlUploadFtpFileContent(User().c_str(), Password().c_str(), "ab", 2, strUrl.c_str()), 0);
    ASSERT_EQ(m_server.FileContent("dir x/a b%.txt"), "ab");
    ClearLog();
    EXPECT_EQ(DoCurlDeleteFtpFile(User().c_str(), Password().c_str(), strUrl.c_str()), 0);
    EXPECT_TRUE(m_server.Received("DELE a b%.txt"));
    EXPECT_FALSE(m_server.HasFile("dir x/a b%.txt"));
    // The log shows the name as the caller wrote it.
    EXPECT_EQ(LoggedMessages(),
              (Lines{{1, m_server.Url("dir%20x/")}, {1, "a%20b%25.txt"}, {6, "删除成功: " + strUrl}}));
}

// %00 decodes to a zero byte, which would end the name as a C string and leave "a.txt", a file
// that exists. The call must fail without contact, so the FTP code is 0. Unlike a line break, this
// is found after the directory and name have been logged.
TEST_F(CurlFtp, DecodedZeroByteInDeleteNameIsRefused)
{
    m_server.PutFile("dir/a.txt", "a");
    const std::string strUrl = m_server.Url("dir/a.txt%00b");
    EXPECT_EQ(DoCurlDeleteFtpFile(User().c_str(), Password().c_str(), strUrl.c_str()), 1);
    EXPECT_EQ(LoggedMessages(), (Lines{{1, m_server.Url("dir/")},
                                       {1, "a.txt%00b"},
                                       {6, "删除失败: " + strUrl},
                                       {2, "删除失败 ftp返回码0 curl返回码" + std::to_string(CURLE_URL_MALFORMAT)}}));
    EXPECT_TRUE(m_server.Commands().empty());
    EXPECT_TRUE(m_server.HasFile("dir/a.txt"));
}

// Deleting must not depend on the server being able to list the directory, so the server runs in
// its "no-list" mode.
TEST(CurlFtpNoListing, DeleteNeedsNoListing)
{
    TestFtpServer server(g_szScript, "vesk", "Pw-4711", "no-list");
    ASSERT_TRUE(server.IsRunning());
    server.PutFile("drop/a.txt", "a");
    // This test has no fixture and makes its own client, which binds the log library; without it
    // the log checks would find nothing. The client is released at the end.
    OnInit();
    ClearLog();
    const std::string strUrl = server.Url("drop/a.txt");
    EXPECT_EQ(DoCurlDeleteFtpFile(server.User().c_str(), server.Password().c_str(), strUrl.c_str()), 0);
    EXPECT_FALSE(server.HasFile("drop/a.txt"));
    EXPECT_TRUE(server.Received("DELE a.txt"));
    EXPECT_EQ(LoggedMessages(), (Lines{{1, server.Url("drop/")}, {1, "a.txt"}, {6, "删除成功: " + strUrl}}));
    // A missing file still fails on the DELE, with the server's code.
    ClearLog();
    EXPECT_EQ(DoCurlDeleteFtpFile(server.User().c_str(), server.Password().c_str(), strUrl.c_str()), 1);
    EXPECT_TRUE(LogContains(2, "删除失败 ftp返回码550 curl返回码" + std::to_string(CURLE_QUOTE_ERROR)));
    DoRelease(false, nullptr);
}

// User and password have to reach libcurl as separate values. Joined as "user:password" and split
// at the first colon, "dom:user" would log in as "dom" with the rest taken as password.
TEST(CurlFtpLogin, UserAndPasswordTravelApart)
{
    struct stRow
    {
        const char* szName;
        std::string strUser;
        std::string strPassword;
        std::string strUserLine; // as the server receives it
        bool bLogsIn;
    };
    const std::vector<stRow> rows = {
        {"colon in the user name", "dom:user", "Pw:47:11", "USER dom:user", true},
        {"Latin-1 user name", "j\xc3\xb6rg", "Pw", "USER j\xf6rg", false},
        {"beyond Latin-1", "\xe5\xbc\xa0\xe4\xb8\x89", "Pw", "USER ??", false},
    };
    QTemporaryDir local;
    const std::string strLocal = WriteLocalFile(local, "l.txt", "login");
    for (const stRow& row : rows) {
        SCOPED_TRACE(row.szName);
        // For the rows that can't log in, the server keeps the user "vesk". The call then fails,
        // but the USER line is still recorded and shows which bytes were sent.
        TestFtpServer server(g_szScript, row.bLogsIn ? row.strUser : "vesk", row.strPassword);
        ASSERT_TRUE(server.IsRunning());
        struct stCall
        {
            const char* szOperation;
            std::function<int()> fnCall;
        };
        const std::string strUrl = server.Url("l.txt");
        const std::vector<stCall> calls = {
            {"file", [&] { return DoCurlUploadFtpFile(row.strUser.c_str(), row.strPassword.c_str(), strLocal.c_str(), strUrl.c_str()); }},
            {"memory", [&] { return DoCurlUploadFtpFileContent(row.strUser.c_str(), row.strPassword.c_str(), "login", 5, strUrl.c_str()); }},
            {"delete", [&] { return DoCurlDeleteFtpFile(row.strUser.c_str(), row.strPassword.c_str(), strUrl.c_str()); }},
        };
        for (const stCall& call : calls) {
            SCOPED_TRACE(call.szOperation);
            server.ClearCommands();
            EXPECT_EQ(call.fnCall(), row.bLogsIn ? 0 : 1);
            EXPECT_TRUE(server.Received(row.strUserLine));
        }
    }
}

// A peer that never finishes its reply must not make the client collect data without limit. Memory
// growth and the amount read from the peer are bounded separately, as a client could discard the
// data and still read on.
TEST(CurlFtpHostile, EndlessRepliesAreBounded)
{
    const std::vector<std::pair<const char*, FtpPeerMode>> modes = {
        {"endless reply line", FtpPeerMode::EndlessLine},
        {"endless greeting", FtpPeerMode::EndlessGreeting},
    };
    QTemporaryDir local;
    const std::string strLocal = WriteLocalFile(local, "h.txt", "hostile");
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.first);
        FtpPeer peer(mode.second);
        const std::string strUrl = peer.Url("h.txt");
        // A peak value doesn't fall again, so the difference shows the highest extra use during
        // the three calls, even if the memory was freed in between.
        const size_t nPeakBefore = PeakResidentBytes();
        EXPECT_EQ(DoCurlUploadFtpFile("u", "p", strLocal.c_str(), strUrl.c_str()), 1);
        EXPECT_EQ(DoCurlUploadFtpFileContent("u", "p", "hostile", 7, strUrl.c_str()), 1);
        EXPECT_EQ(DoCurlDeleteFtpFile("u", "p", strUrl.c_str()), 1);
        // 64 shifted left by 20 is 67,108,864 bytes, or 64 MiB, shared by all three calls.
        EXPECT_LT(PeakResidentBytes() - nPeakBefore, size_t(64) << 20);
        // Staying below the peer's own bound means the client ended the exchange and not the peer.
        EXPECT_LT(peer.BytesStreamed(), FtpPeer::sm_nStreamBound) << "the client read to the peer's bound";
    }
}

// ---- Limits that take their 30 seconds (ctest label "slow") -----------------------

namespace {

// The steady clock doesn't jump when the system time is set, so the measured limits hold.
double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// The 30 seconds limit inactivity, not the whole transfer. 3,500,000 bytes at 65,536 bytes a
// second take about 53 seconds, so a limit on total time would cut this upload off.
TEST(CurlFtpSlow, ThrottledUploadThatKeepsMovingSucceeds)
{
    QTemporaryDir local;
    // About 64 KiB/s: the upload needs well over the 30 s of the inactivity limit.
    TestFtpServer server(g_szScript, "vesk", "Pw-4711", "throttled");
    ASSERT_TRUE(server.IsRunning());
    const std::string strContent = PatternBytes(3500 * 1000);
    const std::string strLocal = WriteLocalFile(local, "slow.bin", strContent);
    OnInit();
    ClearLog();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DoCurlUploadFtpFile(server.User().c_str(), server.Password().c_str(), strLocal.c_str(),
                                  server.Url("slow.bin").c_str()),
              0);
    // If the transfer finished sooner, success would say nothing about the limit, so the duration
    // is checked as well.
    EXPECT_GT(SecondsSince(start), 30.0) << "the throttle was too weak to show anything";
    EXPECT_TRUE(server.FileContent("slow.bin") == strContent) << "content differs";
    EXPECT_TRUE(LogContains(6, "上传成功: " + server.Url("slow.bin")));
    DoRelease(false, nullptr);
}

TEST(CurlFtpSlow, SilentServerFailsAfterTheLimit)
{
    FtpPeer peer(FtpPeerMode::Silent);
    OnInit();
    ClearLog();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DoCurlUploadFtpFileContent("u", "p", "silent", 6, peer.Url("s.txt").c_str()), 1);
    // One second below the limit leaves room for timer rounding, while a failure that comes at
    // once is still caught.
    EXPECT_GE(SecondsSince(start), 29.0);
    // No reply ever arrived, so the FTP code is 0 and only libcurl's timeout code tells what
    // happened.
    EXPECT_EQ(LoggedMessages(), (Lines{{1, "获取文件大小: 6"},
                                       {6, "上传内存失败: " + peer.Url("s.txt")},
                                       {2, "上传内存失败 ftp返回码0 curl返回码" + std::to_string(CURLE_OPERATION_TIMEDOUT)}}));
    DoRelease(false, nullptr);
}

TEST(CurlFtpSlow, ServerThatStopsAnsweringIsAbandoned)
{
    FtpPeer peer(FtpPeerMode::SilentOnCommand, "DELE");
    OnInit();
    ClearLog();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DoCurlDeleteFtpFile("u", "p", peer.Url("dir/s.txt").c_str()), 1);
    const double dSeconds = SecondsSince(start);
    EXPECT_GE(dSeconds, 29.0);
    // libcurl alone would wait minutes for the reply.
    EXPECT_LT(dSeconds, 90.0);
    const Lines logged = LoggedMessages();
    ASSERT_GE(logged.size(), 2u);
    // The failure line, then the last reply the peer gave before its silence.
    const auto& failure = logged[logged.size() - 2];
    const std::string strTail = " curl返回码" + std::to_string(CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(failure.first, 2);
    EXPECT_EQ(failure.second.compare(failure.second.size() - strTail.size(), strTail.size(), strTail), 0)
        << failure.second;
    EXPECT_EQ(logged.back().second.rfind("Ftp服务器最后答复：", 0), 0u) << logged.back().second;
    EXPECT_FALSE(peer.Commands().empty());
    EXPECT_EQ(peer.Commands().back(), "DELE s.txt");
    DoRelease(false, nullptr);
}
