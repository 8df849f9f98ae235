// SPDX-License-Identifier: Apache-2.0
// Version numbers and the maker's descriptive strings.
#pragma once

#define ORDAVIK_VERSION_MAJOR 2
#define ORDAVIK_VERSION_MINOR 0
#define ORDAVIK_VERSION_PATCH 0
#define ORDAVIK_VERSION_BUILD 0
#define ORDAVIK_VERSION_TEXT u"2.0.0.0"

// Second line of the dialog's title label, both languages.
#define ORDAVIK_MAKER_NOTICE u"(c) 2026 Ordavik"

#define ORDAVIK_COMPANY_NAME u"Ordavik"
#define ORDAVIK_PRODUCT_NAME u"Ordavik"
#define ORDAVIK_COPYRIGHT u"(c) 2026 Ordavik"
#define ORDAVIK_FILE_DESCRIPTION_EN u"Writes a certificate onto the key pair that matches it"
#define ORDAVIK_FILE_DESCRIPTION_RU u"Запись сертификата на соответствующую ему ключевую пару"
