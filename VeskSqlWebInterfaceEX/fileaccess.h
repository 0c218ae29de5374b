/*
 * Declares a read cursor over memory and a class of static transfer functions. FileAccess has no
 * data members, so its calls share no state through the class and need no instance.
 */
#ifndef FILEACCESS_H
#define FILEACCESS_H

#include "vesksqlwebinterface_global.h"

#include <QString>

#include <cstddef>

// Read cursor over the caller's memory for the curl memory upload.
struct VESK_API CBuffer
{
    // Borrowed: the struct has no destructor and frees nothing, so the memory must outlive the
    // cursor.
    const char* data = nullptr;
    int length = 0;
    int offset = 0;
    // Unsigned, unlike length and offset: subtracting more than is left wraps to a huge count
    // instead of going negative.
    size_t remaining = 0;
};

// File transfer: HTTP file size and content, FTP upload and delete.
class VESK_API FileAccess
{
public:
    static qint64 GetHttpFileSize(QString strUrl, int nTimeOut);
    static qint64 GetHttpFileContent(QString strUrl, char* pBuf, int nBufLen, int nTimeOut);

    static int UploadFtpFile(const char* szLocalFile, const char* szFtpUrl);
    static int UploadFtpFileContent(const char* pData, int nDataLen, const char* szFtpUrl);

    static int CurlUploadFtpFile(const char* szUser, const char* szPassword,
                                 const char* szLocalFile, const char* szFtpUrl);
    static int CurlUploadFtpFileContent(const char* szUser, const char* szPassword,
                                        const char* pData, int nDataLen, const char* szFtpUrl);
    static int CurlDeleteFtpFile(const char* szUser, const char* szPassword, const char* szFtpUrl);

    static QString ToSpecialEncoding(const QString& strText);
    static QString FromSpecialEncoding(const QString& strText);
};

#endif
