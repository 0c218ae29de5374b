#ifndef JSONSCAN_H
#define JSONSCAN_H

// A validating JSON scanner with the verdicts of QJsonDocument::fromJson of
// Qt 5.15 (the build requires Qt 5.15 or Qt 6; on Qt 6 the library keeps
// Qt 5.15's reading, see envelopeqt5.h), without building a document tree:
// the same four blank bytes, a leading UTF-8 byte order mark, an object or
// an array at the top, at most 1024 open containers, any byte below 0x80
// inside a string (control bytes and NUL included), strictly valid UTF-8 for
// the rest, any ASCII byte after a backslash standing for itself, and
// numbers as Qt's number reading takes them. What it cannot follow with
// certainty it reports as unsure, and the caller asks Qt instead.
//
// It reads a body that may still be arriving: Run goes on from where the
// last Run stopped and stops again where the bytes run out. A body read in
// pieces gets exactly the verdict of the same body read at once. The members
// of a top-level object are handed to a sink as they are read.
//
// Long runs inside strings and of blanks are passed over 16 bytes at a time
// with SSE2 on x86-64, and long runs of text that is not ASCII judged 16
// bytes at a time with SSSE3 where the processor has it (asked at run time);
// VESK_SCAN_PORTABLE (or another processor) selects the portable form, eight
// bytes at a time.

#include <QByteArray>
#include <QString>

#include <cstddef>

// More: the bytes so far do not decide; the scan goes on when more arrive.
enum class eJsonVerdict { Accepted, Refused, Unsure, More };

enum class eJsonKind { String, Number, Literal, Object, Array };

// A value of a top-level member. Strings span their text between the quotes;
// numbers their text, with Qt's value where the scan needed it for the verdict.
struct stJsonValue
{
    eJsonKind kind = eJsonKind::Literal;
    const uchar* pStart = nullptr;
    const uchar* pEnd = nullptr;
    bool bEscaped = false;  // a string holding a backslash
    bool bInteger = false;  // a number without a dot or an exponent
    bool bHasValue = false; // dValue holds Qt's value of the number
    double dValue = 0;
};

// Receives the members of a top-level object, each key and then its value,
// once each, in their order. Anything but Accepted ends the scan with that
// verdict.
class CJsonMemberSink
{
public:
    virtual eJsonVerdict OnKey(const uchar* pStart, const uchar* pEnd, bool bEscaped) = 0;
    virtual eJsonVerdict OnValue(const stJsonValue& value) = 0;

protected:
    ~CJsonMemberSink() = default;
};

class CJsonScanner
{
public:
    static const int sm_nMaxDepth = 1024;

    explicit CJsonScanner(CJsonMemberSink* pSink = nullptr) : m_pSink(pSink) {}

    // Scans pBase[0, nSize) on from where the last Run stopped; the bytes
    // before that must be the same as then. With bFinal the end of the bytes
    // is the end of the body, and the verdict is never More.
    eJsonVerdict Run(const uchar* pBase, size_t nSize, bool bFinal);
    // Where the next Run starts.
    size_t Resumed() const { return m_nPos; }
    // After an accepted body: whether its top level is an object.
    bool TopIsObject() const { return m_bTopObject; }

private:
    enum class eState : unsigned char { Begin, Value, ArrayFirst, ObjectFirst, Key, Colon, After, Done };
    struct stCursor;

    eJsonVerdict ReadKey(stCursor& cur);
    eJsonVerdict ReadAfter(stCursor& cur);
    eJsonVerdict ReadValue(stCursor& cur);
    void Close(stCursor& cur);

    CJsonMemberSink* m_pSink;
    size_t m_nPos = 0;
    eState m_state = eState::Begin;
    bool m_bTopObject = false;
    int m_nDepth = 0;
    bool m_abObject[sm_nMaxDepth]; // per open container: an object, else an array
};

// The verdict on a whole body.
eJsonVerdict ScanJson(const QByteArray& baBody);

// The decoded text of a string the scanner accepted (between its quotes), as
// Qt gives it. Without escapes Qt decodes the bytes with QString::fromUtf8,
// which drops a leading byte order mark; with escapes it builds UTF-16 itself
// and keeps every character.
QString JsonStringText(const uchar* p, const uchar* pEnd, bool bEscaped);

// Qt's value of a number the scanner accepted: a whole text as a 64-bit
// integer when it fits, otherwise as a double.
double JsonNumberValue(const stJsonValue& value);

#endif
