// SPDX-License-Identifier: Apache-2.0
// CFileDialog over Qt's own (never the native) file dialog.
#include <algorithm>
#include <string>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>

#include "platform/ui/internal.h"

namespace detail = ordavik::ui::detail;
using detail::ToQString;

// Runs Qt's file chooser from the parameters in m_ofn and writes the chosen path back through
// them. The constructor points m_ofn at storage inside the object, and DoModal reads m_ofn only
// when called, so the program may change fields or supply its own buffer in between. GetPathName
// reads the same buffer, so before an IDOK it gives the starting name.
CFileDialog::CFileDialog(BOOL openFileDialog, const WCHAR* defaultExt, const WCHAR* fileName,
                         DWORD flags, const WCHAR* filter, CWnd* parent)
    : m_ofn{}, m_open(openFileDialog), m_parent(parent), m_fileBuffer{} {
  m_ofn.hwndOwner = parent;
  m_ofn.Flags = flags;
  m_ofn.lpstrFile = m_fileBuffer;
  m_ofn.nMaxFile = 260;
  m_ofn.lpstrDefExt = defaultExt;
  if (fileName) {
    std::u16string name(fileName);
    // At most 259 units are copied, so the zeroed last unit still terminates a longer name.
    std::size_t n = std::min<std::size_t>(name.size(), 259);
    std::copy(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(n), m_fileBuffer);
  }
  if (filter) {
    m_filterStore = filter;
    for (auto& c : m_filterStore)
      if (c == u'|') c = 0;
    // With c_str()'s own terminator this makes the empty text that ends the list, even when the
    // filter lacks a final '|'.
    m_filterStore.push_back(0);
    m_ofn.lpstrFilter = m_filterStore.c_str();
  }
}

CFileDialog::~CFileDialog() = default;

namespace {
// The chosen path with "." + `defaultExt` appended when its file name (the
// part after the last '/') has no '.' at all; unchanged when it has one or
// `defaultExt` is null or empty. Qt's own suffix rule is the same test, so a
// path Qt already completed comes through unchanged: the answer is the same
// whether Qt's file model had read the folder or not.
std::u16string WithDefaultExtension(std::u16string path, const WCHAR* defaultExt) {
  if (!defaultExt || !*defaultExt) return path;
  const std::size_t slash = path.rfind(u'/');
  const std::size_t nameStart = slash == std::u16string::npos ? 0 : slash + 1;
  if (path.find(u'.', nameStart) != std::u16string::npos) return path;
  path += u'.';
  path += defaultExt;
  return path;
}
}  // namespace

INT_PTR CFileDialog::DoModal() {
  if (!qApp) return IDCANCEL;
  QWidget* owner = m_ofn.hwndOwner ? m_ofn.hwndOwner->GetSafeQWidget() : nullptr;
  if (!owner) owner = detail::DefaultModalOwner();
  QFileDialog fd(owner);
  fd.setOption(QFileDialog::DontUseNativeDialog, true);
  fd.setAcceptMode(m_open ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
  fd.setFileMode(QFileDialog::AnyFile);
  if (!m_open && !(m_ofn.Flags & OFN_OVERWRITEPROMPT))
    fd.setOption(QFileDialog::DontConfirmOverwrite, true);
  QStringList filters;
  for (const WCHAR* p = m_ofn.lpstrFilter; p && *p;) {
    QString display = ToQString(p);
    p += std::char_traits<char16_t>::length(p) + 1;
    QString pattern = ToQString(p);
    p += std::char_traits<char16_t>::length(p) + 1;
    pattern.replace(u';', u' ');
    filters << display + QStringLiteral(" (") + pattern + QStringLiteral(")");
  }
  // The list shows each entry's display text alone, as the program wrote it;
  // the patterns in brackets are only for Qt to filter by.
  fd.setOption(QFileDialog::HideNameFilterDetails, true);
  if (!filters.isEmpty()) fd.setNameFilters(filters);
  // Qt is told the default extension too, so that the file its chooser asks
  // about before it closes (one to overwrite, in save mode) is the completed
  // name; the answer itself is completed by the layer after it closes.
  if (m_ofn.lpstrDefExt && *m_ofn.lpstrDefExt) fd.setDefaultSuffix(ToQString(m_ofn.lpstrDefExt));
  if (m_ofn.lpstrFile && *m_ofn.lpstrFile) {
    QFileInfo start(ToQString(m_ofn.lpstrFile));
    if (ToQString(m_ofn.lpstrFile).contains(u'/')) fd.setDirectory(start.absolutePath());
    fd.selectFile(start.fileName());
  }
  detail::WaitCursorPause pause;
  int accepted = QDialog::Rejected;
  {
    detail::ModalOwnerGuard disabled(owner, &fd);
    accepted = fd.exec();
  }
  if (accepted != QDialog::Accepted) return IDCANCEL;
  const QStringList chosen = fd.selectedFiles();
  if (chosen.isEmpty()) return IDCANCEL;
  std::u16string path = WithDefaultExtension(chosen.first().toStdU16String(), m_ofn.lpstrDefExt);
  if (!m_ofn.lpstrFile || path.size() + 1 > m_ofn.nMaxFile) return IDCANCEL;
  std::copy(path.begin(), path.end(), m_ofn.lpstrFile);
  m_ofn.lpstrFile[path.size()] = 0;
  return IDOK;
}

CString CFileDialog::GetPathName() const { return CString(m_ofn.lpstrFile); }
