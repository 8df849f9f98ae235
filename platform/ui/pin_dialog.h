// SPDX-License-Identifier: Apache-2.0
// The crypt layer's own PIN dialog.
//
// A token that refuses a write until the user logs in gets its PIN through
// this dialog: masked input, the token's label named, in the user's language
// (GetUserDefaultUILanguage). AfxWinMain installs it as the crypt layer's PIN
// prompt once the application object exists.
#pragma once

#include "platform/crypt/pin_prompt.h"

namespace ordavik::ui {

// Shows the modal PIN dialog over the window a message box would have
// (AfxMessageBox: the innermost modal window, else the main window), which is
// disabled while the dialog is open. Above the prompt it shows one warning
// line for each of the request's flags, in this order: countLow "A wrong PIN
// was entered before." and finalTry "Warning: the next wrong PIN locks the
// token." (in Russian when the user's language is Russian). Its OK and Cancel
// buttons are Qt's standard ones, named as the message boxes name theirs
// ("OK"/"Cancel", "ОК"/"Отмена"). While the field is empty OK is disabled
// and nothing accepts the dialog (Enter does nothing), unless the request's
// minPinLength is 0. Esc, Cancel and the window manager's close (Alt+F4)
// cancel. True with the PIN, as UTF-8, in `pin`; false when the user
// cancelled (or typed more than PinBuffer::kCapacity bytes, which no token
// takes), `pin` then empty. The dialog's own copies of the PIN (its field's
// text, the UTF-8 form) are overwritten and its field's undo history dropped
// before it returns; `pin` is the caller's to wipe.
bool AskPin(const ordavik::crypt::PinRequest& request, ordavik::crypt::PinBuffer& pin);

// Object names of the dialog, its PIN field and its warning lines, for tests
// that answer it.
inline constexpr const char* kPinDialogName = "ordavik_pin_dialog";
inline constexpr const char* kPinFieldName = "ordavik_pin_field";
inline constexpr const char* kPinCountLowName = "ordavik_pin_count_low";
inline constexpr const char* kPinFinalTryName = "ordavik_pin_final_try";

}  // namespace ordavik::ui
