// SPDX-License-Identifier: Apache-2.0
// The check of a module's function list against the functions p11-kit and
// the layer call.
#include "platform/crypt/function_list.h"

#include <dlfcn.h>

namespace ordavik::crypt::detail {
namespace {

struct Entry {
  const char* name;
  bool present;
};

// p11-kit calls C_Initialize and C_Finalize, and closes a managed module's
// sessions with C_CloseSession at its end; the rest the layer calls itself.
std::vector<Entry> ListingEntries(const CK_FUNCTION_LIST& f) {
  return {{"C_Initialize", f.C_Initialize != nullptr},
          {"C_Finalize", f.C_Finalize != nullptr},
          {"C_GetInfo", f.C_GetInfo != nullptr},
          {"C_GetSlotList", f.C_GetSlotList != nullptr},
          {"C_GetTokenInfo", f.C_GetTokenInfo != nullptr},
          {"C_OpenSession", f.C_OpenSession != nullptr},
          {"C_CloseSession", f.C_CloseSession != nullptr},
          {"C_FindObjectsInit", f.C_FindObjectsInit != nullptr},
          {"C_FindObjects", f.C_FindObjects != nullptr},
          {"C_FindObjectsFinal", f.C_FindObjectsFinal != nullptr},
          {"C_GetAttributeValue", f.C_GetAttributeValue != nullptr}};
}

std::vector<Entry> WritingEntries(const CK_FUNCTION_LIST& f) {
  return {{"C_CreateObject", f.C_CreateObject != nullptr},
          {"C_DestroyObject", f.C_DestroyObject != nullptr},
          {"C_Login", f.C_Login != nullptr},
          {"C_Logout", f.C_Logout != nullptr}};
}

std::vector<std::string> Absent(const std::vector<Entry>& entries) {
  std::vector<std::string> names;
  for (const Entry& e : entries) {
    if (!e.present) names.emplace_back(e.name);
  }
  return names;
}

}  // namespace

MissingFunctions FindMissingFunctions(const CK_FUNCTION_LIST* list) {
  if (list == nullptr) return {};
  return {Absent(ListingEntries(*list)), Absent(WritingEntries(*list))};
}

CK_RV ModuleOwnFunctionList(const std::string& file, CK_FUNCTION_LIST*& out) {
  out = nullptr;
  // p11-kit holds the file open already; this reference only lets the
  // symbol be looked up, and goes again at once.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = CKR_GENERAL_ERROR;
  if (auto* get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"))) {
    rv = get(&out);
    if (rv == CKR_OK && out == nullptr) rv = CKR_GENERAL_ERROR;
  }
  dlclose(handle);
  return rv;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

}  // namespace ordavik::crypt::detail
