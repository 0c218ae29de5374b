#ifndef HOSTCA_H
#define HOSTCA_H

#include <curl/curl.h>

class QNetworkRequest;

// The host's own certificate authorities, named the way OpenSSL reads them:
// SSL_CERT_FILE (a PEM file of certificates) and SSL_CERT_DIR (folders of
// PEM files, ":"-separated, hashed as `openssl rehash` leaves them). The
// variables are read at every request, so a host may set them at any time;
// the certificates they name are read again only once the variables, the
// file or a folder have changed.

// libcurl: a variable that is set and not empty takes the place of libcurl's
// own bundle (CURLOPT_CAINFO) or folder (CURLOPT_CAPATH), as with OpenSSL.
void UseHostCa(CURL* pCurl);

// Qt: the certificates found there are added to the request's TLS
// configuration, beside the system's own.
void UseHostCa(QNetworkRequest& request);

#endif
