// The codes the crypt layer's failures end in: the one table from PKCS#11
// results to codes, and the helpers the entry points fail with.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include "platform/crypt/pkcs11.h"
#include "platform/win32/win32.h"

namespace ordavik::crypt::detail {

// The code for a PKCS#11 result, from the layer's one table (failure.cpp), each
// code with a text that says what happened: not logged in, wrong or locked
// PIN, PIN not set, cancelled, token removed or session closed, write
// protection, token memory, host memory, device error, object gone, function
// failed, no free session, an object the token does not take, module not
// initialised, arguments refused; anything else (CKR_OK included) NTE_FAIL.
DWORD CodeFromCkr(CK_RV rv);

// The code of a module whose C_Initialize answered `rv`, from the same
// table: one of the ORDAVIK_E_START_* codes, whose texts say that the module
// could not be started and what it answered (out of memory, device error,
// device removed, failed, settings refused), else NTE_PROVIDER_DLL_FAIL.
DWORD CodeFromFailedStart(CK_RV rv);

// SetLastError(code) and FALSE, for `return Fail(...)`.
BOOL Fail(DWORD code);
// Fail(CodeFromCkr(rv)).
BOOL FailCkr(CK_RV rv);

}  // namespace ordavik::crypt::detail
