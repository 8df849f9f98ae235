// SPDX-License-Identifier: Apache-2.0
// Hooks of the crypt layer for tests and benchmarks only, built into
// ordavik_crypt_testing, which the program does not link. Not part of the
// Win32 surface; neither the program nor the toolkit layer calls them (the
// PIN prompt hook, which the toolkit layer does use, is pin_prompt.h).
//
// The hooks live in the namespace `testing`, which the program's symbols are
// checked to be free of (tests/res/no_test_hooks.sh); the using-declarations
// keep the names tests call them by.
#pragma once

#include <cstddef>
#include <string>

namespace ordavik::crypt {
namespace testing {

// Finalises and unloads every module and drops every snapshot, so that the next
// call reads the registry (and ORDAVIK_PKCS11_MODULES, SOFTHSM2_CONF) afresh.
// Every handle must have been released first; returns false (and does nothing)
// when some are still alive.
bool ResetCryptLayer();

// Makes p11-kit's configuration in `folder` the registry instead of the
// machine's: folder/pkcs11.conf stands for the system configuration and
// folder/modules for the folder of module configurations (p11-kit's own test
// override); no user configuration is read, whoever runs the program. An
// empty `folder` brings back the machine's. It takes effect when the crypt layer
// next loads its modules (before its first call, or after ResetCryptLayer), and
// like the machine's registry it gives way to ORDAVIK_PKCS11_MODULES.
void UseModuleConfiguration(const std::string& folder);

// Live context, key and certificate handles, for leak checks.
std::size_t LiveHandleCount();

}  // namespace testing

using testing::LiveHandleCount;
using testing::ResetCryptLayer;
using testing::UseModuleConfiguration;

}  // namespace ordavik::crypt
