// Every error code the platform layer can leave in the thread's last error.
//
// The numeric values are the documented Windows values, so that a code shown
// to the user can be looked up in any Windows reference. Each code listed here
// has an English and a Russian text in the message table (message.cpp); a test
// walks this list and checks that.
#pragma once

#include "platform/win32/types.h"

// Win32 system errors.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_READ_FAULT = 30;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_HANDLE_EOF = 38;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
// A file above kMaxCertificateBytes (cert_limit.h), or a certificate whose
// encoding announces more.
inline constexpr DWORD ERROR_FILE_TOO_LARGE = 223;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_ARITHMETIC_OVERFLOW = 534;
inline constexpr DWORD ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr DWORD ERROR_IO_DEVICE = 1117;
inline constexpr DWORD ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
inline constexpr DWORD ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr DWORD ERROR_OBJECT_NOT_FOUND = 4312;

// Cryptographic service provider errors.
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_PROV_TYPE_NO_MATCH = 0x8009001B;
inline constexpr DWORD NTE_PROVIDER_DLL_FAIL = 0x8009001D;
inline constexpr DWORD NTE_FAIL = 0x80090020;

// Smart-card subsystem errors, used for token and PIN states.
inline constexpr DWORD SCARD_E_NO_MEMORY = 0x80100006;
inline constexpr DWORD SCARD_E_SHARING_VIOLATION = 0x8010000B;
inline constexpr DWORD SCARD_E_NO_SMARTCARD = 0x8010000C;
inline constexpr DWORD SCARD_E_UNEXPECTED = 0x8010001F;
inline constexpr DWORD SCARD_E_UNSUPPORTED_FEATURE = 0x80100022;
inline constexpr DWORD SCARD_E_WRITE_TOO_MANY = 0x80100028;
inline constexpr DWORD SCARD_E_NO_SUCH_CERTIFICATE = 0x8010002C;
inline constexpr DWORD SCARD_W_REMOVED_CARD = 0x80100069;
inline constexpr DWORD SCARD_W_SECURITY_VIOLATION = 0x8010006A;
inline constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
inline constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
inline constexpr DWORD SCARD_W_CANCELLED_BY_USER = 0x8010006E;
inline constexpr DWORD SCARD_W_CARD_NOT_AUTHENTICATED = 0x8010006F;

// ASN.1 decoding errors of certificate parsing.
inline constexpr DWORD CRYPT_E_ASN1_EOD = 0x80093102;
inline constexpr DWORD CRYPT_E_ASN1_CORRUPT = 0x80093103;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD CRYPT_E_ASN1_NOEOD = 0x80093202;

// The layer's own codes: a provider's module that would not start, with the
// reason its C_Initialize answer gives. Windows has no code that says both,
// so these carry bit 29, which Windows leaves to applications (no system code
// has it): a code shown to the user can never be taken for a Windows one.
inline constexpr DWORD ORDAVIK_E_START_NO_MEMORY = 0xA0090101;
inline constexpr DWORD ORDAVIK_E_START_DEVICE_ERROR = 0xA0090102;
inline constexpr DWORD ORDAVIK_E_START_DEVICE_REMOVED = 0xA0090103;
inline constexpr DWORD ORDAVIK_E_START_FAILED = 0xA0090104;
inline constexpr DWORD ORDAVIK_E_START_BAD_ARGUMENTS = 0xA0090105;
// The PKCS#11 module registry (p11-kit's configuration) could not be read, so
// no provider is known: p11-kit refuses such a registry whole.
inline constexpr DWORD ORDAVIK_E_MODULE_REGISTRY = 0xA0090201;
