#ifndef JOBS_H
#define JOBS_H

// The jobs the command table names, one function each, by kind; each
// returns the exit status.

class CRun;

// The database service (servicejobs.cpp)
int RunServers(CRun& run);
int RunInfo(CRun& run);
int RunChannels(CRun& run);
int RunDbInfo(CRun& run);
int RunLogin(CRun& run);
int RunOperation(CRun& run);

// HTTP files (filejobs.cpp)
int RunFileSize(CRun& run);
int RunFileGet(CRun& run);

// FTP (ftpjobs.cpp)
int RunFtpPut(CRun& run);
int RunFtpPutData(CRun& run);
int RunFtpDelete(CRun& run);

// Text (textjobs.cpp)
int RunPinyin(CRun& run);

#endif
