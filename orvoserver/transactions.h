// Factories of the transaction types, one per source file named after the
// type. The code table (trtable.cpp) refers to them.
#pragma once

#include <memory>

#include "orvoserver/tr.h"

namespace orvo {

using TrFactory = std::unique_ptr<tr> (*)();

// Hands out transaction objects through owning pointers. The factories without a parameter share
// the TrFactory signature, so the rows of the code table can hold their addresses. trcreate looks
// up the row for a packet's code, calls the factory stored there, and then moves the packet and
// the row's encryption class into the new object. A factory that is declared here but has no row
// in the table can't be reached by a code.
std::unique_ptr<tr> NewTrServerVersion();
std::unique_ptr<tr> NewTrCheckConnection();
std::unique_ptr<tr> NewTrAddEvent();
std::unique_ptr<tr> NewTrAlwAppOrvo();
std::unique_ptr<tr> NewTrGenerateSecurityKey();
std::unique_ptr<tr> NewTrLogin();
// Filed under L901, which is admitted while the session ID is still empty; its counterpart L902
// needs an ID unless the session is local.
std::unique_ptr<tr> NewTrRegisterSession();
std::unique_ptr<tr> NewTrUnregisterSession();
std::unique_ptr<tr> NewTrLogout();
std::unique_ptr<tr> NewTrUserChangePassword();
std::unique_ptr<tr> NewTrCheckIntegrity();
std::unique_ptr<tr> NewTrOpenFile();
std::unique_ptr<tr> NewTrCreateFile();
std::unique_ptr<tr> NewTrCreateDirectory();
std::unique_ptr<tr> NewTrClose();
std::unique_ptr<tr> NewTrReadFile();
std::unique_ptr<tr> NewTrReadFileBuffer();
std::unique_ptr<tr> NewTrWriteFile();
std::unique_ptr<tr> NewTrFindFirstFile();
std::unique_ptr<tr> NewTrFindNextFile();
std::unique_ptr<tr> NewTrFindFileClose();
std::unique_ptr<tr> NewTrRevisionFindFirst();
std::unique_ptr<tr> NewTrRevisionFindNext();
std::unique_ptr<tr> NewTrRevisionFindClose();
std::unique_ptr<tr> NewTrRevisionRestore();
std::unique_ptr<tr> NewTrRevisionRemove();
std::unique_ptr<tr> NewTrGetFileInformation();
// Filed under MAC5 and admitted before a session ID exists, unlike the setter, whose row G103
// requires one from non-local sessions.
std::unique_ptr<tr> NewTrGetFileAttributes();
std::unique_ptr<tr> NewTrSetFileAttributes();
std::unique_ptr<tr> NewTrSetFileTime();
std::unique_ptr<tr> NewTrUtimens();
std::unique_ptr<tr> NewTrChmod();
std::unique_ptr<tr> NewTrChown();
std::unique_ptr<tr> NewTrAccess();
std::unique_ptr<tr> NewTrIsCanDelete();
std::unique_ptr<tr> NewTrGetSizeInfo();
std::unique_ptr<tr> NewTrGetStorageSize();
std::unique_ptr<tr> NewTrDeleteFile();
std::unique_ptr<tr> NewTrMoveFile();
std::unique_ptr<tr> NewTrSetEndOfFile();
std::unique_ptr<tr> NewTrTruncate();
std::unique_ptr<tr> NewTrHardLink();
std::unique_ptr<tr> NewTrMakeSymLink();
std::unique_ptr<tr> NewTrReadSymLink();
std::unique_ptr<tr> NewTrTOTPAuthOrvo();
std::unique_ptr<tr> NewTrSetupOrvoMode();
// SCMM carries Enc::Always, while MSMM carries Enc::UnlessLocal.
std::unique_ptr<tr> NewTrSetupCompletOrvoMode();
std::unique_ptr<tr> NewTrSettleSetupCheck();
std::unique_ptr<tr> NewTrSettleSetupOrvoMode();
std::unique_ptr<tr> NewTrPackageFileInfo();
std::unique_ptr<tr> NewTrPackageFileOpen();
std::unique_ptr<tr> NewTrPackageFileRead();
std::unique_ptr<tr> NewTrPackageFileClose();
// The stand-in for a request that met the idle timeout.
std::unique_ptr<tr> NewTrError(std::string errText);

}  // namespace orvo
