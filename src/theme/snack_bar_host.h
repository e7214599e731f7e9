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

    // `screen` is the item of the screen that reports.
    Q_INVOKABLE void text(QQuickItem* screen, const QString& message);
    Q_INVOKABLE vant::SnackBarQueue* queueFor(QQuickItem* item);

    // The queue of a window, created on first use with a real timer.
    static SnackBarQueue* queueForWindow(QQuickWindow* window);
    // Routes AppSnackBar::text to the queue of the window that holds the calling item.
    static void install();
};

namespace qmltypes {

// The queue's QML name, so that QML (and its linter) knows what queueFor gives.
struct SnackBarQueueForeign {
    Q_GADGET
    QML_FOREIGN(vant::SnackBarQueue)
    QML_NAMED_ELEMENT(SnackBarQueue)
    QML_UNCREATABLE("Each window has its own queue: AppSnackBar.queueFor(item).")
};

}  // namespace qmltypes

}  // namespace vant
