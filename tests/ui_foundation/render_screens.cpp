// Renders the client's shell for each route, and a sheet of the building blocks, into PNG
// files: render_screens <folder> <width> <height>. Run under a real X server (scripts/screenshots).
#include "qml_harness.h"

#include "app/router.h"
#include "app/routes.h"
#include "screens/state/app_scope.h"
#include "shell/qml_engine.h"
#include "theme/snack_bar_host.h"
#include "utils/app_snack_bar.h"

#include <QApplication>
#include <QDir>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>

namespace {


// QML compiled at run time, with its own imports. The root sets no size: main() gives it one, and
// the title bar's width and the row's anchors follow it. Error, disabled and busy states are set
// by hand here, so they show without any input.
const char* const sheet = R"(
import QtQuick
import QtQuick.Layouts
import Vant.Theme
import Vant.Widgets

VantBackdrop {
    id: sheet
    intensity: 1.0
    rings: false

    VantTitleBar { id: bar; width: parent.width; title: "SUBSCRIPTION" }

    RowLayout {
        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 24
        spacing: 32

        ColumnLayout {
            Layout.preferredWidth: 380
            spacing: 14
            VantLogo { letterSize: 36; letterSpacing: 8; mark: true; markSize: 28 }
            SectionTag { label: "Подписка" }
            Text { text: "Честная цена. Без сюрпризов."; font: AppTheme.displayFont(28, 800); color: AppTheme.text }
            Text { text: "Весь интернет."; font: AppTheme.displayFont(15, 600); color: AppTheme.secondary }
            VantTabBar {
                Layout.fillWidth: true
                VantTabButton { text: "ВХОД" }
                VantTabButton { text: "РЕГИСТРАЦИЯ" }
            }
            VantTextField { Layout.fillWidth: true; label: "Login" }
            VantTextField { Layout.fillWidth: true; label: "Password"; text: "secret"; echoMode: TextInput.Password
                            errorText: "Пароль: 3–32 символа" }
            VantButton { Layout.fillWidth: true; text: "ВОЙТИ" }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            spacing: 14
            VantCard { Layout.fillWidth: true; accent: true; padding: 28
                Text { text: "149 RUB / мес"; font: AppTheme.displayFont(32, 800); color: AppTheme.accent } }
            VantCard { Layout.fillWidth: true; accent: false
                Text { text: "SUBSCRIPTION"; font: AppTheme.monoFont(10, 500, 2); color: AppTheme.dimText } }
            RowLayout {
                spacing: 12
                VantButton { text: "ОПЛАТИТЬ"; enabled: false }
                VantButton { text: "…"; busy: true; Layout.preferredWidth: 120 }
                VantProgressRing { size: 18; strokeWidth: 2 }
            }
            RowLayout {
                spacing: 12
                VantOutlinedButton { text: "LOGOUT"; tint: AppTheme.error; outlineColor: AppTheme.error; outlineWidth: 1 }
                VantOutlinedButton { text: "DETAILS" }
                VantTextButton { text: "SKIP" }
            }
            VantHexMark { size: 72 }
        }
    }
}
)";

// Written paths go to standard output, one per line, and failures to standard error, so the output
// lists just the files that were saved.
bool save(QQuickWindow* window, const QString& file)
{
    const QImage image = window->grabWindow();
    // QImage takes the format from the file's suffix, here .png. A null image means that the grab
    // itself failed.
    if (image.isNull() || !image.save(file)) {
        std::fprintf(stderr, "cannot save %s\n", qPrintable(file));
        return false;
    }
    std::printf("%s\n", qPrintable(file));
    return true;
}

// Lets the window draw a few frames (the rings move a little, the fonts settle).
void settle()
{
    // A nested event loop keeps timers, animations and repaints running for the 400 ms; a plain
    // sleep would hold them up and the grab would show the old state.
    QEventLoop loop;
    QTimer::singleShot(400, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    // Called before the application and any window exist, because Qt Quick settles its graphics
    // backend with the first window.
    vant::chooseSceneGraph();  // the client's own
    QApplication app(argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <folder> <width> <height>\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    const QSize size(atoi(argv[2]), atoi(argv[3]));
    // With 800 and 600 this is "-800x600.png", so runs at different sizes can share a folder.
    const QString suffix = QStringLiteral("-%1x%2.png").arg(size.width()).arg(size.height());
    // The client's router without a redirect rule: every route can be shown.
    vant::Router router{vant::routes::all(), [](const QString&) { return std::optional<QString>(); },
                        vant::routes::home};
    // Set before the shell is loaded. The router is declared ahead of the engine and so is
    // destroyed after it, which keeps it valid for QML that still refers to it.
    vant::AppScope::instance()->setRouter(&router);

    QQmlApplicationEngine engine;
    QQuickWindow* window = vant::loadShell(engine);
    if (!window)
        return 1;
    // Lifts the window's own minimum, so that it cannot stand in the way of a small requested
    // size.
    window->setMinimumSize({1, 1});
    window->resize(size);
    window->show();

    bool ok = true;
    for (const char* route : {"/onboarding", "/auth", "/home", "/paywall", "/settings"}) {
        router.go(QString::fromLatin1(route));
        settle();
        // `route + 1` skips the slash: "/home" becomes route-home-800x600.png. save() stands left
        // of `&&`, so a failed file does not stop the later ones from being written.
        ok = save(window, folder.filePath(QStringLiteral("route-") + QString::fromLatin1(route + 1) + suffix)) && ok;
    }

    // The building blocks on one sheet, with a message in the bar.
    QQmlComponent component(&engine);
    // Nothing is read from this URL; it names the sheet in error messages and is the base for
    // relative paths.
    component.setData(sheet, QUrl(QStringLiteral("qrc:/screenshots/Sheet.qml")));
    auto* item = qobject_cast<QQuickItem*>(component.create());
    // Null when creation failed, and also when the root is not a visual item.
    if (!item) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    router.go(QStringLiteral("/none"));
    // Over the routes, under the message bar: inside the shell's content, whose controls' theme
    // and type it takes.
    QQuickItem* routes = vant::findNamedItem(window->contentItem(), QStringLiteral("routes"));
    // Null if there is no item named "routes" or its `item` property holds no visual item; the
    // sheet then goes straight into the window's content.
    auto* content = routes ? routes->property("item").value<QQuickItem*>() : nullptr;
    item->setParentItem(content ? content : window->contentItem());
    // The size comes from the window's content, not from the new parent, so the sheet has the full
    // window's measures.
    item->setSize(window->contentItem()->size());
    // Raises the sheet above siblings with a lower z.
    item->setZ(10);
    vant::AppSnackBar::text(item, QStringLiteral("Подписка активирована"));
    settle();
    ok = save(window, folder.filePath(QStringLiteral("blocks") + suffix)) && ok;
    // setParentItem() sets only the visual parent, not an owner, so the sheet is deleted here,
    // while its engine and window still exist.
    delete item;
    // 1 tells that at least one picture was not saved; 2 is kept for wrong arguments.
    return ok ? 0 : 1;
}

