// The Qt uploads' FTP road against Qt 5.15's own QNetworkAccessManager::put:
// one table of what Qt 5.15 answers on scripted peers, which every build's
// road must give; where the build's Qt is 5, Qt's own put runs on the same
// peers and must give the table too.
#include "ftpscript.h"
#include "ftpserver.h"
#include "qtjsonleaks.h" // VESK_TEST_LEAK_SANITIZER
#include "testsupport.h"
#include "vesksqlwebinterface.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace vesktest;

namespace {

// How an upload ended: Qt's error code and its text in one line (each run
// of line breaks with the blanks around it made one blank), the password of
// a quoted URL masked as the library logs it.
struct stOutcome
{
    int nError = 0;
    std::string strText;

    bool operator==(const stOutcome& o) const { return nError == o.nError && strText == o.strText; }
};

std::ostream& operator<<(std::ostream& os, const stOutcome& outcome)
{
    return os << "(" << outcome.nError << ") " << outcome.strText;
}

// The library's outcome, from its log: nothing for a success, else the
// failure line "文件上传Ftp失败(code)：text".
stOutcome LibraryPut(const std::string& strUrl, const std::string& strData)
{
    ClearLog();
    const int nResult = DoUploadFtpFileContent(strData.data(), static_cast<int>(strData.size()), strUrl.c_str());
    stOutcome outcome;
    const auto logged = LoggedMessages();
    if (nResult == 0) {
        EXPECT_TRUE(logged.empty());
        return outcome;
    }
    // The failure line is the last one but for the server's last reply,
    // which may follow it.
    const std::string strHead = "文件上传Ftp失败(";
    auto it = logged.rbegin();
    if (it != logged.rend() && it->second.rfind("Ftp服务器最后答复：", 0) == 0)
        ++it;
    if (it == logged.rend() || it->second.rfind(strHead, 0) != 0) {
        outcome.nError = -1;
        outcome.strText = "no failure line";
        return outcome;
    }
    const std::string& strLine = it->second;
    const size_t nClose = strLine.find(")：", strHead.size());
    outcome.nError = std::stoi(strLine.substr(strHead.size(), nClose - strHead.size()));
    outcome.strText = strLine.substr(nClose + std::string(")：").size());
    return outcome;
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// Long enough for any put here that moves; Qt never ends some that do not.
const int g_nWatchdogMs = 3000;

std::string OneLine(const QString& strText)
{
    QString strLine = strText;
    strLine.replace(QRegularExpression(QStringLiteral("[ \\t]*[\\r\\n]+[ \\t]*")), QStringLiteral(" "));
    return strLine.toStdString();
}

// Qt 5's own put. Its FTP ignores the transfer time-out, so a watchdog of
// our own aborts a put on which nothing has moved for a while.
stOutcome QtPut(const std::string& strUrl, const std::string& strData)
{
#ifdef VESK_TEST_LEAK_SANITIZER
    // Qt 5's FTP leaks its sockets and connections on these peers; those
    // leaks are Qt's, not the library's.
    __lsan::ScopedDisabler qtFtpLeaksAreQts;
#endif
    QNetworkAccessManager manager;
    const QUrl url(QString::fromStdString(strUrl), QUrl::TolerantMode);
    QNetworkReply* pReply =
        manager.put(QNetworkRequest(url), QByteArray(strData.data(), static_cast<int>(strData.size())));
    QEventLoop loop;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    watchdog.setInterval(g_nWatchdogMs);
    QObject::connect(pReply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&watchdog, &QTimer::timeout, pReply, &QNetworkReply::abort);
    QObject::connect(pReply, &QNetworkReply::uploadProgress, &watchdog, [&watchdog] { watchdog.start(); });
    watchdog.start();
    if (!pReply->isFinished())
        loop.exec();
    stOutcome outcome;
    outcome.nError = pReply->error();
    if (outcome.nError != 0) {
        QString strText = pReply->errorString();
        if (!url.password().isEmpty())
            strText.replace(QLatin1Char(':') + url.password() + QLatin1Char('@'), QStringLiteral(":***@"));
        outcome.strText = OneLine(strText);
    }
    return outcome;
}
#endif

// The user information of the URLs below, as logged.
std::string MaskedLogin(const std::string& strLogin)
{
    const size_t nColon = strLogin.find(':');
    return nColon == std::string::npos ? strLogin : strLogin.substr(0, nColon) + ":***@";
}

struct stPeerCase
{
    const char* szName;
    FtpScript script;
    std::string strFinal; // the reply to STOR after the data, for RefuseAfterData
    std::string strLogin; // user information with its "@"
    std::string strPath;
    size_t nData;
    stOutcome expected;     // Qt 5.15's answer; "%url" stands for the URL as logged
    std::string strArrived; // the name the data arrived under; empty: none arrived
    std::string strNotSent; // a command that must not go out
};

const std::string g_strFailed = "Error while uploading %url: Uploading file failed: ";

// Qt 5.15's answers on peers that end an upload in their own ways.
const std::vector<stPeerCase>& PeerCases()
{
    static const std::vector<stPeerCase> s_cases = {
        {"stored", FtpScript::Store, "", "u:p@", "/a.bin", 4, {0, ""}, "/a.bin", ""},
        {"451 after the data", FtpScript::RefuseAfterData, "451 Local error in processing.", "u:p@", "/a.bin", 4,
         {201, g_strFailed + "Local error in processing."}, "/a.bin", ""},
        {"426 after the data", FtpScript::RefuseAfterData, "426 Transfer aborted.", "u:p@", "/a.bin", 4,
         {201, g_strFailed + "Transfer aborted."}, "/a.bin", ""},
        {"550 after the data", FtpScript::RefuseAfterData, "550 Permission denied.", "u:p@", "/a.bin", 4,
         {201, g_strFailed + "Permission denied."}, "/a.bin", ""},
        {"552 after the data", FtpScript::RefuseAfterData, "552 Disk full.", "u:p@", "/a.bin", 4,
         {201, g_strFailed + "Disk full."}, "/a.bin", ""},
        {"553 after the data", FtpScript::RefuseAfterData, "553 Bad name.", "u:p@", "/a.bin", 4,
         {201, g_strFailed + "Bad name."}, "/a.bin", ""},
        {"452 after the data", FtpScript::RefuseAfterData, "452 Insufficient storage.", "u:p@", "/a.bin", 4,
         {201, g_strFailed + "Insufficient storage."}, "/a.bin", ""},
        // Several MiB, so that the reset meets the upload still sending.
        {"data connection reset, then 426", FtpScript::ResetData, "", "u:p@", "/a.bin", 4 << 20,
         {201, g_strFailed + "Connection closed; transfer aborted."}, "", ""},
        {"empty path keeps its \"/\"", FtpScript::Store, "", "u:p@", "", 4,
         {202, "Cannot open %url: is a directory"}, "", ""},
        {";type=a stays in the name, in binary", FtpScript::Store, "", "u:p@", "/t.txt;type=a", 4, {0, ""},
         "/t.txt;type=a", "TYPE A"},
        {"user without password sends only USER", FtpScript::Store, "", "u@", "/a.bin", 4,
         {204, "Logging in to 127.0.0.1 failed: authentication required"}, "", "PASS"},
    };
    return s_cases;
}

// What the library gives on a peer: code and text, then what arrived.
void ExpectOnPeer(const stPeerCase& row, const std::function<stOutcome(const std::string&, const std::string&)>& fnPut,
                  bool bDataArrives)
{
    ScriptedFtpPeer peer(row.script, row.strFinal);
    const std::string strData = PatternBytes(row.nData);
    const stOutcome outcome = fnPut(peer.Url(row.strLogin, row.strPath), strData);
    stOutcome expected = row.expected;
    const size_t nUrl = expected.strText.find("%url");
    if (nUrl != std::string::npos)
        expected.strText.replace(nUrl, 4, peer.Url(MaskedLogin(row.strLogin), row.strPath.empty() ? "/" : row.strPath));
    EXPECT_EQ(outcome, expected);
    const auto stored = peer.Stored();
    if (!bDataArrives || row.strArrived.empty()) {
        EXPECT_TRUE(stored.empty());
    } else {
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].first, row.strArrived);
        EXPECT_TRUE(stored[0].second == strData) << "content differs";
    }
    if (!row.strNotSent.empty()) {
        for (const std::string& strCommand : peer.Commands())
            EXPECT_NE(strCommand.rfind(row.strNotSent, 0), 0u) << strCommand;
    }
}

class QtFtpOracle : public ::testing::Test
{
protected:
    QtFtpOracle() { OnInit(); }
    ~QtFtpOracle() override { DoRelease(false, nullptr); }
};

bool SomethingListensOn(int nPort)
{
    const int nSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool bListens = connect(nSocket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(nSocket);
    return bListens;
}

} // namespace

TEST_F(QtFtpOracle, ScriptedPeersAnswerAsQt515)
{
    for (const stPeerCase& row : PeerCases()) {
        SCOPED_TRACE(row.szName);
        {
            SCOPED_TRACE("the library");
            ExpectOnPeer(row, LibraryPut, true);
        }
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        {
            SCOPED_TRACE("Qt 5's own put");
            ExpectOnPeer(row, QtPut, true);
        }
#endif
    }
}

// Left different on purpose: Qt 5.15 takes a HELP answered 502 for the end
// of the upload and reports success without sending anything.
TEST_F(QtFtpOracle, Help502StillUploads)
{
    const stPeerCase row = {"HELP answered 502", FtpScript::Help502, "", "u:p@", "/h.bin", 4, {0, ""}, "/h.bin", ""};
    ExpectOnPeer(row, LibraryPut, true);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    ExpectOnPeer(row, QtPut, false);
#endif
}

// Qt 5.15's answers to URLs that name no reachable server; Qt takes port 21
// where the URL's port is out of range.
TEST_F(QtFtpOracle, UnusableServerPartsAnswerAsQt515)
{
    struct stUrlCase
    {
        const char* szName;
        std::string strUrl;
        stOutcome expected;
    };
    std::vector<stUrlCase> cases = {
        {"no host", "ftp:///x", {3, "Connecting to host failed: Host  not found"}},
        {"host bracket not closed", "ftp://[::1/x", {3, "Connecting to host failed: Host  not found"}},
    };
    if (!SomethingListensOn(21)) {
        cases.push_back({"port out of range", "ftp://127.0.0.1:99999/x",
                         {1, "Connecting to host failed: Connection refused to host 127.0.0.1"}});
    }
    for (const stUrlCase& row : cases) {
        SCOPED_TRACE(row.szName);
        EXPECT_EQ(LibraryPut(row.strUrl, "data"), row.expected);
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
        EXPECT_EQ(QtPut(row.strUrl, "data"), row.expected) << "Qt 5's own put";
#endif
    }
}

// A server that accepts and then closes: Qt 5.15 never ends there (our
// watchdog ends its put); the library, under its inactivity limit, gives the
// nearest of Qt's errors at once, not a refused connection.
TEST_F(QtFtpOracle, ServerThatClosesIsAClosedConnection)
{
    const std::vector<std::pair<const char*, FtpScript>> scripts = {
        {"at once", FtpScript::CloseAtOnce},
        {"with a 421 greeting", FtpScript::Greeting421},
        {"after PASS", FtpScript::CloseAfterPass},
        {"after the login", FtpScript::CloseAfterLogin},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.first);
        ScriptedFtpPeer peer(script.second);
        EXPECT_EQ(LibraryPut(peer.Url("u:p@", "/c.bin"), "data"), (stOutcome{2, "Connection closed"}));
    }
}

#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
// The same servers for Qt's own put: each one waits out the watchdog.
TEST(QtFtpOracleSlow, QtNeverEndsOnAServerThatCloses)
{
    for (FtpScript script : {FtpScript::CloseAtOnce, FtpScript::Greeting421, FtpScript::CloseAfterPass,
                             FtpScript::CloseAfterLogin}) {
        ScriptedFtpPeer peer(script);
        EXPECT_EQ(QtPut(peer.Url("u:p@", "/c.bin"), "data"), (stOutcome{5, "Operation canceled"}));
    }
}
#endif
