/* The host header compiles as C and its functions link from C. */
#include "vesksqlwebinterface.h"

int CallFromC(char* pBuf, int nBufLen)
{
    CHttpInterface* pHttp = 0;
    int nCode = 0;
    (void)DBGetLastErrorEx(pBuf, nBufLen, false, pHttp);
    (void)DBGetLastError(pBuf, nBufLen, &nCode);
    return DoRelease(true, pHttp);
}
