/*
 * VeskSqlWebInterface: the host's interface to a web database service.
 *
 * Conventions that hold for every function below:
 *  - Texts are zero-terminated UTF-8; a null text pointer counts as an empty
 *    text.
 *  - Results go into a buffer the caller owns (pBuf, nBufLen bytes). A result
 *    is copied only when it is strictly shorter than the buffer (the
 *    process-wide error record of DBGetLastError also when it is exactly as
 *    long). Reply bodies and error texts are copied WITHOUT a terminating
 *    zero byte: clear the buffer before the call, or read the text up to its
 *    first zero byte. Only the login token is followed by a zero byte. On
 *    failure the buffer is left untouched.
 *  - The database functions end with the pair (bUseInstance, pHttp). With
 *    bUseInstance true they act on pHttp (a client returned by DBInitex or
 *    OnInit) and return 0 for success and 1 for any failure. With
 *    bUseInstance false they act on the process-wide client and return the
 *    operation's own code: 0 success, -1 no client or transfer failure,
 *    -2 blank or refused argument, -3 buffer null or too small, -4 no service address,
 *    -101/-102/-103 reply not JSON / without "code" / not an object, or the
 *    service's own non-zero "code". A "code" that is not a whole JSON number
 *    (a string such as "1001", 1001.5, true, null) counts as 0.
 *  - Service ids and client types go into the URL path as they are; one that
 *    holds "/", "\", "?", "#", "%" or a control byte, or that is "." or "..",
 *    is refused with -2 before anything is sent.
 *  - A Qt application object (QCoreApplication or a subclass) must exist
 *    before the first call, and every call runs to its end on the caller's
 *    thread, which may be any thread; the library starts no thread of its own.
 *  - A client released with DoRelease must never be passed again.
 *  - Connections: a client's reads reuse one connection that it keeps open
 *    between calls (DBDoInterface with a type that means Select, DBGetServerList,
 *    DBGetServerInfo, DBGetChannelList, DoGetDBInfo and the address probe of
 *    DBInit and DBInitex). One idle for 4 s or more is not used again; one the
 *    server has closed is replaced, and a read whose kept connection dies
 *    before any reply byte arrives is sent once more on a new one. Writes
 *    (DBLogin and the other DBDoInterface types) always go on a new
 *    connection, closed after them, and are never sent twice: a write whose
 *    connection dies unanswered fails, and it may or may not have run.
 *    Clients share no connection. DoRelease closes the client's; so does
 *    the creation of a new process-wide client for the one it replaces,
 *    whose next read then opens a new connection. The file and FTP
 *    functions open a connection per call.
 *  - Logging goes to "VeskQLogd.so" when it sits in the host executable's
 *    directory at the time a client is created; without it logging is off.
 *  - HTTPS (the service, the file queries, an https upload) and ftps://
 *    check the server's certificate and name on every road. Beside the
 *    system's store, a host names its own certificate authorities the way
 *    OpenSSL reads them: SSL_CERT_FILE (a PEM file) and SSL_CERT_DIR (folders
 *    of PEM files, ":"-separated, named by hash as `openssl rehash` leaves
 *    them). Both are read at every request; the certificates they name are
 *    parsed again only once the file or a folder changes. Through libcurl
 *    (the service client, the curl FTP functions) a variable that is set
 *    takes the place of libcurl's own bundle or folder; through Qt (the file
 *    queries, the Qt uploads) its certificates are added to the system's.
 *    CURL_CA_BUNDLE is not read.
 *  - Log lines added to the operations' own, each at level 2 right after
 *    the failure line it explains:
 *      "证书未被接受：<reasons>" (certificate not accepted), the checks that
 *        refused a server's certificate in Qt's words, "; "-separated, after
 *        a failed file query (DoGetHttpFileSize, DoGetHttpFileContent);
 *      "TLS握手失败：<text>" (TLS handshake failed) for a handshake that
 *        failed for another reason;
 *      "Ftp服务器最后答复：<reply>" (the FTP server's last reply), the last
 *        complete reply line the server sent before an FTP function failed
 *        ("530 Non-anonymous sessions must use encryption."), on both FTP
 *        roads; none when the server said nothing.
 *
 * Threads, function by function:
 *  - OnInit, DBInit, DBInitex and DoRelease change the process-wide state
 *    (the process-wide client, the log library binding): call them while no
 *    other call of the library runs.
 *  - The client functions (SetHttpTimeOut, DBGetLastErrorEx, DBLogin,
 *    DBDoInterface, DBGetServerList, DBGetServerInfo, DBGetChannelList,
 *    DoGetDBInfo) use one client at a time from one thread; different
 *    clients may work on different threads at the same time. The
 *    process-wide client is one client like any other.
 *  - DoGetHttpFileSize, DoGetHttpFileContent and DBGetLastError may run on
 *    several threads at once, with each other and with everything above but
 *    OnInit, DBInit, DBInitex and DoRelease. The process-wide error record
 *    then holds the last error of whichever thread recorded last.
 *  - The FTP functions and DoWord2Pyjc share no state between calls but the
 *    log; calls on different threads do not meet.
 *  - With a libcurl older than 7.84 its global set-up is not thread-safe:
 *    let one libcurl call (a client function or a curl FTP function) finish
 *    before calls on other threads start.
 *  - The log library is called from every thread that calls the library.
 *
 * Deliberate changes, where a host that knows the earlier behaviour would
 * see a difference:
 *  - Texts quoted from Qt (QNetworkReply::errorString()) are logged on one
 *    line: each line break, with the blanks around it, becomes one blank.
 *  - The pinyin log line ("汉字拼音简称：%1，%2", level 6) fills in its two
 *    places once: a "%1" or "%2" inside the text or its initials stays as
 *    it stands instead of being replaced in a second pass.
 *  - A curl upload of a local file that does not exist fails (1, logged)
 *    instead of creating an empty local file and uploading it.
 *  - The curl FTP login goes to libcurl as a separate user and password,
 *    not as one "user:password" text, so a ":" in the user name stays in it.
 *  - The address probe's reply body is discarded, not written to the
 *    process's standard output.
 *  - The Qt uploads to ftp:// URLs are carried by libcurl (Qt 6 has no FTP,
 *    and Qt 5's keeps whatever a server sends without a bound); they give
 *    Qt 5.15's codes and texts. One case is left different on purpose: a
 *    server that answers HELP with 502 makes Qt 5.15 report success (0)
 *    without uploading anything, while this library uploads the data.
 *  - The process-wide error record may be written from several threads at
 *    once (see above); it is locked.
 */
#ifndef VESKSQLWEBINTERFACE_H
#define VESKSQLWEBINTERFACE_H

#include <stdint.h>
#ifndef __cplusplus
#  include <stdbool.h>
#endif

#include "vesksqlwebinterface_global.h"

#ifdef __cplusplus
class CHttpInterface;
#else
/* Opaque handle of one service client. */
typedef struct CHttpInterface CHttpInterface;
#endif

#ifdef __cplusplus
/* Creates a new process-wide client (replacing, not destroying, the previous
 * one) and loads the log library. Exported under its C++ name. Returns null
 * when the client cannot be made; the previous one then stays in place. */
VESK_API CHttpInterface* OnInit();

extern "C" {
#endif

/* ---- Clients ------------------------------------------------------------ */

/* Sets the service base address (probed with a GET of address+"getserverlist",
 * 30 s limit). The probe does not read the reply's status: a 404 or 500 still
 * counts as reachable, and only a failed transfer refuses the address. With bUseInstance false,
 * or before any initialisation, a new process-wide client is created first.
 * Returns 0 on success, -1 on failure. */
VESK_API int DBInit(const char* szUrl, bool bUseInstance, CHttpInterface* pHttp);

/* Sets the base address and returns the client: a new process-wide client
 * when bNewInstance is true or nothing was initialised, else the current
 * process-wide one. Returns null on failure (a client created here stays the
 * process-wide one, without an address). */
VESK_API CHttpInterface* DBInitex(const char* szUrl, bool bNewInstance);

/* Sets the request time-out in milliseconds, for connection and transfer
 * each: from 1000 on in whole seconds (1999 limits to 1 s), from 1 to 999 in
 * milliseconds; zero or less configures none (libcurl's own 300 s limit on
 * connecting remains). Every connection of a client sends TCP keep-alive
 * probes after 60 s without traffic, every 10 s, six at most: without a
 * limit a transfer that lives may take as long as it takes, while a peer
 * that has gone (a partition, a dead host) ends the call about 120 s after
 * its last sign of life. Returns -1 without a client,
 * 1 when the stored value is non-zero, 0 when it is zero. */
VESK_API int SetHttpTimeOut(int nTimeOut, bool bUseInstance, CHttpInterface* pHttp);

/* Copies pHttp's last error text (UTF-8, no zero byte, only when strictly
 * shorter than nBufLen) and returns its code; returns 0 when pHttp is null or
 * the text does not fit. bUseInstance is ignored. */
VESK_API int DBGetLastErrorEx(char* pBuf, int nBufLen, bool bUseInstance, CHttpInterface* pHttp);

/* Destroys pHttp (bUseInstance true) or the process-wide client. Returns 0, or
 * -1 when there is nothing to release. */
VESK_API int DoRelease(bool bUseInstance, CHttpInterface* pHttp);

/* ---- Service operations --------------------------------------------------- */

/* Logs in to service szServiceId as szClientType from szClientIp (default
 * "127.0.0.1") and copies the token, followed by a zero byte, into pBuf
 * (at least 16 bytes). A reply whose "token" is no non-empty string counts as
 * one without a token: with "code" 0 the result is 1 (no error recorded),
 * with another code that code. */
VESK_API int DBLogin(const char* szClientIp, const char* szServiceId, const char* szClientType,
                     char* pBuf, int nBufLen, bool bUseInstance, CHttpInterface* pHttp);

/* Posts szData to the operation nType (1 Select, 2 Update, 3 Delete, 4 Insert,
 * 5 Procedure, 6 Batch, 7 BatchTransaction, anything else Select) and copies
 * the whole reply (no zero byte) into pBuf (at least 16 bytes). */
VESK_API int DBDoInterface(const char* szServiceId, const char* szClientType, const char* szToken,
                           int nType, const char* szData, char* pBuf, int nBufLen,
                           bool bUseInstance, CHttpInterface* pHttp);

/* Copies the service's server list (no zero byte) into pBuf (at least 16 bytes). */
VESK_API int DBGetServerList(char* pBuf, int nBufLen, bool bUseInstance, CHttpInterface* pHttp);

/* Copies the information of one service (no zero byte) into pBuf (any size
 * above 0). szParam must not be null; its contents are not used. */
VESK_API int DBGetServerInfo(const char* szServiceId, const char* szParam, char* pBuf, int nBufLen,
                             bool bUseInstance, CHttpInterface* pHttp);

/* Copies the channel list of one service (no zero byte) into pBuf (at least 16 bytes). */
VESK_API int DBGetChannelList(const char* szServiceId, char* pBuf, int nBufLen,
                              bool bUseInstance, CHttpInterface* pHttp);

/* Copies the database information of one service (no zero byte) into pBuf
 * (at least 16 bytes); sends the token. */
VESK_API int DoGetDBInfo(const char* szServiceId, const char* szToken, char* pBuf, int nBufLen,
                         bool bUseInstance, CHttpInterface* pHttp);

/* ---- Files (no client needed, 10 s time-out) ----------------------------- */

/* Returns the size an http(s) server states for szUrl (a HEAD that asks for
 * the file uncompressed), or 0: also for a missing Content-Length and for a
 * stated size below 0 or above 2^53-1. A reply that is not 200 (a 404, say)
 * gives 0 WITHOUT writing the error record, which may still hold an older
 * error: 0 alone does not tell a missing file from one without a size. */
VESK_API int64_t DoGetHttpFileSize(const char* szUrl);

/* Copies the content of szUrl (no zero byte) into pBuf (at least 16 bytes,
 * strictly larger than the content) and returns the number of bytes, or 0.
 * A compressed reply arrives inflated. A reply is read only as far as pBuf
 * can take: a longer one gives 0 with "buffer too small" (-3) in the record.
 * A reply that is not 200 gives 0 without an error record, as an empty file
 * does. */
VESK_API int64_t DoGetHttpFileContent(const char* szUrl, char* pBuf, int nBufLen);

/* Uploads a local file (read whole into memory first) or a memory block,
 * the Qt way. The login is the URL's own user information
 * (ftp://user:password@host/path, percent-encoded, sent as UTF-8; without
 * one, anonymous; a user name without a password fails as Qt 5.15 does, 204,
 * after USER alone). The path counts from the server's root and goes as
 * UTF-8, always in binary: a ";type=a" at its end stays in the file's name.
 * Missing remote folders are not created. An http or https URL is sent as an
 * HTTP PUT. A transfer on which nothing moves for 30 s is abandoned; after
 * the last byte of an FTP upload the wait for the server is longer, as for
 * the curl functions below.
 * Returns 0, or 1 on any failure, logged with the error code and text that
 * Qt 5.15's put gives (a refusal at the end of STOR: 201 with the server's
 * text; a server that closes the connection, where Qt would wait forever: 2
 * "Connection closed"). */
VESK_API int DoUploadFtpFile(const char* szLocalFile, const char* szFtpUrl);
VESK_API int DoUploadFtpFileContent(const char* pData, int nDataLen, const char* szFtpUrl);

/* Uploads or deletes through libcurl. Paths go to the server as GBK: a URL
 * holding a character GBK cannot encode (emoji, Hangul, ...) is refused
 * before anything is sent. Percent-escapes in the path are decoded, in the
 * delete's file name too, so an upload and a delete of one URL name the same
 * file. Uploads create missing remote directories; the delete sends DELE in
 * the file's directory, without listing it.
 * szUser and szPassword are used only when both are non-empty, and go out as
 * Latin-1: every other character becomes "?", so such a login fails (a
 * login in the URL, percent-encoded, goes out byte for byte instead).
 * 30 s to connect; then a transfer is abandoned only when no byte and no
 * reply has moved for 30 s, so a slow upload that keeps moving is not cut.
 * After the last byte of an upload the server may still be reading it from
 * the kernels' buffers (a rate-limited server reads a megabyte held there
 * for a minute or more, and nothing moves meanwhile): its final reply is
 * awaited for 30 s plus one second per 8 KiB uploaded, counting at most
 * 8 MiB (so at most 30 s + 1024 s). A server that reads what it holds at
 * 8 KiB/s or faster completes the upload; one that stays silent after the
 * last byte ends the call within that time.
 * A server that greets with 421 (busy, too many users) fails as a refused
 * greeting (curl code 8), not as a time-out.
 * TLS: ftp:// goes in the clear, both roads; explicit FTP over TLS (AUTH
 * TLS) is not offered. ftps:// (TLS from the first byte) works here, on the
 * curl functions, with the server's certificate and name checked; the Qt
 * uploads have no ftps://.
 * Returns 0, or 1 on any failure. */
VESK_API int DoCurlUploadFtpFile(const char* szUser, const char* szPassword,
                                 const char* szLocalFile, const char* szFtpUrl);
VESK_API int DoCurlUploadFtpFileContent(const char* szUser, const char* szPassword,
                                        const char* pData, int nDataLen, const char* szFtpUrl);
VESK_API int DoCurlDeleteFtpFile(const char* szUser, const char* szPassword, const char* szFtpUrl);

/* ---- Process-wide error record and text ------------------------------------ */

/* Copies the last error of the file queries (no zero byte, so clear pBuf
 * first; a text exactly nBufLen bytes long is copied too) and stores its code
 * in *pnCode.
 * Returns 0, or 1 when there is no error yet, a pointer is null or the buffer
 * is too small. */
VESK_API int DBGetLastError(char* pBuf, int nBufLen, int* pnCode);

/* Writes the pinyin initials of szText (each CJK ideograph U+4E00..U+9FA5
 * becomes one upper-case letter, everything else passes through) into pBuf
 * (more than 8 bytes; no zero byte). Returns 0 or 1. */
VESK_API int DoWord2Pyjc(const char* szText, char* pBuf, int nBufLen);

#ifdef __cplusplus
}
#endif

#endif
