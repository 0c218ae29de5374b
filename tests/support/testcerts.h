#ifndef TESTCERTS_H
#define TESTCERTS_H

// A private certificate authority made with the system's openssl at test
// time, and server certificates it signs, each a PEM pair in a folder of the
// test. Nothing here touches the system's own store.

#include <string>

namespace vesktest {

struct stServerCert
{
    std::string strCert; // path of the certificate
    std::string strKey;  // path of its key
};

class TestCertificates
{
public:
    // Makes the authority "strName" in strDir; IsValid tells whether it worked.
    TestCertificates(const std::string& strDir, const std::string& strName);

    bool IsValid() const { return m_bValid; }
    const std::string& CaFile() const { return m_strCaCert; }

    // A certificate for strSubjectAltName ("IP:127.0.0.1", "DNS:other.example"),
    // valid from yesterday for a year, or, with bExpired, for a day in 2020.
    // Empty paths when openssl failed.
    stServerCert Issue(const std::string& strName, const std::string& strSubjectAltName, bool bExpired = false);

    // A folder holding the authority under its hashed name, as SSL_CERT_DIR
    // expects it; empty when that failed.
    std::string HashedFolder(const std::string& strName);

private:
    bool Run(const std::string& strCommand) const;

    std::string m_strDir;
    std::string m_strCaCert;
    std::string m_strCaKey;
    bool m_bValid = false;
};

} // namespace vesktest

#endif
