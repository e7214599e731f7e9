/*
 * Keeps a firewall table and a JSON file of its inputs in step, so that a later run can rebuild
 * the table from the file. A plan goes through encodeIntent() to disk and then to the firewall; at
 * start adopt() takes the way back through decodeIntent(). The two functions must agree on key
 * names and on what a missing key means. `_held` remembers the plan last taken on, and hold()
 * rewrites the file from it when the firewall turns a new plan down.
 */
#include "protection.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace vant::tunneld {

using namespace Qt::Literals::StringLiterals;

namespace {

bool writeWhole(const QString& path, const QByteArray& bytes)
{
    // QSaveFile writes to a temporary file and renames it in commit(), so a failed open, a short
    // write or a crash leaves the previous intent whole.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

}  // namespace

QByteArray encodeIntent(const FirewallPlan& plan)
{
    QJsonArray endpoints;
    for (const auto& endpoint : plan.endpoints) {
        QJsonObject item{{u"port"_s, endpoint.port}, {u"ipv6"_s, endpoint.ipv6}};
        // The key is left out rather than written empty: decodeIntent() tells an endpoint without
        // an address by the key's absence.
        if (endpoint.address)
            item.insert(u"address"_s, *endpoint.address);
        endpoints.append(item);
    }
    const QJsonObject intent{
        {u"interface"_s, plan.interfaceName},
        {u"full"_s, plan.fullTunnel},
        {u"mark"_s, qint64(plan.mark)},
        {u"endpoints"_s, endpoints},
        {u"dns"_s, QJsonArray::fromStringList(plan.dnsServers)},
        {u"ranges"_s, QJsonArray::fromStringList(plan.allowedRanges)},
        {u"addresses"_s, QJsonArray::fromStringList(plan.tunnelAddresses)},
    };
    return QJsonDocument(intent).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<FirewallPlan> decodeIntent(const QByteArray& text)
{
    const auto document = QJsonDocument::fromJson(text);
    if (!document.isObject())
        return std::nullopt;
    const auto intent = document.object();
    FirewallPlan plan;
    plan.interfaceName = intent.value(u"interface"_s).toString();
    // A bad name turns the whole intent down, whereas other missing fields fall back to defaults:
    // `full` to false, a port to 0, the mark to tunnelFirewallMark.
    if (!isOwnInterfaceName(plan.interfaceName))
        return std::nullopt;
    plan.fullTunnel = intent.value(u"full"_s).toBool();
    plan.mark = quint32(intent.value(u"mark"_s).toInteger(tunnelFirewallMark));
    const auto endpoints = intent.value(u"endpoints"_s).toArray();
    for (const auto& value : endpoints) {
        const auto item = value.toObject();
        FirewallPlan::Endpoint endpoint;
        endpoint.port = item.value(u"port"_s).toInt();
        endpoint.ipv6 = item.value(u"ipv6"_s).toBool();
        if (item.contains(u"address"_s))
            endpoint.address = item.value(u"address"_s).toString();
        plan.endpoints.append(endpoint);
    }
    for (const auto& value : intent.value(u"dns"_s).toArray())
        plan.dnsServers.append(value.toString());
    for (const auto& value : intent.value(u"ranges"_s).toArray())
        plan.allowedRanges.append(value.toString());
    // An intent of an older helper has none: its table comes back without that chain.
    for (const auto& value : intent.value(u"addresses"_s).toArray())
        plan.tunnelAddresses.append(value.toString());
    return plan;
}

Protection::Protection(std::unique_ptr<Firewall> firewall, QString stateDirectory)
    : _firewall(std::move(firewall)), _stateDirectory(std::move(stateDirectory))
{
}

QString Protection::intentPath() const
{
    return QDir(_stateDirectory).filePath(u"protection.json"_s);
}

std::optional<QString> Protection::hold(const FirewallPlan& plan)
{
    if (!writeWhole(intentPath(), encodeIntent(plan)))
        return u"cannot write %1"_s.arg(intentPath());
    if (auto failure = _firewall->replace(plan)) {
        // The table is as it was: so is the intent.
        if (_held)
            writeWhole(intentPath(), encodeIntent(*_held));
        else
            QFile::remove(intentPath());
        return failure;
    }
    // Set only once both steps succeeded. If plan B fails after plan A was held, this still says
    // A, and the file has been rewritten from A.
    _held = plan;
    return std::nullopt;
}

std::optional<QString> Protection::release()
{
    // Removing a missing file counts as a failure in Qt, hence the exists() check. If the file
    // stays, the table and `_held` stay too.
    if (QFile::exists(intentPath()) && !QFile::remove(intentPath()))
        return u"cannot remove %1"_s.arg(intentPath());
    _held.reset();
    return _firewall->remove();
}

std::optional<FirewallPlan> Protection::adopt()
{
    QFile file(intentPath());
    std::optional<FirewallPlan> plan;
    if (file.open(QIODevice::ReadOnly))
        plan = decodeIntent(file.readAll());
    // A missing file, an unreadable one and one that does not decode all end here; only the
    // warning tells them apart.
    if (!plan) {
        if (file.exists())
            qWarning("tunneld: %s is not an intent; the protection goes", qPrintable(intentPath()));
        if (_firewall->present()) {
            qInfo("tunneld: removing a firewall table that no intent backs");
            if (auto failure = release())
                qWarning("tunneld: could not remove it: %s", qPrintable(*failure));
        }
        QFile::remove(intentPath());
        return std::nullopt;
    }
    // Put in whole again: whatever happened to the table meanwhile, it is the intended one now.
    if (auto failure = _firewall->replace(*plan))
        qWarning("tunneld: could not put the protection of %s in again: %s", qPrintable(plan->interfaceName),
                 qPrintable(*failure));
    else
        qInfo("tunneld: kept the protection of %s, left by an earlier run", qPrintable(plan->interfaceName));
    // Reached even when the firewall refused: the file is still there, so the plan counts as held
    // and the next start tries again.
    _held = plan;
    return plan;
}

}  // namespace vant::tunneld
