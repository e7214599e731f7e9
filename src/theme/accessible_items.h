#pragma once

namespace vant {

// Mends what Qt Quick (6.4) tells a screen reader about the controls and text fields:
// - a disabled control is reported disabled (not enabled, not focusable), and a change of it is
//   announced;
// - a password field has its name (the QML property `accessibleName` of the field; Qt hides
//   the accessible name of every password field) and hands out the masked text it shows,
//   never the password itself.
// Everything else is Qt Quick's own. Installed once per process, before the first window.
void installAccessibleItems();

}  // namespace vant
