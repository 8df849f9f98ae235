/*
 * Turns an error code into a sentence for the user, in English or Russian. FormatMessageW checks
 * its arguments, settles the language, finds the code's row in a constant table and copies the
 * chosen text into a new block from LocalAlloc, which then belongs to the caller. A failure on the
 * way returns 0 and leaves its reason in the thread's last error. The table is read-only data, so
 * lookups from several threads need no lock. The table's codes can also be listed on their own, so
 * that a test can compare them with the declared ones.
 */
#include <cstring>
#include <string_view>

#include "platform/win32/testing.h"
#include "platform/win32/win32.h"

namespace {

// The largest block FormatMessageW hands out, in UTF-16 units (64 KiB).
constexpr DWORD kMaxMessageUnits = 32768;

// The ERROR_FILE_TOO_LARGE texts name the limit in words.
static_assert(ordavik::win32::kMaxCertificateBytes == DWORD{1} << 20,
              "the ERROR_FILE_TOO_LARGE texts say 1 MiB");

// One row of the message table. The texts are views of string literals, which live as long as the
// program, so a row owns nothing and can be built at compile time.
struct Message {
  // The lookup key, compared for equality over all 32 bits. Codes with the high bit set, such as
  // 0x8010006B, work because DWORD is unsigned.
  DWORD code;
  // Both texts are stored complete, including the closing \r\n, and are copied out as they stand.
  // A view's size leaves out the literal's terminating zero, which is why the copy has to make
  // room for one.
  std::u16string_view english;
  std::u16string_view russian;
};

// One entry per code in codes.h; a test keeps the two lists in step. The
// texts are meant for the end user: they say what went wrong in plain words.
constexpr Message kMessages[] = {
    {ERROR_SUCCESS, u"The operation succeeded.\r\n", u"Операция выполнена успешно.\r\n"},
    {ERROR_FILE_NOT_FOUND, u"The file could not be found.\r\n",
     u"Не удается найти указанный файл.\r\n"},
    {ERROR_PATH_NOT_FOUND, u"A folder in the file's path does not exist.\r\n",
     u"Папка, указанная в пути к файлу, не существует.\r\n"},
    {ERROR_TOO_MANY_OPEN_FILES, u"Too many files are open, so the file cannot be opened.\r\n",
     u"Открыто слишком много файлов, поэтому файл не удается открыть.\r\n"},
    {ERROR_ACCESS_DENIED, u"Access to the file or folder is denied.\r\n",
     u"Нет доступа к файлу или папке.\r\n"},
    {ERROR_INVALID_HANDLE, u"The handle given to the operation is not valid.\r\n",
     u"Операции передан недействительный дескриптор.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, u"There is not enough memory to complete the operation.\r\n",
     u"Недостаточно памяти для выполнения операции.\r\n"},
    {ERROR_WRITE_PROTECT, u"The device is write-protected.\r\n",
     u"Устройство защищено от записи.\r\n"},
    {ERROR_READ_FAULT, u"Reading from the file or device failed.\r\n",
     u"Ошибка при чтении файла или устройства.\r\n"},
    {ERROR_GEN_FAILURE, u"The system could not complete the operation.\r\n",
     u"Системе не удалось выполнить операцию.\r\n"},
    {ERROR_SHARING_VIOLATION, u"The file is in use by another program and cannot be opened.\r\n",
     u"Файл используется другой программой и не может быть открыт.\r\n"},
    {ERROR_HANDLE_EOF, u"The end of the file was reached.\r\n", u"Достигнут конец файла.\r\n"},
    {ERROR_NOT_SUPPORTED, u"This operation is not supported.\r\n",
     u"Эта операция не поддерживается.\r\n"},
    {ERROR_INVALID_PARAMETER, u"A parameter of the operation is not valid.\r\n",
     u"Неверный параметр операции.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, u"The buffer is too small for the data.\r\n",
     u"Буфер слишком мал для данных.\r\n"},
    {ERROR_INVALID_NAME, u"The file name is not valid.\r\n", u"Имя файла задано неверно.\r\n"},
    {ERROR_FILENAME_EXCED_RANGE, u"The file name or path is too long.\r\n",
     u"Имя файла или путь к нему слишком длинные.\r\n"},
    {ERROR_FILE_TOO_LARGE,
     u"The file is too large to be a certificate: a certificate is at most 1 MiB.\r\n",
     u"Файл слишком велик для сертификата: размер сертификата не может превышать 1 МиБ.\r\n"},
    {ERROR_MORE_DATA, u"There is more data than the buffer can hold.\r\n",
     u"Данных больше, чем помещается в буфер.\r\n"},
    {ERROR_NO_MORE_ITEMS, u"There are no more items.\r\n", u"Больше элементов нет.\r\n"},
    {ERROR_ARITHMETIC_OVERFLOW, u"A value is too large to be handled.\r\n",
     u"Значение слишком велико для обработки.\r\n"},
    {ERROR_NO_UNICODE_TRANSLATION,
     u"The text contains bytes that cannot be converted to Unicode.\r\n",
     u"Текст содержит байты, которые невозможно преобразовать в Юникод.\r\n"},
    {ERROR_IO_DEVICE,
     u"The token or its reader reported a device error; check the connection and try again.\r\n",
     u"Токен или считыватель сообщил об ошибке устройства; проверьте подключение и повторите "
     u"попытку.\r\n"},
    {ERROR_RESOURCE_LANG_NOT_FOUND, u"The resource does not exist in the requested language.\r\n",
     u"Ресурс на запрошенном языке отсутствует.\r\n"},
    {ERROR_CANT_RESOLVE_FILENAME,
     u"The file name cannot be resolved: the path has too many symbolic links.\r\n",
     u"Не удается разрешить имя файла: в пути слишком много символических ссылок.\r\n"},
    {ERROR_MR_MID_NOT_FOUND, u"No message text exists for this error code.\r\n",
     u"Для этого кода ошибки нет текста сообщения.\r\n"},
    {ERROR_OBJECT_NOT_FOUND,
     u"An object on the token was removed or replaced by another program during the "
     u"operation.\r\n",
     u"Объект на токене был удален или заменен другой программой во время операции.\r\n"},

    {NTE_BAD_KEY,
     u"The key is not valid: its public key cannot be read from the token, or the length of its "
     u"public value does not fit its parameter set.\r\n",
     u"Ключ недействителен: его открытый ключ не удается прочитать с токена, либо длина "
     u"открытого значения ключа не соответствует его набору параметров.\r\n"},
    {NTE_BAD_DATA, u"The data is damaged or not valid.\r\n",
     u"Данные повреждены или недопустимы.\r\n"},
    {NTE_BAD_ALGID, u"The key's algorithm is not supported, so its public key cannot be read.\r\n",
     u"Алгоритм ключа не поддерживается, поэтому его открытый ключ невозможно прочитать.\r\n"},
    {NTE_BAD_FLAGS, u"The flags given are not valid.\r\n", u"Заданы недопустимые флаги.\r\n"},
    {NTE_BAD_TYPE, u"The type given is not valid for this object.\r\n",
     u"Указанный тип недопустим для этого объекта.\r\n"},
    {NTE_NO_KEY, u"The container has no key of this kind.\r\n",
     u"В контейнере нет ключа этого типа.\r\n"},
    {NTE_NO_MEMORY, u"The cryptographic provider ran out of memory.\r\n",
     u"Криптопровайдеру не хватило памяти.\r\n"},
    {NTE_EXISTS,
     u"The new certificate was stored, but an older certificate of this key pair could not be "
     u"removed from the token.\r\n",
     u"Новый сертификат записан, но прежний сертификат этой ключевой пары не удалось удалить с "
     u"токена.\r\n"},
    {NTE_BAD_PROV_TYPE, u"The provider type is not valid.\r\n",
     u"Недопустимый тип криптопровайдера.\r\n"},
    {NTE_BAD_PUBLIC_KEY, u"The public key does not belong to this key pair.\r\n",
     u"Открытый ключ не принадлежит этой ключевой паре.\r\n"},
    {NTE_BAD_KEYSET,
     u"The key container does not exist or cannot be used: it was removed, or one of its key "
     u"pairs has several different public keys.\r\n",
     u"Контейнер ключей не существует или не может быть использован: он удален, либо у одной из "
     u"его ключевых пар несколько разных открытых ключей.\r\n"},
    {NTE_KEYSET_NOT_DEF, u"The requested cryptographic provider is not installed.\r\n",
     u"Запрошенный криптопровайдер не установлен.\r\n"},
    {NTE_PROV_TYPE_NO_MATCH, u"The provider is not of the requested type.\r\n",
     u"Тип криптопровайдера не совпадает с запрошенным.\r\n"},
    {NTE_PROVIDER_DLL_FAIL,
     u"The cryptographic provider's module could not be loaded or started.\r\n",
     u"Не удалось загрузить или запустить модуль криптопровайдера.\r\n"},
    {NTE_FAIL, u"The token's module reported an error without saying what went wrong.\r\n",
     u"Модуль токена сообщил об ошибке, не уточнив ее причину.\r\n"},

    {SCARD_E_NO_MEMORY, u"There is not enough memory for the smart card operation.\r\n",
     u"Недостаточно памяти для операции со смарт-картой.\r\n"},
    {SCARD_E_SHARING_VIOLATION,
     u"The token is in use by other programs and accepts no more connections.\r\n",
     u"Токен занят другими программами и не принимает новых подключений.\r\n"},
    {SCARD_E_NO_SMARTCARD, u"No smart card or token is present.\r\n",
     u"Смарт-карта или токен не найдены.\r\n"},
    {SCARD_E_UNEXPECTED, u"The token could not carry out the operation it was asked for.\r\n",
     u"Токен не смог выполнить запрошенную операцию.\r\n"},
    {SCARD_E_UNSUPPORTED_FEATURE,
     u"The token does not support this kind of object or operation.\r\n",
     u"Токен не поддерживает объекты или операции такого рода.\r\n"},
    {SCARD_E_WRITE_TOO_MANY, u"The token has no room left for more data.\r\n",
     u"На токене не осталось места для новых данных.\r\n"},
    {SCARD_E_NO_SUCH_CERTIFICATE, u"The requested certificate does not exist.\r\n",
     u"Запрошенный сертификат отсутствует.\r\n"},
    {SCARD_W_REMOVED_CARD, u"The token was removed, so the operation cannot go on.\r\n",
     u"Токен был извлечен, поэтому операцию невозможно продолжить.\r\n"},
    {SCARD_W_SECURITY_VIOLATION, u"Access was refused: the token requires a login first.\r\n",
     u"В доступе отказано: сначала необходимо войти на токен.\r\n"},
    {SCARD_W_WRONG_CHV, u"The PIN is wrong.\r\n", u"Неверный PIN-код.\r\n"},
    {SCARD_W_CHV_BLOCKED, u"The PIN is locked after too many wrong attempts.\r\n",
     u"PIN-код заблокирован из-за слишком большого числа неверных попыток.\r\n"},
    {SCARD_W_CANCELLED_BY_USER, u"The operation was cancelled by the user.\r\n",
     u"Операция отменена пользователем.\r\n"},
    {SCARD_W_CARD_NOT_AUTHENTICATED,
     u"The token's user PIN has not been set up, so nobody can log in to it yet.\r\n",
     u"PIN-код пользователя на токене не задан, поэтому войти на токен пока нельзя.\r\n"},

    {CRYPT_E_ASN1_EOD, u"The encoded data ends too early.\r\n",
     u"Закодированные данные обрываются раньше времени.\r\n"},
    {CRYPT_E_ASN1_CORRUPT, u"The encoded data is damaged.\r\n",
     u"Закодированные данные повреждены.\r\n"},
    {CRYPT_E_ASN1_BADTAG, u"The encoded data contains an unexpected tag.\r\n",
     u"Закодированные данные содержат неожиданный тег.\r\n"},
    {CRYPT_E_ASN1_NOEOD, u"The encoded data has extra bytes after its end.\r\n",
     u"После конца закодированных данных есть лишние байты.\r\n"},

    {ORDAVIK_E_START_NO_MEMORY,
     u"The module could not be started: it ran out of memory (CKR_HOST_MEMORY).\r\n",
     u"Не удалось запустить модуль криптопровайдера: ему не хватило памяти "
     u"(CKR_HOST_MEMORY).\r\n"},
    {ORDAVIK_E_START_DEVICE_ERROR,
     u"The module could not be started: its device or service reported an error "
     u"(CKR_DEVICE_ERROR).\r\n",
     u"Не удалось запустить модуль криптопровайдера: его устройство или служба сообщили об "
     u"ошибке (CKR_DEVICE_ERROR).\r\n"},
    {ORDAVIK_E_START_DEVICE_REMOVED,
     u"The module could not be started: its device is not connected "
     u"(CKR_DEVICE_REMOVED).\r\n",
     u"Не удалось запустить модуль криптопровайдера: его устройство не подключено "
     u"(CKR_DEVICE_REMOVED).\r\n"},
    {ORDAVIK_E_START_FAILED,
     u"The module could not be started: it reported that starting failed "
     u"(CKR_FUNCTION_FAILED).\r\n",
     u"Не удалось запустить модуль криптопровайдера: он сообщил, что запуск не удался "
     u"(CKR_FUNCTION_FAILED).\r\n"},
    {ORDAVIK_E_START_BAD_ARGUMENTS,
     u"The module could not be started: it refused the settings it was started with "
     u"(CKR_ARGUMENTS_BAD); check its entry in the p11-kit configuration.\r\n",
     u"Не удалось запустить модуль криптопровайдера: он отверг параметры запуска "
     u"(CKR_ARGUMENTS_BAD); проверьте его запись в настройках p11-kit.\r\n"},
};

// Returns the row for a code, or null when the table has none. The scan is linear and stops at the
// first match, so the rows may stand in any order, but a second row with the same code would never
// be reached. The returned pointer refers to the constant table, stays valid for the whole run and
// must not be freed.
const Message* FindMessage(DWORD code) {
  // The loop variable has to be a reference: the address returned below must be that of the
  // table's row, and the address of a copy would dangle once the function returns.
  for (const Message& message : kMessages) {
    if (message.code == code) return &message;
  }
  return nullptr;
}

}  // namespace

// On success the return value is the text's length in UTF-16 units, and the caller must release
// the block with LocalFree. The language is checked before the code, so a call with both unknown
// reports the language. The success path does not call SetLastError, while a failure replaces the
// last error, so a caller that still needs the original code should keep its own copy.
DWORD FormatMessageW(DWORD flags, LPCVOID /*source*/, DWORD messageId, DWORD languageId,
                     LPWSTR buffer, DWORD size, void* /*arguments*/) {
  constexpr DWORD kRequired = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER;
  // The first test wants both required bits: ALLOCATE_BUFFER alone is refused. The second refuses
  // any bit outside the three known ones, so both required bits plus FORMAT_MESSAGE_FROM_HMODULE
  // fail too. IGNORE_INSERTS is accepted but changes nothing, because the text is copied verbatim
  // and inserts are not expanded with or without it.
  if ((flags & kRequired) != kRequired || (flags & ~(kRequired | FORMAT_MESSAGE_IGNORE_INSERTS)) ||
      buffer == nullptr) {
    // The caller's pointer is not cleared on this path, because buffer may be null or, without
    // ALLOCATE_BUFFER, may not hold a pointer at all. Failures further down leave it null.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With ALLOCATE_BUFFER the buffer argument is really where the new block's
  // address goes.
  auto* out = reinterpret_cast<LPWSTR*>(buffer);
  *out = nullptr;
  LANGID language = 0;
  // Both values mean the user's own language. GetUserDefaultUILanguage reads the environment on
  // each call and answers only Russian or US English, so this branch cannot end in a language the
  // table lacks.
  if (languageId == 0 || languageId == LANG_USER_DEFAULT) {
    language = GetUserDefaultUILanguage();
  } else if (languageId == LANG_ID_ENGLISH_US || languageId == LANG_ID_RUSSIAN) {
    // The comparison above used the full DWORD, so narrowing cannot turn some larger value into a
    // supported language.
    language = static_cast<LANGID>(languageId);
  } else {
    // Another language is an error and does not fall back to English; a caller content with either
    // text should pass 0.
    SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
    return 0;
  }
  const Message* message = FindMessage(messageId);
  if (message == nullptr) {
    SetLastError(ERROR_MR_MID_NOT_FOUND);
    return 0;
  }
  // Only two languages can reach this line, so whatever is not Russian is English. The view still
  // points into the table; nothing is copied yet.
  std::u16string_view text = language == LANG_ID_RUSSIAN ? message->russian : message->english;
  // `size` is the smallest block the caller wants, in units; a message
  // block is never larger than 64 KiB, as on Windows, so a wild size cannot
  // ask for gigabytes.
  if (size > kMaxMessageUnits) {
    // Exactly 32768 units still pass and give a block of 65536 bytes; 32769 is refused. The check
    // also keeps the byte count computed below far from overflowing.
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The extra unit is for the terminating zero. "The PIN is wrong." with its \r\n is 19 units, so
  // it needs 20.
  std::size_t units = text.size() + 1;
  // The requested size only ever enlarges the block and never cuts the text. For that 19-unit
  // text, a size of 0 or 10 gives 20 units, while 256 gives 256 units, or 512 bytes.
  if (units < size) units = size;
  // Zero filling matters here: the copy below writes only the text, so the terminator and any
  // padding up to the requested size come from the allocation.
  auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, units * sizeof(WCHAR)));
  if (block == nullptr) return 0;  // LocalAlloc has set the code
  // The length is in bytes, hence the factor; the block is at least one unit longer than the text,
  // so the copy fits.
  std::memcpy(block, text.data(), text.size() * sizeof(WCHAR));
  *out = block;
  // Counts neither the terminator nor the padding, but does count the closing \r\n, which a caller
  // showing the text on one line has to trim. No text in the table is empty, so 0 always means
  // failure.
  return static_cast<DWORD>(text.size());
}

namespace ordavik::win32 {

// Returns a new list of the codes in table order. Nothing is sorted or merged, so a code entered
// twice would show up twice.
std::vector<DWORD> MessageTableCodes() {
  std::vector<DWORD> codes;
  for (const Message& message : kMessages) codes.push_back(message.code);
  return codes;
}

}  // namespace ordavik::win32
