/*
 * Runs the openssl command line through the shell to make a throwaway authority and the server
 * certificates it signs. The constructor makes the authority; Issue then writes a key, a signing
 * request and an extension file and has the authority sign the request, while HashedFolder copies
 * the authority's certificate into a lookup folder. Each step goes through Run and depends on the
 * one before, so the first failure ends the chain and the caller gets empty paths.
 */
#include "testcerts.h"

#include <cstdlib>
#include <fstream>
#include <iostream>

namespace vesktest {

namespace {

// EC keys: quick to make, and every TLS stack here takes them.
const char g_szNewKey[] = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

} // namespace

TestCertificates::TestCertificates(const std::string& strDir, const std::string& strName)
    : m_strDir(strDir), m_strCaCert(strDir + "/" + strName + ".crt"), m_strCaKey(strDir + "/" + strName + ".key")
{
    m_bValid = Run("openssl req -x509 " + std::string(g_szNewKey) + " -keyout '" + m_strCaKey + "' -out '" +
                   m_strCaCert + "' -days 30 -subj '/CN=" + strName + "'");
}

bool TestCertificates::Run(const std::string& strCommand) const
{
    // The command runs inside m_strDir, yet the paths in it start with m_strDir too, so strDir has
    // to be absolute. The redirection covers only the last command of a chain, which in
    // HashedFolder is the whole parenthesised group.
    const std::string strLine = "cd '" + m_strDir + "' && " + strCommand + " >>openssl.log 2>&1";
    if (std::system(strLine.c_str()) == 0)
        return true;
    std::cerr << "TestCertificates: failed: " << strCommand << " (see " << m_strDir << "/openssl.log)\n";
    return false;
}

stServerCert TestCertificates::Issue(const std::string& strName, const std::string& strSubjectAltName,
                                     bool bExpired)
{
    const std::string strBase = m_strDir + "/" + strName;
    const std::string strExt = strBase + ".ext";
    {
        // The inner scope closes the file, so its text is on disk before openssl reads it.
        std::ofstream ext(strExt);
        ext << "subjectAltName=" << strSubjectAltName << "\nbasicConstraints=CA:FALSE\n";
    }
    bool bOk = m_bValid && Run("openssl req " + std::string(g_szNewKey) + " -keyout '" + strBase + ".key' -out '" +
                                 strBase + ".csr' -subj '/CN=" + strName + "'");
    if (bOk && !bExpired) {
        bOk = Run("openssl x509 -req -in '" + strBase + ".csr' -CA '" + m_strCaCert + "' -CAkey '" + m_strCaKey +
                  "' -CAcreateserial -days 365 -extfile '" + strExt + "' -out '" + strBase + ".crt'");
    } else if (bOk) {
        // "openssl x509" only counts days from now; "openssl ca" takes dates.
        const std::string strCa = strBase + ".ca";
        {
            // "openssl ca" needs its index file to exist, even empty, and a serial to start from.
            // Naming them after the certificate gives each name its own state, and the policy asks
            // only for the CN that the request carries.
            std::ofstream conf(strCa + ".cnf");
            conf << "[ca]\ndefault_ca = c\n[c]\ndatabase = " << strCa << ".index\nnew_certs_dir = " << m_strDir
                 << "\nserial = " << strCa << ".serial\ndefault_md = sha256\npolicy = p\nunique_subject = no\n"
                 << "[p]\ncommonName = supplied\n";
            std::ofstream(strCa + ".index");
            std::ofstream(strCa + ".serial") << "1000\n";
        }
        bOk = Run("openssl ca -batch -notext -config '" + strCa + ".cnf' -cert '" + m_strCaCert + "' -keyfile '" +
                  m_strCaKey + "' -in '" + strBase + ".csr' -startdate 20200101000000Z -enddate 20200102000000Z" +
                  " -extfile '" + strExt + "' -out '" + strBase + ".crt'");
    }
    if (!bOk)
        return stServerCert();
    return stServerCert{strBase + ".crt", strBase + ".key"};
}

std::string TestCertificates::HashedFolder(const std::string& strName)
{
    const std::string strFolder = m_strDir + "/" + strName;
    // "openssl rehash" where it exists (1.1 on), c_rehash otherwise.
    if (!Run("mkdir -p '" + strFolder + "' && cp '" + m_strCaCert + "' '" + strFolder + "/' && (openssl rehash '" +
             strFolder + "' || c_rehash '" + strFolder + "')"))
        return std::string();
    return strFolder;
}

} // namespace vesktest
