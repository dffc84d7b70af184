/*
 * Maps four-character transaction codes to their admission rule, encryption class and factory. The
 * rows sit in one constant array ordered by code, which FindTrCode searches by halving and TrCodes
 * exposes whole. trcreate reads a row's fields in turn: beforeSession decides on admission, make
 * builds the object and enc is copied into it.
 */
#include "orvoserver/trtable.h"

#include <algorithm>
#include <array>

namespace orvo {

namespace {

// A row marked this way passes trcreate's login check even when a non-local session has an empty
// ID.
constexpr bool Pre = true;   // admitted before the session has an ID
// trcreate refuses these rows with "login first" for a non-local session without an ID; local
// sessions skip that check.
constexpr bool Sess = false;

// Sorted by code for binary search.
const std::array kTable = {
    TrCode{"ACCS", Sess, Enc::Always, NewTrAccess},
    TrCode{"AE01", Pre, Enc::No, NewTrAddEvent},
    TrCode{"C101", Sess, Enc::No, NewTrCreateDirectory},
    TrCode{"C102", Sess, Enc::No, NewTrCreateFile},
    TrCode{"C201", Sess, Enc::Always, NewTrClose},
    TrCode{"C901", Sess, Enc::No, NewTrCheckConnection},
    TrCode{"CHMD", Sess, Enc::No, NewTrChmod},
    TrCode{"CHOW", Sess, Enc::No, NewTrChown},
    TrCode{"D101", Sess, Enc::No, NewTrDeleteFile},
    TrCode{"F101", Sess, Enc::Always, NewTrFindFirstFile},
    TrCode{"F102", Sess, Enc::Always, NewTrFindNextFile},
    TrCode{"F103", Sess, Enc::Always, NewTrFindFileClose},
    TrCode{"G101", Sess, Enc::No, NewTrGetFileInformation},
    TrCode{"G102", Sess, Enc::No, NewTrGetSizeInfo},
    TrCode{"G103", Sess, Enc::No, NewTrSetFileAttributes},
    TrCode{"GSK1", Pre, Enc::No, NewTrGenerateSecurityKey},
    TrCode{"HL01", Sess, Enc::No, NewTrHardLink},
    TrCode{"I101", Sess, Enc::No, NewTrIsCanDelete},
    TrCode{"L100", Pre, Enc::UnlessLocal, NewTrLogin},
    TrCode{"L102", Sess, Enc::No, NewTrLogout},
    TrCode{"L901", Pre, Enc::UnlessLocal, NewTrRegisterSession},
    TrCode{"L902", Sess, Enc::No, NewTrUnregisterSession},
    TrCode{"LP01", Sess, Enc::No, nullptr},
    TrCode{"LP02", Sess, Enc::No, nullptr},
    TrCode{"M101", Sess, Enc::No, NewTrMoveFile},
    TrCode{"MAC5", Pre, Enc::Always, NewTrGetFileAttributes},
    TrCode{"MAFF", Sess, Enc::No, nullptr},
    TrCode{"MFF1", Sess, Enc::No, nullptr},
    TrCode{"MGSS", Pre, Enc::Always, NewTrGetStorageSize},
    TrCode{"MIAF", Sess, Enc::No, nullptr},
    TrCode{"MIFF", Sess, Enc::No, nullptr},
    TrCode{"MMF1", Sess, Enc::No, nullptr},
    TrCode{"MRFF", Sess, Enc::No, nullptr},
    TrCode{"MSFF", Sess, Enc::No, nullptr},
    TrCode{"MSMM", Pre, Enc::UnlessLocal, NewTrSetupOrvoMode},
    TrCode{"MSNW", Sess, Enc::No, nullptr},
    TrCode{"MSRW", Sess, Enc::No, nullptr},
    TrCode{"MSSC", Sess, Enc::No, NewTrSettleSetupCheck},
    TrCode{"MSSM", Sess, Enc::No, NewTrSettleSetupOrvoMode},
    TrCode{"O101", Sess, Enc::No, NewTrOpenFile},
    TrCode{"PF01", Sess, Enc::No, NewTrPackageFileInfo},
    TrCode{"PF02", Sess, Enc::No, NewTrPackageFileOpen},
    TrCode{"PF03", Sess, Enc::No, NewTrPackageFileRead},
    TrCode{"PF04", Sess, Enc::No, NewTrPackageFileClose},
    TrCode{"PTSW", Sess, Enc::No, nullptr},
    TrCode{"PW00", Sess, Enc::No, nullptr},
    TrCode{"R101", Sess, Enc::No, NewTrReadFile},
    TrCode{"R901", Sess, Enc::UnlessLocal, NewTrRevisionFindFirst},
    TrCode{"R902", Sess, Enc::UnlessLocal, NewTrRevisionFindNext},
    TrCode{"R903", Sess, Enc::UnlessLocal, NewTrRevisionFindClose},
    TrCode{"R904", Sess, Enc::No, NewTrRevisionRestore},
    TrCode{"R905", Sess, Enc::No, NewTrRevisionRemove},
    TrCode{"RA00", Sess, Enc::UnlessLocal, NewTrAlwAppOrvo},
    TrCode{"RB01", Sess, Enc::No, NewTrReadFileBuffer},
    TrCode{"RCID", Pre, Enc::No, nullptr},
    TrCode{"RL01", Sess, Enc::No, NewTrReadSymLink},
    TrCode{"S000", Pre, Enc::No, NewTrServerVersion},
    TrCode{"S001", Pre, Enc::No, NewTrCheckIntegrity},
    TrCode{"S102", Sess, Enc::No, NewTrSetFileTime},
    TrCode{"S103", Sess, Enc::No, NewTrSetEndOfFile},
    TrCode{"SCMM", Pre, Enc::Always, NewTrSetupCompletOrvoMode},
    TrCode{"SL01", Sess, Enc::No, NewTrMakeSymLink},
    TrCode{"TA01", Pre, Enc::UnlessLocal, NewTrTOTPAuthOrvo},
    TrCode{"TRCT", Sess, Enc::No, NewTrTruncate},
    TrCode{"USCP", Sess, Enc::Always, NewTrUserChangePassword},
    TrCode{"UTIM", Sess, Enc::No, NewTrUtimens},
    TrCode{"W101", Sess, Enc::No, NewTrWriteFile},
};

}  // namespace

// The returned pointer refers into the constant array, so callers can keep it without owning it.
// The comparison is by character code and case-sensitive: digits sort before capital letters, and
// "l100" doesn't match "L100".
const TrCode* FindTrCode(std::string_view code) {
  // lower_bound needs the rows in ascending order. A new row put in the wrong place can make its
  // own code, or others near it, impossible to find. MAC5 stands before MAFF because C sorts
  // before F.
  auto it = std::lower_bound(kTable.begin(), kTable.end(), code,
                             [](const TrCode& row, std::string_view c) { return row.code < c; });
  // lower_bound gives the first row not below the code, which need not be equal. "C103" lands on
  // C201 and gives nullptr; "ZZZZ" lands on the end, which must be tested before it is
  // dereferenced.
  return it != kTable.end() && it->code == code ? &*it : nullptr;
}

// A view of the array itself, with no copy, including the rows whose make is nullptr.
std::span<const TrCode> TrCodes() { return kTable; }

}  // namespace orvo
