// SPDX-License-Identifier: Apache-2.0
// The write's last look and its settle with other writers: what each found
// certificate is to this write, when it yields, repairs or settles by bytes,
// and the index update once stored. The protocol's state table and why it
// ends are in docs/write-settle.md; the comments here say what holds at
// each line.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/crypt/diagnostics.h"
#include "platform/crypt/failure.h"
#include "platform/crypt/index.h"
#include "platform/crypt/registry.h"
#include "platform/crypt/write_state.h"

namespace ordavik::crypt::detail {
namespace {

// Repair rounds a write may take (docs/write-settle.md, "Why it ends"):
// each other writer empties the pair of this write's objects at most once,
// so this covers seven others at once.
constexpr int kRepairRounds = 8;

// True when `list` holds the same object with the same bytes: a module that
// hands a destroyed object's handle to a new one does not make the new one
// the old.
bool HasHandleAndBytes(const std::vector<Found>& list, const Found& object) {
  return std::any_of(list.begin(), list.end(), [&object](const Found& f) {
    return f.handle == object.handle && f.value == object.value;
  });
}

// What a certificate of the pair a search found is to this write.
enum class Standing {
  Older,    // one it replaces, unchanged since it was found
  Own,      // the one it made or kept as the new one
  Private,  // a private one: this program makes public objects only, so
            // no other writer's; an older one once logged in
  Rival,    // another writer's
};

// Older comes first: an object that matches an older one stays older under
// this write's handle too, should the module have reused it.
Standing StandingOf(const WriteState& w, const Found& f) {
  if (HasHandleAndBytes(w.older, f)) return Standing::Older;
  if (f.handle == w.own) return Standing::Own;
  if (f.isPrivate) return Standing::Private;
  return Standing::Rival;
}

// True when one of `now` is an older certificate still there.
bool AnyOlderIn(const WriteState& w, const std::vector<Found>& now) {
  return std::any_of(now.begin(), now.end(),
                     [&](const Found& f) { return StandingOf(w, f) == Standing::Older; });
}

// The rivals of `now`, moved out of it.
std::vector<Found> RivalsIn(const WriteState& w, std::vector<Found>& now) {
  std::vector<Found> rivals;
  for (Found& f : now) {
    if (StandingOf(w, f) == Standing::Rival) rivals.push_back(std::move(f));
  }
  return rivals;
}

// Makes the index agree with the token: the pair, in the key's snapshot and
// in the provider's latest, now carries the new certificate alone.
void UpdateIndex(const WriteState& w) {
  const std::vector<CertObject> certificates{{w.own, static_cast<CK_ULONG>(w.cert.encoded.size())}};
  const KeyPair& pair = *w.key.pair;
  w.key.snapshot->SetCertificates(pair, certificates);
  const std::shared_ptr<Snapshot>& latest = w.key.module->latest;
  if (latest && latest != w.key.snapshot) latest->SetCertificates(pair, certificates);
}

// Writers that repaired at the same time settle by bytes, the greater
// staying: this write destroys the `rivals` that sort before its own, and
// its own when one sorts after it. Every writer orders alike, so none
// destroys the greatest certificate it sees.
void SettleWithRivals(WriteState& w, const std::vector<Found>& rivals) {
  bool yield = false;
  for (const Found& r : rivals) {
    if (std::lexicographical_compare(r.value.begin(), r.value.end(), w.cert.encoded.begin(),
                                     w.cert.encoded.end())) {
      Destroy(w.session, r.handle);
    } else if (r.value != w.cert.encoded) {
      yield = true;
    }
  }
  if (yield) Destroy(w.session, w.own);
}

// After a repair: another writer that repaired at the same time, or one
// whose certificate this write's searches did not list yet, may have left
// its own beside this one. Nothing is destroyed as older here: the pair was
// seen with none, so whatever is there now was made since.
void SettleAfterRepair(WriteState& w) {
  std::vector<Found> now;
  if (FindPairCertificates(w.session, w.key.pair->id, w.pairKey, now) != CKR_OK) return;
  if (!HasHandle(now, w.own)) return;
  SettleWithRivals(w, RivalsIn(w, now));
}

// The outcome when the last look's search failed with `failure`: judged by
// reading the objects this write knows, without repairing anything.
CK_RV ConcludeByHandles(WriteState& w, CK_RV failure) {
  const CK_RV own = ProbeObject(w.session, w.own);
  if (own == CKR_OBJECT_HANDLE_INVALID) return Judge(w.verdict, Verdict::Displaced);
  if (own != CKR_OK) return failure;
  const bool olderLeft = std::any_of(w.older.begin(), w.older.end(),
                                     [&](const Found& o) { return !Gone(w.session, o.handle); });
  if (olderLeft) return Judge(w.verdict, Verdict::KeptBesideOlder);
  UpdateIndex(w);
  return CKR_OK;
}

// Creates the certificate again on a pair seen with none after this write
// yielded, and settles with whoever repaired beside it. CKR_OK, also when
// the new object is gone already (the next look judges that), else the
// result to fail with.
CK_RV Repair(WriteState& w) {
  LogLazy(LogArea::Write, [] { return std::string("the pair has no certificate left: repair"); });
  if (CK_RV rv = CreateCertificate(w); rv != CKR_OK) return rv;
  w.created = true;
  const CK_RV rv = ReadBack(w);
  if (rv == CKR_OK) SettleAfterRepair(w);
  if (rv != CKR_OBJECT_HANDLE_INVALID) return rv;
  // Gone at once: taken by a writer whose certificate now stands (the next
  // look says Displaced), or never kept by the token, which repairing again
  // would not change.
  const CK_RV judged = JudgeVanishedOwn(w);
  return judged == kCkrVerdict && w.verdict == Verdict::Displaced ? CKR_OK : judged;
}

}  // namespace

// A rival seen at the first look may be that writer's answer already: a
// module may show it this write's certificate late, so it may have said
// "stored" from a look that could not list it. This write looked last, so
// it yields once. Only a write that yielded repairs a pair seen with none;
// one that did not was displaced by a writer that took its certificate as
// older (docs/write-settle.md, "The last look").
CK_RV Conclude(WriteState& w) {
  const Bytes& id = w.key.pair->id;
  bool settled = false;  // rivals met once are not yielded to again
  bool yielded = false;  // this write destroyed its own certificate
  for (int round = 0;; ++round) {
    std::vector<Found> now;
    int vanished = 0;
    if (CK_RV rv = FindPairCertificates(w.session, id, w.pairKey, now, &vanished); rv != CKR_OK) {
      return ConcludeByHandles(w, rv);
    }
    if (HasHandle(now, w.own)) {
      if (AnyOlderIn(w, now)) return Judge(w.verdict, Verdict::KeptBesideOlder);
      if (!settled && !RivalsIn(w, now).empty()) {
        settled = true;
        LogLazy(LogArea::Write, [] { return std::string("another writer's certificate: yield"); });
        Destroy(w.session, w.own);
        yielded = true;
        continue;
      }
      UpdateIndex(w);
      return CKR_OK;
    }
    if (!now.empty() || !yielded || round == kRepairRounds) {
      return Judge(w.verdict, Verdict::Displaced);
    }
    // A search lists the objects there when it starts; one that went while
    // it was read may have been replaced meanwhile, so only a search that
    // lost nothing says the pair has none.
    if (vanished > 0) continue;
    settled = true;
    if (CK_RV rv = Repair(w); rv != CKR_OK) return rv;
  }
}

CK_RV JudgeVanishedOwn(WriteState& w) {
  std::vector<Found> now;
  if (CK_RV rv = FindPairCertificates(w.session, w.key.pair->id, w.pairKey, now); rv != CKR_OK) {
    return rv;
  }
  const bool rival = !RivalsIn(w, now).empty();
  LogLazy(LogArea::Write, [rival] {
    return std::string(rival ? "the new certificate is gone, another writer's stands: yield"
                             : "the new certificate is gone and no other writer's is there: "
                               "the token did not keep it");
  });
  return Judge(w.verdict, rival ? Verdict::Displaced : Verdict::NotKept);
}

bool AddPrivateOlder(WriteState& w) {
  std::vector<Found> now;
  if (FindPairCertificates(w.session, w.key.pair->id, w.pairKey, now) != CKR_OK) return false;
  for (Found& f : now) {
    // An older one's handle over other bytes stays out: `older` lists each
    // handle once.
    if (StandingOf(w, f) == Standing::Private && !HasHandle(w.older, f.handle)) {
      w.older.push_back(std::move(f));
    }
  }
  return HasHandle(now, w.own);
}

}  // namespace ordavik::crypt::detail
