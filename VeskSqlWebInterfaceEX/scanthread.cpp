#include "scanthread.h"

#include "envelope.h"
#include "sparecores.h"

#include <algorithm>
#include <limits>
#include <new>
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
    bool bWakeScout;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A scout is woken when a stretch becomes ready, not at every piece.
        const bool bWasReady = StretchReady();
        m_pBody = pBody;
        m_nPublished = nSize;
        m_bHeld = false;
        bWake = m_bWaiting && nSize >= m_nWakeAt;
        bWakeScout = m_nScoutsWaiting > 0 && !bWasReady && StretchReady();
    }
    if (bWake)
        m_wake.notify_one();
    if (bWakeScout)
        m_wakeScout.notify_one();
}

void CScanThread::Hold()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bHeld = true;
    m_idle.wait(lock, [&] { return !m_bReading && m_nScoutsReading == 0; });
}

void CScanThread::Complete()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bComplete = true;
        m_bHeld = false;
    }
    m_wake.notify_one();
    m_wakeScout.notify_all();
    // The caller's thread would only wait: it scouts the last stretches too.
    Scout();
    m_thread.join();
    Stop();
}

void CScanThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_one();
    m_wakeScout.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    // The reader's thread started the first scout, and each scout the next:
    // joined in that order, each is known before it is joined.
    for (std::thread& scout : m_aScouts) {
        if (scout.joinable())
            scout.join();
    }
}

// A scout pays only where another core is free to run it. Starting a
// thread takes long enough to matter, so each scout starts the next one
// before it scouts, and the reader's thread starts only the first.
void CScanThread::StartScout(unsigned nScout)
{
    if (nScout == 0)
        m_nScouts = SpareCores(sm_nMaxScouts);
    if (nScout >= m_nScouts)
        return;
    try {
        m_aScouts[nScout] = std::thread([this, nScout] {
            StartScout(nScout + 1);
            Scout();
        });
    } catch (const std::system_error&) {
    }
}

// Once a stretch is taken, the one after it may be ready for another
// scout. Called with the lock held.
void CScanThread::PassWakeOn()
{
    if (m_nScoutsWaiting > 0 && StretchReady())
        m_wakeScout.notify_one();
}

// Whether the next stretch's bytes are there, with those where the stretch
// after it may start.
bool CScanThread::StretchReady() const
{
    const size_t nNext = (m_nNextStretch + 1) * sm_nStretchBytes;
    return !m_bHeld && StretchesLeft() && (m_bComplete || m_nPublished >= nNext + sm_nRowSearchBytes);
}

bool CScanThread::StretchesLeft() const
{
    return !m_bComplete || m_nNextStretch * sm_nStretchBytes < m_nPublished;
}

// Takes the next stretch, as dropped until its scout starts it. Called with
// the lock held.
bool CScanThread::TakeStretch()
{
    try {
        m_stretches.emplace_back();
    } catch (const std::bad_alloc&) {
        return false;
    }
    ++m_nNextStretch;
    return true;
}

// What the reader's thread does next, the reader standing at nPos. Called
// with the lock held.
CScanThread::eStep CScanThread::NextStep(size_t nPos, size_t& nUpTo)
{
    if (m_bStop)
        return eStep::End;
    if (m_bHeld) {
        m_nWakeAt = 0;
        return eStep::Wait;
    }
    // A stretch the reader has passed, or read into without stopping at its
    // start, is of no more use.
    while (m_nNextTakeOver <= m_stretches.size()) {
        const stStretch& stretch = Stretch(m_nNextTakeOver);
        if (stretch.stage != eStage::Dropped && stretch.nFrom >= nPos
            && (stretch.nFrom == nPos || stretch.nFrom > m_nRead))
            break;
        ++m_nNextTakeOver;
    }
    size_t nStop = std::numeric_limits<size_t>::max(); // where the next scout started
    if (m_nNextTakeOver <= m_stretches.size()) {
        const stStretch& stretch = Stretch(m_nNextTakeOver);
        if (stretch.nFrom == nPos) {
            m_nWakeAt = std::numeric_limits<size_t>::max();
            return stretch.stage == eStage::Scouted ? eStep::TakeOver : eStep::Wait;
        }
        nStop = stretch.nFrom;
    }
    nUpTo = std::min({m_nPublished, m_nRead + sm_nSliceBytes, nStop});
    if (nUpTo > m_nRead && (m_bComplete || nUpTo == nStop || nUpTo - m_nRead >= sm_nWakeBytes)) {
        // The stretches it reads into are its own: scouts take those after them.
        while (m_nNextStretch * sm_nStretchBytes < nUpTo && TakeStretch())
            ;
        PassWakeOn();
        return eStep::Feed;
    }
    if (m_bComplete)
        return eStep::End;
    m_nWakeAt = std::min(m_nRead + sm_nWakeBytes, nStop);
    return eStep::Wait;
}

void CScanThread::Loop()
{
    StartScout(0);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        size_t nUpTo = 0;
        eStep step = NextStep(m_reader.Resumed(), nUpTo);
        if (step == eStep::Wait) {
            m_bWaiting = true;
            m_wake.wait(lock, [&] {
                step = NextStep(m_reader.Resumed(), nUpTo);
                return step != eStep::Wait;
            });
            m_bWaiting = false;
        }
        if (step == eStep::End)
            return;
        if (step == eStep::TakeOver) {
            stStretch& stretch = Stretch(m_nNextTakeOver++);
            if (m_reader.TakeOver(stretch.scout, stretch.nFrom))
                m_nRead = std::max(m_nRead, m_reader.Resumed());
            continue;
        }
        const char* pBody = m_pBody;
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
            m_idle.notify_all();
        if (bFailed)
            return;
        m_nRead = nUpTo;
    }
}

// Takes the stretches in turn, while their bytes arrive, each from the
// first row that begins in it to the next stretch's start.
void CScanThread::Scout()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        const auto ready = [&] { return m_bStop || !StretchesLeft() || StretchReady(); };
        if (!ready()) {
            ++m_nScoutsWaiting;
            m_wakeScout.wait(lock, ready);
            --m_nScoutsWaiting;
        }
        if (m_bStop || !StretchesLeft())
            return;
        const size_t k = m_nNextStretch;
        if (!TakeStretch())
            return;
        PassWakeOn();
        stStretch& stretch = m_stretches.back();
        const size_t nFrom = k * sm_nStretchBytes;
        const size_t nNext = nFrom + sm_nStretchBytes;
        const uchar* pBody = reinterpret_cast<const uchar*>(m_pBody);
        const size_t nSearchEnd = std::min(nFrom + sm_nRowSearchBytes, m_nPublished);
        stretch.nFrom = JsonRowStart(pBody, nFrom, nSearchEnd);
        if (stretch.nFrom == nSearchEnd)
            continue;
        if (nNext >= m_nPublished) {
            stretch.nTo = m_nPublished;
        } else {
            const size_t nNextEnd = std::min(nNext + sm_nRowSearchBytes, m_nPublished);
            stretch.nTo = JsonRowStart(pBody, nNext, nNextEnd);
            if (stretch.nTo == nNextEnd)
                stretch.nTo = nNext;
        }
        stretch.stage = eStage::Scouting;
        ++m_nScoutsReading;
        lock.unlock();
        bool bRead = true;
        try {
            stretch.scout.StartAhead(stretch.nFrom);
            stretch.scout.Run(pBody, stretch.nTo, false);
        } catch (...) {
            bRead = false;
        }
        lock.lock();
        --m_nScoutsReading;
        stretch.stage = bRead ? eStage::Scouted : eStage::Dropped;
        if (m_bHeld && m_nScoutsReading == 0)
            m_idle.notify_all();
        if (m_bWaiting)
            m_wake.notify_one();
    }
}
