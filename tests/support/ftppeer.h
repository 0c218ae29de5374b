#ifndef FTPPEER_H
#define FTPPEER_H

// An FTP peer on 127.0.0.1 that misbehaves on purpose, for the limits of the
// FTP operations. Each connection is served in a thread of its own; every one
// ends when the client goes, when a stream reaches its bound, or when the
// peer goes away.

#include "loopbackpeer.h"

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace vesktest {

enum class FtpPeerMode
{
    Silent,          // accepts and never says a word
    SilentOnCommand, // greets, takes any login, says yes to every command up
                     // to the one named, then falls silent
    EndlessLine,     // greets with "220 " and a line that never ends
    EndlessGreeting, // greets with "220-" lines and never a last one
};

class FtpPeer
{
public:
    // A stream stops after this many bytes and closes its connection.
    static const size_t sm_nStreamBound = size_t(256) << 20;

    explicit FtpPeer(FtpPeerMode mode, std::string strSilentCommand = std::string());
    FtpPeer(const FtpPeer&) = delete;
    FtpPeer& operator=(const FtpPeer&) = delete;

    // "ftp://127.0.0.1:PORT/" + strPath, and the same with "u:p@" in front of the host.
    std::string Url(const std::string& strPath) const;
    std::string UrlWithLogin(const std::string& strPath) const;
    // Command lines received, without CRLF.
    std::vector<std::string> Commands() const;
    size_t BytesStreamed() const { return m_nStreamed; }

private:
    void ServeOne(int nClient);
    void Converse(int nClient);
    void Stream(int nClient, const std::string& strHead, const std::string& strChunk);
    void WaitUntilGone(int nClient);

    FtpPeerMode m_mode;
    std::string m_strSilentCommand;
    std::atomic<size_t> m_nStreamed{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_commands;
    LoopbackPeer m_peer; // last: its threads end before the members above go
};

// The peak resident memory of this process so far, in bytes.
size_t PeakResidentBytes();

} // namespace vesktest

#endif
