// Hooks of the crypt layer for tests and benchmarks only. Not part of the
// Win32 surface; neither the program nor the toolkit layer calls them (the
// PIN prompt hook, which the toolkit layer does use, is pin_prompt.h).
#pragma once

#include <cstddef>
#include <string>

namespace ordavik::crypt {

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

}  // namespace ordavik::crypt
