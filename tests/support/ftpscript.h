#ifndef FTPSCRIPT_H
#define FTPSCRIPT_H

// A willing FTP server on 127.0.0.1 that ends one upload the way a script
// says: it refuses at the end of STOR after the data, resets the data
// connection, closes at a given point, or answers HELP with 502. It speaks
// passive mode (PASV and EPSV) and keeps the commands and the stored data.

#include "loopbackpeer.h"

#include <mutex>
#include <string>
#include <vector>

namespace vesktest {

enum class FtpScript
{
    Store,           // stores the file: 226
    RefuseAfterData, // takes the data, then answers STOR with the final reply given
    ResetData,       // takes a little data, resets the data connection, then 426
    CloseAtOnce,     // accepts the connection and closes it
    Greeting421,     // greets with 421 and closes
    CloseAfterPass,  // closes on PASS, before any reply
    CloseAfterLogin, // logs in, then closes on the next command
    Help502,         // answers HELP with 502, and stores as Store does
};

class ScriptedFtpPeer
{
public:
    explicit ScriptedFtpPeer(FtpScript script, std::string strFinalReply = std::string());
    ScriptedFtpPeer(const ScriptedFtpPeer&) = delete;
    ScriptedFtpPeer& operator=(const ScriptedFtpPeer&) = delete;

    int Port() const { return m_peer.Port(); }
    // "ftp://" + strLogin + "127.0.0.1:PORT" + strPath.
    std::string Url(const std::string& strLogin, const std::string& strPath) const;
    // Command lines received, without CRLF.
    std::vector<std::string> Commands() const;
    // The name of each STOR and the bytes that arrived for it.
    std::vector<std::pair<std::string, std::string>> Stored() const;

private:
    void Converse(int nClient);
    bool Store(int nClient, int& nData, const std::string& strName);

    FtpScript m_script;
    std::string m_strFinalReply;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_commands;
    std::vector<std::pair<std::string, std::string>> m_stored;
    LoopbackPeer m_peer; // last: its threads end before the members above go
};

} // namespace vesktest

#endif
