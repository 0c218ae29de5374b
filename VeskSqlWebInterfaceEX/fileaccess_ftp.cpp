/*
 * The transfer functions return 1 at once and read no argument, so null pointers and negative
 * lengths give the same result.
 */
#include "fileaccess.h"

// Placeholders until the FTP transfers land.
int FileAccess::UploadFtpFile(const char*, const char*) { return 1; }
int FileAccess::UploadFtpFileContent(const char*, int, const char*) { return 1; }
int FileAccess::CurlUploadFtpFile(const char*, const char*, const char*, const char*) { return 1; }
int FileAccess::CurlUploadFtpFileContent(const char*, const char*, const char*, int, const char*) { return 1; }
int FileAccess::CurlDeleteFtpFile(const char*, const char*, const char*) { return 1; }
// The result is a null QString whatever the text, so isNull() and isEmpty() both hold.
QString FileAccess::ToSpecialEncoding(const QString&) { return QString(); }
QString FileAccess::FromSpecialEncoding(const QString&) { return QString(); }
