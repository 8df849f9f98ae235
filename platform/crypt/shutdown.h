// SPDX-License-Identifier: Apache-2.0
// Ending the crypt layer before the process ends.
//
// PKCS#11 modules (SoftHSM2 among them) keep state in static objects of their
// own and are torn down with the process; a session closed or a module
// finalised after that calls into freed memory. The crypt layer therefore ends
// its use of every module while the process is still whole: the program's
// entry (AfxWinMain) calls ShutdownCryptLayer after the application's
// ExitInstance. The layer's own static objects never call into a module when
// they are destroyed, so an exit that skips the call (exit() from elsewhere,
// a test binary) leaves the modules loaded but does not crash.
#pragma once

namespace ordavik::crypt {

// Ends every use of the crypt layer, in this order:
//  1. forgets every context, key and certificate handle still alive, which
//     closes the sessions their snapshots hold while the modules still run
//     (afterwards those handles are invalid: the calls give
//     ERROR_INVALID_HANDLE, and a certificate context pointer must not be
//     touched at all);
//  2. finalises (C_Finalize) and unloads every PKCS#11 module and drops every
//     snapshot with the sessions it holds;
//  3. forgets the registry, so that a later crypt-layer call loads the modules
//     afresh as at the start of the process (and needs another
//     ShutdownCryptLayer before the process ends).
// The installed PIN prompt is kept. Calling it again, or when the crypt layer
// was never used, does nothing. Takes the crypt layer's lock: it must not be
// called from inside a crypt-layer call (from a PIN prompt).
void ShutdownCryptLayer();

}  // namespace ordavik::crypt
