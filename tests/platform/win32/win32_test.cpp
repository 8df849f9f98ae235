// SPDX-License-Identifier: Apache-2.0
// Last error, local heap, the user's language and the message table.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/locale_name.h"
#include "platform/win32/process.h"
#include "platform/win32/testing.h"
#include "platform/win32/win32.h"
#include "testkit/codes.h"
#include "testkit/scoped_env.h"

using ordavik::testkit::DescribeCode;
using ordavik::testkit::IsCode;

namespace {

using ordavik::testkit::ScopedEnv;
using ordavik::win32::FailLocalAllocAfter;
using ordavik::win32::LiveLocalBlocks;

// Clears the locale variables for one scope and puts the old values back;
// Set changes one of them within the scope.
class LocaleEnv {
 public:
  // A null value removes the variable, while "" leaves it set but empty. Nothing is saved here:
  // the ScopedEnv members hold the old values, so call this only while a LocaleEnv is alive.
  static void Set(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

 private:
  // All four are cleared because each can decide the language; one left over from the shell that
  // runs the tests would change the expected result.
  ScopedEnv language_{"LANGUAGE", std::nullopt};
  ScopedEnv lcAll_{"LC_ALL", std::nullopt};
  ScopedEnv lcMessages_{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang_{"LANG", std::nullopt};
};

// ---- last error -------------------------------------------------------------

// In a child of its own, since it cannot be undone: the process becomes
// non-dumpable and its core file limit 0, soft and hard. The child's exit
// status says which held (0: both).
TEST(Process, ProtectedProcessIsNotDumpableAndLeavesNoCore) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child makes no gtest assertions, as a failure recorded in its copy of the process would
  // not reach the parent. It gathers failures as bits instead, so a status of 6 means both the
  // dumpable check and the core limit failed.
  if (child == 0) {
    int failed = ordavik::win32::ProtectProcessMemory() ? 0 : 1;
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failed |= 2;
    rlimit core{};
    // The hard limit counts as well, since a process may raise its soft limit again up to the hard
    // one.
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) {
      failed |= 4;
    }
    // _exit skips the exit handlers and leaves alone the stdio buffers copied from the parent,
    // which would otherwise be written out twice.
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit status means something only after a normal exit; a child killed by a signal stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the call failed, 2: still dumpable, 4: core limit";
}

TEST(LastError, EachThreadHasItsOwn) {
  // Set before the other thread starts, so an error value shared between threads would show up
  // there as ERROR_ACCESS_DENIED.
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts as 1, so that a value the thread did not write cannot pass for ERROR_SUCCESS.
  DWORD seenAtStart = 1;
  DWORD seenAfterFailure = 0;
  std::thread other([&] {
    seenAtStart = GetLastError();
    CloseHandle(nullptr);  // fails, on this thread only
    seenAfterFailure = GetLastError();
  });
  // The join makes it valid to read the two captured locals, which the other thread wrote without
  // a lock.
  other.join();
  EXPECT_THAT(seenAtStart, IsCode(ERROR_SUCCESS));
  EXPECT_THAT(seenAfterFailure, IsCode(ERROR_INVALID_HANDLE));
  EXPECT_THAT(GetLastError(), IsCode(ERROR_ACCESS_DENIED));
  SetLastError(NTE_FAIL);
  EXPECT_THAT(GetLastError(), IsCode(NTE_FAIL));
}

// ---- local heap -----------------------------------------------------------------

TEST(LocalHeap, BlocksAreZeroFilledDistinctAndCounted) {
  // Counts are compared with this starting value, so blocks held elsewhere in the process do not
  // matter.
  const std::size_t before = LiveLocalBlocks();
  std::vector<HLOCAL> blocks;
  // The zero fill is required for LMEM_FIXED as well, although Windows promises it only with
  // LMEM_ZEROINIT.
  for (UINT flags : {LMEM_ZEROINIT, LMEM_FIXED}) {
    // Size 0 must also give a non-null block that can be freed and differs from the others. Its
    // contents are not read, as all_of over an empty range is true.
    for (SIZE_T size : {SIZE_T{0}, SIZE_T{1}, SIZE_T{17}, SIZE_T{4096}, SIZE_T{1} << 20}) {
      HLOCAL block = LocalAlloc(flags, size);
      ASSERT_NE(block, nullptr) << size;
      const auto* bytes = static_cast<const unsigned char*>(block);
      EXPECT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; }))
          << "size " << size;
      blocks.push_back(block);
    }
  }
  // A set drops repeated pointers, and all blocks are still allocated here, so a smaller set would
  // mean that one address was handed out twice.
  EXPECT_EQ(std::set<HLOCAL>(blocks.begin(), blocks.end()).size(), blocks.size());
  EXPECT_EQ(LiveLocalBlocks(), before + blocks.size());
  for (HLOCAL block : blocks) EXPECT_EQ(LocalFree(block), nullptr);
  EXPECT_EQ(LiveLocalBlocks(), before);
}

TEST(LocalHeap, RejectsUnknownFlags) {
  // 0x0042 is LMEM_ZEROINIT (0x0040) joined with 0x0002: a known flag does not excuse an unknown
  // one beside it.
  for (UINT flags : {0x0002u, 0x0042u, 0x1000u}) {
    SetLastError(0);
    EXPECT_EQ(LocalAlloc(flags, 8), nullptr) << flags;
    EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_PARAMETER)) << flags;
  }
}

TEST(LocalHeap, FreeRefusesWhatItDidNotHandOut) {
  const std::size_t before = LiveLocalBlocks();
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
  EXPECT_THAT(GetLastError(), IsCode(ERROR_ACCESS_DENIED));  // a harmless call sets nothing

  auto* live = static_cast<unsigned char*>(LocalAlloc(LMEM_ZEROINIT, 32));
  ASSERT_NE(live, nullptr);
  int onStack = 0;
  void* fromMalloc = std::malloc(16);
  // No LocalAlloc may come between this free and the loop below, or the same address could be
  // handed out again and freeing it would rightly succeed.
  HLOCAL freed = LocalAlloc(LMEM_ZEROINIT, 8);
  ASSERT_EQ(LocalFree(freed), nullptr);

  for (HLOCAL foreign :
       {static_cast<HLOCAL>(&onStack), fromMalloc, static_cast<HLOCAL>(live + 1), freed}) {
    SetLastError(0);
    // A refused block comes back as the return value, where success gives null. The pointer live +
    // 1 lies inside a live block, so only the exact start address may count as a handle.
    EXPECT_EQ(LocalFree(foreign), foreign);
    EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_HANDLE));
  }
  // The four refusals leave the count alone; the one block above the start is the still unfreed
  // live.
  EXPECT_EQ(LiveLocalBlocks(), before + 1);
  EXPECT_EQ(LocalFree(live), nullptr);
  EXPECT_EQ(LocalFree(live), live);  // double free
  EXPECT_EQ(LiveLocalBlocks(), before);
  std::free(fromMalloc);
}

TEST(LocalHeap, PlannedFailureHitsTheNthAllocation) {
  const std::size_t before = LiveLocalBlocks();
  // Counting starts at this call and the plan strikes once: allocations one and two succeed, the
  // third fails and the fourth succeeds again.
  FailLocalAllocAfter(3);
  HLOCAL first = LocalAlloc(LMEM_ZEROINIT, 4);
  HLOCAL second = LocalAlloc(LMEM_ZEROINIT, 4);
  SetLastError(0);
  HLOCAL third = LocalAlloc(LMEM_ZEROINIT, 4);
  // Read before the fourth allocation, which could set the last error itself.
  EXPECT_THAT(GetLastError(), IsCode(ERROR_NOT_ENOUGH_MEMORY));
  HLOCAL fourth = LocalAlloc(LMEM_ZEROINIT, 4);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(second, nullptr);
  EXPECT_EQ(third, nullptr);
  EXPECT_NE(fourth, nullptr);
  FailLocalAllocAfter(1);
  FailLocalAllocAfter(0);  // turned off before it struck
  HLOCAL fifth = LocalAlloc(LMEM_ZEROINIT, 4);
  EXPECT_NE(fifth, nullptr);
  // The third is left out, being null; it must not have been counted either, or the final
  // comparison would be off by one.
  for (HLOCAL block : {first, second, fourth, fifth}) LocalFree(block);
  EXPECT_EQ(LiveLocalBlocks(), before);
}

TEST(LocalHeap, CountStaysRightUnderThreads) {
  const std::size_t before = LiveLocalBlocks();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      std::vector<HLOCAL> mine;
      // Each thread holds all of its 500 blocks before freeing any, which gives the threads a good
      // chance to overlap. A lost update would show as a refused free, or as a count that does not
      // return to its start after 2000 allocations and 2000 frees.
      for (int i = 0; i < 500; ++i) mine.push_back(LocalAlloc(LMEM_ZEROINIT, 24));
      for (HLOCAL block : mine) EXPECT_EQ(LocalFree(block), nullptr);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(LiveLocalBlocks(), before);
}

// ---- the user's language --------------------------------------------------------

struct LanguageCase {
  // Null means unset and "" means set but empty. The rows expect both to be passed over, so that
  // the next variable decides.
  const char* language;
  const char* lcAll;
  const char* lcMessages;
  const char* lang;
  LANGID expected;
};

// The order is LANGUAGE, LC_ALL, LC_MESSAGES, LANG. LANGUAGE is a colon-separated list whose first
// non-empty entry decides alone: ":ru" gives Russian, but "de_DE:ru_RU" gives English, because an
// unsupported first choice falls to the default and not to the next entry. The language part has
// to match as a whole, so "ru_UA" is Russian and "rus" is not.
TEST(UserLanguage, FirstSetVariableDecides) {
  const LanguageCase cases[] = {
      {nullptr, nullptr, nullptr, nullptr, LANG_ID_ENGLISH_US},
      {nullptr, nullptr, nullptr, "ru_RU.UTF-8", LANG_ID_RUSSIAN},
      {nullptr, nullptr, nullptr, "en_US.UTF-8", LANG_ID_ENGLISH_US},
      {nullptr, nullptr, nullptr, "ru", LANG_ID_RUSSIAN},
      {nullptr, nullptr, nullptr, "ru_UA.UTF-8", LANG_ID_RUSSIAN},
      {nullptr, nullptr, nullptr, "ru_RU@euro", LANG_ID_RUSSIAN},
      {nullptr, nullptr, nullptr, "rus", LANG_ID_ENGLISH_US},
      {nullptr, nullptr, nullptr, "C", LANG_ID_ENGLISH_US},
      {nullptr, nullptr, nullptr, "", LANG_ID_ENGLISH_US},
      {nullptr, nullptr, nullptr, "de_DE.UTF-8", LANG_ID_ENGLISH_US},
      {"ru:en", nullptr, nullptr, "en_US.UTF-8", LANG_ID_RUSSIAN},
      {"en:ru", nullptr, nullptr, "ru_RU.UTF-8", LANG_ID_ENGLISH_US},
      {"de_DE:ru_RU", nullptr, nullptr, "ru_RU.UTF-8", LANG_ID_ENGLISH_US},
      {"ru_RU", "en_US.UTF-8", "en_US.UTF-8", "en_US.UTF-8", LANG_ID_RUSSIAN},
      {"", nullptr, nullptr, "ru_RU.UTF-8", LANG_ID_RUSSIAN},
      {":ru", nullptr, nullptr, "en_US.UTF-8", LANG_ID_RUSSIAN},
      {nullptr, "ru_RU.UTF-8", "en_US.UTF-8", "en_US.UTF-8", LANG_ID_RUSSIAN},
      {nullptr, "en_US.UTF-8", "ru_RU.UTF-8", "ru_RU.UTF-8", LANG_ID_ENGLISH_US},
      {nullptr, "", "ru_RU.UTF-8", "en_US.UTF-8", LANG_ID_RUSSIAN},
      {nullptr, nullptr, "en_GB.UTF-8", "ru_RU.UTF-8", LANG_ID_ENGLISH_US},
      {nullptr, nullptr, "", "ru_RU.UTF-8", LANG_ID_RUSSIAN},
  };
  LocaleEnv env;
  for (const LanguageCase& c : cases) {
    LocaleEnv::Set("LANGUAGE", c.language);
    LocaleEnv::Set("LC_ALL", c.lcAll);
    LocaleEnv::Set("LC_MESSAGES", c.lcMessages);
    LocaleEnv::Set("LANG", c.lang);
    // The variables change from row to row within one process, so the answer has to be worked out
    // at each call; one kept from the first call would fail the later rows.
    EXPECT_EQ(GetUserDefaultUILanguage(), c.expected)
        << "LANGUAGE=" << (c.language ? c.language : "(unset)")
        << " LC_ALL=" << (c.lcAll ? c.lcAll : "(unset)")
        << " LC_MESSAGES=" << (c.lcMessages ? c.lcMessages : "(unset)")
        << " LANG=" << (c.lang ? c.lang : "(unset)");
  }
}

// ---- the message table ---------------------------------------------------------

constexpr DWORD kSystemAlloc = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER;

// The text FormatMessageW gives, or nullopt with the last error it set.
std::optional<std::u16string> Format(DWORD code, DWORD language,
                                     DWORD flags = kSystemAlloc | FORMAT_MESSAGE_IGNORE_INSERTS) {
  // Starts as null so that the failure branch can tell whether the call stored anything.
  LPWSTR text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast; the new block's address is stored in text.
  DWORD length =
      FormatMessageW(flags, nullptr, code, language, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  if (length == 0) {
    // A failed call must leave the pointer null. There is then nothing to free, and no LocalFree
    // runs that could disturb the last error the caller reads next.
    EXPECT_EQ(text, nullptr);
    return std::nullopt;
  }
  // Copied up to the NUL, so the size comparison that follows shows that the returned length
  // leaves the terminator out.
  std::u16string result(text);
  EXPECT_EQ(result.size(), length);
  EXPECT_EQ(LocalFree(text), nullptr);  // the block is the caller's, from LocalAlloc
  return result;
}

bool IsCyrillic(char16_t c) { return c >= 0x0400 && c <= 0x04FF; }

TEST(MessageTable, EveryCodeHasOneValueAndAName) {
  const std::vector<DWORD> table = ordavik::win32::MessageTableCodes();
  ASSERT_FALSE(table.empty());
  // The set drops repeated values, so the sizes differ as soon as two entries carry the same code.
  EXPECT_EQ(std::set<DWORD>(table.begin(), table.end()).size(), table.size())
      << "two names share a value";
  for (const DWORD code : table)
    EXPECT_NE(ordavik::win32::CodeName(code), nullptr) << DescribeCode(code);
}

// What a failed comparison of codes prints: hex and name on both sides.
TEST(MessageTable, CodeMismatchesNameBothCodes) {
  EXPECT_EQ(ordavik::win32::DescribeCode(NTE_BAD_PUBLIC_KEY), "0x80090015 NTE_BAD_PUBLIC_KEY");
  EXPECT_EQ(ordavik::win32::DescribeCode(ERROR_FILE_NOT_FOUND), "0x00000002 ERROR_FILE_NOT_FOUND");
  // A code outside the table still prints its hex value; CodeName answers null for it, and "(no
  // name)" takes the name's place.
  EXPECT_EQ(ordavik::win32::DescribeCode(0x12345678), "0x12345678 (no name)");
  EXPECT_EQ(ordavik::win32::CodeName(0x12345678), nullptr);

  const auto matcher = ordavik::testkit::IsCode(NTE_BAD_PUBLIC_KEY);
  // A failed EXPECT_THAT builds its message from two parts: this description of what was expected,
  // and the listener text below for what came instead.
  EXPECT_EQ(testing::DescribeMatcher<DWORD>(matcher), "is 0x80090015 NTE_BAD_PUBLIC_KEY");
  testing::StringMatchResultListener listener;
  EXPECT_FALSE(testing::ExplainMatchResult(matcher, NTE_NO_KEY, &listener));
  EXPECT_EQ(listener.str(), "which is 0x8009000D NTE_NO_KEY");
  EXPECT_TRUE(testing::Value(NTE_BAD_PUBLIC_KEY, matcher));
}

// Every code has a text in every language the program speaks (languages.def):
// one line, no inserts; English in ASCII, Russian in Cyrillic.
TEST(MessageTable, EveryLanguageHasEveryText) {
  const auto languages = ordavik::win32::ProgramLanguages();
  // Asserted, not just expected, because languages[0] is read next.
  ASSERT_GE(languages.size(), 2u);
  EXPECT_EQ(languages[0].id, LANG_ID_ENGLISH_US) << "English is the default";
  for (const ordavik::win32::ProgramLanguage& language : languages) {
    SCOPED_TRACE(language.tag);
    for (const DWORD code : ordavik::win32::MessageTableCodes()) {
      const char* name = ordavik::win32::CodeName(code);
      std::optional<std::u16string> text = Format(code, language.id);
      ASSERT_TRUE(text) << name << " error " << DescribeCode(GetLastError());
      // Fatal because the checks below subtract 2 from the size, which would wrap around for a
      // shorter text. More than 3 units also leaves at least two characters before the line end.
      ASSERT_GT(text->size(), 3u) << name;
      EXPECT_EQ(text->substr(text->size() - 2), u"\r\n") << name;
      // find gives the first '\r', so finding it at size - 2 rules out an earlier one.
      EXPECT_EQ(text->find(u'\r'), text->size() - 2) << name << ": one line only";
      EXPECT_EQ(text->find(u'%'), std::u16string::npos) << name << ": no inserts";
      if (language.id == LANG_ID_ENGLISH_US) {
        EXPECT_TRUE(std::all_of(text->begin(), text->end(), [](char16_t u) { return u < 0x80; }))
            << name;
      }
      if (language.id == LANG_ID_RUSSIAN) {
        // One Cyrillic letter is enough, since a Russian text also holds spaces, punctuation and
        // the line end, which lie outside that range.
        EXPECT_TRUE(std::any_of(text->begin(), text->end(), IsCyrillic)) << name;
      }
    }
  }
  // A language the program does not speak has no texts.
  EXPECT_EQ(Format(ERROR_FILE_NOT_FOUND, 1031), std::nullopt);
  // Still the error from inside Format, which makes no further call after a failed FormatMessageW.
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_LANG_NOT_FOUND);
}

TEST(MessageTable, UserDefaultLanguageFollowsTheEnvironment) {
  const struct {
    const char* language;
    const char* lang;
    std::u16string expected;
  } cases[] = {
      {nullptr, "ru_RU.UTF-8", u"Не удается найти указанный файл.\r\n"},
      {nullptr, "en_US.UTF-8", u"The file could not be found.\r\n"},
      {"ru", "en_US.UTF-8", u"Не удается найти указанный файл.\r\n"},
      {"en_US", "ru_RU.UTF-8", u"The file could not be found.\r\n"},
  };
  // Also keeps LC_ALL and LC_MESSAGES unset; the rows do not touch them, and either one would win
  // over LANG.
  LocaleEnv env;
  const std::size_t before = LiveLocalBlocks();
  for (const auto& c : cases) {
    LocaleEnv::Set("LANGUAGE", c.language);
    LocaleEnv::Set("LANG", c.lang);
    // Both values stand for the user's language and have to give the same text.
    for (DWORD language : {LANG_USER_DEFAULT, DWORD{0}}) {
      EXPECT_EQ(Format(ERROR_FILE_NOT_FOUND, language), c.expected) << c.lang << " " << language;
      // Leaving out FORMAT_MESSAGE_IGNORE_INSERTS must change nothing, as the text has no inserts
      // to fill.
      EXPECT_EQ(Format(ERROR_FILE_NOT_FOUND, language, kSystemAlloc), c.expected);
    }
    // An explicit language does not look at the environment.
    EXPECT_EQ(Format(ERROR_FILE_NOT_FOUND, LANG_ID_ENGLISH_US),
              u"The file could not be found.\r\n");
    EXPECT_EQ(Format(ERROR_FILE_NOT_FOUND, LANG_ID_RUSSIAN),
              u"Не удается найти указанный файл.\r\n");
  }
  EXPECT_EQ(LiveLocalBlocks(), before);
}

TEST(MessageTable, FailuresSetTheirCodesAndHandOutNothing) {
  LocaleEnv env;
  // Rows with language 0 or LANG_USER_DEFAULT now resolve to Russian, whatever the environment of
  // the test run holds.
  LocaleEnv::Set("LANG", "ru_RU.UTF-8");
  const std::size_t before = LiveLocalBlocks();
  const struct {
    const char* what;
    DWORD flags;
    DWORD code;
    // 1031 is asked for explicitly, so its row expects an error and not a fall back to the default
    // language.
    DWORD language;
    DWORD expected;
  } cases[] = {
      {.what = "unknown code",
       .flags = kSystemAlloc,
       .code = 0x12345678,
       .language = LANG_USER_DEFAULT,
       .expected = ERROR_MR_MID_NOT_FOUND},
      {.what = "unknown small code",
       .flags = kSystemAlloc,
       .code = 1,
       .language = LANG_ID_ENGLISH_US,
       .expected = ERROR_MR_MID_NOT_FOUND},
      {.what = "unknown NTE code",
       .flags = kSystemAlloc,
       .code = 0x80090001,
       .language = 0,
       .expected = ERROR_MR_MID_NOT_FOUND},
      {.what = "German",
       .flags = kSystemAlloc,
       .code = ERROR_FILE_NOT_FOUND,
       .language = 1031,
       .expected = ERROR_RESOURCE_LANG_NOT_FOUND},
      {.what = "no allocation",
       .flags = FORMAT_MESSAGE_FROM_SYSTEM,
       .code = ERROR_FILE_NOT_FOUND,
       .language = 0,
       .expected = ERROR_INVALID_PARAMETER},
      {.what = "not from system",
       .flags = FORMAT_MESSAGE_ALLOCATE_BUFFER,
       .code = ERROR_FILE_NOT_FOUND,
       .language = 0,
       .expected = ERROR_INVALID_PARAMETER},
      {.what = "from a string",
       .flags = kSystemAlloc | 0x00000400,
       .code = ERROR_FILE_NOT_FOUND,
       .language = 0,
       .expected = ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    // In the row without FORMAT_MESSAGE_ALLOCATE_BUFFER, Format still passes the address of its
    // pointer with size 0, so the call has to refuse before it writes any text there.
    EXPECT_EQ(Format(c.code, c.language, c.flags), std::nullopt) << c.what;
    EXPECT_THAT(GetLastError(), IsCode(c.expected)) << c.what;
  }
  SetLastError(0);
  // The allocating form needs somewhere to store the block's address, so a null pointer is a bad
  // argument here.
  EXPECT_EQ(FormatMessageW(kSystemAlloc, nullptr, ERROR_FILE_NOT_FOUND, 0, nullptr, 0, nullptr),
            0u);
  EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_PARAMETER));

  // A minimum size is honoured up to 64 KiB and refused beyond.
  for (const auto& [size, ok] :
       {std::pair{32768u, true}, std::pair{32769u, false}, std::pair{0xFFFFFFFFu, false}}) {
    // Sizes are in UTF-16 units of two bytes: 32768 units are exactly 65536 bytes and the last
    // size accepted, and 32769 is one unit too many.
    LPWSTR text = nullptr;
    SetLastError(0);
    const DWORD length = FormatMessageW(kSystemAlloc, nullptr, ERROR_FILE_NOT_FOUND, 0,
                                        reinterpret_cast<LPWSTR>(&text), size, nullptr);
    EXPECT_EQ(length != 0, ok) << size;
    EXPECT_EQ(text != nullptr, ok) << size;
    if (!ok) {
      EXPECT_THAT(GetLastError(), IsCode(ERROR_INVALID_PARAMETER)) << size;
    }
    // Refused sizes leave text null, which LocalFree takes without effect, so both outcomes share
    // this line.
    LocalFree(text);
  }

  // The next allocation is the one for the message text. Its failure also uses up the plan, so
  // nothing is left over to strike a later test.
  FailLocalAllocAfter(1);
  SetLastError(0);
  EXPECT_EQ(Format(ERROR_FILE_NOT_FOUND, 0), std::nullopt);
  EXPECT_THAT(GetLastError(), IsCode(ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(LiveLocalBlocks(), before);
}

}  // namespace
