// SPDX-License-Identifier: Apache-2.0
// Control surface of the scripted PKCS#11 module (scriptmod.so) the module
// answer fuzzer loads through p11-kit as any provider. The module keeps a
// token model of its own (slots, token information, objects, sessions, a
// login) and answers every call from it honestly, except where its script
// says to lie.
//
// A script, byte by byte:
//   [0]  objects on the first token, one bit each (ScriptObject)
//   [1]  slots and token state (ScriptToken): the low two bits give the slots
//        beside the first (a second token whose pair, CKA_ID C3, has the
//        first pair's key; then a token not initialised); the other bits are
//        the flags below
//   [2]  how many lies follow (at most kMaxLies; fewer when the bytes end)
//   then 4 bytes per lie:
//        call number (16 bits, little-endian; 1 = the first call after the
//        load), function (ScriptFunction, modulo kScriptFunctions), kind
//        (low 7 bits, modulo that function's number of kinds; the high bit
//        makes the lie stick: it answers every later call of that function)
//   the rest: a pool of bytes the lies draw their values from in order (a
//        label, a length, a handle, an answer); zeros once it runs dry.
// A lie fires on the first call of its function at or after its call number.
// Kinds 0 and 1 of every function answer a result taken from the pool (0:
// without doing anything, 1: after doing the work; C_Finalize ends the
// module either way); the others are the function's own (script_module.cpp). A module that lies
// this way only ever writes within the buffers it is given, and claims whatever it likes.
#pragma once

#include <cstddef>

namespace ordavik::fuzz {

inline constexpr std::size_t kMaxLies = 32;

// Bits of script byte 0.
enum ScriptObject : unsigned {
  kEcPrivateKey = 1u << 0,         // the pair: CKA_ID A1, label "pair", EC P-256, exchange
  kEcPublicKey = 1u << 1,          // its public key object
  kOlderCertificate = 1u << 2,     // an older certificate of the pair's key, CKA_ID A1
  kOtherKeyCertificate = 1u << 3,  // a certificate of another key under CKA_ID A1
  kRsaPair = 1u << 4,              // an RSA-1024 signature pair, CKA_ID B2, label "rsa"
  kDataCopy = 1u << 5,             // a data object whose value is the older certificate
  kArchivedCopy = 1u << 6,         // the older certificate again under CKA_ID A2
  kLooseKey = 1u << 7,             // the pair's public key once more, without CKA_ID
};

// Bits of script byte 1 above the slot count.
enum ScriptToken : unsigned {
  kLoginToChange = 1u << 2,       // CKF_LOGIN_REQUIRED; creation and destruction need a login
  kWriteProtected = 1u << 3,      // CKF_WRITE_PROTECTED
  kPinPad = 1u << 4,              // CKF_PROTECTED_AUTHENTICATION_PATH
  kPinLocked = 1u << 5,           // CKF_USER_PIN_LOCKED
  kPrivateCertificate = 1u << 6,  // the older certificate is CKA_PRIVATE
  kPrivateKeysHidden = 1u << 7,   // private keys are CKA_PRIVATE, seen only after a login
};

// The functions a lie can name (script byte 1 of a lie).
enum ScriptFunction : unsigned char {
  kInitialize,
  kFinalize,
  kGetSlotList,
  kGetTokenInfo,
  kOpenSession,
  kCloseSession,
  kLogin,
  kLogout,
  kFindObjectsInit,
  kFindObjects,
  kFindObjectsFinal,
  kGetAttributeValue,
  kCreateObject,
  kDestroyObject,
  kScriptFunctions
};

// The user PIN the token takes.
inline constexpr char kUserPin[] = "1234";

}  // namespace ordavik::fuzz

extern "C" {
// Takes a copy of the `size` bytes at `data` as the script and rebuilds the
// token model from it: every object, session, login and count of an earlier
// script is forgotten, so that each script runs from the same start. Call it
// between runs, never while a call of the module is under way.
void ordavik_script_load(const unsigned char* data, std::size_t size);
// The calls the module answered since the last load.
unsigned long ordavik_script_calls(void);
// 1 when, since the last load, the caller asked to destroy an object that is
// not one of a pair's certificates (an X.509 certificate holding the pair's
// key under its CKA_ID: A1 on the first token, C3 on the second) although no answer had shown it
// any object other than it is (no lie of C_GetAttributeValue, no C_CreateObject naming another
// object or keeping other bytes); else 0. Searches may have lied: what a
// search finds is no proof of what an object is.
int ordavik_script_foreign_destroy(void);
}
