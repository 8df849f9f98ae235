// SPDX-License-Identifier: Apache-2.0
// A table of texts with a row for each text in each language the program
// speaks, made from one file per language (the toolkit layer's own texts,
// ordavik-cert's): the lookups such a table needs.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/win32/locale_name.h"
#include "platform/win32/win32.h"

namespace ordavik::win32 {

// One text in one language: `Key` names the text (an enum whose last member
// is Last), `String` holds it. The rows are static; the table owns nothing.
template <class Key, class String>
struct TextRow {
  LANGID language;
  Key text;
  String string;
};

// The row of `text` in `language`; null when that language lacks it.
template <class Key, class String, std::size_t N>
const TextRow<Key, String>* FindText(const TextRow<Key, String> (&rows)[N], LANGID language,
                                     Key text) {
  for (const TextRow<Key, String>& row : rows) {
    if (row.language == language && row.text == text) return &row;
  }
  return nullptr;
}

// The row of `text` in the user's language (GetUserDefaultUILanguage); where
// that language lacks it (a test sees that none does), the default
// language's, so that the text is said rather than not at all. Null only
// when the default language lacks it too.
template <class Key, class String, std::size_t N>
const TextRow<Key, String>* FindTextForUser(const TextRow<Key, String> (&rows)[N], Key text) {
  const TextRow<Key, String>* row = FindText(rows, GetUserDefaultUILanguage(), text);
  return row != nullptr ? row : FindText(rows, ProgramLanguages()[0].id, text);
}

// Every text, from the first to Key::Last, that `language` lacks; empty when
// it has them all.
template <class Key, class String, std::size_t N>
std::vector<Key> MissingTexts(const TextRow<Key, String> (&rows)[N], LANGID language) {
  std::vector<Key> missing;
  for (int t = 0; t <= static_cast<int>(Key::Last); ++t) {
    if (FindText(rows, language, static_cast<Key>(t)) == nullptr) {
      missing.push_back(static_cast<Key>(t));
    }
  }
  return missing;
}

}  // namespace ordavik::win32
