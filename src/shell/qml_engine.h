#pragma once

class QQmlEngine;

namespace vant {

// Lets an engine find the client's QML modules, which live in the resources under /qt/qml.
void configureQmlEngine(QQmlEngine& engine);

}  // namespace vant
