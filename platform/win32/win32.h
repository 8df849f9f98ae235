// SPDX-License-Identifier: Apache-2.0
// The Win32 subset the program calls: last error, local heap, files, text
// conversion, system messages and the user's language.
//
// Contract common to every function here: a function that fails sets the
// thread's last error (GetLastError) to one of the codes in codes.h before it
// returns, never to an errno or any other value. A function that succeeds may
// leave the last error as it was unless stated otherwise.
#pragma once

#include "platform/win32/cert_limit.h"
#include "platform/win32/codes.h"
#include "platform/win32/types.h"

// ---- last error -------------------------------------------------------------

// The calling thread's last error. Each thread has its own; it starts at 0.
DWORD GetLastError();
void SetLastError(DWORD code);

// ---- local heap ---------------------------------------------------------------

inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;

// Allocates `bytes` bytes (at least one byte is reserved when `bytes` is 0, so
// the result is still a distinct block). With LMEM_ZEROINIT the block is
// zero-filled. Returns null and sets ERROR_NOT_ENOUGH_MEMORY when the block
// cannot be had; ERROR_INVALID_PARAMETER for flags other than the two above.
// The caller owns the block and frees it with LocalFree.
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);

// Frees a block from LocalAlloc. Null is harmless. Returns null on success; a
// pointer that is not a live block is returned unchanged with
// ERROR_INVALID_HANDLE and nothing is freed.
HLOCAL LocalFree(HLOCAL block);

// ---- files ------------------------------------------------------------------

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

// Opens an existing file for reading. Only GENERIC_READ with OPEN_EXISTING is
// supported (ERROR_INVALID_PARAMETER otherwise). `name` is a NUL-terminated
// UTF-16 path of any length; invalid UTF-16 gives ERROR_INVALID_NAME.
// errno maps to: ENOENT -> ERROR_FILE_NOT_FOUND (or ERROR_PATH_NOT_FOUND when
// a folder on the way is missing), ENOTDIR -> ERROR_PATH_NOT_FOUND,
// EACCES/EPERM/a folder -> ERROR_ACCESS_DENIED, ENAMETOOLONG ->
// ERROR_FILENAME_EXCED_RANGE, ELOOP -> ERROR_CANT_RESOLVE_FILENAME,
// EMFILE/ENFILE -> ERROR_TOO_MANY_OPEN_FILES, ENOMEM -> ERROR_NOT_ENOUGH_MEMORY,
// anything else -> ERROR_GEN_FAILURE. The empty name gives
// ERROR_PATH_NOT_FOUND, as on Windows.
// Without FILE_SHARE_WRITE in `share`, a regular file that another process
// holds open for writing is refused with ERROR_SHARING_VIOLATION.
// Returns INVALID_HANDLE_VALUE on failure; a file handle the caller closes with
// CloseHandle on success.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                   DWORD disposition, DWORD flagsAndAttributes, HANDLE templateFile);

// The file's size. Every file this layer opens is meant to be a certificate,
// so a file above ordavik::win32::kMaxCertificateBytes (cert_limit.h) fails
// at once, judged on its whole 64-bit size and before anything is allocated:
// INVALID_FILE_SIZE with ERROR_FILE_TOO_LARGE, `sizeHigh` null or not. A size
// is therefore never cut to its low 32 bits, and INVALID_FILE_SIZE always
// means a failure (no accepted size reaches it). On success `*sizeHigh`, when
// given, is 0; on failure it is left as it was. INVALID_FILE_SIZE with
// ERROR_INVALID_HANDLE for a handle that is not an open file, or with the
// code of fstat's errno (see CreateFileW) when the size cannot be had.
DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh);

// Reads up to `toRead` bytes into `buffer`, retrying short reads until that
// many are read or the file ends; `*read` gets the count. `overlapped` must be
// null. ERROR_INVALID_HANDLE for a bad handle, ERROR_INVALID_PARAMETER for a
// null buffer with a non-zero count or null `read`, ERROR_READ_FAULT for I/O
// errors.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, OVERLAPPED* overlapped);

// Closes a file handle. ERROR_INVALID_HANDLE for anything else (including a
// handle already closed).
BOOL CloseHandle(HANDLE handle);

// ---- text -------------------------------------------------------------------

inline constexpr UINT CP_UTF8 = 65001;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;

// Converts 8-bit text to UTF-16. CP_THREAD_ACP and CP_UTF8 both mean UTF-8 on
// this platform. `count` -1 means NUL-terminated, terminator included in the
// output. With `wideCount` 0 returns the units needed. Returns 0 and sets:
// ERROR_NO_UNICODE_TRANSLATION for invalid UTF-8 (whatever the flags: a name
// that does not convert must not turn into a different name),
// ERROR_INSUFFICIENT_BUFFER when the output does not fit,
// ERROR_INVALID_PARAMETER for a null input, an unknown code page or flags.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR text, int count, LPWSTR wide,
                        int wideCount);

// ---- system messages -----------------------------------------------------------

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

// Looks up the layer's own text for `messageId` in the language `languageId`
// (LANG_USER_DEFAULT or 0: the user's language; or one the program speaks,
// languages.def: 1033, 1049). Only
// FORMAT_MESSAGE_FROM_SYSTEM with FORMAT_MESSAGE_ALLOCATE_BUFFER (and
// optionally IGNORE_INSERTS) is supported: `buffer` is then really an LPWSTR*
// that receives a LocalAlloc block the caller frees with LocalFree. The text
// ends with "\r\n". Returns the text's length in units without the
// terminator, or 0 with ERROR_MR_MID_NOT_FOUND for a code with no text,
// ERROR_RESOURCE_LANG_NOT_FOUND for another language, ERROR_INVALID_PARAMETER
// for other flags, a null buffer or a `size` above 32768 units (64 KiB).
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, void* arguments);

// ---- language -----------------------------------------------------------------

// The language the program speaks (languages.def) that the user's first
// interface language is, else the program's default (1033). The first of
// LANGUAGE (its first ':'-separated entry), LC_ALL, LC_MESSAGES, LANG that is
// set and not empty decides, by its language part: "ru", "ru_RU",
// "ru_RU.UTF-8" and the like give 1049. Read afresh on every call.
LANGID GetUserDefaultUILanguage();
