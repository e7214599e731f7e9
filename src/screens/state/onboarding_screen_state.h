#pragma once

#include "screens/state/screen_state.h"

#include <QCoro/QCoroTask>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace vant {

// The onboarding screen's state: the page the pager last reported and the bottom button.
class OnboardingScreenState : public vant::ScreenState {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList slides READ slides CONSTANT)
    Q_PROPERTY(int page READ page WRITE setPage NOTIFY changed)
    Q_PROPERTY(QString buttonLabel READ buttonLabel NOTIFY changed)

public:
    static constexpr int lastPage = 2;

    explicit OnboardingScreenState(QObject* parent = nullptr);

    // Each slide: tag, title, subtitle, body.
    static QVariantList slides();
    int page() const { return _page; }
    // The pager reports its current page here.
    void setPage(int page);
    QString buttonLabel() const;

    // The bottom button: on the last page it finishes and answers -1; otherwise it answers
    // the page the pager should move to.
    Q_INVOKABLE int advance();
    // "SKIP" and "НАЧАТЬ": records that onboarding is complete, then goes to the sign-in screen.
    Q_INVOKABLE void finish();
    QCoro::Task<void> finishTask();

private:
    int _page = 0;
};

}  // namespace vant
