// SPDX-License-Identifier: Apache-2.0
// The program's texts: one row per text, English then Russian.
#include "ordavik-cert/texts.h"

#include <cstdio>
#include <iterator>

#include "platform/win32/utf.h"

namespace ordavik::cert {
namespace {

struct Row {
  Text text;
  const char* english;
  const char* russian;
};

constexpr Row kRows[] = {
    {Text::Usage,
     "Usage: ordavik-cert [--json] [-v] COMMAND ...\n"
     "  list [URI]                          the key pairs of every token, or those URI selects\n"
     "  write FILE [--to URI|CONTAINER] [--replace] [--chain] [--pin-source FILE]\n"
     "                                      store the certificate in FILE (DER, PEM or PKCS#7)\n"
     "                                      on the key pair whose key it holds\n"
     "  check [--chain FILE] [URI|CONTAINER] each certified pair as clients will see it\n"
     "  --help, --version\n"
     "Exit status: 0 done, 1 the key store failed, 2 usage, 3 no matching key,\n"
     "4 needs --replace, 5 ambiguous (give --to), 6 check found problems.\n",
     "Использование: ordavik-cert [--json] [-v] КОМАНДА ...\n"
     "  list [URI]                          ключевые пары всех токенов или выбранные URI\n"
     "  write ФАЙЛ [--to URI|КОНТЕЙНЕР] [--replace] [--chain] [--pin-source ФАЙЛ]\n"
     "                                      записать сертификат из ФАЙЛА (DER, PEM или PKCS#7)\n"
     "                                      на ключевую пару, ключ которой он содержит\n"
     "  check [--chain ФАЙЛ] [URI|КОНТЕЙНЕР] проверить пары с сертификатом, как их увидят "
     "клиенты\n"
     "  --help, --version\n"
     "Код завершения: 0 выполнено, 1 ошибка хранилища ключей, 2 ошибка вызова, 3 нет\n"
     "подходящего ключа, 4 нужен --replace, 5 неоднозначно (укажите --to), 6 check нашел "
     "проблемы.\n"},
    {Text::UnknownOption, "unknown option: %s", "неизвестный параметр: %s"},
    {Text::MissingArgument, "%s needs a value", "параметру %s нужно значение"},
    {Text::UnknownCommand, "unknown command: %s", "неизвестная команда: %s"},
    {Text::UnreadableFile, "cannot read %s", "не удается прочитать %s"},
    {Text::NoCertificateInFile, "%s holds no certificate (DER, PEM or PKCS#7)",
     "в %s нет сертификата (DER, PEM или PKCS#7)"},
    {Text::PinValueRefused,
     "a PIN in the URI (pin-value) is refused: every user can read a command line; give "
     "pin-source=file:... or --pin-source FILE",
     "PIN-код в URI (pin-value) не принимается: командную строку видит любой пользователь; "
     "укажите pin-source=file:... или --pin-source ФАЙЛ"},
    {Text::UnreadablePinSource, "cannot read the PIN from %s",
     "не удается прочитать PIN-код из %s"},
    {Text::NoTerminalForPin,
     "the token needs its user PIN and there is no terminal to ask for it on; give "
     "--pin-source FILE",
     "токену нужен PIN-код пользователя, а терминала для его ввода нет; укажите "
     "--pin-source ФАЙЛ"},
    {Text::PinPrompt, "User PIN of token \"%s\": ", "PIN-код пользователя токена «%s»: "},
    {Text::NoProvider, "no provider is registered", "ни один криптопровайдер не зарегистрирован"},
    {Text::NoPair, "no key pair on any token holds the key of this certificate",
     "ни одна ключевая пара на токенах не содержит ключ этого сертификата"},
    {Text::NoPairTo, "%s is not the key pair of this certificate, or no such pair exists",
     "%s не является ключевой парой этого сертификата, либо такой пары нет"},
    {Text::CertificateIsFor, "the certificate is for the key %s", "сертификат выдан для ключа %s"},
    {Text::Ambiguous, "the key of this certificate is on more than one token:",
     "ключ этого сертификата есть на нескольких токенах:"},
    {Text::AmbiguousHint, "choose one with --to", "выберите один параметром --to"},
    {Text::HasCertificate, "the key pair already has a certificate: %s",
     "у ключевой пары уже есть сертификат: %s"},
    {Text::ReplaceHint, "give --replace to replace it", "чтобы заменить его, укажите --replace"},
    {Text::AlreadyStored, "the key pair already has this certificate; nothing changed",
     "у ключевой пары уже есть этот сертификат; ничего не изменено"},
    {Text::Stored, "stored on %s", "записан в %s"},
    {Text::NotStarted, "does not start", "не запускается"},
    {Text::ListingFailed, "the listing failed", "не удалось получить список"},
    {Text::NoCertificate, "no certificate", "нет сертификата"},
    {Text::Expired, "expired", "срок действия истек"},
    {Text::DaysLeft, "%s days left", "осталось дней: %s"},
    {Text::Exchange, "exchange", "обмен"},
    {Text::Signature, "signature", "подпись"},
    {Text::Duplicate,
     "%s certificates of its key are filed under its CKA_ID: VPN and login clients may take the "
     "wrong one",
     "под его CKA_ID лежат сертификаты его ключа (%s): клиенты VPN и входа могут взять не тот"},
    {Text::PrivateObject, "the certificate object is private: clients see it only after a login",
     "объект сертификата закрытый: клиенты видят его только после входа"},
    {Text::ObjectLacks, "the certificate object has no %s", "у объекта сертификата нет %s"},
    {Text::SharedId, "another key pair on the token shares its CKA_ID",
     "другая ключевая пара на токене имеет тот же CKA_ID"},
    {Text::ExpiredOn, "the certificate expired on %s", "срок действия сертификата истек %s"},
    {Text::NotYetValid, "the certificate is not valid before %s",
     "сертификат действует только с %s"},
    {Text::FewDaysLeft, "the certificate expires in %s days: time to renew it",
     "срок действия сертификата истекает через %s дн.: пора его обновить"},
    {Text::UsageMismatch, "the certificate's key usage does not fit a %s pair",
     "назначение ключа в сертификате не подходит для пары типа «%s»"},
    {Text::BadSignature, "its issuer's key (%s) does not verify its signature",
     "ключ издателя (%s) не подтверждает его подпись"},
    {Text::NoIssuerFound, "no issuer certificate found for %s", "сертификат издателя %s не найден"},
    {Text::NoProblem, "no problem found", "проблем не найдено"},
    {Text::NothingToCheck, "no key pair with a certificate to check",
     "нет ключевых пар с сертификатом для проверки"},
    {Text::Note, "note", "примечание"},
    {Text::ChainStored, "authority certificate stored: %s",
     "сертификат удостоверяющего центра записан: %s"},
    {Text::ChainPresent, "authority certificate already on the token: %s",
     "сертификат удостоверяющего центра уже есть на токене: %s"},
    {Text::RootNotStored,
     "root certificate not stored (%s): trust in a root belongs in the system's or the browser's "
     "store",
     "корневой сертификат не записан (%s): доверие корню задается в хранилище системы или "
     "браузера"},
};

bool Russian() { return GetUserDefaultUILanguage() == 1049; }

}  // namespace

std::string Say(Text text) {
  for (const Row& row : kRows) {
    if (row.text == text) return Russian() ? row.russian : row.english;
  }
  return {};
}

std::string Fill(std::string text, const std::string& insert) {
  const std::size_t at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, insert);
  return text;
}

std::string Describe(DWORD code) {
  LPWSTR buffer = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code, 0,
                     reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::string text;
  if (length != 0 && buffer != nullptr) {
    text = ordavik::win32::Utf16ToUtf8(std::u16string_view(buffer, length)).value_or("");
  }
  LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string Report(const std::string& operation, DWORD code) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(code));
  const bool ru = Russian();
  return std::string(ru ? "ОШИБКА - " : "ERROR - ") + operation +
         (ru ? "; Код ошибки: " : "; Error code: ") + hex + "\n" +
         (ru ? "Описание ОШИБКИ: " : "ERROR Description: ") + Describe(code);
}

}  // namespace ordavik::cert
