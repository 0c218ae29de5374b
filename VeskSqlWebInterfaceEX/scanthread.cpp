#include "scanthread.h"

#include "envelope.h"

#include <algorithm>
#include <system_error>

CScanThread::CScanThread(CEnvelopeReader& reader, const char* pBody) : m_reader(reader), m_pBody(pBody) {}

CScanThread::~CScanThread()
{
    Stop();
}

bool CScanThread::Start()
{
    try {
        // A lambda, not a member pointer: the thread's state type then has no
        // linkage and is not exported with the standard library's visibility.
        m_thread = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void CScanThread::Publish(size_t nSize)
{
    bool bWake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nPublished = nSize;
        bWake = m_bWaiting && nSize - m_nWaitingAt >= sm_nWakeBytes;
    }
    if (bWake)
        m_wake.notify_one();
}

void CScanThread::Stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_one();
    m_thread.join();
}

void CScanThread::Loop()
{
    size_t nRead = 0;
    for (;;) {
        size_t nUpTo;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (!m_bStop && m_nPublished - nRead < sm_nWakeBytes) {
                m_bWaiting = true;
                m_nWaitingAt = nRead;
                m_wake.wait(lock, [&] { return m_bStop || m_nPublished - nRead >= sm_nWakeBytes; });
                m_bWaiting = false;
            }
            if (m_bStop)
                return;
            nUpTo = std::min(m_nPublished, nRead + sm_nSliceBytes);
        }
        // Nothing may leave the thread: memory that runs out ends the
        // reading here, and the reader's Finish reads on from where it stood.
        try {
            m_reader.Feed(m_pBody, nUpTo);
        } catch (...) {
            return;
        }
        nRead = nUpTo;
    }
}
