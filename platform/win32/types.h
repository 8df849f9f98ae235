// SPDX-License-Identifier: Apache-2.0
// Basic Win32-style types used across the program and the platform layer.
//
// Widths follow the Windows ABI the program was designed for: DWORD is 32-bit
// unsigned on every Linux target, WCHAR is a UTF-16 code unit.
#pragma once

#include <cstddef>
#include <cstdint>

using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using BOOL = int;
using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using LANGID = std::uint16_t;
using WCHAR = char16_t;
using CHAR = char;
using ULONG_PTR = std::uintptr_t;
using SIZE_T = std::size_t;

using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = CHAR*;
using LPCSTR = const CHAR*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPDWORD = DWORD*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;

// Opaque handles. A HANDLE is a pointer-sized token owned by the layer; callers
// never dereference it.
using HANDLE = void*;
using HLOCAL = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Language identifiers the layer distinguishes.
inline constexpr LANGID LANG_ID_ENGLISH_US = 1033;
inline constexpr LANGID LANG_ID_RUSSIAN = 1049;
inline constexpr DWORD LANG_USER_DEFAULT = 0x0400;
