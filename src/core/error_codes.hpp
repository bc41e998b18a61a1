#pragma once

// The kind codes a host error may carry (QuilloError::with_code). The page decides what to tell
// the user by these, never by an error's text, so each one names a situation a person can act on.
// The list is shared with the page (ui/chat/errors.ts).

namespace pebblet::codes {

inline constexpr const char* kNoModelService = "no_model_service";
inline constexpr const char* kModelUnreachable = "model_unreachable";
inline constexpr const char* kModelKeyRefused = "model_key_refused";
inline constexpr const char* kModelUnknown = "model_unknown";
// The model service's own rate limit (its 429): not the proxy's daily allowance.
inline constexpr const char* kModelBusy = "model_busy";
inline constexpr const char* kDailyLimit = "daily_limit";
inline constexpr const char* kProxyUnreachable = "proxy_unreachable";
inline constexpr const char* kAuthRequired = "auth_required";
inline constexpr const char* kWrongPassword = "wrong_password";
inline constexpr const char* kPasswordTooShort = "password_too_short";
inline constexpr const char* kCodeInvalid = "code_invalid";
// The proxy refused a request that came too soon after the last one (an e-mail code).
inline constexpr const char* kTooSoon = "too_soon";
inline constexpr const char* kAccountExists = "account_exists";
inline constexpr const char* kEmailInvalid = "email_invalid";
inline constexpr const char* kVoiceFailed = "voice_failed";
inline constexpr const char* kKeyringUnavailable = "keyring_unavailable";

// Set by the HTTP client on a call that never reached its server (no connection, no such host,
// no socket). Only the caller knows which service that was, so it replaces this code with one of
// the above (see account/error_kinds.hpp); it never reaches the page.
inline constexpr const char* kConnectFailed = "connect_failed";

}  // namespace pebblet::codes
