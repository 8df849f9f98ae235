// The commands: what each reads, writes to standard output and error, and
// the exit status it ends with.
#pragma once

#include "ordavik-cert/arguments.h"

namespace ordavik::cert {

// The exit statuses, as the manual page lists them.
enum Exit : int {
  kDone = 0,
  kKeyStoreFailed = 1,  // the operation, its code and description on standard error
  kUsage = 2,           // a bad option, an unreadable file, no certificate in it
  kNoMatchingKey = 3,
  kNeedsReplace = 4,
  kAmbiguous = 5,
  kProblems = 6,  // check found problems
};

// `list`: every pair (or those `args.uri` selects), with its certificate.
int RunList(const Arguments& args);

// `write`: the certificate of `args.file` onto the pair whose key it holds.
int RunWrite(const Arguments& args);

}  // namespace ordavik::cert
