#pragma once

#include "utils/app_snack_bar.h"

#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

namespace vant {

// QML face of AppSnackBar: `AppSnackBar.text(screen, "…")` from a screen, and
// `AppSnackBar.queueFor(item)` for the window's message bar.
class SnackBarHost : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(AppSnackBar)
    QML_SINGLETON
public:
    explicit SnackBarHost(QObject* parent = nullptr);

    Q_INVOKABLE void text(QObject* context, const QString& message);
    Q_INVOKABLE QObject* queueFor(QQuickItem* item);

    // The queue of a window, created on first use with a real timer.
    static SnackBarQueue* queueForWindow(QQuickWindow* window);
    // Routes AppSnackBar::text to the queue of the window that holds the calling item.
    static void install();
};

}  // namespace vant
