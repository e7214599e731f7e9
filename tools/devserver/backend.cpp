/*
 * Answers the API requests of the development server from a store and, when one is configured, a
 * WireGuard interface. A request goes through begin to dispatch, which checks path, method, size,
 * token and body in that order and then calls the handler from the route table. Register and login
 * return a SlowAnswer, so that password hashing can run on another thread; handle does that work
 * in place instead. Exceptions from handlers end in guarded, which turns them into 503 or 500
 * answers. start has to run before configs are handed out, since it settles the server key they
 * contain.
 */
#include "backend.h"

#include "crypto.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QUuid>

namespace vant::devserver {

Q_LOGGING_CATEGORY(lcBackend, "vant.devserver")

namespace {

// Has no trailing slash, so cutting it off a path leaves the slash that the route keys begin with.
const QString apiPrefix = QStringLiteral("/api/v1");
const QString currency = QStringLiteral("RUB");
const QString monthly = QStringLiteral("monthly");

// Both ends are inclusive, and lengths are counted by characters() below.
constexpr int minLogin = 3, maxLogin = 64, minPassword = 6, maxPassword = 128;

// Error answers share this shape: one "error" field with a text in Russian.
HttpResponse error(int status, const QString& text)
{
    return {status, QJsonObject{{QStringLiteral("error"), text}}};
}

HttpResponse needSubscription()
{
    return error(402, QStringLiteral("Нужна активная подписка"));
}

// Counts code points, not UTF-16 units: an emoji stored as a surrogate pair has size 2 in a
// QString but counts as 1 here.
qsizetype characters(const QString& text)
{
    return text.toUcs4().size();
}

// Returns the text for the user, or nullopt when the login is acceptable.
std::optional<QString> loginProblem(const QString& login)
{
    const auto n = characters(login);
    if (n < minLogin || n > maxLogin)
        return QStringLiteral("Логин должен содержать от %1 до %2 символов").arg(minLogin).arg(maxLogin);
    // Only white space at the ends is refused here; a space inside the login is allowed.
    if (login != login.trimmed())
        return QStringLiteral("Логин не должен начинаться или заканчиваться пробелом");
    // Refuses characters that do not show, which could make two different logins look alike: a tab
    // is a control character, U+200B a format character.
    for (const QChar c : login) {
        const auto cat = c.category();
        if (cat == QChar::Other_Control || cat == QChar::Other_Format || cat == QChar::Other_NotAssigned
            || cat == QChar::Separator_Line || cat == QChar::Separator_Paragraph)
            return QStringLiteral("Логин содержит недопустимые символы");
    }
    return std::nullopt;
}

// Length is the only rule: spaces count and are kept, so the password is hashed exactly as sent.
std::optional<QString> passwordProblem(const QString& password)
{
    const auto n = characters(password);
    if (n < minPassword || n > maxPassword)
        return QStringLiteral("Пароль должен содержать от %1 до %2 символов").arg(minPassword).arg(maxPassword);
    return std::nullopt;
}

// The bearer token of an Authorization header, or empty.
QString bearerToken(const QByteArray& header)
{
    const QByteArray value = header.trimmed();
    const qsizetype space = value.indexOf(' ');
    // For "Bearer abc" the space is at index 6 and the scheme is the part before it, compared
    // without regard to case. Without a space the index is -1 and the result is empty, which
    // dispatch answers with 401.
    if (space <= 0 || value.left(space).compare("bearer", Qt::CaseInsensitive) != 0)
        return {};
    const QByteArray token = value.mid(space + 1).trimmed();
    if (token.isEmpty() || token.size() > 512 || token.contains(' '))
        return {};
    return QString::fromLatin1(token);
}

}  // namespace

QString isoTime(qint64 secondsSinceEpoch)
{
    return QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC).toString(Qt::ISODate);
}

// Sets every field, so the defaults in the struct matter only for settings built without Options.
BackendSettings BackendSettings::from(const Options& o)
{
    BackendSettings s;
    s.testPayments = o.testPayments;
    s.price = o.price;
    s.tokenLifetimeSeconds = o.tokenLifetimeSeconds;
    s.pool = o.pool;
    s.wireGuard = o.wireGuard;
    s.hashCost = o.hashCost;
    return s;
}

Backend::Backend(Store& store, BackendSettings settings, Clock clock)
    : _store(store), _settings(std::move(settings)), _clock(std::move(clock))
{
    // Has to come before hashPassword below, which relies on the crypto library being set up.
    initCrypto();
    // With nothing configured, clients route only the address pool through the tunnel.
    if (_settings.wireGuard.allowedIps.isEmpty())
        _settings.wireGuard.allowedIps = _settings.pool.text();
    // Without an interface name `_interface` stays empty: peers are then kept in the store only,
    // and provisioning still works.
    if (!_settings.wireGuard.interfaceName.isEmpty())
        _interface.emplace(_settings.wireGuard.tool, _settings.wireGuard.interfaceName);
    // Uses the configured cost, so checking it takes as long as checking a password hashed with
    // the same setting.
    _dummyHash = hashPassword(QStringLiteral("dummy-password-for-unknown-logins"), _settings.hashCost);

    // Keys are paths without the prefix. The values are method, needsAccount, needsBody, handler
    // and, for the two slow routes, a null handler followed by the slow one. A path has one
    // method; any other gets 405.
    _routes = {
        {QStringLiteral("/auth/register"), {"POST", false, true, nullptr, &Backend::authRegister}},
        {QStringLiteral("/auth/login"), {"POST", false, true, nullptr, &Backend::authLogin}},
        {QStringLiteral("/subscription"), {"GET", true, false, &Backend::getSubscription}},
        {QStringLiteral("/payment/create"), {"POST", true, false, &Backend::createPayment}},
        {QStringLiteral("/subscription/cancel-autorenew"), {"POST", true, false, &Backend::cancelAutoRenew}},
        {QStringLiteral("/vpn/connect"), {"POST", true, false, &Backend::vpnConnect}},
        {QStringLiteral("/vpn/disconnect"), {"POST", true, false, &Backend::vpnDisconnect}},
        {QStringLiteral("/vpn/config"), {"GET", true, false, &Backend::vpnConfig}},
        {QStringLiteral("/vpn/provision"), {"POST", true, false, &Backend::vpnProvision}},
    };
}

// The key comes from the first source that has one: settings, interface, store, or a newly
// generated pair. Until this has run, configText would write an empty PublicKey.
void Backend::start()
{
    if (!_settings.wireGuard.publicKey.isEmpty()) {
        _serverPublicKey = _settings.wireGuard.publicKey;
    } else if (_interface) {
        _serverPublicKey = _interface->publicKey();
    } else if (const auto stored = _store.serverKeys()) {
        _serverPublicKey = stored->publicKey;
    } else {
        const KeyPair pair = generateKeyPair();
        // Saved so that the next start finds the pair in the store. A new key on each start would
        // break the configs clients already have.
        _store.saveServerKeys({pair.privateKey, pair.publicKey});
        _serverPublicKey = pair.publicKey;
    }
    if (_interface) {
        // An interface that was brought up anew knows none of the peers, so they are restored from
        // the store.
        const auto peers = _store.peers();
        for (const Peer& p : peers)
            _interface->addPeer(p.publicKey, p.address);
        qCInfo(lcBackend, "WireGuard interface %s: %lld stored peer(s) added", qPrintable(_interface->name()),
               qlonglong(peers.size()));
    }
}

HttpResponse Backend::handle(const HttpRequest& request)
{
    Answer answer = begin(request);
    // Both steps run on the calling thread, which is blocked while the password is hashed.
    if (auto* slow = std::get_if<SlowAnswer>(&answer))
        return slow->finish(slow->work());
    return std::get<HttpResponse>(std::move(answer));
}

// guarded can only return an HttpResponse, so the real answer leaves the lambda through `answer`.
// If dispatch throws, `answer` stays empty and `failure` holds the error; otherwise the blank
// response is dropped.
Backend::Answer Backend::begin(const HttpRequest& request)
{
    std::optional<Answer> answer;
    HttpResponse failure = guarded([&] {
        answer = dispatch(request);
        return HttpResponse{};
    });
    if (!answer)
        return failure;
    if (auto* slow = std::get_if<SlowAnswer>(&*answer)) {
        // The work may fail too (libsodium out of memory): an empty result, then a 500.
        slow->work = [work = std::move(slow->work)]() -> QString {
            try {
                return work();
            } catch (const std::exception& e) {
                qCWarning(lcBackend, "%s", e.what());
                return {};
            }
        };
        // `finish` runs after begin has returned, outside the guard above, so it needs one of its
        // own.
        slow->finish = [finish = std::move(slow->finish)](const QString& result) {
            return guarded([&] { return finish(result); });
        };
    }
    return std::move(*answer);
}

// The exception's text goes to the log only; the client gets a general message. Interface trouble
// gives 503 with a request to try later, other failures 500.
HttpResponse Backend::guarded(const std::function<HttpResponse()>& answer)
{
    try {
        return answer();
    } catch (const WireGuardError& e) {
        qCWarning(lcBackend, "%s", e.what());
        return error(503, QStringLiteral("Не удалось подготовить канал, попробуйте позже"));
    } catch (const std::exception& e) {
        qCWarning(lcBackend, "%s", e.what());
        return error(500, QStringLiteral("Внутренняя ошибка сервера"));
    }
}

// The order of checks decides which error wins: an unknown path is 404 even without a token, and a
// bad token is 401 even when the body is malformed.
Backend::Answer Backend::dispatch(const HttpRequest& request)
{
    // The added slash keeps out paths such as "/api/v10/subscription", which also begin with the
    // prefix.
    if (!request.path.startsWith(apiPrefix + u'/'))
        return error(404, QStringLiteral("Не найдено"));
    // "/api/v1/subscription" becomes "/subscription". The lookup is exact, so a trailing slash
    // gives 404.
    const auto route = _routes.constFind(request.path.mid(apiPrefix.size()));
    if (route == _routes.cend())
        return error(404, QStringLiteral("Не найдено"));
    if (request.method != route->method)
        return error(405, QStringLiteral("Метод не поддерживается"));
    if (request.body.size() > maxBodySize)
        return error(413, QStringLiteral("Слишком большой запрос"));

    // Holds the request by reference and lives only until dispatch returns. Slow handlers
    // therefore copy what they need into their lambdas.
    Call call{request, {}, {}};
    if (route->needsAccount) {
        const QString token = bearerToken(request.authorization);
        if (token.isEmpty())
            return error(401, QStringLiteral("Требуется вход в аккаунт"));
        // Looked up by digest, the form in which authAnswer stored it.
        const auto account = _store.accountForToken(tokenDigest(token), now());
        if (!account)
            return error(401, QStringLiteral("Сессия истекла, войдите снова"));
        call.account = *account;
    }

    // A body is either absent or one JSON object, on every endpoint.
    if (!request.body.trimmed().isEmpty()) {
        QJsonParseError parseError;
        const auto doc = QJsonDocument::fromJson(request.body, &parseError);
        // Valid JSON is not enough: an array such as [1] is refused too.
        if (parseError.error != QJsonParseError::NoError || !doc.isObject())
            return error(400, QStringLiteral("Некорректный запрос"));
        call.body = doc.object();
    } else if (route->needsBody) {
        return error(400, QStringLiteral("Некорректный запрос"));
    }
    // Slow routes have a null handler, so this check must come first.
    if (route->slow)
        return (this->*(route->slow))(call);
    return (this->*(route->handler))(call);
}

// Ends both registration (201) and login (200) by opening a new token session. The store receives
// only the digest, so this answer is the one place where the client can get the token itself.
HttpResponse Backend::authAnswer(const Account& account, int status)
{
    const QString token = newToken();
    // The same number is stored and sent, so client and server agree on the expiry. With a
    // lifetime of 86400 a token lasts one day.
    const qint64 expiresAt = now() + _settings.tokenLifetimeSeconds;
    _store.addToken(tokenDigest(token), account.id, expiresAt);
    return {status, QJsonObject{
                        {QStringLiteral("access_token"), token},
                        {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                        {QStringLiteral("expires_at"), isoTime(expiresAt)},
                        {QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QString::number(account.id)},
                                                             {QStringLiteral("login"), account.login}}},
                    }};
}

// The cheap checks answer at once; only a plausible registration goes on to hashing. The account
// is created in `finish`, back on the backend's thread.
Backend::Answer Backend::authRegister(const Call& call)
{
    const QJsonValue login = call.body.value(QStringLiteral("login"));
    const QJsonValue password = call.body.value(QStringLiteral("password"));
    // A missing field reads as an undefined value, which is not a string, so it ends here as well.
    if (!login.isString() || !password.isString())
        return error(400, QStringLiteral("Укажите логин и пароль"));
    if (const auto problem = loginProblem(login.toString()))
        return error(400, *problem);
    if (const auto problem = passwordProblem(password.toString()))
        return error(400, *problem);
    // Spares the cost of hashing for a login that is already taken.
    if (_store.accountByLogin(login.toString()))
        return error(409, QStringLiteral("Логин уже занят"));

    // Another registration of the same login may finish first: createAccount then refuses.
    return SlowAnswer{
        [password = password.toString(), cost = _settings.hashCost] { return hashPassword(password, cost); },
        [this, login = login.toString()](const QString& hash) {
            // begin turns an exception in `work` into an empty string, so empty means that hashing
            // failed.
            if (hash.isEmpty())
                return error(500, QStringLiteral("Внутренняя ошибка сервера"));
            const auto id = _store.createAccount(login, hash, now());
            if (!id)
                return error(409, QStringLiteral("Логин уже занят"));
            qCInfo(lcBackend, "account %lld created", qlonglong(*id));
            return authAnswer(Account{*id, login, hash}, 201);
        }};
}

// Reads the account before the hash check and gives `finish` a copy, so the store is not touched
// from the thread that runs `work`.
Backend::Answer Backend::authLogin(const Call& call)
{
    const QJsonValue login = call.body.value(QStringLiteral("login"));
    const QJsonValue password = call.body.value(QStringLiteral("password"));
    if (!login.isString() || !password.isString())
        return error(400, QStringLiteral("Укажите логин и пароль"));
    const auto account = _store.accountByLogin(login.toString());
    // An unknown login costs one hash check too, so timing does not tell which logins exist.
    return SlowAnswer{
        [hash = account ? account->passwordHash : _dummyHash, password = password.toString()] {
            // A wrong password needs a word of its own, because an empty result stands for failed
            // work.
            return verifyPassword(hash, password) ? QStringLiteral("ok") : QStringLiteral("wrong");
        },
        [this, account](const QString& result) {
            if (result.isEmpty())
                return error(500, QStringLiteral("Внутренняя ошибка сервера"));
            // The account must be tested as well: an unknown login is checked against the dummy
            // hash, and the password behind that hash would give "ok" with no account to use. Both
            // cases get the same text.
            if (!account || result != QLatin1String("ok"))
                return error(401, QStringLiteral("Неверный логин или пароль"));
            return authAnswer(*account, 200);
        }};
}

// The end is exclusive: with endsAt 1000 the subscription is active at 999 and over at 1000.
bool Backend::isActive(qint64 accountId)
{
    const auto sub = _store.subscription(accountId);
    return sub && sub->endsAt > now();
}

// Works without a subscription too: the status is then "none" and the dates and plan are JSON
// null, so clients find the same fields in every case.
HttpResponse Backend::getSubscription(const Call& call)
{
    const auto sub = _store.subscription(call.account.id);
    // Computed from the copy already read, so the flag and the dates in the answer describe the
    // same state.
    const bool active = sub && sub->endsAt > now();
    QJsonObject o{
        {QStringLiteral("active"), active},
        // Nothing renews a period that has ended: the flag is only on while the period runs.
        {QStringLiteral("auto_renew"), active && sub->autoRenew},
        {QStringLiteral("status"), !sub ? QStringLiteral("none") : active ? QStringLiteral("active") : QStringLiteral("expired")},
        {QStringLiteral("starts_at"), sub ? QJsonValue(isoTime(sub->startsAt)) : QJsonValue()},
        {QStringLiteral("ends_at"), sub ? QJsonValue(isoTime(sub->endsAt)) : QJsonValue()},
        {QStringLiteral("plan"), sub ? QJsonValue(sub->plan) : QJsonValue()},
        {QStringLiteral("has_vpn"), _store.peer(call.account.id).has_value()},
        {QStringLiteral("price"), QJsonObject{{QStringLiteral("amount"), _settings.testPayments ? QStringLiteral("0") : _settings.price},
                                              {QStringLiteral("currency"), currency},
                                              {QStringLiteral("plan"), monthly}}},
        {QStringLiteral("test_mode"), _settings.testPayments},
    };
    return {200, o};
}

HttpResponse Backend::createPayment(const Call& call)
{
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Read once, so that the payment and the subscription period carry the same time.
    const qint64 t = now();
    if (!_settings.testPayments) {
        // Without a payment provider a real payment can only wait: nothing is charged.
        _store.addPayment(id, call.account.id, _settings.price, currency, QStringLiteral("pending"), t);
        return {200, QJsonObject{{QStringLiteral("status"), QStringLiteral("pending")},
                                 {QStringLiteral("payment_id"), id},
                                 {QStringLiteral("amount"), _settings.price},
                                 {QStringLiteral("currency"), currency}}};
    }
    // Reading, extending and recording the payment form one transaction: two payments cannot
    // extend from the same old end, and a failure leaves no period without its payment.
    const Subscription next = _store.transaction([&] {
        const auto sub = _store.subscription(call.account.id);
        const bool active = sub && sub->endsAt > t;
        // A running period is extended from its end, so paying early loses nothing: with 10 days
        // left the new end is 40 days from now and the start stays. Without a running period it is
        // 30 days from now. Auto-renewal is switched on again even if it was cancelled before.
        const Subscription s{monthly, active ? sub->startsAt : t, (active ? sub->endsAt : t) + periodSeconds, true};
        _store.saveSubscription(call.account.id, s);
        _store.addPayment(id, call.account.id, QStringLiteral("0"), currency, QStringLiteral("succeeded"), t);
        return s;
    });
    qCInfo(lcBackend, "account %lld: test payment, subscription until %s", qlonglong(call.account.id),
           qPrintable(isoTime(next.endsAt)));
    return {200, QJsonObject{{QStringLiteral("status"), QStringLiteral("succeeded")},
                             {QStringLiteral("payment_id"), id},
                             {QStringLiteral("amount"), QStringLiteral("0")},
                             {QStringLiteral("currency"), currency},
                             {QStringLiteral("ends_at"), isoTime(next.endsAt)}}};
}

// Can be repeated: with no subscription, or with renewal already off, nothing is written and the
// answer is the same. The end date is not changed, so the paid period runs on.
HttpResponse Backend::cancelAutoRenew(const Call& call)
{
    _store.transaction([&] {
        if (auto sub = _store.subscription(call.account.id); sub && sub->autoRenew) {
            sub->autoRenew = false;
            // `sub` is a copy, so the change counts only once it is saved.
            _store.saveSubscription(call.account.id, *sub);
        }
    });
    return {200, QJsonObject{{QStringLiteral("auto_renew"), false}}};
}

// Only records a session in the store; neither the peer nor the interface is touched.
HttpResponse Backend::vpnConnect(const Call& call)
{
    if (!isActive(call.account.id))
        return needSubscription();
    const qint64 session = _store.openSession(call.account.id, now());
    return {200, QJsonObject{{QStringLiteral("status"), QStringLiteral("connected")},
                             {QStringLiteral("session_id"), QString::number(session)}}};
}

HttpResponse Backend::vpnDisconnect(const Call& call)
{
    // Always allowed: a session ends even when the subscription ended meanwhile.
    _store.closeSessions(call.account.id, now());
    // The same answer comes back whether or not a session was open, so a client may repeat the
    // call.
    return {200, QJsonObject{{QStringLiteral("status"), QStringLiteral("disconnected")}}};
}

// Creates nothing: the 202 repeats until the client has called /vpn/provision.
HttpResponse Backend::vpnConfig(const Call& call)
{
    if (!isActive(call.account.id))
        return needSubscription();
    const auto peer = _store.peer(call.account.id);
    if (!peer)
        return {202, QJsonObject{{QStringLiteral("status"), QStringLiteral("provisioning")}}};
    return {200, QJsonObject{{QStringLiteral("config"), configText(*peer)}}};
}

// Gives an account its one peer. A repeated call returns the existing address with 200, while a
// new peer gives 201.
HttpResponse Backend::vpnProvision(const Call& call)
{
    if (!isActive(call.account.id))
        return needSubscription();
    const qint64 t = now();
    // The look for an existing peer, the choice of an address and the insert share a transaction,
    // so two requests cannot take the same address. An exception passes through to guarded.
    return _store.transaction([&]() -> HttpResponse {
        if (const auto existing = _store.peer(call.account.id))
            return {200, QJsonObject{{QStringLiteral("status"), QStringLiteral("ready")},
                                     {QStringLiteral("address"), QHostAddress(existing->address).toString()}}};
        const auto used = _store.usedAddresses();
        std::optional<quint32> free;
        // Takes the lowest free address, both ends of the range included: with .2, .3 and .5 in
        // use the result is .4.
        for (quint32 a = _settings.pool.firstClient(); a <= _settings.pool.lastClient(); ++a) {
            if (!used.contains(a)) {
                free = a;
                break;
            }
        }
        if (!free)
            return error(503, QStringLiteral("Нет свободных адресов для канала"));
        // The private key is stored with the peer because configText has to write it into the
        // client's config each time.
        const KeyPair keys = generateKeyPair();
        const Peer peer{*free, keys.privateKey, keys.publicKey};
        _store.addPeer(call.account.id, peer, t);
        // Added to the interface last: when this fails the transaction rolls the peer back.
        if (_interface)
            _interface->addPeer(peer.publicKey, peer.address);
        qCInfo(lcBackend, "account %lld: peer provisioned at %s", qlonglong(call.account.id),
               qPrintable(QHostAddress(peer.address).toString()));
        return {201, QJsonObject{{QStringLiteral("status"), QStringLiteral("ready")},
                                 {QStringLiteral("address"), QHostAddress(peer.address).toString()}}};
    });
}

// Builds the client's side of the tunnel: its own private key and single address (/32), then the
// server as the only peer. The DNS line is left out when none is configured.
QString Backend::configText(const Peer& peer) const
{
    const auto& wg = _settings.wireGuard;
    QString text = QStringLiteral("[Interface]\nPrivateKey = ") + peer.privateKey + QStringLiteral("\nAddress = ")
        + QHostAddress(peer.address).toString() + QStringLiteral("/32\n");
    if (!wg.dns.isEmpty())
        text += QStringLiteral("DNS = ") + wg.dns + u'\n';
    text += QStringLiteral("\n[Peer]\nPublicKey = ") + _serverPublicKey + QStringLiteral("\nAllowedIPs = ")
        + wg.allowedIps + QStringLiteral("\nEndpoint = ") + wg.endpoint + u'\n';
    return text;
}

}  // namespace vant::devserver
