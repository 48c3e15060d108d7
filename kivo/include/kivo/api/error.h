// The service's result and error codes, and the records that carry them.
//
// A successful answer that carries only a result code is a `CodeResponse`
// (1000 means success). A failed answer's body is an `OstrelApiError` whose
// `Code` is one of the 65 named `ApiResponseCode`s; any other body gives no
// code, written 1999 where a number is needed. The token login reads its
// failures as `ApiErrorResponse` instead.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace kivo::api {

enum class ApiResponseCode : std::int32_t {
  NotLatestKey = 300001,
  NotLatestRevision = 300002,
  InvalidSignature = 300003,
  DeletedShare = 300004,
  RotationPayloadIncomplete = 300005,
  MissingKeys = 300006,
  ResourceLimitExceeded = 300007,
  SessionLocked = 300008,
  NoQuotaLeft = 300009,
  InvalidRequirements = 2000,
  InvalidValue = 2001,
  InvalidType = 2002,
  ValueOutOfBounds = 2003,
  NotNull = 2004,
  NotEmpty = 2005,
  NotTrue = 2006,
  NotFalse = 2007,
  NotEqual = 2008,
  Equal = 2009,
  NotSameAsField = 2010,
  NotAllowed = 2011,
  RegexError = 2120,
  InvalidNumber = 2021,
  InvalidLength = 2022,
  TooShort = 2023,
  TooLong = 2024,
  HashNotEqual = 2025,
  PermissionDenied = 2026,
  InsufficientScope = 2027,
  Banned = 2028,
  NoResetMethods = 2029,
  UploadFailure = 2030,
  PayloadTooLarge = 2031,
  FeatureDisabled = 2032,
  AdminPermissionMissing = 2033,
  EmailFormat = 2050,
  IpFormat = 2051,
  UrlFormat = 2052,
  CurrencyFormat = 2053,
  LocaleFormat = 2054,
  DateFormat = 2055,
  JsonFormat = 2056,
  MimeFormat = 2057,
  PhoneFormat = 2058,
  DomainFormat = 2059,
  PgpFormat = 2060,
  IdFormat = 2061,
  HexFormat = 2062,
  Base64Format = 2063,
  VersionFormat = 2064,
  ImageFormat = 2065,
  AlreadyExists = 2500,
  NotExists = 2501,
  IsLocked = 2502,
  Timeout = 2503,
  InsertFailed = 2504,
  SelectFailed = 2505,
  IncompatibleState = 2511,
  BadLockId = 2512,
  ProviderUnavailable = 2900,
  ProviderMisconfigured = 2901,
  ProviderFailed = 2902,
  ProviderBlocked = 2903,
  ProviderAuthentication = 2904,
  ProviderResourceNotExists = 2905,
};

struct ApiResponseCodeEntry {
  ApiResponseCode code;
  std::string_view name;
};

// All 65 codes in declaration order (the order their read error lists them).
std::span<const ApiResponseCodeEntry> api_response_codes();

// The code with this number, if it is one.
std::optional<ApiResponseCode> api_response_code_from_number(std::int32_t number);
// The code's name, its text form ("SessionLocked" for 300008).
std::string_view api_response_code_name(ApiResponseCode code);
// The same as a new string.
std::string format_api_error_code(ApiResponseCode code);

inline constexpr std::uint32_t kSuccessCode = 1000;
// Stands for "no code" where a failed answer's code must be a number.
inline constexpr std::int32_t kNoCode = 1999;

// Texts shown for failed answers.
inline constexpr std::string_view kSessionLockedNotice = "Session is locked. Please unlock your session and try again.";
inline constexpr std::string_view kCouldNotPerformOperation = "Could not perform operation. Reason: ";
inline constexpr std::string_view kInvalidStatusCode = "Invalid status code: ";

// Error tag of a refused API operation: the code the service named, if any.
struct ApiFailure {
  std::optional<ApiResponseCode> code;
};

// The result code answer of operations that return nothing else.
struct CodeResponse {
  std::uint32_t code = 0;
  static auto json_record() {
    using namespace base::json;
    return record<CodeResponse>("CodeResponse", field("Code", &CodeResponse::code));
  }
};

// The error body of a failed answer.
struct OstrelApiError {
  ApiResponseCode code = ApiResponseCode::InvalidRequirements;
  static auto json_record();
};

// Reads the code as a signed 32-bit number that must be one of the 65; any
// other fails with "invalid value: N, expected one of: 300001, ...".
struct ApiResponseCodeCodec {
  static base::Result<ApiResponseCode> read(base::json::Reader& r);
  static void write(base::json::Writer& w, ApiResponseCode code) { w.integer(static_cast<std::int32_t>(code)); }
};

inline auto OstrelApiError::json_record() {
  using namespace base::json;
  return record<OstrelApiError>("OstrelApiError", field<ApiResponseCodeCodec>("Code", &OstrelApiError::code));
}

// The token login's error body.
struct ApiErrorResponse {
  std::int32_t code = 0;
  std::string error;
  static auto json_record() {
    using namespace base::json;
    return record<ApiErrorResponse>("ApiErrorResponse", field("Code", &ApiErrorResponse::code),
                                    field("Error", &ApiErrorResponse::error));
  }
};

// The code of a failed answer's body; none when the body does not read as an
// `OstrelApiError` for any reason. Never fails.
std::optional<ApiResponseCode> api_error_code(std::string_view body);
// The same as a number, 1999 for none.
std::int32_t api_error_code_number(std::string_view body);

// 1000 is success; any other value fails with "Invalid result code: {}".
base::Result<void> check_result_code(std::uint32_t code);

// The error of a refused API operation, from its body: "Could not perform
// operation. Reason: <name>" when the body names a code, else
// "Invalid status code: <status_text>" (the caller's form of the status).
// Tagged `ApiFailure`. For `SessionLocked` the answer check also writes
// the locked-session notice (`write_session_locked_notice`, kivo/api/answer.h):
// see `is_session_locked`.
base::Error api_failure_error(std::string_view status_text, std::string_view body);
bool is_session_locked(const base::Error& error);

}  // namespace kivo::api
