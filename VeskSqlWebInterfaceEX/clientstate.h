#ifndef CLIENTSTATE_H
#define CLIENTSTATE_H

#include "errorrecord.h"

#include <QString>

// What a client keeps beyond the members of its exported declaration. A host
// may allocate a CHttpInterface from that declaration, so the object holds
// those members and nothing else; every further piece of per-client state
// (a connection kept for the next request, say) is a member here. One entry
// per client, made on its first use and dropped by the client's destructor
// (CHttpInterface::State()); it is used by the client's own thread only.
struct stClientState
{
    stClientState(QString& strErrorText, int& nErrorCode) : error(strErrorText, nErrorCode) {}

    CErrorRecord error; // works on the client's m_strerror and m_nerror
};

#endif
