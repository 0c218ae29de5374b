#ifndef VESKSQLAPI_H
#define VESKSQLAPI_H

// The library as a host sees it: loaded at run time by file name, with every
// exported function resolved by name. The header gives only the signatures;
// nothing here links against the library.

#include "vesksqlwebinterface.h"

#include <QLibrary>
#include <QString>
#include <QStringList>

// Every function a host may call, by its plain exported name.
#define VESK_PLAIN_FUNCTIONS(X) \
    X(DBInit) X(DBInitex) X(SetHttpTimeOut) X(DBGetLastErrorEx) X(DoRelease) \
    X(DBLogin) X(DBDoInterface) X(DBGetServerList) X(DBGetServerInfo) X(DBGetChannelList) \
    X(DoGetDBInfo) X(DoGetHttpFileSize) X(DoGetHttpFileContent) X(DoUploadFtpFile) \
    X(DoUploadFtpFileContent) X(DoCurlUploadFtpFile) X(DoCurlUploadFtpFileContent) \
    X(DoCurlDeleteFtpFile) X(DBGetLastError) X(DoWord2Pyjc)

struct stVeskFunctions
{
    decltype(&::OnInit) OnInit = nullptr;
#define VESK_DECLARE_POINTER(name) decltype(&::name) name = nullptr;
    VESK_PLAIN_FUNCTIONS(VESK_DECLARE_POINTER)
#undef VESK_DECLARE_POINTER
};

class CVeskSqlApi
{
public:
    // Loads the library at strPath, or, when it is empty, the one installed
    // or built beside this program. False with the reason in strError when
    // the file cannot be loaded or lacks any function.
    bool Load(const QString& strPath, QString& strError);

    const stVeskFunctions& Fn() const { return m_fn; }
    QString FileName() const { return m_lib.fileName(); }

    // Where a library is looked for when --lib is not given.
    static QStringList DefaultCandidates();

private:
    bool LoadOne(const QString& strPath, QString& strError);

    QLibrary m_lib;
    stVeskFunctions m_fn;
};

#endif
