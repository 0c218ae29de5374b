#include "scanthread.h"

#include "envelope.h"

#include <algorithm>
#include <system_error>

CScanThread::CScanThread(CEnvelopeReader& reader) : m_reader(reader) {}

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

void CScanThread::Publish(const char* pBody, size_t nSize)
{
    bool bWake;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pBody = pBody;
        m_nPublished = nSize;
        m_bHeld = false;
        bWake = m_bWaiting && nSize - m_nWaitingAt >= sm_nWakeBytes;
    }
    if (bWake)
        m_wake.notify_one();
}

void CScanThread::Hold()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bHeld = true;
    m_idle.wait(lock, [&] { return !m_bReading; });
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
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const auto ready = [&] { return m_bStop || (!m_bHeld && m_nPublished - nRead >= sm_nWakeBytes); };
        if (!ready()) {
            m_bWaiting = true;
            m_nWaitingAt = nRead;
            m_wake.wait(lock, ready);
            m_bWaiting = false;
        }
        if (m_bStop)
            return;
        const char* pBody = m_pBody;
        const size_t nUpTo = std::min(m_nPublished, nRead + sm_nSliceBytes);
        m_bReading = true;
        lock.unlock();
        // Nothing may leave the thread: memory that runs out ends the
        // reading here, and the reader's Finish reads on from where it stood.
        bool bFailed = false;
        try {
            m_reader.Feed(pBody, nUpTo);
        } catch (...) {
            bFailed = true;
        }
        lock.lock();
        m_bReading = false;
        if (m_bHeld)
            m_idle.notify_one();
        if (bFailed)
            return;
        nRead = nUpTo;
    }
}
