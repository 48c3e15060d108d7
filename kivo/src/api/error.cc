#include "kivo/api/error.h"

#include <array>

namespace kivo::api {

namespace {

using C = ApiResponseCode;

constexpr ApiResponseCodeEntry kCodes[] = {
    {C::NotLatestKey, "NotLatestKey"},
    {C::NotLatestRevision, "NotLatestRevision"},
    {C::InvalidSignature, "InvalidSignature"},
    {C::DeletedShare, "DeletedShare"},
    {C::RotationPayloadIncomplete, "RotationPayloadIncomplete"},
    {C::MissingKeys, "MissingKeys"},
    {C::ResourceLimitExceeded, "ResourceLimitExceeded"},
    {C::SessionLocked, "SessionLocked"},
    {C::NoQuotaLeft, "NoQuotaLeft"},
    {C::InvalidRequirements, "InvalidRequirements"},
    {C::InvalidValue, "InvalidValue"},
    {C::InvalidType, "InvalidType"},
    {C::ValueOutOfBounds, "ValueOutOfBounds"},
    {C::NotNull, "NotNull"},
    {C::NotEmpty, "NotEmpty"},
    {C::NotTrue, "NotTrue"},
    {C::NotFalse, "NotFalse"},
    {C::NotEqual, "NotEqual"},
    {C::Equal, "Equal"},
    {C::NotSameAsField, "NotSameAsField"},
    {C::NotAllowed, "NotAllowed"},
    {C::RegexError, "RegexError"},
    {C::InvalidNumber, "InvalidNumber"},
    {C::InvalidLength, "InvalidLength"},
    {C::TooShort, "TooShort"},
    {C::TooLong, "TooLong"},
    {C::HashNotEqual, "HashNotEqual"},
    {C::PermissionDenied, "PermissionDenied"},
    {C::InsufficientScope, "InsufficientScope"},
    {C::Banned, "Banned"},
    {C::NoResetMethods, "NoResetMethods"},
    {C::UploadFailure, "UploadFailure"},
    {C::PayloadTooLarge, "PayloadTooLarge"},
    {C::FeatureDisabled, "FeatureDisabled"},
    {C::AdminPermissionMissing, "AdminPermissionMissing"},
    {C::EmailFormat, "EmailFormat"},
    {C::IpFormat, "IpFormat"},
    {C::UrlFormat, "UrlFormat"},
    {C::CurrencyFormat, "CurrencyFormat"},
    {C::LocaleFormat, "LocaleFormat"},
    {C::DateFormat, "DateFormat"},
    {C::JsonFormat, "JsonFormat"},
    {C::MimeFormat, "MimeFormat"},
    {C::PhoneFormat, "PhoneFormat"},
    {C::DomainFormat, "DomainFormat"},
    {C::PgpFormat, "PgpFormat"},
    {C::IdFormat, "IdFormat"},
    {C::HexFormat, "HexFormat"},
    {C::Base64Format, "Base64Format"},
    {C::VersionFormat, "VersionFormat"},
    {C::ImageFormat, "ImageFormat"},
    {C::AlreadyExists, "AlreadyExists"},
    {C::NotExists, "NotExists"},
    {C::IsLocked, "IsLocked"},
    {C::Timeout, "Timeout"},
    {C::InsertFailed, "InsertFailed"},
    {C::SelectFailed, "SelectFailed"},
    {C::IncompatibleState, "IncompatibleState"},
    {C::BadLockId, "BadLockId"},
    {C::ProviderUnavailable, "ProviderUnavailable"},
    {C::ProviderMisconfigured, "ProviderMisconfigured"},
    {C::ProviderFailed, "ProviderFailed"},
    {C::ProviderBlocked, "ProviderBlocked"},
    {C::ProviderAuthentication, "ProviderAuthentication"},
    {C::ProviderResourceNotExists, "ProviderResourceNotExists"},
};
static_assert(std::size(kCodes) == 65);

const std::string& expected_codes_text() {
  static const std::string text = [] {
    std::string out;
    for (const auto& e : kCodes) {
      if (!out.empty()) out += ", ";
      out += std::to_string(static_cast<std::int32_t>(e.code));
    }
    return out;
  }();
  return text;
}

}  // namespace

std::span<const ApiResponseCodeEntry> api_response_codes() { return kCodes; }

std::optional<ApiResponseCode> api_response_code_from_number(std::int32_t number) {
  for (const auto& e : kCodes) {
    if (static_cast<std::int32_t>(e.code) == number) return e.code;
  }
  return std::nullopt;
}

std::string_view api_response_code_name(ApiResponseCode code) {
  for (const auto& e : kCodes) {
    if (e.code == code) return e.name;
  }
  return {};
}

std::string format_api_error_code(ApiResponseCode code) { return std::string(api_response_code_name(code)); }

base::Result<ApiResponseCode> ApiResponseCodeCodec::read(base::json::Reader& r) {
  auto n = r.read_integer<std::int32_t>();
  if (!n) return std::unexpected(std::move(n.error()));
  if (auto code = api_response_code_from_number(*n)) return *code;
  return std::unexpected(base::json::custom_error("invalid value: " + std::to_string(*n) +
                                                  ", expected one of: " + expected_codes_text()));
}

std::optional<ApiResponseCode> api_error_code(std::string_view body) {
  auto error = base::json::from_json<OstrelApiError>(body);
  if (!error) return std::nullopt;
  return error->code;
}

std::int32_t api_error_code_number(std::string_view body) {
  auto code = api_error_code(body);
  return code ? static_cast<std::int32_t>(*code) : kNoCode;
}

base::Result<void> check_result_code(std::uint32_t code) {
  if (code == kSuccessCode) return {};
  return base::fail("Invalid result code: " + std::to_string(code));
}

base::Error api_failure_error(std::string_view status_text, std::string_view body) {
  auto code = api_error_code(body);
  if (!code) return base::Error::of(ApiFailure{std::nullopt}, std::string(kInvalidStatusCode) + std::string(status_text));
  return base::Error::of(ApiFailure{code},
                         std::string(kCouldNotPerformOperation) + std::string(api_response_code_name(*code)));
}

bool is_session_locked(const base::Error& error) {
  const ApiFailure* failure = error.find<ApiFailure>();
  return failure != nullptr && failure->code == ApiResponseCode::SessionLocked;
}

}  // namespace kivo::api
