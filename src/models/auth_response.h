#pragma once

#include <QCborMap>
#include <QJsonObject>
#include <QString>

namespace vant {

struct UserInfo {
    QString id;
    QString login;

    // Both keys are required texts; otherwise a DecodingException.
    static UserInfo fromCbor(const QCborMap& json);
};

struct AuthResponse {
    QString accessToken;
    UserInfo user;

    // Requires "access_token" (text), "user" (object) and "expires_at" (a strict ISO 8601
    // date-time text, checked and not kept); otherwise a DecodingException.
    static AuthResponse fromJson(const QJsonObject& json);
    static AuthResponse fromCbor(const QCborMap& json);
};

}  // namespace vant
