/*
 * Supplies the onboarding slides and decides what the bottom button does. The pager owns the
 * movement: advance() only answers a target page, and _page changes when the pager reports back
 * through setPage(). On the last page the button goes through finish() to the controller's action
 * and on to the sign-in route.
 */
#include "screens/state/onboarding_screen_state.h"

#include "providers/app_controller.h"
#include "utils/lifetime.h"

#include <QVariantMap>

namespace vant {

OnboardingScreenState::OnboardingScreenState(QObject* parent) : ScreenState(parent) {}

QVariantList OnboardingScreenState::slides()
{
    auto slide = [](const char* tag, const char* title, const char* subtitle, const char* body) {
        return QVariantMap{{QStringLiteral("tag"), QString::fromUtf8(tag)},
                           {QStringLiteral("title"), QString::fromUtf8(title)},
                           {QStringLiteral("subtitle"), QString::fromUtf8(subtitle)},
                           {QStringLiteral("body"), QString::fromUtf8(body)}};
    };
    // lastPage must equal the last index of this list, now 2 for three slides; a slide added
    // without raising it would come after the page where the button already finishes.
    return {
        slide("INTERNET", "Весь интернет.", "Без компромиссов.",
              "Зарубежные сервисы без лишних настроек — одним нажатием."),
        slide("SPLIT-TUNNEL", "Умный split-tunnel", "Просто работает",
              "VANT автоматически решает куда направить каждый запрос."),
        slide("SHADOW NETWORK", "Shadow Network", "Быстро и стабильно",
              "Защищенный канал с минимальной задержкой."),
    };
}

void OnboardingScreenState::setPage(int page)
{
    if (page == _page)
        return;
    _page = page;
    emit changed();
}

QString OnboardingScreenState::buttonLabel() const
{
    return _page >= lastPage ? QStringLiteral("НАЧАТЬ") : QStringLiteral("ДАЛЕЕ");
}

int OnboardingScreenState::advance()
{
    if (_page >= lastPage) {
        finish();
        return -1;
    }
    // From page 0 this answers 1, from page 1 it answers 2; at page 2 the branch above finishes
    // instead.
    return _page + 1;
}

void OnboardingScreenState::finish()
{
    finishTask();
}

QCoro::Task<void> OnboardingScreenState::finishTask()
{
    // When the flag cannot be stored, the screen stays where it is and says so.
    return runAction(this, &AppController::completeOnboarding, {}, QStringLiteral("/auth"));
}

}  // namespace vant
