// SPDX-License-Identifier: Apache-2.0
// Which PKCS#11 functions a module's own function list lacks, checked
// before p11-kit or the layer calls any of them: p11-kit hands a module's
// list on unchecked, so a NULL entry would otherwise end the process at the
// first call through it.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <string>
#include <vector>

#include "platform/crypt/pkcs11.h"

namespace ordavik::crypt::detail {

// The entries of `list` that are NULL, by name, in two groups: those a
// listing needs (p11-kit's start and end, the slot, token, session, search
// and attribute calls), without which the module must not be started, and
// those only a write needs (create, destroy, login, logout), without which
// its tokens are read-only. Both empty for a null `list` (nothing to judge).
struct MissingFunctions {
  std::vector<std::string> forListing;
  std::vector<std::string> forWriting;
};
MissingFunctions FindMissingFunctions(const CK_FUNCTION_LIST* list);

// The module file's own function list, as its C_GetFunctionList gives it
// (the list p11-kit wraps), into `out`; the file stays loaded only as long
// as p11-kit keeps it. CKR_OK; CKR_GENERAL_ERROR when the file does not
// load or has no C_GetFunctionList; else C_GetFunctionList's answer (a
// CKR_OK with a null list is CKR_GENERAL_ERROR).
CK_RV ModuleOwnFunctionList(const std::string& file, CK_FUNCTION_LIST*& out);

// "C_GetSlotList, C_Login", as a log line names them.
std::string JoinNames(const std::vector<std::string>& names);

}  // namespace ordavik::crypt::detail
