// SPDX-License-Identifier: Apache-2.0
// The program's compiled-in resources (dialog template 102, string table
// 101..109 in English and Russian, icon 128), as one module for the toolkit.
//
// main() registers it before anything asks for a resource:
//   AfxRegisterResources(&OrdavikResources());
#pragma once

#include "platform/ui/resource_format.h"

// The module; static data that lives for the whole process.
const AFX_RESOURCE_MODULE& OrdavikResources();
