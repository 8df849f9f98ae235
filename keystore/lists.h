// SPDX-License-Identifier: Apache-2.0
// The provider and container lists of the main dialog, filled from the key
// store. The handlers GOrdavik_Dlg::OnRefresh and OnProviderSelChange live in
// lists.cpp; they are declared with the dialog class.
//
// Every operation here reports its own failures through ReportError (status.h)
// at the point of failure and then gives false; callers report nothing more.
// No handle, block or copy of a name outlives the operation that made it.
#pragma once

#include "platform/crypt/wincrypt.h"
#include "platform/ui/afxwin.h"

class GOrdavik_Dlg;

// Prefix of the provider selected after every refill, compared without regard
// to case; with no match the first provider is selected.
inline constexpr const WCHAR* kPreferredProvider = u"Crypto-Pro";

// Both enumerations stop after this many steps (indices 0 to 254).
inline constexpr DWORD kEnumSteps = 255;

// Bytes of the buffer that receives one 8-bit container name with its
// terminator.
inline constexpr DWORD kContainerNameBytes = 520;

// Adds one row per provider to `providerList`, in enumeration order: text the
// provider's name, item data its type. Only adds rows; emptying the list is
// the caller's task.
// Result: true when the providers ended (ERROR_NO_MORE_ITEMS) or the 255th was
// added; false after reporting "CryptEnumProviders" with the code. On false
// the rows added so far stay for the caller to remove.
bool EnumProviders(CListBox& providerList, GOrdavik_Dlg& dlg);

// Adds to `containerList` the containers of the provider selected in
// `providerList` that hold a key pair without a certificate (CheckContainer).
// A provider row must be selected. Only adds rows.
// Result: true when the enumeration context was acquired and released, even
// when the enumeration itself ended on a reported failure ("CryptGetProvParam"
// or a failure CheckContainer reported); false after reporting
// "CryptAcquireContext" (context not acquired) or "CryptReleaseContext"
// (context not released).
bool EnumContainers(GOrdavik_Dlg& dlg, CListBox& providerList, CListBox& containerList);

// Opens the container and decides whether it is to be listed: its exchange
// pair exists without a certificate or, failing that, its signature pair does.
// `listed` is set to false first and counts only when the result is true.
// Result: false after a reported failure ("CryptAcquireContext", or what
// CheckKeyPair reported). The container handle is released on every path.
bool CheckContainer(DWORD provType, LPCWSTR provName, LPCWSTR containerName, GOrdavik_Dlg& dlg,
                    bool& listed);

// Probes the key pair `keySpec` (AT_KEYEXCHANGE or AT_SIGNATURE) of the open
// container `prov`. Both outputs are set to false first.
//  - no such pair (NTE_NO_KEY): true, no pair;
//  - certificate query succeeds: true, pair with certificate;
//  - NTE_BAD_TYPE: true, the pair does not count (no pair);
//  - SCARD_E_NO_SUCH_CERTIFICATE or NTE_BAD_KEY: true, pair without certificate;
//  - any other code: reported as "CryptGetUserKey" or "CryptGetKeyParam", false.
// The key handle is destroyed before the outcome is acted on.
bool CheckKeyPair(DWORD keySpec, HCRYPTPROV prov, GOrdavik_Dlg& dlg, bool& hasKeyPair,
                  bool& hasCertificate);
