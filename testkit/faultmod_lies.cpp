// SPDX-License-Identifier: Apache-2.0
// The fault module's lies: answers a module that cannot be trusted gives.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testkit/faultmod_state.h"

namespace ordavik::faultmod {

// ---- lies: answers a module that cannot be trusted gives ----------------------
//
// Unlike the faults above, these answer calls wrongly rather than failing
// them: counts and lengths a caller must not believe. Each is set through its
// control function (faultmod.h) or an ORDAVIK_FAULT_PLAN entry:
//   lie.find-overcount:<extra>   C_FindObjects says it gave `extra` handles more
//                                than asked for (it writes only those asked for)
//   lie.find-endless:<full|one>  C_FindObjects never ends: a full batch of new
//                                handles every time, or one handle every time
//                                (the first of what the target gives, and once
//                                it gives none, the last such one again)
//   lie.slot-count:<n>           C_GetSlotList's size query answers n slots
//   lie.slot-appears:<times>     the next `times` size queries answer one slot
//                                fewer than there are (a slot appears before
//                                the fill, which gives CKR_BUFFER_TOO_SMALL)
//   lie.attribute:<label>:<type>:<length>:<fill|announce>
//                                for the objects labelled <label>, attribute
//                                <type> as ordavik_fault_attribute_lie says

Lies& TheLies() {
  static Lies lies;
  return lies;
}

void ResetLies() {
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.findExtra = 0;
  l.endlessFind = 0;
  l.lastGiven.clear();
  l.slotCountSet = false;
  l.slotAppears = 0;
  l.attributeMode = 0;
}

void SetAttributeLie(const char* label, unsigned long type, unsigned long length, int mode) {
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.attributeMode = label != nullptr ? mode : 0;
  l.attributeLabel = label != nullptr ? label : "";
  l.attributeType = type;
  l.attributeLength = length;
}

// The lie.* entries of ORDAVIK_FAULT_PLAN (the fault entries are read by
// ReadPlanFromEnvironment, which passes these by).
void ReadLiesFromPlan() {
  const char* env = std::getenv("ORDAVIK_FAULT_PLAN");
  if (env == nullptr) return;
  std::string_view rest(env);
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    const std::string entry(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    std::vector<std::string> field;
    for (std::size_t start = 0;;) {
      const std::size_t colon = entry.find(':', start);
      field.push_back(entry.substr(start, colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    const auto number = [&](std::size_t i) {
      return i < field.size() ? std::strtoul(field[i].c_str(), nullptr, 0) : 0UL;
    };
    Lies& l = TheLies();
    if (field[0] == "lie.attribute" && field.size() == 5) {
      SetAttributeLie(field[1].c_str(), number(2), number(3), field[4] == "announce" ? 2 : 1);
      continue;
    }
    std::lock_guard<std::mutex> lock(l.mutex);
    if (field[0] == "lie.find-overcount") {
      l.findExtra = number(1);
    } else if (field[0] == "lie.find-endless" && field.size() == 2) {
      l.endlessFind = field[1] == "full" ? 1 : field[1] == "one" ? 2 : 0;
    } else if (field[0] == "lie.slot-count") {
      l.slotCountSet = true;
      l.slotCount = number(1);
    } else if (field[0] == "lie.slot-appears") {
      l.slotAppears = number(1);
    }
  }
}

// C_GetSlotList's size query (slots == nullptr) as the slot lies answer it;
// `count` holds the target's answer.
void LieAboutSlotCount(CK_SLOT_ID* slots, CK_ULONG* count) {
  if (slots != nullptr || count == nullptr) return;
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.slotCountSet) {
    *count = l.slotCount;
  } else if (l.slotAppears > 0 && *count > 0) {
    --l.slotAppears;
    --*count;
  }
}

// C_FindObjects after the target answered `rv`, as the find lies answer it.
CK_RV LieAboutFind(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max,
                   CK_ULONG* count, CK_RV rv) {
  if (rv != CKR_OK || objects == nullptr || count == nullptr) return rv;
  Lies& l = TheLies();
  std::lock_guard<std::mutex> lock(l.mutex);
  if (l.endlessFind == 1) {
    for (CK_ULONG i = 0; i < max; ++i) objects[i] = l.nextInvented++;
    *count = max;
  } else if (l.endlessFind == 2 && max > 0) {
    auto it = std::find_if(l.lastGiven.begin(), l.lastGiven.end(),
                           [session](const auto& f) { return f.first == session; });
    if (*count > 0) {
      if (it == l.lastGiven.end()) it = l.lastGiven.emplace(l.lastGiven.end(), session, 0);
      it->second = objects[0];
    }
    if (it != l.lastGiven.end()) {
      objects[0] = it->second;
      *count = 1;
    }
  }
  if (l.findExtra > 0) *count = max + l.findExtra;
  return rv;
}

// C_GetAttributeValue after the target answered `rv`, as the attribute lie
// answers it for an object with the lie's label.
CK_RV LieAboutAttributes(CK_FUNCTION_LIST* target, CK_SESSION_HANDLE session,
                         CK_OBJECT_HANDLE object, CK_ATTRIBUTE* attrs, CK_ULONG count, CK_RV rv) {
  Lies& l = TheLies();
  std::unique_lock<std::mutex> lock(l.mutex);
  if (l.attributeMode == 0) return rv;
  const int mode = l.attributeMode;
  const std::string label = l.attributeLabel;
  const CK_ATTRIBUTE_TYPE type = l.attributeType;
  const CK_ULONG length = l.attributeLength;
  lock.unlock();
  bool asked = false;
  for (CK_ULONG i = 0; i < count; ++i) asked = asked || attrs[i].type == type;
  if (!asked) return rv;
  std::array<char, 256> buffer{};
  CK_ATTRIBUTE probe{CKA_LABEL, buffer.data(), buffer.size()};
  if (target->C_GetAttributeValue(session, object, &probe, 1) != CKR_OK ||
      std::string(buffer.data(), probe.ulValueLen) != label) {
    return rv;
  }
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = attrs[i];
    if (a.type != type) continue;
    if (mode == 1 && a.pValue != nullptr) {
      a.ulValueLen = length;
      rv = CKR_OK;
    } else if (mode == 2 && a.pValue == nullptr) {
      a.ulValueLen = length;
      if (rv == CKR_ATTRIBUTE_TYPE_INVALID) rv = CKR_OK;
    } else if (mode == 2) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_BUFFER_TOO_SMALL;
    }
  }
  return rv;
}

CK_RV FmFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* objects, CK_ULONG max,
                    CK_ULONG* count) {
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return LieAboutFind(session, objects, max, count,
                      target->C_FindObjects(session, objects, max, count));
}

// The entries of the function list the lies answer.
void AddLies(CK_FUNCTION_LIST& list) {
  list.C_FindObjects = &Gated<&FmFindObjects, Fn::C_FindObjects>::Call;
}

// ---- searches that ignore what they were asked ----
// Kept apart from State: one setting, read on every C_FindObjectsInit.
// 0: honest; 1: the template's CKA_ID is left out; 2: the whole template is.
std::atomic<int> gSearchLie{0};

CK_RV FmFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* query, CK_ULONG count) {
  CK_FUNCTION_LIST* target = Target();
  if (target == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const int lie = gSearchLie.load();
  if (lie == 2) return target->C_FindObjectsInit(session, nullptr, 0);
  if (lie != 1 || query == nullptr) return target->C_FindObjectsInit(session, query, count);
  std::vector<CK_ATTRIBUTE> kept;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (query[i].type != CKA_ID) kept.push_back(query[i]);
  }
  return target->C_FindObjectsInit(session, kept.empty() ? nullptr : kept.data(),
                                   static_cast<CK_ULONG>(kept.size()));
}

}  // namespace ordavik::faultmod
