#pragma once

#include <QObject>
#include <QString>

#include <optional>

class QSocketNotifier;

namespace vant::tunneld {

// Listens to the kernel's link notifications (rtnetlink) in the helper's network namespace
// and tells when an interface is removed, whoever removed it and however it died (deleted
// by hand, its tunnel process ended...). No polling, no child process.
class LinkMonitor : public QObject {
    Q_OBJECT
public:
    explicit LinkMonitor(QObject* parent = nullptr);
    ~LinkMonitor() override;

    // Answers an error text when the notifications cannot be had.
    std::optional<QString> open();

signals:
    void removed(QString interfaceName);
    // Notifications were lost (the kernel's queue overflowed): look again at what matters.
    void overflowed();

private:
    void _onReadable();

    int _descriptor = -1;
    QSocketNotifier* _notifier = nullptr;
};

// The interface's index in this network namespace: none when no such interface exists.
// Throws ProbeError when the system cannot be asked.
std::optional<int> interfaceIndex(const QString& interfaceName);

// Deletes the interface with this index (rtnetlink, no child process) and answers once the
// kernel has done it: true when it is gone (or was already), false when the kernel refused.
bool deleteInterfaceByIndex(int index);

}  // namespace vant::tunneld
