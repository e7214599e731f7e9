#pragma once

#include "core/api/api_client.h"
#include "support/https_server.h"

#include <QNetworkAccessManager>

#include <memory>

namespace vant::test {

// A fresh HTTPS test server and an ApiClient that trusts it, holding `token`.
struct ApiFixture {
    explicit ApiFixture(const QString& token) { api.setToken(token); }

    std::unique_ptr<HttpsTestServer> server = std::make_unique<HttpsTestServer>();
    QNetworkAccessManager http;
    ApiClient api{&http, server->baseUrl(), HttpsTestServer::sslConfiguration()};
};

}  // namespace vant::test
