// SPDX-License-Identifier: Apache-2.0
// String table 101..109 in English (1033) and Russian (1049).
#include "res/resource.h"
#include "res/resources_internal.h"

const AFX_STRING_RESOURCE kOrdavikStrings[] = {
    {IDS_EMPTY, LANG_ID_ENGLISH_US, u"Empty"},
    {IDS_ERROR_FORMAT, LANG_ID_ENGLISH_US, u"ERROR - %s; Error code: 0x%X\n"},
    {IDS_ERROR_DESCRIPTION_FORMAT, LANG_ID_ENGLISH_US, u"ERROR Description: %s"},
    {IDS_WARNING_FORMAT, LANG_ID_ENGLISH_US, u"Warning: %s"},
    {IDS_TWO_KEY_PAIRS, LANG_ID_ENGLISH_US,
     u"There are two key pairs in container. Do you want to use AT_KEYEXCHANGE key pair?\n\n"
     u"Press YES to use AT_KEYEXCHANGE pair.\nPress NO to use AT_SIGNATURE."},
    {IDS_SELECT_CONTAINER, LANG_ID_ENGLISH_US,
     u"You must select container to import certificate in."},
    {IDS_OK, LANG_ID_ENGLISH_US, u"OK"},
    {IDS_FAIL, LANG_ID_ENGLISH_US, u"FAIL"},
    // Ends as the message table's texts do, so the status area shows it as
    // it shows theirs.
    {IDS_CERT_BASE64_TEXT, LANG_ID_ENGLISH_US,
     u"The file holds the certificate as Base64 text (PEM). "
     u"A DER-encoded (binary) certificate file is needed.\r\n"},

    {IDS_EMPTY, LANG_ID_RUSSIAN, u"Пусто"},
    {IDS_ERROR_FORMAT, LANG_ID_RUSSIAN, u"ОШИБКА - %s; Код ошибки: 0x%X\n"},
    {IDS_ERROR_DESCRIPTION_FORMAT, LANG_ID_RUSSIAN, u"Описание ОШИБКИ: %s"},
    {IDS_WARNING_FORMAT, LANG_ID_RUSSIAN, u"Предупреждение: %s"},
    {IDS_TWO_KEY_PAIRS, LANG_ID_RUSSIAN,
     u"В контейнере находится две ключевые пары. Вы хотите использовать AT_KEYEXCHANGE "
     u"ключевую пару?\n\nНажмите ДА для использования пары AT_KEYEXCHANGE.\n"
     u"Нажмите NO для использования пары AT_SIGNATURE."},
    {IDS_SELECT_CONTAINER, LANG_ID_RUSSIAN,
     u"Необходимо выбрать контейнер для испортирования сертификата."},
    {IDS_OK, LANG_ID_RUSSIAN, u"OK"},
    {IDS_FAIL, LANG_ID_RUSSIAN, u"Ошибка"},
    {IDS_CERT_BASE64_TEXT, LANG_ID_RUSSIAN,
     u"Файл содержит сертификат в текстовом виде Base64 (PEM). "
     u"Нужен файл сертификата в двоичной кодировке DER.\r\n"},
};
const std::size_t kOrdavikStringCount = std::size(kOrdavikStrings);
