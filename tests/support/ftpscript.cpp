#include "ftpscript.h"

#include "testsupport.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace vesktest {

namespace {

// How long the peer waits for a data connection or for data, in milliseconds.
const int g_nDataWaitMs = 10000;

// Waits for one connection on a passive listener, or gives -1.
int AcceptData(int nListen)
{
    pollfd pfd{nListen, POLLIN, 0};
    if (poll(&pfd, 1, g_nDataWaitMs) <= 0)
        return -1;
    return AcceptPeer(nListen);
}

// Reads up to nMax bytes (all, with 0) until the client closes; false on a
// silence or an error.
bool ReadData(int nData, std::string& strBytes, size_t nMax)
{
    char buf[16384];
    while (nMax == 0 || strBytes.size() < nMax) {
        pollfd pfd{nData, POLLIN, 0};
        if (poll(&pfd, 1, g_nDataWaitMs) <= 0)
            return false;
        const ssize_t n = recv(nData, buf, sizeof(buf), 0);
        if (n == 0)
            return true;
        if (n < 0)
            return false;
        strBytes.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Closes with a reset instead of an orderly end.
void ResetConnection(int nSocket)
{
    linger stLinger{1, 0};
    setsockopt(nSocket, SOL_SOCKET, SO_LINGER, &stLinger, sizeof(stLinger));
    close(nSocket);
}

std::string Upper(std::string strText)
{
    std::transform(strText.begin(), strText.end(), strText.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return strText;
}

} // namespace

ScriptedFtpPeer::ScriptedFtpPeer(FtpScript script, std::string strFinalReply)
    : m_script(script), m_strFinalReply(std::move(strFinalReply)),
      m_peer(16, [this](int nClient) { Converse(nClient); })
{
}

std::string ScriptedFtpPeer::Url(const std::string& strLogin, const std::string& strPath) const
{
    return "ftp://" + strLogin + "127.0.0.1:" + std::to_string(m_peer.Port()) + strPath;
}

std::vector<std::string> ScriptedFtpPeer::Commands() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_commands;
}

std::vector<std::pair<std::string, std::string>> ScriptedFtpPeer::Stored() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stored;
}

void ScriptedFtpPeer::Converse(int nClient)
{
    if (m_script == FtpScript::CloseAtOnce)
        return;
    if (m_script == FtpScript::Greeting421) {
        m_peer.Send(nClient, "421 Too many connections, closing control connection.\r\n");
        return;
    }
    if (!m_peer.Send(nClient, "220 Scripted FTP ready.\r\n"))
        return;
    int nPassive = -1; // the passive listener of the next transfer
    bool bLoggedIn = false;
    std::string strPending;
    std::string strLine;
    while (m_peer.ReadLine(nClient, strPending, strLine)) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_commands.push_back(strLine);
        }
        const size_t nBlank = strLine.find(' ');
        const std::string strCommand = Upper(strLine.substr(0, nBlank));
        const std::string strArgument = nBlank == std::string::npos ? std::string() : strLine.substr(nBlank + 1);
        if (bLoggedIn && m_script == FtpScript::CloseAfterLogin)
            break;
        std::string strReply = "200 Okay.\r\n";
        if (strCommand == "USER") {
            strReply = "331 Password, please.\r\n";
        } else if (strCommand == "PASS") {
            if (m_script == FtpScript::CloseAfterPass)
                break;
            bLoggedIn = true;
            strReply = "230 Logged in.\r\n";
        } else if (strCommand == "HELP") {
            strReply = m_script == FtpScript::Help502
                           ? "502 Command not implemented.\r\n"
                           : "214-The following commands are recognized.\r\n SIZE MDTM STOR TYPE PASV\r\n214 Help OK.\r\n";
        } else if (strCommand == "SYST") {
            strReply = "215 UNIX Type: L8\r\n";
        } else if (strCommand == "PWD") {
            strReply = "257 \"/\" is the current directory.\r\n";
        } else if (strCommand == "CWD") {
            strReply = "250 Okay.\r\n";
        } else if (strCommand == "SIZE" || strCommand == "MDTM") {
            strReply = "550 No such file.\r\n";
        } else if (strCommand == "PASV" || strCommand == "EPSV") {
            if (nPassive >= 0)
                close(nPassive);
            int nPort = 0;
            nPassive = ListenOnLoopback(1, &nPort);
            strReply = strCommand == "EPSV"
                           ? "229 Entering Extended Passive Mode (|||" + std::to_string(nPort) + "|)\r\n"
                           : "227 Entering Passive Mode (127,0,0,1," + std::to_string(nPort / 256) + "," +
                                 std::to_string(nPort % 256) + ").\r\n";
        } else if (strCommand == "STOR") {
            if (nPassive < 0) {
                strReply = "425 Use PASV first.\r\n";
            } else if (!m_peer.Send(nClient, "150 Ok to send data.\r\n")) {
                break;
            } else {
                int nData = AcceptData(nPassive);
                close(nPassive);
                nPassive = -1;
                const bool bStored = nData >= 0 && Store(nClient, nData, strArgument);
                if (nData >= 0)
                    close(nData);
                strReply = !bStored ? "426 Connection closed; transfer aborted.\r\n"
                           : m_strFinalReply.empty() ? "226 Transfer complete.\r\n"
                                                     : m_strFinalReply + "\r\n";
            }
        } else if (strCommand == "QUIT") {
            m_peer.Send(nClient, "221 Goodbye.\r\n");
            break;
        }
        if (!m_peer.Send(nClient, strReply))
            break;
    }
    if (nPassive >= 0)
        close(nPassive);
}

// Takes the data of one STOR; false when the script resets it instead.
bool ScriptedFtpPeer::Store(int, int& nData, const std::string& strName)
{
    std::string strBytes;
    if (m_script == FtpScript::ResetData) {
        ReadData(nData, strBytes, 1);
        ResetConnection(nData);
        nData = -1;
        return false;
    }
    ReadData(nData, strBytes, 0);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stored.emplace_back(strName, strBytes);
    return true;
}

} // namespace vesktest
