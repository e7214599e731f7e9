/*
 * Builds the records of an authentication answer from a decoded map, taking each field through the
 * readers of json_fields. The first missing or mistyped field throws a DecodingException, so no
 * half-filled record is returned.
 */
#include "models/auth_response.h"

#include "models/json_fields.h"
#include "models/subscription.h"

namespace vant {

UserInfo UserInfo::fromCbor(const QCborMap& json)
{
    return UserInfo{json::requiredString(json, "UserInfo", "id"),
                    json::requiredString(json, "UserInfo", "login")};
}

AuthResponse AuthResponse::fromJson(const QJsonObject& json)
{
    // Goes through the CBOR form so that both entry points apply the same checks.
    return fromCbor(QCborMap::fromJsonObject(json));
}

AuthResponse AuthResponse::fromCbor(const QCborMap& json)
{
    AuthResponse response;
    response.accessToken = json::requiredString(json, "AuthResponse", "access_token");
    response.user = UserInfo::fromCbor(json::requiredObject(json, "AuthResponse", "user"));
    // Checked, not kept: a malformed expiry fails the whole answer.
    const QString expiresAt = json::requiredString(json, "AuthResponse", "expires_at");
    if (!parseIsoDateTime(expiresAt))
        throw DecodingException(QStringLiteral("AuthResponse: \"expires_at\" is not a date-time"));
    return response;
}

}  // namespace vant
