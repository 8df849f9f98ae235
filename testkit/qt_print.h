// SPDX-License-Identifier: Apache-2.0
// Readable failure messages for Qt strings in tests: gtest would otherwise
// print a QString's bytes. Header only, so that the kit's library needs no Qt.
#pragma once

#include <QString>

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}
